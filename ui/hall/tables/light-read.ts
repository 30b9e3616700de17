import { invoke, isDesktopHost } from "../../invoke";

// Asking a light what it is doing. The host answers "on", "off" or "unknown" (the device, as
// configured, cannot say) and never switches anything; a device that cannot be reached
// rejects with its own failure text.

export type LightReading = "on" | "off" | "unknown";

/** The light's state as its device reports it; "unknown" outside the desktop host or without a driver. */
export async function readTableLight(
  driver: string | null | undefined,
  config: string | null | undefined,
): Promise<LightReading> {
  if (!driver || !isDesktopHost()) return "unknown";
  const answer = await invoke<unknown>("billiard_read_light", {
    driver,
    config: config && config.trim() !== "" ? config : "{}",
  });
  return answer === "on" || answer === "off" ? answer : "unknown";
}
