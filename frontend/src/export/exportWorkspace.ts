// The export workspace: the saved workflows and recent runs on the left, the chain of the
// edited workflow (a draft copy) in the middle, the selected step's inspector on the right and
// the footer that saves, reverts, cancels and runs. A run goes to the desktop's
// `run_workflow_pipeline` over the open folder once every pending save of it has landed.

import "./exportWorkspace.css";
import { invokeNamed, isDesktopShell } from "../engine/bridge";
import { cancelWorkflowPipeline, pickFolder, runWorkflowPipeline } from "../engine/commands";
import { confirmDialog, type ConfirmOptions } from "../dialogs/confirmDialog";
import { lastSegment, pathKey } from "../core/paths";
import { bindSliderFields, renderSliderField } from "./sliderField";
import type { AppState, ChangeListener } from "../core/state";
import { pushExportHistory, type ExportHistoryEntry } from "../core/storage";
import { reportExportUsage } from "../engine/telemetry";
import { errorMessage, escapeHtml, fill, sanitizeColorLabel, asText } from "../core/text";
import type { Photo } from "../core/types";
import { runCountsText, storedHandoffText, storedRunLineText, workflowNameText, type RunCounts } from "../core/madeTexts";
import { COLOR_LABEL_ENTRIES, hasLocalPhotos, rawJpegPartners, withPartners } from "../core/vocabulary";
import {
  APPS,
  COLOR_SPACES,
  RENAME_TOKENS,
  RESIZE_MODES,
  SHARPEN_AMOUNTS,
  SHARPEN_TARGETS,
  STEP_CATALOGUE,
  STEP_GROUPS,
  applyWorkflowFilter,
  buildWorkflowConfig,
  describeWorkflowStep,
  effectiveParams,
  isBlockingWarning,
  newWorkflow,
  newWorkflowId,
  newWorkflowStep,
  renderRenamePattern,
  saveWorkflows,
  sortSteps,
  stepName,
  workflowHasDestination,
  workflowWarningTexts,
  type StepType,
  type Workflow,
  type WorkflowStep,
  type WorkflowWarning,
} from "../core/workflows";

const RAW_EXTENSIONS = ["ARW", "CR3", "CR2", "NEF", "RAF", "DNG", "ORF", "RW2"];

export interface ExportWorkspaceDeps {
  state: AppState;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  showToast(text: string): void;
  /** The open folder's photos as the cull toolbar filters and orders them. */
  filteredPhotos(): Photo[];
  /** Raised after photos left the open folder (the filtered lists must be made again). */
  bumpFilterVersion?(): void;
  /** Groups the open folder's photos into scenes again. */
  regroupScenes?(): void;
  confirm?(options: ConfirmOptions<never>): Promise<boolean>;
  /** Writes the folder's waiting automatic sidecars now. */
  flushAutoWriteXmp?(folder: string): Promise<void>;
  /** Resolves once the folder's metadata-edit save on its way has ended. */
  waitForMetadataSaves?(folder: string): Promise<void>;
  /** Resolves once the rating saves of these photos on their way have ended. */
  waitForRatingSaves?(folder: string, photoIds: string[]): Promise<void>;
  /** A photo's saved metadata edits, or null. */
  photoMetadataEdits?(folder: string, photo: Photo): unknown;
  runWorkflowPipeline?: typeof runWorkflowPipeline;
  cancelWorkflowPipeline?: typeof cancelWorkflowPipeline;
  pickFolder?: typeof pickFolder;
  revealInFinder?(path: string): Promise<unknown>;
  reportExportUsage?(exported: unknown): void;
  now?(): number;
}

type Result = Record<string, unknown>;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const copyOf = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
const count = (value: unknown) => {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? Math.round(n) : 0;
};

export function isRawPhoto(photo: Photo): boolean {
  return Boolean(photo.is_raw) || RAW_EXTENSIONS.includes(String(photo.ext ?? "").toUpperCase());
}

/** What a finished run's result says, in the words of the summary line and the history. */
export interface RunSummary {
  head: string;
  failures: string;
  fallbacks: string;
  handoff: string;
  refresh: string;
  failedCount: number;
  fallbackCount: number;
  handoffError: string;
}

/** The counts of a run's result its line shows. */
export function runCountsOf(result: Result): RunCounts {
  return {
    exported: count(result.exported_count),
    xmp: count(result.xmp_sidecars_written),
    metadata: count(result.metadata_written),
    moved: count(result.moved_to_trash_count),
    matched: count(result.matched_count),
  };
}

/** The fields of a run's result its line is made from, kept with the run so that the line
 * is made again in the language chosen when it is shown. */
export function storedRunResult(result: Result): Result {
  const kept: Result = {};
  for (const key of ["exported_count", "xmp_sidecars_written", "metadata_written", "moved_to_trash_count", "matched_count", "embedded_fallback_count"]) {
    if (key in result) kept[key] = result[key];
  }
  if (Array.isArray(result.failed)) kept.failed = result.failed.map(() => null);
  if (Array.isArray(result.embedded_fallback)) kept.embedded_fallback_count = result.embedded_fallback.length;
  else if (!("embedded_fallback_count" in kept) && typeof result.status === "string") kept.status = result.status;
  if (isPlainObject(result.handoff)) kept.handoff = result.handoff;
  return kept;
}

/** A recent run's line in the language chosen now. A run stored with its result is told
 * again from it; one stored as text only (before runs kept their result) has its known
 * parts put into that language, its other words left as they were. */
export function runLineText(entry: ExportHistoryEntry, lang: string): string {
  if (typeof entry.workflow === "string" && isPlainObject(entry.result)) {
    const s = summariseRun(workflowNameText(entry.workflow, lang), entry.result, lang);
    return s.head + s.failures + s.fallbacks + s.handoff;
  }
  return storedRunLineText(String(entry.summary ?? ""), lang);
}

/** Reads a run result into the texts of its summary (the workflow's name heads it). */
export function summariseRun(name: string, result: Result, lang: string): RunSummary {
  const t = (en: string, vi: string) => (lang === "en" ? en : vi);
  const failedCount = Array.isArray(result.failed) ? result.failed.length : 0;
  let fallbackCount = 0;
  if (Array.isArray(result.embedded_fallback)) fallbackCount = result.embedded_fallback.length;
  else if (count(result.embedded_fallback_count) > 0) fallbackCount = count(result.embedded_fallback_count);
  else {
    const match = /(\d+) ảnh dùng JPEG nhúng/.exec(typeof result.status === "string" ? result.status : "");
    fallbackCount = match ? Number(match[1]) : 0;
  }
  let handoffError = "";
  const handoff = result.handoff;
  if (isPlainObject(handoff) && handoff.ok === false) {
    handoffError =
      (typeof handoff.status === "string" && handoff.status && storedHandoffText(handoff.status, lang)) ||
      (typeof handoff.error === "string" && handoff.error) ||
      t("the app was not found", "không tìm thấy ứng dụng");
  }
  const moved = count(result.moved_to_trash_count);
  const head = `${name}: ${runCountsText(runCountsOf(result), lang)}`;
  const trashed = Array.isArray(result.trashed_paths) && result.trashed_paths.length > 0;
  return {
    head,
    failures: failedCount > 0 ? fill(t(" · {count} failed", " · {count} ảnh lỗi"), { count: failedCount }) : "",
    fallbacks:
      fallbackCount > 0
        ? fill(t(" · {count} from the camera's embedded JPEG (no colour applied)", " · {count} ảnh dùng JPEG nhúng (chưa áp màu)"), { count: fallbackCount })
        : "",
    handoff: handoffError ? fill(t(" · not opened in the app: {error}", " · không mở được trong app: {error}"), { error: handoffError }) : "",
    refresh: moved > 0 && !trashed ? t(" · reopen the project to refresh", " · mở lại dự án để cập nhật") : "",
    failedCount,
    fallbackCount,
    handoffError,
  };
}

/** Whether a history entry's destination can be shown: an absolute path that is not the default output folder. */
export function revealableDestination(destination: unknown): boolean {
  const path = typeof destination === "string" ? destination.replace(/\/+$/, "") : "";
  return path.startsWith("/") && !path.endsWith("/Tavo_Workflow_Output");
}

export function createExportWorkspace(deps: ExportWorkspaceDeps) {
  const state = deps.state;
  const ui = () => state.workflowUi;
  const t = (en: string, vi: string) => (state.uiLang === "en" ? en : vi);
  const confirm = deps.confirm ?? ((options: ConfirmOptions<never>) => confirmDialog(options));
  const run = deps.runWorkflowPipeline ?? runWorkflowPipeline;
  const cancel = deps.cancelWorkflowPipeline ?? cancelWorkflowPipeline;
  const chooseFolder = deps.pickFolder ?? pickFolder;
  const reveal =
    deps.revealInFinder ?? ((path: string) => (isDesktopShell() ? invokeNamed("reveal_in_finder", { path }) : Promise.resolve(null)));
  const reportUsage = deps.reportExportUsage ?? reportExportUsage;
  const now = deps.now ?? (() => Date.now());
  let host: HTMLElement | null = null;

  // ------------------------------------------------------------------ model

  const draft = () => state.workflowDraft;
  const savedOf = (id: string) => state.workflows.find((w) => w.id === id) ?? null;

  function isDirty(): boolean {
    const d = draft();
    if (!d) return false;
    const saved = savedOf(d.id);
    return !saved || JSON.stringify(saved) !== JSON.stringify(d);
  }

  /** "selection" or "filter"; a stored "selection" with nothing selected becomes "filter". */
  function exportSource(): "selection" | "filter" {
    const selected = state.selectedPhotoIds.length;
    let source = state.exportSource ?? (selected > 1 ? "selection" : "filter");
    if (source === "selection" && selected === 0) {
      source = "filter";
      if (state.exportSource === "selection") state.exportSource = "filter";
    }
    return source;
  }

  // The derived lists are kept until what they are made of changes: a keystroke in a field
  // repaints the counts without filtering a 10,000-photo folder again.
  let selectedMemo: { filtered: Photo[]; ids: string[]; length: number; out: Photo[] } | null = null;
  let runMemo: { source: Photo[]; filter: string; version: number; out: Photo[] } | null = null;

  function selectedPhotos(): Photo[] {
    const filtered = deps.filteredPhotos();
    const chosen = state.selectedPhotoIds;
    if (selectedMemo && selectedMemo.filtered === filtered && selectedMemo.ids === chosen && selectedMemo.length === chosen.length) return selectedMemo.out;
    const ids = new Set(chosen);
    const out = filtered.filter((p) => ids.has(p.id));
    selectedMemo = { filtered, ids: chosen, length: chosen.length, out };
    return out;
  }

  function getExportPhotos(): Photo[] {
    return exportSource() === "selection" ? selectedPhotos() : deps.filteredPhotos();
  }

  /** The export source's photos after the workflow's filter step. */
  function runPhotos(workflow: Workflow | null = draft()): Photo[] {
    if (!workflow) return [];
    const source = getExportPhotos();
    const step = workflow.steps.find((s) => s.type === "filter");
    const filter = step ? JSON.stringify(effectiveParams(step)) : "";
    // Ratings change in place, so the data version is part of the key.
    if (runMemo && runMemo.source === source && runMemo.filter === filter && runMemo.version === state.filterVersion) return runMemo.out;
    const out = applyWorkflowFilter(workflow, source);
    runMemo = { source, filter, version: state.filterVersion, out };
    return out;
  }

  /** The warnings of a workflow: they depend on its steps only, never on the photos. */
  function warningsOf(workflow: Workflow): WorkflowWarning[] {
    return buildWorkflowConfig(workflow, [], { autoWriteRatings: state.settings.autoWriteRatings }).warnings;
  }

  function configOf(workflow: Workflow, photos: Photo[]) {
    const folder = state.activeFolder;
    return buildWorkflowConfig(workflow, photos, {
      edits: deps.photoMetadataEdits ? (p) => deps.photoMetadataEdits!(folder, p) : undefined,
      autoWriteRatings: state.settings.autoWriteRatings,
      autoWriteColor: state.settings.autoWriteColor,
    });
  }

  /** Whether a saved workflow shows the warning icon (judged without photos). */
  function listWarned(workflow: Workflow): boolean {
    return !workflowHasDestination(workflow) || warningsOf(workflow).some(isBlockingWarning);
  }

  function selectedStep(): WorkflowStep | null {
    const d = draft();
    const id = ui().selectedStepId;
    return d && id !== "source" ? (d.steps.find((s) => s.id === id) ?? null) : null;
  }

  // ------------------------------------------------------------------ markup

  const btn = (attrs: string, label: string, extra = "") => `<button type="button" ${attrs}${extra}>${escapeHtml(label)}</button>`;
  const note = (en: string, vi: string) => `<p class="ps-wf-note">${escapeHtml(t(en, vi))}</p>`;

  function listHtml(): string {
    const groups: string[] = [];
    const byGroup = new Map<string, Workflow[]>();
    for (const w of state.workflows) {
      const g = w.group ?? "";
      if (!byGroup.has(g)) {
        byGroup.set(g, []);
        groups.push(g);
      }
      byGroup.get(g)!.push(w);
    }
    let html = `<div class="ps-wf-list-head"><h2>${escapeHtml("Workflows")}</h2>${btn(
      `class="ps-wf-icon-btn" data-wf-new data-tooltip="${escapeHtml(t("New workflow", "Workflow mới"))}" aria-label="${escapeHtml(t("New workflow", "Workflow mới"))}"`,
      "+",
    )}</div>`;
    for (const g of groups) {
      const list = byGroup.get(g)!;
      html += `<div class="ps-wf-group"><div class="ps-wf-group-title"><span>${escapeHtml(g || t("Ungrouped", "Chưa nhóm"))}</span><span class="ps-wf-group-count">${list.length}</span></div>`;
      for (const w of list) {
        const filter = w.steps.find((s) => s.type === "filter");
        const active = draft()?.id === w.id;
        const warn = listWarned(w);
        html +=
          `<button type="button" class="ps-wf-list-item${active ? " is-active" : ""}" data-wf-open="${escapeHtml(w.id)}">` +
          `<span class="ps-wf-list-name">${escapeHtml(workflowNameText(w.name, state.uiLang))}</span>` +
          `<span class="ps-wf-list-warn"${warn ? "" : " hidden"}>⚠</span>` +
          `<span class="ps-wf-list-summary">${escapeHtml(filter ? describeWorkflowStep(filter, state.uiLang) : t("All items", "Tất cả ảnh"))}</span>` +
          (workflowHasDestination(w) ? "" : `<span class="ps-wf-list-nodest">${escapeHtml(t("No destination", "Chưa có đích"))}</span>`) +
          `</button>`;
      }
      html += `</div>`;
    }
    html += `<div class="ps-wf-runs"><h3>${escapeHtml(t("Recent runs", "Lần chạy gần đây"))}</h3>`;
    if (state.exportHistory.length === 0) html += `<p class="ps-wf-runs-empty">${escapeHtml(t("No runs yet.", "Chưa chạy lần nào."))}</p>`;
    const format = new Intl.DateTimeFormat(state.uiLang === "en" ? "en-GB" : "vi-VN", { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
    state.exportHistory.forEach((entry, index) => {
      const at = Number(entry.at);
      html +=
        `<div class="ps-wf-run${entry.ok ? "" : " is-warning"}"><div class="ps-wf-run-head"><span class="ps-wf-run-mark">${entry.ok ? "✓" : "⚠"}</span>` +
        `<span class="ps-wf-run-summary">${escapeHtml(runLineText(entry, state.uiLang))}</span></div><div class="ps-wf-run-meta">` +
        `<span>${Number.isFinite(at) ? escapeHtml(format.format(new Date(at))) : ""}</span>` +
        (entry.project ? `<span>${escapeHtml(entry.project)}</span>` : "") +
        (count(entry.failedCount) > 0 ? `<span>${escapeHtml(fill(t("Failed: {count}", "Lỗi: {count}"), { count: count(entry.failedCount) }))}</span>` : "") +
        (revealableDestination(entry.destination) ? btn(`class="ps-wf-link" data-export-reveal="${index}"`, t("Show in the file manager", "Mở thư mục")) : "") +
        `</div></div>`;
    });
    return `${html}</div>`;
  }

  function warningsHtml(warnings: WorkflowWarning[]): string {
    const d = draft();
    if (!d) return "";
    return workflowWarningTexts(d, warnings, state.uiLang)
      .map((line) => `<div class="ps-wf-warning"><span class="ps-wf-warning-icon">⚠</span>${escapeHtml(line)}</div>`)
      .join("");
  }

  function canvasHtml(warnings: WorkflowWarning[]): string {
    const d = draft();
    if (!d) return `<div class="ps-wf-empty">${escapeHtml(t("Select a workflow to edit", "Chọn một workflow để sửa"))}</div>`;
    const u = ui();
    const source = exportSource();
    const connector = (at: number) => {
      let html = `<div class="ps-wf-connector">${btn(
        `class="ps-wf-add" data-wf-add-at="${at}" data-tooltip="${escapeHtml(t("Add step", "Thêm bước"))}" aria-label="${escapeHtml(t("Add step", "Thêm bước"))}"`,
        "+",
      )}`;
      if (u.addMenuAt === at) html += addMenuHtml();
      return `${html}</div>`;
    };
    let html =
      `<div class="ps-wf-head"><input type="text" class="ps-wf-name" data-wf-name value="${escapeHtml(workflowNameText(d.name, state.uiLang))}" aria-label="${escapeHtml(t("Name", "Tên"))}" />` +
      `<input type="text" class="ps-wf-group-input" data-wf-group value="${escapeHtml(d.group)}" placeholder="${escapeHtml(t("Group", "Nhóm"))}" aria-label="${escapeHtml(t("Group", "Nhóm"))}" />` +
      btn(`class="ps-wf-btn" data-wf-duplicate`, t("Duplicate", "Nhân bản")) +
      btn(`class="ps-wf-btn is-danger" data-wf-delete`, t("Delete workflow", "Xoá workflow")) +
      `</div><div class="ps-wf-chain">`;
    html +=
      `<div class="ps-wf-node ps-wf-source${u.selectedStepId === "source" ? " is-selected" : ""}" data-wf-select-step="source" role="button" tabindex="0">` +
      `<span class="ps-wf-node-name">${escapeHtml(t("Input source", "Nguồn ảnh"))}</span>` +
      `<span class="ps-wf-node-summary" data-wf-source-count>${escapeHtml(fill(t("{count} photos", "{count} ảnh"), { count: getExportPhotos().length }))}</span>` +
      `<span class="ps-wf-node-tag">${escapeHtml(source === "selection" ? t("selection", "đang chọn") : t("filter", "bộ lọc"))}</span></div>`;
    html += connector(0);
    d.steps.forEach((step, i) => {
      html +=
        `<div class="ps-wf-node${u.selectedStepId === step.id ? " is-selected" : ""}" data-wf-select-step="${escapeHtml(step.id)}" role="button" tabindex="0">` +
        `<span class="ps-wf-node-name">${escapeHtml(stepName(step.type, state.uiLang))}</span>` +
        `<strong class="ps-wf-node-summary">${escapeHtml(describeWorkflowStep(step, state.uiLang))}</strong>` +
        btn(
          `class="ps-wf-node-remove" data-wf-remove-step="${escapeHtml(step.id)}" data-tooltip="${escapeHtml(t("Remove step", "Xoá bước"))}" aria-label="${escapeHtml(t("Remove step", "Xoá bước"))}"`,
          "×",
        ) +
        `</div>`;
      html += connector(i + 1);
    });
    html += `<div class="ps-wf-warnings" data-wf-warnings>${warningsHtml(warnings)}</div></div>`;
    return html;
  }

  function addMenuHtml(): string {
    const d = draft();
    const present = new Set(d?.steps.map((s) => s.type) ?? []);
    let html = `<div class="ps-wf-add-menu" role="menu">`;
    for (const group of STEP_GROUPS) {
      const kinds = STEP_CATALOGUE.filter((k) => k.group === group.id && !present.has(k.type));
      if (kinds.length === 0) continue;
      html += `<div class="ps-wf-add-group"><div class="ps-wf-add-title">${escapeHtml(t(group.en, group.vi))}</div>`;
      for (const k of kinds) html += btn(`class="ps-wf-add-item" role="menuitem" data-wf-add-step="${k.type}"`, t(k.en, k.vi));
      html += `</div>`;
    }
    return `${html}</div>`;
  }

  // Inspector controls; each names the parameter it edits.
  function choiceRow(label: string, key: string, options: { value: string | number; label: string }[], current: unknown, disabled: (v: string | number) => boolean = () => false): string {
    return (
      `<div class="ps-wf-field"><span class="ps-wf-label">${escapeHtml(label)}</span><div class="ps-wf-choices">` +
      options
        .map((o) =>
          btn(
            `class="ps-wf-choice${String(o.value) === String(current) ? " is-active" : ""}" data-wf-set="${escapeHtml(key)}" data-wf-value="${escapeHtml(o.value)}"`,
            o.label,
            disabled(o.value) ? " disabled" : "",
          ),
        )
        .join("") +
      `</div></div>`
    );
  }
  function selectRow(label: string, key: string, options: { value: string | number; label: string }[], current: unknown): string {
    return (
      `<label class="ps-wf-field"><span class="ps-wf-label">${escapeHtml(label)}</span><select data-wf-param="${escapeHtml(key)}">` +
      options
        .map((o) => `<option value="${escapeHtml(o.value)}"${String(o.value) === String(current) ? " selected" : ""}>${escapeHtml(o.label)}</option>`)
        .join("") +
      `</select></label>`
    );
  }
  function checkRow(label: string, key: string, checked: boolean, attr = "data-wf-param"): string {
    return `<label class="ps-wf-check"><input type="checkbox" ${attr}="${escapeHtml(key)}"${checked ? " checked" : ""} /><span>${escapeHtml(label)}</span></label>`;
  }
  function textRow(label: string, key: string, value: unknown, placeholder = ""): string {
    return `<label class="ps-wf-field"><span class="ps-wf-label">${escapeHtml(label)}</span><input type="text" data-wf-param="${escapeHtml(key)}" value="${escapeHtml(
      value ?? "",
    )}" placeholder="${escapeHtml(placeholder)}" /></label>`;
  }
  function slider(key: string, label: string, min: number, max: number, step: number, unit: string, value: unknown, defaultValue: number): string {
    const n = Number(value);
    return renderSliderField({ id: key, label, min, max, step, unit, value: Number.isFinite(n) ? n : defaultValue, defaultValue });
  }

  function sourceInspector(): string {
    const source = exportSource();
    const selected = selectedPhotos().length;
    const filtered = deps.filteredPhotos().length;
    const items = runPhotos();
    const raw = items.filter(isRawPhoto).length;
    return (
      `<h3 class="ps-wf-insp-title">${escapeHtml(t("Input source", "Nguồn ảnh"))}</h3><div class="ps-wf-choices">` +
      btn(`class="ps-wf-choice${source === "selection" ? " is-active" : ""}" data-wf-source="selection"`, `${t("Selected", "Ảnh đang chọn")} (${selected})`, selected === 0 ? " disabled" : "") +
      btn(`class="ps-wf-choice${source === "filter" ? " is-active" : ""}" data-wf-source="filter"`, `${t("Filters", "Theo bộ lọc")} (${filtered})`) +
      `</div><dl class="ps-wf-counts"><dt>${escapeHtml(t("Items", "Số ảnh"))}</dt><dd data-wf-items-count>${items.length}</dd>` +
      `<dt>RAW</dt><dd data-wf-raw-count>${raw}</dd><dt>Non-RAW</dt><dd data-wf-nonraw-count>${items.length - raw}</dd></dl>` +
      (source === "selection"
        ? note("The photos selected in Cull, whatever the filters.", "Các ảnh đã chọn ở Lọc ảnh, không phụ thuộc bộ lọc.")
        : note("Narrow the photos with the filter bar above — the same filters as Cull.", "Thu hẹp ảnh bằng thanh lọc phía trên — chung bộ lọc với Lọc ảnh."))
    );
  }

  function renameExamples(step: WorkflowStep): string {
    const p = effectiveParams(step);
    const photos = runPhotos();
    if (photos.length === 0) return "—";
    const picks = photos.length > 2 ? [0, 1, photos.length - 1] : photos.map((_, i) => i);
    return picks
      .map((i) => {
        const photo = photos[i];
        if (!photo) return "";
        const name = renderRenamePattern(asText(p.pattern), photo, i, state.activeFolder, p.seq_start, p.seq_digits);
        return name || photo.stem || photo.file_name;
      })
      .join(", ");
  }

  function stepInspector(step: WorkflowStep): string {
    const p = effectiveParams(step);
    const kind = STEP_CATALOGUE.find((k) => k.type === step.type)!;
    let html = `<h3 class="ps-wf-insp-title"><span class="ps-wf-insp-icon ps-wf-icon-${step.type}" aria-hidden="true"></span>${escapeHtml(t(kind.en, kind.vi))}</h3>`;
    switch (step.type) {
      case "filter": {
        const colors = (Array.isArray(p.colors) ? p.colors : []).map(sanitizeColorLabel);
        html += selectRow(
          t("Minimum stars", "Số sao tối thiểu"),
          "min_stars",
          [
            { value: 0, label: t("Any", "Bất kỳ") },
            { value: 1, label: "≥ 1★" },
            { value: 2, label: "≥ 2★" },
            { value: 3, label: "≥ 3★" },
            { value: 4, label: "≥ 4★" },
            { value: 5, label: "5★" },
          ],
          Number(p.min_stars) || 0,
        );
        html += `<div class="ps-wf-field"><span class="ps-wf-label">${escapeHtml(t("Color labels (any)", "Nhãn màu (bất kỳ)"))}</span><div class="ps-wf-chips">`;
        for (const entry of COLOR_LABEL_ENTRIES.filter((e) => e.id !== "None")) {
          html += btn(
            `class="ps-wf-chip${colors.includes(entry.id as never) ? " is-active" : ""}" data-wf-toggle-color="${entry.id}" style="--swatch:${entry.color}"`,
            t(entry.en, entry.vi),
          );
        }
        html += `</div></div>`;
        break;
      }
      case "convert": {
        const format = asText(p.format || "JPEG");
        html += `<h4>${escapeHtml(t("File settings", "Tệp"))}</h4>`;
        html += choiceRow("", "format", [
          { value: "JPEG", label: "JPEG" },
          { value: "HEIC", label: "HEIC" },
          { value: "TIFF", label: "TIFF" },
          { value: "PNG", label: "PNG" },
          { value: "ORIGINAL", label: t("Original", "Gốc") },
        ], format);
        if (format === "ORIGINAL") {
          html += checkRow(t("Also copy paired RAW+JPG companion files", "Chép kèm file cùng cặp RAW+JPG"), "include_partners", Boolean(p.include_partners));
          html += note(
            "Copies original RAW/source files (and .xmp sidecars) untouched without re-encoding or stripping metadata. Resize, sharpening and watermark are skipped.",
            "Chép nguyên file RAW/file gốc (kèm sidecar .xmp), không mã hoá lại và không bỏ metadata. Bỏ qua đổi kích thước, làm nét và watermark.",
          );
          break;
        }
        html += selectRow(t("Color space", "Hệ màu"), "color_space", COLOR_SPACES.map((c) => ({ value: c.id, label: c.name })), p.color_space);
        if (format === "JPEG" || format === "HEIC") {
          html += slider("quality", t("Quality", "Chất lượng"), 50, 100, 1, "%", p.quality, 95);
          const limited = Number(p.limit_kb) > 0;
          html += checkRow(t("Limit file size", "Giới hạn dung lượng"), "limit", limited, "data-wf-limit");
          if (limited) html += slider("limit_kb", t("Max size", "Tối đa"), 100, 20000, 50, " KB", p.limit_kb, 2000);
        }
        if (format === "PNG" || format === "TIFF") {
          html += choiceRow(t("Bit depth", "Độ sâu màu"), "bit_depth", [
            { value: 8, label: "8-bit" },
            { value: 16, label: "16-bit" },
          ], Number(p.bit_depth) === 16 ? 16 : 8);
        }
        if (format === "TIFF") {
          html += choiceRow(t("Compression", "Nén"), "tiff_compression", [
            { value: "none", label: t("None", "Không") },
            { value: "lzw", label: "LZW" },
          ], p.tiff_compression);
        }
        html += `<h4>Metadata</h4>`;
        html += selectRow(t("Include", "Giữ lại"), "metadata_mode", [
          { value: "all", label: t("All metadata", "Toàn bộ") },
          { value: "all_except_camera", label: t("All except camera info", "Tất cả trừ thông tin máy ảnh") },
          { value: "copyright_contact", label: t("Copyright & contact only", "Chỉ bản quyền & liên hệ") },
          { value: "copyright", label: t("Copyright only", "Chỉ bản quyền") },
          { value: "none", label: t("None", "Không giữ") },
        ], p.metadata_mode);
        if (p.metadata_mode !== "none") html += checkRow(t("Remove location info", "Bỏ thông tin vị trí (GPS)"), "remove_location", Boolean(p.remove_location));
        break;
      }
      case "resize": {
        const mode = RESIZE_MODES.find((m) => m.id === p.mode) ?? RESIZE_MODES[0];
        html += selectRow(t("Resize to fit", "Đổi theo"), "mode", RESIZE_MODES.map((m) => ({ value: m.id, label: t(m.en, m.vi) })), mode.id);
        html += slider("value", t("Size", "Kích thước"), mode.min, mode.max, mode.step, mode.unit, p.value, mode.id === "megapixels" ? 12 : mode.id === "percent" ? 50 : 2048);
        html += checkRow(t("Don't enlarge", "Không phóng to ảnh nhỏ"), "dont_enlarge", p.dont_enlarge !== false);
        html += slider("ppi", t("Resolution", "Độ phân giải"), 72, 600, 1, " ppi", p.ppi, 300);
        break;
      }
      case "sharpen":
        html += choiceRow(t("Sharpen for", "Làm nét cho"), "target", SHARPEN_TARGETS.map((s) => ({ value: s.id, label: t(s.en, s.vi) })), p.target);
        html += choiceRow(t("Amount", "Mức"), "amount", SHARPEN_AMOUNTS.map((s) => ({ value: s.id, label: t(s.en, s.vi) })), p.amount);
        html += note("Applied after resizing, scaled to the output size.", "Áp sau khi đổi kích thước, theo kích thước ảnh xuất.");
        break;
      case "watermark":
        html += textRow(t("Text", "Nội dung"), "text", p.text, "© Tavo Raw");
        html += selectRow(t("Position", "Vị trí"), "position", [
          { value: "bottom_right", label: t("Bottom right", "Góc dưới phải") },
          { value: "bottom_left", label: t("Bottom left", "Góc dưới trái") },
          { value: "top_right", label: t("Top right", "Góc trên phải") },
          { value: "top_left", label: t("Top left", "Góc trên trái") },
          { value: "center", label: t("Center", "Giữa ảnh") },
        ], p.position);
        html += slider("opacity", t("Opacity", "Độ đậm"), 0, 1, 0.05, "", p.opacity, 0.75);
        html += slider("scale", t("Size", "Cỡ chữ"), 0.2, 4, 0.1, "×", p.scale, 1);
        break;
      case "rename":
        html += textRow(t("Pattern", "Mẫu tên"), "pattern", p.pattern);
        html += `<div class="ps-wf-chips">${RENAME_TOKENS.map((token) => btn(`class="ps-wf-chip" data-wf-insert-token="${escapeHtml(token)}"`, token)).join("")}</div>`;
        html += note(
          "{stem} = original filename without extension. The output file extension is added automatically.",
          "{stem} = tên tệp gốc không kèm đuôi. Đuôi tệp xuất được tự động gắn thêm.",
        );
        html += slider("seq_start", t("Sequence from", "Số bắt đầu"), 0, 9999, 1, "", p.seq_start, 1);
        html += slider("seq_digits", t("Digits", "Số chữ số"), 1, 8, 1, "", p.seq_digits, 4);
        html += `<div class="ps-wf-field"><span class="ps-wf-label">${escapeHtml(t("Examples", "Ví dụ"))}</span><span class="ps-wf-examples" data-wf-rename-examples>${escapeHtml(
          renameExamples(step),
        )}</span></div>`;
        break;
      case "folder":
        html += selectRow(t("Where", "Nơi lưu"), "mode", [
          { value: "subfolder", label: t("Subfolder of the project", "Thư mục con trong dự án") },
          { value: "path", label: t("Another folder", "Thư mục khác") },
        ], p.mode);
        if (p.mode === "path") {
          html += textRow(t("Folder", "Thư mục"), "path", p.path, "/Volumes/…");
          html += btn(`class="ps-wf-btn" data-wf-pick-folder`, t("Choose folder…", "Chọn thư mục…"));
        } else {
          html += textRow(t("Subfolder name", "Tên thư mục con"), "subfolder", p.subfolder, "01_Anh_Xuat");
        }
        break;
      case "open_app":
        html += selectRow(t("App", "Ứng dụng"), "app", APPS.map((a) => ({ value: a.id, label: a.name })), p.app);
        break;
      case "trash":
        html += note(
          "Moves the covered original files (and their .xmp) into the project's _Thung_Rac folder. Nothing is deleted; move them back any time.",
          "Chuyển các file gốc của lần chạy (kèm .xmp) vào thư mục _Thung_Rac của dự án. Không có gì bị xoá; có thể chuyển lại bất cứ lúc nào.",
        );
        break;
      case "culling_metadata":
        html += checkRow(t("Stars & color labels", "Sao & nhãn màu"), "write_ratings", p.write_ratings !== false);
        html += note(
          "Writes selected metadata to .xmp sidecars (Lightroom / Camera Raw) next to the originals; existing .xmp files are backed up as .xmp.bak.",
          "Ghi metadata đã chọn vào sidecar .xmp (Lightroom / Camera Raw) cạnh file gốc; file .xmp có sẵn được sao lưu thành .xmp.bak.",
        );
        break;
      case "exif_iptc":
        html += note(
          "Writes the EXIF corrections and IPTC saved in the File info panel to each photo's .xmp.",
          "Ghi các sửa EXIF và IPTC đã lưu ở bảng Thông tin tệp vào .xmp của từng ảnh.",
        );
        break;
      case "extract_jpeg":
        html += note(
          "Writes the camera's embedded JPEG (JPEG files are copied as is). Convert, resize and watermark are skipped.",
          "Xuất JPEG nhúng của máy ảnh (file JPEG được chép nguyên). Bỏ qua chuyển đổi, đổi kích thước và watermark.",
        );
        break;
    }
    html += btn(`class="ps-wf-btn is-danger" data-wf-remove-step="${escapeHtml(step.id)}"`, t("Remove step", "Xoá bước"));
    return html;
  }

  function runButtonState(photos: Photo[], warnings: WorkflowWarning[]): { text: string; disabled: boolean } {
    const u = ui();
    if (u.running) {
      return {
        text: u.progressTotal > 0 ? fill(t("Exporting… {done}/{total}", "Đang xuất… {done}/{total}"), { done: u.progressDone, total: u.progressTotal }) : t("Exporting…", "Đang xuất…"),
        disabled: true,
      };
    }
    return {
      text: fill(t("Run workflow ({count})", "Chạy workflow ({count})"), { count: photos.length }),
      disabled: photos.length === 0 || warnings.some(isBlockingWarning),
    };
  }

  function footerHtml(photos: Photo[], warnings: WorkflowWarning[]): string {
    const u = ui();
    const dirty = isDirty();
    const runState = runButtonState(photos, warnings);
    return (
      `<footer class="ps-wf-footer"><span class="ps-wf-dirty" data-wf-dirty${dirty ? "" : " hidden"}>${escapeHtml(t("Unsaved changes", "Có thay đổi chưa lưu"))}</span>` +
      checkRow(t("Confirm before running", "Hỏi lại trước khi chạy"), "confirm", u.confirmBeforeRun, "data-wf-confirm") +
      `<span class="ps-wf-footer-spacer"></span>` +
      btn(`class="ps-wf-btn" data-wf-revert`, t("Revert", "Hoàn tác"), dirty ? "" : " disabled") +
      btn(`class="ps-wf-btn" data-wf-save`, t("Save", "Lưu"), dirty ? "" : " disabled") +
      (u.running ? btn(`class="ps-wf-btn" data-wf-cancel`, u.cancelling ? t("Cancelling…", "Đang hủy…") : t("Cancel", "Hủy"), u.cancelling ? " disabled" : "") : "") +
      btn(`class="ps-wf-btn is-primary" data-wf-run`, runState.text, runState.disabled ? " disabled" : "") +
      `</footer>`
    );
  }

  function pageHtml(): string {
    if (state.photos.length === 0) {
      return (
        `<div class="ps-wf-page is-empty"><div class="ps-wf-card"><h2>${escapeHtml(t("Open a project first", "Hãy mở một dự án trước"))}</h2>` +
        `<p>${escapeHtml(t("Workflows run on the photos of the open project.", "Workflow chạy trên ảnh của dự án đang mở."))}</p></div></div>`
      );
    }
    const d = draft();
    const photos = runPhotos();
    const warnings = d ? warningsOf(d) : [];
    const step = selectedStep();
    const inspector = d ? (step ? stepInspector(step) : sourceInspector()) : "";
    return (
      `<div class="ps-wf-page"><aside class="ps-wf-list">${listHtml()}</aside>` +
      `<section class="ps-wf-canvas">${canvasHtml(warnings)}</section>` +
      `<aside class="ps-wf-inspector"><h2>Inspector</h2>${inspector}</aside>` +
      (d ? footerHtml(photos, warnings) : "") +
      `</div>`
    );
  }

  // ------------------------------------------------------------------ drawing

  function renderExport(target: HTMLElement): void {
    host = target;
    target.innerHTML = pageHtml();
    const page = target.querySelector<HTMLElement>(".ps-wf-page");
    if (page) bindPage(page);
  }

  /** The draft or its editing state changed: the page draws it again. */
  const draftChanged = () => deps.changed("workflowDraft", "workflowUi");

  /** Repaints what a field edit changes, without drawing the page again. */
  function refreshInPlace(): void {
    const page = host?.querySelector<HTMLElement>(".ps-wf-page");
    const d = draft();
    if (!page || !d) return;
    const photos = runPhotos();
    const warnings = warningsOf(d);
    const dirty = isDirty();
    const dirtyLabel = page.querySelector<HTMLElement>("[data-wf-dirty]");
    if (dirtyLabel) dirtyLabel.hidden = !dirty;
    for (const sel of ["[data-wf-revert]", "[data-wf-save]"]) {
      const b = page.querySelector<HTMLButtonElement>(sel);
      if (b) b.disabled = !dirty;
    }
    const items = page.querySelector("[data-wf-items-count]");
    if (items) {
      const raw = photos.filter(isRawPhoto).length;
      items.textContent = String(photos.length);
      const rawEl = page.querySelector("[data-wf-raw-count]");
      const nonRawEl = page.querySelector("[data-wf-nonraw-count]");
      if (rawEl) rawEl.textContent = String(raw);
      if (nonRawEl) nonRawEl.textContent = String(photos.length - raw);
    }
    const warningsEl = page.querySelector("[data-wf-warnings]");
    if (warningsEl) warningsEl.innerHTML = warningsHtml(warnings);
    const runButton = page.querySelector<HTMLButtonElement>(".ps-wf-footer [data-wf-run]");
    if (runButton) {
      const s = runButtonState(photos, warnings);
      runButton.textContent = s.text;
      runButton.disabled = s.disabled;
    }
    const listWarn = Array.from(page.querySelectorAll<HTMLElement>("[data-wf-open]")).find((el) => el.dataset.wfOpen === d.id);
    const warnIcon = listWarn?.querySelector<HTMLElement>(".ps-wf-list-warn");
    if (warnIcon) warnIcon.hidden = !listWarned(d);
    const step = selectedStep();
    if (step) {
      const node = Array.from(page.querySelectorAll<HTMLElement>("[data-wf-select-step]")).find((el) => el.dataset.wfSelectStep === step.id);
      const summary = node?.querySelector(".ps-wf-node-summary");
      if (summary) summary.textContent = describeWorkflowStep(step, state.uiLang);
      const examples = page.querySelector("[data-wf-rename-examples]");
      if (examples && step.type === "rename") examples.textContent = renameExamples(step);
    }
  }

  // ------------------------------------------------------------------ editing

  function setParam(key: string, value: unknown): void {
    const step = selectedStep();
    if (!step) return;
    step.params = effectiveParams(step);
    step.params[key] = value;
  }

  function openDraft(workflow: Workflow): void {
    state.workflowDraft = copyOf(workflow);
    ui().selectedStepId = "source";
    ui().addMenuAt = null;
  }

  async function discardGuard(): Promise<boolean> {
    if (!isDirty()) return true;
    return confirm({
      title: t("Discard unsaved changes?", "Bỏ thay đổi chưa lưu?"),
      message: t("The workflow has changes that are not saved.", "Workflow đang có thay đổi chưa lưu."),
      confirmLabel: t("Discard", "Bỏ thay đổi"),
      danger: true,
    });
  }

  async function onOpen(id: string): Promise<void> {
    if (draft()?.id === id) return;
    const workflow = savedOf(id);
    if (!workflow || !(await discardGuard())) return;
    openDraft(workflow);
    draftChanged();
  }

  /** Stores the list; only when that worked does it become the list in memory. */
  function store(next: Workflow[]): void {
    saveWorkflows(next, state.uiLang);
    state.workflows = next;
  }

  async function onNew(): Promise<void> {
    if (!(await discardGuard())) return;
    const workflow = newWorkflow(t("New workflow", "Workflow mới"));
    store([...state.workflows, workflow]);
    openDraft(workflow);
    deps.changed("workflows", "workflowDraft", "workflowUi");
  }

  function onDuplicate(): void {
    const d = draft();
    if (!d) return;
    const copy: Workflow = { ...copyOf(d), id: newWorkflowId(), name: `${workflowNameText(d.name, state.uiLang)} ${t("(copy)", "(bản sao)")}` };
    store([...state.workflows, copy]);
    openDraft(copy);
    deps.changed("workflows", "workflowDraft", "workflowUi");
  }

  async function onDelete(): Promise<void> {
    const d = draft();
    if (!d) return;
    const ok = await confirm({
      title: fill(t("Delete “{name}”?", "Xoá “{name}”?"), { name: workflowNameText(d.name, state.uiLang) }),
      message: t("The workflow is removed; photos are not touched.", "Workflow bị xoá; ảnh không bị ảnh hưởng."),
      confirmLabel: t("Delete", "Xoá"),
      danger: true,
    });
    if (!ok) return;
    store(state.workflows.filter((w) => w.id !== d.id));
    state.workflowDraft = null;
    if (state.workflows[0]) openDraft(state.workflows[0]);
    deps.changed("workflows", "workflowDraft", "workflowUi");
  }

  function onSave(): void {
    const d = draft();
    if (!d) return;
    const copy = copyOf(d);
    const exists = state.workflows.some((w) => w.id === d.id);
    store(exists ? state.workflows.map((w) => (w.id === d.id ? copy : w)) : [...state.workflows, copy]);
    deps.showToast(fill(t("Saved “{name}”", "Đã lưu “{name}”"), { name: workflowNameText(d.name, state.uiLang) }));
    deps.changed("workflows", "workflowDraft", "workflowUi");
  }

  function onRevert(): void {
    const d = draft();
    const saved = d ? savedOf(d.id) : null;
    if (!saved) return;
    const selected = ui().selectedStepId;
    openDraft(saved);
    if (saved.steps.some((s) => s.id === selected)) ui().selectedStepId = selected;
    draftChanged();
  }

  async function onPickFolder(): Promise<void> {
    const step = draft()?.steps.find((s) => s.type === "folder");
    if (!step) return;
    try {
      const path = await chooseFolder(t("Choose the output folder", "Chọn thư mục lưu ảnh xuất"));
      if (path) {
        step.params = effectiveParams(step);
        step.params.path = path;
      }
      draftChanged();
    } catch (error) {
      deps.showToast(errorMessage(error));
    }
  }

  async function onRevealFolder(path: string): Promise<void> {
    try {
      await reveal(path);
    } catch (error) {
      deps.showToast(errorMessage(error));
    }
  }

  function onSetSource(source: string): void {
    if (source !== "selection" && source !== "filter") return;
    state.exportSource = source;
    state.openFilterMenu = null;
    deps.changed("exportSource", "openFilterMenu");
  }

  function addStep(type: StepType): void {
    const d = draft();
    if (!d || d.steps.some((s) => s.type === type)) return;
    const step = newWorkflowStep(type);
    d.steps = sortSteps([...d.steps, step]);
    ui().addMenuAt = null;
    ui().selectedStepId = step.id;
    draftChanged();
  }

  function removeStep(id: string): void {
    const d = draft();
    if (!d) return;
    d.steps = d.steps.filter((s) => s.id !== id);
    ui().selectedStepId = "source";
    draftChanged();
  }

  // ------------------------------------------------------------------ page events

  function guarded(action: () => unknown): void {
    Promise.resolve()
      .then(action)
      .catch((error) => deps.showToast(errorMessage(error)));
  }

  function onClick(event: Event): void {
    const target = event.target as HTMLElement | null;
    const el = target?.closest?.<HTMLElement>(
      "[data-wf-open],[data-wf-source],[data-wf-new],[data-wf-duplicate],[data-wf-delete],[data-wf-save],[data-wf-revert],[data-wf-run],[data-wf-cancel],[data-export-reveal],[data-workspace-tab],[data-wf-add-at],[data-wf-add-step],[data-wf-remove-step],[data-wf-set],[data-wf-toggle-color],[data-wf-insert-token],[data-wf-pick-folder],[data-wf-select-step]",
    );
    if (!el || (el as HTMLButtonElement).disabled) return;
    const d = el.dataset;
    if (d.wfOpen !== undefined) return guarded(() => onOpen(d.wfOpen!));
    if (d.wfSource !== undefined) return onSetSource(d.wfSource);
    if (d.wfNew !== undefined) return guarded(onNew);
    if (d.wfDuplicate !== undefined) return guarded(onDuplicate);
    if (d.wfDelete !== undefined) return guarded(onDelete);
    if (d.wfSave !== undefined) return guarded(onSave);
    if (d.wfRevert !== undefined) return onRevert();
    if (d.wfRun !== undefined) return void runActiveWorkflow();
    if (d.wfCancel !== undefined) return void cancelWorkflowRun();
    if (d.exportReveal !== undefined) {
      const entry = state.exportHistory[Number(d.exportReveal)];
      if (entry) void onRevealFolder(entry.destination);
      return;
    }
    if (d.workspaceTab !== undefined) {
      const tab = Array.from(el.ownerDocument.querySelectorAll<HTMLElement>("[data-workspace-tab]")).find(
        (b) => b.dataset.workspaceTab === d.workspaceTab && !host?.contains(b),
      );
      tab?.click();
      return;
    }
    if (d.wfAddStep !== undefined) return addStep(d.wfAddStep as StepType);
    if (d.wfAddAt !== undefined) {
      const at = Number(d.wfAddAt);
      ui().addMenuAt = ui().addMenuAt === at ? null : at;
      return draftChanged();
    }
    if (d.wfRemoveStep !== undefined) {
      event.stopPropagation();
      return removeStep(d.wfRemoveStep);
    }
    if (d.wfSet !== undefined) {
      const raw = d.wfValue ?? "";
      setParam(d.wfSet, /^\d+$/.test(raw) ? Number(raw) : raw);
      return draftChanged();
    }
    if (d.wfToggleColor !== undefined) {
      const color = sanitizeColorLabel(d.wfToggleColor);
      const step = selectedStep();
      if (color === "None" || !step) return;
      const colors = (Array.isArray(effectiveParams(step).colors) ? (effectiveParams(step).colors as unknown[]) : []).map(sanitizeColorLabel);
      setParam("colors", colors.includes(color) ? colors.filter((c) => c !== color) : [...colors, color]);
      return draftChanged();
    }
    if (d.wfInsertToken !== undefined) {
      setParam("pattern", `${asText(effectiveParams(selectedStep() ?? { type: "rename", params: {} }).pattern)}${d.wfInsertToken}`);
      return draftChanged();
    }
    if (d.wfPickFolder !== undefined) return void onPickFolder();
    if (d.wfSelectStep !== undefined) {
      ui().selectedStepId = d.wfSelectStep;
      ui().addMenuAt = null;
      return draftChanged();
    }
  }

  /** A field's value as the draft stores it. */
  function fieldValue(input: HTMLInputElement | HTMLSelectElement): unknown {
    if (input instanceof HTMLInputElement && input.type === "checkbox") return input.checked;
    const value = input.value;
    if ((input instanceof HTMLSelectElement || input.type === "number") && /^\d+$/.test(value)) return Number(value);
    return value;
  }

  function onField(event: Event, committed: boolean): void {
    const input = event.target as HTMLInputElement | HTMLSelectElement | null;
    if (!input || input.closest(".ai-slider-base")) return;
    const d = draft();
    if (!d) return;
    const isText = input instanceof HTMLInputElement && input.type === "text";
    // Text fields act while typing; selects, check boxes and number fields once changed.
    if (isText === committed) return;
    const ds = input.dataset;
    if (ds.wfName !== undefined) d.name = input.value;
    else if (ds.wfGroup !== undefined) d.group = input.value;
    else if (ds.wfConfirm !== undefined) {
      ui().confirmBeforeRun = (input as HTMLInputElement).checked;
      return;
    } else if (ds.wfLimit !== undefined) {
      const step = selectedStep();
      if (!step) return;
      const current = Number(effectiveParams(step).limit_kb);
      setParam("limit_kb", (input as HTMLInputElement).checked ? (current > 0 ? current : 2000) : 0);
    } else if (ds.wfParam !== undefined) {
      const step = selectedStep();
      if (!step) return;
      const value = fieldValue(input);
      setParam(ds.wfParam, value);
      if (step.type === "resize" && ds.wfParam === "mode") setParam("value", value === "megapixels" ? 12 : value === "percent" ? 50 : 2048);
    } else return;
    if (committed) draftChanged();
    else refreshInPlace();
  }

  function bindPage(page: HTMLElement): void {
    page.addEventListener("click", onClick);
    page.addEventListener("input", (event) => onField(event, false));
    page.addEventListener("change", (event) => onField(event, true));
    page.addEventListener("keydown", (event) => {
      const el = (event.target as HTMLElement | null)?.closest?.<HTMLElement>("[data-wf-select-step]");
      if (el && (event.key === "Enter" || event.key === " ") && event.target === el) {
        event.preventDefault();
        el.click();
      }
    });
    bindSliderFields(page, (id, value, committed) => {
      setParam(id, value);
      if (committed) draftChanged();
      else refreshInPlace();
    });
  }

  // ------------------------------------------------------------------ the run

  function removeTrashed(folder: string, trashed: unknown): void {
    if (!Array.isArray(trashed) || trashed.length === 0 || pathKey(state.activeFolder) !== pathKey(folder)) return;
    const keys = new Set(trashed.map((p) => String(p ?? "").trim().normalize("NFC").toLowerCase()));
    const key = (p: Photo) => String(p.file_path ?? "").trim().normalize("NFC").toLowerCase();
    const removed = new Set(state.photos.filter((p) => keys.has(key(p))).map((p) => p.id));
    if (removed.size === 0) return;
    const before = deps.filteredPhotos();
    const activeIndex = before.findIndex((p) => p.id === state.selectedPhotoId);
    state.photos = state.photos.filter((p) => !removed.has(p.id));
    state.selectedPhotoIds = state.selectedPhotoIds.filter((id) => !removed.has(id));
    deps.regroupScenes?.();
    deps.bumpFilterVersion?.();
    if (removed.has(state.selectedPhotoId)) {
      const after = deps.filteredPhotos();
      const next = after[Math.min(Math.max(0, activeIndex), after.length - 1)];
      state.selectedPhotoId = next ? next.id : "";
    }
  }

  async function runActiveWorkflow(): Promise<void> {
    const d = draft();
    const u = ui();
    if (!d || u.running) return;
    let photos = runPhotos(d);
    if (photos.length === 0) {
      deps.showToast(t("No photos to run on: the current filters show none", "Không có ảnh để chạy: bộ lọc hiện tại không còn ảnh nào"));
      return;
    }
    const convert = d.steps.find((s) => s.type === "convert");
    const convertParams = convert ? effectiveParams(convert) : null;
    if (convertParams && convertParams.format === "ORIGINAL" && convertParams.include_partners && hasLocalPhotos(state.photos)) {
      photos = withPartners(photos, rawJpegPartners(state.photos));
    }
    const { config, warnings } = configOf(d, photos);
    const blocked: [WorkflowWarning[], string][] = [
      [["empty_folder"], t("Folder step is empty: enter a subfolder name or choose an output folder", "Bước Thư mục đang để trống: hãy nhập tên thư mục con hoặc chọn thư mục lưu")],
      [["empty_xmp_step"], t("Set culling metadata has no options checked", "Bước Ghi metadata lọc ảnh chưa chọn mục nào")],
      [["no_destination", "no_folder"], t("Add a Folder or Open in app step so the files have somewhere to go", "Thêm bước Thư mục hoặc Mở trong app để có nơi lưu ảnh")],
    ];
    for (const [codes, text] of blocked) {
      if (codes.some((c) => warnings.includes(c))) {
        deps.showToast(text);
        return;
      }
    }
    const name = workflowNameText(d.name, state.uiLang);
    if (u.confirmBeforeRun) {
      const ok = await confirm({
        title: fill(t("Run “{name}” on {count} photos?", "Chạy “{name}” cho {count} ảnh?"), { name, count: config.photo_paths.length }),
        message: d.steps.map((s) => stepName(s.type, state.uiLang)).join(" → "),
        confirmLabel: t("Run workflow", "Chạy workflow"),
        danger: d.steps.some((s) => s.type === "trash"),
      });
      if (!ok || u.running) return;
    }
    u.running = true;
    u.cancelling = false;
    u.progressDone = 0;
    u.progressTotal = photos.length;
    draftChanged();
    const folder = state.activeFolder;
    try {
      // A rating save that lands schedules its sidecar write, so the saves are awaited first
      // and the waiting sidecars written last: the run then sees every stored value.
      await deps.waitForRatingSaves?.(folder, photos.map((p) => p.id)).catch(() => undefined);
      await deps.waitForMetadataSaves?.(folder).catch(() => undefined);
      await deps.flushAutoWriteXmp?.(folder).catch(() => undefined);
      const answer = await run(folder, config, {}, {});
      const result: Result = isPlainObject(answer) ? answer : {};
      if (result.cancelled) {
        deps.showToast(
          state.uiLang === "en"
            ? fill("{name}: cancelled, {count} finished files kept", { name, count: count(result.exported_count) })
            : `${name}: ${typeof result.status === "string" && result.status ? result.status : "đã hủy"}`,
        );
        return;
      }
      reportUsage(result.exported_count);
      removeTrashed(folder, result.trashed_paths);
      const s = summariseRun(name, result, state.uiLang);
      const summary = s.head + s.failures + s.fallbacks + s.handoff;
      const destination = typeof result.destination_folder === "string" && result.destination_folder ? result.destination_folder : folder;
      state.lastWorkflowResult = { ...result, summary, fallbackCount: s.fallbackCount, handoffError: s.handoffError, destination_folder: destination };
      const entry: ExportHistoryEntry = {
        at: now(),
        project: lastSegment(folder),
        summary,
        workflow: d.name,
        result: storedRunResult(result),
        status: typeof result.status === "string" ? result.status : "",
        destination,
        ok: result.ok !== false && s.failedCount === 0 && s.fallbackCount === 0 && !s.handoffError,
        failedCount: s.failedCount,
        fallbackCount: s.fallbackCount,
        handoffError: s.handoffError,
      };
      state.exportHistory = pushExportHistory(state.exportHistory, entry);
      const status = typeof result.status === "string" ? result.status : "";
      deps.showToast((s.failedCount > 0 || s.fallbackCount > 0) && status ? `${name}: ${status}${s.refresh}` : summary + s.refresh);
    } catch (error) {
      deps.showToast(fill(t("Workflow failed: {error}", "Workflow lỗi: {error}"), { error: errorMessage(error) || t("unknown error", "lỗi không xác định") }));
    } finally {
      u.running = false;
      u.cancelling = false;
      u.progressDone = 0;
      u.progressTotal = 0;
      // A run ends with its result and history entry, and without the photos it moved to the Trash.
      deps.changed("workflowUi", "lastWorkflowResult", "exportHistory", "photos", "selectedPhotoIds", "selectedPhotoId", "filterVersion");
    }
  }

  async function cancelWorkflowRun(): Promise<void> {
    const u = ui();
    if (!u.running || u.cancelling) return;
    u.cancelling = true;
    draftChanged();
    try {
      await cancel();
    } catch (error) {
      u.cancelling = false;
      deps.showToast(errorMessage(error));
      draftChanged();
    }
  }

  function openFirstWorkflow(): void {
    if (!draft() && state.workflows[0]) openDraft(state.workflows[0]);
  }

  return {
    views: {
      renderExport: (target: HTMLElement) => renderExport(target),
      openFirstWorkflow,
    },
    renderExport,
    openFirstWorkflow,
    refreshInPlace,
    runActiveWorkflow,
    cancelWorkflowRun,
    getExportPhotos,
    exportSource,
    isDirty,
    onOpen,
    onNew,
    onDuplicate,
    onDelete,
    onSave,
    onRevert,
    onSetSource,
  };
}

export type ExportWorkspace = ReturnType<typeof createExportWorkspace>;
