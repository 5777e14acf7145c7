// The photographer's main road in the real window, with the real engine and the real vision
// tool: a project of Debian's example faces opens from the dashboard, its grid fills with
// thumbnails while the folder is analysed, the keyboard moves through the photos and rates,
// labels and undoes, the spray can picks automatically, the ratings land in the photos' own
// XMP packets that exiftool reads back, and the picks are exported as JPEGs of the asked size
// through the export workspace's workflow run. The page is driven by script evaluation in the web
// view, as a user's clicks and keys reach it; each step checks what the window shows or what is on
// disk. Screenshots of the main screens are written to cull-road-window/ in the build folder.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tests/held_port.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/photos/grid_thumbnail.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/window/gtk_shell.hpp"
#include "desktop/window/tests_window_harness.hpp"
#include "desktop/window/window_snapshot.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::command_output;
using testing::shell_quote;
using testing::spin_for;
using namespace std::chrono_literals;

constexpr const char* kFaces = "/usr/share/doc/libdlib19.1/examples/faces";
constexpr const char* kProjectId = "lan-minh";

// The home folder of this run, made in main() before anything reads HOME.
fs::path g_root;
// The engine's port of this run, chosen in main() before the application reads it.
std::uint16_t g_engine_port = 0;

fs::path output_dir() { return fs::path(TAVO_TEST_BINARY_DIR) / "cull-road-window"; }

// Helpers every step's script can use: waiting, looking, and input as the user gives it.
constexpr const char* kPrelude = R"JS(
// One grid card as the user sees it: stars lit, flag, colour dot.
function gridCard(id) {
  const card = $(`.tavo-grid-photo-card[data-select-photo="${CSS.escape(id)}"]`);
  if (!card) return null;
  const flag = card.querySelector(".ps-flag-mark");
  const dot = card.querySelector(".ps-label-dot");
  return {
    stars: card.querySelectorAll(".ps-star-dots .ps-vfilm-dot.is-on").length,
    flag: flag ? (flag.classList.contains("is-pick") ? 1 : -1) : 0,
    label: dot ? [...dot.classList].find((c) => c.startsWith("is-")).slice(3) : "none",
    selected: card.classList.contains("is-selected"),
    dimmed: card.classList.contains("is-rejected-dim"),
  };
}
)JS";

// Every script runs after the shared helpers and this file's own.
json run_in_page(void* view, const std::string& body) {
    return testing::run_in_page(view, body, kPrelude);
}

// Writes what the window shows now to `name`.png in the output folder.
bool screenshot(void* view, const std::string& name) {
    return write_window_snapshot(view, output_dir() / (name + ".png"));
}

struct SidecarRating {
    int stars = 0;
    std::string label;
};

// The stars and label exiftool reads from each photo's own packet in `folder`, by photo file
// name: every photo of the shoot is a lone JPEG, which keeps its rating there.
std::map<std::string, SidecarRating> read_sidecars(const fs::path& folder) {
    std::map<std::string, SidecarRating> out;
    std::vector<fs::path> photos;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file() &&
            (e.path().extension() == ".jpg" || e.path().extension() == ".JPG"))
            photos.push_back(e.path());
    if (photos.empty()) return out;
    std::string command = "exiftool -j -n -XMP:Rating -XMP:Label";
    for (const auto& s : photos) command += " " + shell_quote(s.string());
    command += " 2>/dev/null";
    const auto text = command_output(command);
    if (!text) return out;
    const json read = json::parse(*text, nullptr, false);
    if (!read.is_array()) return out;
    for (const auto& item : read) {
        const fs::path file = item.value("SourceFile", "");
        SidecarRating r;
        r.stars = item.contains("Rating") && item["Rating"].is_number() ? item["Rating"].get<int>()
                                                                        : -100;
        r.label = item.contains("Label") ? item["Label"].get<std::string>() : "";
        out[file.filename().string()] = r;
    }
    return out;
}

// The sidecars in `folder`: none for lone JPEGs.
std::vector<std::string> sidecar_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".xmp" || e.path().extension() == ".XMP")
            out.push_back(e.path().filename().string());
    return out;
}

class CullRoadWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_directory(kFaces)) << "libdlib19.1's example photos are needed";
        ASSERT_NE(g_engine_port, 0) << "no free port for the engine";
        ASSERT_TRUE(command_output("exiftool -ver >/dev/null")) << "exiftool is needed";
        shoot = g_root / "Shoots" / "Lan & Minh";
        fs::create_directories(shoot);
        for (const auto& entry : fs::directory_iterator(kFaces)) {
            if (entry.path().extension() != ".jpg") continue;
            fs::copy_file(entry.path(), shoot / entry.path().filename());
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        ASSERT_GE(names.size(), 10u);
        fs::create_directories(g_root / "home/.tavo_raw");
        StudioProject project;
        project.id = kProjectId;
        project.name = "Lan & Minh";
        project.client_name = "Lan";
        project.shoot_type = "wedding";
        project.root_folder = shoot.string();
        project.created_at = project.updated_at = "2026-06-10 14:30:05";
        ASSERT_TRUE(write_projects_file(g_root / "home/.tavo_raw/projects.json", {project}).ok());
        std::error_code ec;
        fs::remove_all(output_dir(), ec);
        fs::create_directories(output_dir());
    }

    // Runs one step's script; a failure is reported with a picture of the window.
    json step(void* view, const std::string& name, const std::string& body) {
        const json r = run_in_page(view, body);
        if (!r.value("ok", false)) {
            screenshot(view, "failed-" + name);
            ADD_FAILURE() << "step " << name << ": " << r.value("error", std::string("?"));
            failed = true;
            return json();
        }
        return r["value"];
    }

    // Waits (turning the main loop) until exiftool reads `want` from every listed sidecar.
    // A star and a label are two keys, and may reach the packet in two writes: the labels
    // asked for are waited for too.
    std::map<std::string, SidecarRating> wait_for_sidecars(
        const std::map<std::string, int>& want_stars, std::chrono::seconds limit,
        const std::map<std::string, std::string>& want_labels = {}) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::map<std::string, SidecarRating> read;
        for (;;) {
            read = read_sidecars(shoot);
            bool all = true;
            for (const auto& [name, stars] : want_stars)
                all = all && read.contains(name) && read[name].stars == stars;
            for (const auto& [name, label] : want_labels)
                all = all && read.contains(name) && read[name].label == label;
            if (all || std::chrono::steady_clock::now() > until) return read;
            spin_for(250ms);
        }
    }

    void road(void* view);

    fs::path shoot;
    std::vector<std::string> names;
    bool failed = false;
};

void CullRoadWindow::road(void* view) {
    // ---- The dashboard: the project's card, with its photos counted from disk.
    json dash = step(view, "dashboard", R"JS(
      window.__road = { toasts: [], errors: [], progress: [] };
      window.addEventListener("error", (e) => window.__road.errors.push(String(e.message)));
      window.addEventListener("unhandledrejection", (e) => window.__road.errors.push(String(e.reason && (e.reason.message || e.reason))));
      const toastObserver = new MutationObserver(() => {
        const t = text("#tavo-status-toast");
        if (t && window.__road.toasts[window.__road.toasts.length - 1] !== t) window.__road.toasts.push(t);
      });
      toastObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
      const card = await waitFor("the project card", () => $('.tavo-project-card[data-project-id="lan-minh"]'));
      await waitFor("the card's photo count", () => /\b12\b/.test(card.textContent));
      await sleep(500);
      return { card: card.textContent.replace(/\s+/g, " ").trim(), dashboardActive: $("#tab-btn-dashboard").classList.contains("is-active") };
    )JS");
    if (failed) return;
    EXPECT_NE(dash["card"].get<std::string>().find("Lan & Minh"), std::string::npos) << dash;
    EXPECT_EQ(dash["dashboardActive"], true) << dash;
    EXPECT_TRUE(screenshot(view, "01-dashboard"));

    // ---- Opening the project: the cull workspace, the grid filling with thumbnails, and
    // the analysis progress in the header until the vision tool has finished.
    json open = step(view, "open", R"JS(
      const box = $("#header-analyze-progress");
      const seen = window.__road.progress;
      new MutationObserver(() => {
        if (!box.classList.contains("is-hidden")) seen.push({ name: text("#header-analyze-progress-name"), text: text("#header-analyze-progress-text"), width: $("#header-analyze-progress-bar").style.width });
        else if (seen.length && seen[seen.length - 1] !== "hidden") seen.push("hidden");
      }).observe(box, { attributes: true, subtree: true, childList: true, characterData: true });
      dblclick('.tavo-project-card[data-project-id="lan-minh"]');
      await waitFor("the cull workspace", () => $("#tab-btn-cull").classList.contains("is-active"));
      await waitFor("the first photo selected", () => $(".ps-bottom-rating-bar")?.dataset.photoId);
      key("g");
      await waitFor("the grid of every photo", () => $$(".tavo-grid-photo-card").length === 12);
      // Every card's thumbnail comes, and is a picture the web view can decode.
      const urlOf = (el) => {
        const layer = el.querySelector(".tavo-rot-bg") ?? el;
        const m = /url\(["']?([^"')]+)["']?\)/.exec(layer.style.backgroundImage || "");
        return m ? m[1] : "";
      };
      // Every card waits for its grid thumbnail. What each card asked for: the address still
      // waiting in the thumbnail queue, or, once the queue has filled the card, that address.
      const asked = $$(".tavo-grid-photo-card .ps-grid-thumb").map((el) => el.querySelector("[data-thumb-src]")?.dataset.thumbSrc ?? urlOf(el));
      const urls = await waitFor("the grid's thumbnails", () => {
        const all = $$(".tavo-grid-photo-card .ps-grid-thumb").map(urlOf);
        return all.every(Boolean) ? all : null;
      }, 60000);
      const sizes = await Promise.all(urls.map((u) => new Promise((done) => {
        if (!u) return done([0, 0]);
        const img = new Image();
        img.onload = () => done([img.naturalWidth, img.naturalHeight]);
        img.onerror = () => done([0, 0]);
        img.src = u;
      })));
      const progressShown = await waitFor("the analysis progress", () => seen.length > 0 || !$("#header-analyze-progress").classList.contains("is-hidden"), 20000);
      await waitFor("the analysis to finish", () => window.__road.toasts.some((t) => t.startsWith("Đã phân tích xong") || t.startsWith("Finished analyzing")) && $("#header-analyze-progress").classList.contains("is-hidden"), 300000);
      // The analysis shows on the cards: the faces the vision tool found.
      const faceMarkers = await waitFor("the faces on the cards", () => $$(".tavo-grid-face-marker").length, 10000);
      // While the vision tool works (from its "…" on), the bar counts the photos it has done.
      const local = seen.findIndex((s) => typeof s === "object" && s.text === "…");
      const counted = local < 0 ? [] : seen.slice(local).filter((s) => typeof s === "object" && /^\d+\/\d+ \(\d+%\)$/.test(s.text)).map((s) => `${s.text} ${s.width}`);
      return { ids: gridIds(), asked, urls, sizes, progress: seen, counted, faceMarkers, toasts: window.__road.toasts };
    )JS");
    if (failed) return;
    ASSERT_EQ(open["ids"].size(), names.size()) << open;
    ASSERT_EQ(open["urls"].size(), names.size()) << open;
    for (std::size_t i = 0; i < open["urls"].size(); ++i) {
        // A card asks the desktop's thumbnail route, unless the engine had already scanned its
        // photo when the grid drew it: then it shows the engine's thumbnail at once.
        const std::string asked = open["asked"][i].get<std::string>();
        EXPECT_TRUE(asked.starts_with("tavo://localhost/thumb?path=") ||
                    asked.find(fmt::format("http://127.0.0.1:{}/assets/", g_engine_port)) !=
                        std::string::npos)
            << asked;
        const int w = open["sizes"][i][0].get<int>();
        const int h = open["sizes"][i][1].get<int>();
        EXPECT_GT(w, 0) << open["urls"][i];
        // The desktop's thumbnail, not the photo's preview: at most the grid's edge. A card
        // whose photo the engine has scanned meanwhile shows the engine's own thumbnail,
        // loaded by the queue like the desktop's.
        const std::string url = open["urls"][i].get<std::string>();
        const std::string engine = fmt::format("http://127.0.0.1:{}/assets/", g_engine_port);
        if (url.starts_with("tavo://localhost/thumb?path="))
            EXPECT_LE(std::max(w, h), static_cast<int>(kGridThumbnailEdge)) << url;
        else
            EXPECT_TRUE(url.starts_with(engine) && url.find("/thumb") != std::string::npos) << url;
    }
    EXPECT_GT(open["faceMarkers"].get<int>(), 0) << open;
    ASSERT_FALSE(open["progress"].empty()) << open;
    EXPECT_EQ(open["progress"][0]["name"], "Lan & Minh") << open;
    EXPECT_FALSE(open["counted"].empty()) << open["progress"];

    // ---- A photo open in the loupe, its pixels on the stage.
    json loupe = step(view, "loupe", R"JS(
      key("e");
      await waitFor("the stage", () => shown("#tavo-photo-stage-box"));
      // The photo's pixels on the WebGL2 stage: a picture, not an empty stage.
      const canvas = $("#studio-webgl2-canvas");
      const samples = await waitFor("the photo on the stage", () => {
        const gl = canvas.getContext("webgl2");
        if (!gl || canvas.width < 2) return null;
        const out = [];
        for (const fx of [0.25, 0.5, 0.75]) for (const fy of [0.25, 0.5, 0.75]) {
          const px = new Uint8Array(4);
          gl.readPixels(Math.floor(canvas.width * fx), Math.floor(canvas.height * fy), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
          out.push(px[0] + px[1] + px[2]);
        }
        return Math.max(...out) > 90 && new Set(out).size > 2 ? out : null;
      }, 30000);
      await sleep(300);
      return { photo: $(".ps-bottom-rating-bar")?.dataset.photoId ?? "", size: [canvas.width, canvas.height], samples };
    )JS");
    if (failed) return;
    // The loupe opens on the selected photo. Analysis results arriving meanwhile can re-sort
    // the grid, and the selection keeps its photo rather than its place.
    EXPECT_NE(std::find(open["ids"].begin(), open["ids"].end(), loupe["photo"]), open["ids"].end())
        << loupe;
    EXPECT_GT(loupe["size"][0].get<int>(), 100) << loupe;
    EXPECT_TRUE(screenshot(view, "02-cull-photo"));

    // ---- Moving with the keyboard, rating, labelling, picking and rejecting, and undoing.
    json rate = step(view, "rate", R"JS(
      key("g");
      await waitFor("the grid", () => $$(".tavo-grid-photo-card").length === 12);
      const ids = gridIds();
      const out = { ids };
      out.start = selectedId();
      key("ArrowRight");
      out.afterRight = selectedId();
      key("ArrowRight");
      key("ArrowLeft");
      out.afterLeft = selectedId();
      // The second photo: 3 stars, red, picked.
      key("3");
      await waitFor("3 stars on the card", () => gridCard(out.afterLeft)?.stars === 3);
      key("6");
      await waitFor("the red label", () => gridCard(out.afterLeft)?.label === "red");
      key("p");
      await waitFor("the pick flag", () => gridCard(out.afterLeft)?.flag === 1);
      // The third photo: 5 stars, then rejected, and the rejection undone.
      key("ArrowRight");
      out.third = selectedId();
      key("5");
      await waitFor("5 stars on the card", () => gridCard(out.third)?.stars === 5);
      key("x");
      await waitFor("the rejection", () => gridCard(out.third)?.flag === -1 && gridCard(out.third)?.dimmed);
      key("z", { ctrl: true });
      await waitFor("the rejection undone", () => gridCard(out.third)?.flag === 0 && !gridCard(out.third)?.dimmed);
      out.second = gridCard(out.afterLeft);
      out.thirdCard = gridCard(out.third);
      out.bar = $$('.ps-bottom-rating-bar [data-rate-star].is-on').length;
      return out;
    )JS");
    if (failed) return;
    const std::string second = rate["afterLeft"];
    const std::string third = rate["third"];
    // The keys move from wherever the selection is in the grid's order.
    const json& ids = rate["ids"];
    const auto start = std::find(ids.begin(), ids.end(), rate["start"]);
    ASSERT_NE(start, ids.end()) << rate;
    const auto k = static_cast<std::size_t>(start - ids.begin());
    ASSERT_LT(k + 2, ids.size()) << rate;
    EXPECT_EQ(rate["afterRight"], ids[k + 1]) << rate;
    EXPECT_EQ(rate["afterLeft"], ids[k + 1]) << rate;
    EXPECT_EQ(rate["third"], ids[k + 2]) << rate;
    EXPECT_EQ(
        rate["second"],
        (json{{"stars", 3}, {"flag", 1}, {"label", "red"}, {"selected", false}, {"dimmed", false}}))
        << rate;
    EXPECT_EQ(rate["thirdCard"]["stars"], 5) << rate;
    EXPECT_EQ(rate["bar"], 5) << rate;

    // The hand ratings land in the photos' own packets (the photo ids are the file names).
    auto sidecars =
        wait_for_sidecars({{second, 3}, {third, 5}}, 30s, {{second, "Red"}, {third, ""}});
    EXPECT_EQ(sidecars[second].stars, 3);
    EXPECT_EQ(sidecars[second].label, "Red");
    EXPECT_EQ(sidecars[third].stars, 5);
    EXPECT_EQ(sidecars[third].label, "");

    // ---- The automatic pick from the toolbar's spray can: every analysed photo not rated by
    // hand gets stars, the hand-rated ones keep theirs.
    json pick = step(view, "spray-can", R"JS(
      click('#cull-top-toolbar [data-filter-menu="sprayCan"]');
      await waitFor("the spray-can panel", () => $("[data-spray-can-apply]"));
      click("[data-spray-can-apply]");
      await waitFor("the picks on the cards", () => gridIds().filter((id) => gridCard(id).flag === 1).length > 1, 30000);
      await sleep(500);
      const cards = {};
      for (const id of gridIds()) cards[id] = gridCard(id);
      return { cards, toasts: window.__road.toasts };
    )JS");
    if (failed) return;
    const json& cards = pick["cards"];
    ASSERT_EQ(cards.size(), names.size()) << pick;
    EXPECT_EQ(cards[second]["stars"], 3) << pick;
    EXPECT_EQ(cards[second]["label"], "red") << pick;
    EXPECT_EQ(cards[third]["stars"], 5) << pick;
    std::map<std::string, int> shown_stars;
    std::size_t rated = 0;
    for (const auto& [id, card] : cards.items()) {
        shown_stars[id] = card["stars"].get<int>();
        rated += card["stars"].get<int>() > 0 ? 1 : 0;
    }
    EXPECT_GT(rated, 2u) << pick;

    // Every photo's packet holds the stars its card shows, and no sidecar repeats them.
    sidecars = wait_for_sidecars(shown_stars, 60s);
    for (const auto& [id, stars] : shown_stars) {
        ASSERT_TRUE(sidecars.contains(id)) << id << " is not read";
        EXPECT_EQ(sidecars[id].stars, stars) << id;
    }
    EXPECT_TRUE(sidecar_names(shoot).empty()) << sidecar_names(shoot).front();
    EXPECT_TRUE(screenshot(view, "03-cull-picked"));

    // ---- Exporting the picks: the flag filter keeps the picked photos, the first workflow
    // is turned into JPEGs of 640 px on the long edge, and the run writes them to disk.
    json exported = step(view, "export", R"JS(
      click('#cull-top-toolbar [data-filter-menu="flags"]');
      await waitFor("the flag menu", () => $('[data-filter-section="flags"][data-filter-value="picked"]'));
      click('[data-filter-section="flags"][data-filter-value="picked"]');
      await waitFor("only the picks in the grid", () => gridIds().every((id) => gridCard(id).flag === 1) && gridIds().length > 0);
      const picks = gridIds();
      document.body.click();
      click("#tab-btn-export");
      await waitFor("the export workspace", () => $(".ps-wf-footer [data-wf-run]:not([disabled])"));
      const nodeNamed = (name) => $$(".ps-wf-chain .ps-wf-node").find((n) => n.querySelector(".ps-wf-node-name")?.textContent === name);
      const workflow = text(".ps-wf-list-name");
      click(nodeNamed("Chuyển đổi ảnh"));
      await waitFor("the conversion's settings", () => $('[data-wf-set="format"][data-wf-value="JPEG"]'));
      click('[data-wf-set="format"][data-wf-value="JPEG"]');
      await waitFor("JPEG chosen", () => $('[data-wf-set="format"][data-wf-value="JPEG"].is-active'));
      const at = $$(".ps-wf-chain [data-wf-add-at]")[2];
      click(at);
      await waitFor("the step menu", () => $('[data-wf-add-step="resize"]'));
      click('[data-wf-add-step="resize"]');
      await waitFor("the resize step", () => nodeNamed("Đổi kích thước"));
      click(nodeNamed("Đổi kích thước"));
      await waitFor("the size field", () => $('.ai-slider-base[data-slider-id="value"] .ai-slider-base-head-input'));
      const size = $('.ai-slider-base[data-slider-id="value"] .ai-slider-base-head-input');
      size.value = "640";
      size.dispatchEvent(new Event("change", { bubbles: true }));
      await waitFor("640 px", () => nodeNamed("Đổi kích thước")?.textContent.includes("640"));
      const enlarge = $('input[data-wf-param="dont_enlarge"]');
      if (enlarge.checked) enlarge.click();
      await waitFor("enlarging allowed", () => !$('input[data-wf-param="dont_enlarge"]').checked);
      const chain = $$(".ps-wf-chain .ps-wf-node-name").map((n) => n.textContent);
      const count = text(".ps-wf-footer [data-wf-run]");
      return { picks, workflow, chain, count };
    )JS");
    if (failed) return;
    EXPECT_TRUE(screenshot(view, "04-export"));
    const std::size_t picks = exported["picks"].size();
    EXPECT_GE(picks, 2u) << exported;
    EXPECT_EQ(exported["count"], fmt::format("Chạy workflow ({})", picks)) << exported;

    json run = step(view, "export-run", R"JS(
      click(".ps-wf-footer [data-wf-run]");
      await waitFor("the confirmation", () => $('[data-confirm="1"]'));
      const question = text("#tavo-confirm-title");
      click('[data-confirm="1"]');
      await waitFor("the run's summary", () => $(".ps-wf-run-summary"), 300000);
      await sleep(300);
      return { question, summary: text(".ps-wf-run-summary"), mark: text(".ps-wf-run-mark"), toasts: window.__road.toasts };
    )JS");
    if (failed) return;
    EXPECT_EQ(run["mark"], "✓") << run;
    EXPECT_TRUE(screenshot(view, "05-export-done"));
    // The exported JPEGs: one per pick, 640 px on the long edge, in the workflow's subfolder.
    std::vector<fs::path> jpegs;
    for (const auto& e : fs::recursive_directory_iterator(shoot))
        if (e.is_regular_file() && e.path().parent_path() != shoot &&
            (e.path().extension() == ".jpg" || e.path().extension() == ".JPG"))
            jpegs.push_back(e.path());
    EXPECT_EQ(jpegs.size(), picks) << run;
    for (const fs::path& jpeg : jpegs) {
        const auto dims = command_output("exiftool -j -n -ImageWidth -ImageHeight -FileType " +
                                         shell_quote(jpeg.string()));
        ASSERT_TRUE(dims) << jpeg;
        const json d = json::parse(*dims, nullptr, false);
        ASSERT_TRUE(d.is_array() && !d.empty()) << *dims;
        EXPECT_EQ(d[0].value("FileType", ""), "JPEG") << jpeg;
        EXPECT_EQ(std::max(d[0].value("ImageWidth", 0), d[0].value("ImageHeight", 0)), 640)
            << jpeg << " " << *dims;
    }

    json end = step(view, "errors", "return window.__road.errors;");
    EXPECT_EQ(end, json::array()) << end;
}

TEST_F(CullRoadWindow, APhotographerCullsAShootFromTheDashboardToTheSidecars) {
    ShellOptions options;
    options.start_threads = true;
    options.on_loaded = [this](const std::shared_ptr<AppHandle>& app, void* view, void*) {
        road(view);
        quit_application(*app);
    };
    EXPECT_EQ(run_desktop_app(options), 0);
    EXPECT_FALSE(engine_port_open(g_engine_port));
}

}  // namespace
}  // namespace tavo::desktop

int main(int argc, char** argv) {
    // A home of its own, set before GLib, WebKit or the application read it.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavo-cull-road-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    tavo::desktop::g_root = pattern;
    std::filesystem::create_directories(tavo::desktop::g_root / "home");
    ::setenv("HOME", (tavo::desktop::g_root / "home").c_str(), 1);
    // The engine gets a port of its own through the user's setting: another program on the
    // default port changes nothing here.
    tavo::desktop::g_engine_port = tavo::base::testing::held_loopback_port();
    ::setenv(std::string(tavo::desktop::kEnginePortVariable).c_str(),
             std::to_string(tavo::desktop::g_engine_port).c_str(), 1);
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::unsetenv(name);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tavo::desktop::testing::end_processes_at_home(tavo::desktop::g_root);
    std::error_code ec;
    if (!std::getenv("TAVO_KEEP_ROAD")) std::filesystem::remove_all(tavo::desktop::g_root, ec);
    return status;
}
