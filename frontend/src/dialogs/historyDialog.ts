// The "History & Restore" dialog of the open folder: snapshots of its ratings saved and put
// back, the stored ratings compared with the XMP sidecars on disk (written again, or the
// sidecars restored from their ".xmp.bak" backups), and the session's undo state. Every
// action that reaches the desktop runs as one guarded step at a time.

import { invokeNamed, isDesktopShell, listenAppEvent } from "../engine/bridge";
import { createFolderHistorySnapshot } from "../engine/commands";
import { pathKey } from "../core/paths";
import type { AppState, ChangeListener } from "../core/state";
import { escapeHtml, fill } from "../core/text";
import { snapshotLabelText } from "../core/madeTexts";
import "./dialogs.css";

// ---------------------------------------------------------------- desktop commands

export interface HistorySnapshotSummary {
  id: string;
  kind: string;
  label: string;
  created_ms: number | null;
  star_counts: number[];
  has_recipes: boolean;
  [key: string]: unknown;
}

export interface XmpDiff {
  file_name: string;
  tavo_stars: number | null;
  tavo_label: string | null;
  xmp_stars: number | null;
  xmp_label: string | null;
}

export interface XmpInspection {
  total_photos: number;
  total_xmp: number;
  diff_count: number;
  diffs: XmpDiff[];
  bak_count: number;
  bak_latest_ms: number | null;
}

export function emptyXmpInspection(): XmpInspection {
  return { total_photos: 0, total_xmp: 0, diff_count: 0, diffs: [], bak_count: 0, bak_latest_ms: null };
}

const inShell = (folder: string) => isDesktopShell() && Boolean(folder);

export function listHistorySnapshots(folderPath: string): Promise<unknown> {
  if (!inShell(folderPath)) return Promise.resolve([]);
  return invokeNamed("list_folder_history_snapshots", { folderPath });
}

export function deleteHistorySnapshot(folderPath: string, snapshotId: string): Promise<unknown> {
  if (!inShell(folderPath)) return Promise.resolve({ ok: true });
  return invokeNamed("delete_folder_history_snapshot", { folderPath, snapshotId });
}

export function restoreHistorySnapshot(
  folderPath: string,
  snapshotId: string,
  options: { restoreRatings?: boolean; restoreRecipes?: boolean; syncRatingsToXmp?: boolean } = {},
): Promise<unknown> {
  if (!inShell(folderPath)) {
    return Promise.resolve({ safety_snapshot_id: null, restored_ratings: false, restored_recipes: false, xmp_written: 0, xmp_failed: [] });
  }
  return invokeNamed("restore_folder_history_snapshot", {
    folderPath,
    snapshotId,
    restoreRatings: options.restoreRatings ?? true,
    restoreRecipes: options.restoreRecipes ?? false,
    syncRatingsToXmp: options.syncRatingsToXmp ?? false,
  });
}

export function inspectXmpRecovery(folderPath: string): Promise<unknown> {
  if (!inShell(folderPath)) return Promise.resolve(emptyXmpInspection());
  return invokeNamed("inspect_folder_xmp_recovery", { folderPath });
}

export function reapplyRatingsToXmp(folderPath: string, options: { onlyChanged?: boolean; minUpdatedMs?: number | null } = {}): Promise<unknown> {
  if (!inShell(folderPath)) return Promise.resolve({ written: 0, skipped: 0, failed: [] });
  return invokeNamed("reapply_folder_ratings_to_xmp", {
    folderPath,
    onlyChanged: options.onlyChanged ?? true,
    minUpdatedMs: options.minUpdatedMs ?? null,
  });
}

export function restoreXmpFromBak(folderPath: string): Promise<unknown> {
  if (!inShell(folderPath)) return Promise.resolve({ written: 0, skipped: 0, failed: [] });
  return invokeNamed("restore_folder_xmp_from_bak", { folderPath });
}

// ---------------------------------------------------------------- markup

type T = (en: string, vi: string) => string;

const KIND_TEXTS: Record<string, [string, string]> = {
  manual: ["Manual", "Lưu tay"],
  auto: ["Auto", "Tự động"],
  pre_batch: ["Pre-batch", "Trước hàng loạt"],
  pre_restore: ["Pre-restore", "Trước khôi phục"],
  session_open: ["Session start", "Mở phiên"],
};

export const HISTORY_TABS: { id: string; en: string; vi: string }[] = [
  { id: "snapshots", en: "Snapshots", vi: "Phiên bản" },
  { id: "xmp", en: "XMP Recovery", vi: "Khôi phục XMP" },
  { id: "actions", en: "Recent Actions", vi: "Thao tác gần đây" },
];

export const XMP_DIFFS_SHOWN = 12;
export const DAY_MS = 86400000;

function numberOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/** A time as day, month, hour, minute and second with two digits each; "—" when unknown. */
export function formatHistoryTime(ms: unknown, lang: string): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "—";
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "—";
  return date.toLocaleString(lang === "en" ? "en-US" : "vi-VN", {
    day: "2-digit",
    month: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
}

/** The star pills of a snapshot: stars 1–5 then 0, each only with a count above 0. */
export function starPills(counts: unknown, t: T): string {
  const list = Array.isArray(counts) ? counts : [];
  const pills: string[] = [];
  for (const stars of [1, 2, 3, 4, 5, 0]) {
    const count = numberOr(list[stars], 0);
    if (count <= 0) continue;
    pills.push(`<span class="ps-history-pill${stars === 0 ? " is-dim" : ""}">${escapeHtml(`${stars}★ ${count}`)}</span>`);
  }
  if (pills.length === 0) return `<span class="ps-history-pill is-dim">${escapeHtml(t("0 rated", "0 ảnh chấm sao"))}</span>`;
  return pills.join("");
}

function ratingCell(stars: unknown, label: unknown): string {
  const starsText = typeof stars === "number" && Number.isFinite(stars) ? String(stars) : "—";
  const labelText = typeof label === "string" && label && label !== "None" ? ` · ${label}` : "";
  return escapeHtml(`${starsText}★${labelText}`);
}

export interface HistoryRenderContext {
  busy: boolean;
  hasFolder: boolean;
  /** How far a running restore's sidecar step is; none while it has not reported. `finishing`
   * once the desktop has done its part and the window reads the folder back. */
  restoreProgress?: { done: number; total: number; finishing?: boolean } | null;
  /** A restore runs. */
  restoring?: boolean;
}

/** The line a running restore shows until it ends. */
export function restoreProgressText(t: T, progress: { done: number; total: number; finishing?: boolean } | null | undefined): string {
  // The counter counts sidecars written; the reading back after them is a step of its own.
  if (progress?.finishing) return t("Reading the restored folder back…", "Đang đọc lại thư mục sau khi khôi phục…");
  if (!progress || progress.total <= 0) return t("Restoring…", "Đang khôi phục…");
  return fill(t("Syncing .XMP sidecars… {done} / {total} photos", "Đang đồng bộ .XMP… {done} / {total} ảnh"), {
    done: Math.min(progress.done, progress.total),
    total: progress.total,
  });
}

function snapshotsTab(state: AppState, t: T, disabled: string, ctx: HistoryRenderContext = { busy: false, hasFolder: true }): string {
  const snaps = (Array.isArray(state.historySnapshots) ? state.historySnapshots : []) as HistorySnapshotSummary[];
  const create =
    `<div class="ps-set-block"><h4>${escapeHtml(t("Create snapshot", "Tạo mốc lưu hiện tại"))}</h4>` +
    `<div class="ps-set-row"><input id="history-snap-label-input" class="ps-history-input" type="text" maxlength="60" placeholder="${escapeHtml(
      t("Snapshot label (e.g. Before client review)", "Tên mốc (vd: Trước khi gửi khách)"),
    )}"${disabled}>` +
    `<button type="button" class="ps-btn ps-btn-primary" data-history-create${disabled}>${escapeHtml(t("Save snapshot", "Lưu mốc hiện tại"))}</button></div></div>`;
  let list: string;
  if (snaps.length === 0) {
    list = `<p class="ps-wf-note">${escapeHtml(t("No snapshots saved for this folder yet.", "Chưa có mốc lịch sử nào cho thư mục này."))}</p>`;
  } else {
    list = snaps
      .map((snap) => {
        const id = String(snap?.id ?? "");
        const kind = String(snap?.kind ?? "");
        const kindText = KIND_TEXTS[kind] ? t(KIND_TEXTS[kind][0], KIND_TEXTS[kind][1]) : kind;
        const label = snapshotLabelText(kind, String(snap?.label ?? ""), state.uiLang) || t("Auto checkpoint", "Mốc tự động");
        const expanded = id !== "" && id === state.historyRestoreTargetId;
        const syncOn = state.historySyncXmp !== false;
        const restoreBox = expanded
          ? `<div class="ps-history-restore">` +
            `<button type="button" class="ps-set-option" data-history-sync-xmp${disabled}><span class="ps-dd-check${syncOn ? " is-on" : ""}">${syncOn ? "✓" : ""}</span><span>${escapeHtml(
              t("Sync ratings to .XMP sidecars (keeps 100% color)", "Đồng bộ Rating ra .XMP (giữ nguyên 100% màu)"),
            )}</span></button>` +
            (ctx.restoring ? `<p class="ps-wf-note" data-history-restore-progress>${escapeHtml(restoreProgressText(t, ctx.restoreProgress))}</p>` : "") +
            `<div class="ps-meta-actions"><button type="button" class="ps-btn ps-btn-secondary" data-history-cancel-restore${disabled}>${escapeHtml(t("Cancel", "Huỷ"))}</button>` +
            `<button type="button" class="ps-btn ps-btn-primary" data-history-confirm-restore="${escapeHtml(id)}"${disabled}>${escapeHtml(
              t("Confirm restore", "Xác nhận khôi phục"),
            )}</button></div></div>`
          : "";
        return (
          `<div class="ps-history-item${expanded ? " is-expanded" : ""}" data-history-item="${escapeHtml(id)}">` +
          `<div class="ps-set-row"><span><span class="ps-history-badge">${escapeHtml(kindText)}</span><b>${escapeHtml(label)}</b> ` +
          `<span class="ps-history-time">${escapeHtml(formatHistoryTime(snap?.created_ms, state.uiLang))}</span></span>` +
          `<span><button type="button" class="ps-btn ps-btn-secondary" data-history-expand="${escapeHtml(id)}"${disabled}>${escapeHtml(t("Restore", "Khôi phục"))}</button> ` +
          `<button type="button" class="ps-btn ps-btn-secondary" data-history-delete="${escapeHtml(id)}" data-tooltip="${escapeHtml(
            t("Delete snapshot", "Xoá mốc này"),
          )}"${disabled}>✕</button></span></div>` +
          `<div class="ps-history-pills">${starPills(snap?.star_counts, t)}</div>` +
          restoreBox +
          `</div>`
        );
      })
      .join("");
  }
  return (
    create +
    `<div class="ps-set-block"><h4>${escapeHtml(`${t("Saved snapshots", "Các mốc đã lưu")} (${snaps.length})`)}</h4>${list}</div>`
  );
}

function xmpTab(state: AppState, t: T, disabled: string): string {
  const inspection = state.historyXmpStatus as Partial<XmpInspection> | null;
  const head =
    `<div class="ps-set-row"><h4>${escapeHtml(t("Tavo vs .XMP sidecars on disk", "So sánh Rating Tavo với .XMP trên đĩa"))}</h4>` +
    `<button type="button" class="ps-btn ps-btn-secondary" data-history-refresh-xmp${disabled}>${escapeHtml(t("Rescan", "Quét lại"))}</button></div>`;
  const noteText =
    inspection && typeof inspection === "object"
      ? fill(
          t(
            "{diff_count} of {total_xmp} .XMP files differ from Tavo ratings (total {total_photos} photos).",
            "Phát hiện {diff_count}/{total_xmp} file .XMP lệch rating so với Tavo (tổng {total_photos} ảnh).",
          ),
          {
            diff_count: numberOr(inspection.diff_count, 0),
            total_xmp: numberOr(inspection.total_xmp, 0),
            total_photos: numberOr(inspection.total_photos, 0),
          },
        )
      : t("Scanning .XMP sidecars...", "Đang quét các tệp .XMP...");
  const diffs = (Array.isArray(inspection?.diffs) ? inspection.diffs : []).slice(0, XMP_DIFFS_SHOWN);
  const table = diffs.length
    ? `<table class="ps-history-table"><thead><tr><th>${escapeHtml(t("File", "Tên ảnh"))}</th><th>Tavo</th><th>.XMP</th></tr></thead><tbody>` +
      diffs
        .map(
          (d) =>
            `<tr data-history-diff><td>${escapeHtml(d?.file_name ?? "")}</td><td>${ratingCell(d?.tavo_stars, d?.tavo_label)}</td><td>${ratingCell(
              d?.xmp_stars,
              d?.xmp_label,
            )}</td></tr>`,
        )
        .join("") +
      `</tbody></table>`
    : "";
  const scope = state.historyXmpScope === "all" ? "all" : "24h";
  const scopeChoice = [
    ["24h", t("Last 24 hours", "24 giờ qua")],
    ["all", t("All rated photos", "Tất cả ảnh đã chấm")],
  ]
    .map(
      ([value, label]) =>
        `<button type="button" class="ps-set-option" data-history-xmp-scope="${value}"${disabled}><span class="ps-set-radio${value === scope ? " is-on" : ""}"></span><span>${escapeHtml(
          label,
        )}</span></button>`,
    )
    .join("");
  const bakCount = numberOr(inspection?.bak_count, 0);
  const latest = inspection?.bak_latest_ms;
  const bakNote =
    fill(t("{bak_count} backup files found", "Tìm thấy {bak_count} bản sao lưu"), { bak_count: bakCount }) +
    (typeof latest === "number" && Number.isFinite(latest) ? ` · ${formatHistoryTime(latest, state.uiLang)}` : "");
  const bakButtons = state.historyConfirmBak
    ? `<button type="button" class="ps-btn ps-btn-secondary" data-history-cancel-bak${disabled}>${escapeHtml(t("Cancel", "Huỷ"))}</button>` +
      `<button type="button" class="ps-btn ps-btn-danger" data-history-confirm-bak${disabled}>${escapeHtml(t("Confirm restore .xmp.bak", "Xác nhận khôi phục .xmp.bak"))}</button>`
    : `<button type="button" class="ps-btn ps-btn-secondary" data-history-ask-bak${disabled || bakCount <= 0 ? " disabled" : ""}>${escapeHtml(
        t("Restore from .xmp.bak", "Khôi phục từ .xmp.bak"),
      )}</button>`;
  return (
    `<div class="ps-set-block">${head}<p class="ps-wf-note" data-history-xmp-note>${escapeHtml(noteText)}</p>${table}</div>` +
    `<div class="ps-set-block">${scopeChoice}` +
    `<button type="button" class="ps-btn ps-btn-primary" data-history-reapply-xmp${disabled}>${escapeHtml(
      t("Write Tavo ratings to .XMP (keep color)", "Ghi lại Rating vào .XMP (giữ nguyên màu)"),
    )}</button>` +
    `<p class="ps-wf-note">${escapeHtml("In Lightroom Classic: Ctrl+A → Metadata > Read Metadata from File.")}</p></div>` +
    `<div class="ps-set-block"><h4>${escapeHtml(t("Original .xmp.bak backups", "Bản sao lưu gốc .xmp.bak"))}</h4>` +
    `<p class="ps-wf-note" data-history-bak-note>${escapeHtml(bakNote)}</p><div class="ps-meta-actions">${bakButtons}</div></div>`
  );
}

function actionsTab(state: AppState, t: T, disabled: string): string {
  const summary = (state.historySessionSummary ?? {}) as { ratingUndo?: unknown; ratingRedo?: unknown; recipeCanUndo?: unknown; recipeCanRedo?: unknown };
  const undo = numberOr(summary.ratingUndo, 0);
  const redo = numberOr(summary.ratingRedo, 0);
  const avail = (on: unknown) => (on === true ? t("available", "có sẵn") : t("none", "trống"));
  return (
    `<div class="ps-set-block"><h4>${escapeHtml(t("Cull ratings (current session)", "Chấm sao & nhãn màu (phiên hiện tại)"))}</h4>` +
    `<p class="ps-wf-note" data-history-undo-note>${escapeHtml(
      fill(t("Undo stack: {ratingUndo} · Redo stack: {ratingRedo}", "Có thể hoàn tác: {ratingUndo} bước · Làm lại: {ratingRedo} bước"), { ratingUndo: undo, ratingRedo: redo }),
    )}</p>` +
    `<div class="ps-meta-actions"><button type="button" class="ps-btn ps-btn-secondary" data-history-undo-rating${undo > 0 ? disabled : " disabled"}>${escapeHtml(
      t("Undo (Ctrl+Z)", "Hoàn tác (Ctrl+Z)"),
    )}</button>` +
    `<button type="button" class="ps-btn ps-btn-secondary" data-history-redo-rating${redo > 0 ? disabled : " disabled"}>${escapeHtml(t("Redo (Ctrl+Shift+Z)", "Làm lại (Ctrl+Shift+Z)"))}</button></div></div>` +
    `<div class="ps-set-block"><h4>${escapeHtml(t("Color edits (current photo)", "Chỉnh màu (ảnh đang chọn)"))}</h4>` +
    `<p class="ps-wf-note">${escapeHtml(
      fill(
        t(
          "Photo undo: {undo} · redo: {redo} (use Ctrl+Z / Ctrl+Shift+Z in Color tab).",
          "Hoàn tác màu: {undo} · Làm lại: {redo} (dùng Ctrl+Z / Ctrl+Shift+Z ở tab Màu).",
        ),
        // While the colour workspace is off the session reports neither as available.
        { undo: avail(summary.recipeCanUndo), redo: avail(summary.recipeCanRedo) },
      ),
    )}</p></div>`
  );
}

/** The dialog's markup; nothing while it is closed. */
export function renderHistoryDialog(state: AppState, ctx: HistoryRenderContext): string {
  if (!state.historyOpen) return "";
  const t: T = (en, vi) => (state.uiLang === "en" ? en : vi);
  const disabled = ctx.busy ? " disabled" : "";
  const tab = HISTORY_TABS.some((x) => x.id === state.historyTab) ? state.historyTab : "snapshots";
  const tabs = HISTORY_TABS.map(
    (x) =>
      `<button type="button" data-history-tab="${x.id}"${x.id === tab ? ' class="is-active" aria-current="true"' : ""}${disabled}>${escapeHtml(t(x.en, x.vi))}</button>`,
  ).join("");
  let body: string;
  if (!ctx.hasFolder) {
    body = `<p class="ps-wf-note">${escapeHtml(
      t("Open a project folder first to view history and restore options.", "Hãy mở một thư mục dự án trước để xem lịch sử và khôi phục."),
    )}</p>`;
  } else if (tab === "xmp") {
    body = xmpTab(state, t, disabled);
  } else if (tab === "actions") {
    body = actionsTab(state, t, disabled);
  } else {
    body = snapshotsTab(state, t, disabled, ctx);
  }
  const title = t("History & Restore", "Lịch sử & Khôi phục");
  return (
    `<div id="history-modal-backdrop" class="tavo-export-modal-backdrop">` +
    `<div class="ps-settings-card ps-history-card" role="dialog" aria-modal="true" aria-label="${escapeHtml(title)}">` +
    `<div class="ps-settings-head"><h3>${escapeHtml(title)}</h3>` +
    `<button type="button" id="btn-history-close" class="ps-settings-close" data-tooltip="${escapeHtml(t("Close (Esc)", "Đóng (Esc)"))}" aria-label="${escapeHtml(
      t("Close (Esc)", "Đóng (Esc)"),
    )}"${disabled}>✕</button></div>` +
    `<nav class="ps-history-tabs">${tabs}</nav>` +
    `<div class="ps-history-body" data-history-body="${tab}">${body}</div>` +
    `</div></div>`
  );
}

// ---------------------------------------------------------------- controller

export interface HistoryDialogDeps {
  state: AppState;
  document?: Document;
  t?: T;
  showToast(text: string): void;
  errorText(error: unknown): string;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  applyRestoredRatingsMap(folder: string, map: Record<string, Record<string, unknown>>): void;
  getSessionSummary(): unknown;
  undoRedoRating(kind: "undo" | "redo"): unknown;
  /**
   * Resolves once the folder's rating saves on their way have ended, so that a snapshot (the
   * user's, or a restore's own safety one) holds the ratings just given.
   */
  waitForRatingSaves?(folder: string): Promise<void>;
  now?(): number;
  /** Subscribes to a desktop event; answers how to end the subscription. */
  listen?: typeof listenAppEvent;
  commands?: Partial<{
    listHistorySnapshots: typeof listHistorySnapshots;
    createFolderHistorySnapshot: typeof createFolderHistorySnapshot;
    deleteHistorySnapshot: typeof deleteHistorySnapshot;
    restoreHistorySnapshot: typeof restoreHistorySnapshot;
    inspectXmpRecovery: typeof inspectXmpRecovery;
    reapplyRatingsToXmp: typeof reapplyRatingsToXmp;
    restoreXmpFromBak: typeof restoreXmpFromBak;
  }>;
}

export function createHistoryDialog(deps: HistoryDialogDeps) {
  const state = deps.state;
  const doc = () => deps.document ?? globalThis.document;
  const t: T = deps.t ?? ((en, vi) => (state.uiLang === "en" ? en : vi));
  const now = deps.now ?? (() => Date.now());
  const cmd = {
    listHistorySnapshots,
    createFolderHistorySnapshot,
    deleteHistorySnapshot,
    restoreHistorySnapshot,
    inspectXmpRecovery,
    reapplyRatingsToXmp,
    restoreXmpFromBak,
    ...deps.commands,
  };
  let escapeListener: ((event: KeyboardEvent) => void) | null = null;
  const listen = deps.listen ?? listenAppEvent;
  let restoring = false;
  let restoreProgress: { done: number; total: number; finishing?: boolean } | null = null;
  // The label being typed survives the redraws of the dialog; a saved snapshot clears it.
  let typedLabel = "";

  const folder = () => state.activeFolder;

  function render(): void {
    const host = doc().getElementById("tavo-history-modal-host");
    if (escapeListener) {
      doc().removeEventListener("keydown", escapeListener, true);
      escapeListener = null;
    }
    if (!host) return;
    if (state.historyOpen) {
      try {
        state.historySessionSummary = deps.getSessionSummary();
      } catch {
        // The counters stay as they were.
      }
    }
    host.innerHTML = renderHistoryDialog(state, { busy: state.historyBusy, hasFolder: Boolean(folder()), restoring, restoreProgress });
    if (!state.historyOpen) return;
    const input = host.querySelector<HTMLInputElement>("#history-snap-label-input");
    if (input) {
      input.value = typedLabel;
      input.addEventListener("input", () => (typedLabel = input.value));
    }
    escapeListener = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
      close();
    };
    doc().addEventListener("keydown", escapeListener, true);
    const backdrop = host.querySelector<HTMLElement>("#history-modal-backdrop");
    backdrop?.addEventListener("click", onClick);
    // Typing a label must not reach the cull shortcuts.
    input?.addEventListener("keydown", (event) => {
      if (event.key === "Escape") return;
      event.stopPropagation();
      if (event.key === "Enter") void saveSnapshot();
    });
  }

  /** Runs one desktop action: nothing without a folder or while another runs; its failure is a notice. */
  async function guarded(failEn: string, failVi: string, work: (folder: string) => Promise<void>): Promise<void> {
    const f = folder();
    if (!f || state.historyBusy) return;
    state.historyBusy = true;
    render();
    try {
      await work(f);
    } catch (error) {
      deps.showToast(`${t(failEn, failVi)}: ${deps.errorText(error)}`);
    } finally {
      state.historyBusy = false;
      render();
    }
  }

  const sameFolder = (f: string) => pathKey(folder()) === pathKey(f);

  async function listSnapshots(f: string): Promise<void> {
    const list = await cmd.listHistorySnapshots(f);
    if (sameFolder(f)) state.historySnapshots = Array.isArray(list) ? list : [];
  }

  async function inspect(f: string): Promise<void> {
    const answer = await cmd.inspectXmpRecovery(f).catch(() => null);
    if (sameFolder(f)) state.historyXmpStatus = answer && typeof answer === "object" ? answer : null;
  }

  async function refreshAll(): Promise<void> {
    const f = folder();
    if (!f) {
      state.historySnapshots = [];
      state.historyXmpStatus = null;
      render();
      return;
    }
    const [list, inspection] = await Promise.allSettled([cmd.listHistorySnapshots(f), cmd.inspectXmpRecovery(f)]);
    if (!sameFolder(f)) return;
    if (list.status === "fulfilled") {
      state.historySnapshots = Array.isArray(list.value) ? list.value : [];
    } else {
      deps.showToast(fill(t("Could not load history: {error}", "Không tải được lịch sử: {error}"), { error: deps.errorText(list.reason) }));
    }
    state.historyXmpStatus = inspection.status === "fulfilled" && inspection.value && typeof inspection.value === "object" ? inspection.value : null;
    render();
  }

  function open(tab?: string): void {
    state.historyOpen = true;
    if (tab) state.historyTab = tab;
    state.historyRestoreTargetId = "";
    state.historyConfirmBak = false;
    render();
    void refreshAll();
  }

  function close(): void {
    state.historyOpen = false;
    state.historyRestoreTargetId = "";
    state.historyConfirmBak = false;
    render();
  }

  async function saveSnapshot(): Promise<void> {
    const label = typedLabel.trim() || t("Manual checkpoint", "Mốc lưu thủ công");
    await guarded("Could not save snapshot", "Không lưu được mốc", async (f) => {
      await deps.waitForRatingSaves?.(f);
      await cmd.createFolderHistorySnapshot(f, { kind: "manual", label, includeRecipes: true });
      typedLabel = "";
      await listSnapshots(f);
      deps.showToast(t("Saved snapshot", "Đã lưu mốc lịch sử mới"));
    });
  }

  async function confirmRestore(id: string): Promise<void> {
    const sync = state.historySyncXmp !== false;
    await guarded("Restore failed", "Khôi phục lỗi", async (f) => {
      // The desktop reports the sidecar step photo by photo; the line shows it until the end.
      restoring = true;
      restoreProgress = null;
      const stop = await listen("history-restore-progress", (event) => {
        const p = event?.payload as { done?: unknown; total?: unknown } | null;
        const done = Number(p?.done);
        const total = Number(p?.total);
        if (!restoring || !Number.isFinite(done) || !Number.isFinite(total) || total <= 0) return;
        restoreProgress = { done, total };
        const line = doc().querySelector("[data-history-restore-progress]");
        if (line) line.textContent = restoreProgressText(t, restoreProgress);
      }).catch(() => null);
      render();
      let answer: { ratings?: unknown; xmp_written?: unknown } | null;
      try {
        try {
          await deps.waitForRatingSaves?.(f);
          answer = (await cmd.restoreHistorySnapshot(f, id, {
            restoreRatings: true,
            restoreRecipes: state.historyRestoreScope !== "ratings",
            syncRatingsToXmp: sync,
          })) as { ratings?: unknown; xmp_written?: unknown } | null;
        } finally {
          stop?.();
        }
        // The desktop's part is done; the line says what the window still does until the end.
        restoreProgress = { done: 0, total: 0, finishing: true };
        const line = doc().querySelector("[data-history-restore-progress]");
        if (line) line.textContent = restoreProgressText(t, restoreProgress);
        const ratings = answer?.ratings;
        if (ratings && typeof ratings === "object" && !Array.isArray(ratings)) deps.applyRestoredRatingsMap(f, ratings as Record<string, Record<string, unknown>>);
        await listSnapshots(f);
        await inspect(f);
      } finally {
        restoring = false;
        restoreProgress = null;
      }
      state.historyRestoreTargetId = "";
      // The restored ratings are on the photos now.
      deps.changed("photos", "filterVersion");
      let text = t("Restored snapshot", "Đã khôi phục mốc lịch sử");
      if (sync) text += fill(t(" · synced {xmp_written} .XMP", " · đã đồng bộ {xmp_written} .XMP"), { xmp_written: numberOr(answer?.xmp_written, 0) });
      deps.showToast(text);
    });
  }

  function onClick(event: Event): void {
    const backdrop = event.currentTarget as HTMLElement;
    const target = event.target as HTMLElement;
    if (target === backdrop) return close();
    const el = target.closest?.<HTMLButtonElement>("button");
    if (!el || el.disabled) return;
    const attr = (name: string) => el.getAttribute(name);
    if (el.id === "btn-history-close") return close();
    if (el.hasAttribute("data-history-tab")) {
      state.historyTab = attr("data-history-tab") ?? "snapshots";
      state.historyConfirmBak = false;
      render();
      if (state.historyTab === "xmp" && !state.historyXmpStatus) {
        void guarded("XMP scan failed", "Quét XMP lỗi", async (f) => inspect(f));
      }
      return;
    }
    if (el.hasAttribute("data-history-create")) return void saveSnapshot();
    if (el.hasAttribute("data-history-expand")) {
      const id = attr("data-history-expand") ?? "";
      state.historyRestoreTargetId = state.historyRestoreTargetId === id ? "" : id;
      const snap = (state.historySnapshots as HistorySnapshotSummary[]).find((s) => String(s?.id) === id);
      if (state.historyRestoreTargetId && !snap?.has_recipes) state.historyRestoreScope = "ratings";
      return render();
    }
    if (el.hasAttribute("data-history-delete")) {
      const id = attr("data-history-delete") ?? "";
      void guarded("Delete failed", "Xoá mốc lỗi", async (f) => {
        await cmd.deleteHistorySnapshot(f, id);
        if (state.historyRestoreTargetId === id) state.historyRestoreTargetId = "";
        await listSnapshots(f);
      });
      return;
    }
    if (el.hasAttribute("data-history-sync-xmp")) {
      state.historySyncXmp = !(state.historySyncXmp !== false);
      return render();
    }
    if (el.hasAttribute("data-history-cancel-restore")) {
      state.historyRestoreTargetId = "";
      return render();
    }
    if (el.hasAttribute("data-history-confirm-restore")) return void confirmRestore(attr("data-history-confirm-restore") ?? "");
    if (el.hasAttribute("data-history-refresh-xmp")) {
      void guarded("XMP scan failed", "Quét XMP lỗi", async (f) => {
        const answer = await cmd.inspectXmpRecovery(f);
        if (sameFolder(f)) state.historyXmpStatus = answer && typeof answer === "object" ? answer : null;
      });
      return;
    }
    if (el.hasAttribute("data-history-xmp-scope")) {
      state.historyXmpScope = attr("data-history-xmp-scope") === "all" ? "all" : "24h";
      return render();
    }
    if (el.hasAttribute("data-history-reapply-xmp")) {
      const minUpdatedMs = state.historyXmpScope === "all" ? null : now() - DAY_MS;
      void guarded("XMP write failed", "Ghi XMP lỗi", async (f) => {
        const answer = (await cmd.reapplyRatingsToXmp(f, { onlyChanged: true, minUpdatedMs })) as { written?: unknown } | null;
        await inspect(f);
        deps.showToast(
          fill(t("Wrote ratings to {written} .XMP files (color kept intact)", "Đã ghi lại Rating cho {written} file .XMP (giữ nguyên màu)"), {
            written: numberOr(answer?.written, 0),
          }),
        );
      });
      return;
    }
    if (el.hasAttribute("data-history-ask-bak")) {
      state.historyConfirmBak = true;
      return render();
    }
    if (el.hasAttribute("data-history-cancel-bak")) {
      state.historyConfirmBak = false;
      return render();
    }
    if (el.hasAttribute("data-history-confirm-bak")) {
      state.historyConfirmBak = false;
      void guarded("Backup restore failed", "Khôi phục .xmp.bak lỗi", async (f) => {
        const answer = (await cmd.restoreXmpFromBak(f)) as { written?: unknown } | null;
        await inspect(f);
        deps.showToast(
          fill(t("Restored {written} .XMP files from .xmp.bak", "Đã khôi phục {written} file .XMP từ .xmp.bak"), { written: numberOr(answer?.written, 0) }),
        );
      });
      return;
    }
    if (el.hasAttribute("data-history-undo-rating") || el.hasAttribute("data-history-redo-rating")) {
      void Promise.resolve(deps.undoRedoRating(el.hasAttribute("data-history-undo-rating") ? "undo" : "redo"))
        .catch(() => undefined)
        .then(() => render());
    }
  }

  return { open, close, render, refreshAll };
}

export type HistoryDialog = ReturnType<typeof createHistoryDialog>;
