import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { failureText } from "../../invoke";
import { now, subscribeTick } from "../../shell/clock";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button } from "../../shell/primitives";
import { hallKeys, VIEW_NAMES } from "../../shell/query-keys";
import { showToast } from "../../shell/toasts";
import { useUiSettings } from "../../shell/ui-settings";
import { autoOffHolds, autoOffKey } from "./light-auto-off";
import { applyTableLight, lightFailureText, setTableLight } from "./light-control";
import { hallLightWatch, lightMismatch, type LightWatch } from "./light-watch";
import type { HallTable } from "./table-games";
import "./light-watch.css";

/** How long the "light on — no game" warning stays. */
export const LIGHT_ALARM_TOAST_MS = 8000;

// Time-ups whose automatic off already ran on this terminal: once per end time.
const autoOffDone = new Set<string>();

/**
 * A card's word on its light: nothing while the light agrees with the games (or cannot be
 * read), else "Light on — no game" or "Game running — light off" with the one-tap fix. The
 * first warns once each time it appears. Also runs the optional automatic off for the table.
 */
export function TableLightWatch({ table, watch = hallLightWatch }: { table: HallTable; watch?: LightWatch }) {
  const t = useTranslate();
  const cache = useQueryClient();
  const autoOffMinutes = useUiSettings((s) => s.lightAutoOffMinutes);
  const subscribe = useCallback((listener: () => void) => watch.subscribe(listener), [watch]);
  const reading = useSyncExternalStore(
    subscribe,
    useCallback(() => watch.reading(table.id), [watch, table.id]),
  );
  const [busy, setBusy] = useState(false);
  const latest = useRef(table);
  useEffect(() => {
    latest.current = table;
  });

  const driver = table.lightDriver;
  useEffect(() => {
    if (!driver) return;
    return watch.watch({ id: table.id, lightDriver: driver, lightConfig: latest.current.lightConfig });
  }, [watch, table.id, driver]);
  useEffect(() => {
    if (driver) watch.update({ id: table.id, lightDriver: driver, lightConfig: table.lightConfig });
  }, [watch, table.id, driver, table.lightConfig]);

  // A game started, ended, paused or resumed (here or elsewhere): the old reading no longer
  // says anything. A paused game keeps its table but wants its light off.
  const hasGame = table.games.length > 0;
  const running = table.games.filter((g) => !g.pausedAt);
  const gamesLook = `${hasGame}|${running.length > 0}`;
  const seenGames = useRef(gamesLook);
  useEffect(() => {
    if (seenGames.current === gamesLook) return;
    seenGames.current = gamesLook;
    watch.gamesChanged(table.id);
  }, [watch, table.id, gamesLook]);

  const reloadTables = () => cache.invalidateQueries({ queryKey: hallKeys.all(VIEW_NAMES.tables) });

  useEffect(() => {
    if (!driver || !(autoOffMinutes > 0)) return;
    return subscribeTick(() => {
      const shown = latest.current;
      const playing = shown.games.filter((g) => !g.pausedAt);
      if (!shown.lightIsOn || !autoOffHolds(playing, now(), autoOffMinutes)) return;
      const key = autoOffKey(shown.id, playing);
      if (autoOffDone.has(key)) return;
      autoOffDone.add(key);
      void applyTableLight(shown, false).then((failure) => {
        if (failure) showToast("error", lightFailureText(failure));
        return reloadTables();
      });
    });
    // reloadTables only reads the cache, which stays the same
  }, [driver, autoOffMinutes]); // eslint-disable-line react-hooks/exhaustive-deps

  const expectLit = running.length > 0 && !autoOffHolds(running, now(), autoOffMinutes);
  const mismatch = driver ? lightMismatch(reading, hasGame, expectLit) : null;

  useEffect(() => {
    if (mismatch !== "lightWithoutGame") return;
    showToast(
      "warning",
      fillPlaceholders(t("billiard.lightWatch.lightWithoutGameToast"), { table: latest.current.name }),
      LIGHT_ALARM_TOAST_MS,
    );
    // once per appearance of the alarm, whatever the language does meanwhile
  }, [mismatch]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!mismatch) return null;
  const wantOn = mismatch === "gameWithoutLight";
  const fix = async () => {
    setBusy(true);
    try {
      await setTableLight(latest.current, wantOn);
    } catch (error) {
      showToast("error", lightFailureText({ table: latest.current.name, error: failureText(error) }));
    } finally {
      setBusy(false);
      void reloadTables();
    }
  };
  return (
    <div
      className={`vb-light-alarm vb-light-alarm--${mismatch}`}
      role="alert"
      data-testid="light-mismatch"
      data-kind={mismatch}
    >
      <span className="vb-light-alarm__text">
        {t(wantOn ? "billiard.lightWatch.gameWithoutLight" : "billiard.lightWatch.lightWithoutGame")}
      </span>
      <Button
        size="sm"
        look={wantOn ? "primary" : "danger"}
        loading={busy}
        onClick={() => void fix()}
        data-testid="light-fix"
      >
        {t(wantOn ? "billiard.lightWatch.switchOn" : "billiard.lightWatch.switchOff")}
      </Button>
    </div>
  );
}
