// The usage-statistics switch: the desktop keeps it inside the shell, local storage outside.

import { invokeCommand, isDesktopShell } from "./bridge";
import { KEYS, readStoredText, writeStoredText } from "../core/storage";
import { asNumber } from "../core/text";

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

// Folders whose opening was already counted in this page's life, by trimmed, NFC, lower-cased path.
const reportedFolders = new Set<string>();

/**
 * Counts one culling session for a folder the first time it is opened in this page: the photos
 * loaded and those kept (picked, or four stars and more). The folder is marked before the call,
 * so a failed call is not repeated; a folder without photos counts nothing.
 */
export function reportFolderOpenUsage(folder: string, photos: { pick_flag?: unknown; stars?: unknown }[]): void {
  const key = String(folder ?? "").trim().normalize("NFC").toLowerCase();
  if (!key || photos.length === 0 || reportedFolders.has(key)) return;
  reportedFolders.add(key);
  if (!isDesktopShell() || !enabled) return;
  // The photos come from the desktop's listing as it answered: a field can hold any JSON,
  // and an object whose `toString` is not a function throws on Number().
  const kept = photos.filter((p) => asNumber(p.pick_flag) === 1 || (asNumber(p.stars) || 0) >= 4).length;
  invokeCommand("telemetry_record_usage", {
    deltas: { cullSessions: 1, photosScanned: photos.length, photosKept: kept, photosExported: 0 },
  }).catch(() => undefined);
}

/** Counts the photos an export run wrote (nothing for a run that wrote none). */
export function reportExportUsage(exportedCount: unknown): void {
  const exported = Math.round(Number(exportedCount) || 0);
  if (exported <= 0 || !isDesktopShell() || !enabled) return;
  invokeCommand("telemetry_record_usage", {
    deltas: { cullSessions: 0, photosScanned: 0, photosKept: 0, photosExported: exported },
  }).catch(() => undefined);
}

/** Forgets which folders were counted (tests start each case from a fresh page). */
export function resetFolderUsageReports(): void {
  reportedFolders.clear();
}
