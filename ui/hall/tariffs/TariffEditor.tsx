import { useState } from "react";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Card, CheckIcon, CloseIcon, Input, SectionHeader, Select } from "../../shell/primitives";
import type { BilliardTariff, TariffInput } from "../../store/records";
import { PencilIcon, PlusIcon, TrashIcon } from "../hall-icons";
import { formatMoney } from "../money";
import {
  CUSTOM_DURATION,
  DURATION_CHOICES,
  durationChoiceLabel,
  durationSelection,
  editFieldsOf,
  MAX_TARIFF_MINUTES,
  newTariff,
  refusedMinutes,
  sortTariffs,
  tariffFromEdit,
  tariffLabelParts,
  type TariffEditFields,
} from "./tariff-rules";
import { billingFieldsOf, billingFromFields, type BillingFields } from "./tariff-billing";
import { TariffRulesForm } from "./TariffRulesForm";

interface TariffEditorProps {
  businessId: string;
  tariffs: readonly BilliardTariff[];
  onSave(tariff: TariffInput): void;
  onDelete(tariff: BilliardTariff): void;
}

/** The tariffs card of the settings tab: rows edited in place and a one-click add. */
export function TariffEditor({ businessId, tariffs, onSave, onDelete }: TariffEditorProps) {
  const t = useTranslate();
  const sorted = sortTariffs(tariffs);
  return (
    <Card className="vb-tariffs">
      <SectionHeader
        title={t("billiard.page.settings.tariffsTitle")}
        description={t("billiard.page.settings.tariffsDesc")}
      />
      {sorted.length === 0 ? (
        <p className="vb-tariffs__empty">{t("billiard.tariff.empty")}</p>
      ) : (
        <ul className="vb-tariff-list">
          {sorted.map((tariff) => (
            <TariffRow key={tariff.id} tariff={tariff} businessId={businessId} onSave={onSave} onDelete={onDelete} />
          ))}
        </ul>
      )}
      <Button look="ghost" leftIcon={<PlusIcon size={16} />} onClick={() => onSave(newTariff(tariffs, businessId, t))}>
        {t("billiard.tariff.addBtn")}
      </Button>
    </Card>
  );
}

function TariffRow({
  tariff,
  businessId,
  onSave,
  onDelete,
}: {
  tariff: BilliardTariff;
  businessId: string;
  onSave(tariff: TariffInput): void;
  onDelete(tariff: BilliardTariff): void;
}) {
  const t = useTranslate();
  const [editing, setEditing] = useState(false);
  // Filled from the tariff when the row is first shown; after a save they keep what was typed.
  const [fields, setFields] = useState<TariffEditFields>(() => editFieldsOf(tariff));
  const set = (patch: Partial<TariffEditFields>) => setFields((f) => ({ ...f, ...patch }));
  const [billing, setBilling] = useState<BillingFields>(() => billingFieldsOf(tariff));
  const { duration, name } = tariffLabelParts(tariff, t);
  const windows = tariff.rules?.windows ?? [];

  if (!editing) {
    const deleteLabel = t("billiard.tariff.delete", "Delete tariff");
    return (
      <li className="vb-tariff-row" data-testid="tariff-row">
        <div className="vb-tariff-row__text">
          <div>
            <strong>{duration}</strong>
            {name !== null && <span className="vb-tariff-row__name"> · {name}</span>}
          </div>
          <div className="vb-tariff-row__price">{formatMoney(tariff.price)}</div>
          {windows.length > 0 && (
            <div className="vb-tariff-row__rules" data-testid="tariff-windows">
              {windows.map((w) => `${w.name} ${w.from}–${w.to}: ${formatMoney(w.price)}`).join(" · ")}
            </div>
          )}
        </div>
        <div className="vb-tariff-row__actions">
          <Button look="secondary" leftIcon={<PencilIcon size={15} />} onClick={() => setEditing(true)}>
            {t("billiard.tariff.edit")}
          </Button>
          <button
            type="button"
            className="vb-card-icon-btn vb-card-icon-btn--danger"
            aria-label={`${deleteLabel}: ${duration}`}
            title={deleteLabel}
            onClick={() => onDelete(tariff)}
          >
            <TrashIcon />
          </button>
        </div>
      </li>
    );
  }

  const selection = durationSelection(fields.minutes);
  const rules = billingFromFields(billing);
  const refused = refusedMinutes(fields.minutes) || !rules.ok;
  return (
    <li className="vb-tariff-row vb-tariff-row--editing" data-testid="tariff-row">
      <div className="vb-tariff-edit">
        <Input
          label={t("billiard.tariff.nameLabel")}
          value={fields.name}
          onChange={(e) => set({ name: e.target.value })}
        />
        <Select
          label={t("billiard.tariff.durationLabel")}
          options={[
            ...DURATION_CHOICES.map((c) => ({ value: String(c.minutes), label: durationChoiceLabel(c, t) })),
            { value: CUSTOM_DURATION, label: t("billiard.tariff.customDuration") },
          ]}
          value={String(selection)}
          onChange={(e) => {
            if (e.target.value !== CUSTOM_DURATION) set({ minutes: e.target.value });
          }}
        />
        <Input
          label={t("billiard.tariff.customMinutesLabel")}
          type="number"
          min={1}
          max={MAX_TARIFF_MINUTES}
          value={fields.minutes}
          onChange={(e) => set({ minutes: e.target.value })}
          error={refused ? fillPlaceholders(t("billiard.tariff.minutesRange"), { max: MAX_TARIFF_MINUTES }) : null}
        />
        <Input
          label={t("billiard.tariff.priceLabel")}
          type="number"
          step="any"
          value={fields.price}
          onChange={(e) => set({ price: e.target.value })}
          className="vb-tariff-edit__wide"
        />
      </div>
      <TariffRulesForm
        fields={billing}
        onChange={setBilling}
        minutesText={fields.minutes}
        priceText={fields.price}
        fallbackPrice={tariff.price}
        fallbackMinutes={tariff.durationMinutes}
      />
      <div className="vb-tariff-row__actions">
        <Button
          leftIcon={<CheckIcon size={16} />}
          disabled={refused}
          onClick={() => {
            if (refused || !rules.ok) return;
            onSave({ ...tariffFromEdit(tariff, fields, businessId), billing: rules.billing });
            setEditing(false);
          }}
        >
          {t("action.save")}
        </Button>
        <Button
          look="secondary"
          leftIcon={<CloseIcon size={16} />}
          onClick={() => {
            setFields(editFieldsOf(tariff));
            setBilling(billingFieldsOf(tariff));
            setEditing(false);
          }}
        >
          {t("action.cancel")}
        </Button>
      </div>
    </li>
  );
}
