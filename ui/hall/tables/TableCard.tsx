import { useEffect, useRef, type ReactNode } from "react";
import { fillPlaceholders, useTranslate, type Translate } from "../../shell/i18n";
import { Button, SettingsIcon } from "../../shell/primitives";
import type { BilliardReservation, BilliardTable, BilliardTariff } from "../../store/records";
import { BulbIcon, TransferIcon, WrenchIcon } from "../hall-icons";
import { ExpiryWatch } from "../games/expiry";
import { now } from "../../shell/clock";
import { SessionTimer, useLiveSessionClock } from "./SessionTimer";
import { statusLabelKey, tableStatus, tableTypeLabel } from "./table-rules";

const clockTime = (iso: string) => new Date(iso).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

export interface TableCardActions {
  openStartSession(table: BilliardTable): void;
  openEndSession(table: BilliardTable): void;
  openTransferDialog(table: BilliardTable): void;
  openTableSettings(table: BilliardTable): void;
  openReservation?(table: BilliardTable): void;
  extendSession(table: BilliardTable, minutes: number): void;
  toggleLight(table: BilliardTable): void;
  notifySessionExpired(table: BilliardTable): void;
  markTableReady(table: BilliardTable): void;
  cancelTableReservation(table: BilliardTable, reservation: BilliardReservation | null): void;
}

interface TableCardProps {
  table: BilliardTable;
  tariffs: readonly BilliardTariff[];
  nextReservation: BilliardReservation | null;
  canTransfer: boolean;
  actions: TableCardActions;
}

export function TableCard({ table, tariffs, nextReservation, canTransfer, actions }: TableCardProps) {
  const t = useTranslate();
  const status = tableStatus(table.status);
  const session = status === "playing" ? table.activeSession : undefined;
  const lightHint = !table.lightDriver
    ? t("billiard.tableCard.noLightControl")
    : t(table.lightIsOn ? "billiard.tableCard.lightOff" : "billiard.tableCard.lightOn");
  const settingsLabel = t("billiard.tableCard.settings");
  const transferLabel = t("billiard.tableCard.transfer");
  const statusText = t(statusLabelKey(status));
  const tools = (
    <div className="vb-table-card__tools">
      <button
        type="button"
        className={`vb-card-icon-btn vb-light-btn${table.lightIsOn ? " vb-light-btn--on" : ""}${table.lightDriver ? "" : " vb-light-btn--visual"}`}
        aria-label={lightHint}
        aria-pressed={table.lightIsOn}
        title={lightHint}
        onClick={() => actions.toggleLight(table)}
      >
        <BulbIcon />
      </button>
      <button
        type="button"
        className="vb-card-icon-btn"
        aria-label={settingsLabel}
        title={settingsLabel}
        onClick={() => actions.openTableSettings(table)}
      >
        <SettingsIcon size={18} />
      </button>
    </div>
  );

  return (
    <article
      className={`vb-table-card vb-table-card--${status}`}
      aria-label={`${table.name} — ${statusText}`}
      data-table-id={table.id}
      data-testid="table-card"
    >
      {session ? (
        <PlayingCardBody table={table} tariffs={tariffs} actions={actions} statusText={statusText} tools={tools} />
      ) : (
        <>
          <CardHead table={table} statusText={statusText} t={t} tools={tools} />
          <div className="vb-table-card__body">
            {status === "reserved" && nextReservation ? (
              <div className="vb-table-card__reservation">
                <span className="vb-table-card__client">{nextReservation.clientName}</span>
                <span className="vb-table-card__range">
                  {clockTime(nextReservation.reservedFrom)} – {clockTime(nextReservation.reservedUntil)}
                </span>
              </div>
            ) : status === "maintenance" ? (
              <WrenchIcon size={30} className="vb-table-card__symbol" />
            ) : (
              <span className="vb-table-card__idle">{t("billiard.utils.status.idle")}</span>
            )}
          </div>
        </>
      )}
      <div className="vb-table-card__actions">
          {status === "idle" && (
            <>
              <Button size="lg" className="vb-table-card__primary" onClick={() => actions.openStartSession(table)}>
                {t("billiard.tableCard.start")}
              </Button>
              {actions.openReservation && (
                <Button size="lg" look="secondary" onClick={() => actions.openReservation?.(table)}>
                  {t("billiard.tableCard.reserve")}
                </Button>
              )}
            </>
          )}
          {status === "playing" && (
            <>
              <Button size="lg" look="danger" className="vb-table-card__primary" onClick={() => actions.openEndSession(table)}>
                {t("billiard.tableCard.end")}
              </Button>
              {canTransfer && (
                <button
                  type="button"
                  className="vb-card-icon-btn"
                  aria-label={transferLabel}
                  title={transferLabel}
                  onClick={() => actions.openTransferDialog(table)}
                >
                  <TransferIcon />
                </button>
              )}
            </>
          )}
          {status === "reserved" && (
            <>
              <Button size="lg" className="vb-table-card__primary" onClick={() => actions.openStartSession(table)}>
                {t("billiard.tableCard.arrived")}
              </Button>
              <Button size="lg" look="secondary" onClick={() => actions.cancelTableReservation(table, nextReservation)}>
                {t("action.cancel")}
              </Button>
            </>
          )}
          {status === "maintenance" && (
            <Button size="lg" look="secondary" className="vb-table-card__primary" onClick={() => actions.markTableReady(table)}>
              {t("billiard.tableCard.ready")}
            </Button>
          )}
      </div>
    </article>
  );
}

function CardHead({ table, statusText, t, tools }: { table: BilliardTable; statusText: string; t: Translate; tools: ReactNode }) {
  return (
    <header className="vb-table-card__head">
      <div className="vb-table-card__titles">
        <h3 className="vb-table-card__name" title={table.name}>
          {table.name}
        </h3>
        <div className="vb-table-card__sub">
          <span className="vb-status-badge">{statusText}</span>
          <span className="vb-table-card__type">{tableTypeLabel(table.type, t)}</span>
        </div>
      </div>
      {tools}
    </header>
  );
}

/**
 * The head and body of a playing card. The clock's figures move on by
 * themselves; the card is drawn again only when its look changes. The time-up
 * alert fires the first time the time is seen to be up, once per appearance of
 * the card, and again after an extension gives the game a new end.
 */
function PlayingCardBody({
  table,
  tariffs,
  actions,
  statusText,
  tools,
}: {
  table: BilliardTable;
  tariffs: readonly BilliardTariff[];
  actions: TableCardActions;
  statusText: string;
  tools: ReactNode;
}) {
  const t = useTranslate();
  const session = table.activeSession!;
  const scheduledEnd = session.scheduledEndAt;

  // One watch per appearance of the card: a card shown again alerts again.
  const latest = useRef({ table, notify: actions.notifySessionExpired });
  useEffect(() => {
    latest.current = { table, notify: actions.notifySessionExpired };
  });
  const watch = useRef<ExpiryWatch | null>(null);
  const observe = (at: number) => {
    watch.current ??= new ExpiryWatch(() => latest.current.notify(latest.current.table));
    watch.current.observe({ scheduledEndAt: latest.current.table.activeSession?.scheduledEndAt ?? null }, at);
  };
  const live = useLiveSessionClock(session, tariffs, observe);
  const expired = live.clock.kind === "countdown" && live.clock.expired;
  useEffect(() => {
    observe(now());
  }, [scheduledEnd]);

  return (
    <>
      {expired && <div className="vb-table-card__overdue" aria-hidden="true" />}
      <CardHead table={table} statusText={statusText} t={t} tools={tools} />
      <div className="vb-table-card__body">
        <SessionTimer live={live} />
        {scheduledEnd !== null && (
          <div className="vb-table-card__extend">
            {[15, 30].map((minutes) => (
              <Button key={minutes} size="sm" look="secondary" onClick={() => actions.extendSession(table, minutes)}>
                {fillPlaceholders(t("billiard.tableCard.extendMinutes"), { minutes })}
              </Button>
            ))}
          </div>
        )}
      </div>
    </>
  );
}
