import { useState } from "react";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Input, Select } from "../../shell/primitives";
import { useUiSettings } from "../../shell/ui-settings";
import { languageTag } from "../../shell/i18n";
import { PlusIcon, TrashIcon } from "../hall-icons";
import { billMoney } from "../games/BillLines";
import { currentFactor } from "../games/timer";
import { parseAmount } from "../money";
import { TABLE_TYPES } from "../tables/table-rules";
import { billingFromFields, newWindow, previewCost, type BillingFields, type WindowFields } from "./tariff-billing";
import { leadingInteger } from "./tariff-rules";
import "../games/billing.css";

// The billing rules of a tariff being edited: grace and overtime, minimum charge and
// rounding, prices by table type, time windows, and a preview of one game's cost.

/** Monday first, as a hall's week is read. */
const WEEK = [1, 2, 3, 4, 5, 6, 0];

function weekdayNames(locale: string): string[] {
  const format = new Intl.DateTimeFormat(languageTag(locale), { weekday: "short" });
  // 4 January 2026 is a Sunday.
  return Array.from({ length: 7 }, (_, d) => format.format(new Date(2026, 0, 4 + d, 12)));
}

function longWeekdayNames(locale: string): string[] {
  const format = new Intl.DateTimeFormat(languageTag(locale), { weekday: "long" });
  return Array.from({ length: 7 }, (_, d) => format.format(new Date(2026, 0, 4 + d, 12)));
}

export function TariffRulesForm({
  fields,
  onChange,
  minutesText,
  priceText,
  fallbackPrice,
  fallbackMinutes,
}: {
  fields: BillingFields;
  onChange(next: BillingFields): void;
  minutesText: string;
  priceText: string;
  fallbackPrice: number;
  fallbackMinutes: number;
}) {
  const t = useTranslate();
  const locale = useUiSettings((s) => s.locale);
  const days = weekdayNames(locale);
  const longDays = longWeekdayNames(locale);
  const set = (patch: Partial<BillingFields>) => onChange({ ...fields, ...patch });
  const setWindow = (i: number, patch: Partial<WindowFields>) =>
    set({ windows: fields.windows.map((w, j) => (j === i ? { ...w, ...patch } : w)) });
  const [preview, setPreview] = useState({ minutes: "90", weekday: 5, time: "17:30", tableType: "" });

  const price = parseAmount(priceText) || fallbackPrice;
  const minutes = leadingInteger(minutesText) || fallbackMinutes;
  const result = billingFromFields(fields);
  const factor = currentFactor();
  const cost = result.ok
    ? previewCost(
        { durationMinutes: minutes, price },
        result.billing,
        { ...preview, minutes: leadingInteger(preview.minutes) ?? 0 },
        factor,
      )
    : null;

  return (
    <div className="vb-rules" data-testid="tariff-rules">
      <p className="vb-rules__title">{t("billiard.tariffRules.title")}</p>
      <div className="vb-rules__row">
        <Input
          label={t("billiard.tariffRules.grace")}
          type="number"
          min={0}
          value={fields.grace}
          onChange={(e) => set({ grace: e.target.value })}
        />
        <Input
          label={t("billiard.tariffRules.minimum")}
          type="number"
          min={0}
          value={fields.minimum}
          onChange={(e) => set({ minimum: e.target.value })}
        />
        <Input
          label={t("billiard.tariffRules.rounding")}
          type="number"
          min={1}
          value={fields.rounding}
          onChange={(e) => set({ rounding: e.target.value })}
        />
        <label className="vb-rules__check">
          <input
            type="checkbox"
            checked={fields.billOvertime}
            onChange={(e) => set({ billOvertime: e.target.checked })}
          />
          {t("billiard.tariffRules.billOvertime")}
        </label>
      </div>

      <p className="vb-rules__title">{t("billiard.tariffRules.typePrices")}</p>
      <div className="vb-rules__row">
        {TABLE_TYPES.map((type) => (
          <Input
            key={type.value}
            label={t(type.key)}
            type="number"
            step="any"
            placeholder={String(price)}
            value={fields.typePrices[type.value] ?? ""}
            onChange={(e) => set({ typePrices: { ...fields.typePrices, [type.value]: e.target.value } })}
          />
        ))}
      </div>

      <p className="vb-rules__title">{t("billiard.tariffRules.windows")}</p>
      <p className="vb-rules__hint">{t("billiard.tariffRules.windowsHint")}</p>
      {fields.windows.map((w, i) => (
        <div className="vb-rules__window" key={i} data-testid="rate-window">
          <div className="vb-rules__row">
            <Input
              label={t("billiard.tariffRules.windowName")}
              value={w.name}
              onChange={(e) => setWindow(i, { name: e.target.value })}
            />
            <Input
              label={t("billiard.tariffRules.from")}
              type="time"
              value={w.from}
              onChange={(e) => setWindow(i, { from: e.target.value })}
            />
            <Input
              label={t("billiard.tariffRules.to")}
              type="time"
              value={w.to}
              onChange={(e) => setWindow(i, { to: e.target.value })}
            />
            <Input
              label={t("billiard.tariff.priceLabel")}
              type="number"
              step="any"
              value={w.price}
              onChange={(e) => setWindow(i, { price: e.target.value })}
            />
            <button
              type="button"
              className="vb-card-icon-btn vb-card-icon-btn--danger"
              aria-label={t("billiard.tariffRules.removeWindow")}
              title={t("billiard.tariffRules.removeWindow")}
              onClick={() => set({ windows: fields.windows.filter((_, j) => j !== i) })}
            >
              <TrashIcon />
            </button>
          </div>
          <div className="vb-rules__days" role="group" aria-label={t("billiard.tariffRules.days")}>
            {WEEK.map((d) => {
              const on = w.days.includes(d);
              return (
                <label key={d} className={`vb-rules__day${on ? " vb-rules__day--on" : ""}`}>
                  <input
                    type="checkbox"
                    checked={on}
                    onChange={() => setWindow(i, { days: on ? w.days.filter((x) => x !== d) : [...w.days, d] })}
                  />
                  {days[d]}
                </label>
              );
            })}
          </div>
        </div>
      ))}
      <div>
        <Button
          look="ghost"
          size="sm"
          leftIcon={<PlusIcon size={14} />}
          onClick={() => set({ windows: [...fields.windows, newWindow(t("billiard.tariffRules.happyHour"), price)] })}
        >
          {t("billiard.tariffRules.addWindow")}
        </Button>
      </div>
      {!result.ok && <p className="vb-field__error">{t(result.messageKey)}</p>}

      <p className="vb-rules__title">{t("billiard.tariffRules.preview")}</p>
      <div className="vb-rules__row">
        <Input
          label={t("billiard.tariffRules.previewMinutes")}
          type="number"
          min={1}
          value={preview.minutes}
          onChange={(e) => setPreview((p) => ({ ...p, minutes: e.target.value }))}
        />
        <Select
          label={t("billiard.tariffRules.previewDay")}
          options={WEEK.map((d) => ({ value: String(d), label: longDays[d]! }))}
          value={String(preview.weekday)}
          onChange={(e) => setPreview((p) => ({ ...p, weekday: Number(e.target.value) }))}
        />
        <Input
          label={t("billiard.tariffRules.previewTime")}
          type="time"
          value={preview.time}
          onChange={(e) => setPreview((p) => ({ ...p, time: e.target.value }))}
        />
        <Select
          label={t("billiard.tariffRules.previewTable")}
          options={[
            { value: "", label: t("billiard.tariffRules.anyTable") },
            ...TABLE_TYPES.map((type) => ({ value: type.value, label: t(type.key) })),
          ]}
          value={preview.tableType}
          onChange={(e) => setPreview((p) => ({ ...p, tableType: e.target.value }))}
        />
      </div>
      <p className="vb-rules__preview" data-testid="tariff-preview" aria-live="polite">
        {cost === null
          ? "—"
          : fillPlaceholders(t("billiard.tariffRules.previewText"), {
              minutes: leadingInteger(preview.minutes) ?? 0,
              day: longDays[preview.weekday]!,
              time: preview.time,
              price: billMoney(cost, factor),
            })}
      </p>
    </div>
  );
}
