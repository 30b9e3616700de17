// What velmor-cloud serves besides the API: the web build under /billiard/ with its service
// worker, CORS for the desktop scheme and configured origins, and native TLS.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { request } from "node:https";
import { join } from "node:path";
import { type Cloud, startCloud, stopAll, tempDir } from "./support";

const webOrigin = "https://hall.example.test";
let dir: string;
let cloud: Cloud;

beforeAll(async () => {
  dir = tempDir();
  const web = join(dir, "web");
  mkdirSync(join(web, "assets"), { recursive: true });
  writeFileSync(join(web, "index.html"), "<!doctype html><title>hall</title>");
  writeFileSync(join(web, "sw.js"), "self.addEventListener('fetch', () => {});");
  writeFileSync(join(web, "assets", "app-1234.js"), "console.log(1);");
  writeFileSync(join(dir, "secret.txt"), "outside the web build");
  cloud = await startCloud({
    db: `sqlite:${join(dir, "cloud.db")}`,
    args: ["--web-root", web, "--cors-origin", webOrigin],
  });
});

afterAll(async () => {
  await stopAll();
  rmSync(dir, { recursive: true, force: true });
});

// A request line sent as is, so that nothing normalises the path on the way.
function rawGet(path: string): Promise<string> {
  return new Promise((resolve) => {
    const sock = connect(cloud.port, "127.0.0.1", () =>
      sock.write(`GET ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`),
    );
    let out = "";
    sock.on("data", (d) => (out += d.toString()));
    sock.on("close", () => resolve(out));
    sock.on("error", () => resolve(out));
  });
}

describe("web build", () => {
  it.each([
    ["/billiard/", 200, "<!doctype html>", "text/html"],
    ["/billiard/index.html", 200, "<!doctype html>", "text/html"],
    ["/billiard/hall/tables/7", 200, "<!doctype html>", "text/html"],
    ["/billiard/assets/app-1234.js", 200, "console.log", "text/javascript"],
    ["/sw.js", 200, "self.addEventListener", "text/javascript"],
    ["/billiard/assets/missing.js", 404, "Not Found", "application/json"],
  ])("GET %s answers %i", async (path, status, start, type) => {
    const res = await fetch(`${cloud.origin}${path}`);
    expect(res.status).toBe(status);
    expect(res.headers.get("content-type")).toContain(type);
    expect(await res.text()).toContain(start);
  });

  it("lets the service worker control the whole site and redirects /billiard", async () => {
    const sw = await fetch(`${cloud.origin}/sw.js`);
    expect(sw.headers.get("service-worker-allowed")).toBe("/");
    expect(sw.headers.get("cache-control")).toBe("no-cache");
    const bare = await fetch(`${cloud.origin}/billiard`, { redirect: "manual" });
    expect(bare.status).toBe(301);
    expect(bare.headers.get("location")).toBe("/billiard/");
  });

  it.each([
    "/billiard/../secret.txt",
    "/billiard/%2e%2e/secret.txt",
    "/billiard/assets/%2E%2E/%2E%2E/secret.txt",
    "/billiard/..%2fsecret.txt",
    "/billiard/%00index.html",
    "/billiard/..\\secret.txt",
  ])("never serves a file outside the build: %s", async (path) => {
    const reply = await rawGet(path);
    expect(reply).not.toContain("outside the web build");
    expect(reply).toMatch(/^HTTP\/1\.1 (404|400)/);
  });
});

describe("CORS", () => {
  it.each([["velmor://app"], [webOrigin]])("allows %s with the client's headers", async (origin) => {
    const pre = await fetch(`${cloud.api}/sync/push`, {
      method: "OPTIONS",
      headers: {
        Origin: origin,
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "authorization,content-type,x-velmor-device,x-velmor-app",
      },
    });
    expect(pre.status).toBe(204);
    expect(pre.headers.get("access-control-allow-origin")).toBe(origin);
    const allowed = (pre.headers.get("access-control-allow-headers") ?? "").toLowerCase();
    for (const h of ["authorization", "content-type", "x-velmor-device", "x-velmor-app"]) expect(allowed).toContain(h);
    expect(pre.headers.get("access-control-allow-methods")).toContain("POST");
    const health = await fetch(`${cloud.api}/health`, { headers: { Origin: origin } });
    expect(health.headers.get("access-control-allow-origin")).toBe(origin);
    const refused = await fetch(`${cloud.api}/sync/checksum`, { headers: { Origin: origin } });
    expect(refused.status).toBe(401);
    expect(refused.headers.get("access-control-allow-origin")).toBe(origin);
  });

  it("gives an unknown origin no CORS headers", async () => {
    const pre = await fetch(`${cloud.api}/auth/login`, {
      method: "OPTIONS",
      headers: { Origin: "https://evil.example", "Access-Control-Request-Method": "POST" },
    });
    expect(pre.headers.get("access-control-allow-origin")).toBeNull();
    const res = await fetch(`${cloud.api}/health`, { headers: { Origin: "https://evil.example" } });
    expect(res.headers.get("access-control-allow-origin")).toBeNull();
  });
});

describe("TLS", () => {
  it("serves the API over native TLS", async () => {
    const tls = tempDir();
    const made = spawnSync(
      "openssl",
      [
        "req",
        "-x509",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-keyout",
        join(tls, "key.pem"),
        "-out",
        join(tls, "cert.pem"),
        "-days",
        "1",
        "-subj",
        "/CN=127.0.0.1",
        "-addext",
        "subjectAltName=IP:127.0.0.1",
      ],
      { encoding: "utf8" },
    );
    expect(made.status).toBe(0);
    const secure = await startCloud({
      db: `sqlite:${join(tls, "cloud.db")}`,
      args: ["--tls-cert", join(tls, "cert.pem"), "--tls-key", join(tls, "key.pem")],
    });
    const ca = readFileSync(join(tls, "cert.pem"));
    const body = await new Promise<string>((resolve, reject) => {
      const req = request(`${secure.api}/health`, { ca }, (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve(text));
      });
      req.on("error", reject);
      req.end();
    });
    expect(JSON.parse(body)).toEqual({ status: "ok" });
    await expect(fetch(`http://127.0.0.1:${secure.port}/api/v1/health`)).rejects.toThrow();
    expect(await secure.stop()).toBe(0);
    rmSync(tls, { recursive: true, force: true });
  });
});
