import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { fillPlaceholders, useTranslate, type Translate } from "../../shell/i18n";
import { Card, CentredSpinner, Input, SectionHeader, Select } from "../../shell/primitives";
import { useOperator } from "../../store/operator";
import * as records from "../../store/records";
import type { AuditFilter, AuditRecord } from "../../store/records";
import { roleMay } from "../../store/staff-permissions";
import { useRoster } from "../../store/staff-roster";
import { shortTime, subunitsMoney } from "../shifts/shift-views";
import "./audit.css";

/** Every view of the log begins with the entity's name, so a pulled entry reloads it. */
const auditKey = (businessId: string, filter: AuditFilter) => ["audit_log", businessId, filter] as const;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** One value of a before/after object as text: amounts in minor units with their currency as money. */
function valueText(key: string, value: unknown, all: Record<string, unknown>): string {
  if (value === null || value === undefined) return "—";
  const currency = typeof all.currency === "string" ? all.currency : "";
  if (typeof value === "number" && (key === "amount_subunits" || key.endsWith("_cash") || key === "variance"))
    return subunitsMoney(value, currency);
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

/** Finds a member's name by user id (the staff list), or nothing. */
export type NameOf = (userId: string) => string | undefined;

/** A member named in a value: `{ userId, name? }`. */
const isPersonValue = (v: unknown): v is { userId: string; name?: unknown } =>
  isObject(v) && typeof v.userId === "string" && Object.keys(v).every((k) => k === "userId" || k === "name");

/** A person as the log shows them: the name kept with the entry, the staff list's, or a short id. */
export function personText(userId: string, kept: unknown, nameOf: NameOf = () => undefined): string {
  if (typeof kept === "string" && kept.trim() !== "" && kept !== "—") return kept;
  return nameOf(userId) || userId.slice(0, 8);
}

/**
 * What changed, key by key: "name: Spare → VIP". A change of person (a PIN switch) reads
 * "Ann → Max", by name, never by user id.
 */
export function changeLines(before: unknown, after: unknown, nameOf?: NameOf): string[] {
  const personOrNone = (v: unknown) => v === null || v === undefined || isPersonValue(v);
  if (personOrNone(before) && personOrNone(after) && (isPersonValue(before) || isPersonValue(after))) {
    const who = (v: unknown) => (isPersonValue(v) ? personText(v.userId, v.name, nameOf) : "—");
    return [`${who(before)} → ${who(after)}`];
  }
  const b = isObject(before) ? before : {};
  const a = isObject(after) ? after : {};
  const keys = [...new Set([...Object.keys(b), ...Object.keys(a)])].filter((k) => k !== "currency");
  return keys.map((k) => {
    const from = k in b ? valueText(k, b[k], b) : null;
    const to = k in a ? valueText(k, a[k], a) : null;
    // Amounts are kept in minor units and shown as money: their name without the unit.
    const name = k.replace(/_subunits$/, "").replace(/_/g, " ");
    if (from !== null && to !== null) return from === to ? `${name}: ${to}` : `${name}: ${from} → ${to}`;
    return `${name}: ${from ?? to ?? "—"}`;
  });
}

const actionLabel = (action: string, t: Translate) =>
  records.isAuditAction(action) ? t(`audit.action.${action}`) : action;

/** The owner's audit log, newest first, filtered by person, action and date. */
export function AuditTab({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const operator = useOperator();
  const allowed = roleMay(operator?.role, "audit.view");
  const roster = useRoster();
  const nameOf: NameOf = (userId) => roster.find((m) => m.userId === userId)?.name || undefined;
  const [filter, setFilter] = useState<AuditFilter>({ person: "", action: "", from: "", to: "" });
  const entries = useQuery({
    queryKey: auditKey(businessId, filter),
    queryFn: () => records.listAudit(businessId, filter),
    enabled: allowed,
  });
  const people = useQuery({
    queryKey: ["audit_log", businessId, "people"],
    queryFn: () => records.listAuditPeople(businessId),
    enabled: allowed,
  });
  if (!allowed) {
    return (
      <Card>
        <p className="vb-audit__empty" data-testid="audit-forbidden">
          {t("audit.forbidden")}
        </p>
      </Card>
    );
  }
  const set = (patch: Partial<AuditFilter>) => setFilter((f) => ({ ...f, ...patch }));
  const list = entries.data ?? [];
  return (
    <Card className="vb-audit" data-testid="audit-tab">
      <SectionHeader title={t("audit.title")} description={t("audit.desc")} />
      <div className="vb-audit__filters">
        <Select
          label={t("audit.filter.person")}
          value={filter.person}
          onChange={(e) => set({ person: e.target.value })}
          options={[
            { value: "", label: t("audit.filter.everyone") },
            ...(people.data ?? []).map((p) => ({ value: p.userId, label: personText(p.userId, p.name, nameOf) })),
          ]}
          data-testid="audit-person"
        />
        <Select
          label={t("audit.filter.action")}
          value={filter.action}
          onChange={(e) => set({ action: e.target.value })}
          options={[
            { value: "", label: t("audit.filter.every") },
            ...records.AUDIT_ACTIONS.map((a) => ({ value: a, label: t(`audit.action.${a}`) })),
          ]}
          data-testid="audit-action"
        />
        <Input
          type="date"
          label={t("audit.filter.from")}
          value={filter.from}
          onChange={(e) => set({ from: e.target.value })}
          data-testid="audit-from"
        />
        <Input
          type="date"
          label={t("audit.filter.to")}
          value={filter.to}
          onChange={(e) => set({ to: e.target.value })}
          data-testid="audit-to"
        />
      </div>
      {entries.isLoading && <CentredSpinner />}
      {entries.isError && (
        <p className="vb-audit__empty" role="alert">
          {t("audit.loadFailed")}
        </p>
      )}
      {!entries.isLoading && !entries.isError && list.length === 0 && (
        <p className="vb-audit__empty">{t("audit.empty")}</p>
      )}
      {list.length > 0 && (
        <table className="vb-audit__table">
          <thead>
            <tr>
              <th>{t("audit.col.when")}</th>
              <th>{t("audit.col.who")}</th>
              <th>{t("audit.col.action")}</th>
              <th>{t("audit.col.change")}</th>
            </tr>
          </thead>
          <tbody>
            {list.map((e) => (
              <AuditRow key={e.id} entry={e} t={t} nameOf={nameOf} />
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}

function AuditRow({ entry, t, nameOf }: { entry: AuditRecord; t: Translate; nameOf: NameOf }) {
  const lines = changeLines(entry.before, entry.after, nameOf);
  return (
    <tr data-testid="audit-row" data-action={entry.action}>
      <td className="vb-audit__when">{shortTime(entry.at)}</td>
      <td>
        <span data-testid="audit-who">
          {entry.operatorId ? personText(entry.operatorId, entry.operatorName, nameOf) : t("audit.unknownPerson")}
        </span>
        {entry.approvedBy && (
          <span className="vb-audit__approver" data-testid="audit-approver">
            {fillPlaceholders(t("audit.approvedBy"), {
              name: personText(entry.approvedBy, entry.approverName, nameOf),
            })}
          </span>
        )}
      </td>
      <td>{actionLabel(entry.action, t)}</td>
      <td className="vb-audit__change">
        {lines.map((line, i) => (
          <div key={i}>{line}</div>
        ))}
        {entry.note && <div className="vb-audit__note">“{entry.note}”</div>}
      </td>
    </tr>
  );
}
