import { useEffect, useRef, type ReactNode } from "react";
import { fillPlaceholders, useTranslate, type Translate } from "../../shell/i18n";
import { Button, SettingsIcon } from "../../shell/primitives";
import type { BilliardReservation, BilliardSession, BilliardTariff } from "../../store/records";
import { BulbIcon, CalendarIcon, PlayIcon, TransferIcon, WrenchIcon } from "../hall-icons";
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
import { clockTime, nextBookingToday, systemClockTime } from "./next-booking";
import type { StartPrefill } from "../games/start-dialog";

export interface TableCardActions {
  openStartSession(table: HallTable, prefill?: StartPrefill): void;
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
  /** The table's next waiting booking (any day): what Cancel on a reserved card cancels. */
  nextReservation: BilliardReservation | null;
  /** The hall's bookings, for the next one of today on this table. */
  reservations?: readonly BilliardReservation[];
  canTransfer: boolean;
  actions: TableCardActions;
}

/**
 * One table. Its look follows its open games, not only its status field: every open
 * game is drawn with its own clock, price and End; a table recorded as playing with
 * no game open says so and offers to free it. The card reads top to bottom as the
 * operator scans it: which table, its state, who plays and the table's own tools, the
 * clock and its price, the game's times (or who is booked next), then the game's or
 * the table's buttons in one row at the bottom.
 */
export function TableCard({
  table,
  tariffs,
  nextReservation,
  reservations = [],
  canTransfer,
  actions,
}: TableCardProps) {
  const t = useTranslate();
  const status = shownStatus(table);
  const games = table.games;
  const stale = needsFreeing(table);
  const lightHint = !table.lightDriver
    ? t("billiard.tableCard.noLightControl")
    : t(table.lightIsOn ? "billiard.tableCard.lightOff" : "billiard.tableCard.lightOn");
  const settingsLabel = t("billiard.tableCard.settings");
  const statusText = t(statusLabelKey(status));
  const booking = games.length === 0 && !stale ? nextBookingToday(reservations, table.id, now()) : null;
  const tools = (
    <>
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
    </>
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
      <CardHead
        table={table}
        statusText={statusText}
        t={t}
        mark={gamesMark}
        note={games.length === 1 ? (games[0]!.note ?? null) : null}
        tools={tools}
      />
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
        <>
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
        </>
      ) : (
        <>
          <div className="vb-table-card__body">
            {stale ? (
              <p className="vb-table-card__stale" role="status" data-testid="no-open-game">
                {t("billiard.tableCard.noOpenGame")}
              </p>
            ) : status === "reserved" && nextReservation ? (
              <div className="vb-table-card__reservation">
                <span className="vb-table-card__client" dir="auto">
                  {nextReservation.clientName}
                </span>
                <span className="vb-table-card__range">
                  <bdi>{systemClockTime(nextReservation.reservedFrom)}</bdi> –{" "}
                  <bdi>{systemClockTime(nextReservation.reservedUntil)}</bdi>
                </span>
              </div>
            ) : status === "maintenance" ? (
              <WrenchIcon size={30} className="vb-table-card__symbol" />
            ) : (
              <span className="vb-table-card__idle">{t("billiard.utils.status.idle")}</span>
            )}
            {booking && !(status === "reserved" && nextReservation?.id === booking.id) && (
              <p
                className="vb-table-card__booking"
                title={t("billiard.tableCard.nextBooking")}
                data-testid="next-booking"
              >
                <CalendarIcon size={14} aria-hidden="true" />
                <span className="vb-sr-only">{t("billiard.tableCard.nextBooking")}: </span>
                <span className="vb-table-card__booking-name" dir="auto">
                  {booking.clientName}
                </span>
                <span className="vb-table-card__booking-time">{clockTime(booking.reservedFrom)}</span>
              </p>
            )}
          </div>
          <div className="vb-table-card__actions">
            {stale && (
              <Button
                className="vb-table-card__primary"
                onClick={() => actions.freeTable(table)}
                data-testid="free-table"
              >
                {t("billiard.tableCard.freeTable")}
              </Button>
            )}
            {status === "idle" && (
              <>
                <Button className="vb-table-card__primary" onClick={() => actions.openStartSession(table)}>
                  {t("billiard.tableCard.start")}
                </Button>
                {actions.openReservation && (
                  <Button look="secondary" onClick={() => actions.openReservation?.(table)}>
                    {t("billiard.tableCard.reserve")}
                  </Button>
                )}
              </>
            )}
            {status === "reserved" && (
              <>
                <Button
                  className="vb-table-card__primary"
                  onClick={() =>
                    actions.openStartSession(table, nextReservation ? { arrivedFor: nextReservation.id } : undefined)
                  }
                >
                  {t("billiard.tableCard.arrived")}
                </Button>
                <Button look="secondary" onClick={() => actions.cancelTableReservation(table, nextReservation)}>
                  {t("action.cancel")}
                </Button>
              </>
            )}
            {status === "maintenance" && (
              <Button look="secondary" className="vb-table-card__primary" onClick={() => actions.markTableReady(table)}>
                {t("billiard.tableCard.ready")}
              </Button>
            )}
          </div>
        </>
      )}
    </article>
  );
}

function CardHead({
  table,
  statusText,
  t,
  mark,
  note,
  tools,
}: {
  table: HallTable;
  statusText: string;
  t: Translate;
  mark?: ReactNode;
  /** Who plays (the game's note): beside the status, before the type, which gives way first. */
  note?: string | null;
  /** The table's light and settings, at the end of the status row. */
  tools: ReactNode;
}) {
  return (
    <header className="vb-table-card__head">
      {/* A Latin name in a right-to-left page keeps its own order and its start. */}
      <h3 className="vb-table-card__name" title={table.name}>
        <bdi>{table.name}</bdi>
      </h3>
      <div className="vb-table-card__sub">
        <span className="vb-status-badge">{statusText}</span>
        {note && (
          <span className="vb-game__note" dir="auto" title={note} data-testid="game-note">
            {note}
          </span>
        )}
        {mark ?? <span className="vb-table-card__type">{tableTypeLabel(table.type, t)}</span>}
        <div className="vb-table-card__tools">{tools}</div>
      </div>
    </header>
  );
}

const PauseIcon = () => (
  <svg viewBox="0 0 24 24" width={16} height={16} fill="currentColor" aria-hidden="true" focusable="false">
    <rect x="6" y="4" width="4" height="16" rx="1" />
    <rect x="14" y="4" width="4" height="16" rx="1" />
  </svg>
);

/** "18:47 → 19:47" for a fixed game, "18:47 →" for an open-ended one. */
function gameTimes(game: BilliardSession): string {
  const from = clockTime(game.startedAt);
  return game.scheduledEndAt !== null && !game.pausedAt ? `${from} → ${clockTime(game.scheduledEndAt)}` : `${from} →`;
}

/**
 * One open game of a card: its clock, who plays and when, its extensions and its End.
 * The clock's figures move on by themselves; the block is drawn again only when its
 * look changes. The time-up alert fires once per expiry of the game (its id and
 * scheduled end), however often the card is drawn again, and once more after an
 * extension gives the game a new end. A card with one game puts End, the bar tab and
 * Transfer in its bottom row; with several, each game has its own compact rows.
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

  const latest = useRef({ table, game, notify: actions.notifySessionExpired });
  useEffect(() => {
    latest.current = { table, game, notify: actions.notifySessionExpired };
  });
  const watch = useRef<ExpiryWatch | null>(null);
  const observe = (at: number) => {
    watch.current ??= new ExpiryWatch(() => latest.current.notify(latest.current.table));
    // A paused game's clock stands still: its end moves on when it is resumed.
    const shown = latest.current.game;
    watch.current.observe({ id: shown.id, scheduledEndAt: shown.pausedAt ? null : shown.scheduledEndAt }, at);
  };
  const live = useLiveSessionClock(game, tariffs, observe, { tableType: table.type, factor: currentFactor() });
  const paused = Boolean(game.pausedAt);
  const expired = live.clock.kind === "countdown" && live.clock.expired;
  useEffect(() => {
    observe(now());
  }, [scheduledEnd]);

  const transferLabel = t("billiard.tableCard.transfer");
  const pauseLabel = t(paused ? "billiard.tableCard.resume" : "billiard.tableCard.pause");
  const pauseButton = (
    <button
      type="button"
      className={`vb-card-icon-btn vb-pause-btn${paused ? " vb-pause-btn--paused" : ""}`}
      aria-label={pauseLabel}
      title={pauseLabel}
      onClick={() => (paused ? actions.resumeSession(table, game.id) : actions.pauseSession(table, game.id))}
      data-testid={paused ? "resume-game" : "pause-game"}
    >
      {paused ? <PlayIcon size={16} /> : <PauseIcon />}
    </button>
  );
  const transferButton = canTransfer ? (
    <button
      type="button"
      className="vb-card-icon-btn"
      aria-label={transferLabel}
      title={transferLabel}
      onClick={() => actions.openTransferDialog(table, game.id)}
    >
      <TransferIcon />
    </button>
  ) : null;
  const endRow = (
    <div className="vb-table-card__actions">
      <Button
        size={own ? "sm" : "md"}
        look="secondary"
        className="vb-table-card__primary vb-table-card__end"
        onClick={() => actions.openEndSession(table, game.id)}
      >
        {t("billiard.tableCard.end")}
      </Button>
      {/* The game's bar tab: "+ Item", and its count and amount on a line of their own above the row. */}
      <CardTab game={game} tableName={table.name} />
      {!own && transferButton}
    </div>
  );
  // "+15m": the number always, the unit where the card has room for it (hidden from sight only, so the name keeps it).
  const [unitBefore = "+", unitAfter = ""] = t("billiard.tableCard.extendMinutes").split("{minutes}");
  const extendButtons =
    scheduledEnd !== null && !paused
      ? [15, 30].map((minutes) => (
          <Button
            key={minutes}
            size="sm"
            look="secondary"
            onClick={() => actions.extendSession(table, game.id, minutes)}
          >
            {unitBefore}
            {minutes}
            {unitAfter && <span className="vb-extend-unit">{unitAfter}</span>}
          </Button>
        ))
      : null;
  const times = (
    <span className="vb-game__times" data-testid="game-times">
      {gameTimes(game)}
    </span>
  );

  if (!own) {
    return (
      <>
        {expired && !paused && <div className="vb-table-card__overdue" aria-hidden="true" />}
        <div className="vb-table-card__body vb-game--solo" data-session-id={game.id}>
          <SessionTimer
            live={live}
            side={
              <div className="vb-table-card__extend">
                {extendButtons}
                {pauseButton}
              </div>
            }
            detail={times}
          />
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
      <div className="vb-game__head">
        <SessionTimer live={live} compact />
        {pauseButton}
        {transferButton}
      </div>
      <div className="vb-game__row">
        {extendButtons && <div className="vb-table-card__extend">{extendButtons}</div>}
        {endRow}
      </div>
    </section>
  );
}
