import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { fireTick, fixedClock } from "../../shell/clock";
import { setLocale } from "../../shell/i18n";
import { createViewCache } from "../../shell/query";
import { clearToasts, useToasts } from "../../shell/toasts";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import { listTables } from "../../store/records";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import { HallPage } from "../HallPage";

// The hall page on a real SQLite store, for the page tests: the clock stands still
// until a test moves it and fires the shared tick; reads can be made to fail.

export const BIZ = "biz-1";

export interface HallPageFixture {
  readonly store: SqliteTestStore;
  readonly clock: ReturnType<typeof fixedClock>;
  render(): void;
  tableId(name: string): Promise<string>;
  /** The card of table `name` (its accessible name begins with "name — "). */
  card(name: string): HTMLElement;
  findCard(name: string, status?: string): Promise<HTMLElement>;
  toastsOf(type: string): string[];
  tick(ms: number): void;
  /** Every read whose SQL matches `pattern` fails with `message` until `restore` is called. */
  failReads(pattern: RegExp, message?: string): { restore(): void };
  /** An open game written straight into the database, as a pull from another terminal would leave it. */
  insertOpenGame(game: {
    id: string;
    tableId: string;
    startedAt: string;
    scheduledEndAt?: string | null;
    tariffId?: string | null;
  }): void;
  one<T = Record<string, unknown>>(sql: string, ...values: unknown[]): T;
  all<T = Record<string, unknown>>(sql: string, ...values: unknown[]): T[];
}

/** Registers the set-up and tear-down of each test; call once at the top of a test file. */
export function hallPageFixture(now: string): HallPageFixture {
  let store: SqliteTestStore;
  let clock: ReturnType<typeof fixedClock>;

  beforeEach(async () => {
    store = useSqliteStore();
    await runMigrations();
    clock = fixedClock(now);
    await setLocale("en");
    clearToasts();
  });

  afterEach(() => {
    cleanup();
    clearToasts();
    clock.restore();
    store.close();
    resetLocalStore();
  });

  const fixture: HallPageFixture = {
    get store() {
      return store;
    },
    get clock() {
      return clock;
    },
    render() {
      // A failed read is shown at once: the real cache's one retry would only slow the tests down.
      const cache = createViewCache();
      cache.setDefaultOptions({ queries: { ...cache.getDefaultOptions().queries, retry: false } });
      render(
        <QueryClientProvider client={cache}>
          <HallPage businessId={BIZ} />
        </QueryClientProvider>,
      );
    },
    async tableId(name) {
      const table = (await listTables(BIZ)).find((x) => x.name === name);
      if (!table) throw new Error(`no table ${name}`);
      return table.id;
    },
    card: (name) => screen.getByRole("article", { name: new RegExp(`^${name} — `) }),
    findCard: (name, status) => screen.findByRole("article", { name: new RegExp(`^${name} — ${status ?? ""}`) }),
    toastsOf: (type) =>
      useToasts
        .getState()
        .toasts.filter((x) => x.type === type)
        .map((x) => x.message),
    tick(ms) {
      act(() => {
        clock.advance(ms);
        fireTick();
      });
    },
    failReads(pattern, message = "disk I/O error") {
      const select = store.select.bind(store);
      store.select = ((query: string, values?: never) => {
        if (pattern.test(query)) return Promise.reject(new Error(message));
        return select(query, values);
      }) as typeof store.select;
      return {
        restore: () => {
          store.select = select;
        },
      };
    },
    insertOpenGame({ id, tableId, startedAt, scheduledEndAt = null, tariffId = null }) {
      store.db
        .prepare(
          "INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, rate_per_hour, scheduled_end_at, " +
            "is_unlimited, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?)",
        )
        .run(
          id,
          BIZ,
          tableId,
          tariffId,
          startedAt,
          scheduledEndAt,
          scheduledEndAt === null ? 1 : 0,
          startedAt,
          startedAt,
        );
    },
    one: <T,>(sql: string, ...values: unknown[]) => store.db.prepare(sql).get(...values) as T,
    all: <T,>(sql: string, ...values: unknown[]) => store.db.prepare(sql).all(...values) as T[],
  };
  return fixture;
}
