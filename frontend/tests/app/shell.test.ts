import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applySettingChange, createShell, type Shell, type ShellActions, type ShellViews } from "../../src/app/shell";
import { createAppState, type AppState } from "../../src/core/state";
import { engineReachability, resetEngineReachability } from "../../src/engine/engine";
import { checkModelPack, resetModelPack } from "../../src/dialogs/modelPack";
import { resetUpdateState, scheduleStartupUpdateCheck, onUpdateStateChange, updateStateSnapshot } from "../../src/dialogs/updates";
import { readTelemetrySwitch, telemetryEnabled } from "../../src/engine/telemetry";
import type { Photo } from "../../src/core/types";
import { engineReply, engineRoutes, installFakeShell, type FakeShell } from "../support/fakeShell";
import { loadSkeleton } from "../support/shellDom";
import { projectsDoc } from "../fixtures/engineDocs";

let fake: FakeShell | null = null;

beforeEach(() => {
  loadSkeleton();
  resetEngineReachability();
  resetUpdateState();
  resetModelPack();
  vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
});

afterEach(() => {
  fake?.uninstall();
  fake = null;
  localStorage.clear();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function press(shell: Shell, init: KeyboardEventInit): void {
  shell.handleKeyDown(new KeyboardEvent("keydown", init));
}

type Recorded = { calls: [string, ...unknown[]][] };

function recordingActions(): ShellActions & Recorded {
  const calls: [string, ...unknown[]][] = [];
  const record =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push([name, ...args.map((a) => (a && typeof a === "object" && "id" in (a as object) ? (a as Photo).id : a))]);
    };
  return {
    calls,
    returnFromClientCodeSearch: record("returnFromClientCodeSearch"),
    focusClientCodeSearch: record("focusClientCodeSearch"),
    selectAllShown: record("selectAllShown"),
    clearMultiSelection: record("clearMultiSelection"),
    undo: record("undo"),
    redo: record("redo"),
    stepPhoto: record("stepPhoto"),
    stepScene: record("stepScene"),
    setStars: record("setStars"),
    setColorLabel: record("setColorLabel"),
    setPickFlag: record("setPickFlag"),
    openFolderWithAnalysis: (project, folder) => calls.push(["openFolderWithAnalysis", project.id, folder]),
    startScanWatch: record("startScanWatch"),
    runLocalAnalysis: record("runLocalAnalysis"),
    onFolderChanged: record("onFolderChanged"),
  };
}

function makeShell(setup: (state: AppState) => void = () => undefined, views: ShellViews = {}) {
  const state = createAppState();
  setup(state);
  const actions = recordingActions();
  const shell = createShell({ state, actions, views });
  return { shell, state, actions };
}

const key = (k: string, mods: Partial<KeyboardEventInit> = {}) => new KeyboardEvent("keydown", { key: k, cancelable: true, ...mods });

describe("page skeleton and render pass", () => {
  it("names the tabs in the stored language and marks the active workspace", () => {
    const { shell } = makeShell();
    shell.store.invalidate();
    const text = (id: string) => document.getElementById(id)!.textContent;
    expect([text("tab-label-dashboard"), text("tab-label-cull"), text("tab-label-export")]).toEqual(["Dự án", "Lọc ảnh", "Xuất ảnh"]);
    expect(document.getElementById("btn-header-settings")!.getAttribute("aria-label")).toBe("Cài đặt");
    expect(document.getElementById("tab-btn-dashboard")!.classList.contains("is-active")).toBe(true);
    expect(document.querySelector(".tavo-header-brand")!.classList.contains("is-active")).toBe(true);
    expect(document.getElementById("tavo-fullpage-workspace")!.style.display).toBe("block");
    expect(document.getElementById("tavo-editor-shell")!.style.display).toBe("none");

    localStorage.setItem("tavo_ui_lang", "en");
    const english = makeShell();
    english.shell.store.invalidate();
    expect([text("tab-label-dashboard"), text("tab-label-cull"), text("tab-label-export")]).toEqual(["Projects", "Cull", "Export"]);
    expect(document.getElementById("tab-btn-export")!.getAttribute("data-tooltip")).toBe("Export — files, .XMP sidecars & app hand-off (Ctrl+Shift+E)");
  });

  it("switches workspaces, ignores blend and draws each through its view", () => {
    const drawn: string[] = [];
    const { shell, state } = makeShell(undefined, {
      renderDashboard: () => drawn.push("dashboard"),
      renderExport: () => drawn.push("export"),
      renderCull: () => drawn.push("cull"),
      destroyVirtualLists: () => drawn.push("destroy"),
    });
    shell.switchWorkspace("blend");
    expect(state.activeWorkspace).toBe("dashboard");
    expect(drawn).toEqual([]);
    shell.switchWorkspace("cull");
    expect(state.activeWorkspace).toBe("cull");
    expect(document.getElementById("tavo-fullpage-workspace")!.hidden).toBe(true);
    expect(document.getElementById("tab-btn-cull")!.classList.contains("is-active")).toBe(true);
    shell.switchWorkspace("export");
    expect(drawn).toEqual(["cull", "destroy", "export"]);
  });

  it("on a frame clock draws the requests of one handler once, and only the parts named", () => {
    const frames: (() => void)[] = [];
    const drawn: string[] = [];
    const state = createAppState();
    state.activeWorkspace = "cull";
    const shell = createShell({
      state,
      requestFrame: (callback) => void frames.push(callback),
      views: {
        renderCull: () => drawn.push("cull"),
        renderCullToolbar: () => drawn.push("toolbar"),
        renderSettingsDialog: () => drawn.push("settings"),
      },
    });
    shell.store.invalidate();
    shell.switchWorkspace("cull");
    shell.store.invalidate();
    expect(drawn).toEqual([]);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(drawn).toEqual(["toolbar", "settings", "cull"]);
    drawn.length = 0;
    shell.store.invalidate(["toolbar"]);
    frames.shift()!();
    expect(drawn).toEqual(["toolbar"]);
    drawn.length = 0;
    shell.store.invalidate();
    shell.flushRedraw();
    expect(drawn).toEqual(["toolbar", "settings", "cull"]);
    // Auto-advance shows only in the toolbar and the settings: the photos are not drawn again.
    drawn.length = 0;
    applySettingChange(shell, "autoAdvance");
    frames.shift()!();
    expect(state.autoAdvance).toBe(true);
    expect(drawn).toEqual(["toolbar", "settings"]);
    expect(frames).toHaveLength(0);
  });

  it.each<[string, (state: AppState, shell: Shell) => void, string[]]>([
    ["Escape over an open filter menu", (s, shell) => ((s.openFilterMenu = "stars"), press(shell, { key: "Escape" })), ["toolbar"]],
    ["the grid key", (_s, shell) => press(shell, { key: "g" }), ["toolbar", "cull"]],
    ["Ctrl+, for the settings", (_s, shell) => press(shell, { key: ",", ctrlKey: true }), ["settings"]],
    ["a star filter", (s, shell) => ((s.cullFilters.stars = [3]), shell.store.changed("cullFilters")), ["toolbar", "header", "cull"]],
    ["the interface language", (_s, shell) => applySettingChange(shell, "uiLang", "en"), ["toolbar", "header", "settings", "cull"]],
    ["a toast", (s, shell) => shell.store.set({ toastText: "Saved" }), []],
  ])("draws for %s only the parts that show the changed fields", (_name, change, parts) => {
    const frames: (() => void)[] = [];
    const drawn: string[] = [];
    const state = createAppState();
    state.activeWorkspace = "cull";
    const shell = createShell({
      state,
      requestFrame: (callback) => void frames.push(callback),
      views: {
        renderCull: () => drawn.push("cull"),
        renderCullToolbar: () => drawn.push("toolbar"),
        renderHeaderFolderSwitcher: () => drawn.push("header"),
        renderSettingsDialog: () => drawn.push("settings"),
      },
    });
    shell.store.invalidate();
    shell.flushRedraw();
    drawn.length = 0;
    change(state, shell);
    while (frames.length) frames.shift()!();
    expect(drawn).toEqual(parts);
  });

  it("draws the workspace too when a draw finds the active photo gone from the shown list", () => {
    const drawn: string[] = [];
    const state = createAppState();
    state.activeWorkspace = "cull";
    state.photos = [{ id: "a", file_name: "a.jpg", stars: 1 }, { id: "b", file_name: "b.jpg", stars: 3 }];
    state.selectedPhotoId = "a";
    const shell = createShell({ state, views: { renderCull: () => drawn.push("cull"), renderCullToolbar: () => drawn.push("toolbar") } });
    shell.store.invalidate(["toolbar"]);
    expect(drawn).toEqual(["toolbar"]);
    // An eye pass's progress moves the list without a change of the filters (its menu is open).
    drawn.length = 0;
    state.cullFilters.stars = [3];
    state.filterVersion++;
    shell.store.changed("eyeIndex");
    expect(state.selectedPhotoId).toBe("b");
    expect(drawn).toEqual(["toolbar", "cull"]);
  });

  it("keeps the active photo among the shown ones and applies the interface classes", () => {
    const { shell, state } = makeShell((s) => {
      s.photos = [{ id: "a", file_name: "a.jpg", stars: 1 }, { id: "b", file_name: "b.jpg", stars: 3 }];
      s.cullFilters.stars = [3];
      s.selectedPhotoId = "a";
      s.selectedPhotoIds = ["a", "b"];
      s.settings.thumbSize = "large";
      s.settings.showThumbStars = false;
    });
    shell.store.invalidate();
    expect(state.selectedPhotoId).toBe("b");
    expect(state.selectedPhotoIds).toEqual(["b"]);
    expect(document.body.classList.contains("ps-thumb-large")).toBe(true);
    expect(document.body.classList.contains("ps-thumb-medium")).toBe(false);
    expect(document.body.classList.contains("ps-hide-thumb-stars")).toBe(true);
    expect(document.body.classList.contains("ps-rank-full")).toBe(true);
  });

  it("shows the toast for 2600 ms", () => {
    vi.useFakeTimers();
    const { shell, state } = makeShell();
    shell.showToast("Đã lưu");
    const toast = document.getElementById("tavo-status-toast")!;
    expect(state.toastText).toBe("Đã lưu");
    expect(toast.classList.contains("is-visible")).toBe(true);
    vi.advanceTimersByTime(2599);
    expect(toast.classList.contains("is-visible")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toast.classList.contains("is-visible")).toBe(false);
  });

  it("applies and stores settings changes", () => {
    const { shell, state } = makeShell();
    applySettingChange(shell, "uiLang", "en");
    expect(localStorage.getItem("tavo_ui_lang")).toBe("en");
    expect(document.getElementById("tab-label-cull")!.textContent).toBe("Cull");
    applySettingChange(shell, "showFilenames");
    applySettingChange(shell, "thumbSize", "small");
    expect(JSON.parse(localStorage.getItem("tavo_settings")!)).toMatchObject({ showFilenames: true, thumbSize: "small" });
    expect(document.body.classList.contains("ps-show-filenames")).toBe(true);
    applySettingChange(shell, "showFaceBoxes");
    expect(state.showFaceBoxes).toBe(false);
    expect(localStorage.getItem("tavo_show_face_boxes")).toBe("false");
    applySettingChange(shell, "autoAdvance", "ignored");
    expect(state.autoAdvance).toBe(true);
  });
});

describe("keyboard table", () => {
  const photos: Photo[] = [
    { id: "a", file_name: "a.jpg", stars: 1, color_label: "Yellow", pick_flag: 1 },
    { id: "b", file_name: "b.jpg", stars: 0, color_label: "None", pick_flag: 0 },
  ];
  const cull = (s: AppState) => {
    s.activeWorkspace = "cull";
    s.activeFolder = "/S";
    s.photos = photos.map((p) => ({ ...p }));
    s.selectedPhotoId = "a";
  };
  const dashboardWithFolder = (s: AppState) => {
    cull(s);
    s.activeWorkspace = "dashboard";
    s.dashboardSelectedFolder = "/S";
  };

  type Row = [string, (s: AppState) => void, KeyboardEvent, unknown[][], ((s: AppState) => unknown)?, unknown?];
  const rows: Row[] = [
    ["1 sets one star", cull, key("1"), [["setStars", "a", 1]]],
    ["1 again clears with clearOnRepeat", (s) => (cull(s), (s.settings.clearOnRepeat = true)), key("1"), [["setStars", "a", 0]]],
    ["0 clears the stars", cull, key("0"), [["setStars", "a", 0]]],
    ["7 on a yellow photo removes the label", cull, key("7"), [["setColorLabel", "a", "None"]]],
    ["9 sets blue", cull, key("9"), [["setColorLabel", "a", "Blue"]]],
    ["digits wait for the folder to load", (s) => (cull(s), (s.isLoadingFolder = true)), key("3"), []],
    ["digits rate in the dashboard's folder view", dashboardWithFolder, key("4"), [["setStars", "a", 4]]],
    ["digits in the dashboard without a folder do nothing", (s) => (cull(s), (s.activeWorkspace = "dashboard")), key("4"), []],
    ["digits of a folder not yet shown do nothing", (s) => (dashboardWithFolder(s), (s.activeFolder = "/Other")), key("4"), []],
    ["digits in the export workspace do nothing", (s) => (cull(s), (s.activeWorkspace = "export")), key("2"), []],
    ["Alt+digit does nothing", cull, key("2", { altKey: true }), []],
    ["P on a picked photo unflags it", cull, key("p"), [["setPickFlag", "a", 0]]],
    ["X rejects", cull, key("X"), [["setPickFlag", "a", -1]]],
    ["P in the dashboard does nothing", dashboardWithFolder, key("p"), []],
    ["Shift+P toggles focus peaking", cull, key("P", { shiftKey: true }), [], (s) => s.focusPeaking, true],
    ["G shows the grid", cull, key("g"), [], (s) => s.cullViewMode, "grid"],
    ["Enter in the grid returns to scenes", (s) => (cull(s), (s.cullViewMode = "grid")), key("Enter"), [], (s) => s.cullViewMode, "scenes"],
    ["ArrowRight steps photos", cull, key("ArrowRight"), [["stepPhoto", 1]]],
    ["ArrowUp steps scenes", cull, key("ArrowUp"), [["stepScene", -1]]],
    ["ArrowDown steps photos in ud-photo", (s) => (cull(s), (s.settings.navMode = "ud-photo")), key("ArrowDown"), [["stepPhoto", 1]]],
    ["ArrowLeft steps scenes in ud-photo", (s) => (cull(s), (s.settings.navMode = "ud-photo")), key("ArrowLeft"), [["stepScene", -1]]],
    ["] steps scenes", cull, key("]"), [["stepScene", 1]]],
    ["an arrow first drops the multi-selection", (s) => (cull(s), (s.selectedPhotoIds = ["a", "b"])), key("ArrowLeft"), [["stepPhoto", -1]], (s) => s.selectedPhotoIds, []],
    ["Ctrl+Z undoes", cull, key("z", { metaKey: true }), [["undo"]]],
    ["Ctrl+Shift+Z redoes", cull, key("Z", { ctrlKey: true, shiftKey: true }), [["redo"]]],
    ["Cmd+Y redoes", dashboardWithFolder, key("y", { metaKey: true }), [["redo"]]],
    ["Cmd+A selects all shown", cull, key("a", { metaKey: true }), [["selectAllShown"]]],
    ["Escape clears a multi-selection", (s) => (cull(s), (s.selectedPhotoIds = ["a", "b"])), key("Escape"), [["clearMultiSelection"]]],
    ["/ opens the client-code search", cull, key("/"), [["focusClientCodeSearch"]]],
    ["Escape returns from the client-code search", (s) => ((s.clientCodeReturnWorkspace = "cull"), (s.activeWorkspace = "dashboard")), key("Escape"), [["returnFromClientCodeSearch"]]],
    ["Escape in the dashboard without a return does nothing", (s) => (s.activeWorkspace = "dashboard"), key("Escape"), []],
    ["Escape closes an open filter menu first", (s) => (cull(s), (s.openFilterMenu = "eyes"), (s.selectedPhotoIds = ["a", "b"])), key("Escape"), [], (s) => s.openFilterMenu, null],
    ["Escape closes the settings", (s) => (s.settingsOpen = true), key("Escape"), [], (s) => s.settingsOpen, false],
    ["Ctrl+, opens the settings and closes the history", (s) => (s.historyOpen = true), key(",", { ctrlKey: true }), [], (s) => [s.settingsOpen, s.historyOpen], [true, false]],
    ["Cmd+Shift+H opens the history and closes the settings", (s) => (s.settingsOpen = true), key("H", { metaKey: true, shiftKey: true }), [], (s) => [s.settingsOpen, s.historyOpen], [false, true]],
    ["keys in the settings dialog do nothing else", (s) => (cull(s), (s.settingsOpen = true)), key("1"), []],
  ];

  it.each(rows)("%s", (_name, setup, event, calls, pick, expected) => {
    const { shell, state, actions } = makeShell(setup);
    shell.handleKeyDown(event);
    expect(actions.calls).toEqual(calls);
    if (pick) expect(pick(state)).toEqual(expected);
  });

  it("never rates from the project search field, but Cmd+Shift+E still opens Export", async () => {
    const { shell, state, actions } = makeShell(dashboardWithFolder);
    await shell.start();
    const search = document.createElement("input");
    search.id = "inp-project-search";
    document.body.appendChild(search);
    search.focus();
    for (const digit of ["1", "5", "0", "8"]) window.dispatchEvent(key(digit));
    expect(actions.calls.filter((c) => c[0].startsWith("set"))).toEqual([]);
    window.dispatchEvent(key("E", { ctrlKey: true, shiftKey: true }));
    expect(state.activeWorkspace).toBe("export");
  });

  it("shows no tooltip over a dialog: the tip of the control that opened it goes, and none shows behind it", async () => {
    const { shell } = makeShell();
    await shell.start();
    const tip = document.getElementById("tavo-hover-tooltip")!;
    const button = document.getElementById("btn-header-settings")!;
    button.dispatchEvent(new Event("pointerover", { bubbles: true }));
    expect(tip.classList.contains("is-visible")).toBe(true);
    // A dialog opened by a key while the pointer rests on the button.
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    dialog.innerHTML = '<button type="button" data-tooltip="Inside">x</button>';
    document.body.appendChild(dialog);
    await new Promise((done) => setTimeout(done, 0));
    expect(tip.classList.contains("is-visible")).toBe(false);
    // The pointer moves over the button's icon behind the dialog: still nothing.
    button.firstElementChild!.dispatchEvent(new Event("pointerover", { bubbles: true }));
    expect(tip.classList.contains("is-visible")).toBe(false);
    // The dialog's own controls keep their tips.
    dialog.querySelector("button")!.dispatchEvent(new Event("pointerover", { bubbles: true }));
    expect(tip.textContent).toBe("Inside");
    expect(tip.classList.contains("is-visible")).toBe(true);
    dialog.remove();
  });

  it("does nothing while a native dialog is open", () => {
    const { shell, state } = makeShell(cull);
    const dialog = document.createElement("dialog");
    dialog.setAttribute("open", "");
    document.body.appendChild(dialog);
    shell.handleKeyDown(key("e", { metaKey: true, shiftKey: true }));
    shell.handleKeyDown(key("g"));
    expect(state.cullViewMode).toBe("scenes");
  });
});

describe("start-up", () => {
  const projects = { "GET /projects": engineReply(200, projectsDoc) };

  it("reads projects and volumes side by side, checks models and updates on time", async () => {
    vi.useFakeTimers();
    let finishDownload: (v: unknown) => void = () => undefined;
    fake = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes(projects),
      get_projects: () => [],
      list_system_volumes: () => [{ name: "SSD", path: "/Volumes/SSD", usage_label: "", is_removable: true }],
      refresh_project_disk_counts: () => [],
      telemetry_get_enabled: () => false,
      tavo_models_status: () => ({ ready: false, installedFiles: 2 }),
      tavo_models_start_download: () => new Promise((resolve) => (finishDownload = resolve)),
      ota_check_update: () => ({ currentVersion: "2.2.0", available: true, version: "2.3.0" }),
    });
    const state = createAppState();
    const shell = createShell({
      state,
      services: { readTelemetrySwitch, scheduleStartupUpdateCheck, checkModelPack, onUpdateStateChange },
    });
    await shell.start();
    expect(document.title).toBe("Tavo Raw");
    expect(state.projects.map((p) => p.id)).toEqual(["e-new", "e-old"]);
    expect(state.activeProjectId).toBe("e-new");
    expect(state.systemVolumes.map((v) => v.name)).toEqual(["SSD"]);
    expect(telemetryEnabled()).toBe(false);
    expect(fake.callsOf("tavo_models_start_download").length).toBe(1);

    await vi.advanceTimersByTimeAsync(3999);
    expect(fake.callsOf("ota_check_update").length).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("ota_check_update").length).toBe(1);
    expect(updateStateSnapshot()).toMatchObject({ available: true, version: "2.3.0", checkedOnce: true });
    expect(document.getElementById("btn-header-ota-pill")!.textContent).toBe("Cập nhật v2.3.0");

    expect(engineReachability()).toBe("reachable");
    finishDownload({ ready: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(engineReachability()).toBe("unknown");
    expect(state.toastText).toBe("Đã cài đặt xong bộ model AI lọc ảnh.");

    await shell.loadInitialData();
    expect(fake.callsOf("get_projects").length).toBe(1);
  });

  it("keeps going with empty lists and one joined toast when reads fail", async () => {
    fake = installFakeShell({
      ensure_tavo_engine_running: () => Promise.reject("tavo-revera-engine did not bind port 33045 in time"),
      get_projects: () => [{ id: "proj-l", name: "L", root_folder: "/L" }],
      list_system_volumes: () => Promise.reject("no mounts"),
    });
    const { shell, state } = makeShell();
    await shell.loadInitialData();
    expect(state.projects.map((p) => p.id)).toEqual(["proj-l"]);
    expect(state.systemVolumes).toEqual([]);
    expect(state.toastText).toBe("Không đọc được danh sách ổ đĩa: no mounts");
  });

  it("joins the failures of both reads into one toast", async () => {
    const state = createAppState();
    const shell = createShell({
      state,
      data: {
        loadProjectList: () => Promise.reject(new Error("projects.json bị hỏng")),
        listSystemVolumes: () => Promise.reject(new Error("Không đọc được danh sách ổ đĩa: x")),
      },
    });
    await shell.loadInitialData();
    expect(state.projects).toEqual([]);
    expect(state.toastText).toBe("Không đọc được danh sách dự án: projects.json bị hỏng · Không đọc được danh sách ổ đĩa: x");
  });

  it.each([
    ["a pending engine sync", { tavo_pending_sync_folder: '{"folder":"/Shoots/B","engineId":"e-old"}' }, [["startScanWatch", "/Shoots/B", "e-old"]], true],
    ["a pending analysis inside an engine project", { tavo_pending_analysis_folder: "/Shoots/A/Day1" }, [["startScanWatch", "/Shoots/A/", "e-new"]], false],
    ["a pending analysis of a local project", { tavo_pending_analysis_folder: "/Local/X" }, [["runLocalAnalysis", "/Local/X"]], true],
    ["nothing pending", {}, [["startScanWatch", "/Shoots/A/", "e-new"]], false],
  ])("resumes %s", async (_name, stored, expected, keyKept) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    fake = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes(projects),
      get_projects: () => [{ id: "proj-x", name: "X", root_folder: "/Local/X" }],
      list_system_volumes: () => [],
    });
    const { shell, actions } = makeShell();
    await shell.loadInitialData();
    expect(actions.calls.filter((c) => c[0] === "startScanWatch" || c[0] === "runLocalAnalysis")).toEqual(expected);
    if ("tavo_pending_analysis_folder" in stored) {
      expect(localStorage.getItem("tavo_pending_analysis_folder") !== null).toBe(keyKept);
    }
  });

  it("opens the last active project when the cull tab is chosen with no photos", async () => {
    fake = installFakeShell({
      ensure_tavo_engine_running: () => Promise.reject("down"),
      get_projects: () => [
        { id: "proj-old", name: "Old", root_folder: "/Old", archived: true },
        { id: "proj-cur", name: "Cur", root_folder: "/Cur" },
      ],
      list_system_volumes: () => [],
      refresh_project_disk_counts: () => [{ root_folder: "/Cur/", photo_count: 120, picked_count: 7 }],
    });
    const { shell, state, actions } = makeShell();
    shell.switchWorkspace("cull");
    expect(state.isLoadingFolder).toBe(true);
    await shell.loadInitialData();
    expect(actions.calls).toContainEqual(["openFolderWithAnalysis", "proj-cur", "/Cur"]);

    const again = makeShell();
    again.state.projects = state.projects;
    again.state.activeProjectId = "proj-cur";
    await again.shell.loadInitialData();
    again.actions.calls.length = 0;
    again.shell.switchWorkspace("cull");
    expect(again.actions.calls).toEqual([["openFolderWithAnalysis", "proj-cur", "/Cur"]]);

    again.shell.switchWorkspace("dashboard");
    await again.shell.reloadProjects();
    expect(again.state.projects.find((p) => p.id === "proj-cur")).toMatchObject({ photo_count: 120, picked_count: 7 });
  });

  it("leaves a folder that is already loading alone at start-up", async () => {
    fake = installFakeShell({ ensure_tavo_engine_running: () => Promise.reject("down"), get_projects: () => [{ id: "p", name: "P", root_folder: "/P" }], list_system_volumes: () => [] });
    const { shell, state, actions } = makeShell((s) => {
      s.activeWorkspace = "cull";
      s.isLoadingFolder = true;
    });
    await shell.loadInitialData();
    expect(state.isLoadingFolder).toBe(true);
    expect(actions.calls.filter((c) => c[0] === "openFolderWithAnalysis")).toEqual([]);
  });

  it("follows export progress only while a workflow runs", async () => {
    fake = installFakeShell({ ensure_tavo_engine_running: () => Promise.reject("down"), get_projects: () => [], list_system_volumes: () => [] });
    const { shell, state } = makeShell();
    await shell.start();
    document.body.insertAdjacentHTML("beforeend", '<div class="ps-wf-footer"><button data-wf-run>Chạy</button></div>');
    fake.emit("export-progress", { done: 3, total: 10 });
    expect(document.querySelector("[data-wf-run]")!.textContent).toBe("Chạy");
    state.workflowUi.running = true;
    fake.emit("export-progress", { completed: 12, total: 10 });
    expect(document.querySelector("[data-wf-run]")!.textContent).toBe("Đang xuất… 10/10");
    fake.emit("export-progress", { done: 1, total: 0 });
    expect(state.workflowUi.progressDone).toBe(10);
    fake.emit("project-folder-changed", { root_folder: "/S", settled: true });
  });
});
