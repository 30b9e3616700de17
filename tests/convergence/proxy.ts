// A device's way to velmor-cloud in the convergence test: a loopback HTTP proxy
// that forwards requests and passes WebSocket upgrades through, and that breaks
// things on command: loses push or pull replies after the cloud answered (the
// cloud has committed, the device never hears it), holds such replies back so
// that later requests are answered first, drops or delays the device's realtime
// sockets, or takes the device offline altogether. In front of it sits a TCP
// link (link.ts) that cuts the device off, closing or silently.
import { createServer, request, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { connect, type Socket } from "node:net";
import type { Duplex } from "node:stream";
import { startLink, type CutMode } from "./link";

export type ReplyKind = "push" | "pull";

export interface FaultProxy {
  readonly port: number;
  /** The base URL a device uses through this proxy. */
  readonly baseUrl: string;
  /** The next `n` replies to pushes (or pulls) are lost after the cloud sent them. */
  loseReplies(kind: ReplyKind, n: number): void;
  /** Replies lost so far, by kind. */
  readonly lost: Readonly<Record<ReplyKind, number>>;
  /**
   * The next `n` replies to pushes (or pulls) reach the device `ms` late, after
   * the cloud committed: requests the device sends meanwhile are answered first.
   */
  delayReplies(kind: ReplyKind, n: number, ms: number): void;
  /** Closes the device's realtime sockets abruptly; the device reconnects by itself. */
  dropSockets(): number;
  /**
   * Holds back what the cloud sends on the device's realtime sockets by `ms`
   * (0: none), in order: announcements then arrive after pulls that began later.
   */
  setRealtimeLag(ms: number): void;
  /** While offline every connection of the device is cut and refused. */
  setOffline(offline: boolean): void;
  readonly offline: boolean;
  /** Cuts the link in front of the proxy, closing or silently (link.ts); `restore` joins it again. */
  cut(mode: CutMode): void;
  restore(): void;
  /** Online, and no push reply left to lose. */
  clearFaults(): void;
  close(): Promise<void>;
}

export async function startFaultProxy(upstreamPort: () => number): Promise<FaultProxy> {
  const toLose: Record<ReplyKind, number> = { push: 0, pull: 0 };
  const lost: Record<ReplyKind, number> = { push: 0, pull: 0 };
  const toDelay: Record<ReplyKind, { n: number; ms: number }> = { push: { n: 0, ms: 0 }, pull: { n: 0, ms: 0 } };
  let offline = false;
  let lagMs = 0;
  const clientSockets = new Set<Socket>();
  const tunnels = new Set<{ client: Duplex; upstream: Socket }>();

  const forward = (req: IncomingMessage, res: ServerResponse) => {
    if (offline) {
      req.socket.destroy();
      return;
    }
    const path = (req.url ?? "").split("?")[0] ?? "";
    const kind: ReplyKind | undefined =
      req.method === "POST" && path.endsWith("/sync/push")
        ? "push"
        : req.method === "GET" && path.endsWith("/sync/pull")
          ? "pull"
          : undefined;
    const upstream = request(
      {
        host: "127.0.0.1",
        port: upstreamPort(),
        method: req.method,
        path: req.url,
        headers: req.headers,
        agent: false,
      },
      (upstreamRes) => {
        const chunks: Buffer[] = [];
        upstreamRes.on("data", (chunk: Buffer) => chunks.push(chunk));
        upstreamRes.on("error", () => req.socket.destroy());
        upstreamRes.on("end", () => {
          // The whole reply arrived, so the cloud committed; the device sees its connection cut.
          if (kind !== undefined && toLose[kind] > 0 && upstreamRes.statusCode === 200) {
            toLose[kind]--;
            lost[kind]++;
            req.socket.destroy();
            return;
          }
          const deliver = () => {
            if (offline) {
              req.socket.destroy();
              return;
            }
            res.writeHead(upstreamRes.statusCode ?? 502, upstreamRes.headers);
            res.end(Buffer.concat(chunks));
          };
          if (kind !== undefined && toDelay[kind].n > 0 && upstreamRes.statusCode === 200) {
            toDelay[kind].n--;
            setTimeout(deliver, toDelay[kind].ms);
            return;
          }
          deliver();
        });
      },
    );
    // The cloud is down or went down mid-request: the device sees a failed connection.
    upstream.on("error", () => req.socket.destroy());
    req.pipe(upstream);
  };

  const server: Server = createServer(forward);
  server.keepAliveTimeout = 30_000;
  server.on("connection", (socket: Socket) => {
    if (offline) {
      socket.destroy();
      return;
    }
    clientSockets.add(socket);
    socket.on("close", () => clientSockets.delete(socket));
  });
  server.on("upgrade", (req: IncomingMessage, client: Duplex, head: Buffer) => {
    if (offline) {
      client.destroy();
      return;
    }
    const upstream = connect(upstreamPort(), "127.0.0.1");
    const tunnel = { client, upstream };
    tunnels.add(tunnel);
    const end = () => {
      tunnels.delete(tunnel);
      client.destroy();
      upstream.destroy();
    };
    upstream.on("error", end);
    upstream.on("close", end);
    client.on("error", end);
    client.on("close", end);
    upstream.on("connect", () => {
      let head0 = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
      for (let i = 0; i < req.rawHeaders.length; i += 2) head0 += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
      upstream.write(head0 + "\r\n");
      if (head.length > 0) upstream.write(head);
      client.pipe(upstream);
      // Chunks keep their order: each is due no earlier than the one before it.
      let lastDue = 0;
      upstream.on("data", (chunk: Buffer) => {
        if (lagMs === 0 && lastDue <= Date.now()) {
          client.write(chunk);
          return;
        }
        const due = Math.max(Date.now() + lagMs, lastDue);
        lastDue = due;
        setTimeout(() => {
          if (!client.destroyed) client.write(chunk);
        }, due - Date.now());
      });
    });
  });

  await new Promise<void>((resolveListen, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolveListen());
  });
  const address = server.address();
  const innerPort = typeof address === "object" && address ? address.port : 0;
  const link = await startLink(() => innerPort);
  const port = link.port;

  const dropSockets = () => {
    const n = tunnels.size;
    for (const { client, upstream } of [...tunnels]) {
      client.destroy();
      upstream.destroy();
    }
    tunnels.clear();
    return n;
  };

  return {
    port,
    baseUrl: `http://127.0.0.1:${port}/api/v1`,
    loseReplies(kind, n) {
      toLose[kind] += n;
    },
    lost,
    delayReplies(kind, n, ms) {
      toDelay[kind] = { n: toDelay[kind].n + n, ms };
    },
    dropSockets,
    setRealtimeLag(ms) {
      lagMs = ms;
    },
    setOffline(value) {
      offline = value;
      if (!value) return;
      dropSockets();
      for (const socket of clientSockets) socket.destroy();
    },
    get offline() {
      return offline;
    },
    cut: (mode) => link.cut(mode),
    restore: () => link.restore(),
    clearFaults() {
      link.restore();
      offline = false;
      toLose.push = 0;
      toLose.pull = 0;
      toDelay.push.n = 0;
      toDelay.pull.n = 0;
      lagMs = 0;
    },
    async close() {
      offline = true;
      dropSockets();
      for (const socket of clientSockets) socket.destroy();
      await link.close();
      return new Promise<void>((resolveClose) => server.close(() => resolveClose()));
    },
  };
}
