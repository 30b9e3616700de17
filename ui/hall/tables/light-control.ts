import { failureText, invoke, isDesktopHost } from "../../invoke";
import { fillPlaceholders, translateNow, type Translate } from "../../shell/i18n";
import { updateTable, type BilliardTable } from "../../store/records";
import { hallLightWatch } from "./light-watch";

// Every light change of the hall reaches the desktop host through `switchTableLight`.
// The game actions couple the light to the game with `applyTableLight`, whose failure
// is reported beside the game action rather than undoing it; the card's light button
// uses `toggleLight`. Outside the desktop host nothing is switched and only the
// recorded flag changes.

/**
 * Switches a light through the host: nothing for a table without driver, nothing
 * (and success) outside the desktop host. Rejects with the host's error text.
 * Never touches the table record.
 */
export async function switchTableLight(
  driver: string | null | undefined,
  config: string | null | undefined,
  on: boolean,
): Promise<void> {
  if (!driver) return;
  if (!isDesktopHost()) return;
  // No settings are sent as an empty object, so the driver names what is missing.
  await invoke<null>("billiard_toggle_light", { driver, config: config && config.trim() !== "" ? config : "{}", on });
}

/** Serial port names from the host, in its order; an empty list outside the host or on any failure. */
export async function listSerialDevices(): Promise<string[]> {
  if (!isDesktopHost()) return [];
  try {
    const ports = await invoke<unknown>("billiard_list_serial_ports");
    return Array.isArray(ports) ? ports.filter((p): p is string => typeof p === "string") : [];
  } catch {
    return [];
  }
}

/** A light that the game coupling could not switch: the table's name and the failure's text. */
export interface LightFailure {
  table: string;
  error: string;
}

type LightTable = Pick<BilliardTable, "id" | "name" | "lightDriver" | "lightConfig" | "lightIsOn">;

/**
 * Brings a table's light to the wanted state for a game action, from the table as
 * the hall last showed it: nothing when the table is missing, has no driver or its
 * flag already says so; else switch, then record `lightIsOn`. Resolves with the
 * failure of either step, or null; it never rejects, so the game action stands.
 */
export async function applyTableLight(table: LightTable | null | undefined, on: boolean): Promise<LightFailure | null> {
  if (!table || !table.lightDriver) return null;
  if (table.lightIsOn === on) {
    // Nothing to switch, but the game changed: whether the light agrees is read once now.
    hallLightWatch.endSwitch(table.id);
    return null;
  }
  hallLightWatch.beginSwitch(table.id);
  try {
    await switchTableLight(table.lightDriver, table.lightConfig, on);
    await updateTable(table.id, { lightIsOn: on });
    return null;
  } catch (error) {
    return { table: table.name, error: failureText(error) };
  } finally {
    hallLightWatch.endSwitch(table.id);
  }
}

/**
 * Brings a light to the state the operator asked for from the card's warning (whatever
 * the recorded flag says, since the relay disagreed with it), then records the flag.
 * Rejects with the failure's text.
 */
export async function setTableLight(table: LightTable, on: boolean): Promise<void> {
  hallLightWatch.beginSwitch(table.id);
  try {
    await switchTableLight(table.lightDriver, table.lightConfig, on);
    await updateTable(table.id, { lightIsOn: on });
  } finally {
    hallLightWatch.endSwitch(table.id);
  }
}

/** "Could not switch light ({table}): {error}" in the current language. */
export function lightFailureText(failure: LightFailure, t: Translate = translateNow): string {
  return fillPlaceholders(t("billiard.toast.lightError"), { table: failure.table, error: failure.error });
}

/**
 * The card's light button: the opposite of the recorded flag, switched (nothing to
 * switch without a driver) and then recorded. Rejects with the failure's text; the
 * flag then stays as it was. Resolves with the new state.
 */
export async function toggleLight(table: LightTable): Promise<boolean> {
  const wanted = !table.lightIsOn;
  hallLightWatch.beginSwitch(table.id);
  try {
    await switchTableLight(table.lightDriver, table.lightConfig, wanted);
    await updateTable(table.id, { lightIsOn: wanted });
  } finally {
    hallLightWatch.endSwitch(table.id);
  }
  return wanted;
}
