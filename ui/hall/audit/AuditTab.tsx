import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { fillPlaceholders, useTranslate, type Translate } from "../../shell/i18n";
import { Card, CentredSpinner, Input, SectionHeader, Select } from "../../shell/primitives";
import { useOperator } from "../../store/operator";
import * as records from "../../store/records";
import type { AuditFilter, AuditRecord } from "../../store/records";
import { roleMay } from "../../store/staff-permissions";
import { useRoster } from "../../store/staff-roster";
import { useUiSettings } from "../../shell/ui-settings";
import { hallKeys } from "../../shell/query-keys";
import { shortTime } from "../shifts/shift-views";
import { changeLines, personText, type AuditNames, type NameOf } from "./audit-lines";
import "./audit.css";

/** Every view of the log begins with the entity's name, so a pulled entry reloads it. */
const auditKey = (businessId: string, filter: AuditFilter) => ["audit_log", businessId, filter] as const;

const actionLabel = (action: string, t: Translate) =>
  records.isAuditAction(action) ? t(`audit.action.${action}`) : action;

/** The owner's audit log, newest first, filtered by person, action and date. */
export function AuditTab({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const operator = useOperator();
  const allowed = roleMay(operator?.role, "audit.view");
  const roster = useRoster();
  const nameOf: NameOf = (userId) => roster.find((m) => m.userId === userId)?.name || undefined;
  const locale = useUiSettings((s) => s.locale);
  // The hall's own list of tables (the same cache): an entry about a table shows its name.
  const tables = useQuery({
    queryKey: hallKeys.tables(businessId),
    queryFn: () => records.listTables(businessId),
    enabled: allowed,
  });
  const tableName = (tableId: string) => tables.data?.find((x) => x.id === tableId)?.name || undefined;
  const names: AuditNames = { t, locale, nameOf, tableName, rtl: locale === "ar" };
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
              <AuditRow key={e.id} entry={e} names={names} />
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}

function AuditRow({ entry, names }: { entry: AuditRecord; names: AuditNames }) {
  const { t, nameOf = () => undefined } = names;
  const lines = changeLines(entry.before, entry.after, names);
  return (
    <tr data-testid="audit-row" data-action={entry.action}>
      <td className="vb-audit__when">{shortTime(entry.at, names.locale)}</td>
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
