// The reference for the fan-out benchmark: Node's socket.io server doing the same room broadcast
// as velmor-cloud, behind the two HTTP routes the load needs. Nothing is stored: a push is answered
// and then emitted to the business's room, which is all the benchmark times.
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "socket.io";

const tokens = new Map(); // access token -> business id
let version = 0;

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
      return reply(res, 201, { accessToken, business: { id: business } });
    }
    if (req.method === "POST" && req.url === "/api/v1/sync/push") {
      const business = tokens.get((req.headers.authorization ?? "").replace(/^Bearer /, ""));
      if (!business) return reply(res, 401, { statusCode: 401, message: "Unauthorized" });
      const body = await readJson(req);
      const currentVersion = String(++version);
      const operations = body.operations.map((op) => ({ ...op, version: currentVersion }));
      reply(res, 200, {
        serverVersion: currentVersion,
        results: operations.map((op) => ({ entity: op.entity, entityId: op.entityId, opId: op.opId, status: "applied" })),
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
process.on("SIGTERM", () => process.exit(0));
