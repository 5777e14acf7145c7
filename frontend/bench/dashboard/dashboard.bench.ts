// Hot paths of the projects dashboard: drawing the tab (cards, tree, bar) for a studio with
// 500 projects, ordering its cards, and the folder browser's list of a 10,000-photo folder
// with the "starred" pill and a client's code list, fresh and when a render changed nothing.

import { bench, describe } from "vitest";
import { createProjectsDashboard, dashboardPhotos, visibleProjects } from "../../src/dashboard/dashboard";
import type { DashboardProject } from "../../src/engine/projects";
import { createAppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";

function projects(count: number): DashboardProject[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `p${i}`,
    local_id: `p${i}`,
    engine_id: null,
    name: `Đám cưới ${i}`,
    client_name: "Wedding",
    shoot_type: "Wedding",
    root_folder: `/media/anna/CARD${i % 4}/${2020 + (i % 6)}/Shoot ${i}`,
    created_at: `2026-01-${String((i % 28) + 1).padStart(2, "0")} 10:00:00`,
    updated_at: `2026-02-${String((i % 28) + 1).padStart(2, "0")} 10:00:00`,
    photo_count: (i * 37) % 5000,
    picked_count: 0,
    cover_url: "",
    cover_urls: [`tavo://localhost/preview?path=%2Fc%2F${i}.jpg`],
    extra_folders: [],
    archived: i % 10 === 0,
  }));
}

function photos(count: number): Photo[] {
  return Array.from({ length: count }, (_, i) => {
    const stem = `DSC_${String(i).padStart(5, "0")}`;
    return { id: `${stem}.ARW`, file_name: `${stem}.ARW`, stem, file_path: `/S/W/${stem}.ARW`, stars: i % 7 === 0 ? 3 : 0, color_label: "None" } as Photo;
  });
}

const state = createAppState();
state.projects = projects(500);
state.systemVolumes = [0, 1, 2, 3].map((i) => ({ name: `CARD${i}`, path: `/media/anna/CARD${i}`, usage_label: "", is_removable: true }));
state.photos = photos(10000);
state.activeFolder = "/S/W";
state.clientFilterCodes = Array.from({ length: 120 }, (_, i) => String(i * 41));
const dashboard = createProjectsDashboard({
  state,
  changed: () => undefined,
  showToast: () => undefined,
  switchWorkspace: () => undefined,
  openFolderInWorkspace: async () => true,
});

describe("projects dashboard, 500 projects", () => {
  bench("order the cards by name", () => {
    visibleProjects({ ...state, projectSortOrder: "name_asc" });
  });
  bench("draw the whole tab", () => {
    dashboard.renderProjectsDashboard();
  });
});

describe("folder browser, 10,000 photos, starred and 120 client codes", () => {
  bench("filter the photos", () => {
    dashboardPhotos({ ...state, dashboardPhotoFilter: "stars" });
  });
});
