import { isDesktopHost } from "../../invoke";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Card, SectionHeader, Select } from "../../shell/primitives";
import { useUiSettings } from "../../shell/ui-settings";
import "./light-watch.css";

/** Seconds between two checks of the lights, as offered. */
export const LIGHT_READ_CHOICES = [5, 10, 15, 30, 60, 120, 300] as const;
/** Minutes after a fixed game's time is up before its light goes off; 0 is never. */
export const LIGHT_AUTO_OFF_CHOICES = [0, 1, 2, 5, 10, 15, 30] as const;

const withCurrent = (choices: readonly number[], current: number) =>
  choices.includes(current) ? [...choices] : [...choices, current].sort((a, b) => a - b);

/** The settings screen's block for the lights: how often they are checked, and the automatic off. */
export function LightWatchSettings() {
  const t = useTranslate();
  const seconds = useUiSettings((s) => s.lightReadSeconds);
  const autoOff = useUiSettings((s) => s.lightAutoOffMinutes);
  if (!isDesktopHost()) return null;
  return (
    <Card>
      <SectionHeader title={t("settings.lights.title")} description={t("settings.lights.description")} />
      <div className="vb-light-settings">
        <Select
          label={t("settings.lights.readInterval")}
          options={withCurrent(LIGHT_READ_CHOICES, seconds).map((n) => ({
            value: String(n),
            label: fillPlaceholders(t("settings.lights.seconds"), { seconds: n }),
          }))}
          value={String(seconds)}
          onChange={(e) => useUiSettings.setState({ lightReadSeconds: Number(e.target.value) })}
          data-testid="light-read-interval"
        />
        <Select
          label={t("settings.lights.autoOff")}
          options={withCurrent(LIGHT_AUTO_OFF_CHOICES, autoOff).map((n) => ({
            value: String(n),
            label:
              n === 0
                ? t("settings.lights.autoOffNever")
                : fillPlaceholders(t("settings.lights.autoOffAfter"), { minutes: n }),
          }))}
          value={String(autoOff)}
          onChange={(e) => useUiSettings.setState({ lightAutoOffMinutes: Number(e.target.value) })}
          data-testid="light-auto-off"
        />
      </div>
    </Card>
  );
}
