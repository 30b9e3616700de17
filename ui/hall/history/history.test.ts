import { beforeAll, describe, expect, it } from "vitest";
import { ENGLISH, type Translate } from "../../shell/i18n";
import type { BilliardSession, BilliardTable } from "../../store/records";
import { buildCsv, csvField, historyFileName, type CsvCell } from "./csv";
import { historyCsv, isoLocalStart } from "./history-export";
import { filterHistory, historyTotal, NO_FILTERS, paymentLabel, sessionTableName } from "./history-rules";

beforeAll(() => {
  process.env.TZ = "Asia/Tashkent"; // five hours east of UTC
});

const t: Translate = (key) => ENGLISH[key] ?? key;

const game = (over: Partial<BilliardSession>): BilliardSession => ({
  id: "s",
  businessId: "b",
  tableId: "t1-aaaaaaaa-bbbb",
  tableName: "Table 1",
  tariffId: null,
  startedAt: "2026-01-05T13:00:00.000Z",
  endedAt: "2026-01-05T14:00:00.000Z",
  durationMinutes: 60,
  ratePerHour: 0,
  scheduledEndAt: null,
  isUnlimited: false,
  amount: 1500,
  paymentMethod: "cash",
  counterpartyId: null,
  note: null,
  financeTransactionId: null,
  ...over,
});

describe("history filter", () => {
  it("runs in the zone it says", () => {
    expect(new Date(2026, 0, 5, 12).getTimezoneOffset()).toBe(-300);
  });

  it("compares the UTC start date, so a game at 01:30 local counts for the day before", () => {
    // 01:30 on 5 January in Tashkent is 20:30 on 4 January in UTC.
    const early = game({ id: "early", startedAt: "2026-01-04T20:30:00.000Z" });
    const late = game({ id: "late", startedAt: "2026-01-05T13:00:00.000Z", tableId: "t2", paymentMethod: "card" });
    const none = game({ id: "none", startedAt: "2026-01-06T08:00:00.000Z", paymentMethod: null });
    const all = [none, late, early];
    const ids = (f: Partial<typeof NO_FILTERS>) => filterHistory(all, { ...NO_FILTERS, ...f }).map((s) => s.id);
    expect(ids({})).toEqual(["none", "late", "early"]);
    expect(ids({ from: "2026-01-05" })).toEqual(["none", "late"]);
    expect(ids({ to: "2026-01-04" })).toEqual(["early"]);
    expect(ids({ from: "2026-01-05", to: "2026-01-05" })).toEqual(["late"]);
    expect(ids({ table: "t2" })).toEqual(["late"]);
    expect(ids({ payment: "cash" })).toEqual(["early"]);
    expect(ids({ payment: "account" })).toEqual([]);
  });

  it("names tables and payments with their fallbacks", () => {
    const tables = [{ id: "t9", name: "Snooker" }] as BilliardTable[];
    expect(sessionTableName(game({}), tables)).toBe("Table 1");
    const { tableName: _joined, ...gone } = game({ tableId: "t9" });
    expect(sessionTableName(gone, tables)).toBe("Snooker");
    expect(sessionTableName({ ...gone, tableId: "0123456789abcdef" }, tables)).toBe("01234567");
    expect([paymentLabel("card", t), paymentLabel("voucher", t), paymentLabel(null, t)]).toEqual([
      "Card",
      "voucher",
      "",
    ]);
  });

  it("adds amounts up in minor units and counts a missing one as 0", () => {
    expect(historyTotal([game({ amount: 0.1 }), game({ amount: 0.2 }), game({ amount: null })])).toBe(0.3);
    expect(historyTotal([game({ amount: 1500 }), game({ amount: 1250.5 })])).toBe(2750.5);
    expect(historyTotal([])).toBe(0);
  });
});

describe("history file", () => {
  it("quotes only fields with a double quote, comma or line feed, and defuses formulas in text", () => {
    const cases: [CsvCell, string][] = [
      ["plain", "plain"],
      ["a,b", '"a,b"'],
      ['say "hi"', '"say ""hi"""'],
      ["two\nlines", '"two\nlines"'],
      ["lone\rreturn", "lone\rreturn"],
      ["=SUM(A1:A9)", "'=SUM(A1:A9)"],
      ["+7 777", "'+7 777"],
      ["-5", "'-5"],
      ["@cmd", "'@cmd"],
      ["\tx", "'\tx"],
      ["\rx", "'\rx"],
      ['=HYPERLINK("x","y")', `"'=HYPERLINK(""x"",""y"")"`],
      ["a=b", "a=b"],
      ["", ""],
      [null, ""],
      [1500, "1500"],
      [1250.5, "1250.5"],
      [-20, "-20"],
      [0, "0"],
    ];
    for (const [cell, written] of cases) expect(csvField(cell), JSON.stringify(cell)).toBe(written);
  });

  it("starts with the byte order mark, separates rows by line feeds and ends without one", () => {
    expect(
      buildCsv(
        ["A", "B"],
        [
          ["x", 1],
          [null, "y,z"],
        ],
      ),
    ).toBe('\uFEFFA,B\nx,1\n,"y,z"');
    expect(buildCsv(["A"], [])).toBe("\uFEFFA");
  });

  it("writes the shown games in their order with the six columns and the bill's split", () => {
    const line = (kind: "play" | "extension" | "overtime" | "rounding", amount: number) => ({
      kind,
      from: "2026-01-05T13:00:00.000Z",
      minutes: 10,
      window: null,
      tableType: "pool",
      rate: 50000,
      amount,
      billed: true,
    });
    const bill = {
      lines: [line("play", 50000), line("extension", 25000), line("overtime", 16667), line("rounding", 5)],
      total: 91672,
      factor: 100,
    };
    const rows = [
      game({ note: "Aida, by the window", paymentMethod: "card", amount: 1250.5 }),
      game({ tableName: "=Table", durationMinutes: null, amount: null, paymentMethod: null, note: 'the "regular"' }),
      game({ amount: 916.72, bill }),
    ];
    // 13:00 UTC is 18:00 in Tashkent.
    const local = "2026-01-05 18:00";
    // The last column is the game's bar tab, in major units; empty for a game without items.
    rows[2] = { ...rows[2]!, id: "with-items" };
    expect(historyCsv(rows, [], t, new Map([["with-items", 1550]]))).toBe(
      "\uFEFFDate,Table,Duration,Amount,Payment,Note,Play,Extensions,Overtime,Bar\n" +
        `${local},Table 1,60,1250.5,Card,"Aida, by the window",,,,\n` +
        `${local},'=Table,,,,"the ""regular""",,,,\n` +
        `${local},Table 1,60,916.72,Cash,,500.05,250,166.67,15.5`,
    );
  });

  it.each([
    ["a local afternoon", "2026-01-05T13:00:00.000Z", "2026-01-05 18:00"],
    ["past local midnight: the local date, not the UTC one", "2026-01-05T21:25:59.999Z", "2026-01-06 02:25"],
    ["single-digit months, days and hours padded", "2027-02-03T00:05:00.000Z", "2027-02-03 05:05"],
    ["an unreadable instant as stored", "not a time", "not a time"],
  ])("writes the start in ISO 8601 local time: %s", (_name, stored, written) => {
    expect(isoLocalStart(stored)).toBe(written);
  });

  it("is named after today's UTC date", () => {
    // 02:00 on 6 January in Tashkent is still the 5th in UTC.
    expect(historyFileName("2026-01-05T21:00:00.000Z")).toBe("billiard-history-2026-01-05.csv");
  });
});
