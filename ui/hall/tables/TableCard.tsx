import { useEffect, useRef, type ReactNode } from "react";
import { fillPlaceholders, useTranslate, type Translate } from "../../shell/i18n";
import { Button, SettingsIcon } from "../../shell/primitives";
import type { BilliardReservation, BilliardSession, BilliardTariff } from "../../store/records";
import { BulbIcon, TransferIcon, WrenchIcon } from "../hall-icons";
import { ExpiryWatch } from "../games/expiry";
import { now } from "../../shell/clock";
import { currentFactor } from "../games/timer";
import { SessionTimer, useLiveSessionClock } from "./SessionTimer";
import "../games/billing.css";
import { TableLightWatch } from "./LightWatch";
import "./light-mark.css";
import { CardTab } from "../bar/CardTab";
import { needsFreeing, shownStatus, type HallTable } from "./table-games";
import { statusLabelKey, tableTypeLabel } from "./table-rules";

const clockTime = (iso: string) => new Date(iso).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

export interface TableCardActions {
  openStartSession(table: HallTable): void;
  openEndSession(table: HallTable, sessionId: string): void;
  openTransferDialog(table: HallTable, sessionId: string): void;
  openTableSettings(table: HallTable): void;
  openReservation?(table: HallTable): void;
  extendSession(table: HallTable, sessionId: string, minutes: number): void;
  pauseSession(table: HallTable, sessionId: string): void;
  resumeSession(table: HallTable, sessionId: string): void;
  toggleLight(table: HallTable): void;
  notifySessionExpired(table: HallTable): void;
  markTableReady(table: HallTable): void;
  freeTable(table: HallTable): void;
  cancelTableReservation(table: HallTable, reservation: BilliardReservation | null): void;
}

interface TableCardProps {
  table: HallTable;
  tariffs: readonly BilliardTariff[];
  nextReservation: BilliardReservation | null;
  canTransfer: boolean;
  actions: TableCardActions;
}

/**
 * One table. Its look follows its open games, not only its status field: every open
 * game is drawn with its own clock, price and End; a table recorded as playing with
 * no game open says so and offers to free it.
 */
export function TableCard({ table, tariffs, nextReservation, canTransfer, actions }: TableCardProps) {
  const t = useTranslate();
  const status = shownStatus(table);
  const games = table.games;
  const stale = needsFreeing(table);
  const lightHint = !table.lightDriver
    ? t("billiard.tableCard.noLightControl")
    : t(table.lightIsOn ? "billiard.tableCard.lightOff" : "billiard.tableCard.lightOn");
  const settingsLabel = t("billiard.tableCard.settings");
  const statusText = t(statusLabelKey(status));
  const tools = (
    <div className="vb-table-card__tools">
      {table.lightDriver ? (
        <button
          type="button"
          className={`vb-card-icon-btn vb-light-btn${table.lightIsOn ? " vb-light-btn--on" : ""}`}
          aria-label={lightHint}
          aria-pressed={table.lightIsOn}
          title={lightHint}
          onClick={() => actions.toggleLight(table)}
        >
          <BulbIcon />
        </button>
      ) : (
        // Nothing to switch: a struck-through bulb that says so, not a button.
        <span className="vb-light-mark" role="img" aria-label={lightHint} title={lightHint} data-testid="light-none">
          <BulbIcon />
        </span>
      )}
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
  const gamesMark =
    games.length > 1 ? (
      <span className="vb-games-mark" data-testid="games-mark">
        {fillPlaceholders(t("billiard.tableCard.gamesOpen"), { count: games.length })}
      </span>
    ) : null;

  return (
    <article
      className={`vb-table-card vb-table-card--${status}${games.length > 1 ? " vb-table-card--several" : ""}${stale ? " vb-table-card--stale" : ""}`}
      aria-label={`${table.name} — ${statusText}`}
      data-table-id={table.id}
      data-games={games.length}
      data-testid="table-card"
    >
      <CardHead table={table} statusText={statusText} t={t} tools={tools} mark={gamesMark} />
      <TableLightWatch table={table} />
      {games.length === 1 ? (
        <GameBlock
          table={table}
          game={games[0]!}
          tariffs={tariffs}
          actions={actions}
          canTransfer={canTransfer}
          own={false}
        />
      ) : games.length > 1 ? (
        <div className="vb-table-card__games">
          {games.map((game, i) => (
            <GameBlock
              key={game.id}
              table={table}
              game={game}
              tariffs={tariffs}
              actions={actions}
              canTransfer={canTransfer}
              own
              label={fillPlaceholders(t("billiard.tableCard.gameNumber"), { number: i + 1 })}
            />
          ))}
        </div>
      ) : (
        <div className="vb-table-card__body">
          {stale ? (
            <p className="vb-table-card__stale" role="status" data-testid="no-open-game">
              {t("billiard.tableCard.noOpenGame")}
            </p>
          ) : status === "reserved" && nextReservation ? (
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
      )}
      {games.length === 0 && (
        <div className="vb-table-card__actions">
          {stale && (
            <Button
              size="lg"
              className="vb-table-card__primary"
              onClick={() => actions.freeTable(table)}
              data-testid="free-table"
            >
              {t("billiard.tableCard.freeTable")}
            </Button>
          )}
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
            <Button
              size="lg"
              look="secondary"
              className="vb-table-card__primary"
              onClick={() => actions.markTableReady(table)}
            >
              {t("billiard.tableCard.ready")}
            </Button>
          )}
        </div>
      )}
    </article>
  );
}

function CardHead({
  table,
  statusText,
  t,
  tools,
  mark,
}: {
  table: HallTable;
  statusText: string;
  t: Translate;
  tools: ReactNode;
  mark?: ReactNode;
}) {
  return (
    <header className="vb-table-card__head">
      <div className="vb-table-card__titles">
        <h3 className="vb-table-card__name" title={table.name}>
          {table.name}
        </h3>
        <div className="vb-table-card__sub">
          <span className="vb-status-badge">{statusText}</span>
          {mark ?? <span className="vb-table-card__type">{tableTypeLabel(table.type, t)}</span>}
        </div>
      </div>
      {tools}
    </header>
  );
}

/**
 * One open game of a card: its clock, its extensions and its End. The clock's figures
 * move on by themselves; the block is drawn again only when its look changes. The
 * time-up alert fires the first time the time is seen to be up, once per appearance
 * of the card, and again after an extension gives the game a new end. A card with
 * one game puts End in its action row; with several, each game has its own row.
 */
function GameBlock({
  table,
  game,
  tariffs,
  actions,
  canTransfer,
  own,
  label,
}: {
  table: HallTable;
  game: BilliardSession;
  tariffs: readonly BilliardTariff[];
  actions: TableCardActions;
  canTransfer: boolean;
  /** The block carries its own End (the table holds several games). */
  own: boolean;
  label?: string;
}) {
  const t = useTranslate();
  const scheduledEnd = game.scheduledEndAt;

  // One watch per appearance of the card: a card shown again alerts again.
  const latest = useRef({ table, game, notify: actions.notifySessionExpired });
  useEffect(() => {
    latest.current = { table, game, notify: actions.notifySessionExpired };
  });
  const watch = useRef<ExpiryWatch | null>(null);
  const observe = (at: number) => {
    watch.current ??= new ExpiryWatch(() => latest.current.notify(latest.current.table));
    // A paused game's clock stands still: its end moves on when it is resumed.
    const shown = latest.current.game;
    watch.current.observe({ scheduledEndAt: shown.pausedAt ? null : shown.scheduledEndAt }, at);
  };
  const live = useLiveSessionClock(game, tariffs, observe, { tableType: table.type, factor: currentFactor() });
  const paused = Boolean(game.pausedAt);
  const expired = live.clock.kind === "countdown" && live.clock.expired;
  useEffect(() => {
    observe(now());
  }, [scheduledEnd]);

  const transferLabel = t("billiard.tableCard.transfer");
  const endRow = (
    <div className="vb-table-card__actions">
      <Button
        size={own ? "md" : "lg"}
        look="danger"
        className="vb-table-card__primary"
        onClick={() => actions.openEndSession(table, game.id)}
      >
        {t("billiard.tableCard.end")}
      </Button>
      {canTransfer && (
        <button
          type="button"
          className="vb-card-icon-btn"
          aria-label={transferLabel}
          title={transferLabel}
          onClick={() => actions.openTransferDialog(table, game.id)}
        >
          <TransferIcon />
        </button>
      )}
    </div>
  );
  const extend = (
    <>
      <CardTab game={game} tableName={table.name} />
      <div className="vb-table-card__extend">
        {scheduledEnd !== null &&
          !paused &&
          [15, 30].map((minutes) => (
            <Button
              key={minutes}
              size="sm"
              look="secondary"
              onClick={() => actions.extendSession(table, game.id, minutes)}
            >
              {fillPlaceholders(t("billiard.tableCard.extendMinutes"), { minutes })}
            </Button>
          ))}
        {paused ? (
          <Button
            size="sm"
            look="primary"
            className="vb-pause-btn"
            onClick={() => actions.resumeSession(table, game.id)}
            data-testid="resume-game"
          >
            {t("billiard.tableCard.resume")}
          </Button>
        ) : (
          <Button
            size="sm"
            look="secondary"
            className="vb-pause-btn"
            onClick={() => actions.pauseSession(table, game.id)}
            data-testid="pause-game"
          >
            {t("billiard.tableCard.pause")}
          </Button>
        )}
      </div>
    </>
  );

  if (!own) {
    return (
      <>
        {expired && !paused && <div className="vb-table-card__overdue" aria-hidden="true" />}
        <div className="vb-table-card__body" data-session-id={game.id}>
          <SessionTimer live={live} />
          {extend}
        </div>
        {endRow}
      </>
    );
  }
  return (
    <section
      className={`vb-game${expired && !paused ? " vb-game--overdue" : ""}${paused ? " vb-game--paused" : ""}`}
      aria-label={label}
      data-session-id={game.id}
      data-testid="open-game"
    >
      <div className="vb-game__label">{label}</div>
      <SessionTimer live={live} />
      {extend}
      {endRow}
    </section>
  );
}
