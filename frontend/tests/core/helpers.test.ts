import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ancestorChain,
  driveOfPath,
  driveTree,
  folderKey,
  isSpecificFolder,
  isWithinFolder,
  isWithinPath,
  lastSegment,
  parentFolderKey,
  parentPath,
  pathKey,
  photoSubfolder,
  projectOfPath,
  rootKey,
  scopeEngineAssets,
  scopePhotos,
  matchesSubfolders,
  subfolderOptions,
  type Drive,
} from "../../src/core/paths";
import { errorMessage, escapeHtml, fill, newRandomId, pluralize, sanitizeColorLabel, showNotice, uiText } from "../../src/core/text";

describe("texts", () => {
  afterEach(() => localStorage.clear());

  it("picks the language stored at each call, Vietnamese by default", () => {
    expect(uiText("Projects", "Dự án")).toBe("Dự án");
    localStorage.setItem("tavo_ui_lang", "en");
    expect(uiText("Projects", "Dự án")).toBe("Projects");
    localStorage.setItem("tavo_ui_lang", "fr");
    expect(uiText("Projects", "Dự án")).toBe("Dự án");
  });

  it.each([
    [`<a href="x">'&'</a>`, "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"],
    [0, "0"],
    [null, ""],
    [undefined, ""],
    // Found by the fuzzers: a record whose value refuses conversion to text.
    [{ toString: {} }, ""],
  ])("escapeHtml(%j) = %j", (input, expected) => {
    expect(escapeHtml(input)).toBe(expected);
  });

  it.each([
    ["Remove {name}", { name: "a.jpg" }, "Remove a.jpg"],
    ["{count} of {count}", { count: 3 }, "3 of 3"],
    ["{name} {missing}", { name: "x" }, "x {missing}"],
    // Found by the fuzzers: a photo's name taken as it came, an object or a list of objects
    // that refuse conversion to text.
    ["Remove {name}", { name: { toString: null } }, "Remove "],
    ["Remove {name}", { name: [{ toString: "" }] }, "Remove "],
  ])("fill(%j, %j) = %j", (template, values, expected) => {
    expect(fill(template, values as Record<string, string | number>)).toBe(expected);
  });

  it.each([
    [" photo ", "photos"],
    ["Files", "Files"],
    ["ảnhS", "ảnhS"],
    ["", ""],
  ])("pluralize(%j) = %j", (word, expected) => {
    expect(pluralize(word)).toBe(expected);
  });

  it.each([
    [" GREEN ", "Green"],
    ["purple", "Purple"],
    ["none", "None"],
    ["Orange", "None"],
    [7, "None"],
    [null, "None"],
  ])("sanitizeColorLabel(%j) = %j", (value, expected) => {
    expect(sanitizeColorLabel(value)).toBe(expected);
  });

  it("gives error messages and 32-hex random ids", () => {
    expect(errorMessage(new Error("boom"))).toBe("boom");
    expect(errorMessage("plain")).toBe("plain");
    expect(errorMessage(null)).toBe("");
    const a = newRandomId();
    expect(a).toMatch(/^[0-9a-f]{32}$/);
    expect(newRandomId()).not.toBe(a);
  });
});

describe("status notice", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="tavo-status-toast" role="status"></div>';
  });
  afterEach(() => vi.useRealTimers());

  it("shows for 2600 ms and a new text restarts the timer", () => {
    const el = document.getElementById("tavo-status-toast")!;
    showNotice("first");
    expect(el.textContent).toBe("first");
    expect(el.classList.contains("is-visible")).toBe(true);
    vi.advanceTimersByTime(2000);
    showNotice("second");
    vi.advanceTimersByTime(2000);
    expect(el.textContent).toBe("second");
    expect(el.classList.contains("is-visible")).toBe(true);
    vi.advanceTimersByTime(600);
    expect(el.classList.contains("is-visible")).toBe(false);
  });

  it("keeps the text it shows when told it again, and restarts its timer", () => {
    const el = document.getElementById("tavo-status-toast")!;
    showNotice("Rated 1 photos");
    const text = el.firstChild;
    vi.advanceTimersByTime(2000);
    showNotice("Rated 1 photos");
    expect(el.firstChild).toBe(text);
    vi.advanceTimersByTime(2000);
    expect(el.classList.contains("is-visible")).toBe(true);
    vi.advanceTimersByTime(600);
    expect(el.classList.contains("is-visible")).toBe(false);
  });
});

describe("path keys and containment", () => {
  it.each([
    ["folderKey", folderKey, "  C:\\Shoots\\Day1\\ ", "C:/Shoots/Day1"],
    ["folderKey", folderKey, "///", "/"],
    ["folderKey", folderKey, "", ""],
    ["folderKey", folderKey, "/A\u0301nh/", "/\u00c1nh"],
    ["pathKey", pathKey, "/Shoots/A/", "/Shoots/A"],
    ["pathKey", pathKey, "/", "/"],
    // Composed whether the letters came decomposed, at the end or beside ASCII.
    ["pathKey", pathKey, "/Shoots/A\u0301nh/", "/Shoots/\u00c1nh"],
    ["pathKey", pathKey, "/Shoots/Le\u0302\u0301/", "/Shoots/L\u1ebf"],
    ["pathKey", pathKey, "/Shoots/\u00c1nh", "/Shoots/\u00c1nh"],
    ["rootKey", rootKey, "/", ""],
    ["rootKey", rootKey, " /Shoots/A// ", "/Shoots/A"],
    ["pathKey", pathKey, { toString: {} }, ""],
    ["folderKey", folderKey, { toString: {} }, ""],
  ])("%s(%j) = %j", (_name, fn, input, expected) => {
    expect(fn(input)).toBe(expected);
  });

  it.each([
    ["/Volumes/A/Shoot2", "/Volumes/A/Shoot", false, false],
    ["/Volumes/A/Shoot/x.jpg", "/Volumes/A/Shoot", true, true],
    ["/volumes/a/shoot/x.jpg", "/Volumes/A/Shoot", true, false],
    ["/Volumes/A/Shoot", "/Volumes/A/Shoot/", true, true],
    ["/anything", "/", true, true],
    ["", "/x", false, false],
    ["/x", "", false, false],
  ])("%j within %j: folder %s, path %s", (path, root, byFolder, byPath) => {
    expect(isWithinFolder(path, root)).toBe(byFolder);
    expect(isWithinPath(path, root)).toBe(byPath);
  });

  it.each([
    ["/Users", false],
    ["/Users/lan", true],
    ["/Photos", true],
    ["/Volumes", false],
    ["/Volumes/Card", true],
    ["/", false],
  ])("isSpecificFolder(%j) = %s", (path, expected) => {
    expect(isSpecificFolder(path)).toBe(expected);
  });

  it("splits parents and last segments", () => {
    expect(parentFolderKey("/Shoots/A/B.jpg")).toBe("/shoots/a");
    expect(parentFolderKey("name")).toBe("");
    expect(parentPath("/Shoots/A")).toBe("/Shoots");
    expect(parentPath("/Shoots")).toBe("");
    expect(lastSegment("/Shoots/Lễ cưới/")).toBe("Lễ cưới");
    expect(lastSegment("plain")).toBe("plain");
  });
});

describe("open-folder scope", () => {
  const asset = (path: string) => ({ id: path, attributes: { path } });

  it("keeps the assets under the open folder", () => {
    const assets = [asset("/S/A/1"), asset("/S/B/2")];
    expect(scopeEngineAssets(assets, "/s/a", "/S")).toEqual([assets[0]]);
    expect(scopeEngineAssets(assets, "", "/S")).toEqual(assets);
    expect(scopeEngineAssets([], "/S", "/S")).toEqual([]);
  });

  it("shows a renamed drive's project at its root, and nothing in its subfolders", () => {
    const assets = [asset("/Volumes/Old/Wedding/a"), asset("/Volumes/Old/Wedding/b")];
    expect(scopeEngineAssets(assets, "/Volumes/New/Wedding", "/Volumes/New/Wedding")).toEqual(assets);
    expect(scopeEngineAssets(assets, "/Volumes/New/Wedding/Ceremony", "/Volumes/New/Wedding")).toEqual([]);
  });

  it("without a project root, shows nothing when the assets belong nearby", () => {
    expect(scopeEngineAssets([asset("/S/A/x")], "/S/A/Sub", "")).toEqual([]);
    expect(scopeEngineAssets([asset("/Volumes/Card/DCIM/100/x")], "/Volumes/Card/DCIM/101", "")).toEqual([]);
    const far = [asset("/Volumes/Old/W/x")];
    expect(scopeEngineAssets(far, "/Volumes/New/W", "")).toEqual(far);
  });

  it("scopes local photos and their subfolders", () => {
    const photos = [
      { id: "a.jpg", file_path: "/S/a.jpg" },
      { id: "Ceremony/b.jpg", file_path: "/S/Ceremony/b.jpg" },
      { id: "x", file_path: "/Other/x.jpg" },
      { id: "s", file_path: "./fixtures/sample-photos/s.jpg" },
      { id: "n" },
    ];
    expect(scopePhotos(photos, "/S").map((p) => p.id)).toEqual(["a.jpg", "Ceremony/b.jpg", "s", "n"]);
    expect(scopePhotos(photos, "./fixtures/sample-photos")).toBe(photos);
    expect(photoSubfolder(photos[0]!, "/S")).toBe(".");
    expect(photoSubfolder(photos[1]!, "/S")).toBe("Ceremony");
    expect(photoSubfolder({ id: "Part1/x.jpg" }, "/Elsewhere")).toBe("Part1");
    expect(matchesSubfolders(photos[1]!, ["ceremony"], "/S")).toBe(true);
    expect(matchesSubfolders(photos[0]!, ["."], "/S")).toBe(true);
    expect(matchesSubfolders(photos[1]!, ["."], "/S")).toBe(false);
    expect(matchesSubfolders(photos[1]!, [""], "/S")).toBe(false);
    expect(matchesSubfolders(photos[1]!, [], "/S")).toBe(true);
  });
});

describe("subfolder options", () => {
  const photo = (rel: string) => ({ id: rel, file_path: `/W/${rel}` });

  it("counts nested photos under their tree child and puts the root first", () => {
    const result = subfolderOptions({
      photos: [photo("a.jpg"), photo("b.jpg"), photo("Ceremony/Part1/c.jpg"), photo("Ceremony/Part1/d.jpg"), photo("Party/e.jpg")],
      activeFolder: "/W",
      projectRoot: "/W",
      cullFilters: { subfolder: [] },
      treeChildrenByPath: { "/W": [{ path: "/W/Ceremony", name: "Ceremony", image_count: 40 }] },
    });
    expect(result.isAtRoot).toBe(true);
    expect(result.options.map((o) => [o.value, o.count])).toEqual([
      [".", 2],
      ["Ceremony", 2],
      ["Party", 1],
    ]);
    expect(result.options[0]!.isRootPhotos).toBe(true);
    expect(result.options[0]!.fullPath).toBe("/W");
    expect(result.totalPhotos).toBe(5);
    expect(result.effectiveSelected).toEqual([]);
  });

  it("selects the open subfolder when nothing is chosen", () => {
    const result = subfolderOptions({
      photos: [photo("Ceremony/Part1/c.jpg")],
      activeFolder: "/W/Ceremony/Part1",
      projectRoot: "/W",
    });
    expect(result.isAtRoot).toBe(false);
    expect(result.activeSubRel).toBe("Ceremony/Part1");
    expect(result.effectiveSelected).toEqual(["Ceremony/Part1"]);
    expect(result.options.map((o) => o.value)).toEqual(["Ceremony/Part1"]);
  });

  it("orders options by Vietnamese collation with numbers", () => {
    const result = subfolderOptions({
      photos: [photo("Ngày 10/a.jpg"), photo("Ngày 2/b.jpg"), photo("Đám cưới/c.jpg")],
      activeFolder: "/W",
    });
    expect(result.options.map((o) => o.label)).toEqual(["Đám cưới", "Ngày 2", "Ngày 10"]);
  });
});

describe("drives and projects", () => {
  const drives: Drive[] = [
    { name: "Macintosh HD", path: "/", usage_label: "" },
    { name: "SSD", path: "/Volumes/SSD", usage_label: "1 TB", is_removable: true },
  ];

  it("finds the longest drive and synthesises an unplugged card", () => {
    expect(driveOfPath(drives, "/Volumes/SSD/Shoots").name).toBe("SSD");
    expect(driveOfPath(drives, "/Users/lan").path).toBe("/");
    expect(driveOfPath(drives, "/Volumes/Card/DCIM")).toEqual({
      name: "Card",
      path: "/Volumes/Card",
      usage_label: "",
      is_removable: true,
      unmounted: true,
    });
    expect(driveOfPath([], "/home/lan")).toEqual({ name: "/", path: "/", usage_label: "" });
  });

  it("finds the project of a path, skipping archived ones", () => {
    const projects = [
      { id: "a", root_folder: "/S" },
      { id: "b", root_folder: "/S/Wedding" },
      { id: "c", root_folder: "/S/Wedding/Day2", archived: true },
    ];
    expect(projectOfPath(projects, "/S/Wedding/Day2/x")?.id).toBe("b");
    expect(projectOfPath(projects, "/T")).toBeNull();
  });

  it("builds the drive tree and skips folders on unplugged cards", () => {
    const tree = driveTree(
      [
        { root_folder: "/Volumes/SSD/Shoots/Lan", extra_folders: ["/Volumes/SSD/Shoots/Anh"] },
        { root_folder: "/Volumes/SSD/Old", archived: true },
      ],
      drives,
      ["/Volumes/Card/DCIM", "/Users/lan/Pictures/"],
    );
    expect(tree.volumes.map((v) => v.volume.name)).toEqual(["SSD", "Macintosh HD"]);
    expect(tree.branchChildren.get("/Volumes/SSD")).toEqual(["/Volumes/SSD/Shoots"]);
    expect(tree.branchChildren.get("/Volumes/SSD/Shoots")).toEqual(["/Volumes/SSD/Shoots/Anh", "/Volumes/SSD/Shoots/Lan"]);
    expect(tree.branchChildren.get("/")).toEqual(["/Users"]);
    expect([...tree.branchChildren.keys()].some((k) => k.includes("Card"))).toBe(false);
    expect(tree.projectByRoot.has("/Volumes/SSD/Shoots/Lan")).toBe(true);
    expect(tree.isWithinRelated("/Volumes/SSD/Shoots/Lan/x.jpg")).toBe(true);
    expect(tree.isWithinRelated("/Volumes/SSD/Old/x.jpg")).toBe(false);
  });

  it("roots a Linux tree at the home folder and the mounted volumes, never at the system's /", () => {
    const linux = [
      { name: "Home", path: "/home/lan", usage_label: "" },
      { name: "CARD", path: "/media/lan/CARD", usage_label: "", is_removable: true },
    ];
    // Folders opened before outside both: each stays reachable as a root of its own.
    const tree = driveTree(
      [{ root_folder: "/srv/shoots/lan" }, { root_folder: "/srv/shoots/lan/day2" }, { root_folder: "/home/lan/Pictures/Anh" }],
      linux,
      ["/media/lan/CARD/DCIM", "/data/pinned"],
    );
    expect(tree.volumes.map((v) => v.volume.path)).toEqual(["/media/lan/CARD", "/data/pinned", "/srv/shoots/lan", "/home/lan"]);
    expect(tree.branchChildren.has("/")).toBe(false);
    expect(tree.branchChildren.get("/srv/shoots/lan")).toEqual(["/srv/shoots/lan/day2"]);
    expect(tree.branchChildren.get("/home/lan")).toEqual(["/home/lan/Pictures"]);
  });

  it("lists the ancestors from the drive down", () => {
    expect(ancestorChain(drives, "/Volumes/SSD/Shoots/Lan/Ceremony")).toEqual([
      "/Volumes/SSD",
      "/Volumes/SSD/Shoots",
      "/Volumes/SSD/Shoots/Lan",
    ]);
    expect(ancestorChain(drives, "/Volumes/SSD")).toEqual([]);
  });
});

describe("engine address", () => {
  it("takes the shell's loopback address with its port and nothing else", async () => {
    const { engineBaseFrom, DEFAULT_ENGINE_BASE } = await import("../../src/core/constants");
    expect(DEFAULT_ENGINE_BASE).toBe("http://127.0.0.1:33045");
    expect(engineBaseFrom("http://127.0.0.1:40123")).toBe("http://127.0.0.1:40123");
    for (const given of [undefined, null, 40123, "", "http://evil.example:40123", "http://127.0.0.1", "http://127.0.0.1:40123/", "http://127.0.0.1:0"])
      expect(engineBaseFrom(given)).toBe(DEFAULT_ENGINE_BASE);
  });

  it("marks the engine's images with the window's token, and only a well-formed one", async () => {
    const { engineImageUrl, windowTokenFrom, ENGINE_BASE } = await import("../../src/core/constants");
    const token = "0123456789abcdef".repeat(4);
    expect(windowTokenFrom(token)).toBe(token);
    for (const given of [undefined, 7, "", token.slice(1), token.toUpperCase(), `${token}&x=1`]) expect(windowTokenFrom(given)).toBe("");
    expect(engineImageUrl("/projects/p/cover", token)).toBe(`${ENGINE_BASE}/projects/p/cover?_window=${token}`);
    expect(engineImageUrl("/assets/a/thumb?_rotate=false", token)).toBe(`${ENGINE_BASE}/assets/a/thumb?_rotate=false&_window=${token}`);
    expect(engineImageUrl("/projects/p/cover", "")).toBe(`${ENGINE_BASE}/projects/p/cover`);
  });

  it("follows the address the shell sets before the modules load", async () => {
    vi.resetModules();
    (globalThis as { __TAVO_ENGINE_BASE__?: string }).__TAVO_ENGINE_BASE__ = "http://127.0.0.1:40123";
    try {
      const { ENGINE_BASE } = await import("../../src/core/constants");
      expect(ENGINE_BASE).toBe("http://127.0.0.1:40123");
    } finally {
      delete (globalThis as { __TAVO_ENGINE_BASE__?: string }).__TAVO_ENGINE_BASE__;
      vi.resetModules();
    }
  });
});
