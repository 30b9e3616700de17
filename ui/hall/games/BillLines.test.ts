import { describe, expect, it } from "vitest";
import type { BillLine } from "../../store/records-billing";
import { billLineText } from "./BillLines";

const line: BillLine = {
  kind: "play",
  from: "2027-01-02T14:05:00.000Z",
  minutes: 60,
  window: "Evening",
  tableType: "pool",
  rate: 150000,
  amount: 150000,
  billed: true,
};
const t = (key: string) => key;

describe("a bill line's start time", () => {
  it.each([
    ["en", /[AP]M$/],
    ["de", /· \d\d:\d\d$/],
  ])("is written as the interface's language %s writes clock times", (locale, form) => {
    expect(billLineText(line, t, false, locale)).toMatch(form);
  });

  it("shows a dash for a start it cannot read, not 'Invalid Date'", () => {
    expect(billLineText({ ...line, from: "yesterday" }, t, false, "en")).toBe("billiard.bill.play · Evening · —");
  });
});
