// A throwaway PostgreSQL server for the benchmarks: a temporary data directory, a free loopback
// port, durable commits as in production (fsync on), run as the postgres user when we are root.
// Debian's /usr/lib/postgresql/15/bin, or VELMOR_PG_BIN.
import { spawnSync } from "node:child_process";
import { chmodSync, chownSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";

export const pgBin = process.env.VELMOR_PG_BIN ?? "/usr/lib/postgresql/15/bin";

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function asServerUser(cmd, args) {
  const root = userInfo().uid === 0;
  return spawnSync(root ? "runuser" : cmd, root ? ["-u", "postgres", "--", cmd, ...args] : args, { encoding: "utf8" });
}

export async function startPostgres({ maxConnections = 100 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "velmor-bench-pg-"));
  chmodSync(dir, 0o755);
  if (userInfo().uid === 0) {
    const uid = Number(spawnSync("id", ["-u", "postgres"], { encoding: "utf8" }).stdout.trim());
    const gid = Number(spawnSync("id", ["-g", "postgres"], { encoding: "utf8" }).stdout.trim());
    chownSync(dir, uid, gid);
  }
  const data = join(dir, "data");
  const init = asServerUser(`${pgBin}/initdb`, ["-D", data, "-U", "velmor", "--auth=trust", "-E", "UTF8"]);
  if (init.status !== 0) throw new Error(init.stderr);
  const port = await freePort();
  const options = `-p ${port} -k ${dir} -c listen_addresses=127.0.0.1 -c max_connections=${maxConnections}`;
  const start = asServerUser(`${pgBin}/pg_ctl`, ["-D", data, "-o", options, "-l", join(dir, "log"), "-w", "start"]);
  if (start.status !== 0) throw new Error(start.stderr);
  const url = (name = "postgres") => `postgresql://velmor@127.0.0.1:${port}/${name}`;
  return {
    dir,
    url,
    createDatabase() {
      const name = `b_${randomUUID().replace(/-/g, "")}`;
      spawnSync(`${pgBin}/psql`, [url(), "-qc", `CREATE DATABASE ${name}`]);
      return url(name);
    },
    stop() {
      asServerUser(`${pgBin}/pg_ctl`, ["-D", data, "-m", "fast", "-w", "stop"]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// pgbench on a table shaped like the service's rows: `clients` connections, each committing one
// transaction of `batch` upserts after another for `seconds`. Rows committed per second.
export function pgbenchRate(pg, { clients, batch, seconds, payload }) {
  const db = pg.createDatabase();
  spawnSync(`${pgBin}/psql`, [
    db,
    "-qc",
    "CREATE TABLE rows (business_id TEXT, entity TEXT, entity_id TEXT, payload TEXT, version BIGINT, PRIMARY KEY (business_id, entity, entity_id))",
  ]);
  const script = join(tmpdir(), `velmor-bench-${randomUUID()}.sql`);
  const text = payload.replace(/'/g, "''");
  const lines = ["BEGIN;"];
  for (let i = 0; i < batch; i++) {
    lines.push(
      `INSERT INTO rows VALUES ('b', 'billiard_tables', md5(random()::text), '${text}', 1) ON CONFLICT (business_id, entity, entity_id) DO UPDATE SET payload = excluded.payload;`,
    );
  }
  lines.push("COMMIT;");
  writeFileSync(script, lines.join("\n") + "\n");
  const out = spawnSync(
    `${pgBin}/pgbench`,
    ["-n", "-c", String(clients), "-j", "2", "-T", String(seconds), "-f", script, db],
    { encoding: "utf8" },
  );
  rmSync(script, { force: true });
  const tps = /tps = ([\d.]+)/.exec(out.stdout);
  if (!tps) throw new Error(`pgbench: ${out.stderr}${out.stdout}${out.error ?? ""}`);
  return Number(tps[1]) * batch;
}
