// The PIN pad: choose a name, type 4 to 6 digits, and the terminal checks them offline against
// that member's digest. Wrong PINs count on the terminal's one pad whoever they were typed for;
// a locked pad says how long until it opens and takes no digits meanwhile.
import { useCallback, useEffect, useState, type KeyboardEvent } from "react";
import { fillPlaceholders, useTranslate } from "./i18n";
import { Button } from "./primitives";
import { checkMemberPin, terminalPad } from "../store/operator";
import { PIN_MAX_DIGITS, PIN_MIN_DIGITS } from "../store/staff-pin";
import type { StaffMember } from "../store/staff-roster";
import "./pin-pad.css";

export interface PinPadProps {
  /** Whom the pad may let through; only those with a PIN are offered. */
  members: StaffMember[];
  /** Called once the chosen member's PIN matched. */
  onMatched: (member: StaffMember) => void;
  /** A line above the names (what the pad is for). */
  hint?: string;
}

type Notice = { kind: "wrong"; triesLeft: number } | { kind: "locked" } | null;

const KEYS = ["1", "2", "3", "4", "5", "6", "7", "8", "9"] as const;

function useLockedSeconds(): [number, () => void] {
  const read = useCallback(() => Math.ceil(terminalPad().lockedForMs() / 1000), []);
  const [seconds, setSeconds] = useState(read);
  useEffect(() => {
    if (seconds <= 0) return;
    const timer = setInterval(() => setSeconds(read()), 250);
    return () => clearInterval(timer);
  }, [seconds, read]);
  return [seconds, () => setSeconds(read())];
}

export function PinPad({ members, onMatched, hint }: PinPadProps) {
  const t = useTranslate();
  const withPin = members.filter((m) => m.pinDigest !== null);
  const [chosenId, setChosenId] = useState<string | null>(withPin.length === 1 ? withPin[0]!.userId : null);
  const chosen = withPin.find((m) => m.userId === chosenId) ?? null;
  const [digits, setDigits] = useState("");
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const [lockedSeconds, rereadLock] = useLockedSeconds();
  const locked = lockedSeconds > 0;

  const press = (d: string) => {
    if (busy || locked || !chosen) return;
    setNotice(null);
    setDigits((v) => (v.length < PIN_MAX_DIGITS ? v + d : v));
  };
  const back = () => setDigits((v) => v.slice(0, -1));
  const submit = async () => {
    if (busy || locked || !chosen || digits.length < PIN_MIN_DIGITS) return;
    setBusy(true);
    try {
      const result = await checkMemberPin(chosen, digits);
      setDigits("");
      if (result.ok) {
        setNotice(null);
        onMatched(chosen);
        return;
      }
      setNotice(result.reason === "wrong" ? { kind: "wrong", triesLeft: result.triesLeft } : { kind: "locked" });
      rereadLock();
    } finally {
      setBusy(false);
    }
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (/^[0-9]$/.test(e.key)) {
      e.preventDefault();
      press(e.key);
    } else if (e.key === "Backspace") {
      e.preventDefault();
      back();
    } else if (e.key === "Enter") {
      e.preventDefault();
      void submit();
    }
  };

  if (withPin.length === 0) {
    return (
      <div className="vb-pinpad" data-testid="pin-pad">
        <p className="vb-pinpad__message" data-testid="pin-message">
          {t("staff.pin.nobody")}
        </p>
      </div>
    );
  }

  let message = "";
  if (locked) message = fillPlaceholders(t("staff.pin.locked"), { seconds: lockedSeconds });
  else if (notice?.kind === "wrong") message = fillPlaceholders(t("staff.pin.wrong"), { tries: notice.triesLeft });
  const filled = Array.from({ length: PIN_MAX_DIGITS }, (_, i) => i < digits.length);

  return (
    <div className="vb-pinpad" data-testid="pin-pad" tabIndex={-1} onKeyDown={onKeyDown} data-autofocus>
      {hint && <p className="vb-pinpad__hint">{hint}</p>}
      <div className="vb-pinpad__members" role="radiogroup" aria-label={t("staff.pin.choose")}>
        {withPin.map((m) => (
          <button
            key={m.userId}
            type="button"
            role="radio"
            aria-checked={m.userId === chosenId}
            className={`vb-pinpad__member${m.userId === chosenId ? " vb-pinpad__member--on" : ""}`}
            data-testid={`pin-member-${m.userId}`}
            onClick={() => {
              setChosenId(m.userId);
              setDigits("");
              setNotice(null);
            }}
          >
            <span className="vb-pinpad__member-name">{m.name}</span>
            <span className="vb-pinpad__member-role">{t(`staff.role.${m.role}`)}</span>
          </button>
        ))}
      </div>
      <div
        className="vb-pinpad__dots"
        aria-label={chosen ? fillPlaceholders(t("staff.pin.of"), { name: chosen.name }) : t("staff.pin.choose")}
        data-testid="pin-dots"
        data-count={digits.length}
      >
        {filled.map((on, i) => (
          <span key={i} className={`vb-pinpad__dot${on ? " vb-pinpad__dot--on" : ""}`} />
        ))}
      </div>
      <p
        className={`vb-pinpad__message${locked ? " vb-pinpad__message--locked" : ""}`}
        data-testid="pin-message"
        role="status"
      >
        {message || (chosen ? fillPlaceholders(t("staff.pin.of"), { name: chosen.name }) : t("staff.pin.choose"))}
      </p>
      <div className="vb-pinpad__keys">
        {KEYS.map((d) => (
          <button
            key={d}
            type="button"
            className="vb-pinpad__key"
            data-testid={`pin-key-${d}`}
            disabled={locked || busy || !chosen}
            onClick={() => press(d)}
          >
            {d}
          </button>
        ))}
        <button
          type="button"
          className="vb-pinpad__key vb-pinpad__key--small"
          aria-label={t("staff.pin.back")}
          title={t("staff.pin.back")}
          disabled={locked || busy || digits.length === 0}
          onClick={back}
        >
          ⌫
        </button>
        <button
          type="button"
          className="vb-pinpad__key"
          data-testid="pin-key-0"
          disabled={locked || busy || !chosen}
          onClick={() => press("0")}
        >
          0
        </button>
        <Button
          className="vb-pinpad__key vb-pinpad__ok"
          data-testid="pin-ok"
          loading={busy}
          disabled={locked || !chosen || digits.length < PIN_MIN_DIGITS}
          onClick={() => void submit()}
        >
          {t("staff.pin.ok")}
        </Button>
      </div>
    </div>
  );
}
