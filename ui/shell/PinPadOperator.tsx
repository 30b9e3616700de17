// Who is on, in the header: a click opens the pad to switch the person (or to lock the terminal);
// and the lock over the page, laid on by hand or after the idle minutes the settings name.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useStore } from "zustand";
import { useTranslate } from "./i18n";
import { Button, Dialog } from "./primitives";
import { PinPad } from "./PinPad";
import {
  lockTerminal,
  operatorStore,
  switchTo,
  useIdleLockMinutes,
  useOperator,
  useTerminalLocked,
} from "../store/operator";
import { recordAudit } from "../store/records-audit";
import { useRoster, type StaffMember } from "../store/staff-roster";

/** Fired on the window when a pad opens, so that the cloud side may fetch a fresher staff list. */
export const PIN_PAD_OPENED = "velmor:pin-pad-opened";

function announceOpen(): void {
  window.dispatchEvent(new Event(PIN_PAD_OPENED));
}

/** `member` typed their PIN: they are on now, and the audit trail says who took over from whom. */
function switchPerson(member: StaffMember): void {
  const before = operatorStore.getState().operator;
  switchTo(member);
  void recordAudit({
    action: "pinSwitch",
    operator: { userId: member.userId, name: member.name },
    before: before ? { userId: before.userId, name: before.name } : null,
    after: { userId: member.userId, name: member.name },
  }).catch((error: unknown) => console.warn("[staff] a PIN switch could not be recorded:", error));
}

export function OperatorBadge() {
  const t = useTranslate();
  const operator = useOperator();
  const roster = useRoster();
  const anyPin = roster.some((m) => m.pinDigest !== null);
  const [open, setOpen] = useState(false);
  if (!operator) return null;
  const label = t("staff.switch");
  return (
    <>
      <button
        type="button"
        className="vb-operator"
        data-testid="operator-badge"
        data-operator={operator.userId}
        title={label}
        // The name says all the badge shows (name and role), so the words on it are its name too.
        aria-label={`${label}: ${operator.name} ${t(`staff.role.${operator.role}`)}`}
        onClick={() => {
          announceOpen();
          setOpen(true);
        }}
      >
        <span className="vb-operator__name">{operator.name}</span>{" "}
        <span className="vb-operator__role">{t(`staff.role.${operator.role}`)}</span>
      </button>
      {open && (
        <Dialog
          title={label}
          size="sm"
          onClose={() => setOpen(false)}
          footer={
            anyPin ? (
              <Button
                look="secondary"
                data-testid="terminal-lock"
                onClick={() => {
                  setOpen(false);
                  lockTerminal();
                }}
              >
                {t("staff.lock")}
              </Button>
            ) : undefined
          }
        >
          <PinPad
            members={roster}
            hint={t("staff.pin.choose")}
            onMatched={(member) => {
              switchPerson(member);
              setOpen(false);
            }}
          />
        </Dialog>
      )}
    </>
  );
}

const ACTIVITY = ["pointerdown", "keydown", "wheel", "touchstart"] as const;

/** Locks the terminal after `minutes` without input (0 never); the count starts again on any input. */
function useIdleLock(minutes: number, locked: boolean): void {
  useEffect(() => {
    if (minutes <= 0 || locked) return;
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => lockTerminal(), minutes * 60_000);
    };
    arm();
    for (const e of ACTIVITY) window.addEventListener(e, arm, { passive: true, capture: true });
    return () => {
      clearTimeout(timer);
      for (const e of ACTIVITY) window.removeEventListener(e, arm, { capture: true });
    };
  }, [minutes, locked]);
}

/**
 * The pad over the whole page while the terminal is locked. Nothing under it takes input: the
 * page and any dialog left open are made inert, and the keys go to the pad.
 */
export function TerminalLock() {
  const t = useTranslate();
  const locked = useTerminalLocked();
  const minutes = useIdleLockMinutes();
  const roster = useRoster();
  const account = useStore(operatorStore, (s) => s.account);
  const shown = locked && account !== null;
  const box = useRef<HTMLDivElement>(null);
  useIdleLock(minutes, locked);
  useEffect(() => {
    if (!shown) return;
    announceOpen();
    const own = box.current;
    const under = [...document.body.children].filter(
      (el): el is HTMLElement => el instanceof HTMLElement && el !== own && !el.inert,
    );
    for (const el of under) el.inert = true;
    own?.querySelector<HTMLElement>(".vb-pinpad")?.focus();
    return () => {
      for (const el of under) el.inert = false;
    };
  }, [shown]);
  if (!shown) return null;
  return createPortal(
    <div
      ref={box}
      className="vb-lock"
      data-testid="terminal-locked"
      role="dialog"
      aria-modal="true"
      aria-label={t("staff.locked")}
    >
      <h2 className="vb-lock__title">{t("staff.locked")}</h2>
      <PinPad members={roster} hint={t("staff.pin.choose")} onMatched={switchPerson} />
    </div>,
    document.body,
  );
}
