import { afterEach, describe, expect, it } from "vitest";
import { breadcrumbSegments } from "../../src/dashboard/headerBreadcrumb";
import { createAppState } from "../../src/core/state";
import { $, $$, child, desktopHandlers, flush, mountApp, photo, studioProject, unmountApps, volume } from "../support/dashboardApp";

afterEach(unmountApps);

function crumbState(open: string, setup: (s: ReturnType<typeof createAppState>) => void = () => undefined) {
  const state = createAppState();
  state.activeWorkspace = "cull";
  state.activeFolder = open;
  state.projects = [
    { ...studioProject("lm", "/Shoots/Wedding", { name: "Lan & Minh" }), local_id: "lm", engine_id: null, cover_url: "", cover_urls: [] },
  ] as never;
  setup(state);
  return state;
}

describe("breadcrumb segments", () => {
  it.each([
    ["a folder inside a project", "/Shoots/Wedding/Ceremony", [], [], ["Lan & Minh", "Ceremony"]],
    ["a project's root", "/Shoots/Wedding", [], [], ["Lan & Minh"]],
    ["a folder outside any project or pin", "/Other/Day 1", [], [], ["Day 1"]],
    ["a folder below a pin, the longest pin winning", "/Pins/A/B/C", ["/Pins", "/Pins/A"], [], ["A", "B", "C"]],
    ["one selected subfolder", "/Shoots/Wedding", [], ["Ceremony"], ["Lan & Minh", "Ceremony"]],
    ["the root's own photos", "/Shoots/Wedding", [], ["."], ["Lan & Minh", "Thư mục gốc"]],
    ["several selected subfolders", "/Shoots/Wedding", [], ["Ceremony", "Party", "Portraits"], ["Lan & Minh", "Ceremony +2"]],
  ])("%s", (_name, open, pins, subfolders, names) => {
    const state = crumbState(open, (s) => {
      s.pinnedFolders = pins;
      s.cullFilters.subfolder = subfolders;
    });
    expect(breadcrumbSegments(state).map((s) => s.name)).toEqual(names);
  });

  it("has no segments on the dashboard", () => {
    const state = crumbState("/Shoots/Wedding/Ceremony", (s) => (s.activeWorkspace = "dashboard"));
    expect(breadcrumbSegments(state)).toEqual([]);
  });
});

async function cullApp() {
  const photos = [photo("/Shoots/Wedding/DSC_0001.JPG", { stars: 2 }), photo("/Shoots/Wedding/DSC_0002.JPG"), photo("/Shoots/Wedding/Ceremony/DSC_0003.JPG", { id: "Ceremony/DSC_0003.JPG" })];
  const projects = [studioProject("lm", "/Shoots/Wedding", { name: "Lan & Minh", updated_at: "2026-05-01 00:00:00" })];
  for (let i = 0; i < 8; i++) projects.push(studioProject(`o${i}`, `/Shoots/Other${i}`, { updated_at: `2026-04-0${i + 1} 00:00:00`, photo_count: i }));
  projects.push(studioProject("trashed", "/Shoots/Trashed", { archived: true, updated_at: "2026-12-01 00:00:00" }));
  const app = mountApp(
    desktopHandlers({
      volumes: [volume("Disk", "/")],
      projects,
      scans: { "/Shoots/Wedding": photos, "/Shoots/Wedding/Ceremony": [photos[2]!] },
      children: { "/Shoots/Wedding": [child("/Shoots/Wedding/Ceremony", { image_count: 1 }), child("/Shoots/Wedding/Party", { image_count: 0 })] },
    }),
  );
  await app.shell.start();
  await flush();
  await app.flow.openFolderInWorkspace("/Shoots/Wedding", "cull");
  await flush();
  return app;
}

describe("the header breadcrumb and its switcher", () => {
  it("draws the segments with the rated count and lists subfolders and six other live projects on the first one", async () => {
    const app = await cullApp();
    expect($$(".tavo-folder-switcher-seg").map((b) => b.textContent)).toEqual(["Lan & Minh"]);
    expect($("#header-project-divider")!.hidden).toBe(false);
    expect($(".tavo-folder-switcher-count")!.textContent).toBe("1/3 ảnh có sao");
    $(".tavo-folder-switcher-seg")!.click();
    await flush();
    const pop = $("#tavo-folder-switcher-pop")!;
    expect(pop.getAttribute("role")).toBe("menu");
    const entries = $$("[data-folder-switch-to]").map((b) => b.dataset.folderSwitchTo);
    expect(entries.slice(0, 3)).toEqual(["/Shoots/Wedding", "/Shoots/Wedding/Ceremony", "/Shoots/Wedding/Party"]);
    const others = entries.slice(3);
    expect(others).toEqual(["/Shoots/Other7", "/Shoots/Other6", "/Shoots/Other5", "/Shoots/Other4", "/Shoots/Other3", "/Shoots/Other2"]);
    expect(document.activeElement).toBe($(".tavo-folder-pop-item.is-all"));
    expect($(".tavo-folder-pop-item.is-all")!.textContent).toContain('Tất cả ảnh trong "Lan & Minh"');
    expect($(".tavo-folder-switcher-seg")!.getAttribute("aria-expanded")).toBe("true");
    expect(app.state.folderSwitcher).toMatchObject({ path: "/Shoots/Wedding" });

    // Arrows walk the entries and stop at the ends; Escape gives the focus back to the segment.
    const key = (k: string) => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    key("ArrowUp");
    expect(document.activeElement).toBe($(".tavo-folder-pop-item.is-all"));
    key("ArrowDown");
    expect((document.activeElement as HTMLElement).dataset.folderSwitchTo).toBe("/Shoots/Wedding/Ceremony");
    key("Escape");
    expect($("#tavo-folder-switcher-pop")).toBeNull();
    expect(document.activeElement).toBe($(".tavo-folder-switcher-seg"));
    expect(app.state.folderSwitcher).toBeNull();
  });

  it("opens another folder in the current workspace, and clears a subfolder selection instead of reopening the open one", async () => {
    const app = await cullApp();
    app.state.cullFilters.subfolder = ["Ceremony", "Party"];
    app.state.filterVersion++;
    app.shell.store.invalidate();
    expect($$(".tavo-folder-switcher-seg").map((b) => b.textContent)).toEqual(["Lan & Minh", "Ceremony +1"]);
    $(".tavo-folder-switcher-seg")!.click();
    await flush();
    const scans = app.fake.callsOf("scan_folder_fast").length;
    $('[data-folder-switch-to="/Shoots/Wedding"]')!.click();
    await flush();
    expect(app.state.cullFilters.subfolder).toEqual([]);
    expect(app.fake.callsOf("scan_folder_fast")).toHaveLength(scans);
    expect($$(".tavo-folder-switcher-seg").map((b) => b.textContent)).toEqual(["Lan & Minh"]);

    $(".tavo-folder-switcher-seg")!.click();
    await flush();
    $('[data-folder-switch-to="/Shoots/Wedding/Ceremony"]')!.click();
    await flush();
    expect(app.state.activeFolder).toBe("/Shoots/Wedding/Ceremony");
    expect(app.state.activeWorkspace).toBe("cull");
    expect($$(".tavo-folder-switcher-seg").map((b) => b.textContent)).toEqual(["Lan & Minh", "Ceremony"]);
  });

  it("names the files a folder load left out because their kind is not read, in the chosen language and for that folder only", async () => {
    const app = await cullApp();
    const notice = () => $(".tavo-folder-switcher-left-out")?.textContent ?? null;
    expect(notice()).toBeNull();
    app.fake.emit("folder-left-out", { folder: "/Shoots/Wedding/", count: 3, kinds: ["IIQ", "MRW", "X3F"] });
    await flush();
    expect(notice()).toBe("Đã bỏ qua 3 tệp thuộc định dạng Tavo Raw chưa đọc được (IIQ, MRW, X3F)");
    // The rated count stays as it was beside it.
    expect($(".tavo-folder-switcher-count")!.textContent).toBe("1/3 ảnh có sao");
    app.state.uiLang = "en";
    app.shell.store.invalidate();
    expect(notice()).toBe("3 files of kinds Tavo Raw does not read were left out (IIQ, MRW, X3F)");
    app.fake.emit("folder-left-out", { folder: "/Shoots/Wedding", count: 1, kinds: ["MRW"] });
    await flush();
    expect(notice()).toBe("1 file of a kind Tavo Raw does not read was left out (MRW)");

    // Another folder's notice, or none, says nothing of the open one.
    for (const payload of [
      { folder: "/Shoots/Other1", count: 2, kinds: ["X3F"] },
      { folder: "/Shoots/Wedding", count: 0, kinds: [] },
      { folder: "/Shoots/Wedding", count: "many", kinds: ["MRW"] },
    ]) {
      app.fake.emit("folder-left-out", { folder: "/Shoots/Wedding", count: 4, kinds: ["IIQ"] });
      app.fake.emit("folder-left-out", payload);
      await flush();
      expect(notice(), JSON.stringify(payload)).toBe(payload.count === "many" ? "4 files of kinds Tavo Raw does not read were left out (IIQ)" : null);
    }
    app.fake.emit("folder-left-out", { folder: "/Shoots/Wedding", count: 4, kinds: ["IIQ"] });
    $(".tavo-folder-switcher-seg")!.click();
    await flush();
    $('[data-folder-switch-to="/Shoots/Wedding/Ceremony"]')!.click();
    await flush();
    expect(app.state.activeFolder).toBe("/Shoots/Wedding/Ceremony");
    expect(notice()).toBeNull();
  });

  it("names the photos whose files keep no rating, in the chosen language and for that folder only", async () => {
    const app = await cullApp();
    const notice = () => $(".tavo-folder-switcher-not-held")?.textContent ?? null;
    expect(notice()).toBeNull();
    const why = "DSC_0001.JPG: tệp ảnh không giữ được đánh giá (tệp chỉ đọc)";
    app.fake.emit("folder-ratings-not-held", { folder: "/Shoots/Wedding/", photos: [{ id: "DSC_0001.JPG", file_name: "DSC_0001.JPG", reason: why }] });
    await flush();
    expect(notice()).toBe("Đánh giá chỉ lưu trong Tavo Raw, không trong tệp: DSC_0001.JPG");
    expect($(".tavo-folder-switcher-not-held")!.getAttribute("data-tooltip")).toBe(why);
    app.state.uiLang = "en";
    app.shell.store.invalidate();
    expect(notice()).toBe("Rating kept in Tavo Raw only, not in its file: DSC_0001.JPG");
    const two = [
      { id: "a", file_name: "DSC_0001.JPG", reason: "one" },
      { id: "b", file_name: "DSC_0002.JPG", reason: "two" },
      { file_name: 7 },
      null,
    ];
    app.fake.emit("folder-ratings-not-held", { folder: "/Shoots/Wedding", photos: two });
    await flush();
    expect(notice()).toBe("Ratings of 2 photos kept in Tavo Raw only, not in their files: DSC_0001.JPG, DSC_0002.JPG");
    expect($(".tavo-folder-switcher-not-held")!.getAttribute("data-tooltip")).toBe("one\ntwo");

    // Another folder's notice, an empty list or a malformed one says nothing of the open one.
    for (const payload of [
      { folder: "/Shoots/Other1", photos: two },
      { folder: "/Shoots/Wedding", photos: [] },
      { folder: "/Shoots/Wedding", photos: "DSC_0001.JPG" },
    ]) {
      app.fake.emit("folder-ratings-not-held", { folder: "/Shoots/Wedding", photos: two.slice(0, 1) });
      app.fake.emit("folder-ratings-not-held", payload);
      await flush();
      expect(notice(), JSON.stringify(payload)).toBe(
        typeof payload.photos === "string" ? "Rating kept in Tavo Raw only, not in its file: DSC_0001.JPG" : null,
      );
    }
    app.fake.emit("folder-ratings-not-held", { folder: "/Shoots/Wedding", photos: two });
    $(".tavo-folder-switcher-seg")!.click();
    await flush();
    $('[data-folder-switch-to="/Shoots/Wedding/Ceremony"]')!.click();
    await flush();
    expect(notice()).toBeNull();
  });

  it("closes on a click elsewhere and on a resize, and hides on the dashboard", async () => {
    const app = await cullApp();
    $(".tavo-folder-switcher-seg")!.click();
    document.body.click();
    expect($("#tavo-folder-switcher-pop")).toBeNull();
    $(".tavo-folder-switcher-seg")!.click();
    window.dispatchEvent(new Event("resize"));
    expect($("#tavo-folder-switcher-pop")).toBeNull();
    app.shell.switchWorkspace("dashboard");
    expect($("#header-project-breadcrumb")!.innerHTML).toBe("");
    expect($("#header-project-divider")!.hidden).toBe(true);
  });

  it("shows the client chip at its end and its popover with the summary", async () => {
    const app = await cullApp();
    app.state.clientFilterCodes = ["0001", "0099"];
    app.shell.store.invalidate();
    const chip = $("[data-client-filter-chip]")!;
    expect(chip.textContent).toBe("Mã khách 1/2");
    chip.click();
    const pop = $("#tavo-folder-switcher-pop")!;
    expect(pop.classList.contains("is-client-pop")).toBe(true);
    expect(pop.getAttribute("role")).toBe("dialog");
    expect(pop.textContent).toContain("Tìm thấy 1/2 mã");
    expect(document.activeElement).toBe(pop.querySelector("[data-client-pick-all]"));
    // Clearing the codes from the popover closes it.
    $("[data-client-filter-clear]")!.click();
    expect(app.state.clientFilterCodes).toEqual([]);
    expect($("#tavo-folder-switcher-pop")).toBeNull();
    expect($("[data-client-filter-chip]")).toBeNull();
  });
});
