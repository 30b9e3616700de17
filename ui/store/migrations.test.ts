import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useSqliteStore, type SqliteTestStore } from "./testing/sqlite-store";
import { resetLocalStore } from "./local-store";
import { ENTITIES, ENTITY_COLUMNS } from "./entities";
import { CURRENT_VERSION_QUERY, MIGRATIONS, SCHEMA_VERSION_DDL, applyMigrationSql, runMigrations } from "./migrations";

let store: SqliteTestStore;

beforeEach(() => {
  store = useSqliteStore();
});

afterEach(() => {
  store.close();
  resetLocalStore();
  vi.restoreAllMocks();
});

const ALL_VERSIONS = MIGRATIONS.map((m) => m.version);
const versions = () => store.db.prepare("SELECT version FROM schema_version ORDER BY version").pluck().all();
const objects = (type: "table" | "index") =>
  store.db
    .prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name")
    .pluck()
    .all(type);

// name, declared type, NOT NULL, default, primary key: one line per column in declaration order.
function columns(table: string): string[] {
  const rows = store.db.prepare(`PRAGMA table_info(${table})`).all() as {
    name: string;
    type: string;
    notnull: number;
    dflt_value: string | null;
    pk: number;
  }[];
  return rows.map((c) =>
    [c.name, c.type, c.notnull ? "NOT NULL" : "", c.dflt_value ?? "", c.pk ? "PK" : ""]
      .join(" ")
      .trimEnd()
      .replace(/ +/g, " "),
  );
}

const V1_ONLY = MIGRATIONS.slice(0, 1);

describe("schema version 1", () => {
  it("turns a new database into five tables and seven indexes at version 1", async () => {
    await runMigrations(V1_ONLY);
    expect(versions()).toEqual([1]);
    expect(objects("table")).toEqual([
      "billiard_reservations",
      "billiard_sessions",
      "billiard_tables",
      "billiard_tariffs",
      "finance_transactions",
      "schema_version",
    ]);
    expect(objects("index")).toEqual([
      "idx_billiard_reservations_biz",
      "idx_billiard_reservations_table",
      "idx_billiard_sessions_biz",
      "idx_billiard_sessions_table",
      "idx_billiard_tables_biz",
      "idx_billiard_tariffs_biz",
      "idx_finance_tx_business",
    ]);
  });

  it("declares every column in order with its type, default and constraints", async () => {
    await runMigrations(V1_ONLY);
    expect(columns("billiard_tables")).toEqual([
      "id TEXT PK",
      "business_id TEXT NOT NULL",
      "name TEXT NOT NULL",
      "type TEXT NOT NULL 'standard'",
      "status TEXT NOT NULL 'idle'",
      "light_is_on INTEGER NOT NULL 0",
      "light_driver TEXT",
      "light_config TEXT",
      "sort_order INTEGER NOT NULL 0",
      "is_active INTEGER NOT NULL 1",
      "created_at TEXT NOT NULL",
      "updated_at TEXT NOT NULL",
    ]);
    expect(columns("billiard_tariffs")).toEqual([
      "id TEXT PK",
      "business_id TEXT NOT NULL",
      "name TEXT NOT NULL",
      "duration_minutes INTEGER NOT NULL 60",
      "price REAL NOT NULL 0",
      "sort_order INTEGER NOT NULL 0",
      "created_at TEXT NOT NULL",
      "updated_at TEXT NOT NULL",
    ]);
    expect(columns("billiard_sessions")).toEqual([
      "id TEXT PK",
      "business_id TEXT NOT NULL",
      "table_id TEXT NOT NULL",
      "tariff_id TEXT",
      "started_at TEXT NOT NULL",
      "ended_at TEXT",
      "duration_minutes INTEGER",
      "rate_per_hour REAL NOT NULL",
      "amount REAL",
      "payment_method TEXT",
      "counterparty_id TEXT",
      "note TEXT",
      "finance_transaction_id TEXT",
      "scheduled_end_at TEXT",
      "is_unlimited INTEGER NOT NULL 0",
      "created_at TEXT NOT NULL",
      "updated_at TEXT NOT NULL",
    ]);
    expect(columns("billiard_reservations")).toEqual([
      "id TEXT PK",
      "business_id TEXT NOT NULL",
      "table_id TEXT NOT NULL",
      "client_name TEXT NOT NULL",
      "client_phone TEXT",
      "reserved_from TEXT NOT NULL",
      "reserved_until TEXT NOT NULL",
      "tariff_id TEXT",
      "status TEXT NOT NULL 'pending'",
      "note TEXT",
      "created_at TEXT NOT NULL",
      "updated_at TEXT NOT NULL",
    ]);
    expect(columns("finance_transactions")).toEqual([
      "id TEXT PK",
      "business_id TEXT NOT NULL",
      "type TEXT NOT NULL",
      "category TEXT NOT NULL 'other'",
      "amount REAL NOT NULL",
      "amount_subunits INTEGER",
      "date TEXT NOT NULL",
      "description TEXT",
      "created_at TEXT NOT NULL",
      "updated_at TEXT NOT NULL",
    ]);
    expect(columns("schema_version")).toEqual(["version INTEGER PK"]);

    const indexColumns = (index: string) =>
      (store.db.prepare(`PRAGMA index_xinfo(${index})`).all() as { name: string | null; desc: number; key: number }[])
        .filter((c) => c.key === 1)
        .map((c) => c.name + (c.desc ? " DESC" : ""));
    expect(
      Object.fromEntries((objects("index") as string[]).map((index) => [index, indexColumns(index).join(", ")])),
    ).toEqual({
      idx_billiard_tables_biz: "business_id",
      idx_billiard_tariffs_biz: "business_id",
      idx_billiard_sessions_biz: "business_id, started_at",
      idx_billiard_sessions_table: "table_id, ended_at",
      idx_billiard_reservations_biz: "business_id, reserved_from",
      idx_billiard_reservations_table: "table_id, reserved_from",
      idx_finance_tx_business: "business_id, date DESC",
    });
  });

  it("enforces the foreign keys and the ledger's CHECKs", async () => {
    await runMigrations();
    const now = "2025-01-31T18:05:09.120Z";
    const fks = (table: string) =>
      store.db
        .prepare(`PRAGMA foreign_key_list(${table})`)
        .all()
        .map((fk) => {
          const { table: target, from, to } = fk as { table: string; from: string; to: string };
          return `${from} -> ${target}(${to})`;
        });
    expect(fks("billiard_sessions")).toEqual(["table_id -> billiard_tables(id)"]);
    expect(fks("billiard_reservations")).toEqual(["table_id -> billiard_tables(id)"]);
    expect([...fks("billiard_tables"), ...fks("billiard_tariffs"), ...fks("finance_transactions")]).toEqual([]);

    await store.execute(
      "INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      ["t1", "b", "Table 1", now, now],
    );
    await store.execute(
      "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, rate_per_hour, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      ["s1", "b", "t1", now, 0, now, now],
    );
    await expect(store.execute("DELETE FROM billiard_tables WHERE id = ?", ["t1"])).rejects.toThrow(
      "FOREIGN KEY constraint failed",
    );
    const ledger =
      "INSERT INTO finance_transactions (id, business_id, type, amount, date, created_at, updated_at) VALUES (?, 'b', ?, ?, '2025-01-31', ?, ?)";
    await store.execute(ledger, ["f1", "income", 12.5, now, now]);
    await expect(store.execute(ledger, ["f2", "refund", 5, now, now])).rejects.toThrow("CHECK constraint failed");
    await expect(store.execute(ledger, ["f3", "income", 0, now, now])).rejects.toThrow("CHECK constraint failed");
    expect(await store.select("SELECT type, category, amount FROM finance_transactions")).toEqual([
      { type: "income", category: "other", amount: 12.5 },
    ]);
  });
});

describe("schema version 2", () => {
  it("adds the outbox, the cursor and the deferred operations to a version-1 database that holds rows", async () => {
    await runMigrations(V1_ONLY);
    await store.execute(
      "INSERT INTO billiard_tariffs (id, business_id, name, created_at, updated_at) VALUES ('x', 'b', 'Hour', 'c', 'u')",
    );
    await runMigrations();
    expect(versions()).toEqual(ALL_VERSIONS);
    expect(columns("sync_outbox")).toEqual([
      "seq INTEGER PK",
      "op_id TEXT NOT NULL",
      "entity TEXT NOT NULL",
      "entity_id TEXT NOT NULL",
      "operation TEXT NOT NULL",
      "payload TEXT NOT NULL",
      "client_ts TEXT NOT NULL",
    ]);
    expect(columns("sync_meta")).toEqual(["key TEXT PK", "value TEXT NOT NULL"]);
    expect(columns("sync_deferred")).toEqual([
      "entity TEXT NOT NULL PK",
      "entity_id TEXT NOT NULL PK",
      "operation TEXT NOT NULL",
      "payload TEXT NOT NULL",
    ]);
    expect(await store.select("SELECT id FROM billiard_tariffs")).toEqual([{ id: "x" }]);
  });

  it("lists in the entity module exactly the columns the schema declares", async () => {
    await runMigrations();
    for (const entity of ENTITIES) expect(columns(entity).map((c) => c.split(" ")[0])).toEqual(ENTITY_COLUMNS[entity]);
  });
});

describe("runMigrations", () => {
  it("only checks the version on a database that is current, or newer than this program", async () => {
    await runMigrations();
    store.calls.length = 0;
    await runMigrations();
    expect(store.calls.map((c) => c.query)).toEqual([SCHEMA_VERSION_DDL, CURRENT_VERSION_QUERY]);

    const newer = ALL_VERSIONS.at(-1)! + 1;
    await store.execute("INSERT INTO schema_version (version) VALUES (?)", [newer]);
    store.calls.length = 0;
    await runMigrations();
    expect(store.calls.map((c) => c.query)).toEqual([SCHEMA_VERSION_DDL, CURRENT_VERSION_QUERY]);
    expect(versions()).toEqual([...ALL_VERSIONS, newer]);
  });

  it("brings a new database up to date in one call after the version check, or one by one should that fail", async () => {
    const batch = vi.spyOn(store, "batch");
    await runMigrations();
    expect(batch).toHaveBeenCalledTimes(2);
    expect(versions()).toEqual(ALL_VERSIONS);

    // The failing third leaves the first two recorded and is reported as itself.
    store.db.exec("DROP TABLE schema_version");
    batch.mockClear();
    const broken = [...MIGRATIONS.slice(0, 2), { version: 3, sql: "CREATE INDEX i ON nowhere(x)" }];
    await expect(runMigrations(broken)).rejects.toThrow("no such table: main.nowhere");
    expect(batch).toHaveBeenCalledTimes(5);
    expect(versions()).toEqual([1, 2]);
  });

  it("migrates again, without error, tables whose version rows were lost", async () => {
    await runMigrations();
    await store.execute(
      "INSERT INTO billiard_tariffs (id, business_id, name, created_at, updated_at) VALUES ('x', 'b', 'Hour', 'c', 'u')",
    );
    store.db.exec("DELETE FROM schema_version");
    await runMigrations();
    expect(versions()).toEqual(ALL_VERSIONS);
    expect(await store.select("SELECT id FROM billiard_tariffs")).toEqual([{ id: "x" }]);
  });

  it("runs each migration and its version record as one transaction, and all of a failed one on the next start", async () => {
    const list = [
      { version: 1, sql: "CREATE TABLE IF NOT EXISTS a (x TEXT)" },
      { version: 2, sql: "CREATE TABLE IF NOT EXISTS b (y TEXT); INSERT INTO missing VALUES (1); CREATE TABLE c (z)" },
    ];
    await expect(runMigrations(list)).rejects.toThrow("no such table: missing");
    expect(versions()).toEqual([1]);
    // Nothing of the failed migration stays behind.
    expect(objects("table")).not.toContain("b");
    expect(objects("table")).not.toContain("c");

    list[1] = { version: 2, sql: "CREATE TABLE IF NOT EXISTS b (y TEXT); CREATE TABLE c (z)" };
    store.calls.length = 0;
    await runMigrations(list);
    expect(versions()).toEqual([1, 2]);
    expect(store.calls.map((c) => [c.method, c.query])).toEqual([
      ["batch", SCHEMA_VERSION_DDL],
      ["batch", CURRENT_VERSION_QUERY],
      ["batch", "CREATE TABLE IF NOT EXISTS b (y TEXT)"],
      ["batch", "CREATE TABLE c (z)"],
      ["batch", "INSERT OR REPLACE INTO schema_version (version) VALUES (?)"],
    ]);
    expect(store.calls.at(-1)?.values).toEqual([2]);
  });

  it("runs a migration statement by statement when its ALTER TABLE meets a column that is there", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    // A start that was interrupted after the first column had been added.
    store.db.exec("CREATE TABLE t (a TEXT, b INTEGER)");
    store.db.exec(`${SCHEMA_VERSION_DDL}; INSERT INTO schema_version VALUES (1)`);
    const add = [
      { version: 1, sql: "CREATE TABLE IF NOT EXISTS t (a TEXT)" },
      {
        version: 2,
        sql: "ALTER TABLE t ADD COLUMN b INTEGER; ALTER TABLE t ADD COLUMN c TEXT; CREATE INDEX IF NOT EXISTS t_c ON t(c)",
      },
    ];
    await runMigrations(add);
    expect(warn).toHaveBeenCalledWith(
      "[migrations] column already exists, skipping:",
      "ALTER TABLE t ADD COLUMN b INTEGER",
    );
    expect(columns("t")).toEqual(["a TEXT", "b INTEGER", "c TEXT"]);
    expect(objects("index")).toContain("t_c");
    expect(versions()).toEqual([1, 2]);

    // The same failure without an ALTER TABLE stops the migration, which stays unrecorded.
    warn.mockClear();
    const duplicate = [...add, { version: 3, sql: "CREATE TABLE IF NOT EXISTS w (v); CREATE TABLE d (x, x)" }];
    await expect(runMigrations(duplicate)).rejects.toThrow("duplicate column name: x");
    expect(warn).not.toHaveBeenCalled();
    expect(versions()).toEqual([1, 2]);
    expect(objects("table")).not.toContain("w");
  });

  it("passes the opening's failure to the caller", async () => {
    resetLocalStore(() => Promise.reject(new Error("unable to open database file")));
    await expect(runMigrations()).rejects.toThrow("unable to open database file");
  });

  it("keeps the version-1 text free of anything but its twelve statements", () => {
    const pieces = MIGRATIONS[0]!.sql
      .split(";")
      .map((s) => s.trim())
      .filter(Boolean);
    expect(pieces).toHaveLength(12);
    expect(pieces.every((s) => /^CREATE (TABLE|INDEX) IF NOT EXISTS /.test(s))).toBe(true);
  });
});

describe("applyMigrationSql", () => {
  beforeEach(() => {
    store.db.exec("CREATE TABLE t (a TEXT)");
  });

  it("makes no empty statements of trailing separators and blank lines", async () => {
    await applyMigrationSql(store, "\n  CREATE TABLE u (b);\n\n ;  \n\tCREATE TABLE v (c);\n\n;\n");
    expect(store.calls.map((c) => c.query)).toEqual(["CREATE TABLE u (b)", "CREATE TABLE v (c)"]);
    expect(store.calls.every((c) => c.values.length === 0)).toBe(true);
  });

  it("skips an ALTER TABLE adding a column that exists, with a warning, and goes on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const alter =
      "alter TABLE t ADD COLUMN a TEXT NOT NULL DEFAULT 'a long default that pushes this statement past eighty chars'";
    await applyMigrationSql(store, `${alter};\nALTER TABLE t ADD COLUMN b INTEGER`);
    expect(warn).toHaveBeenCalledWith("[migrations] column already exists, skipping:", alter.slice(0, 80));
    expect(columns("t")).toEqual(["a TEXT", "b INTEGER"]);
  });

  it.each([
    ["a duplicate column outside ALTER TABLE", "CREATE TABLE w (x, x)", "duplicate column name: x"],
    ["any other failure of an ALTER TABLE", "ALTER TABLE nowhere ADD COLUMN q", "no such table: nowhere"],
  ])("stops on %s", async (_case, statement, message) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(applyMigrationSql(store, `${statement}; CREATE TABLE after (y)`)).rejects.toThrow(message);
    expect(objects("table")).not.toContain("after");
    expect(warn).not.toHaveBeenCalled();
  });
});
