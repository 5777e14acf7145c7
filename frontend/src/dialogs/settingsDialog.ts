// The settings dialog: the user's preferences in five sections, rebuilt at every render of the
// application while it is open. Its markup comes from the state alone; the wiring hands every
// click to the handlers, which change and store the preference.

import type { AppState, ChangeListener } from "../core/state";
import { escapeHtml } from "../core/text";
import { renderUpdateBlock, updateStateSnapshot, type UpdateState } from "./updates";
import "./dialogs.css";

export const SETTINGS_SECTIONS: { id: string; en: string; vi: string }[] = [
  { id: "general", en: "General", vi: "Chung" },
  { id: "shortcuts", en: "Keyboard shortcuts", vi: "Phím tắt" },
  { id: "assessments", en: "Assessments", vi: "Đánh giá" },
  { id: "project", en: "Opening a project", vi: "Mở dự án" },
  { id: "interface", en: "Interface", vi: "Giao diện" },
];

export interface SettingsRenderContext {
  /** Whether the usage statistics are on. */
  telemetryEnabled: boolean;
  update?: UpdateState;
}

type T = (en: string, vi: string) => string;

function block(title: string, body: string): string {
  return `<div class="ps-set-block"><h4>${escapeHtml(title)}</h4>${body}</div>`;
}

function note(text: string): string {
  return `<p class="ps-wf-note">${escapeHtml(text)}</p>`;
}

/** A switch: one button with a check mark, on or off. */
function toggle(key: string, on: boolean, label: string, attr = "data-setting-toggle"): string {
  return (
    `<button type="button" class="ps-set-option" ${attr}="${escapeHtml(key)}" aria-pressed="${on ? "true" : "false"}">` +
    `<span class="ps-dd-check${on ? " is-on" : ""}">${on ? "✓" : ""}</span><span>${escapeHtml(label)}</span></button>`
  );
}

/** A choice: one button per value with a radio mark; `labelHtml` is markup the dialog wrote itself. */
function choice(key: string, current: string, options: { value: string; labelHtml: string }[]): string {
  return options
    .map(
      (o) =>
        `<button type="button" class="ps-set-option" data-setting="${escapeHtml(key)}" data-value="${escapeHtml(o.value)}" aria-pressed="${o.value === current ? "true" : "false"}">` +
        `<span class="ps-set-radio${o.value === current ? " is-on" : ""}"></span><span>${o.labelHtml}</span></button>`,
    )
    .join("");
}

const plain = (text: string) => escapeHtml(text);
const keys = (...k: string[]) => k.map((key) => `<kbd>${escapeHtml(key)}</kbd>`).join(" ");

function generalSection(state: AppState, t: T, ctx: SettingsRenderContext): string {
  const s = state.settings;
  return (
    block(
      t("Ratings", "Chấm điểm"),
      toggle("autoAdvance", Boolean(state.autoAdvance), t("Move to the next photo after rating", "Tự động qua ảnh tiếp theo sau khi chấm sao")) +
        toggle("clearOnRepeat", Boolean(s.clearOnRepeat), t("Pressing the same star key again clears the stars", "Bấm lại đúng số sao hiện tại thì xoá sao")),
    ) +
    block(
      "Metadata",
      toggle(
        "autoWriteRatings",
        Boolean(s.autoWriteRatings),
        t("Automatically write stars, color labels and file info to .XMP sidecar files", "Tự động ghi sao, nhãn màu và thông tin ảnh vào tệp .XMP đi kèm"),
      ),
    ) +
    block(
      t("Language", "Ngôn ngữ"),
      choice("uiLang", state.uiLang === "en" ? "en" : "vi", [
        { value: "vi", labelHtml: plain("Tiếng Việt") },
        { value: "en", labelHtml: plain("English") },
      ]),
    ) +
    renderUpdateBlock(t, ctx.update ?? updateStateSnapshot()) +
    block(
      t("Anonymous Production Statistics", "Thống kê sản lượng không lưu danh tính"),
      toggle(
        "telemetry",
        ctx.telemetryEnabled,
        t("Share anonymous culling & export counters to improve performance", "Gửi số đếm phiên lọc & ảnh xuất ẩn danh để cải thiện hiệu năng"),
        "data-telemetry-toggle",
      ) +
        note(
          t(
            "Only daily integer totals (sessions, scanned, kept, exported) are sent. Zero filenames, folder paths, photos, or personal identifiers are ever collected.",
            "Chỉ gửi tổng số nguyên theo ngày (số phiên lọc, số ảnh quét, giữ lại, xuất). Tuyệt đối không thu thập tên file, đường dẫn thư mục, hình ảnh hay định danh cá nhân.",
          ),
        ),
    )
  );
}

function shortcutsSection(state: AppState, t: T): string {
  const ud = state.settings.navMode === "ud-photo";
  const navLabel = (photoKeys: string, sceneKeys: string) =>
    `${keys(...photoKeys.split(" "))} ${plain(t("photos", "đổi ảnh"))} · ${keys(...sceneKeys.split(" "))} ${plain(t("scenes", "đổi cảnh"))}`;
  const rows: [string, string][] = [
    [t("Previous / next photo", "Ảnh trước / sau"), ud ? keys("↑", "↓") : keys("←", "→")],
    [t("Previous / next scene", "Cảnh trước / sau"), ud ? keys("←", "→") : keys("↑", "↓")],
    [t("Star rating", "Chấm sao"), keys("1–5")],
    [t("Clear stars", "Xoá sao"), keys("0")],
    [t("Color label red / yellow / green / blue", "Nhãn màu đỏ / vàng / xanh lá / xanh dương"), keys("6", "7", "8", "9")],
    [t("Pick / reject / unflag (Cull); same key again clears", "Chọn / loại / bỏ cờ (Lọc ảnh); bấm lại để gỡ"), keys("P", "X", "U")],
    [t("Focus peaking", "Viền báo vùng nét"), keys("Shift", "P")],
    [t("Client code search; Enter filters and returns to Cull (Cull)", "Tìm mã ảnh khách; Enter lọc rồi quay lại (Lọc ảnh)"), keys("/")],
    [t("Grid / Scenes / Loupe / Compare (Cull)", "Lưới / Cảnh / Loupe / So sánh (Lọc ảnh)"), keys("G", "S", "E", "C")],
    [t("Undo / redo ratings (Cull)", "Hoàn tác / làm lại đánh giá (Lọc ảnh)"), `${keys("Ctrl", "Z")} · ${keys("Ctrl", "Shift", "Z")}`],
    [t("Select all shown / deselect (Cull)", "Chọn tất cả ảnh đang hiện / bỏ chọn (Lọc ảnh)"), `${keys("Ctrl", "A")} · ${keys("Esc")} ${keys("Ctrl", "D")}`],
    [t("Open Export", "Mở Xuất ảnh"), keys("Ctrl", "Shift", "E")],
    [t("Version history & restore", "Lịch sử phiên bản & khôi phục"), keys("Ctrl", "Shift", "H")],
    [t("Settings", "Cài đặt"), keys("Ctrl", ",")],
  ];
  return (
    block(
      t("Navigation", "Điều hướng"),
      choice("navMode", ud ? "ud-photo" : "lr-photo", [
        { value: "lr-photo", labelHtml: navLabel("← →", "↑ ↓") },
        { value: "ud-photo", labelHtml: navLabel("↑ ↓", "← →") },
      ]),
    ) +
    block(
      t("All shortcuts", "Tất cả phím tắt"),
      `<div class="ps-set-shortcuts">${rows.map(([text, k]) => `<span>${escapeHtml(text)}</span><span>${k}</span>`).join("")}</div>`,
    )
  );
}

function assessmentsSection(state: AppState, t: T): string {
  return block(
    t("Eye & focus badges", "Huy hiệu mắt & độ nét"),
    toggle("showFaceBoxes", state.showFaceBoxes !== false, t("Show badges under faces on the main photo", "Hiện huy hiệu dưới cằm trên ảnh chính")) +
      toggle("showCloseupBadges", Boolean(state.settings.showCloseupBadges), t("Show badges in the close-ups panel", "Hiện huy hiệu trong bảng cận cảnh")),
  );
}

function projectSection(state: AppState, t: T): string {
  const s = state.settings;
  return (
    block(
      t("Sort order", "Sắp xếp"),
      choice("defaultSort", s.defaultSort, [
        { value: "scene_rank", labelHtml: plain(t("AI rank", "Xếp hạng AI")) },
        { value: "capture", labelHtml: plain(t("Capture time", "Thời gian chụp")) },
        { value: "filename", labelHtml: plain(t("Filename", "Tên file")) },
      ]),
    ) +
    block(
      t("View", "Chế độ xem"),
      choice("defaultView", s.defaultView, [
        { value: "scenes", labelHtml: plain(t("Scenes", "Theo cảnh")) },
        { value: "loupe", labelHtml: plain("Loupe") },
        { value: "grid", labelHtml: plain(t("Grid", "Lưới")) },
      ]),
    )
  );
}

function interfaceSection(state: AppState, t: T): string {
  const s = state.settings;
  return (
    block(
      t("Thumbnail size", "Cỡ thumbnail"),
      choice("thumbSize", s.thumbSize, [
        { value: "small", labelHtml: plain(t("Small", "Nhỏ")) },
        { value: "medium", labelHtml: plain(t("Medium", "Vừa")) },
        { value: "large", labelHtml: plain(t("Large", "Lớn")) },
      ]),
    ) +
    block(
      t("Thumbnail information", "Thông tin trên thumbnail"),
      toggle("showFilenames", Boolean(s.showFilenames), t("Show filenames", "Hiện tên file")) +
        toggle("showThumbStars", Boolean(s.showThumbStars), t("Show star ratings", "Hiện số sao")) +
        toggle("showPhotoNumbers", Boolean(s.showPhotoNumbers), t("Show photo numbers", "Hiện số thứ tự ảnh")),
    ) +
    block(
      t("AI rank & assessment color", "Hạng AI & màu đánh giá"),
      choice("rankDisplay", s.rankDisplay, [
        { value: "full", labelHtml: plain(t("Full (color + rank number)", "Đầy đủ (màu + số hạng)")) },
        { value: "minimal", labelHtml: plain(t("Minimal (thin color bar)", "Tối giản (vạch màu mảnh)")) },
        { value: "hidden", labelHtml: plain(t("Hidden", "Ẩn")) },
      ]),
    )
  );
}

/** The dialog's markup; nothing while it is closed. */
export function renderSettingsDialog(state: AppState, ctx: SettingsRenderContext): string {
  if (!state.settingsOpen) return "";
  const t: T = (en, vi) => (state.uiLang === "en" ? en : vi);
  const section = SETTINGS_SECTIONS.some((s) => s.id === state.settingsSection) ? state.settingsSection : "general";
  const nav = SETTINGS_SECTIONS.map(
    (s) =>
      `<button type="button" data-settings-section="${s.id}"${s.id === section ? ' class="is-active" aria-current="true"' : ""}>${escapeHtml(t(s.en, s.vi))}</button>`,
  ).join("");
  const content =
    section === "shortcuts"
      ? shortcutsSection(state, t)
      : section === "assessments"
        ? assessmentsSection(state, t)
        : section === "project"
          ? projectSection(state, t)
          : section === "interface"
            ? interfaceSection(state, t)
            : generalSection(state, t, ctx);
  return (
    `<div id="settings-modal-backdrop" class="tavo-export-modal-backdrop">` +
    `<div class="ps-settings-card" role="dialog" aria-modal="true" aria-label="${escapeHtml(t("Settings", "Cài đặt"))}">` +
    `<div class="ps-settings-head"><h3>${escapeHtml(t("Settings", "Cài đặt"))}</h3>` +
    `<button type="button" id="btn-settings-close" class="ps-settings-close" data-tooltip="${escapeHtml(t("Close (Esc)", "Đóng (Esc)"))}" aria-label="${escapeHtml(
      t("Close (Esc)", "Đóng (Esc)"),
    )}">✕</button></div>` +
    `<div class="ps-settings-body"><nav class="ps-settings-nav">${nav}</nav><div class="ps-settings-content" data-settings-content="${section}">${content}</div></div>` +
    `</div></div>`
  );
}

export interface SettingsHandlers {
  onClose(): void;
  onSection(section: string): void;
  /** A choice gives its value; a switch gives nothing (the handler flips it). */
  onChange(key: string, value?: string): void;
  onToggleTelemetry(): void;
  onOtaCheck(): void;
  onOtaInstall(): void;
}

let escapeListener: { doc: Document; fn: (event: KeyboardEvent) => void } | null = null;

/** Wires the dialog after a render: Escape, the close button, the backdrop and every control. */
export function bindSettingsDialog(host: HTMLElement, state: AppState, handlers: SettingsHandlers): void {
  const doc = host.ownerDocument;
  if (escapeListener) {
    escapeListener.doc.removeEventListener("keydown", escapeListener.fn, true);
    escapeListener = null;
  }
  // A backdrop left outside the host (or one of a dialog that closed) would block the page.
  for (const stray of Array.from(doc.querySelectorAll("#settings-modal-backdrop"))) {
    if (!host.contains(stray) || !state.settingsOpen) stray.remove();
  }
  if (!state.settingsOpen) return;
  const fn = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
    handlers.onClose();
  };
  doc.addEventListener("keydown", fn, true);
  escapeListener = { doc, fn };
  const backdrop = host.querySelector<HTMLElement>("#settings-modal-backdrop");
  if (!backdrop) return;
  backdrop.addEventListener("click", (event) => {
    const target = event.target as HTMLElement;
    if (target === backdrop) return handlers.onClose();
    const el = target.closest?.<HTMLElement>("button");
    if (!el || !backdrop.contains(el) || (el as HTMLButtonElement).disabled) return;
    if (el.id === "btn-settings-close") return handlers.onClose();
    if (el.hasAttribute("data-settings-section")) return handlers.onSection(el.getAttribute("data-settings-section") ?? "general");
    if (el.hasAttribute("data-setting")) return handlers.onChange(el.getAttribute("data-setting") ?? "", el.getAttribute("data-value") ?? "");
    if (el.hasAttribute("data-setting-toggle")) return handlers.onChange(el.getAttribute("data-setting-toggle") ?? "");
    if (el.hasAttribute("data-telemetry-toggle")) return handlers.onToggleTelemetry();
    if (el.hasAttribute("data-ota-check")) return handlers.onOtaCheck();
    if (el.hasAttribute("data-ota-install")) return handlers.onOtaInstall();
  });
}

export interface SettingsDialogDeps {
  state: AppState;
  document?: Document;
  telemetryEnabled(): boolean;
  setTelemetryEnabled(value: boolean): Promise<unknown>;
  /** Applies and stores one preference, then renders the application. */
  applyChange(key: string, value?: string): void;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  checkForUpdate(options: { silent: boolean }): Promise<unknown>;
  installUpdate(): Promise<unknown>;
}

/** The settings dialog as the application uses it: `render` fills the host and wires it. */
export function createSettingsDialog(deps: SettingsDialogDeps) {
  const state = deps.state;
  const doc = () => deps.document ?? globalThis.document;

  function render(): void {
    const host = doc().getElementById("tavo-modal-host");
    if (!host) return;
    host.innerHTML = renderSettingsDialog(state, { telemetryEnabled: deps.telemetryEnabled() });
    bindSettingsDialog(host, state, handlers);
  }

  const handlers: SettingsHandlers = {
    onClose: () => {
      state.settingsOpen = false;
      deps.changed("settingsOpen");
    },
    onSection: (section) => {
      state.settingsSection = section;
      // Only the dialog changes.
      render();
    },
    onChange: (key, value) => deps.applyChange(key, value),
    onToggleTelemetry: () => {
      void deps.setTelemetryEnabled(!deps.telemetryEnabled()).then(render, render);
    },
    onOtaCheck: () => void deps.checkForUpdate({ silent: false }),
    onOtaInstall: () => void deps.installUpdate(),
  };

  return { render, handlers };
}
