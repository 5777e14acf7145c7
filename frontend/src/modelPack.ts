// The AI model pack: asking the desktop at start-up whether it is installed, starting its
// download when it is not, and following the download until the pack is ready.

import { invokeCommand, isDesktopShell, listenAppEvent } from "./bridge";
import { errorMessage } from "./text";
import type { UiLang } from "./text";

export type ModelPackPhase = "idle" | "downloading" | "verifying" | "paused" | "ready" | "error";

export interface ModelPackState {
  lang: UiLang;
  state: ModelPackPhase;
  currentFile: string;
  fileIndex: number;
  totalFiles: number;
  downloadedBytes: number;
  totalBytes: number;
  speedBps: number;
  error: string;
}

export const MODEL_PACK_TOTAL_BYTES = 1287544159;
export const MODEL_PACK_FILES = 9;

function initialPack(): ModelPackState {
  return {
    lang: "vi",
    state: "idle",
    currentFile: "",
    fileIndex: 0,
    totalFiles: MODEL_PACK_FILES,
    downloadedBytes: 0,
    totalBytes: MODEL_PACK_TOTAL_BYTES,
    speedBps: 0,
    error: "",
  };
}

const pack: ModelPackState = initialPack();
let onReady: (() => void) | null = null;
let subscribed = false;
const changeListeners = new Set<(state: ModelPackState) => void>();

export function modelPackSnapshot(): ModelPackState {
  return { ...pack };
}

/** Called after every change, so that a dialog can follow the download. */
export function onModelPackChange(listener: (state: ModelPackState) => void): () => void {
  changeListeners.add(listener);
  return () => changeListeners.delete(listener);
}

function changed(): void {
  for (const listener of changeListeners) {
    try {
      listener({ ...pack });
    } catch {
      // One listener's failure must not stop the others.
    }
  }
}

/** The user-facing text of a download failure. */
export function modelErrorMessage(raw: string, lang: UiLang): string {
  const vi = lang === "vi";
  if (raw.includes("MODEL_CHECKSUM_MISMATCH")) {
    return vi
      ? "Tệp tải về sai mã kiểm tra SHA-256. Nhấn Thử lại để tải lại tệp này."
      : "Downloaded file failed SHA-256 integrity check. Click Retry to download cleanly.";
  }
  if (raw.includes("NETWORK_ERROR")) {
    return vi
      ? "Mạng bị gián đoạn. Tiến trình đã được lưu — nhấn Tiếp tục khi có mạng."
      : "Network interrupted. Progress is saved — click Resume when reconnected.";
  }
  if (raw) return raw;
  return vi ? "Quá trình tải bị gián đoạn. Nhấn Thử lại để tiếp tục." : "Download interrupted. Click Retry to continue.";
}

function becomeReady(): void {
  pack.state = "ready";
  const callback = onReady;
  onReady = null;
  changed();
  callback?.();
}

async function subscribe(): Promise<void> {
  if (subscribed) return;
  subscribed = true;
  try {
    await listenAppEvent("tavo:models:progress", (event) => {
      const p = event?.payload as Record<string, unknown> | null;
      if (!p || typeof p !== "object" || Array.isArray(p)) return;
      const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
      if (typeof p.state === "string") pack.state = p.state as ModelPackPhase;
      pack.currentFile = typeof p.currentFile === "string" ? p.currentFile : "";
      pack.fileIndex = num(p.fileIndex, 0);
      pack.totalFiles = num(p.totalFiles, MODEL_PACK_FILES);
      pack.downloadedBytes = num(p.downloadedBytes, 0);
      pack.totalBytes = num(p.totalBytes, pack.totalBytes);
      pack.speedBps = num(p.speedBps, 0);
      pack.error = typeof p.error === "string" || pack.state === "error" ? modelErrorMessage(String(p.error ?? ""), pack.lang) : "";
      if (pack.state === "ready") becomeReady();
      else changed();
    });
  } catch {
    subscribed = false;
  }
}

/** Starts the download and waits for its end. */
export async function startModelDownload(): Promise<void> {
  pack.error = "";
  pack.state = "downloading";
  changed();
  try {
    const result: any = await invokeCommand("tavo_models_start_download", {});
    if (result?.ready) becomeReady();
  } catch (error) {
    pack.state = "error";
    pack.error = modelErrorMessage(errorMessage(error), pack.lang);
    changed();
  }
}

/** Asks whether the pack is installed; starts its download when it is not. */
export async function checkModelPack(lang: string, ready: () => void): Promise<{ ready: boolean; [k: string]: unknown }> {
  if (!isDesktopShell()) return { ready: true };
  pack.lang = lang === "en" ? "en" : "vi";
  onReady = ready;
  await subscribe();
  let status: any;
  try {
    status = await invokeCommand("tavo_models_status", {});
  } catch {
    return { ready: true };
  }
  if (status?.ready) return status;
  pack.fileIndex = typeof status?.installedFiles === "number" ? status.installedFiles : 0;
  pack.totalFiles = typeof status?.totalFiles === "number" ? status.totalFiles : MODEL_PACK_FILES;
  pack.downloadedBytes = typeof status?.downloadedBytes === "number" ? status.downloadedBytes : 0;
  pack.totalBytes = typeof status?.totalBytes === "number" ? status.totalBytes : MODEL_PACK_TOTAL_BYTES;
  pack.error = "";
  pack.state = "downloading";
  changed();
  if (!status?.downloading) void startModelDownload();
  return status ?? { ready: false };
}

/** Pauses the download; the downloaded part stays on disk. */
export async function pauseModelDownload(): Promise<void> {
  try {
    await invokeCommand("tavo_models_cancel_download", {});
  } catch {
    // The state becomes "paused" all the same.
  }
  pack.state = "paused";
  pack.speedBps = 0;
  changed();
}

/** Forgets the download state and the subscription; used when a page is set up afresh. */
export function resetModelPack(): void {
  Object.assign(pack, initialPack());
  onReady = null;
  subscribed = false;
  changeListeners.clear();
}
