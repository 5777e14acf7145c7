// The usage-statistics switch: the desktop keeps it inside the shell, local storage outside.

import { invokeCommand, isDesktopShell } from "./bridge";
import { KEYS, readStoredText, writeStoredText } from "./storage";

let enabled = true;

export function telemetryEnabled(): boolean {
  return enabled;
}

/** Reads the switch at start-up; a failed read leaves it as it was (on). */
export async function readTelemetrySwitch(): Promise<boolean> {
  if (isDesktopShell()) {
    try {
      const value = await invokeCommand<unknown>("telemetry_get_enabled", {});
      if (typeof value === "boolean") enabled = value;
    } catch {
      // Keep the current value.
    }
  } else {
    enabled = readStoredText(KEYS.telemetryEnabled) !== "false";
  }
  return enabled;
}

/** Turns the switch on or off; answers the switch as it is afterwards. */
export async function setTelemetryEnabled(value: boolean): Promise<boolean> {
  if (isDesktopShell()) {
    try {
      const result = await invokeCommand<unknown>("telemetry_set_enabled", { enabled: value });
      if (typeof result === "boolean") enabled = result;
    } catch {
      // Keep the current value.
    }
  } else {
    enabled = value;
    writeStoredText(KEYS.telemetryEnabled, value ? "true" : "false");
  }
  return enabled;
}
