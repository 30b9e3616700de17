import { describe, expect, it } from "vitest";
import { lookup, type Translate } from "../../shell/i18n";
import arabic from "../../shell/locales/ar";
import en from "../../shell/locales/en";
import ru from "../../shell/locales/ru";
import { AUDIT_ACTIONS } from "../../store/records-audit";
import { PERMISSIONS } from "../../store/staff-permissions";
import { changeLines, permissionLabel, type AuditNames } from "./audit-lines";

const NBSP = "\u00a0";
const tr =
  (locale: "en" | "ru"): Translate =>
  (key, fallback) =>
    lookup({ en, ru }, locale, key, fallback);
const TABLE = "7c1f0a52-9d3e-4b8a-a1c2-3e4f5a6b7c8d";
const names = (locale: "en" | "ru"): AuditNames => ({
  t: tr(locale),
  locale,
  nameOf: (id) => (id === "u-ann" ? "Ann" : undefined),
  tableName: (id) => (id === TABLE ? "VIP 1" : undefined),
});

// One entry per shape the hall writes, as the log keeps it, and how it reads.
const CASES: { what: string; before: unknown; after: unknown; en: string[]; ru: string[] }[] = [
  {
    what: "an amount changed at the end, in minor units",
    before: { amount_subunits: 150000, currency: "KZT" },
    after: { amount_subunits: 120000, currency: "KZT" },
    en: [`Amount: 1${NBSP}500${NBSP}KZT → 1${NBSP}200${NBSP}KZT`],
    ru: [`Сумма: 1${NBSP}500${NBSP}KZT → 1${NBSP}200${NBSP}KZT`],
  },
  {
    what: "a refund: the payment's method and category by their texts, the refund's id short",
    before: { amount_subunits: 50000, payment_method: "cash", category: "service" },
    after: { refund_id: "0b5e2c9a-1111-4222-8333-944455556666" },
    en: [`Amount: 500${NBSP}KZT`, "Payment method: Cash", "Category: Games", "Refund: 0b5e2c9a…"],
    ru: [`Сумма: 500${NBSP}KZT`, "Способ оплаты: Наличные", "Категория: Игры", "Возврат: 0b5e2c9a…"],
  },
  {
    what: "a game ended unpaid: the table by name",
    before: { table_id: TABLE, started_at: "not a time" },
    after: null,
    en: ["Table: VIP 1", "Started: —"],
    ru: ["Стол: VIP 1", "Начало: —"],
  },
  {
    what: "a table edit: type by its text, flags as yes/no, the light's settings never shown",
    before: { name: "Spare", type: "pool", is_active: 1, light_config: '{"password":"s3cret"}' },
    after: { name: "VIP", type: "snooker", is_active: 0, light_config: '{"password":"n3w"}' },
    en: ["Name: Spare → VIP", "Type: Pool → Snooker", "Active: yes → no", "Light settings: changed (hidden)"],
    ru: ["Название: Spare → VIP", "Тип: Пул → Снукер", "Активен: да → нет", "Настройки света: изменено (скрыто)"],
  },
  {
    what: "a product edit kept with input names next to column names",
    before: { name: "Cola", price_subunits: 50000, track_stock: 1 },
    after: { id: "p-1", businessId: "b-1", name: "Cola", priceSubunits: 55000, trackStock: true },
    en: ["Name: Cola", `Price: 500${NBSP}KZT → 550${NBSP}KZT`, "Track stock: yes"],
    ru: ["Название: Cola", `Цена: 500${NBSP}KZT → 550${NBSP}KZT`, "Учёт остатков: да"],
  },
  {
    what: "a tariff edit: billing rules given as one object pair with the columns they replace",
    before: { price: 2000, grace_minutes: 5, bill_overtime: 0 },
    after: { price: 2500, billing: { graceMinutes: 10, billOvertime: true } },
    en: [`Price: 2${NBSP}000${NBSP}KZT → 2${NBSP}500${NBSP}KZT`, "Grace minutes: 5 → 10", "Bill overtime: no → yes"],
    ru: [
      `Цена: 2${NBSP}000${NBSP}KZT → 2${NBSP}500${NBSP}KZT`,
      "Льготные минуты: 5 → 10",
      "Оплата сверх времени: нет → да",
    ],
  },
  {
    what: "an approval: the permission by its label, the table by name, the amounts typed",
    before: null,
    after: { permission: "bills.override", tableId: TABLE, sessionId: "s-1", before: 1500, after: "1200" },
    en: [
      "Permission: Change the amount the bill suggests",
      "Table: VIP 1",
      "Game: s-1",
      `Suggested amount: 1${NBSP}500${NBSP}KZT`,
      `Amount taken: 1${NBSP}200${NBSP}KZT`,
    ],
    ru: [
      "Право: Менять сумму, предложенную счётом",
      "Стол: VIP 1",
      "Игра: s-1",
      `Предложенная сумма: 1${NBSP}500${NBSP}KZT`,
      `Взятая сумма: 1${NBSP}200${NBSP}KZT`,
    ],
  },
  {
    what: "a shift close with a variance of zero kept as -0",
    before: null,
    after: { opening_cash: 1000, counted_cash: 5000, variance: -0 },
    en: [`Opening cash: 10${NBSP}KZT`, `Counted cash: 50${NBSP}KZT`, `Variance: 0${NBSP}KZT`],
    ru: [`Наличные на начало: 10${NBSP}KZT`, `Наличные по пересчёту: 50${NBSP}KZT`, `Расхождение: 0${NBSP}KZT`],
  },
  {
    what: "a newer terminal's keys and values, as they are",
    before: { payment_method: "crypto", permission: "drones.fly", mood: { a: 1 } },
    after: "plain text",
    en: ["Payment method: crypto", "Permission: drones.fly", "mood: a: 1", "plain text"],
    ru: ["Способ оплаты: crypto", "Право: drones.fly", "mood: a: 1", "plain text"],
  },
  {
    what: "a PIN switch, by name",
    before: { userId: "u-ann", name: "" },
    after: { userId: "u-max-0000-1111", name: "Max" },
    en: ["Ann → Max"],
    ru: ["Ann → Max"],
  },
];

describe("audit change lines", () => {
  it.each(CASES)("$what", ({ before, after, en: english, ru: russian }) => {
    expect(changeLines(before, after, names("en"))).toEqual(english);
    expect(changeLines(before, after, names("ru"))).toEqual(russian);
  });

  it("reads right to left in Arabic: the arrow turns, each amount stays whole", () => {
    const ar: AuditNames = { t: (key, fallback) => lookup({ en, ar: arabic }, "ar", key, fallback), rtl: true };
    const [line] = changeLines({ amount_subunits: 360000 }, { amount_subunits: 300000 }, ar);
    expect(line).toBe(
      `${arabic["audit.field.amount_subunits"]}: \u20683${NBSP}600${NBSP}KZT\u2069 ← \u20683${NBSP}000${NBSP}KZT\u2069`,
    );
  });

  it("never throws on values no terminal writes", () => {
    const odd: unknown[] = [
      undefined,
      null,
      0,
      [],
      [1, { b: 2 }],
      { amount_subunits: "x" },
      { table_id: 5 },
      { "": {} },
    ];
    for (const v of odd) expect(() => changeLines(v, v, names("en"))).not.toThrow();
  });
});

describe("audit labels", () => {
  it("every action and permission has its own text in English and Russian", () => {
    for (const locale of ["en", "ru"] as const) {
      const t = tr(locale);
      const actions = AUDIT_ACTIONS.map((a) => t(`audit.action.${a}`, "\0"));
      const permissions = PERMISSIONS.map((p) => permissionLabel(p, t));
      expect(actions).not.toContain("\0");
      expect(permissions.filter((text, i) => text === PERMISSIONS[i])).toEqual([]);
      expect(new Set(permissions).size).toBe(PERMISSIONS.length);
    }
    expect(permissionLabel("games.end_unpaid", tr("ru"))).toBe("Завершать игру без оплаты");
    expect(permissionLabel("drones.fly", tr("ru"))).toBe("drones.fly");
  });
});
