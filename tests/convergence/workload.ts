// The random hall work of the convergence test: a seeded generator, and the
// choice of a device's next record operation from what that device holds.
//
// Choices stay inside what a hall does: every device edits tables (names,
// order, light flags), tariffs and reservations concurrently, and the last
// write of a column wins; a game is extended and moved only by the device that
// started it; with `contested` on, a device also ends a game another device
// started (both may end it, one offline, each with the tab as it sees it), pays
// another device's walk-in tab while that one may add to it or pay it, and starts
// a game on a table another device is using without knowing it yet; a table is deleted only if no game or
// reservation ever used it, and is not used again after that by anyone.
import type { EntityName, RecordOp, Snapshot } from "./protocol";

/** mulberry32: small, fast, and the same sequence for the same seed everywhere. */
export function prng(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    /** An integer in [lo, hi]. */
    int: (lo: number, hi: number) => lo + Math.floor(next() * (hi - lo + 1)),
    chance: (p: number) => next() < p,
    pick<T>(items: readonly T[]): T | undefined {
      return items.length === 0 ? undefined : items[Math.floor(next() * items.length)];
    },
    /** One of the keys, with probability proportional to its weight. */
    weighted<K extends string>(weights: Partial<Record<K, number>>): K | undefined {
      const entries = Object.entries(weights).filter(([, w]) => (w as number) > 0) as [K, number][];
      const total = entries.reduce((sum, [, w]) => sum + w, 0);
      let x = next() * total;
      for (const [key, w] of entries) {
        x -= w;
        if (x < 0) return key;
      }
      return entries[entries.length - 1]?.[0];
    },
  };
}

export type Rng = ReturnType<typeof prng>;

/** What the test knows of the whole hall, across devices: the rules above need it. */
export class HallModel {
  /** Open games: session id → the device that started it. */
  readonly games = new Map<string, number>();
  /** Tables a game or a reservation ever used: never deleted. */
  readonly used = new Set<string>();
  /** Tables deleted by some device: never used again. */
  readonly deleted = new Set<string>();
  /** Tables with an open game, as the devices that own the games left them. */
  readonly busy = new Set<string>();
  /** Games some device ended: each must have exactly one income row. */
  readonly endedGames = new Set<string>();
  /** Games with a line on their tab: only their own device ends them. */
  readonly tabbed = new Set<string>();
  /** Payments some device refunded: each has exactly one refund row, whoever else refunds it. */
  readonly refunded = new Set<string>();
  private counter = 0;

  label(prefix: string): string {
    return `${prefix} ${++this.counter}`;
  }
}

const rowsOf = (s: Snapshot, entity: EntityName) => s.tables[entity];
/** The name a device gives its walk-in tabs. */
const walkInPrefix = (device: number) => `Walk-in d${device}`;
const id = (row: Record<string, unknown>) => String(row.id);

/**
 * The next record operation for device `device`, chosen from its own rows and
 * the hall's rules. The model is updated as if it succeeded; a failure is a
 * finding of the test anyway.
 */
export function chooseOp(
  rng: Rng,
  model: HallModel,
  device: number,
  local: Snapshot,
  contested = false,
): RecordOp | undefined {
  const tables = rowsOf(local, "billiard_tables");
  const tariffs = rowsOf(local, "billiard_tariffs");
  const reservations = rowsOf(local, "billiard_reservations");
  const sessions = rowsOf(local, "billiard_sessions");
  const products = rowsOf(local, "bar_products");
  // This device's open walk-in tabs (named after it): only it adds to them and pays them, so it
  // has all their lines when it does.
  const myTabs = rowsOf(local, "bar_tabs").filter(
    (t) => t.paid_at === null && String(t.name).startsWith(walkInPrefix(device)),
  );
  const usable = tables.filter((t) => !model.deleted.has(id(t)));
  const free = usable.filter((t) => !model.busy.has(id(t)));
  const deletable = tables.filter((t) => !model.used.has(id(t)) && !model.deleted.has(id(t)));
  const mine = sessions.filter((s) => model.games.get(id(s)) === device && s.ended_at === null);
  // Another device's games this one sees open, and tables it sees without a game. A game with
  // a tab too: this device may not have heard of its last line, and the checkout the cloud keeps
  // decides which lines were paid (the others stay owed).
  const others = contested
    ? sessions.filter((s) => model.games.has(id(s)) && model.games.get(id(s)) !== device && s.ended_at === null)
    : [];
  // With `contested` on, a device also pays another device's walk-in tab as it sees it, racing
  // that device's own payment and its last lines.
  const othersTabs = contested
    ? rowsOf(local, "bar_tabs").filter((t) => t.paid_at === null && !String(t.name).startsWith(walkInPrefix(device)))
    : [];
  const openHere = new Set(sessions.filter((s) => s.ended_at === null).map((s) => String(s.table_id)));
  // This terminal's till: its open shift, and the payments it sees that no refund reversed yet
  // (with `contested` on, also those another device refunded without this one hearing).
  const myShift = rowsOf(local, "shifts").find((s) => s.terminal_id === local.deviceId && s.closed_at === null);
  const ledger = rowsOf(local, "finance_transactions");
  const reversed = new Set(ledger.filter((r) => r.type === "expense").map((r) => String(r.reverses_id)));
  const refundable = ledger.filter(
    (r) =>
      r.type === "income" &&
      r.category === "service" &&
      !reversed.has(id(r)) &&
      (contested || !model.refunded.has(id(r))),
  );
  const freeHere = contested ? usable.filter((t) => !openHere.has(id(t)) && model.busy.has(id(t))) : [];

  const kind = rng.weighted<RecordOp["kind"] | "startContested" | "endContested" | "payOthersTab">({
    createTable: usable.length < 3 ? 6 : usable.length < 10 ? 1.5 : 0,
    updateTable: tables.length > 0 ? 4 : 0,
    deleteTable: deletable.length > 0 ? 0.8 : 0,
    upsertTariff: tariffs.length < 6 ? 2 : 1,
    deleteTariff: tariffs.length > 2 ? 0.5 : 0,
    startSession: free.length > 0 ? 3 : 0,
    startContested: freeHere.length > 0 ? 0.6 : 0,
    endContested: others.length > 0 ? 0.8 : 0,
    extendSession: mine.length > 0 ? 1.5 : 0,
    transferSession: mine.length > 0 && free.length > 0 ? 1 : 0,
    endSession: mine.length > 0 ? 2.5 : 0,
    createReservation: usable.length > 0 ? 1.5 : 0,
    updateReservation: reservations.length > 0 ? 2 : 0,
    cancelReservation: reservations.length > 0 ? 0.7 : 0,
    upsertProduct: products.length < 4 ? 1.5 : 0.5,
    receiveStock: products.length > 0 ? 0.8 : 0,
    addTabLine: mine.length > 0 && products.length > 0 ? 2 : 0,
    openWalkInTab: myTabs.length < 2 ? 0.6 : 0,
    addWalkInLine: myTabs.length > 0 && products.length > 0 ? 2.5 : 0,
    payWalkInTab: myTabs.length > 0 ? 0.6 : 0,
    payOthersTab: othersTabs.length > 0 ? 0.3 : 0,
    openShift: myShift ? 0 : 1,
    closeShift: myShift ? 0.4 : 0,
    refundPayment: refundable.length > 0 ? 0.4 : 0,
  });
  const tariffId = () => (rng.chance(0.7) ? (rng.pick(tariffs.map(id)) ?? null) : null);

  switch (kind) {
    case "createTable":
      return {
        kind,
        name: model.label("Table"),
        type: rng.pick(["pool", "snooker", "russian"])!,
        sortOrder: rng.int(0, 9),
      };
    case "updateTable": {
      const table = id(rng.pick(tables)!);
      const patch = rng.weighted({ light: 3, name: 1, order: 1, both: 1 });
      if (patch === "light") return { kind, tableId: table, patch: { lightIsOn: rng.chance(0.5) } };
      if (patch === "name") return { kind, tableId: table, patch: { name: model.label("Renamed") } };
      if (patch === "order") return { kind, tableId: table, patch: { sortOrder: rng.int(0, 9) } };
      return {
        kind,
        tableId: table,
        patch: { name: model.label("Table"), lightIsOn: rng.chance(0.5), sortOrder: rng.int(0, 9) },
      };
    }
    case "deleteTable": {
      const table = id(rng.pick(deletable)!);
      model.deleted.add(table);
      return { kind, tableId: table };
    }
    case "upsertTariff": {
      const existing = tariffs.length > 0 && rng.chance(0.5) ? id(rng.pick(tariffs)!) : undefined;
      return {
        kind,
        id: existing,
        name: model.label("Tariff"),
        durationMinutes: rng.pick([30, 60, 90, 120])!,
        price: rng.int(100, 500_000) / 100,
        sortOrder: rng.int(0, 5),
      };
    }
    case "deleteTariff":
      return { kind, tariffId: id(rng.pick(tariffs)!) };
    case "startSession": {
      const table = id(rng.pick(free)!);
      model.used.add(table);
      model.busy.add(table);
      return {
        kind,
        tableId: table,
        tariffId: tariffId(),
        minutes: rng.chance(0.6) ? rng.pick([30, 60, 120])! : null,
        note: rng.chance(0.3) ? "note" : null,
      };
    }
    case "startContested": {
      const table = id(rng.pick(freeHere)!);
      model.used.add(table);
      return { kind: "startSession", tableId: table, tariffId: tariffId(), minutes: null, note: null };
    }
    case "endContested":
      return endOf(rng, model, rng.pick(others)!, tables, true);
    case "extendSession":
      return { kind, sessionId: id(rng.pick(mine)!), minutes: rng.pick([15, 30, 60])! };
    case "transferSession": {
      const session = rng.pick(mine)!;
      const from = String(session.table_id);
      const to = id(rng.pick(free)!);
      model.busy.delete(from);
      model.busy.add(to);
      model.used.add(to);
      return { kind, sessionId: id(session), fromTableId: from, toTableId: to };
    }
    case "endSession":
      return endOf(rng, model, rng.pick(mine)!, tables);
    case "createReservation": {
      const table = id(rng.pick(usable)!);
      model.used.add(table);
      return {
        kind,
        tableId: table,
        clientName: model.label("Client"),
        fromOffsetMin: rng.int(-60, 600),
        minutes: rng.pick([60, 90, 120])!,
        tariffId: tariffId(),
      };
    }
    case "updateReservation": {
      const reservation = id(rng.pick(reservations)!);
      const field = rng.weighted({ status: 3, note: 2, name: 1, table: usable.length > 0 ? 1 : 0 });
      if (field === "status")
        return { kind, reservationId: reservation, patch: { status: rng.pick(["pending", "confirmed", "arrived"])! } };
      if (field === "note")
        return { kind, reservationId: reservation, patch: { note: rng.chance(0.8) ? model.label("Note") : null } };
      if (field === "name") return { kind, reservationId: reservation, patch: { clientName: model.label("Client") } };
      const table = id(rng.pick(usable)!);
      model.used.add(table);
      return { kind, reservationId: reservation, patch: { tableId: table } };
    }
    case "cancelReservation":
      return { kind, reservationId: id(rng.pick(reservations)!) };
    case "upsertProduct": {
      const existing = products.length > 0 && rng.chance(0.4) ? rng.pick(products)! : undefined;
      return {
        kind,
        id: existing ? id(existing) : undefined,
        name: model.label("Product"),
        priceSubunits: rng.int(0, 500_000),
        // An edit keeps the product's stock keeping as it is here.
        trackStock: existing ? existing.track_stock === 1 : rng.chance(0.5),
      };
    }
    case "receiveStock":
      return { kind, productId: id(rng.pick(products)!), quantity: rng.int(1, 48) };
    case "addTabLine": {
      const session = id(rng.pick(mine)!);
      model.tabbed.add(session);
      return { kind, sessionId: session, productId: id(rng.pick(products)!), quantity: rng.int(1, 5) };
    }
    case "openWalkInTab":
      return { kind, name: model.label(walkInPrefix(device)) };
    case "addWalkInLine":
      return { kind, tabId: id(rng.pick(myTabs)!), productId: id(rng.pick(products)!), quantity: rng.int(1, 5) };
    case "payWalkInTab":
      return { kind, tabId: id(rng.pick(myTabs)!), paymentMethod: rng.pick(["cash", "card", "account"])! };
    case "payOthersTab":
      return {
        kind: "payWalkInTab",
        tabId: id(rng.pick(othersTabs)!),
        paymentMethod: rng.pick(["cash", "card", "account"])!,
      };
    case "openShift":
      return { kind, openingCash: rng.int(0, 50_000) };
    case "closeShift":
      return { kind, shiftId: id(myShift!), countedCash: rng.int(0, 5_000_000) };
    case "refundPayment": {
      const payment = id(rng.pick(refundable)!);
      model.refunded.add(payment);
      return { kind, incomeId: payment, reason: rng.chance(0.5) ? model.label("Reason") : "" };
    }
    case undefined:
      return undefined;
  }
}

/** An end of `session`; one of another device's game leaves it to that device to end as well, not having heard. */
function endOf(
  rng: Rng,
  model: HallModel,
  session: Record<string, unknown>,
  tables: Record<string, unknown>[],
  contested = false,
): RecordOp {
  const table = tables.find((t) => id(t) === String(session.table_id));
  model.busy.delete(String(session.table_id));
  if (!contested) model.games.delete(id(session));
  return {
    kind: "endSession",
    sessionId: id(session),
    tableId: String(session.table_id),
    tableName: table ? String(table.name) : "?",
    durationMinutes: rng.int(1, 240),
    // Amounts in minor units, shown in major units as the hall enters them.
    amount: rng.int(1, 2_000_000) / 100,
    paymentMethod: rng.pick(["cash", "card", "account"])!,
    note: rng.chance(0.3) ? "paid" : null,
  };
}

/**
 * Refusals of a hall write that the rows no longer allow (another terminal ended
 * the game or took the table first): expected once terminals contest games.
 */
export const REFUSAL =
  /This game has already been ended|A game is already running on this table|This table is under maintenance|The tab changed on another terminal|This tab has already been paid|This payment has already been refunded/;
