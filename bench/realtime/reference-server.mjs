// The reference for the fan-out benchmark: Node's socket.io server doing the same room broadcast
// as velmor-cloud, behind the two HTTP routes the load needs. A push is committed as durably as
// the service commits it (SQLite in WAL mode with synchronous=FULL, through better-sqlite3: the
// rows upserted and the business's version advanced in one transaction), then answered and
// emitted to the business's room.
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import { Server } from "socket.io";

const tokens = new Map(); // access token -> business id
const dir = mkdtempSync(join(tmpdir(), "velmor-reference-"));
const db = new Database(join(dir, "reference.db"));
db.pragma("journal_mode = WAL");
db.pragma("synchronous = FULL");
db.exec(`CREATE TABLE businesses (id TEXT PRIMARY KEY, version INTEGER NOT NULL);
  CREATE TABLE rows (business_id TEXT, entity TEXT, entity_id TEXT, payload TEXT, version INTEGER,
    PRIMARY KEY (business_id, entity, entity_id))`);
const addBusiness = db.prepare("INSERT INTO businesses VALUES (?, 0)");
const nextVersion = db.prepare("UPDATE businesses SET version = version + 1 WHERE id = ? RETURNING version");
const upsert = db.prepare(
  "INSERT INTO rows VALUES (?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET payload = excluded.payload, version = excluded.version",
);
// One transaction per push: each operation takes a version of its own.
const commitPush = db.transaction((business, operations) =>
  operations.map((op) => {
    const { version } = nextVersion.get(business);
    upsert.run(business, op.entity, op.entityId, JSON.stringify(op.payload), version);
    return { ...op, version: String(version) };
  }),
);

function readJson(req) {
  return new Promise((resolve, reject) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      try {
        resolve(JSON.parse(body));
      } catch (e) {
        reject(e);
      }
    });
    req.on("error", reject);
  });
}

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

const http = createServer(async (req, res) => {
  try {
    if (req.method === "POST" && req.url === "/api/v1/auth/register") {
      await readJson(req);
      const business = randomUUID();
      const accessToken = randomUUID();
      tokens.set(accessToken, business);
      addBusiness.run(business);
      return reply(res, 201, { accessToken, business: { id: business } });
    }
    if (req.method === "POST" && req.url === "/api/v1/sync/push") {
      const business = tokens.get((req.headers.authorization ?? "").replace(/^Bearer /, ""));
      if (!business) return reply(res, 401, { statusCode: 401, message: "Unauthorized" });
      const body = await readJson(req);
      const operations = commitPush(business, body.operations);
      const currentVersion = operations.at(-1)?.version ?? "0";
      reply(res, 200, {
        serverVersion: currentVersion,
        results: operations.map((op) => ({
          entity: op.entity,
          entityId: op.entityId,
          opId: op.opId,
          status: "applied",
        })),
      });
      io.of("/sync").to(business).emit("sync:update", { senderDeviceId: body.deviceId, currentVersion, operations });
      return;
    }
    reply(res, 404, { statusCode: 404, message: "Not Found" });
  } catch {
    reply(res, 400, { statusCode: 400, message: "Bad Request" });
  }
});

// Keep-alive connections from the load generator stay open for the whole run.
http.keepAliveTimeout = 120000;
http.headersTimeout = 121000;

const io = new Server(http, { transports: ["websocket"], serveClient: false });
io.of("/sync").on("connection", (socket) => {
  socket.on("join_business", (arg) => {
    const business = tokens.get(arg?.token);
    if (business) socket.join(business);
    else socket.disconnect();
  });
});
io.of(/^\/(?!sync$).*/).use((_socket, next) => next(new Error("Invalid namespace")));

http.listen(0, "127.0.0.1", () => {
  process.stderr.write(`listening on http://127.0.0.1:${http.address().port}\n`);
});
process.on("SIGTERM", () => {
  db.close();
  rmSync(dir, { recursive: true, force: true });
  process.exit(0);
});
