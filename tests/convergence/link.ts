// A loopback TCP link to a server that a test can cut in two ways: closing
// every connection and refusing new ones (a cable pulled, a service down), or
// silently (a router that rebooted and lost its connection state): nothing
// passes any more on the connections open at the cut, in either direction, and
// neither end is told; they stay dead after `restore()` until their own ends
// give up on them. A connection begun during a silent cut hangs until the link
// is restored and then goes through, as a retransmitted SYN would.
import { connect, createServer, type Server, type Socket } from "node:net";

export type CutMode = "silent" | "close";

export interface Link {
  readonly port: number;
  /** The base URL of a velmor-cloud behind the link. */
  readonly baseUrl: string;
  cut(mode: CutMode): void;
  restore(): void;
  /** The cut in force, or undefined while the link is up. */
  readonly cutMode: CutMode | undefined;
  /** Connections open now, the dead ones of a silent cut included. */
  readonly connections: number;
  close(): Promise<void>;
}

interface Pair {
  client: Socket;
  upstream: Socket | undefined;
  /** Silently dead: what either end sends is lost, and neither learns of the other's close. */
  dead: boolean;
  /** Begun during a silent cut: what the client sent, kept until the link is restored. */
  held: Buffer[] | undefined;
}

export async function startLink(upstreamPort: () => number): Promise<Link> {
  let mode: CutMode | undefined;
  const pairs = new Set<Pair>();

  const through = (pair: Pair) => {
    const { client } = pair;
    // What the client sends before the upstream connection is up waits for it.
    client.pause();
    const upstream = connect(upstreamPort(), "127.0.0.1");
    pair.upstream = upstream;
    upstream.setNoDelay(true);
    upstream.on("error", () => {});
    upstream.on("connect", () => {
      for (const chunk of pair.held ?? []) upstream.write(chunk);
      pair.held = undefined;
      client.resume();
    });
    upstream.on("data", (chunk: Buffer) => {
      if (!pair.dead && !client.destroyed) client.write(chunk);
    });
    upstream.on("close", () => {
      if (!pair.dead) client.destroy();
      forget(pair);
    });
  };

  const forget = (pair: Pair) => {
    if (pair.client.destroyed && (!pair.upstream || pair.upstream.destroyed)) pairs.delete(pair);
  };

  const server: Server = createServer((client) => {
    if (mode === "close") {
      client.destroy();
      return;
    }
    const pair: Pair = { client, upstream: undefined, dead: false, held: mode === "silent" ? [] : undefined };
    pairs.add(pair);
    client.on("error", () => {});
    client.on("close", () => {
      if (!pair.dead) pair.upstream?.destroy();
      forget(pair);
    });
    client.on("data", (chunk: Buffer) => {
      if (pair.dead) return;
      if (pair.upstream?.readyState === "open") pair.upstream.write(chunk);
      else pair.held?.push(chunk);
    });
    if (!pair.held) through(pair);
  });
  server.on("connection", (socket: Socket) => socket.setNoDelay(true));

  await new Promise<void>((resolveListen, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolveListen());
  });
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;

  return {
    port,
    baseUrl: `http://127.0.0.1:${port}/api/v1`,
    cut(next) {
      mode = next;
      for (const pair of [...pairs]) {
        if (next === "silent") {
          if (!pair.held) pair.dead = true;
          continue;
        }
        pair.client.destroy();
        pair.upstream?.destroy();
        pairs.delete(pair);
      }
    },
    restore() {
      mode = undefined;
      for (const pair of pairs) {
        if (pair.held && !pair.upstream && !pair.client.destroyed) through(pair);
      }
    },
    get cutMode() {
      return mode;
    },
    get connections() {
      return pairs.size;
    },
    close() {
      mode = "close";
      for (const pair of pairs) {
        pair.client.destroy();
        pair.upstream?.destroy();
      }
      pairs.clear();
      return new Promise<void>((resolveClose) => server.close(() => resolveClose()));
    },
  };
}
