import { useState } from "react";
import { now } from "../../shell/clock";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Dialog, Input, Select } from "../../shell/primitives";
import type { BilliardReservation, BilliardTable, BilliardTariff, NewReservation } from "../../store/records";
import {
  canSave,
  DIALOG_STATUSES,
  findOverlap,
  initialForm,
  invalidRange,
  reservationInput,
  tableChoices,
  type ReservationForm,
} from "./reservation-rules";
import "../tabs.css";

interface ReservationDialogProps {
  businessId: string;
  tables: readonly BilliardTable[];
  tariffs: readonly BilliardTariff[];
  reservations: readonly BilliardReservation[];
  editing: BilliardReservation | null;
  defaultTableId: string | null;
  /** The booking list did not load: the overlap check has nothing to go by, and says so. */
  bookingsUnknown?: boolean;
  pending: boolean;
  onSave(input: NewReservation, id?: string): void;
  onClose(): void;
}

/** A table list's identity for re-initialising the form: the tables and their order. */
const tablesKey = (tables: readonly BilliardTable[]) => tables.map((x) => x.id).join(",");

export function ReservationDialog({
  businessId,
  tables,
  tariffs,
  reservations,
  editing,
  defaultTableId,
  bookingsUnknown = false,
  pending,
  onSave,
  onClose,
}: ReservationDialogProps) {
  const t = useTranslate();
  const [form, setForm] = useState<ReservationForm>(() => initialForm(editing, defaultTableId, tables, now()));
  const set = (patch: Partial<ReservationForm>) => setForm((f) => ({ ...f, ...patch }));

  // The fields start again when the edited booking, the default table or the hall's tables change.
  const listed = tablesKey(tables);
  const [basis, setBasis] = useState({ editing, defaultTableId, listed });
  if (basis.editing !== editing || basis.defaultTableId !== defaultTableId || basis.listed !== listed) {
    setBasis({ editing, defaultTableId, listed });
    setForm(initialForm(editing, defaultTableId, tables, now()));
  }

  const badRange = invalidRange(form);
  const overlap = findOverlap(reservations, form, editing?.id ?? null);
  const save = () => {
    if (!canSave(form)) return;
    onSave(reservationInput(businessId, form), editing?.id);
  };

  return (
    <Dialog
      title={t(editing ? "billiard.res.editTitle" : "billiard.res.newTitle")}
      onClose={onClose}
      footer={
        <>
          <Button look="secondary" size="lg" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button size="lg" loading={pending} disabled={!canSave(form)} onClick={save} data-testid="reservation-save">
            {t("action.save")}
          </Button>
        </>
      }
    >
      <form
        className="vb-form"
        data-testid="reservation-form"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <Select
          label={t("billiard.res.tableLabel")}
          name="tableId"
          value={form.tableId}
          options={tableChoices(tables, editing)}
          placeholder=""
          onChange={(e) => set({ tableId: e.target.value })}
        />
        <Input
          label={t("billiard.res.clientNameLabel")}
          placeholder={t("billiard.res.clientNamePlaceholder")}
          name="clientName"
          value={form.clientName}
          onChange={(e) => set({ clientName: e.target.value })}
          data-autofocus
        />
        <Input
          label={t("billiard.res.phoneLabel")}
          placeholder="+7 777 ..."
          name="clientPhone"
          type="tel"
          dir="ltr"
          value={form.clientPhone}
          onChange={(e) => set({ clientPhone: e.target.value })}
        />
        <div className="vb-form-row">
          <Input
            label={t("common.from")}
            name="from"
            type="datetime-local"
            value={form.from}
            onChange={(e) => set({ from: e.target.value })}
          />
          <Input
            label={t("common.to")}
            name="until"
            type="datetime-local"
            value={form.until}
            onChange={(e) => set({ until: e.target.value })}
          />
        </div>
        {badRange && (
          <p className="vb-res-check vb-res-check--error" role="alert" data-testid="reservation-range-error">
            {t("billiard.res.invalidRange")}
          </p>
        )}
        {bookingsUnknown && (
          <p className="vb-notice vb-notice--warning" role="status" data-testid="reservation-overlap-unchecked">
            {t("billiard.res.overlapUnchecked")}
          </p>
        )}
        {overlap && (
          <p className="vb-notice vb-notice--warning" role="status" data-testid="reservation-overlap">
            {fillPlaceholders(t("billiard.res.overlapWarning"), { client: overlap.clientName })}
          </p>
        )}
        <div className="vb-form-row">
          <Select
            label={t("billiard.res.tariffLabel")}
            name="tariffId"
            value={form.tariffId}
            options={[
              { value: "", label: t("billiard.res.noTariff") },
              ...tariffs.map((x) => ({ value: x.id, label: x.name })),
            ]}
            onChange={(e) => set({ tariffId: e.target.value })}
          />
          <Select
            label={t("billiard.res.statusLabel")}
            name="status"
            value={form.status}
            options={DIALOG_STATUSES.map((s) => ({ value: s, label: t(`billiard.res.status.${s}`) }))}
            onChange={(e) => set({ status: e.target.value })}
          />
        </div>
        <Input
          label={t("billiard.res.noteLabel")}
          name="note"
          value={form.note}
          onChange={(e) => set({ note: e.target.value })}
        />
        {/* Enter in a field saves, as the button would. */}
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}
