// What the convergence test asserts once every device has settled, and how it
// reads the cloud's current state (a pull from "0", as a device that has never
// synced would, straight to velmor-cloud).
import { randomUUID } from "node:crypto";
import { gameBarIncomeId, saleMovementId, tabIncomeId } from "../../ui/store/records-bar";
import { refundId } from "../../ui/store/records-shifts";
import { ENTITY_NAMES, type EntityName, type Rows, type Snapshot, type WrittenOp } from "./protocol";

/** The cloud's state of one row: its payload, or a tombstone, and the operation that made it. */
export interface CloudRow {
  entity: EntityName;
  id: string;
  deleted: boolean;
  payload: Record<string, unknown>;
  opId: string;
  version: string;
}

export type CloudState = Map<string, CloudRow>;

export const rowKey = (entity: string, id: string) => `${entity}/${id}`;

async function getJson(url: string, headers: Record<string, string>): Promise<Record<string, unknown>> {
  const res = await fetch(url, { headers: { Accept: "application/json", ...headers } });
  const text = await res.text();
  if (!res.ok) throw new Error(`GET ${url} answered ${res.status}: ${text}`);
  return JSON.parse(text) as Record<string, unknown>;
}

/** Every row the business holds in the cloud, deleted ones as tombstones. */
export async function readCloudState(baseUrl: string, accessToken: string): Promise<CloudState> {
  const headers = { Authorization: `Bearer ${accessToken}`, "X-Velmor-Device": randomUUID() };
  const state: CloudState = new Map();
  let since = "0";
  for (;;) {
    const reply = await getJson(`${baseUrl}/sync/pull?since_version=${since}`, headers);
    const operations = reply.operations as Record<string, unknown>[];
    for (const op of operations) {
      const entity = op.entity as EntityName;
      const id = String(op.entityId);
      state.set(rowKey(entity, id), {
        entity,
        id,
        deleted: op.operation === "delete",
        payload: (op.payload ?? {}) as Record<string, unknown>,
        opId: String(op.opId),
        version: String(op.version),
      });
    }
    const current = String(reply.currentVersion);
    if (operations.length < 500 || current === since) break;
    since = current;
  }
  return state;
}

const same = (a: unknown, b: unknown) => (a ?? null) === (b ?? null);

/**
 * Columns a row takes its schema default in when a payload leaves them out (a terminal
 * from before they existed, or a raw push): absent in the cloud, that default on a device.
 */
const COLUMN_DEFAULTS: Readonly<Record<string, Readonly<Record<string, unknown>>>> = {
  billiard_tariffs: { grace_minutes: 2, bill_overtime: 1, minimum_minutes: 0, rounding_minutes: 1 },
};

const sameOrDefault = (entity: string, column: string, local: unknown, cloud: Record<string, unknown>) =>
  same(local, cloud[column]) || (!(column in cloud) && COLUMN_DEFAULTS[entity]?.[column] === local);

const show = (v: unknown) => JSON.stringify(v);

/** Differences between a device's rows and the cloud's live rows, column by column. */
export function diffDeviceAndCloud(name: string, local: Snapshot, cloud: CloudState, limit = 20): string[] {
  const out: string[] = [];
  for (const entity of ENTITY_NAMES) {
    const rows: Rows = local.tables[entity];
    const seen = new Set<string>();
    for (const row of rows) {
      const id = String(row.id);
      seen.add(id);
      const c = cloud.get(rowKey(entity, id));
      if (!c || c.deleted) {
        out.push(`${name}: ${entity}/${id} is on the device but ${c ? "deleted" : "absent"} in the cloud`);
        continue;
      }
      for (const [column, value] of Object.entries(row)) {
        if (!sameOrDefault(entity, column, value, c.payload)) {
          out.push(
            `${name}: ${entity}/${id}.${column} is ${show(value)} on the device, ${show(c.payload[column])} in the cloud`,
          );
        }
      }
    }
    for (const c of cloud.values()) {
      if (c.entity === entity && !c.deleted && !seen.has(c.id))
        out.push(`${name}: ${entity}/${c.id} is in the cloud but not on the device`);
    }
  }
  return out.slice(0, limit);
}

/** Minor units of an amount held as a double (amounts here have at most two decimals). */
const minor = (amount: unknown) => Math.round(Number(amount) * 100);

/**
 * The ledger of one device (or the cloud): every ended game has exactly one time
 * row, which it names, and, when its checkout sold lines, one bar row derived
 * from its id whose minor units are the sum of the lines it sold; so has every paid
 * walk-in tab; every ledger row is one of these; and the ledger's income is the games'
 * time amounts plus the bar amounts of games and walk-in tabs, to the minor unit. A line of a product that keeps stock left it as a
 * sale of the line's quantity.
 */
export function checkLedger(name: string, local: Pick<Snapshot, "tables">): string[] {
  const out: string[] = [];
  // Refunds are checked on their own below; the sums are of the payments.
  const all = local.tables.finance_transactions;
  const ledger = all.filter((r) => r.type !== "expense");
  const ended = local.tables.billiard_sessions.filter((s) => s.ended_at !== null);
  const ledgerById = new Map(ledger.map((r) => [String(r.id), r]));
  const referenced = new Map<string, string>();
  for (const s of ended) {
    const tx = s.finance_transaction_id === null ? null : String(s.finance_transaction_id);
    if (tx === null || !ledgerById.has(tx)) {
      out.push(`${name}: ended game ${String(s.id)} names ledger row ${show(tx)}, which is not there`);
      continue;
    }
    const other = referenced.get(tx);
    if (other) out.push(`${name}: ledger row ${tx} is named by games ${other} and ${String(s.id)}`);
    referenced.set(tx, String(s.id));
  }
  // A game's paid lines: those its checkout stamped and whose bar row took them. A line added on
  // a terminal that had not heard of the payment yet stays owed, and so does one stamped by a
  // payment on another terminal that the row's payment overtook: neither is counted as paid.
  const linesOf = new Map<string, Rows>();
  const tabLinesOf = new Map<string, Rows>();
  const takenBy = (l: Rows[number]) => {
    const listed = ledgerById.get(String(l.paid_in))?.paid_lines;
    return typeof listed !== "string" || listed.split(",").includes(String(l.id));
  };
  const lineById = new Map(local.tables.bar_tab_lines.map((l) => [String(l.id), l]));
  for (const r of ledger) {
    if (typeof r.paid_lines !== "string") continue;
    for (const id of r.paid_lines.split(",")) {
      if (lineById.get(id)?.paid_in !== r.id)
        out.push(`${name}: bar row ${String(r.id)} took line ${id}, which names another payment`);
    }
  }
  for (const l of local.tables.bar_tab_lines) {
    if (l.paid_in === null || l.paid_in === undefined || !takenBy(l)) continue;
    if (l.tab_id !== null && l.tab_id !== undefined) {
      const tab = String(l.tab_id);
      if (String(l.paid_in) !== tabIncomeId(tab))
        out.push(`${name}: line ${String(l.id)} of walk-in tab ${tab} names ledger row ${show(l.paid_in)}`);
      tabLinesOf.set(tab, [...(tabLinesOf.get(tab) ?? []), l]);
      continue;
    }
    const game = String(l.session_id);
    if (String(l.paid_in) !== gameBarIncomeId(game))
      out.push(`${name}: line ${String(l.id)} of game ${game} names ledger row ${show(l.paid_in)}`);
    linesOf.set(game, [...(linesOf.get(game) ?? []), l]);
  }
  const tracked = new Set(local.tables.bar_products.filter((p) => p.track_stock === 1).map((p) => String(p.id)));
  const movements = new Map(local.tables.bar_stock_movements.map((m) => [String(m.id), m]));
  let bar = 0;
  for (const s of ended) {
    const lines = linesOf.get(String(s.id)) ?? [];
    const total = lines.reduce((sum, l) => sum + Number(l.amount_subunits), 0);
    bar += total;
    const barId = gameBarIncomeId(String(s.id));
    const row = ledgerById.get(barId);
    if (total > 0 && (row === undefined || Number(row.amount_subunits) !== total || row.category !== "bar")) {
      out.push(`${name}: game ${String(s.id)} sold lines of ${total} minor units, its bar row ${show(row ?? null)}`);
    }
    if (total === 0 && row !== undefined) out.push(`${name}: game ${String(s.id)} sold no line and has a bar row`);
    if (row !== undefined) referenced.set(barId, String(s.id));
    for (const l of lines) {
      if (!tracked.has(String(l.product_id))) continue;
      const sale = movements.get(saleMovementId(String(l.id)));
      if (sale?.kind !== "sold" || Number(sale.quantity) !== -Number(l.quantity)) {
        out.push(`${name}: line ${String(l.id)} of ${show(l.quantity)} sold from stock as ${show(sale ?? null)}`);
      }
    }
  }
  // A paid walk-in tab: one bar row derived from its id, of the lines it sold; none when it sold nothing.
  for (const t of local.tables.bar_tabs.filter((x) => x.paid_at !== null && x.paid_at !== undefined)) {
    const lines = tabLinesOf.get(String(t.id)) ?? [];
    const total = lines.reduce((sum, l) => sum + Number(l.amount_subunits), 0);
    bar += total;
    const rowId = tabIncomeId(String(t.id));
    const row = ledgerById.get(rowId);
    if (total > 0 && (row === undefined || Number(row.amount_subunits) !== total || row.category !== "bar"))
      out.push(
        `${name}: walk-in tab ${String(t.id)} sold lines of ${total} minor units, its bar row ${show(row ?? null)}`,
      );
    if (total === 0 && row !== undefined)
      out.push(`${name}: walk-in tab ${String(t.id)} sold no line and has a bar row`);
    if (row !== undefined) referenced.set(rowId, String(t.id));
    for (const l of lines) {
      if (!tracked.has(String(l.product_id))) continue;
      const sale = movements.get(saleMovementId(String(l.id)));
      if (sale?.kind !== "sold" || Number(sale.quantity) !== -Number(l.quantity))
        out.push(`${name}: line ${String(l.id)} of ${show(l.quantity)} sold from stock as ${show(sale ?? null)}`);
    }
  }
  for (const r of ledger) {
    if (!referenced.has(String(r.id)))
      out.push(`${name}: ledger row ${String(r.id)} belongs to no ended game or paid walk-in tab`);
  }
  // A refund names the payment it reverses, which is still there as it was, and its id is derived
  // from that payment's, so a payment refunded on two terminals has one refund.
  for (const r of all.filter((x) => x.type === "expense")) {
    const reversed = String(r.reverses_id);
    const payment = ledgerById.get(reversed);
    if (r.category !== "refund" || payment === undefined || payment.type !== "income")
      out.push(`${name}: expense row ${String(r.id)} reverses ${show(r.reverses_id)}, which is no payment here`);
    if (String(r.id) !== refundId(reversed))
      out.push(`${name}: refund ${String(r.id)} of ${reversed} is not the one refund that payment can have`);
  }
  const income = ledger.reduce((sum, r) => sum + minor(r.amount), 0);
  const incomeSubunits = ledger.reduce((sum, r) => sum + Number(r.amount_subunits), 0);
  const games = ended.reduce((sum, s) => sum + minor(s.amount), 0);
  if (income !== games + bar)
    out.push(
      `${name}: ledger income ${income} minor units, ended games ${games} of time and ${bar} of bar (games and walk-in tabs)`,
    );
  if (incomeSubunits !== income)
    out.push(`${name}: ledger amount_subunits add up to ${incomeSubunits}, amounts to ${income}`);
  return out;
}

/**
 * The shifts of one device (or the cloud): each terminal has at most one open shift, and a
 * closed one's kept figures agree with themselves (expected cash = opening + cash payments −
 * cash refunds; variance = counted − expected).
 */
export function checkShifts(name: string, local: Pick<Snapshot, "tables">): string[] {
  const out: string[] = [];
  const open = new Map<string, number>();
  for (const s of local.tables.shifts) {
    const terminal = String(s.terminal_id);
    if (s.closed_at === null || s.closed_at === undefined) {
      open.set(terminal, (open.get(terminal) ?? 0) + 1);
      continue;
    }
    const expected = Number(s.opening_cash) + Number(s.cash_sales) - Number(s.cash_refunds);
    if (Number(s.expected_cash) !== expected || Number(s.variance) !== Number(s.counted_cash) - expected)
      out.push(`${name}: shift ${String(s.id)} was closed with figures that do not add up: ${show(s)}`);
  }
  for (const [terminal, n] of open) if (n > 1) out.push(`${name}: terminal ${terminal} has ${n} open shifts`);
  return out;
}

/**
 * Audit entries are never lost or changed: every entry a device wrote is in the cloud, and on
 * every device, exactly as it was first written.
 */
export function checkAuditKept(
  writes: ReadonlyMap<string, RowWrite[]>,
  cloud: CloudState,
  devices: readonly Pick<Snapshot, "tables">[],
  limit = 20,
): string[] {
  const out: string[] = [];
  const held = devices.map((d) => new Map(d.tables.audit_log.map((r) => [String(r.id), r])));
  for (const [key, list] of writes) {
    const first = list[0];
    if (!first || first.entity !== "audit_log") continue;
    if (list.length > 1) out.push(`${key}: an audit entry was written ${list.length} times`);
    const c = cloud.get(key);
    if (!c || c.deleted) {
      out.push(`${key}: an audit entry is ${c ? "deleted" : "missing"} in the cloud`);
      continue;
    }
    for (const [column, value] of Object.entries(first.payload)) {
      if (!same(value, c.payload[column]))
        out.push(`${key}.${column}: written ${show(value)}, the cloud holds ${show(c.payload[column])}`);
    }
    held.forEach((rows, i) => {
      const row = rows.get(first.entityId);
      if (!row) out.push(`device ${i}: audit entry ${first.entityId} is missing`);
      else if (Object.entries(first.payload).some(([column, value]) => !same(value, row[column])))
        out.push(`device ${i}: audit entry ${first.entityId} differs from what was written`);
    });
  }
  return out.slice(0, limit);
}

/** One write of a row by one device, in the order the test made them. */
export interface RowWrite extends WrittenOp {
  device: number;
  step: number;
}

/**
 * Every write survives unless a later write replaced it. Within a round the
 * cloud may order two devices' writes either way (an offline device's older
 * write can arrive last), but never a device's own writes out of order; and a
 * round ends only when everything has settled. So the row's final state must
 * come from the last write some device made to it in this round; and each column
 * must hold the value of the last write of that column by some device in this
 * round (a write that changed other columns leaves it alone). A row nobody wrote
 * in this round must not have changed.
 */
export function checkWritesSurvive(
  writes: ReadonlyMap<string, RowWrite[]>,
  cloud: CloudState,
  before: CloudState | undefined,
  round: number,
  roundStartStep: number,
  limit = 20,
): string[] {
  const out: string[] = [];
  const byOpId = new Map<string, RowWrite>();
  for (const list of writes.values()) for (const w of list) byOpId.set(w.opId, w);
  for (const [key, list] of writes) {
    const final = cloud.get(key);
    if (!final) {
      out.push(`${key}: written ${list.length} time(s), never reached the cloud`);
      continue;
    }
    const thisRound = list.filter((w) => w.step >= roundStartStep);
    if (thisRound.length === 0) {
      const earlier = before?.get(key);
      if (earlier && (earlier.opId !== final.opId || earlier.deleted !== final.deleted)) {
        out.push(`${key}: not written in round ${round}, but changed from ${earlier.opId} to ${final.opId}`);
      }
      continue;
    }
    const lastPerDevice = new Map<number, RowWrite>();
    for (const w of thisRound) lastPerDevice.set(w.device, w);
    const candidates = [...lastPerDevice.values()];
    // A child that outran the delete of its table brings the table back under an opId of its own.
    const restoredBy = final.opId.startsWith("restore-") ? byOpId.get(final.opId.slice("restore-".length)) : undefined;
    if (restoredBy) continue;
    const winner = candidates.find((w) => w.opId === final.opId);
    if (!winner) {
      const made = byOpId.get(final.opId);
      const what = made
        ? `write ${final.opId} of device ${made.device} at step ${made.step}`
        : `unknown operation ${final.opId}`;
      const lasts = candidates.map((w) => `${w.opId} (device ${w.device}, step ${w.step}, ${w.operation})`).join(", ");
      out.push(`${key}: the cloud holds ${what}; it should hold one of the last writes of round ${round}: ${lasts}`);
      continue;
    }
    if ((winner.operation === "delete") !== final.deleted) {
      out.push(
        `${key}: the last write ${winner.opId} was a ${winner.operation}, the cloud row is ${final.deleted ? "deleted" : "live"}`,
      );
      continue;
    }
    if (final.deleted) continue;
    for (const [column, value] of Object.entries(winner.payload)) {
      if (!same(value, final.payload[column])) {
        out.push(
          `${key}.${column}: written ${show(value)} by ${winner.opId}, the cloud holds ${show(final.payload[column])}`,
        );
      }
    }
    // Column by column: the value of the last write of that column by one of the devices.
    const lastOfColumn = new Map<string, Map<number, RowWrite>>();
    for (const w of thisRound) {
      if (w.operation !== "upsert") continue;
      for (const column of Object.keys(w.payload)) {
        const perDevice = lastOfColumn.get(column) ?? new Map<number, RowWrite>();
        perDevice.set(w.device, w);
        lastOfColumn.set(column, perDevice);
      }
    }
    for (const [column, perDevice] of lastOfColumn) {
      const live = [...perDevice.values()];
      if (live.some((w) => same(w.payload[column], final.payload[column]))) continue;
      const written = live.map((w) => `${show(w.payload[column])} by ${w.opId}`).join(", ");
      out.push(`${key}.${column}: last written ${written}; the cloud holds ${show(final.payload[column])}`);
    }
  }
  return out.slice(0, limit);
}

/** The cloud's live rows in the shape of a device's snapshot, for the same checks. */
export function cloudAsTables(cloud: CloudState): Snapshot["tables"] {
  const tables = Object.fromEntries(ENTITY_NAMES.map((e) => [e, [] as Rows])) as Snapshot["tables"];
  for (const row of cloud.values()) if (!row.deleted) tables[row.entity].push({ id: row.id, ...row.payload });
  return tables;
}
