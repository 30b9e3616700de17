// Shared helpers of the cloud API suites: start velmor-cloud on a free port with a temporary
// store (SQLite file or a PostgreSQL server started here), talk JSON to it, and collect every
// line it logged so that a suite can check the log for secrets.
import { spawnSync } from "node:child_process";
import { chmodSync, chownSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import Database from "better-sqlite3";
import { type CloudProcess, startCloud as startCloudProcess } from "../support/cloud-process.mjs";

export type StoreKind = "sqlite" | "postgres";
export const storeKinds: StoreKind[] = ["sqlite", "postgres"];

export function tempDir(prefix = "velmor-cloud-"): string {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => resolve(port));
    });
  });
}

export function delay(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

// ---- secrets and logs -------------------------------------------------------------------

const secrets = new Set<string>();
const started: Cloud[] = [];

// Passwords and tokens a test handed to or received from the service: none may reach a log.
export function rememberSecret(...values: (string | undefined)[]): void {
  for (const v of values) if (v && v.length >= 6) secrets.add(v);
}

export function secretsFoundInLogs(): string[] {
  const text = started.map((c) => c.log()).join("\n");
  return [...secrets].filter((s) => text.includes(s));
}

export function loggedLineCount(): number {
  return started
    .map((c) => c.log())
    .join("\n")
    .split("\n").length;
}

// ---- the service ------------------------------------------------------------------------

export interface CloudOptions {
  db: string;
  args?: string[];
  env?: Record<string, string>;
}

export type Cloud = CloudProcess;

export async function startCloud(opts: CloudOptions): Promise<Cloud> {
  const cloud = await startCloudProcess(opts);
  started.push(cloud);
  return cloud;
}

export async function stopAll(): Promise<void> {
  await Promise.all(started.map((c) => c.stop()));
}

// ---- PostgreSQL -------------------------------------------------------------------------

const pgBin = process.env.VELMOR_PG_BIN ?? "/usr/lib/postgresql/15/bin";

export interface Postgres {
  url: (database?: string) => string;
  createDatabase: () => string;
  stop: () => void;
}

// initdb refuses to run as root: as root the server runs as the "postgres" account, in a
// directory handed over to it.
function asServerUser(cmd: string, args: string[]): ReturnType<typeof spawnSync> {
  const root = userInfo().uid === 0;
  const full = root ? ["-u", "postgres", "--", cmd, ...args] : args;
  return spawnSync(root ? "runuser" : cmd, full, { encoding: "utf8", timeout: 60000 });
}

export async function startPostgres(): Promise<Postgres> {
  const dir = tempDir("velmor-pg-");
  chmodSync(dir, 0o755);
  const data = join(dir, "data");
  if (userInfo().uid === 0) {
    const id = spawnSync("id", ["-u", "postgres"], { encoding: "utf8" });
    const gid = spawnSync("id", ["-g", "postgres"], { encoding: "utf8" });
    chownSync(dir, Number(id.stdout.trim()), Number(gid.stdout.trim()));
  }
  const init = asServerUser(`${pgBin}/initdb`, ["-D", data, "-U", "velmor", "--auth=trust", "-E", "UTF8", "--no-sync"]);
  if (init.status !== 0) throw new Error(`initdb failed: ${String(init.stderr)}`);
  const port = await freePort();
  const opts = `-p ${port} -k ${dir} -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c max_connections=200`;
  const start = asServerUser(`${pgBin}/pg_ctl`, ["-D", data, "-o", opts, "-l", join(dir, "server.log"), "-w", "start"]);
  if (start.status !== 0) throw new Error(`pg_ctl start failed: ${String(start.stderr)}${String(start.stdout)}`);
  let stopped = false;
  const url = (database = "postgres") => `postgresql://velmor@127.0.0.1:${port}/${database}`;
  return {
    url,
    // A fresh database per service start keeps the suites apart.
    createDatabase: () => {
      const name = `t_${randomUUID().replace(/-/g, "")}`;
      const made = spawnSync(`${pgBin}/psql`, [url(), "-qc", `CREATE DATABASE ${name}`], { encoding: "utf8" });
      if (made.status !== 0) throw new Error(`CREATE DATABASE failed: ${made.stderr}`);
      return url(name);
    },
    stop: () => {
      if (stopped) return;
      stopped = true;
      asServerUser(`${pgBin}/pg_ctl`, ["-D", data, "-m", "immediate", "-w", "stop"]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A store of the given kind for one service: a SQLite file, or a new PostgreSQL database.
export interface StoreFactory {
  kind: StoreKind;
  make: () => string;
  close: () => void;
}

export async function storeFactory(kind: StoreKind): Promise<StoreFactory> {
  if (kind === "sqlite") {
    const dir = tempDir();
    return {
      kind,
      make: () => `sqlite:${join(dir, `${randomUUID()}.db`)}`,
      close: () => rmSync(dir, { recursive: true, force: true }),
    };
  }
  const pg = await startPostgres();
  return { kind, make: () => pg.createDatabase(), close: () => pg.stop() };
}

// Runs statements straight on a store while no service has it open (to shape an older store).
export function storeSql(db: string, sql: string): void {
  if (db.startsWith("sqlite:")) {
    const file = new Database(db.slice("sqlite:".length));
    try {
      file.exec(sql);
    } finally {
      file.close();
    }
    return;
  }
  const done = spawnSync(`${pgBin}/psql`, [db, "-v", "ON_ERROR_STOP=1", "-qc", sql], { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`psql failed: ${done.stderr}`);
}

// ---- talking to the API -----------------------------------------------------------------

export interface Reply<T = Record<string, unknown>> {
  status: number;
  body: T;
  text: string;
  headers: Headers;
}

export interface CallOptions {
  token?: string;
  device?: string;
  headers?: Record<string, string>;
}

const replies: { status: number; text: string }[] = [];

// Every reply a test saw, to check that none leaks internals.
export function seenReplies(): { status: number; text: string }[] {
  return replies;
}

async function call<T>(method: string, url: string, body: unknown, opts: CallOptions): Promise<Reply<T>> {
  const headers: Record<string, string> = { ...(opts.headers ?? {}) };
  if (body !== undefined && !("Content-Type" in headers)) headers["Content-Type"] = "application/json";
  if (opts.token) headers.Authorization = `Bearer ${opts.token}`;
  if (opts.device) headers["X-Velmor-Device"] = opts.device;
  headers["X-Velmor-App"] = "billiard";
  const res = await fetch(url, {
    method,
    headers,
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await res.text();
  replies.push({ status: res.status, text });
  let parsed: unknown;
  try {
    parsed = text ? JSON.parse(text) : undefined;
  } catch {
    parsed = undefined;
  }
  return { status: res.status, body: parsed as T, text, headers: res.headers };
}

export function post<T = Record<string, unknown>>(cloud: Cloud, path: string, body: unknown, opts: CallOptions = {}) {
  return call<T>("POST", `${cloud.api}${path}`, body, opts);
}

export function get<T = Record<string, unknown>>(cloud: Cloud, path: string, opts: CallOptions = {}) {
  return call<T>("GET", `${cloud.api}${path}`, undefined, opts);
}

export interface SignIn {
  accessToken: string;
  refreshToken: string;
  user: { id: string; name: string; email: string };
  business: { id: string; name: string; currency: string; type: string };
  role: string;
  permissions: string[];
}

export interface Account extends SignIn {
  email: string;
  password: string;
}

let counter = 0;

export function uniqueEmail(label = "owner"): string {
  counter += 1;
  return `${label}-${counter}-${randomUUID().slice(0, 8)}@example.test`;
}

export async function register(cloud: Cloud, fields: Partial<Record<string, unknown>> = {}): Promise<Account> {
  const email = (fields.email as string | undefined) ?? uniqueEmail();
  const password = (fields.password as string | undefined) ?? `pw-${randomUUID()}`;
  rememberSecret(password);
  const res = await post<SignIn>(cloud, "/auth/register", {
    name: "Owner",
    businessName: "Green Hall",
    currency: "eur",
    businessType: "billiard",
    ...fields,
    email,
    password,
  });
  if (res.status !== 201) throw new Error(`register failed: ${res.status} ${res.text}`);
  rememberSecret(res.body.accessToken, res.body.refreshToken);
  return { ...res.body, email, password };
}

// ---- sync operations --------------------------------------------------------------------

export interface Op {
  entity: string;
  entityId: string;
  operation: string;
  payload: unknown;
  clientTs?: string;
  opId: string;
}

export function upsert(entity: string, payload: Record<string, unknown>, opId: string = randomUUID()): Op {
  return {
    entity,
    entityId: String(payload.id),
    operation: "upsert",
    payload,
    clientTs: new Date().toISOString(),
    opId,
  };
}

export function remove(entity: string, id: string, opId = randomUUID()): Op {
  return { entity, entityId: id, operation: "delete", payload: { id }, clientTs: new Date().toISOString(), opId };
}

export interface PushReply {
  serverVersion: string;
  results: { entity: string; entityId: string; opId: string; status: string; error?: string }[];
}

export interface PulledOp extends Op {
  version: string;
  payload: Record<string, unknown>;
}

export interface PullReply {
  operations: PulledOp[];
  currentVersion: string;
}

export async function push(cloud: Cloud, account: SignIn, device: string, operations: unknown[]) {
  const res = await post<PushReply>(
    cloud,
    "/sync/push",
    { deviceId: device, operations },
    { token: account.accessToken, device },
  );
  if (res.status !== 200) throw new Error(`push failed: ${res.status} ${res.text}`);
  return res.body;
}

export async function pull(cloud: Cloud, account: SignIn, since: string, device?: string) {
  const res = await get<PullReply>(cloud, `/sync/pull?since_version=${since}`, { token: account.accessToken, device });
  if (res.status !== 200) throw new Error(`pull failed: ${res.status} ${res.text}`);
  return res.body;
}

// Every operation from `since` on, following currentVersion until a batch is not full.
export async function pullAll(cloud: Cloud, account: SignIn, since = "0"): Promise<PulledOp[]> {
  const out: PulledOp[] = [];
  let version = since;
  for (;;) {
    const batch = await pull(cloud, account, version);
    out.push(...batch.operations);
    version = batch.currentVersion;
    if (batch.operations.length < 500) return out;
  }
}

export interface Row extends Record<string, unknown> {
  id: string;
}

export function table(name = "Table", extra: Record<string, unknown> = {}): Row {
  return { id: randomUUID(), name, status: "available", ...extra };
}

/**
 * The code of the last invitation to `email`. The log is the only place it appears, and its line
 * may reach the log a moment after the invitation's reply, so this waits for it up to 10 s.
 */
export async function invitationCode(cloud: Cloud, email: string): Promise<string> {
  const pattern = new RegExp(`invitation code for ${email.replace(/[.+]/g, "\\$&")} to join .* as \\w+: (\\d{6})`, "g");
  for (const until = Date.now() + 10_000; ; await delay(25)) {
    const last = [...cloud.log().matchAll(pattern)].at(-1);
    if (last) return last[1]!;
    if (Date.now() > until) throw new Error(`no invitation code for ${email} in the log`);
  }
}
