import { useState, type ReactNode } from "react";
import { useTranslate } from "../../shell/i18n";
import { Button } from "../../shell/primitives";
import type { BilliardReservation, BilliardTable, BilliardTariff } from "../../store/records";
import { transferOffered } from "../games/transfer";
import { PlusIcon } from "../hall-icons";
import { filterTables, nextReservation, statusFilters, statusLabelKey, type StatusFilter } from "./table-rules";
import { TableCard, type TableCardActions } from "./TableCard";

interface TablesGridProps {
  tables: readonly BilliardTable[];
  tariffs: readonly BilliardTariff[];
  reservations: readonly BilliardReservation[];
  actions: TableCardActions & { openCreateTable(): void };
  /** Shown at the end of the filter row (the hall's figures). */
  aside?: ReactNode;
}

export function TablesGrid({ tables, tariffs, reservations, actions, aside }: TablesGridProps) {
  const t = useTranslate();
  const [filter, setFilter] = useState<StatusFilter>("all");

  if (tables.length === 0) {
    return (
      <div className="vb-tables">
        {aside && <div className="vb-tables__toolbar">{aside}</div>}
        <div className="vb-hall-empty-state">
        <p>{t("billiard.grid.noTables")}</p>
        <Button size="lg" leftIcon={<PlusIcon />} onClick={actions.openCreateTable}>
          {t("billiard.grid.addTable")}
        </Button>
        </div>
      </div>
    );
  }

  const filters = statusFilters(tables);
  // A filter whose status has gone shows every table again.
  const shownFilter = filters.some((f) => f.filter === filter) ? filter : "all";
  const shown = filterTables(tables, shownFilter);
  const canTransfer = transferOffered(tables);

  return (
    <div className="vb-tables">
      <div className="vb-tables__toolbar">
      {tables.length > 1 && (
        <div className="vb-filters" role="group" aria-label={t("billiard.grid.filterLabel", "Show tables by status")}>
          {filters.map((f) => (
            <button
              key={f.filter}
              type="button"
              className={`vb-filter vb-filter--${f.filter}`}
              aria-pressed={shownFilter === f.filter}
              onClick={() => setFilter(f.filter)}
            >
              <span>{f.filter === "all" ? t("common.all") : t(statusLabelKey(f.filter))}</span>
              <span className="vb-filter__count">{f.count}</span>
            </button>
          ))}
        </div>
      )}
      {aside}
      </div>
      <div className="vb-table-grid">
        {shown.map((table) => {
          return (
            <TableCard
              key={table.id}
              table={table}
              tariffs={tariffs}
              nextReservation={nextReservation(reservations, table.id) ?? null}
              canTransfer={canTransfer}
              actions={actions}
            />
          );
        })}
      </div>
    </div>
  );
}
