import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  archiveProject,
  createDashboardProject,
  createEngineProject,
  deleteEngineProject,
  deleteProjectPermanently,
  findEngineProject,
  formatProjectDate,
  listDirectoryChildren,
  listEngineProjects,
  listSystemVolumes,
  loadProjectList,
  missingFolderProjects,
  normaliseCovers,
  projectFolderState,
} from "../../src/engine/projects";
import { resetEngineReachability } from "../../src/engine/engine";
import { engineReply, engineRoutes, installFakeShell, type FakeShell } from "../support/fakeShell";
import { projectsDoc } from "../fixtures/engineDocs";

let shell: FakeShell | null = null;

beforeEach(() => {
  document.body.innerHTML = '<div id="tavo-status-toast"></div>';
  resetEngineReachability();
});

afterEach(() => {
  shell?.uninstall();
  shell = null;
  localStorage.clear();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const localA = {
  id: "proj-local-a",
  name: "Local A",
  root_folder: "/Shoots/A",
  photo_count: 300,
  picked_count: 12,
  extra_folders: ["/Shoots/A2"],
  cover_photos: ["/Shoots/A/x #1.jpg"],
  archived: false,
  folder_exists: true,
};

function engineShell(extra: Record<string, (args: any) => unknown> = {}, routes: Record<string, unknown> = {}) {
  shell = installFakeShell({
    ensure_tavo_engine_running: () => null,
    tavo_engine_request: engineRoutes({ "GET /projects": engineReply(200, projectsDoc), ...routes }),
    get_projects: () => [localA, { id: "proj-c", name: "C", root_folder: "/Shoots/C" }, { id: "proj-c2", root_folder: "/Shoots/C/" }],
    ...extra,
  });
  return shell;
}

describe("engine projects", () => {
  it("maps, filters and sorts the engine's projects", async () => {
    engineShell();
    const list = await listEngineProjects();
    expect(list.map((p) => [p.id, p.name, p.shoot_type, p.photo_count, p.available])).toEqual([
      ["e-new", "A", "Wedding", 120, false],
      ["e-old", "Anh & Binh", "Portrait", 40, true],
    ]);
    expect(list[1]).toMatchObject({ status: 2, cover_url: "http://127.0.0.1:33045/projects/e-old/cover", extra_folders: [], archived: false });
  });

  it("is empty when the engine is down", async () => {
    shell = installFakeShell({ ensure_tavo_engine_running: () => Promise.reject("did not bind") });
    expect(await listEngineProjects()).toEqual([]);
    expect(shell.callsOf("tavo_engine_request")).toEqual([]);
  });

  it("finds a folder's project by root or nearest ancestor", async () => {
    engineShell();
    expect((await findEngineProject("/Shoots/A"))?.id).toBe("e-new");
    expect((await findEngineProject("/shoots/b/Ceremony"))?.id).toBe("e-old");
    expect(await findEngineProject("/Elsewhere")).toBeNull();
    expect(await findEngineProject("/")).toBeNull();
  });

  it("creates a project with a fresh id, or returns the existing one", async () => {
    engineShell({}, {
      "POST /projects?_skip_disk_detect=false": (args: any) =>
        engineReply(201, { data: { id: args.body.data.id, attributes: { name: "New", path: "/Shoots/New", asset_count: 0 } } }),
    });
    const created = (await createEngineProject("/Shoots/New", "", "wedding"))!;
    const sent = shell!.callsOf("tavo_engine_request").find((c) => c.method === "POST")!;
    expect(sent.body).toEqual({
      data: { id: expect.stringMatching(/^[0-9a-f]{32}$/), type: "project", attributes: { name: "New", path: "/Shoots/New", generate_previews: true, project_type: "local" } },
    });
    expect(created).toMatchObject({ id: sent.body.data.id, engine_id: sent.body.data.id, root_folder: "/Shoots/New", available: true });
    expect((await createEngineProject("/Shoots/B/Day2"))?.id).toBe("e-old");
  });

  it("gives null and warns when the engine refuses", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    engineShell({}, { "POST /projects?_skip_disk_detect=false": engineReply(422, { errors: [] }) });
    expect(await createEngineProject("/Shoots/New")).toBeNull();
    expect(warn).toHaveBeenCalledWith("Tavo Revera Engine did not create the project", 422, { errors: [] });
    expect(await createEngineProject("")).toBeNull();
  });
});

describe("merged project list", () => {
  it("merges by root, keeps the larger counts and drops a second local twin", async () => {
    engineShell();
    const list = await loadProjectList();
    expect(list.map((p) => [p.id, p.local_id, p.engine_id])).toEqual([
      ["e-new", "proj-local-a", "e-new"],
      ["e-old", null, "e-old"],
      ["proj-c", "proj-c", null],
    ]);
    const merged = list[0];
    expect(merged).toMatchObject({ name: "A", photo_count: 300, picked_count: 12, extra_folders: ["/Shoots/A2"], folder_exists: true, available: false });
    expect(merged!.cover_urls).toEqual([
      "tavo://localhost/preview?path=%2FShoots%2FA%2Fx%20%231.jpg",
      "http://127.0.0.1:33045/projects/e-new/cover",
    ]);
    expect(list[1]!.folder_exists).toBe(true);
  });

  it("shows the local projects alone with one toast when the store fails", async () => {
    vi.useFakeTimers();
    shell = installFakeShell({ ensure_tavo_engine_running: () => null, tavo_engine_request: () => engineReply(200, { data: [] }), get_projects: () => Promise.reject("File projects.json bị hỏng") });
    expect(await loadProjectList()).toEqual([]);
    expect(document.getElementById("tavo-status-toast")!.textContent).toBe("Không đọc được danh sách dự án: File projects.json bị hỏng");
    vi.useRealTimers();
  });

  it.each([
    [{ cover_url: "https://x/c.jpg", cover_urls: ["https://x/a.jpg", "https://x/c.jpg"] }, ["https://x/a.jpg", "https://x/c.jpg"]],
    [{ cover_url: "https://x/c.jpg", cover_urls: ["https://x/a.jpg"] }, ["https://x/c.jpg", "https://x/a.jpg"]],
    [{ cover_photos: ["/P/a+b.jpg"], cover_urls: ["data:image/png;base64,AA"] }, ["data:image/png;base64,AA", "tavo://localhost/preview?path=%2FP%2Fa%2Bb.jpg"]],
    [{ cover_photos: ["tavo://localhost/preview?path=/P/a#1.jpg"], available: false, cover_url: "http://e/c" }, ["tavo://localhost/preview?path=%2FP%2Fa%231.jpg", "http://e/c"]],
    [{ cover_photo_path: "tavo://localhost/preview?path=%2FP%2Fplain.jpg" }, ["tavo://localhost/preview?path=%2FP%2Fplain.jpg"]],
    [{ cover_photos: ["", 5, "/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg"] }, ["/a.jpg", "/b.jpg", "/c.jpg"].map((p) => `tavo://localhost/preview?path=${encodeURIComponent(p)}`)],
  ])("covers of %j", (record, urls) => {
    shell = installFakeShell({});
    const out = normaliseCovers(record as any);
    expect(out.cover_urls).toEqual(urls);
    expect(out.cover_url).toBe(urls[0]);
    expect(out.extra_folders).toEqual([]);
  });

  it("drops bare file paths as covers in the web preview", () => {
    expect(normaliseCovers({ cover_photos: ["/a.jpg"] } as any).cover_urls).toEqual([]);
  });
});

describe("creating, trashing and deleting", () => {
  it("creates in both stores and keeps the larger counts", async () => {
    engineShell({ create_project: (args) => ({ id: "proj-new", name: args.name, root_folder: args.rootFolder, photo_count: 9, picked_count: 0 }) }, {
      "POST /projects?_skip_disk_detect=false": (args: any) => engineReply(201, { data: { id: args.body.data.id, attributes: { asset_count: 4 } } }),
    });
    const record = await createDashboardProject({ name: "Lan", root_folder: "/Shoots/Lan" });
    expect(record).toMatchObject({ local_id: "proj-new", photo_count: 9, name: "Lan" });
    expect(record.engine_id).toMatch(/^[0-9a-f]{32}$/);
    expect(shell!.callsOf("create_project")[0]).toMatchObject({ clientName: "Wedding", client_name: "Wedding", shootType: "Wedding", rootFolder: "/Shoots/Lan", root_folder: "/Shoots/Lan" });
  });

  it("keeps a project local when the engine cannot create it, and reports a store failure", async () => {
    shell = installFakeShell({ ensure_tavo_engine_running: () => Promise.reject("down"), create_project: (a) => ({ id: "proj-x", root_folder: a.rootFolder }) });
    expect(await createDashboardProject({ name: "X", root_folder: "/X" })).toMatchObject({ local_id: "proj-x", engine_id: null });
    shell.handlers.create_project = () => Promise.reject("Không lưu được danh sách dự án: disk full");
    await expect(createDashboardProject({ name: "X", root_folder: "/X" })).rejects.toThrow(
      "Không lưu được dự án vào máy: Không lưu được danh sách dự án: disk full",
    );
  });

  it.each([
    ["the home folder, in English", "Choose the folder of one shoot rather than a whole drive", true],
    ["a whole drive, in Vietnamese", "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa", true],
    ["a folder the scan cannot find", "The folder does not exist: /X", false],
  ])("asks the desktop's quick scan first: %s", async (_name, scanFailure, refused) => {
    const posted: unknown[] = [];
    engineShell(
      {
        scan_folder_fast: () => Promise.reject(scanFailure),
        create_project: (a) => ({ id: "proj-x", root_folder: a.rootFolder }),
      },
      {
        "POST /projects?_skip_disk_detect=false": (args: any) => {
          posted.push(args.body.data.attributes.path);
          return engineReply(201, { data: { id: args.body.data.id, attributes: { path: "/X" } } });
        },
      },
    );
    const made = createDashboardProject({ name: "X", root_folder: "/X" });
    if (refused) {
      await expect(made).rejects.toThrow(scanFailure);
      expect([posted, shell!.callsOf("create_project")]).toEqual([[], []]);
    } else {
      await expect(made).resolves.toMatchObject({ local_id: "proj-x" });
      expect([posted, shell!.callsOf("create_project").length]).toEqual([["/X"], 1]);
    }
    // Only the start of the list is asked for: the answer is whether the folder is taken.
    expect(shell!.callsOf("scan_folder_fast")).toEqual([expect.objectContaining({ folderPath: "/X", firstCount: 1 })]);
  });

  it("trashing an engine-only project creates its local entry first", async () => {
    const store: Record<string, any> = {};
    shell = installFakeShell({
      set_project_archived: (a) => (store[a.projectId] ? { ...store[a.projectId], archived: a.archived } : Promise.reject("Không tìm thấy dự án")),
      create_project: (a) => (store["proj-9"] = { id: "proj-9", root_folder: a.rootFolder }),
    });
    const record = { id: "e-1", local_id: null, engine_id: "e-1", name: "E", root_folder: "/E" };
    const trashed = await archiveProject(record, true);
    expect(trashed).toMatchObject({ id: "e-1", local_id: "proj-9", archived: true });
    expect(shell.calls.map((c) => c.name)).toEqual(["set_project_archived", "create_project", "set_project_archived"]);
    const restored = await archiveProject(trashed, false);
    expect(restored).toMatchObject({ local_id: "proj-9", archived: false });
    await expect(archiveProject({ id: "e-2" }, true)).rejects.toBe("Không tìm thấy dự án");
    expect(await archiveProject(null, true)).toEqual({ archived: true });
  });

  it.each([
    [204, null],
    [404, null],
    [500, "Không xoá được dự án khỏi Revera Engine (HTTP 500)"],
  ])("deleting with engine status %d", async (status, error) => {
    engineShell({ delete_project: () => null }, { "DELETE /projects/e-old": engineReply(status, null) });
    const pending = deleteProjectPermanently({ id: "e-old", local_id: "proj-b", engine_id: "e-old", root_folder: "/Shoots/B" });
    if (error) await expect(pending).rejects.toThrow(error);
    else expect((await pending).length).toBeGreaterThan(0);
    expect(shell!.callsOf("delete_project")[0]).toMatchObject({ projectId: "proj-b", rootFolder: "/Shoots/B" });
  });

  it("deletes engine projects directly in the web preview", async () => {
    const fetchMock = vi.fn(async (_url: string, init?: RequestInit) => new Response(null, { status: init?.method === "DELETE" ? 404 : 200 }));
    vi.stubGlobal("fetch", fetchMock);
    expect(await deleteEngineProject("e-1")).toBe(true);
    expect(await deleteEngineProject(null)).toBe(true);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});

describe("folders and drives", () => {
  const volumes = [{ name: "SSD", path: "/Volumes/SSD", usage_label: "" }];

  it.each([
    [{ root_folder: "/Volumes/Card/Wedding", folder_exists: false }, "drive_offline"],
    [{ root_folder: "/Volumes/SSD/W", folder_exists: false }, "folder_missing"],
    [{ root_folder: "/Volumes/SSD/W", available: false }, "folder_missing"],
    [{ root_folder: "/Volumes/SSD/W", available: false, folder_exists: true }, "ok"],
    [{ root_folder: "./fixtures/sample-photos", folder_exists: false }, "ok"],
    [{}, "ok"],
  ])("folder state of %j is %s", (record, state) => {
    expect(projectFolderState(record, volumes)).toBe(state);
  });

  it("lists missing folders of projects outside the Trash", () => {
    const projects = [
      { id: "a", root_folder: "/Volumes/SSD/A", folder_exists: false, archived: false },
      { id: "b", root_folder: "/Volumes/SSD/B", folder_exists: false, archived: true },
    ] as any;
    expect(missingFolderProjects(projects, volumes).map((p) => p.id)).toEqual(["a"]);
  });

  it("reports a failed drive listing and swallows a failed subfolder listing", async () => {
    shell = installFakeShell({
      list_system_volumes: () => Promise.reject("no /proc/mounts"),
      list_directory_children: (a) => (a.dirPath === "/S" ? [{ path: "/S/A", name: "A", image_count: 3, has_subfolders: false }] : Promise.reject("denied")),
    });
    await expect(listSystemVolumes()).rejects.toThrow("Không đọc được danh sách ổ đĩa: no /proc/mounts");
    expect(await listDirectoryChildren("/S")).toHaveLength(1);
    expect(await listDirectoryChildren("/T")).toEqual([]);
  });

  it.each([
    ["", "2026-10-21 00:00:00"],
    ["not a dateT12:00:00 and more", "not a date 12:00:00"],
  ])("formats %j as %j", (value, expected) => {
    expect(formatProjectDate(value)).toBe(expected);
  });

  it("formats a parsed date in local time", () => {
    const d = new Date(2026, 2, 4, 5, 6, 7);
    expect(formatProjectDate(d.toISOString())).toBe("2026-03-04 05:06:07");
  });
});
