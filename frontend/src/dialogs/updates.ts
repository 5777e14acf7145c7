// The application's update state: the silent check after start-up, the user's check, the
// install, and the header pill that announces a newer version.

import { invokeCommand, isDesktopShell, listenAppEvent } from "../engine/bridge";
import { APP_VERSION, PRODUCT_TITLE } from "../core/constants";
import { fieldsOf } from "../core/json";
import { errorMessage, escapeHtml, fill, showNotice, uiText } from "../core/text";

export interface UpdateState {
  checking: boolean;
  installing: boolean;
  checkedOnce: boolean;
  currentVersion: string;
  available: boolean;
  version: string;
  notes: string;
  downloadSize: number;
  packageKind: string;
  canInstall: boolean;
  installBlockReason: string;
  phase: string;
  downloaded: number;
  total: number;
  error: string;
}

export const STARTUP_UPDATE_CHECK_DELAY_MS = 4000;

function initialState(): UpdateState {
  return {
    checking: false,
    installing: false,
    checkedOnce: false,
    currentVersion: APP_VERSION,
    available: false,
    version: "",
    notes: "",
    downloadSize: 0,
    packageKind: "",
    canInstall: false,
    installBlockReason: "",
    phase: "",
    downloaded: 0,
    total: 0,
    error: "",
  };
}

let state = initialState();
const listeners = new Set<(snapshot: UpdateState) => void>();
let progressSubscribed = false;

export function updateStateSnapshot(): UpdateState {
  return { ...state };
}

export function onUpdateStateChange(listener: (snapshot: UpdateState) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Forgets every check; used when a page is set up afresh. */
export function resetUpdateState(): void {
  state = initialState();
  listeners.clear();
  progressSubscribed = false;
}

function refreshPill(): void {
  const doc = globalThis.document;
  const right = doc?.querySelector(".pc-header-right");
  const existing = doc?.getElementById("btn-header-ota-pill");
  if (!state.available) {
    existing?.remove();
    return;
  }
  if (!right) return;
  let pill = existing;
  if (!pill) {
    pill = doc.createElement("button");
    pill.id = "btn-header-ota-pill";
    pill.setAttribute("type", "button");
    pill.className = "ps-btn ps-btn-secondary tavo-ota-pill";
    pill.addEventListener("click", () => doc.getElementById("btn-header-settings")?.click());
    right.insertBefore(pill, right.firstChild);
  }
  pill.textContent = fill(uiText("Update v{version}", "Cập nhật v{version}"), { version: state.version });
}

function notify(): void {
  refreshPill();
  for (const listener of listeners) {
    try {
      listener({ ...state });
    } catch {
      // A listener's failure must not stop the others.
    }
  }
}

async function subscribeProgress(): Promise<void> {
  if (progressSubscribed) return;
  progressSubscribed = true;
  try {
    await listenAppEvent("tavo:ota:progress", (event) => {
      const p = event?.payload as { phase?: unknown; downloaded?: unknown; total?: unknown } | null;
      if (!p || typeof p !== "object") return;
      state.phase = typeof p.phase === "string" ? p.phase : "";
      state.downloaded = typeof p.downloaded === "number" && Number.isFinite(p.downloaded) ? p.downloaded : 0;
      state.total = typeof p.total === "number" && Number.isFinite(p.total) ? p.total : 0;
      notify();
    });
  } catch {
    progressSubscribed = false;
  }
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** Asks the desktop whether a newer version exists. */
export async function checkForUpdate({ silent = true }: { silent?: boolean } = {}): Promise<UpdateState> {
  if (!isDesktopShell() || state.checking || state.installing) return { ...state };
  await subscribeProgress();
  state.checking = true;
  state.error = "";
  notify();
  try {
    const answer = fieldsOf(await invokeCommand("ota_check_update", {}));
    state.checkedOnce = true;
    if (typeof answer.currentVersion === "string" && answer.currentVersion) state.currentVersion = answer.currentVersion;
    state.available = answer.available === true;
    state.version = text(answer.version);
    state.notes = text(answer.notes);
    state.downloadSize = typeof answer.downloadSize === "number" ? answer.downloadSize : 0;
    state.packageKind = text(answer.packageKind);
    state.canInstall = answer.canInstall === true;
    state.installBlockReason = text(answer.installBlockReason);
    if (!silent && !state.available) {
      showNotice(
        fill(uiText("{product} is up to date (v{currentVersion}).", "{product} đang ở bản mới nhất (v{currentVersion})."), {
          product: PRODUCT_TITLE,
          currentVersion: state.currentVersion,
        }),
      );
    }
  } catch (error) {
    state.error = errorMessage(error);
    if (!silent) showNotice(state.error);
  } finally {
    state.checking = false;
    notify();
  }
  return { ...state };
}

/** Downloads and installs the update; the application restarts on success. */
export async function installUpdate(): Promise<void> {
  if (!isDesktopShell() || state.installing) return;
  await subscribeProgress();
  state.installing = true;
  state.error = "";
  state.phase = "downloading";
  notify();
  try {
    await invokeCommand("ota_install_update", {});
  } catch (error) {
    state.installing = false;
    state.phase = "";
    state.error = errorMessage(error);
    showNotice(state.error);
    notify();
  }
}

/** Inside the shell, a silent check 4000 ms after start-up. */
export function scheduleStartupUpdateCheck(): void {
  if (!isDesktopShell()) return;
  setTimeout(() => {
    checkForUpdate({ silent: true }).catch(() => undefined);
  }, STARTUP_UPDATE_CHECK_DELAY_MS);
}

/** A package size as megabytes with one decimal ("150.0 MB"); nothing for 0. */
export function updateSizeText(bytes: number): string {
  return bytes > 0 ? `${(bytes / (1024 * 1024)).toFixed(1)} MB` : "";
}

/** The "Software Updates" block of the settings dialog, texts chosen by `t` (English, Vietnamese). */
export function renderUpdateBlock(t: (en: string, vi: string) => string, s: UpdateState = state): string {
  const percent = s.total > 0 ? Math.min(100, Math.round((s.downloaded / s.total) * 100)) : 0;
  const size = updateSizeText(s.downloadSize);
  const sizeSuffix = size ? ` (${size}${s.packageKind === "thin" ? " · Thin OTA" : ""})` : "";
  let row: string;
  if (s.installing) row = fill(t("Updating… {percent}%", "Đang tải & cài đặt… {percent}%"), { percent });
  else if (s.available) row = fill(t("New version v{version} available{size}", "Đã có bản mới v{version}{size}"), { version: s.version, size: sizeSuffix });
  else row = fill(t("Current version: v{currentVersion}", "Phiên bản hiện tại: v{currentVersion}"), { currentVersion: s.currentVersion });
  let button: string;
  if (s.available && s.canInstall) {
    button =
      `<button type="button" class="ps-btn ps-btn-primary" data-ota-install${s.installing ? " disabled" : ""}>` +
      `${escapeHtml(s.installing ? t("Installing…", "Đang cài…") : t("Update & Restart", "Cập nhật ngay"))}</button>`;
  } else {
    button =
      `<button type="button" class="ps-btn ps-btn-secondary" data-ota-check${s.checking || s.installing ? " disabled" : ""}>` +
      `${escapeHtml(s.checking ? t("Checking…", "Đang kiểm tra…") : t("Check for updates", "Kiểm tra cập nhật"))}</button>`;
  }
  const notes: string[] = [];
  if (s.notes) notes.push(s.notes);
  if (s.installBlockReason === "read_only_volume") {
    notes.push(
      fill(t("Move {product}.app to /Applications before updating.", "Hãy kéo {product}.app vào thư mục /Applications trước khi cập nhật."), {
        product: PRODUCT_TITLE,
      }),
    );
  }
  if (s.error) notes.push(s.error);
  return (
    `<div class="ps-set-block ps-ota-block"><h4>${escapeHtml(t("Software Updates", "Cập nhật phiên bản"))}</h4>` +
    `<div class="ps-set-row"><span class="ps-ota-row-text">${escapeHtml(row)}</span>${button}</div>` +
    notes.map((note) => `<p class="ps-wf-note">${escapeHtml(note)}</p>`).join("") +
    `</div>`
  );
}
