// The AI model pack: asking the desktop at start-up whether it is installed, starting its
// download when it is not, following the download until the pack is ready, and the modal
// dialog that shows its progress and lets the user pause, resume or hide it.

import { invokeCommand, isDesktopShell, listenAppEvent } from "../engine/bridge";
import { jsonFields, type JsonFields } from "../core/json";
import { errorMessage, escapeHtml, fill, asText } from "../core/text";
import type { UiLang } from "../core/text";
import "./dialogs.css";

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
  /**
   * False when the desktop has no model service to download from (a build without one):
   * the pack then cannot be had, and nothing offers to download it.
   */
  offered: boolean;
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
    offered: true,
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
  if (dialogIsOpen()) renderModelDialog();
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
  // Taken before the call, so an event and a start result both saying "ready" call it once.
  const callback = onReady;
  onReady = null;
  closeModelDialog();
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
      pack.error = typeof p.error === "string" || pack.state === "error" ? modelErrorMessage(asText(p.error), pack.lang) : "";
      if (pack.state === "ready") return becomeReady();
      // A hidden download stays hidden; only a failure brings the dialog back.
      if (pack.state === "error" && !dialogIsOpen()) openModelDialog();
      changed();
    });
  } catch {
    subscribed = false;
  }
}

/** Starts the download and waits for its end; a failure shows the dialog with its message. */
export async function startModelDownload(): Promise<void> {
  if (!pack.offered) return;
  pack.error = "";
  pack.state = "downloading";
  changed();
  try {
    const result = jsonFields(await invokeCommand("tavo_models_start_download", {}));
    if (result?.ready) becomeReady();
  } catch (error) {
    pack.state = "error";
    pack.error = modelErrorMessage(errorMessage(error), pack.lang);
    if (!dialogIsOpen()) openModelDialog();
    changed();
  }
}

/** Asks whether the pack is installed; starts its download when it is not. */
export async function checkModelPack(lang: string, ready: () => void): Promise<{ ready: boolean; [k: string]: unknown }> {
  if (!isDesktopShell()) return { ready: true };
  pack.lang = lang === "en" ? "en" : "vi";
  onReady = ready;
  await subscribe();
  let answer: JsonFields | null;
  try {
    answer = jsonFields(await invokeCommand("tavo_models_status", {}));
  } catch {
    return { ready: true };
  }
  const status: { ready: boolean; [k: string]: unknown } = { ...answer, ready: Boolean(answer?.ready) };
  if (status.ready) return status;
  if (status.offered === false) {
    // Nowhere to download from: the engine reports the missing models through its own answers.
    pack.offered = false;
    pack.state = "idle";
    changed();
    return status;
  }
  pack.offered = true;
  pack.fileIndex = typeof status.installedFiles === "number" ? status.installedFiles : 0;
  pack.totalFiles = typeof status.totalFiles === "number" ? status.totalFiles : MODEL_PACK_FILES;
  pack.downloadedBytes = typeof status.downloadedBytes === "number" ? status.downloadedBytes : 0;
  pack.totalBytes = typeof status.totalBytes === "number" ? status.totalBytes : MODEL_PACK_TOTAL_BYTES;
  pack.error = "";
  pack.state = "downloading";
  openModelDialog();
  changed();
  if (!status.downloading) void startModelDownload();
  return status;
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
  dialog?.remove();
  dialog = null;
}

// ---------------------------------------------------------------- the dialog

export const MODELS_DIALOG_ID = "tavo-models-dialog";

let dialog: HTMLDialogElement | null = null;

/** Bytes as "1.29 GB" from a billion on, else as whole megabytes ("500 MB"). */
export function formatPackSize(bytes: number): string {
  const b = Number.isFinite(bytes) ? bytes : 0;
  return b >= 1e9 ? `${(b / 1e9).toFixed(2)} GB` : `${Math.round(b / 1e6)} MB`;
}

function dialogIsOpen(): boolean {
  return Boolean(dialog?.isConnected && dialog.open);
}

function ensureDialog(): HTMLDialogElement | null {
  const doc = globalThis.document;
  if (!doc?.body) return null;
  if (dialog && dialog.isConnected) return dialog;
  dialog = doc.createElement("dialog");
  dialog.id = MODELS_DIALOG_ID;
  dialog.className = "tavo-small-dialog ps-models-dialog";
  dialog.addEventListener("click", (event) => {
    const button = (event.target as Element | null)?.closest?.<HTMLElement>("[data-models-action]");
    if (!button) return;
    const action = button.getAttribute("data-models-action");
    if (action === "hide") closeModelDialog();
    else if (action === "pause") void pauseModelDownload();
    else if (action === "start") void startModelDownload();
  });
  // Escape hides the dialog as "hide" does; the download goes on.
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    closeModelDialog();
  });
  doc.body.appendChild(dialog);
  return dialog;
}

function openModelDialog(): void {
  const el = ensureDialog();
  if (!el) return;
  renderModelDialog();
  if (el.open) return;
  try {
    if (typeof el.showModal === "function") el.showModal();
    else el.setAttribute("open", "");
  } catch {
    el.setAttribute("open", "");
  }
}

/** Closes the dialog; with `reset` the download state and the ready callback are forgotten too. */
export function closeModelDialog({ reset = false }: { reset?: boolean } = {}): void {
  if (reset) {
    onReady = null;
    pack.state = "idle";
    pack.error = "";
    pack.speedBps = 0;
  }
  if (!dialog) return;
  try {
    if (dialog.open && typeof dialog.close === "function") dialog.close();
  } catch {
    // Closed already.
  }
  dialog.removeAttribute("open");
}

function renderModelDialog(): void {
  if (dialog) dialog.innerHTML = renderModelDialogContent(pack);
}

/** The dialog's whole content for a download state, in the state's language. */
export function renderModelDialogContent(s: ModelPackState): string {
  const t = (en: string, vi: string) => escapeHtml(s.lang === "en" ? en : vi);
  const percent = Math.min(100, Math.max(0, Math.round((s.downloadedBytes / Math.max(1, s.totalBytes)) * 100)));
  const speed = s.speedBps > 0 ? ` · ${(s.speedBps / 1e6).toFixed(1)} MB/s` : "";
  const counts = { fileIndex: s.fileIndex, totalFiles: s.totalFiles, currentFile: s.currentFile };
  let status: string;
  if (s.state === "verifying") {
    status = fill(t("Verifying SHA-256 ({fileIndex}/{totalFiles}): {currentFile}", "Đang kiểm tra SHA-256 ({fileIndex}/{totalFiles}): {currentFile}"), escapedValues(counts));
  } else if (s.state === "downloading" && s.currentFile) {
    status = fill(t("Downloading ({fileIndex}/{totalFiles}): {currentFile}", "Đang tải ({fileIndex}/{totalFiles}): {currentFile}"), escapedValues(counts));
  } else if (s.state === "downloading") {
    status = t("Preparing AI model download…", "Đang kết nối máy chủ tải bộ model AI…");
  } else if (s.state === "paused") {
    status = t("Download paused. Partial progress is saved on disk.", "Đã tạm dừng. Dữ liệu đã tải được giữ lại để tải tiếp.");
  } else if (s.state === "ready") {
    status = t("All AI models are installed and verified.", "Đã cài đặt và xác thực xong toàn bộ 9 model AI.");
  } else {
    status = t(
      "First-time setup requires downloading 9 offline AI models (1.28 GB) once.",
      "Lần đầu cài đặt cần tải 9 model AI ngoại tuyến (1.28 GB) một lần duy nhất.",
    );
  }
  const running = s.state === "downloading" || s.state === "verifying";
  let buttons: string;
  if (running) {
    buttons =
      `<button type="button" class="ps-btn ps-btn-secondary" data-models-action="pause">${t("Pause", "Tạm dừng")}</button>` +
      `<button type="button" class="ps-btn ps-btn-primary" data-models-action="hide">${t("Download in background", "Tải ngầm")}</button>`;
  } else {
    buttons = `<button type="button" class="ps-btn ps-btn-secondary" data-models-action="hide">${t("Later", "Để sau")}</button>`;
    if (s.offered) {
      const label = s.downloadedBytes > 0 ? t("Resume download", "Tải tiếp") : t("Download now", "Tải ngay");
      buttons += `<button type="button" class="ps-btn ps-btn-primary" data-models-action="start">${label}</button>`;
    }
  }
  return (
    `<div class="ps-models-card">` +
    `<div class="ps-models-head"><h3>${t("AI Revera Models Setup", "Tải bộ Model AI lọc ảnh")}</h3>` +
    `<button type="button" class="ps-models-close" data-models-action="hide" aria-label="${t("Hide", "Thu gọn")}">✕</button></div>` +
    `<p class="ps-models-desc">${t(
      "Models stay saved across all future app updates and run 100% offline on your computer.",
      "Bộ model được lưu cố định qua mọi bản cập nhật và chạy ngoại tuyến 100% trên máy của bạn.",
    )}</p>` +
    (s.error ? `<p class="ps-models-error" role="alert">${escapeHtml(s.error)}</p>` : "") +
    `<div class="ps-models-progress-wrap">` +
    `<div class="ps-models-bar"><div class="ps-models-bar-fill" style="width:${percent}%"></div></div>` +
    `<div class="ps-models-meta"><span>${escapeHtml(`${formatPackSize(s.downloadedBytes)} / ${formatPackSize(s.totalBytes)} (${percent}%)${speed}`)}</span>` +
    `<span>${escapeHtml(`${s.fileIndex}/${s.totalFiles}`)}</span></div>` +
    `<div class="ps-models-file">${status}</div>` +
    `</div>` +
    `<div class="ps-models-actions">${buttons}</div>` +
    `</div>`
  );
}

function escapedValues(values: Record<string, string | number>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(values)) out[k] = escapeHtml(v);
  return out;
}
