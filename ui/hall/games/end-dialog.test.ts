import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fixedClock, now } from "../../shell/clock";
import { resetLocalStore } from "../../store/local-store";
import { runMigrations } from "../../store/migrations";
import {
  createTable,
  extendSession,
  listTables,
  startSession,
  upsertTariff,
  type BilliardSession,
  type BilliardTariff,
} from "../../store/records";
import { setRecordSyncHooks } from "../../store/sync-hooks";
import { useSqliteStore, type SqliteTestStore } from "../../store/testing/sqlite-store";
import {
  AMOUNT_REQUIRED_KEY,
  endAmountFillKey,
  endConfirmAmount,
  endInputFromFields,
  initialEndAmount,
  initialEndFields,
  sessionTariff,
} from "./end-dialog";

const BIZ = "biz-1";
const START = "2026-03-01T18:00:00.000Z";
const at = (minutes: number, seconds = 0) => Date.parse(START) + minutes * 60_000 + seconds * 1000;

const tariff = (id: string, durationMinutes: number, price: number): BilliardTariff => ({
  id,
  businessId: BIZ,
  name: id,
  durationMinutes,
  price,
  sortOrder: 0,
  createdAt: "",
  updatedAt: "",
});
const session = (over: Partial<BilliardSession>): BilliardSession => ({
  id: "s-1",
  businessId: BIZ,
  tableId: "t-1",
  tariffId: null,
  startedAt: START,
  endedAt: null,
  durationMinutes: null,
  ratePerHour: 0,
  scheduledEndAt: null,
  isUnlimited: true,
  amount: null,
  paymentMethod: null,
  counterpartyId: null,
  note: null,
  financeTransactionId: null,
  ...over,
});

const HOUR = tariff("hour", 60, 1500);
const HALF = tariff("half", 30, 100);
const TARIFFS = [HOUR, HALF, tariff("zero", 0, 500)];

describe("end dialog's amount on opening", () => {
  it.each([
    ["open-ended with a tariff, 61 minutes", { isUnlimited: true, tariffId: "hour" }, at(61, 20), "1525"],
    ["open-ended with a tariff, first minute: no minimum", { isUnlimited: true, tariffId: "hour" }, at(0, 40), "0"],
    ["open-ended, 33 min of 30 at 100", { isUnlimited: true, tariffId: "half" }, at(33), "110"],
    ["open-ended without tariff", { isUnlimited: true, tariffId: null }, at(61), ""],
    ["open-ended on a tariff since deleted", { isUnlimited: true, tariffId: "gone" }, at(61), ""],
    ["open-ended on a tariff of 0 minutes", { isUnlimited: true, tariffId: "zero" }, at(61), ""],
    ["open-ended started ahead of this clock", { isUnlimited: true, tariffId: "hour" }, at(-2), "0"],
    [
      "fixed, on time",
      { isUnlimited: false, tariffId: "hour", scheduledEndAt: "2026-03-01T19:00:00.000Z" },
      at(30),
      "1500",
    ],
    ["fixed whose tariff vanished at the start", { isUnlimited: false, tariffId: null }, at(30), ""],
  ])("%s", (_name, over, when, amount) => {
    const s = session(over);
    expect(initialEndAmount(s, sessionTariff(s, TARIFFS), when)).toBe(amount);
  });

  it("starts on cash with no note, and fills again only for another start or tariff", () => {
    const s = session({ tariffId: "hour" });
    expect(initialEndFields(s, HOUR, at(61))).toEqual({ amount: "1525", paymentMethod: "cash", note: "" });
    expect(endAmountFillKey(s)).toBe(endAmountFillKey({ ...s }));
    expect(endAmountFillKey(s)).not.toBe(endAmountFillKey({ ...s, tariffId: "half" }));
    expect(endAmountFillKey(s)).not.toBe(endAmountFillKey({ ...s, startedAt: "2026-03-01T18:05:00.000Z" }));
  });
});

describe("end dialog on a game from the store", () => {
  let store: SqliteTestStore;
  let clock: ReturnType<typeof fixedClock>;

  beforeEach(async () => {
    store = useSqliteStore();
    await runMigrations();
    clock = fixedClock(START);
    setRecordSyncHooks({ signedIn: () => false, currency: () => "KZT", written: () => undefined });
  });

  afterEach(() => {
    clock.restore();
    setRecordSyncHooks(undefined);
    store.close();
    resetLocalStore();
  });

  it("fills a fixed game extended twice and ended late with every minute: booked, extended and overtime", async () => {
    await createTable({ businessId: BIZ, name: "Table 1", type: "pool" });
    await upsertTariff({ id: "hour", businessId: BIZ, name: "1 h", durationMinutes: 60, price: 1500, sortOrder: 0 });
    const tableId = (await listTables(BIZ))[0]!.id;
    await startSession({
      businessId: BIZ,
      tableId,
      tariffId: "hour",
      scheduledEndAt: new Date(now() + 60 * 60_000).toISOString(),
      isUnlimited: false,
    });
    clock.advance(50 * 60_000);
    await extendSession((await listTables(BIZ))[0]!.activeSession!.id, 15);
    clock.advance(20 * 60_000);
    await extendSession((await listTables(BIZ))[0]!.activeSession!.id, 30);
    clock.advance(60 * 60_000); // 130 minutes played, 25 past the extended end

    const game = (await listTables(BIZ))[0]!.activeSession!;
    expect(game.scheduledEndAt).toBe("2026-03-01T19:45:00.000Z");
    // 60 booked, 15 and 30 extended, 25 over the end (past the 2-minute grace): 130 minutes at 1500 an hour.
    expect(initialEndAmount(game, sessionTariff(game, [tariff("hour", 60, 1500)]), now())).toBe("3250");
    const end = endInputFromFields(game.startedAt, { amount: "3250", paymentMethod: "card", note: "" }, now());
    expect(end).toEqual({ ok: true, end: { durationMinutes: 130, amount: 3250, paymentMethod: "card" } });
  });
});

describe("end dialog confirm", () => {
  it.each([
    ["an empty field", ""],
    ["blanks", "   "],
    ["zero", "0"],
    ["zero with decimals", "0.00"],
    ["a negative amount", "-100"],
    ["no number", "free"],
    ["less than half a tiyn", "0.004"],
  ])("refuses %s with its own message", (_name, amount) => {
    expect(endInputFromFields(START, { amount, paymentMethod: "cash", note: "" }, at(45))).toEqual({
      ok: false,
      messageKey: AMOUNT_REQUIRED_KEY,
    });
  });

  it("counts minor units in the business's currency", () => {
    const fields = { amount: "0.4", paymentMethod: "cash" as const, note: "" };
    expect(endInputFromFields(START, fields, at(5), 1)).toMatchObject({ ok: false }); // yen: 0 minor units
    expect(endInputFromFields(START, fields, at(5), 100)).toMatchObject({ ok: true, end: { amount: 0.4 } });
    expect(endInputFromFields(START, { ...fields, amount: "0.005" }, at(5))).toMatchObject({ ok: true });
  });

  it("takes the leading number, the minutes played and a trimmed note", () => {
    expect(
      endInputFromFields(START, { amount: " 1525.5 KZT", paymentMethod: "account", note: "  tab 4 " }, at(61, 59)),
    ).toEqual({
      ok: true,
      end: { durationMinutes: 61, amount: 1525.5, paymentMethod: "account", note: "tab 4" },
    });
  });

  it.each([
    ["", null],
    ["  ", null],
    ["1500", 1500],
    ["abc", null],
  ])("shows the amount %j on the button as %j", (text, amount) => {
    expect(endConfirmAmount(text)).toBe(amount);
  });
});
