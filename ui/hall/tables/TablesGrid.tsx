import { useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { useTranslate } from "../../shell/i18n";
import { Button } from "../../shell/primitives";
import type { BilliardReservation, BilliardTariff } from "../../store/records";
import { transferOffered } from "../games/transfer";
import { PlusIcon } from "../hall-icons";
import type { HallTable } from "./table-games";
import {
  effectiveFilter,
  filterTables,
  nextReservation,
  statusFilters,
  statusLabelKey,
  type StatusFilter,
} from "./table-rules";
import { TableCard, type TableCardActions } from "./TableCard";

/** Below this column width a card drops what it can spare (the extensions' unit, the type beside a note). */
const NARROW_CARD_PX = 320;
/** A card's horizontal padding and border together (hall.css). */
const CARD_FRAME_PX = 22;

/**
 * Hands the grid's column width to its cards as `--vb-cw` (their type and buttons scale
 * with it) and marks a narrow grid. Measured on resize only: nothing of it runs on a tick.
 */
function useColumnWidth(grid: RefObject<HTMLDivElement | null>): void {
  useLayoutEffect(() => {
    const el = grid.current;
    if (!el) return;
    const measure = () => {
      const first = Number.parseFloat(getComputedStyle(el).gridTemplateColumns.split(" ")[0] ?? "");
      if (!Number.isFinite(first) || first <= 0) return;
      // The card's inner width: the column less its padding and border.
      const width = `${Math.round(first - CARD_FRAME_PX)}px`;
      if (el.style.getPropertyValue("--vb-cw") !== width) el.style.setProperty("--vb-cw", width);
      el.toggleAttribute("data-narrow", first <= NARROW_CARD_PX);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  });
}

interface TablesGridProps {
  tables: readonly HallTable[];
  tariffs: readonly BilliardTariff[];
  reservations: readonly BilliardReservation[];
  actions: TableCardActions & { openCreateTable(): void };
  /** Shown at the end of the filter row (the hall's figures). */
  aside?: ReactNode;
  /** Shown above the cards (a failed reload, over the last good list). */
  notice?: ReactNode;
}

export function TablesGrid({ tables, tariffs, reservations, actions, aside, notice }: TablesGridProps) {
  const t = useTranslate();
  const [chosen, setChosen] = useState<StatusFilter>("all");
  const grid = useRef<HTMLDivElement | null>(null);
  useColumnWidth(grid);

  // A filter whose tables have all left falls back to All, and stays there.
  const shownFilter = effectiveFilter(tables, chosen);
  if (shownFilter !== chosen) setChosen(shownFilter);

  if (tables.length === 0) {
    return (
      <div className="vb-tables">
        {aside && <div className="vb-tables__toolbar">{aside}</div>}
        {notice}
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
                onClick={() => setChosen(f.filter)}
              >
                <span>{f.filter === "all" ? t("common.all") : t(statusLabelKey(f.filter))}</span>
                <span className="vb-filter__count">{f.count}</span>
              </button>
            ))}
          </div>
        )}
        {/* The hall's notices (a failed reload, the shift, the walk-in tabs) share the row, so the
            grid keeps the height; a failure takes a line of its own. */}
        {notice}
        {aside}
      </div>
      <div className="vb-table-grid" ref={grid}>
        {shown.map((table) => (
          <TableCard
            key={table.id}
            table={table}
            tariffs={tariffs}
            nextReservation={nextReservation(reservations, table.id) ?? null}
            reservations={reservations}
            canTransfer={canTransfer}
            actions={actions}
          />
        ))}
      </div>
    </div>
  );
}
