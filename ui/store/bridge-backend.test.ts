import { describe, expect, it } from "vitest";
import { rowsOfSelect } from "./bridge-backend";

describe("a select's reply made into rows", () => {
  it.each([
    ["row objects as they come", [{ a: 1 }, { a: 2 }], [{ a: 1 }, { a: 2 }]],
    [
      "columns",
      {
        columns: ["id", "name"],
        rows: [
          [1, "one"],
          [2, null],
        ],
      },
      [
        { id: 1, name: "one" },
        { id: 2, name: null },
      ],
    ],
    ["no rows", { columns: ["id"], rows: [] }, []],
    ["a name twice keeps its last value", { columns: ["a", "b", "a"], rows: [[1, 2, 3]] }, [{ a: 3, b: 2 }]],
  ])("%s", (_, reply, rows) => {
    expect(rowsOfSelect(reply)).toEqual(rows);
  });

  it("keeps a column named __proto__ as a value of the row, as JSON.parse would", () => {
    const [row] = rowsOfSelect<Record<string, unknown>>({
      columns: ["__proto__", "x"],
      rows: [[{ polluted: true }, 1]],
    });
    expect(Object.getPrototypeOf(row)).toBe(Object.prototype);
    expect(Object.keys(row!)).toEqual(["__proto__", "x"]);
    expect(row!.x).toBe(1);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it.each([
    ["a row of another width", { columns: ["a", "b"], rows: [[1]] }],
    ["a row that is not a list", { columns: ["a"], rows: [{ a: 1 }] }],
    ["names that are not texts", { columns: [1], rows: [[1]] }],
    ["neither form", { rows: [] }],
    ["nothing", null],
  ])("refuses %s with the reply in the error", (_, reply) => {
    expect(() => rowsOfSelect(reply)).toThrow(/SQL bridge answered select with an unexpected result/);
  });
});
