// A shoot as the photographer meets it in the real window, with the real engine and vision
// tool: what the people menu says without a face model, the dashboard's folder browser
// drawing its photos, a toolbar and its menus that fit the window after it shrinks, the
// film strip's stars, and a port that another user's program holds.
// Each session is a child process of this program (the application runs once per process)
// that plays a list of steps: scripts in the page, window sizes and screenshots, written to
// shoot-window/ in the build folder.
#include <cairo.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/tests/held_port.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/services/ota_commands.hpp"
#include "desktop/session/app_exit.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/window/gtk_shell.hpp"
#include "desktop/window/tests_window_harness.hpp"
#include "desktop/window/window_snapshot.hpp"

// Last: X11's headers define names (None, Bool, Status) the ones above use.
#include <gdk/gdkx.h>

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::command_output;
using testing::read_text;
using testing::shell_quote;
using testing::wait_for_exit;
using namespace std::chrono_literals;

fs::path output_dir() { return fs::path(TAVO_TEST_BINARY_DIR) / "shoot-window"; }

// Helpers every step's script can use.
constexpr const char* kPrelude = R"JS(
// Clicks where a user would: on whatever the page shows at the middle of `el`.
function clickAsSeen(el) {
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (hit) click(hit);
  return hit;
}
const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
// Whether `inner` lies inside `outer`'s visible box (a pixel of slack for rounding).
function inside(inner, outer) {
  const a = inner.getBoundingClientRect();
  const b = outer.getBoundingClientRect();
  return a.width > 0 && a.left >= b.left - 1 && a.right <= b.right + 1 && a.top >= b.top - 1 && a.bottom <= b.bottom + 1;
}
// Waits until the header's analysis progress has stayed away for two seconds.
async function analysisRest() {
  let quietSince = 0;
  await waitFor("the analysis to rest", () => {
    if (!$("#header-analyze-progress").classList.contains("is-hidden")) quietSince = 0;
    else if (!quietSince) quietSince = Date.now();
    return quietSince && Date.now() - quietSince > 2000;
  }, 300000);
}
// Opens the shoot's project from the dashboard and waits for its photos.
async function openShoot(count) {
  const card = await waitFor("the project card", () => $$(".tavo-project-card").find((c) => c.textContent.includes("Wedding")));
  dblclick(card);
  await waitFor("the cull workspace", () => $("#tab-btn-cull").classList.contains("is-active"));
  await waitFor("the first photo selected", () => $(".ps-bottom-rating-bar")?.dataset.photoId);
  key("g");
  await waitFor("the grid of every photo", () => $$(".tavo-grid-photo-card").length === count);
}
)JS";

// Every script runs after the shared helpers and this file's own.
json run_in_page(void* view, const std::string& body) {
    return testing::run_in_page(view, body, kPrelude);
}

// A socket listening on the loopback `port` (SO_REUSEADDR, as the held test ports are
// bound); -1 when it could not be had.
int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------- one session (the child)

// Plays the steps of TAVO_SHOOT_STEPS: {"js": body} runs a script and keeps its value,
// {"size": [w, h]} sizes the window and waits until the page has that width, {"shell": command}
// runs a command, {"shot": name}
// writes a screenshot beside TAVO_SHOOT_REPORT. Stops at the first failing script, writes
// {"ok", "values", "error"} to TAVO_SHOOT_REPORT and quits.
int run_session() {
    const fs::path report = std::getenv("TAVO_SHOOT_REPORT");
    const json steps = json::parse(read_text(std::getenv("TAVO_SHOOT_STEPS")));
    if (std::getenv("TAVO_SHOOT_PORT_OF_ANOTHER_USER") != nullptr) {
        // The program on the port stands in for another user's.
        set_engine_port_owner_lookup([](std::uint16_t) -> std::optional<uid_t> {
            return static_cast<uid_t>(::geteuid() + 4242);
        });
    }
    ShellOptions options;
    options.start_threads = true;
    options.on_loaded = [&](const std::shared_ptr<AppHandle>& app, void* view, void* window) {
        (void)run_in_page(view, "return 1;");
        json out = {{"ok", true}, {"values", json::array()}};
        for (const json& step : steps) {
            if (step.contains("js")) {
                const json r = run_in_page(view, step["js"].get<std::string>());
                if (!r.value("ok", false)) {
                    out["ok"] = false;
                    out["error"] = r.value("error", "");
                    write_window_snapshot(view, report.string() + ".failed.png");
                    break;
                }
                out["values"].push_back(r["value"]);
            } else if (step.contains("size")) {
                const int w = step["size"][0];
                const int h = step["size"][1];
                gtk_window_resize(GTK_WINDOW(window), w, h);
                const auto until = std::chrono::steady_clock::now() + 10s;
                while (std::chrono::steady_clock::now() < until) {
                    const json r = run_in_page(view, "await sleep(100); return innerWidth;");
                    if (r.value("ok", false) && r["value"] == w) break;
                }
                // Two frames for the page to lay itself out at its new size.
                (void)run_in_page(view, "await sleep(300); return 1;");
            } else if (step.contains("wait_file")) {
                // Until the file holds every text asked for, turning the main loop meanwhile.
                const json& w = step["wait_file"];
                const fs::path file = w["file"].get<std::string>();
                const auto until = std::chrono::steady_clock::now() + 90s;
                bool held = false;
                while (!held && std::chrono::steady_clock::now() < until) {
                    const std::string text = read_text(file);
                    held = true;
                    for (const json& part : w["holds"])
                        if (text.find(part.get<std::string>()) == std::string::npos) held = false;
                    bool any = !w.contains("any");
                    for (const json& part : w.value("any", json::array()))
                        if (text.find(part.get<std::string>()) != std::string::npos) any = true;
                    held = held && any && !text.empty();
                    for (const json& part : w.value("lacks", json::array()))
                        if (text.find(part.get<std::string>()) != std::string::npos) held = false;
                    if (!held) (void)run_in_page(view, "await sleep(200); return 1;");
                }
                out["values"].push_back(held);
            } else if (step.contains("pointer")) {
                // The X pointer moved (and clicked) where the script's {x, y} lies in the
                // page: the toolkit's own windows, a tooltip among them, get it as for a user.
                const json& p = step["pointer"];
                const json r = run_in_page(view, p["js"].get<std::string>());
                if (!r.value("ok", false) || !r["value"].is_object()) {
                    out["ok"] = false;
                    out["error"] = r.value("error", "no point to move the pointer to");
                    break;
                }
                gint left = 0, top = 0;
                gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &left, &top);
                const int x = left + static_cast<int>(r["value"]["x"].get<double>());
                const int y = top + static_cast<int>(r["value"]["y"].get<double>());
                const std::string command = fmt::format("xdotool mousemove --sync {} {}{}", x, y,
                                                        p.value("click", false) ? " click 1" : "");
                out["values"].push_back(std::system(command.c_str()) == 0);
                (void)run_in_page(view, "await sleep(200); return 1;");
            } else if (step.contains("keys") || step.contains("tab_to")) {
                // X key events (xdotool) into the focused window, as a keyboard sends them:
                // {"keys": "ctrl+shift+e Return"}, or {"tab_to": selector} pressing Tab until
                // the page's focus is on an element the selector matches (80 presses at most).
                gtk_widget_grab_focus(GTK_WIDGET(view));
                const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
                (void)std::system(fmt::format("xdotool windowfocus --sync {}", xid).c_str());
                if (step.contains("keys")) {
                    const std::string command =
                        fmt::format("xdotool key --delay 80 {}", step["keys"].get<std::string>());
                    out["values"].push_back(std::system(command.c_str()) == 0);
                    (void)run_in_page(view, "await sleep(300); return 1;");
                } else {
                    const std::string on = fmt::format(
                        "await sleep(120); return Boolean(document.activeElement?.matches({}));",
                        json(step["tab_to"].get<std::string>()).dump());
                    int presses = 0;
                    bool there = false;
                    while (!(there = run_in_page(view, on).value("value", false)) && presses < 80) {
                        (void)std::system("xdotool key Tab");
                        ++presses;
                    }
                    out["values"].push_back(there ? json(presses) : json(nullptr));
                    if (!there) {
                        out["ok"] = false;
                        out["error"] = "Tab never reached " + step["tab_to"].get<std::string>();
                        write_window_snapshot(view, report.string() + ".failed.png");
                        break;
                    }
                }
            } else if (step.contains("shell")) {
                // A change to the files behind the window's back, as another program makes.
                out["values"].push_back(std::system(step["shell"].get<std::string>().c_str()) == 0);
            } else if (step.contains("shot")) {
                write_window_snapshot(view,
                                      output_dir() / (step["shot"].get<std::string>() + ".png"));
            }
        }
        std::ofstream(report.string() + ".tmp") << out.dump();
        fs::rename(report.string() + ".tmp", report);
        quit_application(*app);
    };
    return run_desktop_app(options);
}

// ---------------------------------------------------------------- the watching side

// A PNG's pixels, for telling a drawn thumbnail from an empty box.
class Picture {
  public:
    explicit Picture(const fs::path& png)
        : m_surface(cairo_image_surface_create_from_png(png.c_str())) {}
    ~Picture() { cairo_surface_destroy(m_surface); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    bool ok() const { return cairo_surface_status(m_surface) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(m_surface); }
    int height() const { return cairo_image_surface_get_height(m_surface); }

    // How many distinct colours (at 4 bits a channel) the box holds: one for an empty box.
    std::size_t colours_in(int left, int top, int right, int bottom) const {
        cairo_surface_flush(m_surface);
        const unsigned char* data = cairo_image_surface_get_data(m_surface);
        const int stride = cairo_image_surface_get_stride(m_surface);
        std::vector<bool> seen(1 << 12, false);
        std::size_t count = 0;
        for (int y = std::max(0, top); y < std::min(height(), bottom); ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
            for (int x = std::max(0, left); x < std::min(width(), right); ++x) {
                const std::uint32_t p = row[x];
                const std::uint32_t key =
                    ((p >> 20) & 0xf) << 8 | ((p >> 12) & 0xf) << 4 | ((p >> 4) & 0xf);
                if (!seen[key]) {
                    seen[key] = true;
                    ++count;
                }
            }
        }
        return count;
    }

  private:
    cairo_surface_t* m_surface;
};

// A shoot of distinct JPEGs, its project, and one application session at a time.
class ShootWindow : public ::testing::Test {
  protected:
    static constexpr int kPhotos = 12;

    void SetUp() override {
        // The sessions' engine gets a port of its own through the user's setting.
        engine_port = tavo::base::testing::held_loopback_port();
        ASSERT_NE(engine_port, 0);
        home = root / "home";
        shoot = home / "Shoots" / "Wedding_Lan_Minh";
        fs::create_directories(home / ".tavo_raw");
        for (int i = 0; i < kPhotos; ++i) {
            testing::ExifFacts facts;
            facts.date_time = fmt::format("2024:06:10 1{}:{:02}:00", i / 6, i % 6 * 7);
            facts.orientation = 1;
            const testing::Bytes picture =
                testing::quadrant_jpeg(480 + 16 * static_cast<std::uint32_t>(i), 320);
            testing::write_file(shoot / fmt::format("IMG_{:04}.JPG", 100 + i),
                                testing::camera_jpeg_file(facts, picture));
        }
        StudioProject project;
        project.id = "wedding";
        project.name = "Wedding";
        project.root_folder = shoot.string();
        project.created_at = project.updated_at = "2026-06-10 14:30:05";
        ASSERT_TRUE(write_projects_file(home / ".tavo_raw/projects.json", {project}).ok());
        fs::create_directories(output_dir());
    }

    // Runs one session of `steps` and answers the scripts' values; a failing script fails
    // the test with its error (its window is kept as <name>.failed.png).
    json play(const std::string& name, const json& steps, bool port_of_another_user = false) {
        const fs::path report = root / ("session-" + name + ".json");
        const fs::path steps_file = root / ("session-" + name + ".steps.json");
        std::ofstream(steps_file) << steps.dump();
        std::vector<std::string> env = {"TAVO_SHOOT_STEPS=" + steps_file.string(),
                                        "TAVO_SHOOT_REPORT=" + report.string()};
        if (port_of_another_user) env.emplace_back("TAVO_SHOOT_PORT_OF_ANOTHER_USER=1");
        const std::string errors = report.string() + ".stderr";
        const pid_t pid = testing::start_session(
            {.home = home, .engine_port = engine_port, .env = std::move(env), .errors = errors});
        const auto ended = wait_for_exit(pid, 600s);
        EXPECT_EQ(ended, 0) << "session " << name;
        std::error_code ec;
        fs::copy_file(report.string() + ".failed.png", output_dir() / (name + ".failed.png"),
                      fs::copy_options::overwrite_existing, ec);
        if (!fs::exists(report)) {
            const std::string text = read_text(errors);
            ADD_FAILURE() << "session " << name << " wrote no result; its errors end:\n"
                          << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
            return json();
        }
        const json r = json::parse(read_text(report), nullptr, false);
        EXPECT_TRUE(r.value("ok", false)) << "session " << name << ": " << r.dump();
        return r.value("values", json::array());
    }

    testing::WindowRoot root;
    fs::path home, shoot;
    std::uint16_t engine_port = 0;
};

// Without a face model the people menu says why it finds no one, and offers no rescan that
// could not find anyone either.
TEST_F(ShootWindow, ThePeopleMenuSaysTheFaceModelIsMissingInsteadOfOfferingARescan) {
    const json values = play("people", json::array({
                                           {{"js", fmt::format(R"JS(
await openShoot({});
const open = async () => {{
  const button = $('#cull-top-toolbar [data-filter-menu="people"]');
  if (button) click(button);
  else {{ click('#cull-top-toolbar [data-filter-menu="more"]'); await waitFor("the overflow menu", () => $('[data-filter-open="people"]')); click('[data-filter-open="people"]'); }}
}};
await open();
// Until the engine has the shoot's photos the menu knows no project to ask about; then it
// either says why it finds no one or offers a rescan.
await waitFor("the people menu's answer", () => $("[data-people-unavailable]") || $("[data-people-rescan]"));
return {{
  unavailable: text("[data-people-unavailable]"),
  rescan: Boolean($("[data-people-rescan]")),
  menu: text(".ps-dd-people"),
}};
)JS",
                                                               kPhotos)}},
                                           {{"shot", "people-menu"}},
                                       }));
    ASSERT_EQ(values.size(), 1u) << values;
    const json& menu = values[0];
    EXPECT_EQ(menu["unavailable"], "Tìm người cần model khuôn mặt, model này chưa được cài đặt")
        << menu;
    EXPECT_EQ(menu["rescan"], false) << menu;
}

// A folder opened from the dashboard's tree draws its photos' thumbnails in its grid.
TEST_F(ShootWindow, AFolderOpenedFromTheTreeShowsItsPhotosThumbnails) {
    // More photos than the grid draws whole: it draws the rows in view.
    constexpr int kMany = 64;
    for (int i = kPhotos; i < kMany; ++i)
        fs::copy_file(shoot / fmt::format("IMG_{:04}.JPG", 100 + i % kPhotos),
                      shoot / fmt::format("IMG_{:04}.JPG", 100 + i));
    const json values = play(
        "folder-browser",
        json::array({
            {{"js", fmt::format(R"JS(
const path = {};
const row = await waitFor("the shoot's folder in the tree", () => $$("[data-tree-path]").find((r) => r.dataset.treePath === path));
// The system row is the one that opens the home folder; the drives the machine mounts
// beside it (a card, a loop or FUSE volume) are listed before it.
const homeRow = $$(".is-volume-row").find((r) => r.dataset.treeVolume.replace(/\/+$/, "") === {});
const home = homeRow?.querySelector(".tavo-tree-name")?.textContent.trim() ?? null;
dblclick(row);
await waitFor("the folder's cards", () => $$(".tavo-proj-photo-card").length > 0 && text('[data-dash-photo-filter="all"]').includes("({})"));
// Every thumbnail came: none waits for its turn any more and each has a picture.
await waitFor("the thumbnails", () => $$(".tavo-proj-photo-card .tavo-proj-photo-thumb").every((t) => {{
  const layer = t.querySelector(".tavo-rot-bg") ?? t;
  return !layer.hasAttribute("data-thumb-src") && getComputedStyle(layer).backgroundImage.startsWith("url(");
}}), 90000);
// And every picture is decoded.
await Promise.all($$(".tavo-proj-photo-card .tavo-proj-photo-thumb").map((t) => {{
  const url = /url\("?([^")]+)"?\)/.exec(getComputedStyle(t.querySelector(".tavo-rot-bg") ?? t).backgroundImage)?.[1];
  if (!url) return null;
  const img = new Image();
  img.src = url;
  return img.decode().catch(() => null);
}}));
await sleep(1000);
return {{
  ratio: devicePixelRatio,
  thumbs: $$(".tavo-proj-photo-card .tavo-proj-photo-thumb").map(rect),
  // Each card in view whole: its thumbnail at the photo's 3:2 and its name below it.
  squeezed: $$(".tavo-proj-photo-card").filter((c) => c.getBoundingClientRect().top < innerHeight).filter((c) => {{
    const t = c.querySelector(".tavo-proj-photo-thumb").getBoundingClientRect();
    const name = c.querySelector(".tavo-proj-photo-name");
    return t.height < (t.width * 2) / 3 - 2 || !inside(name, c);
  }}).map((c) => c.dataset.dashPhotoId),
  all: text('[data-dash-photo-filter="all"]'),
  home,
}};
)JS",
                                json(shoot.string()).dump(), json(home.string()).dump(), kMany)}},
            {{"shot", "folder-browser"}},
            // Scrolled to the end and back: a card that leaves the page lets go of its
            // picture (the web view keeps it while the element lives), and the one drawn
            // again at the top shows its thumbnail again.
            {{"js", R"JS(
const layerOf = (card) => { const t = card?.querySelector(".tavo-proj-photo-thumb"); return t ? t.querySelector(".tavo-rot-bg") ?? t : null; };
const first = $$(".tavo-proj-photo-card")[0];
const id = first.dataset.dashPhotoId;
const layer = layerOf(first);
// The box is looked for again at each step: a listing read while the folder scans may
// draw the grid anew, and with it the box and where it is scrolled to.
const scrollerOf = () => {
  let box = layerOf($$(".tavo-proj-photo-card")[0])?.parentElement ?? null;
  while (box && !(box.scrollHeight > box.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(box).overflowY))) box = box.parentElement;
  if (!box) throw new Error("no scrolling box around the folder's cards");
  return box;
};
await waitFor("the first card out of the page", () => {
  const box = scrollerOf();
  box.scrollTop = box.scrollHeight;
  return !layer.isConnected;
}, 30000);
await sleep(200);
const gone = { background: layer.style.backgroundImage, waiting: layer.getAttribute("data-thumb-src") !== null };
scrollerOf().scrollTop = 0;
await waitFor("the first card's thumbnail again", () => {
  const again = layerOf($$(".tavo-proj-photo-card").find((c) => c.dataset.dashPhotoId === id));
  return again && !again.hasAttribute("data-thumb-src") && getComputedStyle(again).backgroundImage.startsWith("url(");
}, 30000);
return gone;
)JS"}},
        }));
    ASSERT_EQ(values.size(), 2u) << values;
    // The card scrolled away holds no picture and waits to be filled again.
    EXPECT_EQ(values[1]["background"], "") << values[1];
    EXPECT_EQ(values[1]["waiting"], true) << values[1];
    const json& page = values[0];
    // The tree's system row opens the home folder and is named after it, not the disk.
    EXPECT_EQ(page["home"], "Home");
    ASSERT_GE(page["thumbs"].size(), 8u) << page;
    EXPECT_EQ(page["squeezed"], json::array())
        << page["squeezed"].size() << " of " << page["thumbs"].size() << " cards";
    const Picture shot(output_dir() / "folder-browser.png");
    ASSERT_TRUE(shot.ok());
    const double ratio = page["ratio"].get<double>();
    int drawn = 0;
    for (const json& r : page["thumbs"]) {
        const auto at = [&](const char* k) { return static_cast<int>(r[k].get<double>() * ratio); };
        // A thumbnail is tall enough to see, and holds a picture: a blank box has one colour.
        EXPECT_GE(at("bottom") - at("top"), 60) << r;
        if (at("bottom") > shot.height() || at("bottom") - at("top") < 8) continue;
        ++drawn;
        EXPECT_GE(shot.colours_in(at("left") + 2, at("top") + 2, at("right") - 2, at("bottom") - 2),
                  3u)
            << r;
    }
    EXPECT_GE(drawn, 4);
}

// After the window shrinks from 1920 to 1366 pixels every filter menu is still in reach,
// the sort menu's last row takes a click, and the spray can's controls stay in its panel.
TEST_F(ShootWindow, AtASmallerWidthTheToolbarAndItsMenusStayInReach) {
    const std::string reach = R"JS(
const filters = $("#cull-top-toolbar .ps-tb-filters");
const buttons = $$("#cull-top-toolbar .ps-tb-filters > button");
return {
  width: innerWidth,
  unreachable: buttons.filter((b) => !inside(b, filters)).map((b) => b.dataset.filterMenu ?? b.id),
  shown: buttons.map((b) => b.dataset.filterMenu ?? b.id),
};
)JS";
    const json values = play("toolbar", json::array({
                                            {{"size", {1920, 1100}}},
                                            {{"js", fmt::format(R"JS(
await openShoot({});
// A flag filter set, as the photographer had it: the row gains its clear button.
click('#cull-top-toolbar [data-filter-menu="flags"]');
await waitFor("the flag menu", () => $('[data-filter-section="flags"]'));
click($$('[data-filter-section="flags"]')[0]);
key("Escape");
await waitFor("the menu closed", () => !$('[data-filter-section="flags"]'));
await sleep(300);
return 1;
)JS",
                                                                kPhotos)}},
                                            {{"js", reach}},
                                            {{"size", {1366, 900}}},
                                            {{"js", reach}},
                                            {{"shot", "toolbar-1366"}},
                                            {{"js", R"JS(
click('#cull-top-toolbar [data-filter-menu="sort"]');
const panel = await waitFor("the sort menu", () => $(".ps-dd-panel.ps-dd-sort"));
await sleep(200);
const last = $$('.ps-dd-sort [data-sort-order]').at(-1);
const order = last.dataset.sortOrder;
const sideways = panel.scrollWidth - panel.clientWidth;
const hit = clickAsSeen(last);
await sleep(300);
// The order chosen is the one the menu marks when it opens again.
if (!$(".ps-dd-panel.ps-dd-sort")) click('#cull-top-toolbar [data-filter-menu="sort"]');
await waitFor("the sort menu again", () => $(".ps-dd-panel.ps-dd-sort"));
const checked = $$('.ps-dd-row.is-checked [data-sort-order]').map((b) => b.dataset.sortOrder);
key("Escape");
await sleep(200);
if ($(".ps-dd-panel.ps-dd-sort")) click('#cull-top-toolbar [data-filter-menu="sort"]');
await waitFor("the sort menu closed", () => !$(".ps-dd-panel.ps-dd-sort"));
return {
  order,
  hit: hit ? (hit.closest("[data-sort-order]")?.dataset.sortOrder ?? hit.className) : null,
  checked,
  sideways,
};
)JS"}},
                                            {{"js", R"JS(
click('#cull-top-toolbar [data-filter-menu="sprayCan"]');
const panel = await waitFor("the spray can", () => $(".ps-dd-panel.ps-dd-sprayCan"));
const controlsOf = () => $$(".ps-dd-sprayCan input, .ps-dd-sprayCan button, .ps-dd-sprayCan label");
// The panel's text starts 10 pixels inside its border: its controls start there too.
const within = (c) => { const box = panel.getBoundingClientRect(); const r = c.getBoundingClientRect(); return r.width > 0 && r.left >= box.left + 8 && r.right <= box.right - 8; };
// The panel opens with a transition, slower on a loaded machine: its controls are read once
// they have come to rest inside it, or as they stand after ten seconds.
await waitFor("the spray can's controls in place", () => { const c = controlsOf(); return c.length > 0 && c.every(within); }, 10000).catch(() => null);
const controls = controlsOf();
return {
  outside: controls.filter((c) => !within(c)).map((c) => c.id || c.className || c.tagName),
  sideways: panel.scrollWidth - panel.clientWidth,
};
)JS"}},
                                            {{"shot", "spray-can-1366"}},
                                        }));
    ASSERT_EQ(values.size(), 5u) << values;
    EXPECT_EQ(values[1]["width"], 1920);
    EXPECT_EQ(values[1]["unreachable"], json::array()) << values[1];
    EXPECT_EQ(values[2]["width"], 1366);
    EXPECT_EQ(values[2]["unreachable"], json::array()) << values[2];
    // The menus without room are reached through the overflow menu; the menu of filters to
    // show and the clear button stay in the row.
    for (const char* wanted : {"more", "sections", "btn-cull-reset-filter"}) {
        const json& shown = values[2]["shown"];
        EXPECT_NE(std::find(shown.begin(), shown.end(), wanted), shown.end())
            << wanted << " in " << values[2];
    }
    const json& sort = values[3];
    EXPECT_EQ(sort["order"], "filename");
    EXPECT_EQ(sort["hit"], "filename") << sort;
    EXPECT_EQ(sort["checked"], json::array({"filename"})) << sort;
    EXPECT_LE(sort["sideways"].get<int>(), 0) << sort;
    EXPECT_EQ(values[4]["outside"], json::array()) << values[4];
    EXPECT_LE(values[4]["sideways"].get<int>(), 0) << values[4];
}

// The scenes view's film strip shows a 5-star photo's five stars, a 3-star photo's three.
TEST_F(ShootWindow, TheFilmStripShowsEveryStarOfAPhoto) {
    const json values = play("film-strip", json::array({
                                               {{"js", fmt::format(R"JS(
await openShoot({});
const ids = $$(".tavo-grid-photo-card").map((c) => c.dataset.selectPhoto);
const cardOf = (id) => $(`.tavo-grid-photo-card[data-select-photo="${{CSS.escape(id)}}"]`);
// The stars a strip item shows whole: each star's glyph ends inside the item.
const seen = (item) => {{
  const stars = item.querySelector(".ps-scene-stars");
  const node = stars?.firstChild;
  if (!node) return 0;
  const box = item.getBoundingClientRect();
  let n = 0;
  for (let i = 0; i < node.textContent.length; i++) {{
    const range = document.createRange();
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const r = range.getBoundingClientRect();
    if (r.width > 0 && r.right <= box.right - 2 + 0.5) n++;
  }}
  return n;
}};
const out = {{}};
for (const [index, stars] of [[0, 5], [1, 4], [2, 3]]) {{
  key("g");
  await waitFor("the grid", () => cardOf(ids[index]));
  click(cardOf(ids[index]));
  await waitFor("the selection", () => cardOf(ids[index])?.classList.contains("is-selected"));
  key(String(stars));
  await waitFor("the stars", () => cardOf(ids[index])?.querySelectorAll(".ps-vfilm-dot.is-on").length === stars);
  key("s");
  await waitFor("the photo in the strip", () => $(`.ps-scene-strip .ps-vfilm-item[data-photo-id="${{CSS.escape(ids[index])}}"]`));
  // The strip may be drawn again once the view settles: its item is looked up each time.
  const strip = () => $(`.ps-scene-strip .ps-vfilm-item[data-photo-id="${{CSS.escape(ids[index])}}"]`);
  await waitFor("the photo's stars in the strip", () => strip()?.querySelector(".ps-scene-stars"), 10000).catch(() => null);
  await sleep(300);
  out[stars] = strip() ? seen(strip()) : -1;
  if (out[stars] !== stars) out["html" + stars] = strip()?.outerHTML ?? null;
}}
return out;
)JS",
                                                                   kPhotos)}},
                                               {{"shot", "film-strip"}},
                                           }));
    ASSERT_EQ(values.size(), 1u) << values;
    EXPECT_EQ(values[0], (json{{"5", 5}, {"4", 4}, {"3", 3}})) << values;
}

// A card that also holds raw files of cameras the window does not read: the shoot opens with
// the photos it reads, and the header names how many files were left out and their kinds.
TEST_F(ShootWindow, TheHeaderNamesTheFilesOfKindsTheWindowDoesNotRead) {
    for (const char* name : {"DSC_0001.MRW", "CF_0002.IIQ", "SDIM0003.X3F"})
        testing::write_file(shoot / name, "raw bytes of a camera the window cannot read");
    const json values = play("left-out", json::array({
                                             {{"js", fmt::format(R"JS(
await openShoot({});
const notice = await waitFor("the notice of the files left out", () => text(".tavo-folder-switcher-left-out"));
return {{ notice, photos: $$(".tavo-grid-photo-card").length, count: text(".tavo-folder-switcher-count") }};
)JS",
                                                                 kPhotos)}},
                                             {{"shot", "left-out"}},
                                         }));
    ASSERT_EQ(values.size(), 1u) << values;
    EXPECT_EQ(
        values[0],
        (json{{"notice", "Đã bỏ qua 3 tệp thuộc định dạng Tavo Raw chưa đọc được (IIQ, MRW, X3F)"},
              {"photos", kPhotos},
              {"count", "0/12 ảnh có sao"}}))
        << values;
}

// The spray can and the keys rewrite the sidecars of a shoot's RAW files again and again:
// only a sidecar another program wrote is kept as .xmp.bak, never one the engine or the
// desktop wrote.
TEST_F(ShootWindow, OnlyASidecarAnotherProgramWroteGetsABackup) {
    const std::vector<std::string> raws = {"DSC_0001.DNG", "DSC_0002.DNG", "DSC_0003.DNG"};
    for (std::size_t i = 0; i < raws.size(); ++i) {
        testing::ExifFacts facts;
        facts.date_time = fmt::format("2024:06:10 18:{:02}:00", i * 10);
        facts.orientation = 1;
        const testing::Bytes picture =
            testing::quadrant_jpeg(640 + 16 * static_cast<std::uint32_t>(i), 400);
        testing::Bytes raw = testing::tiff_raw_file(facts, picture.size());
        std::copy(picture.begin(), picture.end(), raw.end() - picture.size());
        testing::write_file(shoot / raws[i], raw);
    }
    // The editor's sidecar of the third, with its develop settings.
    const std::string editor =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Adobe XMP Core 7.0-c000 1.000000, 0000/00/00-00:00:00        ">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
   crs:Version="16.0" crs:Temperature="5200"/>
 </rdf:RDF>
</x:xmpmeta>
)";
    testing::write_file(shoot / "DSC_0003.xmp", editor);
    const auto sidecar = [&](const std::string& raw) {
        return (shoot / (fs::path(raw).stem().string() + ".xmp")).string();
    };
    const auto rate = [&](int stars) {
        return fmt::format(R"JS(
for (const id of {}) {{
  const card = () => $(`.tavo-grid-photo-card[data-select-photo="${{CSS.escape(id)}}"]`);
  click(card());
  await waitFor("the selection of " + id, () => card()?.classList.contains("is-selected"));
  key("{}");
  await waitFor("the stars on " + id, () => card()?.querySelectorAll(".ps-vfilm-dot.is-on").length === {});
}}
return 1;
)JS",
                           json(raws).dump(), stars, stars);
    };
    json steps = json::array({
        {{"js", fmt::format("await openShoot({}); await analysisRest(); return 1;", kPhotos + 3)}},
        {{"js", rate(3)}},
    });
    // The rating has reached the sidecar, from whichever writer came first: the engine and
    // the desktop both write it, and the second finds the value there and leaves the file as
    // it is. Both keep another program's sidecar aside before their first rewrite, so the
    // backups below hold whatever the order.
    const auto written = [&](const std::string& raw, int stars) {
        return json{
            {"wait_file",
             {{"file", sidecar(raw)},
              {"holds", json::array()},
              {"any", {fmt::format("Rating=\"{}\"", stars), fmt::format("Rating>{}<", stars)}}}}};
    };
    for (const auto& raw : raws) steps.push_back(written(raw, 3));
    steps.push_back({{"js", rate(4)}});
    for (const auto& raw : raws) steps.push_back(written(raw, 4));
    // A last moment for a late write of the desktop.
    steps.push_back({{"js", "await sleep(3000); return 1;"}});
    const json values = play("sidecar-backups", steps);
    ASSERT_EQ(values.size(), steps.size()) << values;
    for (const json& v : values) EXPECT_NE(v, false) << values;

    EXPECT_FALSE(fs::exists(shoot / "DSC_0001.xmp.bak"));
    EXPECT_FALSE(fs::exists(shoot / "DSC_0002.xmp.bak"));
    // The editor's sidecar is kept once, with its settings (the engine may have written its
    // rating into it first, keeping them).
    ASSERT_TRUE(fs::exists(shoot / "DSC_0003.xmp.bak"));
    EXPECT_NE(testing::read_file(shoot / "DSC_0003.xmp.bak").find("5200"), std::string::npos);
    // The editor's settings stay in the rewritten sidecar.
    EXPECT_NE(testing::read_file(shoot / "DSC_0003.xmp").find("5200"), std::string::npos);
}

// Yesterday's shoot moved to another place: its card says its folder is not found (it may
// have moved) and offers to remove it, the tree no longer lists the old folder, and opening
// the card says why instead of showing photos that cannot be read. Nothing is written where
// the folder was.
TEST_F(ShootWindow, AMovedShootIsNotFoundRatherThanDeleted) {
    const fs::path moved = root / "other-disk" / "Wedding_Lan_Minh";
    fs::create_directories(moved.parent_path());
    fs::rename(shoot, moved);
    const json values = play("moved-shoot", json::array({
                                                {{"js", fmt::format(R"JS(
const card = await waitFor("the project card", () => $$(".tavo-project-card").find((c) => c.textContent.includes("Wedding")));
await waitFor("the card's folder state", () => card.querySelector(".is-folder-missing"));
const badge = text(".tavo-project-card .is-folder-missing");
const remove = text("#btn-clean-missing-projects");
const old = {};
const inTree = $$("[data-tree-path]").some((r) => r.dataset.treePath === old);
dblclick(card);
const toast = await waitFor("the notice", () => text("#tavo-status-toast"), 10000);
await sleep(1000);
return {{ badge, remove, inTree, toast, dashboard: $("#tab-btn-dashboard").classList.contains("is-active") }};
)JS",
                                                                    json(shoot.string()).dump())}},
                                                {{"shot", "moved-shoot"}},
                                            }));
    ASSERT_EQ(values.size(), 1u) << values;
    const json& page = values[0];
    EXPECT_EQ(page["badge"], "Không tìm thấy thư mục") << page;
    EXPECT_EQ(page["remove"], "Gỡ dự án không tìm thấy thư mục (1)") << page;
    EXPECT_EQ(page["inTree"], false) << page;
    EXPECT_NE(page["toast"].get<std::string>().find("Không tìm thấy thư mục"), std::string::npos)
        << page;
    EXPECT_EQ(page["dashboard"], true) << page;
    EXPECT_FALSE(fs::exists(shoot));
}

// A restore's line counts the sidecars written, then says that the window reads the folder
// back: it never shows a full counter while the restore still runs.
TEST_F(ShootWindow, TheRestoreLineCountsWhatIsDoneUntilTheEnd) {
    const json values = play("restore", json::array({
                                            {{"js", fmt::format(R"JS(
await openShoot({});
const ids = $$(".tavo-grid-photo-card").map((c) => c.dataset.selectPhoto);
const cardOf = (id) => $(`.tavo-grid-photo-card[data-select-photo="${{CSS.escape(id)}}"]`);
const rateAll = async (stars) => {{
  for (const id of ids) {{
    click(cardOf(id));
    await waitFor("the selection", () => cardOf(id)?.classList.contains("is-selected"));
    key(String(stars));
    await waitFor("the stars", () => cardOf(id)?.querySelectorAll(".ps-vfilm-dot.is-on").length === stars);
  }}
}};
await rateAll(2);
click("#btn-header-history");
await waitFor("the history dialog", () => $("#history-snap-label-input"));
$("#history-snap-label-input").value = "Before";
$("#history-snap-label-input").dispatchEvent(new Event("input", {{ bubbles: true }}));
click("[data-history-create]");
await waitFor("the snapshot", () => $$("[data-history-expand]").length > 0 && !$("[data-history-create]").disabled);
click("#btn-history-close");
await waitFor("the dialog closed", () => !$("#history-snap-label-input"));
await rateAll(4);
click("#btn-header-history");
await waitFor("the history dialog", () => $$("[data-history-expand]").length > 0);
click($$("[data-history-expand]").find((b) => b.closest("[data-history-item]").textContent.includes("Before")));
await waitFor("the restore box", () => $("[data-history-confirm-restore]"));
const lines = [];
const seen = new MutationObserver(() => {{
  const t = text("[data-history-restore-progress]");
  if (t && lines[lines.length - 1] !== t) lines.push(t);
}});
seen.observe(document.body, {{ subtree: true, childList: true, characterData: true }});
click("[data-history-confirm-restore]");
await waitFor("the restore's end", () => text("#tavo-status-toast").startsWith("Đã khôi phục"), 120000);
seen.disconnect();
// The restore's own snapshot of what it replaced: every photo at the four stars just given.
const safety = await waitFor("the restore's safety snapshot", () => $$("[data-history-item]").find((i) => i.textContent.includes("Trước khi khôi phục")), 10000);
const pills = [...safety.querySelectorAll(".ps-history-pill")].map((p) => p.textContent);
// The grid draws the restored stars on its next render, which may come after the toast; a
// card that keeps other stars fails below.
const starsOf = () => cardOf(ids[0])?.querySelectorAll(".ps-vfilm-dot.is-on").length;
await waitFor("the restored stars", () => starsOf() === 2, 10000).catch(() => null);
return {{ lines, pills, stars: starsOf() }};
)JS",
                                                                kPhotos)}},
                                            {{"shot", "restore"}},
                                        }));
    ASSERT_EQ(values.size(), 1u) << values;
    const json& page = values[0];
    const json& lines = page["lines"];
    ASSERT_FALSE(lines.empty()) << page;
    // The last line the restore showed is its reading back, after every counter.
    EXPECT_EQ(lines.back(), "Đang đọc lại thư mục sau khi khôi phục…") << page;
    EXPECT_EQ(page["stars"], 2) << page;
    EXPECT_EQ(page["pills"], json::array({fmt::format("4★ {}", kPhotos)})) << page;
}

// Another user's program on the engine's port: the window says so, names the port and tells
// how to choose another one.
// The window's page loads the engine's images itself, which its web view marks as another
// site's: the engine serves them with the window's token and refuses the same image without
// it; the page's requests through the desktop are served as before.
TEST_F(ShootWindow, TheEngineServesTheWindowsImagesAndRefusesThemWithoutItsToken) {
    const json values = play("engine-images", json::array({
                                                  {{"js", fmt::format(R"JS(
await openShoot({});
const engine = (path) => window.tavo.invoke("tavo_engine_request", {{ method: "GET", path, body: null }});
const project = await waitFor("the shoot's engine project", async () => (await engine("/projects"))?.body?.data?.[0]?.id, 120000);
const asset = await waitFor("a photo of it", async () => (await engine(`/projects/${{project}}/assets`))?.body?.data?.[0]?.id, 120000);
const load = (src) => new Promise((done) => {{
  const img = new Image();
  img.onload = () => done(img.naturalWidth);
  img.onerror = () => done(-1);
  img.src = src;
}});
const base = window.__TAVO_ENGINE_BASE__;
const token = window.__TAVO_ENGINE_TOKEN__;
const thumb = `${{base}}/assets/${{asset}}/thumb`;
const served = await waitFor("the thumbnail", async () => {{ const w = await load(`${{thumb}}?_window=${{token}}`); return w > 0 ? w : null; }}, 120000);
const own = await engine(`/projects/${{project}}`);
return {{ served, without: await load(thumb), wrong: await load(`${{thumb}}?_window=${{"0".repeat(64)}}`), own: own.status, token: token.length }};
)JS",
                                                                      kPhotos)}},
                                              }));
    ASSERT_EQ(values.size(), 1u) << values;
    const json& r = values[0];
    EXPECT_GT(r["served"].get<int>(), 0) << r;
    EXPECT_EQ(r["without"], -1) << r;
    EXPECT_EQ(r["wrong"], -1) << r;
    EXPECT_EQ(r["own"], 200) << r;
    EXPECT_EQ(r["token"], 64) << r;
    // Nothing else the page asked of the engine (its previews, covers and face crops, by
    // fetch or by <img>) was refused: only the two thumbnails loaded without the token.
    std::vector<std::string> refused;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home / ".local/state", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::istringstream lines(read_text(it->path()));
        for (std::string line; std::getline(lines, line);)
            if (line.find("status=403") != std::string::npos) refused.push_back(line);
    }
    EXPECT_EQ(refused.size(), 2u) << fmt::format("{}", fmt::join(refused, "\n"));
    for (const auto& line : refused) EXPECT_NE(line.find("/thumb"), std::string::npos) << line;
}

TEST_F(ShootWindow, APortHeldByAnotherUsersProgramIsNamedInTheWindow) {
    // Another program listening on the engine's port, as another account's would.
    const int held = listen_on(engine_port);
    ASSERT_GE(held, 0);
    const json values = play("port-held",
                             json::array({
                                 {{"js", R"JS(
const note = await waitFor("the held port's notice", () => text("[data-engine-start-failure]"), 60000);
return note;
)JS"}},
                                 {{"shot", "port-held"}},
                             }),
                             /*port_of_another_user=*/true);
    ::close(held);
    ASSERT_EQ(values.size(), 1u) << values;
    const std::string note = values[0].get<std::string>();
    EXPECT_NE(note.find(std::to_string(engine_port)), std::string::npos) << note;
    EXPECT_NE(note.find("TAVO_ENGINE_PORT"), std::string::npos) << note;
    EXPECT_NE(note.find("người dùng khác"), std::string::npos) << note;
}

// darktable imports a copy of `shoot` as it stands into a library of its own under `dt`
// (darktable-cli's import reads each photo's packet and sidecar); `conf` adds settings.
// Answers darktable-cli's exit status; its log is dt/darktable.log.
int darktable_import(const fs::path& shoot, const fs::path& dt, int size, const std::string& conf) {
    const fs::path folder = dt / "Wedding_Lan_Minh";
    fs::create_directories(folder);
    fs::create_directories(dt / "out");
    for (const auto& entry : fs::directory_iterator(shoot))
        if (entry.is_regular_file()) fs::copy_file(entry.path(), folder / entry.path().filename());
    return std::system(
        fmt::format("darktable-cli {} {} --width {} --height {} --core --library {} --configdir {} "
                    "--conf write_sidecar_files=never {} >{} 2>&1",
                    shell_quote(folder.string()), shell_quote((dt / "out").string()) + "/", size,
                    size, shell_quote((dt / "library.db").string()),
                    shell_quote((dt / "config").string()), conf,
                    shell_quote((dt / "darktable.log").string()))
            .c_str());
}

// What darktable's library under `dt` holds of each file: "stars label[+label]", "None"
// for no label; nothing when the library cannot be read.
std::optional<std::map<std::string, std::string>> darktable_reads(const fs::path& dt) {
    const auto rows = command_output(fmt::format(
        "sqlite3 {} \"SELECT i.filename, i.flags & 7, IFNULL(group_concat(c.color), '') FROM "
        "images i LEFT JOIN color_labels c ON c.imgid = i.id GROUP BY i.id ORDER BY i.filename\"",
        shell_quote((dt / "library.db").string())));
    if (!rows) return std::nullopt;
    static const char* const kDarktableColours[] = {"Red", "Yellow", "Green", "Blue", "Purple"};
    std::map<std::string, std::string> seen;
    std::istringstream lines(*rows);
    for (std::string line; std::getline(lines, line);) {
        const auto bar = line.find('|');
        const auto second = bar == std::string::npos ? bar : line.find('|', bar + 1);
        if (second == std::string::npos) continue;
        std::string labels;
        std::istringstream colours(line.substr(second + 1));
        for (std::string c; std::getline(colours, c, ',');) {
            const int n = std::atoi(c.c_str());
            labels += (labels.empty() ? "" : "+") +
                      std::string(n >= 0 && n < 5 ? kDarktableColours[n] : "?");
        }
        seen[line.substr(0, bar)] =
            line.substr(bar + 1, second - bar - 1) + " " + (labels.empty() ? "None" : labels);
    }
    return seen;
}

// The photographer hands the culled shoot to darktable: darktable, importing the folder as
// it is, reads every photo's stars and colour label as the window gave them, and no label
// on a photo the window gave none (an empty xmp:Label is Purple to it). The JPEGs have no
// RAW beside them, so each keeps its rating in its own packet and has no sidecar (darktable
// reads a 1 star given twice as cleared).
TEST_F(ShootWindow, DarktableReadsEveryLabelTheWindowGave) {
    if (std::system("command -v darktable-cli >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "darktable-cli is not installed (Debian's darktable package has it)";
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sqlite3 is not installed, so darktable's library cannot be read";
    struct Plan {
        int stars;
        std::vector<std::string> keys;  // label keys in order; "P" clicks Purple on the bar
        std::string label;              // what the window ends with
    };
    const std::vector<Plan> plan = {
        {1, {}, "None"},         {2, {"6"}, "Red"},        {3, {"7"}, "Yellow"},
        {4, {"8"}, "Green"},     {5, {"9"}, "Blue"},       {1, {"P"}, "Purple"},
        {2, {"6", "6"}, "None"}, {3, {"9", "8"}, "Green"}, {4, {"7", "7"}, "None"},
        {5, {}, "None"},         {2, {"P", "P"}, "None"},  {3, {"6"}, "Red"},
    };
    ASSERT_EQ(plan.size(), static_cast<std::size_t>(kPhotos));
    json steps_of_plan = json::array();
    for (const Plan& p : plan)
        steps_of_plan.push_back({{"stars", p.stars}, {"keys", p.keys}, {"label", p.label}});
    json steps = json::array({
        {{"js", fmt::format(R"JS(
await openShoot({});
const plan = {};
const ids = $$(".tavo-grid-photo-card").map((c) => c.dataset.selectPhoto).sort();
const cardOf = (id) => $(`.tavo-grid-photo-card[data-select-photo="${{CSS.escape(id)}}"]`);
const labelOf = (id) => {{
  const dot = cardOf(id)?.querySelector(".ps-label-dot");
  return dot ? [...dot.classList].find((c) => c.startsWith("is-")).slice(3) : "none";
}};
const out = {{}};
for (let i = 0; i < ids.length; i++) {{
  const id = ids[i];
  click(cardOf(id));
  await waitFor("the selection of " + id, () => cardOf(id)?.classList.contains("is-selected"));
  key(String(plan[i].stars));
  await waitFor("the stars on " + id, () => cardOf(id)?.querySelectorAll(".ps-vfilm-dot.is-on").length === plan[i].stars);
  for (const k of plan[i].keys) {{
    const before = labelOf(id);
    if (k === "P") click($(".ps-bottom-rating-bar .ps-rate-color[style*='purple']"));
    else key(k);
    await waitFor("the label on " + id, () => labelOf(id) !== before);
  }}
  out[id] = labelOf(id);
}}
return out;
)JS",
                            kPhotos, steps_of_plan.dump())}},
    });
    // Every photo's packet holds its rating and label before the folder goes to darktable.
    for (int i = 0; i < kPhotos; ++i) {
        const Plan& p = plan[static_cast<std::size_t>(i)];
        json wait = {
            {"file", (shoot / fmt::format("IMG_{:04}.JPG", 100 + i)).string()},
            {"holds", json::array()},
            {"any", {fmt::format("Rating=\"{}\"", p.stars), fmt::format("Rating>{}<", p.stars)}}};
        if (p.label == "None")
            wait["lacks"] = json::array({"Label"});
        else
            wait["holds"] = json::array({p.label});
        steps.push_back({{"wait_file", wait}});
    }
    // A last moment for a late write of either writer.
    steps.push_back({{"js", "await sleep(3000); return 1;"}});
    const json values = play("darktable", steps);
    ASSERT_EQ(values.size(), steps.size()) << values;
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_NE(values[i], false) << "step " << i;
    for (int i = 0; i < kPhotos; ++i) {
        EXPECT_FALSE(fs::exists(shoot / fmt::format("IMG_{:04}.xmp", 100 + i))) << i;
        EXPECT_FALSE(fs::exists(shoot / fmt::format("IMG_{:04}.JPG.xmp", 100 + i))) << i;
    }

    // darktable gets the folder as it stands, in a copy of its own, with a library on disk.
    const fs::path dt = root / "darktable";
    ASSERT_EQ(darktable_import(shoot, dt, 64, ""), 0) << read_text(dt / "darktable.log");
    const auto read = darktable_reads(dt);
    ASSERT_TRUE(read) << "darktable's library could not be read";
    const std::map<std::string, std::string>& seen = *read;
    std::map<std::string, std::string> expected, expected_labels;
    for (int i = 0; i < kPhotos; ++i) {
        const Plan& p = plan[static_cast<std::size_t>(i)];
        expected[fmt::format("IMG_{:04}.JPG", 100 + i)] = fmt::format("{} {}", p.stars, p.label);
        expected_labels[fmt::format("IMG_{:04}.JPG", 100 + i)] = p.label;
    }
    EXPECT_EQ(seen, expected) << read_text(dt / "darktable.log");
    // And the window shows what it wrote.
    std::map<std::string, std::string> shown;
    for (const auto& [id, label] : values[0].items()) {
        std::string name = label.get<std::string>();
        if (!name.empty()) name[0] = static_cast<char>(std::toupper(name[0]));
        shown[id] = name;
    }
    EXPECT_EQ(shown, expected_labels);
}

// A day of 306 photos as a photographer brings it home, lone JPEGs and RAW+JPEG pairs,
// culled from the keyboard in the window: stars 0 to 5 with every colour label on each,
// 1-star JPEGs among them. darktable, importing the folder as it is, and exiftool, reading
// each photo's packet or sidecar, then read every photo's stars and label as the window
// shows them.
TEST_F(ShootWindow, ADayCulledFromTheKeyboardReadsBackInDarktableAndExiftoolAsShown) {
    if (std::system("command -v darktable-cli >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "darktable-cli is not installed (Debian's darktable package has it)";
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0 ||
        std::system("command -v exiftool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sqlite3 and exiftool are needed to read what darktable and exiftool see";
    // The fixture's 12 JPEGs, 244 more, and 25 pairs of a DNG and its JPEG: 306 files.
    constexpr int kLone = 256;
    constexpr int kPairs = 25;
    constexpr int kDay = kLone + 2 * kPairs;
    struct Photo {
        std::string name, stem;
        bool raw = false;
    };
    std::vector<Photo> photos;
    for (int i = 0; i < kLone; ++i)
        photos.push_back(
            {fmt::format("IMG_{:04}.JPG", 100 + i), fmt::format("IMG_{:04}", 100 + i)});
    for (int i = kPhotos; i < kLone; ++i) {
        testing::ExifFacts facts;
        facts.date_time = fmt::format("2024:06:10 {:02}:{:02}:{:02}", 12 + i / 60, i % 60, 7);
        facts.orientation = 1;
        testing::write_file(shoot / photos[static_cast<std::size_t>(i)].name,
                            testing::camera_jpeg_file(facts, testing::quadrant_jpeg(320, 240)));
    }
    for (int i = 0; i < kPairs; ++i) {
        testing::ExifFacts facts;
        facts.date_time = fmt::format("2024:06:10 18:{:02}:00", i);
        facts.orientation = 1;
        const testing::Bytes picture =
            testing::quadrant_jpeg(320 + 16 * static_cast<std::uint32_t>(i), 240);
        const std::string stem = fmt::format("DSC_{:04}", 1 + i);
        testing::Bytes raw = testing::tiff_raw_file(facts, picture.size());
        std::copy(picture.begin(), picture.end(), raw.end() - static_cast<long>(picture.size()));
        testing::write_file(shoot / (stem + ".DNG"), raw);
        testing::write_file(shoot / (stem + ".JPG"), testing::camera_jpeg_file(facts, picture));
        photos.push_back({stem + ".DNG", stem, true});
        photos.push_back({stem + ".JPG", stem, false});
    }
    ASSERT_EQ(photos.size(), static_cast<std::size_t>(kDay));

    // Each photo's stars and the label keys that give its label ("P": Purple on the bar):
    // every pair of stars and label within each 48 lone JPEGs; a pair's two files the same.
    static const std::vector<std::pair<std::vector<std::string>, std::string>> kLabels = {
        {{}, "None"},    {{"6"}, "Red"},    {{"7"}, "Yellow"},    {{"8"}, "Green"},
        {{"9"}, "Blue"}, {{"P"}, "Purple"}, {{"6", "6"}, "None"}, {{"9", "8"}, "Green"},
    };
    json plan = json::object();
    std::map<std::string, std::string> planned;
    std::map<std::string, int> index_of_stem;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const int n = index_of_stem.try_emplace(photos[i].stem, static_cast<int>(i)).first->second;
        const int stars = n % 6;
        const auto& [keys, label] = kLabels[static_cast<std::size_t>(n / 6) % kLabels.size()];
        plan[photos[i].name] = {{"stars", stars}, {"keys", keys}, {"label", label}};
        planned[photos[i].name] = fmt::format("{} {}", stars, label);
    }

    json steps = json::array({{{"js", fmt::format(R"JS(
const plan = {};
const day = {};
const card = await waitFor("the project card", () => $$(".tavo-project-card").find((c) => c.textContent.includes("Wedding")));
dblclick(card);
await waitFor("the cull workspace", () => $("#tab-btn-cull").classList.contains("is-active"));
await waitFor("the whole day", () => $(".tavo-folder-switcher-count")?.textContent?.includes(`/${{day}} `), 120000);
key("g");
const current = () => $(".ps-bottom-rating-bar")?.dataset.photoId;
await waitFor("the first photo selected", current);
const cardOf = (id) => $(`.tavo-grid-photo-card[data-select-photo="${{CSS.escape(id)}}"]`);
const starsOf = (id) => cardOf(id)?.querySelectorAll(".ps-vfilm-dot.is-on").length;
const labelOf = (id) => {{
  const dot = cardOf(id)?.querySelector(".ps-label-dot");
  if (!cardOf(id)) return undefined;
  return dot ? [...dot.classList].find((c) => c.startsWith("is-")).slice(3) : "none";
}};
const shows = (id, p) => starsOf(id) === p.stars && labelOf(id) === p.label.toLowerCase();
// To the first photo of the grid.
for (let moved = true; moved;) {{
  const at = current();
  key("ArrowLeft");
  moved = await waitFor("a step back", () => current() !== at, 400).then(() => true, () => false);
}}
const shown = {{}};
let keys = 0;
const t0 = performance.now();
for (;;) {{
  const id = current();
  if (id in shown) throw new Error("the walk came back to " + id);
  const p = plan[id];
  if (!p) throw new Error("no plan for " + id);
  await waitFor("the card of " + id, () => cardOf(id)?.classList.contains("is-selected"));
  // The second file of a pair already shows what its partner was given.
  if (!shows(id, p)) {{
    if (starsOf(id) !== p.stars) {{
      key(String(p.stars));
      keys++;
      await waitFor("the stars on " + id, () => starsOf(id) === p.stars);
    }}
    for (const k of p.keys) {{
      const before = labelOf(id);
      if (k === "P") click($(".ps-bottom-rating-bar .ps-rate-color[style*='purple']"));
      else {{ key(k); keys++; }}
      await waitFor("the label on " + id, () => labelOf(id) !== before);
    }}
    await waitFor("the plan on " + id, () => shows(id, p), 5000);
  }}
  shown[id] = `${{starsOf(id)}} ${{labelOf(id)}}`;
  key("ArrowRight");
  const next = await waitFor("the next photo", () => current() !== id && current(), 1500).catch(() => null);
  if (!next) break;
}}
return {{ shown, keys, seconds: (performance.now() - t0) / 1000 }};
)JS",
                                                  plan.dump(), kDay)}}});
    // Each photo's stars and label where other programs read them: a lone JPEG's own
    // packet, a RAW's sidecar, and last a pair's JPEG's own packet, which the engine writes
    // behind the window's saves (a fast cull's keys may come before the engine lists the
    // photo, and reach it once it does).
    std::vector<const Photo*> in_order;
    for (const Photo& photo : photos)
        if (photo.raw || !photo.name.starts_with("DSC_")) in_order.push_back(&photo);
    for (const Photo& photo : photos)
        if (!photo.raw && photo.name.starts_with("DSC_")) in_order.push_back(&photo);
    for (const Photo* in : in_order) {
        const Photo& photo = *in;
        const json& p = plan[photo.name];
        // A photo given nothing may have nothing written.
        if (p["stars"] == 0 && p["label"] == "None") continue;
        const fs::path file = shoot / (photo.raw ? photo.stem + ".xmp" : photo.name);
        json wait = {{"file", file.string()}, {"holds", json::array()}};
        if (p["stars"] > 0)
            wait["any"] = {fmt::format("Rating=\"{}\"", p["stars"].get<int>()),
                           fmt::format("Rating>{}<", p["stars"].get<int>())};
        if (p["label"] == "None")
            wait["lacks"] = json::array({"Label"});
        else
            wait["holds"] = json::array({p["label"]});
        steps.push_back({{"wait_file", wait}});
    }
    steps.push_back({{"js", "await sleep(3000); return 1;"}});
    const json values = play("day", steps);
    ASSERT_EQ(values.size(), steps.size()) << values;
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_NE(values[i], false) << "step " << i;
    std::map<std::string, std::string> window;
    const auto capitalised = [](std::string label) {
        if (!label.empty()) label[0] = static_cast<char>(std::toupper(label[0]));
        return label;
    };
    for (const auto& [id, shown] : values[0]["shown"].items()) {
        const std::string text = shown.get<std::string>();
        const auto space = text.find(' ');
        window[id] = text.substr(0, space) + " " + capitalised(text.substr(space + 1));
    }
    EXPECT_EQ(window, planned);
    std::cout << "[ day ] " << window.size() << " photos culled with " << values[0]["keys"]
              << " keys in " << values[0]["seconds"] << " s\n";

    // darktable imports a copy of the folder as it stands into a library of its own.
    // The fake DNGs hold no picture darktable can develop: their export fails, their import
    // (where the sidecar is read) does not. darktable gives a photo whose XMP says 0 stars
    // the initial rating of its import preferences (1 star unless set): set to none, as a
    // photographer who rates in another program sets it, it keeps what the sidecar says.
    const fs::path dt = root / "darktable-day";
    (void)darktable_import(shoot, dt, 16, "--conf ui_last/import_initial_rating=0");
    const auto read_by_darktable = darktable_reads(dt);
    ASSERT_TRUE(read_by_darktable)
        << "darktable's library could not be read: " << read_text(dt / "darktable.log");
    const std::map<std::string, std::string>& darktable = *read_by_darktable;

    // exiftool reads each lone JPEG's packet, and a RAW's sidecar beside it (none: unrated).
    // A pair's JPEG writes to its RAW's sidecar, so it is read there: what its own packet
    // holds depends on whether the window knew the pair when it was keyed.
    std::string files;
    for (const Photo& photo : photos) {
        if (!photo.raw && photo.name.starts_with("DSC_")) continue;
        const fs::path file = shoot / (photo.raw ? photo.stem + ".xmp" : photo.name);
        if (fs::exists(file)) files += " " + shell_quote(file.string());
    }
    const auto read = command_output("exiftool -j -q -XMP-xmp:Rating -XMP-xmp:Label" + files);
    ASSERT_TRUE(read) << "exiftool could not read the day";
    std::map<std::string, std::string> exiftool;
    for (const Photo& photo : photos) exiftool[photo.name] = "0 None";
    for (const json& row : json::parse(*read)) {
        const fs::path source = row["SourceFile"].get<std::string>();
        const std::string read_as =
            fmt::format("{} {}", row.value("Rating", 0), row.value("Label", "None"));
        if (source.extension() != ".xmp") {
            exiftool[source.filename().string()] = read_as;
            continue;
        }
        for (const char* extension : {".DNG", ".JPG"}) {
            const auto it = exiftool.find(source.stem().string() + extension);
            if (it != exiftool.end()) it->second = read_as;
        }
    }
    const auto agreeing = [&planned](const std::map<std::string, std::string>& seen) {
        return std::count_if(planned.begin(), planned.end(), [&seen](const auto& p) {
            const auto it = seen.find(p.first);
            return it != seen.end() && it->second == p.second;
        });
    };
    const auto differences = [&planned](const std::map<std::string, std::string>& seen) {
        std::string out;
        for (const auto& [name, shown] : planned) {
            const auto it = seen.find(name);
            const std::string read = it == seen.end() ? "missing" : it->second;
            if (read != shown)
                out += fmt::format("\n  {}: the window {}, read {}", name, shown, read);
        }
        return out;
    };
    std::cout << "[ day ] darktable reads " << agreeing(darktable) << " of " << kDay
              << " as the window shows them, exiftool " << agreeing(exiftool) << "\n";
    EXPECT_EQ(darktable, planned) << "darktable:" << differences(darktable);
    EXPECT_EQ(exiftool, planned) << "exiftool:" << differences(exiftool);
}

// The letters only Vietnamese writes with: a text holding one is Vietnamese.
constexpr const char* kVietnameseText = R"JS(
const vietnamese = /[ăâđêôơưĂÂĐÊÔƠƯàáạảãầấậẩẫằắặẳẵèéẹẻẽềếệểễìíịỉĩòóọỏõồốộổỗờớợởỡùúụủũừứựửữỳýỵỷỹ]/;
// The lines of the page's visible text in Vietnamese, but the language's own name (the
// choice between the two) and the names the photographer gave. The texts a pointer or a
// screen reader meets are read too: a control's tooltip, title, label and placeholder.
const spokenTexts = () => $$("[data-tooltip], [title], [aria-label], [placeholder]")
  .filter((el) => !el.closest("[hidden]"))
  .flatMap((el) => ["data-tooltip", "title", "aria-label", "placeholder"].map((a) => el.getAttribute(a) ?? ""));
const vietnameseLines = (own) => [...document.body.innerText.split("\n"), ...spokenTexts()].map((l) => l.trim())
  .filter((l) => l && vietnamese.test(l) && l !== "Tiếng Việt" && !own.some((o) => l.includes(o)));
)JS";

// With English chosen, every screen the photographer goes through says nothing in
// Vietnamese, texts the desktop makes and defaults stored on an earlier day included: the
// built-in workflow stored in Vietnamese and its last run's line, the safety snapshot a
// restore makes, and the held port's notice.
TEST_F(ShootWindow, TheEnglishWindowShowsNoVietnameseButThePhotographersOwn) {
    // Yesterday, in Vietnamese: the built-in workflow as it was stored, a run of it, and
    // English chosen for today.
    const json yesterday = play("english-setup", json::array({{{"js", R"JS(
localStorage.setItem("tavo_workflows_v1", JSON.stringify([{ id: "wf-default", name: "Chép file gốc + .XMP", group: "", steps: [
  { id: "s1", type: "convert", params: { format: "ORIGINAL", include_partners: false } },
  { id: "s2", type: "culling_metadata", params: { write_ratings: true, write_color: false } },
  { id: "s3", type: "folder", params: { subfolder: "01_Anh_Chon" } }] }]));
localStorage.setItem("tavo_export_history", JSON.stringify([{ at: Date.now() - 86400000, project: "Wedding_Lan_Minh",
  summary: "Chép file gốc + .XMP: 12 tệp · 12 .xmp", status: "", destination: "", ok: true, failedCount: 0, fallbackCount: 0, handoffError: "" }]));
localStorage.setItem("tavo_ui_lang", "en");
return localStorage.getItem("tavo_ui_lang");
)JS"}}}));
    ASSERT_EQ(yesterday, json::array({"en"}));

    const std::string screens = std::string(kVietnameseText) + fmt::format(R"JS(
const own = ["Wedding", "Lan_Minh"];
const seen = {{}};
const look = async (name) => {{ await sleep(500); seen[name] = vietnameseLines(own); }};
await waitFor("the dashboard", () => $$(".tavo-project-card").length > 0);
await look("dashboard");
await openShoot({});
await look("grid");
const ids = $$(".tavo-grid-photo-card").map((c) => c.dataset.selectPhoto);
key("s");
await look("scenes");
// A restore, which makes its own safety snapshot.
key("g");
await waitFor("the grid", () => $$(".tavo-grid-photo-card").length === {});
const cardOf = (id) => $(`.tavo-grid-photo-card[data-select-photo="${{CSS.escape(id)}}"]`);
const rate = async (stars) => {{
  click(cardOf(ids[0]));
  await waitFor("the selection", () => cardOf(ids[0])?.classList.contains("is-selected"));
  key(String(stars));
  await waitFor("the stars", () => cardOf(ids[0])?.querySelectorAll(".ps-vfilm-dot.is-on").length === stars);
}};
await rate(2);
// The spray can over the analysed shoot, twice: the second finds the ratings changed since
// the last snapshot, and its safety snapshot is labelled by the page.
await analysisRest();
const spray = async (target) => {{
  click('#cull-top-toolbar [data-filter-menu="sprayCan"]');
  await waitFor("the spray-can panel", () => $("[data-spray-can-apply]"));
  const slider = $("#spray-can-target");
  slider.value = String(target);
  slider.dispatchEvent(new Event("input", {{ bubbles: true }}));
  const toast = $("#tavo-status-toast");
  toast.textContent = "";
  click("[data-spray-can-apply]");
  const said = await waitFor("the spray can's answer", () => text("#tavo-status-toast").startsWith("Spray Can") && text("#tavo-status-toast"), 60000);
  await sleep(1500);
  return said;
}};
await spray(30);
const sprayed = await spray(70);
click("#btn-header-history");
await waitFor("the history dialog", () => $("#history-snap-label-input"));
click("[data-history-create]");
await waitFor("the snapshot", () => $$("[data-history-expand]").length > 0 && !$("[data-history-create]").disabled);
click("#btn-history-close");
await waitFor("the dialog closed", () => !$("#history-snap-label-input"));
await rate(4);
click("#btn-header-history");
await waitFor("the history dialog", () => $$("[data-history-expand]").length > 0);
click($$("[data-history-expand]")[0]);
await waitFor("the restore box", () => $("[data-history-confirm-restore]"));
click("[data-history-confirm-restore]");
await waitFor("the restore's end", () => text("#tavo-status-toast").startsWith("Restored"), 120000);
await waitFor("the safety snapshot", () => $$("[data-history-item]").length >= 2, 10000);
await look("history");
const snapshots = $$("[data-history-item] b").map((e) => e.textContent);
const snapshotRows = $$("[data-history-item] .ps-set-row").map((e) => e.textContent);
click("#btn-history-close");
await waitFor("the dialog closed", () => !$("#history-snap-label-input"));
click("#tab-btn-export");
await waitFor("the workflows", () => $(".ps-wf-list-name"), 10000);
await look("workflows");
return {{ seen, workflows: $$(".ps-wf-list-name").map((e) => e.textContent), runs: $$(".ps-wf-run-summary").map((e) => e.textContent),
  snapshots, snapshotRows, sprayed }};
)JS",
                                                                           kPhotos, kPhotos);
    const json values =
        play("english", json::array({{{"js", screens}}, {{"shot", "english-workflows"}}}));
    ASSERT_EQ(values.size(), 1u) << values;
    const json& page = values[0];
    for (const auto& [screen, lines] : page["seen"].items())
        EXPECT_EQ(lines, json::array()) << "the " << screen << " screen";
    EXPECT_EQ(page["workflows"], json::array({"Copy originals + .XMP"})) << page;
    EXPECT_EQ(page["runs"], json::array({"Copy originals + .XMP: 12 files · 12 .xmp"})) << page;
    // The history names the spray can's safety snapshot in English.
    EXPECT_TRUE(page["sprayed"].get<std::string>().starts_with("Spray Can:")) << page["sprayed"];
    const json& snapshots = page["snapshots"];
    EXPECT_NE(std::find_if(snapshots.begin(), snapshots.end(),
                           [](const json& l) {
                               return l.get<std::string>().starts_with("Before Spray Can ") &&
                                      l.get<std::string>().ends_with(" photos");
                           }),
              snapshots.end())
        << page["snapshotRows"] << " " << page["sprayed"];

    // The held port's notice, in English.
    // Another program listening on the engine's port, as another account's would.
    const int held = listen_on(engine_port);
    ASSERT_GE(held, 0);
    const json notice = play("english-port-held",
                             json::array({
                                 {{"js", std::string(kVietnameseText) + R"JS(
const note = await waitFor("the held port's notice", () => text("[data-engine-start-failure]"), 60000);
await sleep(500);
return { note, lines: vietnameseLines(["Wedding", "Lan_Minh"]) };
)JS"}},
                                 {{"shot", "english-port-held"}},
                             }),
                             /*port_of_another_user=*/true);
    ::close(held);
    ASSERT_EQ(notice.size(), 1u) << notice;
    const std::string note = notice[0]["note"].get<std::string>();
    EXPECT_NE(note.find("is held by a program of another user"), std::string::npos) << note;
    EXPECT_NE(note.find(std::to_string(engine_port)), std::string::npos) << note;
    EXPECT_NE(note.find("TAVO_ENGINE_PORT"), std::string::npos) << note;
    EXPECT_EQ(notice[0]["lines"], json::array()) << notice;
}

// With English chosen, what the desktop itself says reaches the window in English: a folder
// it will not open, the built-in workflows' runs and their lines (a copy, and a hand-off to
// an editor this computer does not have), and the update check; every notice on the way,
// and every screen after, holds no Vietnamese but the names the photographer gave.
TEST_F(ShootWindow, WhatTheDesktopSaysReachesTheEnglishWindowInEnglish) {
    // Beside the shoot, a project of the whole home folder, which the desktop will not read
    // as one shoot.
    StudioProject wedding;
    wedding.id = "wedding";
    wedding.name = "Wedding";
    wedding.root_folder = shoot.string();
    wedding.created_at = wedding.updated_at = "2026-06-10 14:30:05";
    StudioProject everything = wedding;
    everything.id = "everything";
    everything.name = "Everything";
    everything.root_folder = home.string();
    ASSERT_TRUE(write_projects_file(home / ".tavo_raw/projects.json", {wedding, everything}).ok());
    const json chosen = play("english-desktop-setup", json::array({{{"js", R"JS(
localStorage.setItem("tavo_ui_lang", "en");
return localStorage.getItem("tavo_ui_lang");
)JS"}}}));
    ASSERT_EQ(chosen, json::array({"en"}));

    const std::string walk = std::string(kVietnameseText) + fmt::format(R"JS(
const own = ["Wedding", "Lan_Minh", "Everything"];
const seen = {{}};
const look = async (name) => {{ await sleep(500); seen[name] = vietnameseLines(own); }};
// Every notice the window shows on the way. Each notice is a text node of its own, and each
// record names the nodes it added: two notices shown before the observer is called (a busy
// page handles several messages in one task) are both kept, not only the last.
const notices = [];
const watch = new MutationObserver((records) => {{
  const toast = $("#tavo-status-toast");
  for (const record of records) {{
    if (toast === null || record.target !== toast) continue;
    for (const node of record.addedNodes) {{
      const t = (node.textContent ?? "").trim();
      if (t && notices[notices.length - 1] !== t) notices.push(t);
    }}
  }}
}});
watch.observe(document.body, {{ subtree: true, childList: true, characterData: true }});
await waitFor("the dashboard", () => $$(".tavo-project-card").length >= 2);
await look("dashboard");
// The project of the whole home folder: the desktop refuses it and says why.
dblclick($$(".tavo-project-card").find((c) => c.textContent.includes("Everything")));
const folderError = await waitFor("the folder's refusal", () => notices.find((n) => n.startsWith("Could not open the folder")), 60000);
click("#tab-btn-dashboard");
await openShoot({});
await look("grid");
key("Enter");
await look("loupe");
key("g");
await waitFor("the grid", () => $$(".tavo-grid-photo-card").length === {});
click("#tab-btn-export");
await waitFor("the built-in workflows", () => $$(".ps-wf-list-name").length >= 2, 10000);
await look("workflows");
const names = $$(".ps-wf-list-name").map((e) => e.textContent);
const runs = [];
for (const name of names) {{
  const item = $$("[data-wf-open]").find((b) => b.querySelector(".ps-wf-list-name")?.textContent === name);
  click(item);
  await waitFor("the workflow " + name, () => $("[data-wf-open].is-active .ps-wf-list-name")?.textContent === name && $(".ps-wf-footer [data-wf-run]:not([disabled])"), 10000);
  const before = $$(".ps-wf-run-summary").length;
  click(".ps-wf-footer [data-wf-run]");
  // The run's end is its line at the head of the recent runs.
  await waitFor("the run of " + name, () => {{
    const confirm = $('[data-confirm="1"]');
    if (confirm) {{ click(confirm); return false; }}
    return $$(".ps-wf-run-summary").length > before;
  }}, 300000);
  runs.push({{ name, line: text(".ps-wf-run-summary") }});
}}
await look("export runs");
// The update check, from the settings.
click("#btn-header-settings");
const check = await waitFor("the update check", () => $("[data-ota-check]"), 10000);
const noticesBefore = notices.length;
click(check);
// The check's own answer: with no release key in this build, nothing newer can be trusted.
const updateAnswer = await waitFor("the update check's answer", () => notices.slice(noticesBefore).find((n) => n.startsWith("Tavo Raw is up to date")), 60000);
await look("settings");
watch.disconnect();
// The folders the engine holds projects of, asked of the engine itself.
const engineProjects = await window.tavo.invoke("tavo_engine_request", {{ method: "GET", path: "/projects", body: null }});
const engineRoots = (engineProjects?.body?.data ?? []).map((p) => p.attributes?.path);
return {{ seen, notices, folderError, runs, names, updateAnswer, engineRoots }};
)JS",
                                                                        kPhotos, kPhotos);
    const json values =
        play("english-desktop", json::array({{{"js", walk}}, {{"shot", "english-desktop"}}}));
    ASSERT_EQ(values.size(), 1u) << values;
    const json& page = values[0];
    for (const auto& [screen, lines] : page["seen"].items())
        EXPECT_EQ(lines, json::array()) << "the " << screen << " screen";
    const std::regex vietnamese(
        "ă|â|đ|ê|ô|ơ|ư|Ă|Â|Đ|Ê|Ô|Ơ|Ư|à|á|ạ|ả|ã|ầ|ấ|ậ|ẩ|ẫ|ằ|ắ|ặ|ẳ|ẵ|è|é|ẹ|ẻ|ẽ|ề|ế|ệ|ể|ễ|ì|í|ị|ỉ|ĩ|"
        "ò|ó|ọ|ỏ|õ|ồ|ố|ộ|ổ|ỗ|ờ|ớ|ợ|ở|ỡ|ù|ú|ụ|ủ|ũ|ừ|ứ|ự|ử|ữ|ỳ|ý|ỵ|ỷ|ỹ");
    for (const json& notice : page["notices"])
        EXPECT_FALSE(std::regex_search(notice.get<std::string>(), vietnamese)) << notice;
    EXPECT_EQ(page["folderError"],
              "Could not open the folder: Choose the folder of one shoot rather than a whole drive")
        << page;
    // The refused home folder never became an engine project, whose scan would walk all of
    // it; the shoot opened after it did.
    const auto engine_holds = [&page](const fs::path& folder) {
        const json& roots = page["engineRoots"];
        return std::find(roots.begin(), roots.end(), folder.string()) != roots.end();
    };
    EXPECT_TRUE(engine_holds(shoot)) << page;
    EXPECT_FALSE(engine_holds(home)) << page;
    EXPECT_EQ(page["names"], json::array({"Copy originals + .XMP", "Open in Lightroom Classic"}))
        << page;
    ASSERT_EQ(page["runs"].size(), 2u) << page;
    EXPECT_EQ(page["runs"][0]["line"], fmt::format("Copy originals + .XMP: {} files", kPhotos))
        << page;
    // The editor is not on this computer: the run's line says so in the desktop's words.
    EXPECT_EQ(page["runs"][1]["line"],
              fmt::format("Open in Lightroom Classic: {} photos · not opened in the app: Adobe "
                          "Lightroom Classic was not found on this computer",
                          kPhotos))
        << page;
    EXPECT_EQ(page["updateAnswer"], fmt::format("Tavo Raw is up to date (v{}).", kAppVersion))
        << page;

    // A rating the desktop cannot store (its cache folder is a file now, which no account
    // can write into): the window takes the rating back and says why, in English.
    const fs::path cache = shoot / ".tavo_cache";
    const fs::path aside = root / "cache-aside";
    const json failed =
        play("english-failed-save",
             json::array({
                 {{"js", fmt::format(R"JS(
await openShoot({});
click($$(".tavo-grid-photo-card")[0]);
await waitFor("the selection", () => $(".tavo-grid-photo-card.is-selected"));
await analysisRest();
return 1;
)JS",
                                     kPhotos)}},
                 {{"shell", fmt::format("mv {0} {1} && touch {0}", shell_quote(cache.string()),
                                        shell_quote(aside.string()))}},
                 {{"js", std::string(kVietnameseText) + R"JS(
const toast = $("#tavo-status-toast");
toast.textContent = "";
key("3");
const said = await waitFor("the failed save's notice", () => text("#tavo-status-toast").startsWith("Could not save the rating") && text("#tavo-status-toast"), 30000);
const starsOn = () => $(".tavo-grid-photo-card.is-selected").querySelectorAll(".ps-vfilm-dot.is-on").length;
const stars = await waitFor("the rating taken back", () => starsOn() === 0, 5000).then(() => 0, () => starsOn());
return { said, stars, lines: vietnameseLines(["Wedding", "Lan_Minh"]) };
)JS"}},
                 {{"shell", fmt::format("rm -f {0} && mv {1} {0}", shell_quote(cache.string()),
                                        shell_quote(aside.string()))}},
             }));
    ASSERT_EQ(failed.size(), 4u) << failed;
    const std::string said = failed[2]["said"].get<std::string>();
    EXPECT_TRUE(said.starts_with("Could not save the rating of IMG_")) << said;
    EXPECT_FALSE(std::regex_search(said, vietnamese)) << said;
    EXPECT_EQ(failed[2]["stars"], 0) << failed;
    EXPECT_EQ(failed[2]["lines"], json::array()) << failed;
}

// The controls of the page a photographer cannot reach: each control shown (a button,
// field, list or focusable element, in no hidden part) is scrolled into view as far as its
// scrolling parents go, and must then lie on the screen with nothing over its middle but
// itself (or a passing notice or tooltip).
constexpr const char* kReach = R"JS(
const describe = (el) => (el.id ? "#" + el.id : el.tagName.toLowerCase() + (el.dataset && Object.keys(el.dataset).length ? "[data-" + Object.keys(el.dataset)[0].replace(/[A-Z]/g, (c) => "-" + c.toLowerCase()) + "]" : "." + String(el.className).split(" ")[0])) + " " + (el.textContent ?? "").trim().slice(0, 24);
function unreachable() {
  const out = [];
  const controls = $$("button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])");
  for (const el of controls) {
    if (el.type === "file" || el.closest("[hidden], [aria-hidden='true'], #tavo-hover-tooltip, #tavo-status-toast")) continue;
    const style = getComputedStyle(el);
    if (style.display === "none" || style.visibility === "hidden") continue;
    let r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    el.scrollIntoView({ block: "nearest", inline: "nearest" });
    r = el.getBoundingClientRect();
    const onScreen = r.left >= -1 && r.top >= -1 && r.right <= innerWidth + 1 && r.bottom <= innerHeight + 1;
    const hit = document.elementFromPoint(Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1), Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1));
    const passing = hit && hit.closest("#tavo-status-toast, #tavo-hover-tooltip");
    const own = hit && (el === hit || el.contains(hit) || [...(el.labels ?? [])].some((l) => l.contains(hit)));
    if (!onScreen || !(own || passing)) out.push(`${describe(el)} at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)} under ${hit ? describe(hit) : "nothing"}`);
  }
  return { count: controls.length, out };
}
const screenFit = () => ({ inner: [innerWidth, innerHeight], screen: [screen.width, screen.height], scrolled: [document.documentElement.scrollWidth > innerWidth, document.documentElement.scrollHeight > innerHeight] });
)JS";

// On a laptop's screen (1366 x 768, or 1920 x 1200 at twice the scale: TAVO_LAPTOP_SCREEN
// names the screen's size in the page's pixels) the window fits the screen and every control
// of the dashboard, the cull and the export is in reach; and a photographer with the keyboard
// alone opens the shoot, rates and flags photos, and runs the export.
TEST_F(ShootWindow, OnALaptopScreenEveryControlIsInReachAndTheKeyboardAloneCullsAndExports) {
    const char* laptop = std::getenv("TAVO_LAPTOP_SCREEN");
    if (laptop == nullptr) GTEST_SKIP() << "run by desktop.laptop_window_* on a laptop's screen";
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(laptop, "%dx%d", &width, &height), 2) << laptop;
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is needed";
    const std::string check = std::string(kReach) + R"JS(
return { fit: screenFit(), reach: unreachable() };
)JS";
    const json values =
        play("laptop", json::array({
                           {{"js", R"JS(
await waitFor("the dashboard", () => $$(".tavo-project-card").find((c) => c.textContent.includes("Wedding")));
await sleep(500);
return 1;
)JS"}},
                           {{"js", check}},
                           {{"shot", "laptop-dashboard"}},
                           {{"tab_to", ".tavo-project-card"}},
                           {{"keys", "Return"}},
                           {{"js", fmt::format(R"JS(
await waitFor("the cull workspace", () => $("#tab-btn-cull").classList.contains("is-active"));
await waitFor("the first photo selected", () => $(".ps-bottom-rating-bar")?.dataset.photoId);
await waitFor("every photo listed", () => $$(".ps-vfilm-item, .tavo-grid-photo-card, .ps-scene-photo").length > 0, 60000);
return {{ first: $(".ps-bottom-rating-bar").dataset.photoId, count: {} }};
)JS",
                                               kPhotos)}},
                           // Three stars and a pick on the first photo, then two stars and a
                           // rejection on the next.
                           {{"keys", "3 p Right 2 x"}},
                           {{"js", R"JS(
await waitFor("the second photo's rating", () => $(".ps-bottom-rating-bar")?.querySelectorAll(".ps-rate-star.is-on").length === 2, 10000);
return { photo: $(".ps-bottom-rating-bar").dataset.photoId };
)JS"}},
                           {{"js", check}},
                           {{"shot", "laptop-cull"}},
                           {{"keys", "g"}},
                           {{"js", check}},
                           {{"shot", "laptop-cull-grid"}},
                           {{"keys", "ctrl+shift+e"}},
                           {{"js", R"JS(
await waitFor("the export workspace", () => $("#tab-btn-export").classList.contains("is-active"));
await waitFor("the run button", () => $(".ps-wf-footer [data-wf-run]:not([disabled])"), 60000);
await sleep(300);
return 1;
)JS"}},
                           {{"js", check}},
                           {{"shot", "laptop-export"}},
                           {{"js",
                             "window.__runsBefore = $$('.ps-wf-run-summary').length; return "
                             "window.__runsBefore;"}},
                           {{"tab_to", ".ps-wf-footer [data-wf-run]"}},
                           {{"keys", "Return"}},
                           {{"js", R"JS(
// The run asks first: its confirmation takes the keyboard's focus.
await waitFor("the run's question or its end", () => document.activeElement?.matches('[data-confirm="1"]') || $$(".ps-wf-run-summary").length > window.__runsBefore, 30000);
return document.activeElement?.matches('[data-confirm="1"]') ?? false;
)JS"}},
                           {{"keys", "Return"}},
                           {{"js", R"JS(
await waitFor("the run's line", () => $$(".ps-wf-run-summary").length > window.__runsBefore, 300000);
return { line: text(".ps-wf-run-summary"), footer: (() => { const r = $(".ps-wf-footer").getBoundingClientRect(); return r.bottom <= innerHeight + 1 && r.top >= 0; })() };
)JS"}},
                           {{"shot", "laptop-export-run"}},
                       }));
    ASSERT_EQ(values.size(), 19u) << values;
    for (const std::size_t at : {1u, 7u, 9u, 12u}) {
        SCOPED_TRACE(at);
        const json& page = values[at];
        // The window fits the screen, and the page has no scroll of its own.
        EXPECT_EQ(page["fit"]["inner"], json::array({width, height})) << page["fit"];
        EXPECT_EQ(page["fit"]["scrolled"], json::array({false, false})) << page["fit"];
        EXPECT_GT(page["reach"]["count"].get<int>(), 5) << page;
        EXPECT_EQ(page["reach"]["out"], json::array()) << page["reach"];
    }
    // Tab reached the card, Enter opened it, and the keys rated the first two photos.
    EXPECT_TRUE(values[2].is_number()) << values[2];
    EXPECT_NE(values[6]["photo"], values[4]["first"]) << values;
    // Tab reached the run button and Enter ran the workflow over the rated shoot.
    EXPECT_TRUE(values[14].is_number()) << values[14];
    EXPECT_EQ(values[16], true) << values;
    EXPECT_NE(values[18]["line"].get<std::string>().find(std::to_string(kPhotos)),
              std::string::npos)
        << values[18];
    EXPECT_EQ(values[18]["footer"], true) << values[18];
}

// Keeps `threads` cores busy until it goes: the machine under load, as on a day of culling
// beside an export.
class CpuLoad {
  public:
    explicit CpuLoad(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            m_threads.emplace_back([this] {
                volatile std::uint64_t spin = 0;
                while (!m_stop.load(std::memory_order_relaxed)) spin = spin + 1;
            });
    }
    ~CpuLoad() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

  private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Eighty arrow keys at thirty a second on a loaded machine: at every frame drawn meanwhile
// and after, the stage shows the photo the rating bar names, or nothing while that photo's
// preview is on its way, saying which photo is coming; never another photo.
TEST_F(ShootWindow, ABurstOfArrowKeysNeverShowsAPhotoTheBarDoesNotName) {
    constexpr int kMany = 96;
    for (int i = kPhotos; i < kMany; ++i) {
        testing::ExifFacts facts;
        facts.date_time = fmt::format("2024:06:10 {:02}:{:02}:00", 12 + i / 60, i % 60);
        facts.orientation = 1;
        testing::write_file(shoot / fmt::format("IMG_{:04}.JPG", 100 + i),
                            testing::camera_jpeg_file(
                                facts, testing::quadrant_jpeg(
                                           1600 + 8 * static_cast<std::uint32_t>(i % 16), 1067)));
    }
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency() / 4);
    const std::string burst = fmt::format(R"JS(
const card = await waitFor("the project card", () => $$(".tavo-project-card").find((c) => c.textContent.includes("Wedding")));
dblclick(card);
await waitFor("the cull workspace", () => $("#tab-btn-cull").classList.contains("is-active"));
await waitFor("the first photo selected", () => $(".ps-bottom-rating-bar")?.dataset.photoId);
await waitFor("every photo listed", () => /\b{}\b/.test(text("#tavo-status-toast")) || $$(".ps-vfilm-item").length > 20, 120000).catch(() => null);
key("s");
await waitFor("the stage", () => $("#tavo-photo-stage-box")?.dataset.stagePhoto || $("#tavo-photo-stage-box")?.dataset.stagePending, 30000).catch(() => null);
const box = $("#tavo-photo-stage-box");
const bar = () => $(".ps-bottom-rating-bar")?.dataset.photoId ?? "";
const frames = [];
let sampling = true;
const sample = () => {{
  frames.push({{ stage: box.dataset.stagePhoto ?? null, pending: box.dataset.stagePending ?? null, bar: bar(),
    note: box.querySelector(".ps-stage-pending-note")?.textContent ?? "" }});
  if (sampling) requestAnimationFrame(sample);
}};
requestAnimationFrame(sample);
const first = bar();
for (let i = 0; i < 80; i++) {{
  key("ArrowRight");
  await sleep(33);
}}
const last = bar();
// The last photo's preview arrives in the end.
await waitFor("the last photo on the stage", () => box.dataset.stagePhoto === bar(), 60000).catch(() => null);
await sleep(500);
sampling = false;
await sleep(50);
const wrong = frames.filter((f) => !(f.stage === f.bar || (f.stage === "" && f.pending === f.bar && f.note.includes(f.bar))));
return {{ frames: frames.length, first, last, wrong: wrong.slice(0, 10), wrongCount: wrong.length, end: frames.at(-1) ?? null,
  pendingFrames: frames.filter((f) => f.stage === "").length }};
)JS",
                                          kMany);
    json values;
    {
        const CpuLoad load(cores);
        values = play("arrow-burst", json::array({{{"js", burst}}, {{"shot", "arrow-burst"}}}));
    }
    ASSERT_EQ(values.size(), 1u) << values;
    const json& page = values[0];
    EXPECT_GE(page["frames"].get<int>(), 20) << page;
    EXPECT_NE(page["first"], page["last"]) << "the keys moved nothing: " << page;
    EXPECT_EQ(page["wrongCount"], 0) << page;
    EXPECT_EQ(page["end"]["stage"], page["last"]) << page;
}

// A folder row's tooltip never takes the click meant for the row below it: the pointer
// rests on one row, then clicks the next, and the next is the one chosen.
TEST_F(ShootWindow, AClickOnTheTreeRowUnderATooltipReachesThatRow) {
    for (const char* name : {"Day1", "Day2", "Day3"})
        fs::create_directories(home / "Shoots" / name);
    const std::string rows = fmt::format(R"JS(
const parent = {};
const shoots = await waitFor("the shoots' folder in the tree", () => $$("[data-tree-path]").find((r) => r.dataset.treePath === parent));
if (shoots.getAttribute("aria-expanded") !== "true") click(shoots.querySelector("[data-tree-toggle]") ?? shoots);
await waitFor("its subfolders", () => $$("[data-tree-path]").filter((r) => r.dataset.treePath.startsWith(parent + "/")).length >= 4, 30000);
return 1;
)JS",
                                         json((home / "Shoots").string()).dump());
    const auto centre = [&](const std::string& name) {
        return fmt::format(R"JS(
const row = $$("[data-tree-path]").find((r) => r.dataset.treePath === {});
const r = row.getBoundingClientRect();
return {{ x: r.left + Math.min(60, r.width / 2), y: r.top + r.height / 2 }};
)JS",
                           json((home / "Shoots" / name).string()).dump());
    };
    const json values = play(
        "tree-tooltip", json::array({
                            {{"js", rows}},
                            {{"pointer", {{"js", centre("Day1")}}}},
                            // Long enough for any tooltip to show.
                            {{"js", "await sleep(2000); return 1;"}},
                            {{"shot", "tree-tooltip"}},
                            {{"pointer", {{"js", centre("Day2")}, {"click", true}}}},
                            {{"js", fmt::format(R"JS(
const path = {};
await waitFor("the row chosen", () => $$("[data-tree-path]").find((r) => r.dataset.treePath === path)?.getAttribute("aria-selected") === "true", 5000).catch(() => null);
return $$("[data-tree-path]").filter((r) => r.getAttribute("aria-selected") === "true").map((r) => r.dataset.treePath);
)JS",
                                                json((home / "Shoots" / "Day2").string()).dump())}},
                        }));
    ASSERT_EQ(values.size(), 5u) << values;
    EXPECT_EQ(values[4], json::array({(home / "Shoots" / "Day2").string()})) << values;
}
}  // namespace
}  // namespace tavo::desktop

int main(int argc, char** argv) {
    // A session ends as the application does.
    if (std::getenv("TAVO_SHOOT_STEPS") != nullptr)
        tavo::desktop::end_program(tavo::desktop::run_session());
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::unsetenv(name);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
