// The screens around the client code filter: the bar in the dashboard, applying, selecting
// the matches, clearing, and the jump to the bar from another workspace and back.

import { clientCodeSummary, renderClientCodeSummary, type ClientCodeSummary } from "../core/clientCodes";
import { parseClientSelection } from "../engine/commands";
import type { AppState, Workspace, ChangeListener } from "../core/state";
import { errorMessage, escapeHtml, fill } from "../core/text";

export interface ClientCodeDeps {
  state: AppState;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  /** Draws a waiting redraw now. */
  flushRedraw?(): void;
  showToast(text: string): void;
  switchWorkspace(workspace: Workspace): void;
  openFolderInWorkspace(folder: string, workspace?: Workspace): Promise<boolean>;
  document?: Document;
}

/**
 * The match summary, kept until the photos, their data version, the codes or the open folder
 * change: the bar, the chip and the popover read it on every render.
 */
export function memoClientSummary(): (state: AppState) => ClientCodeSummary | null {
  let lastPhotos: unknown = null;
  let lastKey = "";
  let last: ClientCodeSummary | null = null;
  return (state) => {
    const key = JSON.stringify([state.filterVersion, state.photos.length, state.activeFolder, state.clientFilterCodes]);
    if (lastPhotos === state.photos && key === lastKey) return last;
    last = clientCodeSummary(state);
    lastPhotos = state.photos;
    lastKey = key;
    return last;
  };
}

export function createClientCodeScreens(deps: ClientCodeDeps) {
  const state = deps.state;
  const doc = () => deps.document ?? globalThis.document;
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);
  const summaryOf = memoClientSummary();
  const summary = () => summaryOf(state);

  /** The bar of the dashboard's main area: the field, the apply button and the summary. */
  function renderClientBar(): string {
    const vi = state.uiLang === "vi";
    const s = summary();
    return (
      `<div id="ps-project-tools-drawer" class="tavo-client-drawer${state.showProjectToolsDrawer ? "" : " is-hidden"}">` +
      `<div class="tavo-client-drawer-row">` +
      `<input type="text" id="inp-client-raw-codes" class="tavo-input" autocomplete="off" spellcheck="false" ` +
      `placeholder="${escapeHtml(t("Paste client photo codes (e.g. DSC_0341, 0412)...", "Dán mã ảnh khách gửi (VD: DSC_0341, 0412, 417)..."))}" ` +
      `value="${escapeHtml(state.clientRawText)}">` +
      `<button type="button" id="btn-apply-client-filter" class="tavo-client-btn is-primary">${escapeHtml(t("Filter Codes", "Lọc Mã Khách"))}</button>` +
      `</div>` +
      (s ? renderClientCodeSummary(s, vi) : "") +
      `</div>`
    );
  }

  function bindClientBar(root: ParentNode): void {
    const input = root.querySelector<HTMLInputElement>("#inp-client-raw-codes");
    input?.addEventListener("input", () => {
      state.clientRawText = input.value;
    });
    input?.addEventListener("keydown", (event) => {
      if (event.key !== "Enter") return;
      event.preventDefault();
      event.stopPropagation();
      void applyClientCodes();
    });
    root.querySelector("#btn-apply-client-filter")?.addEventListener("click", () => void applyClientCodes());
  }

  function firstOpenableProject() {
    const usable = (p: AppState["projects"][number] | undefined) => Boolean(p && !p.archived && p.root_folder);
    const active = state.projects.find((p) => p.id === state.activeProjectId);
    return usable(active) ? active! : state.projects.find(usable) ?? null;
  }

  async function applyClientCodes(): Promise<void> {
    const field = doc().getElementById("inp-client-raw-codes") as HTMLInputElement | null;
    const text = field ? field.value : state.clientRawText || "";
    state.clientRawText = text;
    state.clientRawQuery = text;
    let codes: string[];
    try {
      const parsed = await parseClientSelection(text);
      codes = Array.isArray(parsed) ? parsed.map(String) : [];
    } catch (error) {
      deps.showToast(fill(t("Could not read the list of photo codes: {message}", "Không đọc được danh sách mã ảnh: {message}"), { message: errorMessage(error) }));
      return;
    }
    state.clientFilterCodes = codes;
    if (!state.activeFolder) {
      const project = firstOpenableProject();
      if (project) await deps.openFolderInWorkspace(project.root_folder, "dashboard");
    }
    const s = summary();
    if (s?.hasFolder) {
      let message = fill(t("Found {found}/{total} codes", "Tìm thấy {found}/{total} mã"), {
        found: s.foundCodes.length,
        total: s.codes.length,
      });
      if (s.missingCodes.length) message += fill(t(", {missing} missing", ", thiếu {missing}"), { missing: s.missingCodes.length });
      deps.showToast(message);
    } else {
      deps.showToast(fill(t("Got {n} client codes", "Đã nhận {n} mã ảnh khách"), { n: codes.length }));
    }
    deps.changed("clientRawText", "clientRawQuery", "clientFilterCodes");
    if (state.clientCodeReturnWorkspace) returnFromClientCodeSearch();
  }

  function selectClientMatches(): void {
    const s = summary();
    if (!s || s.matchedIds.length === 0) return;
    const matched = new Set(s.matchedIds);
    const photos = state.photos.filter((p) => matched.has(p.id));
    const first = photos[0];
    if (!first) return;
    state.folderSwitcher = null;
    state.selectedPhotoIds = photos.map((p) => p.id);
    state.selectedPhotoId = first.id;
    state.cullViewMode = state.settings.defaultView || "scenes";
    if (state.activeWorkspace !== "cull") deps.switchWorkspace("cull");
    deps.changed("folderSwitcher", "selectedPhotoIds", "selectedPhotoId", "cullViewMode");
    deps.showToast(
      fill(
        t(
          "Selected {n} matching photos — press 1–5 to rate or 6–9 for color label",
          "Đã chọn {n} ảnh khớp mã khách — bấm 1–5 chấm sao hoặc 6–9 gắn nhãn màu",
        ),
        { n: photos.length },
      ),
    );
  }

  function clearClientCodes(): void {
    state.clientRawText = "";
    state.clientRawQuery = "";
    state.clientFilterCodes = [];
    state.folderSwitcher = null;
    deps.changed("clientRawText", "clientRawQuery", "clientFilterCodes", "folderSwitcher");
    deps.showToast(t("Cleared client code filter", "Đã xoá lọc mã ảnh khách"));
  }

  function clickTab(workspace: string): void {
    const tab = doc().getElementById(`tab-btn-${workspace}`);
    if (tab) tab.click();
    else deps.switchWorkspace(workspace as Workspace);
  }

  function focusClientCodeSearch(): void {
    const from = state.activeWorkspace;
    // The tab switch forgets any return target, so the target is set after it.
    if (from !== "dashboard") clickTab("dashboard");
    state.clientCodeReturnWorkspace = from === "dashboard" ? "" : from;
    state.showProjectToolsDrawer = true;
    state.projectShowTrash = false;
    deps.changed("clientCodeReturnWorkspace", "showProjectToolsDrawer", "projectShowTrash");
    // The field is focused in the drawn drawer, so the redraw cannot wait for its frame.
    deps.flushRedraw?.();
    const field = doc().getElementById("inp-client-raw-codes") as HTMLInputElement | null;
    field?.focus();
    field?.select();
  }

  function returnFromClientCodeSearch(): void {
    const target = state.clientCodeReturnWorkspace;
    state.clientCodeReturnWorkspace = "";
    if (target && state.activeWorkspace === "dashboard") clickTab(target);
  }

  // The summary's buttons appear in the bar and in the header popover alike.
  doc()?.addEventListener("click", (event) => {
    const target = event.target as HTMLElement | null;
    const button = target?.closest?.<HTMLButtonElement>("[data-client-pick-all], [data-client-filter-clear]");
    if (!button || button.disabled) return;
    if (button.hasAttribute("data-client-pick-all")) selectClientMatches();
    else clearClientCodes();
  });

  return {
    summary,
    renderClientBar,
    bindClientBar,
    applyClientCodes,
    selectClientMatches,
    clearClientCodes,
    focusClientCodeSearch,
    returnFromClientCodeSearch,
  };
}

export type ClientCodeScreens = ReturnType<typeof createClientCodeScreens>;
