import { describe, expect, it } from "vitest";
import { ENGLISH } from "../../shell/i18n";
import type { BilliardTable } from "../../store/records";
import { transferChoices, transferOffered, transferTargets } from "../games/transfer";
import { defaultLightForm, formFromLightConfig, parseLightConfig } from "./light-config";
import {
  filterTables,
  nextSortOrder,
  nextReservation,
  parseSortOrder,
  playingCount,
  statusFilters,
  statusLabelKey,
  tableSettingsFields,
  tableSettingsPatch,
  tableTypeLabel,
  type TableSettingsFields,
} from "./table-rules";

const en = (key: string) => ENGLISH[key] ?? key;
const table = (id: string, status: string, over: Partial<BilliardTable> = {}): BilliardTable => ({
  id,
  businessId: "b",
  name: `Table ${id}`,
  type: "standard",
  status,
  lightIsOn: false,
  lightDriver: null,
  lightConfig: null,
  sortOrder: 0,
  isActive: true,
  createdAt: "",
  updatedAt: "",
  ...over,
});

describe("transfer", () => {
  it.each([
    [
      "idle tables except the source, in listing order",
      ["playing", "idle", "reserved", "idle", "maintenance"],
      ["2", "4"],
    ],
    ["none when only the source plays and the rest are busy", ["playing", "reserved", "maintenance", "playing"], []],
    ["a table of unknown status is not idle", ["playing", "cleaning"], []],
  ])("targets %s", (_name, statuses, ids) => {
    const tables = statuses.map((s, i) => table(String(i + 1), s));
    expect(transferTargets(tables, "1").map((t) => t.id)).toEqual(ids);
    expect(transferOffered(tables)).toBe(ids.length > 0);
  });

  it.each<[string, string[], string[], boolean]>([
    [
      "the source's type first, each group in listing order",
      ["pool", "snooker", "pool", "vip", "pool"],
      ["3", "5", "2", "4"],
      true,
    ],
    ["no free table of its type: the others, and it says so", ["vip", "pool", "snooker"], ["2", "3"], false],
  ])("chooses %s", (_name, types, ids, sameType) => {
    const tables = types.map((type, i) => table(String(i + 1), i === 0 ? "playing" : "idle", { type }));
    const { choices, sameType: like } = transferChoices(tables, tables[0]!);
    expect([choices.map((t) => t.id), like]).toEqual([ids, sameType]);
  });
});

describe("status filters", () => {
  it.each([
    [
      "idle and playing only",
      ["idle", "playing", "idle"],
      [
        ["all", 3],
        ["playing", 1],
        ["idle", 2],
      ],
    ],
    [
      "reserved and maintenance once some table has them; unknown counts as idle",
      ["idle", "reserved", "maintenance", "maintenance", "cleaning"],
      [
        ["all", 5],
        ["playing", 0],
        ["idle", 2],
        ["reserved", 1],
        ["maintenance", 2],
      ],
    ],
  ])("%s", (_name, statuses, rows) => {
    const tables = statuses.map((s, i) => table(String(i), s));
    expect(statusFilters(tables).map((r) => [r.filter, r.count])).toEqual(rows);
    for (const [filter, count] of rows as [Parameters<typeof filterTables>[1], number][]) {
      expect(filterTables(tables, filter)).toHaveLength(count);
    }
  });

  it("labels, badge and type names", () => {
    const tables = [table("1", "playing"), table("2", "playing"), table("3", "cleaning")];
    expect(playingCount(tables)).toBe(2);
    expect(statusLabelKey("cleaning")).toBe("billiard.utils.status.idle");
    expect(["pool", "american", "vip", "bumper"].map((t) => tableTypeLabel(t, en))).toEqual([
      "Pool",
      "American",
      "VIP",
      "bumper",
    ]);
    expect(tableTypeLabel("constructor", en)).toBe("constructor");
  });
});

describe("next reservation", () => {
  it("is the earliest pending or confirmed booking of the table", () => {
    const r = (id: string, tableId: string, status: string, reservedFrom: string) => ({
      id,
      tableId,
      status,
      reservedFrom,
    });
    const list = [
      r("a", "1", "confirmed", "2026-03-01T20:00:00.000Z"),
      r("b", "1", "arrived", "2026-03-01T17:00:00.000Z"),
      r("c", "2", "pending", "2026-03-01T16:00:00.000Z"),
      r("d", "1", "pending", "2026-03-01T19:00:00.000Z"),
      r("e", "1", "cancelled", "2026-03-01T18:00:00.000Z"),
    ];
    expect(nextReservation(list, "1")?.id).toBe("d");
    expect(nextReservation(list, "3")).toBeUndefined();
  });
});

describe("table settings", () => {
  it("loads the table's fields, an unknown or absent driver as none, unreadable settings as defaults", () => {
    const fields = tableSettingsFields(
      table("1", "maintenance", { sortOrder: 4, lightDriver: "zigbee", lightConfig: "{bad" }),
    );
    expect(fields).toEqual({
      name: "Table 1",
      type: "standard",
      sortOrder: "4",
      maintenance: true,
      driver: null,
      form: defaultLightForm(),
    });
  });

  it.each([
    ["-3", -3],
    ["2.7", 2],
    ["", 0],
    ["abc", 0],
    ["-0", 0],
    [" 12 ", 12],
  ])("sort order %j saves %d", (text, order) => {
    expect(parseSortOrder(text)).toBe(order);
  });

  const fields = (over: Partial<TableSettingsFields>): TableSettingsFields => ({
    name: "Table 1",
    type: "standard",
    sortOrder: "0",
    maintenance: false,
    driver: null,
    form: defaultLightForm(),
    ...over,
  });

  it.each([
    ["a playing table never changes status", "playing", true, "playing"],
    ["ticking maintenance on an idle table", "idle", true, "maintenance"],
    ["ticking maintenance on a reserved table", "reserved", true, "maintenance"],
    ["clearing the tick of a table in maintenance", "maintenance", false, "idle"],
    ["a reserved table without the tick stays reserved", "reserved", false, "reserved"],
  ])("%s", (_name, status, maintenance, saved) => {
    expect(tableSettingsPatch(table("1", status), fields({ maintenance })).status).toBe(saved);
  });

  it("keeps the old name for a blank one, and writes only the chosen driver's settings", () => {
    const form = formFromLightConfig(parseLightConfig('{"broker":"b","topic":"t","host":"plc"}'));
    expect(
      tableSettingsPatch(table("1", "idle"), fields({ name: "  ", sortOrder: "2.7", driver: "modbus_tcp", form })),
    ).toEqual({
      name: "Table 1",
      type: "standard",
      status: "idle",
      sortOrder: 2,
      lightDriver: "modbus_tcp",
      lightConfig: '{"protocol":"modbus_tcp","host":"plc","port":"502","unit_id":"1","coil":"0"}',
    });
    expect(tableSettingsPatch(table("1", "idle"), fields({ name: " Snooker 2 ", driver: null, form }))).toMatchObject({
      name: "Snooker 2",
      lightDriver: null,
      lightConfig: null,
    });
  });
});

describe("a new table's sort order", () => {
  it.each<[string, number[], number]>([
    ["the first table", [], 0],
    ["tables that all kept 0", [0, 0, 0], 1],
    ["after the largest, not the count", [3, 0, 7], 8],
    ["negative orders count too", [-5, -2], -1],
    ["a fractional order from another device", [2.7], 3],
    ["an unreadable order is skipped", [Number.NaN, 4], 5],
  ])("%s", (_name, orders, next) => {
    expect(nextSortOrder(orders.map((sortOrder, i) => table(String(i), "idle", { sortOrder })))).toBe(next);
  });
});
