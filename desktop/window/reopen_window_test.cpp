// Yesterday's cull, reopened in the real window with the real engine and vision tool. The
// shoot's file-name order is not its capture order: two DNGs come first by name and last by
// time, and a renamed JPEG last by name and first by time. Its photos are rated, labelled and
// flagged in the window; the application ends by its quit command, and the reopened window
// must show and filter every photo exactly as `cull_state.json` and the sidecars hold it.
// Then some ratings change, the application ends by SIGTERM, and the same holds again; and
// again after a SIGKILL that comes before the sidecars' delayed write. The spray can's
// automatic ratings, killed while their sidecar writer is held or right after the first of
// them is stored, reach their sidecars at the next open too. A read-only JPEG whose folder
// takes no sidecar is named again by the reopened window.
// Each session is a child process of this program (the application runs once per process);
// screenshots of each reopened grid are written to reopen-window/ in the build folder.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tests/held_port.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/ratings/rating_command.hpp"
#include "desktop/ratings/xmp_commands.hpp"
#include "desktop/session/app_exit.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/window/gtk_shell.hpp"
#include "desktop/window/tests_window_harness.hpp"
#include "desktop/window/window_snapshot.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::command_output;
using testing::listener_of;
using testing::read_text;
using testing::shell_quote;
using namespace std::chrono_literals;

fs::path output_dir() { return fs::path(TAVO_TEST_BINARY_DIR) / "reopen-window"; }

// Helpers every session's script can use.
constexpr const char* kPrelude = R"JS(
const cardOf = (id) => $(`.tavo-grid-photo-card[data-select-photo="${CSS.escape(id)}"]`);
function gridCard(id) {
  const card = cardOf(id);
  if (!card) return null;
  const flag = card.querySelector(".ps-flag-mark");
  const dot = card.querySelector(".ps-label-dot");
  return {
    stars: card.querySelectorAll(".ps-star-dots .ps-vfilm-dot.is-on").length,
    flag: flag ? (flag.classList.contains("is-pick") ? 1 : -1) : 0,
    label: dot ? [...dot.classList].find((c) => c.startsWith("is-")).slice(3) : "none",
  };
}
const allCards = () => Object.fromEntries(gridIds().map((id) => [id, gridCard(id)]));
// Opens the project from the dashboard and waits for its grid of `count` photos, and for
// the shoot's analysis to finish.
async function openShoot(count) {
  window.__road = { toasts: [] };
  new MutationObserver(() => {
    const t = text("#tavo-status-toast");
    if (t && window.__road.toasts[window.__road.toasts.length - 1] !== t) window.__road.toasts.push(t);
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  // The project's card by its name: the engine's project id may have replaced the first.
  const card = await waitFor("the project card", () => $$(".tavo-project-card").find((c) => c.textContent.includes("Reopen")));
  dblclick(card);
  await waitFor("the cull workspace", () => $("#tab-btn-cull").classList.contains("is-active"));
  await waitFor("the first photo selected", () => $(".ps-bottom-rating-bar")?.dataset.photoId);
  key("g");
  await gridOfEvery(count);
  // Every open of a new window analyses the shoot and says so when it is done; a quiet
  // header alone is also what a window shows before its analysis has begun.
  await waitFor("the analysis to finish", () =>
    window.__road.toasts.some((t) => t.startsWith("Finished analyzing") || t.startsWith("Đã phân tích xong")) &&
    $("#header-analyze-progress").classList.contains("is-hidden"), 300000);
  await gridOfEvery(count);
}
// Waits for a grid of `count` photos; one that never comes names the photos it shows, so
// that a photo listed twice says which.
async function gridOfEvery(count) {
  await waitFor("the grid of every photo", () => gridIds().length === count).catch((error) => {
    throw new Error(`${error.message}; the grid shows ${gridIds().length}: ${JSON.stringify(gridIds())}`);
  });
}
// Gives each photo of `plan` ({id: {stars, label key, flag key}}) its values by the keys.
async function rate(plan) {
  const colour = { "6": "red", "7": "yellow", "8": "green", "9": "blue" };
  for (const [id, want] of Object.entries(plan)) {
    click(cardOf(id));
    await waitFor("the selection of " + id, () => cardOf(id)?.classList.contains("is-selected"));
    key(String(want.stars));
    await waitFor(want.stars + " stars on " + id, () => gridCard(id)?.stars === want.stars);
    if (want.label) {
      if (gridCard(id).label !== colour[want.label]) key(want.label);
      await waitFor("the label on " + id, () => gridCard(id)?.label === colour[want.label]);
    }
    key(want.flag);
    const flag = want.flag === "p" ? 1 : want.flag === "x" ? -1 : 0;
    await waitFor("the flag on " + id, () => gridCard(id)?.flag === flag);
  }
  return allCards();
}
// Applies the spray can as its panel opens, and waits for its toast.
async function sprayShoot() {
  click('#cull-top-toolbar [data-filter-menu="sprayCan"]');
  await waitFor("the spray-can panel", () => $("[data-spray-can-apply]"));
  click("[data-spray-can-apply]");
  await waitFor("the spray can's toast", () => window.__road.toasts.some((t) => t.startsWith("Spray Can:")));
}
// Where the restart notice lies against the page's other controls: whether its box holds its
// whole text (the text's own extent, not its textContent), lies inside the window, and which
// shown controls it or its text covers.
function noticePlace() {
  const notice = $("#header-engine-restarted");
  const rect = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  const box = notice.getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(notice);
  const words = range.getBoundingClientRect();
  const meets = (a, r) => r.width > 0 && r.height > 0 && r.left < a.right - 0.5 && r.right > a.left + 0.5 && r.top < a.bottom - 0.5 && r.bottom > a.top + 0.5;
  const covered = $$("button, a[href], input, select, textarea, [role=tab], [tabindex]")
    .filter((e) => e !== notice && !notice.contains(e) && !e.contains(notice) && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden")
    .filter((e) => meets(box, e.getBoundingClientRect()) || meets(words, e.getBoundingClientRect()))
    .map((e) => e.id || String(e.className) || e.tagName);
  return {
    text: notice.textContent,
    box: rect(box),
    words: rect(words),
    holdsItsText: words.left >= box.left - 0.5 && words.right <= box.right + 0.5 && words.top >= box.top - 0.5 && words.bottom <= box.bottom + 0.5 && notice.scrollWidth <= notice.clientWidth + 1,
    onScreen: box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight,
    covered,
    viewport: [innerWidth, innerHeight],
  };
}
// The ids the "5 stars" filter leaves in the grid.
async function fiveStarIds(count) {
  click('#cull-top-toolbar [data-filter-menu="stars"]');
  await waitFor("the star menu", () => $('[data-filter-section="stars"][data-filter-value="5"]'));
  click('[data-filter-section="stars"][data-filter-value="5"]');
  // The grid is drawn again for the filter: its own state, not a pause, says when.
  await waitFor("only five-star photos in the grid", () => gridIds().every((id) => gridCard(id)?.stars === 5));
  const ids = gridIds();
  click('[data-filter-section="stars"][data-filter-value="5"]');
  // With a filter set the row gains its clear button, and the star menu's button may move into
  // the overflow menu: the key closes the menu wherever its button is.
  key("Escape");
  await waitFor("the star menu closed", () => !$('[data-filter-section="stars"][data-filter-value="5"]'));
  await waitFor("the grid of every photo", () => gridIds().length === count);
  await sleep(300);
  return ids;
}
)JS";

// Every script runs after the shared helpers and this file's own.
json run_in_page(void* view, const std::string& body) {
    return testing::run_in_page(view, body, kPrelude);
}

// What one photo holds or shows: stars, label ("none" or a colour in lower case), flag.
struct Values {
    int stars = 0;
    std::string label = "none";
    int flag = 0;
    friend bool operator==(const Values&, const Values&) = default;
};

std::ostream& operator<<(std::ostream& os, const Values& v) {
    return os << v.stars << "★ " << v.label << " flag " << v.flag;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s.empty() ? "none" : s;
}

// What the folder's cull state holds for each photo.
std::map<std::string, Values> stored_in(const fs::path& folder) {
    std::map<std::string, Values> out;
    for (const auto& [id, r] : try_load_folder_cull_state(folder.string()))
        out[id] = Values{r.stars, lower(r.color_label), r.pick_flag};
    return out;
}

// Whether `held` holds `want` for every photo `want` names.
bool holds(const std::map<std::string, Values>& held, const std::map<std::string, Values>& want) {
    for (const auto& [id, v] : want)
        if (!held.contains(id) || held.at(id) != v) return false;
    return true;
}

// The values a session's plan gives ({id: {stars, label key, flag key}}).
std::map<std::string, Values> planned(const json& plan) {
    static const std::map<std::string, std::string> kColour = {
        {"6", "red"}, {"7", "yellow"}, {"8", "green"}, {"9", "blue"}};
    std::map<std::string, Values> out;
    for (const auto& [id, p] : plan.items()) {
        const std::string key = p["label"];
        const std::string flag = p["flag"];
        out[id] = Values{p["stars"].get<int>(), key.empty() ? "none" : kColour.at(key),
                         flag == "p"   ? 1
                         : flag == "x" ? -1
                                       : 0};
    }
    return out;
}

// ---------------------------------------------------------------- one session (the child)

// With TAVO_REOPEN_HOLD_SIDECARS, the session's sidecar writer never writes: it says it has
// been called by making that file, and waits there for the kill.
std::string g_held_marker;

void hold_sidecar_writer(std::string_view folder) {
    std::ofstream(g_held_marker + ".tmp") << folder;
    fs::rename(g_held_marker + ".tmp", g_held_marker);
    for (;;) ::pause();
}

// With TAVO_REOPEN_STOP_AFTER_STORE, every rating save stops right after its rating is
// stored, the first one saying so (its photo key) in that file, and waits there for the
// kill: the moment a desktop killed right after a store leaves to the next open.
std::string g_stored_marker;

void stop_after_store(const FolderPath&, std::string_view key) {
    static std::atomic<bool> first{true};
    if (first.exchange(false)) {
        std::ofstream(g_stored_marker + ".tmp") << key;
        fs::rename(g_stored_marker + ".tmp", g_stored_marker);
    }
    for (;;) ::pause();
}

// Runs the application; once its page is up, runs the script of TAVO_REOPEN_SCRIPT, writes
// its result and a screenshot beside TAVO_REOPEN_REPORT, and then quits (TAVO_REOPEN_END
// "quit"), kills itself once the planned values are stored ("kill") or waits for the signal
// the test sends.
int run_session() {
    const fs::path report = std::getenv("TAVO_REOPEN_REPORT");
    const std::string script = read_text(std::getenv("TAVO_REOPEN_SCRIPT"));
    const std::string end = std::getenv("TAVO_REOPEN_END");
    if (const char* held = std::getenv("TAVO_REOPEN_HOLD_SIDECARS")) {
        g_held_marker = held;
        set_sidecar_write_gate(&hold_sidecar_writer);
    }
    if (const char* stop = std::getenv("TAVO_REOPEN_STOP_AFTER_STORE")) {
        g_stored_marker = stop;
        set_rating_stored_gate(&stop_after_store);
    }
    ShellOptions options;
    options.start_threads = true;
    options.on_loaded = [&](const std::shared_ptr<AppHandle>& app, void* view, void* window) {
        // A window of the size TAVO_REOPEN_SIZE names ("960x540"), as a small screen has it.
        if (const char* size = std::getenv("TAVO_REOPEN_SIZE")) {
            int width = 0, height = 0;
            if (std::sscanf(size, "%dx%d", &width, &height) == 2) {
                gtk_window_unmaximize(GTK_WINDOW(window));
                gtk_window_resize(GTK_WINDOW(window), width, height);
                testing::spin_for(1500ms);
            }
        }
        // The scripts' context is kept from the start: the page may be rebuilt while the
        // session's script runs.
        (void)run_in_page(view, "return 1;");
        json result = run_in_page(view, script);
        // With TAVO_REOPEN_HOLD_ENGINE_THEN, the engine is stopped (SIGSTOP) once the first
        // script is done, and that file's script runs next: every send to the engine then
        // stays unanswered, as one cut off by a power cut.
        if (const char* then = std::getenv("TAVO_REOPEN_HOLD_ENGINE_THEN");
            then != nullptr && result.value("ok", false)) {
            const auto engine =
                listener_of(static_cast<std::uint16_t>(std::atoi(std::getenv("TAVO_ENGINE_PORT"))));
            if (engine) ::kill(*engine, SIGSTOP);
            result = run_in_page(view, read_text(then));
        }
        // A session that ends as by a power cut dies right after its last rating is stored,
        // before the sidecars' delayed write: no screenshot first.
        const bool power_cut = end == "kill";
        if (!power_cut) write_window_snapshot(view, report.string() + ".png");
        std::ofstream(report.string() + ".tmp") << result.dump();
        fs::rename(report.string() + ".tmp", report);
        // A session that rated ends once its values are stored, as a user who quits a
        // moment after the last key.
        if (const char* want = std::getenv("TAVO_REOPEN_STORED")) {
            const auto values = planned(json::parse(want));
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (!holds(stored_in(std::getenv("TAVO_REOPEN_FOLDER")), values) &&
                   std::chrono::steady_clock::now() < until)
                g_main_context_iteration(nullptr, FALSE);
        }
        // With TAVO_REOPEN_CUT_COPY, what the disk holds at that moment (the session's home
        // and the shoot) is copied there first: the disk a power cut leaves.
        if (const char* copy = std::getenv("TAVO_REOPEN_CUT_COPY"); copy != nullptr && power_cut) {
            const fs::path home_dir = std::getenv("HOME");
            const fs::path shoots = fs::path(std::getenv("TAVO_REOPEN_FOLDER")).parent_path();
            (void)std::system(("mkdir -p " + shell_quote(copy) + " && cp -a " +
                               shell_quote(home_dir.string()) + " " + shell_quote(shoots.string()) +
                               " " + shell_quote(copy))
                                  .c_str());
        }
        if (power_cut) ::raise(SIGKILL);
        if (end == "quit") quit_application(*app);
    };
    const int status = run_desktop_app(options);
    std::ofstream(report.string() + ".ended") << status;
    return status;
}

// ---------------------------------------------------------------- the watching side

std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit,
                                 std::optional<int> already = std::nullopt) {
    if (already) return already;
    return testing::wait_for_exit(pid, limit);
}

// A shoot of JPEGs and DNGs, its project, and one application session at a time.
class ReopenWindow : public ::testing::Test {
  protected:
    struct Photo {
        std::string name;
        std::string time;
        bool raw;
    };

    void SetUp() override {
        // The sessions' engine gets a port of its own through the user's setting, so another
        // program on the default port changes nothing here.
        engine_port = tavo::base::testing::held_loopback_port();
        ASSERT_NE(engine_port, 0);
        ASSERT_TRUE(command_output("exiftool -ver >/dev/null")) << "exiftool is needed";
        home = root / "home";
        shoot = root / "Shoots" / "Reopen";
        fs::create_directories(home / ".tavo_raw");
        // Name order: DSC_0001, DSC_0002, IMG_0100..IMG_0105, wedding-first-look; capture
        // order: the renamed file, the JPEGs, then the DNGs.
        photos = {{"DSC_0001.DNG", "2024:06:10 18:00:00", true},
                  {"DSC_0002.DNG", "2024:06:10 18:30:00", true},
                  {"wedding-first-look.JPG", "2024:06:10 09:00:00", false}};
        for (int i = 0; i < 6; ++i)
            photos.push_back({fmt::format("IMG_{:04}.JPG", 100 + i),
                              fmt::format("2024:06:10 1{}:00:00", i), false});
        for (std::size_t i = 0; i < photos.size(); ++i) {
            testing::ExifFacts facts;
            facts.date_time = photos[i].time;
            facts.orientation = 1;
            // Distinct pictures, so that the analysis has real pixels to read.
            const testing::Bytes picture =
                testing::quadrant_jpeg(480 + 16 * static_cast<std::uint32_t>(i), 320);
            if (photos[i].raw) {
                testing::Bytes raw = testing::tiff_raw_file(facts, picture.size());
                std::copy(picture.begin(), picture.end(), raw.end() - picture.size());
                testing::write_file(shoot / photos[i].name, raw);
            } else {
                testing::write_file(shoot / photos[i].name,
                                    testing::camera_jpeg_file(facts, picture));
            }
        }
        StudioProject project;
        project.id = "reopen";
        project.name = "Reopen";
        project.root_folder = shoot.string();
        project.created_at = project.updated_at = "2026-06-10 14:30:05";
        ASSERT_TRUE(write_projects_file(home / ".tavo_raw/projects.json", {project}).ok());
        std::error_code ec;
        fs::remove_all(output_dir(), ec);
        fs::create_directories(output_dir());
    }

    void TearDown() override {
        // For looking at afterwards: the shoot, the home and the sessions' files.
        if (const char* keep = std::getenv("TAVO_KEEP_REOPEN"); keep != nullptr && HasFailure()) {
            std::error_code ec;
            fs::remove_all(keep, ec);
            fs::copy(root.path(), keep, fs::copy_options::recursive, ec);
        }
    }

    // A session's script that opens the shoot and rates it by `plan`, answering the cards.
    std::string rate_script(const json& plan) const {
        return fmt::format("await openShoot({}); return {{ cards: await rate({}) }};",
                           photos.size(), plan.dump());
    }
    // A session's script that opens the shoot and answers what its grid and its "5 stars"
    // filter show.
    std::string reopen_script() const {
        return fmt::format(
            "await openShoot({0}); return {{ cards: allCards(), "
            "five: await fiveStarIds({0}) }};",
            photos.size());
    }

    // Starts one session running `script`; `end` is "quit", "kill" or "wait".
    pid_t start(const std::string& name, const std::string& script, const std::string& end,
                const json& plan = nullptr, const std::vector<std::string>& extra_env = {}) {
        report = root / ("session-" + name + ".json");
        exited.reset();
        const fs::path script_file = root / ("session-" + name + ".js");
        std::ofstream(script_file) << script;
        std::vector<std::string> env = {
            "TAVO_REOPEN_SCRIPT=" + script_file.string(), "TAVO_REOPEN_REPORT=" + report.string(),
            "TAVO_REOPEN_END=" + end, "TAVO_REOPEN_FOLDER=" + shoot.string()};
        if (!plan.is_null()) env.push_back("TAVO_REOPEN_STORED=" + plan.dump());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        const pid_t pid = testing::start_session({.home = home,
                                                  .engine_port = engine_port,
                                                  .env = std::move(env),
                                                  .errors = report.string() + ".stderr"});
        return pid;
    }

    // The page's result once the session has written it, its screenshot kept as `name`.
    json result_of(pid_t pid, const std::string& name) {
        const auto until = std::chrono::steady_clock::now() + 600s;
        while (!fs::exists(report) && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        if (!fs::exists(report)) {
            const std::string errors = read_text(report.string() + ".stderr");
            ADD_FAILURE() << "session " << name << " wrote no result (ended: "
                          << (exited ? std::to_string(*exited) : "no") << "); its errors end:\n"
                          << errors.substr(errors.size() > 20000 ? errors.size() - 20000 : 0);
            return json();
        }
        std::error_code ec;
        fs::copy_file(report.string() + ".png", output_dir() / (name + ".png"),
                      fs::copy_options::overwrite_existing, ec);
        const json r = json::parse(read_text(report), nullptr, false);
        if (!r.value("ok", false)) {
            ADD_FAILURE() << "session " << name << ": " << r.dump();
            return json();
        }
        return r["value"];
    }

    std::map<std::string, Values> stored() const { return stored_in(shoot); }

    // The photo keys whose sidecar the sessions' application still owes, over every folder.
    std::set<std::string> owed_sidecars() const {
        std::set<std::string> owed;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home / ".tavo_raw" / "owed_sidecars", ec)) {
            const json keys = json::parse(read_text(e.path()), nullptr, false);
            if (!keys.is_array()) continue;
            for (const auto& k : keys)
                if (k.is_string()) owed.insert(k.get<std::string>());
        }
        return owed;
    }

    // Every JPEG of the shoot has no RAW beside it.
    static bool is_lone_jpeg(const std::string& name) {
        const std::string ext = fs::path(name).extension().string();
        return ext == ".JPG" || ext == ".jpg";
    }

    // The stars and labels exiftool reads from each photo's XMP, by photo name: its sidecar
    // (the stem with ".xmp": no two photos here share a stem), else the packet embedded in
    // the photo itself, where the engine writes a lone JPEG's values.
    std::map<std::string, std::pair<int, std::string>> written_xmp() const {
        std::map<std::string, std::string> by_source;
        std::string command = "exiftool -j -n -XMP:Rating -XMP:Label";
        for (const auto& p : photos) {
            fs::path source = shoot / (fs::path(p.name).stem().string() + ".xmp");
            if (!fs::exists(source)) source = shoot / p.name;
            by_source[source.string()] = p.name;
            command += " " + shell_quote(source.string());
        }
        std::map<std::string, std::pair<int, std::string>> out;
        const auto text = command_output(command + " 2>/dev/null");
        if (!text) return out;
        const json read = json::parse(*text, nullptr, false);
        if (!read.is_array()) return out;
        for (const auto& item : read) {
            const auto name = by_source.find(item.value("SourceFile", ""));
            if (name == by_source.end()) continue;
            const int stars = item.contains("Rating") && item["Rating"].is_number()
                                  ? item["Rating"].get<int>()
                                  : 0;
            const std::string label = item.contains("Label") && item["Label"].is_string()
                                          ? item["Label"].get<std::string>()
                                          : "";
            out[name->second] = {stars, lower(label)};
        }
        return out;
    }

    // Waits until the cull state holds `want` for every photo it names.
    void wait_until_stored(const std::map<std::string, Values>& want) const {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!holds(stored(), want) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(200ms);
    }

    // Every card of a reopened grid shows what the cull state and the sidecars hold, and the
    // "5 stars" filter lists exactly the photos stored with 5 stars.
    void expect_window_shows_disk(const json& page) {
        ASSERT_TRUE(page.is_object()) << page;
        const auto on_disk = stored();
        // The engine writes the photos' XMP behind the window's saves: it is given a while.
        auto written = written_xmp();
        const auto until = std::chrono::steady_clock::now() + 60s;
        const auto agrees = [&] {
            for (const auto& p : photos) {
                const Values held = on_disk.contains(p.name) ? on_disk.at(p.name) : Values{};
                if (!written.contains(p.name) ||
                    written.at(p.name) != std::pair(held.stars, held.label))
                    return false;
            }
            return true;
        };
        while (!agrees() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(500ms);
            written = written_xmp();
        }
        ASSERT_EQ(page["cards"].size(), photos.size()) << page;
        std::vector<std::string> five;
        for (const auto& p : photos) {
            SCOPED_TRACE(p.name);
            ASSERT_TRUE(page["cards"].contains(p.name)) << page["cards"];
            const json& card = page["cards"][p.name];
            const Values shown{card["stars"].get<int>(), card["label"].get<std::string>(),
                               card["flag"].get<int>()};
            const Values held = on_disk.contains(p.name) ? on_disk.at(p.name) : Values{};
            EXPECT_EQ(shown, held);
            ASSERT_TRUE(written.contains(p.name)) << "exiftool read nothing";
            EXPECT_EQ(written.at(p.name).first, held.stars);
            EXPECT_EQ(written.at(p.name).second, held.label);
            if (held.stars == 5) five.push_back(p.name);
        }
        std::vector<std::string> filtered = page["five"];
        std::sort(filtered.begin(), filtered.end());
        EXPECT_EQ(filtered, five);
    }

    testing::WindowRoot root;
    fs::path home, shoot, report;
    std::uint16_t engine_port = 0;
    std::optional<int> exited;  // the session's status when it ended before its result
    std::vector<Photo> photos;
};

TEST_F(ReopenWindow, WhatTheReopenedWindowShowsIsWhatIsOnDiskAfterAQuitAndAfterSigterm) {
    // The first day: every photo rated by the keys, in the grid's own order.
    const json first_plan = {
        {"DSC_0001.DNG", {{"stars", 5}, {"label", "6"}, {"flag", "p"}}},
        {"DSC_0002.DNG", {{"stars", 1}, {"label", ""}, {"flag", "x"}}},
        {"wedding-first-look.JPG", {{"stars", 4}, {"label", "8"}, {"flag", "p"}}},
        {"IMG_0100.JPG", {{"stars", 2}, {"label", "9"}, {"flag", "u"}}},
        {"IMG_0101.JPG", {{"stars", 3}, {"label", "7"}, {"flag", "p"}}},
        {"IMG_0102.JPG", {{"stars", 5}, {"label", ""}, {"flag", "u"}}},
        {"IMG_0103.JPG", {{"stars", 1}, {"label", "6"}, {"flag", "x"}}},
        {"IMG_0104.JPG", {{"stars", 0}, {"label", ""}, {"flag", "u"}}},
        {"IMG_0105.JPG", {{"stars", 4}, {"label", ""}, {"flag", "u"}}},
    };
    pid_t app = start("rate", rate_script(first_plan), "quit", first_plan);
    const json rated = result_of(app, "01-rated");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(rated["cards"]["DSC_0001.DNG"]["stars"], 5) << rated;

    // The next day, after a quit.
    const std::string reopen = reopen_script();
    app = start("reopen", reopen, "quit");
    const json after_quit = result_of(app, "02-reopened-after-quit");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    expect_window_shows_disk(after_quit);
    EXPECT_EQ(after_quit["cards"]["DSC_0001.DNG"],
              (json{{"stars", 5}, {"label", "red"}, {"flag", 1}}));
    EXPECT_EQ(after_quit["cards"]["wedding-first-look.JPG"],
              (json{{"stars", 4}, {"label", "green"}, {"flag", 1}}));

    // Changes, then SIGTERM once they are stored; the reopened window shows them.
    const json second_plan = {
        {"DSC_0002.DNG", {{"stars", 5}, {"label", "9"}, {"flag", "p"}}},
        {"IMG_0102.JPG", {{"stars", 2}, {"label", "7"}, {"flag", "x"}}},
    };
    app = start("change", rate_script(second_plan), "wait");
    const json changed = result_of(app, "03-changed");
    ASSERT_FALSE(HasFailure());
    wait_until_stored(planned(second_plan));
    ::kill(app, SIGTERM);
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);

    app = start("reopen-sigterm", reopen, "quit");
    const json after_term = result_of(app, "04-reopened-after-sigterm");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    expect_window_shows_disk(after_term);
    EXPECT_EQ(after_term["cards"]["DSC_0002.DNG"],
              (json{{"stars", 5}, {"label", "blue"}, {"flag", 1}}));

    // Changes, then SIGKILL as soon as they are stored, before the sidecars' delayed write:
    // the reopened window shows the changes and their sidecars say them.
    const json third_plan = {
        {"DSC_0001.DNG", {{"stars", 2}, {"label", "7"}, {"flag", "u"}}},
        {"IMG_0104.JPG", {{"stars", 3}, {"label", "8"}, {"flag", "p"}}},
    };
    app = start("change-kill", rate_script(third_plan), "kill", third_plan);
    (void)result_of(app, "05-changed");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 128 + SIGKILL);
    ASSERT_FALSE(HasFailure());

    app = start("reopen-kill", reopen, "quit");
    const json after_kill = result_of(app, "06-reopened-after-kill");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    expect_window_shows_disk(after_kill);
    EXPECT_EQ(after_kill["cards"]["DSC_0001.DNG"],
              (json{{"stars", 2}, {"label", "yellow"}, {"flag", 0}}));
    EXPECT_FALSE(engine_port_open(engine_port));
}

// The next day the spray can works as on the first: two photos rated by hand, the shoot
// sprayed, the application quit; reopened, the spray can (with a higher pick target now)
// rates the shoot again, from the sources and scores the folder holds, and the hand ratings
// stay as they were.
TEST_F(ReopenWindow, TheSprayCanWorksAgainAfterAReopenAndLeavesTheHandRatingsAlone) {
    const json hand = {
        {"IMG_0101.JPG", {{"stars", 2}, {"label", "7"}, {"flag", "u"}}},
        {"DSC_0002.DNG", {{"stars", 4}, {"label", ""}, {"flag", "u"}}},
    };
    const std::string spray = R"JS(
const spray = async (target) => {
  click('#cull-top-toolbar [data-filter-menu="sprayCan"]');
  await waitFor("the spray-can panel", () => $("[data-spray-can-apply]"));
  const slider = $("#spray-can-target");
  slider.value = String(target);
  slider.dispatchEvent(new Event("input", { bubbles: true }));
  const before = window.__road.toasts.length;
  click("[data-spray-can-apply]");
  return await waitFor("the spray can's answer", () => window.__road.toasts.slice(before).find((t) => t.startsWith("Spray Can:") || t.startsWith("Chưa có ảnh")));
};
)JS";
    pid_t app = start("spray-day1",
                      spray + fmt::format("await openShoot({}); const cards = await rate({}); "
                                          "return {{ cards, toast: await spray(30) }};",
                                          photos.size(), hand.dump()),
                      "quit", hand);
    const json first = result_of(app, "11-sprayed-day1");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(first["toast"].get<std::string>().starts_with("Spray Can:")) << first;
    const auto sources = [&] {
        std::map<std::string, std::string> out;
        for (const auto& [name, record] : try_load_folder_cull_state(shoot.string()))
            out[name] = record.rating_source;
        return out;
    };
    // Wait for every sprayed rating to be stored before reading what the first day left.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (sources().size() < photos.size() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(200ms);
    const auto day1 = stored();
    const auto day1_sources = sources();
    for (const auto& [name, source] : day1_sources)
        EXPECT_EQ(source, hand.contains(name) ? "manual" : "auto") << name;

    app = start("spray-day2",
                spray + fmt::format("await openShoot({}); return {{ toast: await "
                                    "spray(60), cards: allCards() }};",
                                    photos.size()),
                "quit");
    const json second = result_of(app, "12-sprayed-again-after-reopen");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    ASSERT_FALSE(HasFailure());
    const std::string toast = second["toast"];
    // It ran, keeping the two hand-rated photos.
    EXPECT_TRUE(toast.starts_with("Spray Can:")) << toast;
    EXPECT_NE(toast.find("giữ nguyên 2 ảnh đã chấm tay"), std::string::npos) << toast;
    wait_until_stored({});
    std::this_thread::sleep_for(2s);
    const auto day2 = stored();
    for (const auto& [name, values] : planned(hand)) {
        ASSERT_TRUE(day2.contains(name)) << name;
        EXPECT_EQ(day2.at(name), values) << name;
        EXPECT_EQ(sources().at(name), "manual") << name;
    }
    // The higher target picked more photos of the rest than the first day's.
    const auto picks = [&](const std::map<std::string, Values>& held) {
        int n = 0;
        for (const auto& [name, v] : held)
            if (!hand.contains(name) && v.flag == 1) ++n;
        return n;
    };
    EXPECT_GT(picks(day2), picks(day1)) << json(second).dump();
}

// The spray can rates the shoot, and the application is killed in the write window of its
// ratings: every one stored, its sidecar writer called and held before writing anything.
// The next open writes the sidecar of every photo the spray can rated, and the reopened
// window shows what the cull state and the sidecars hold.
TEST_F(ReopenWindow, SprayCanRatingsKilledBeforeTheirSidecarsReachThemAtTheNextOpen) {
    const fs::path held = root / "sidecar-writer-held";
    pid_t app = start("spray",
                      fmt::format(R"JS(
      await openShoot({});
      await sprayShoot();
      return {{ cards: allCards(), toasts: window.__road.toasts }};
    )JS",
                                  photos.size()),
                      "wait", nullptr, {"TAVO_REOPEN_HOLD_SIDECARS=" + held.string()});
    const json sprayed = result_of(app, "07-sprayed");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(sprayed["cards"].is_object()) << sprayed;
    std::map<std::string, Values> shown;
    for (const auto& [id, card] : sprayed["cards"].items()) {
        const Values values{card["stars"].get<int>(), card["label"].get<std::string>(),
                            card["flag"].get<int>()};
        // A photo the analysis could not measure is left unrated, and nothing is stored.
        if (values != Values{}) shown[id] = values;
    }
    // The known point: every rating stored and the sidecar writer waiting to write them.
    wait_until_stored(shown);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(held) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(held)) << "the sidecar writer was never called";
    ASSERT_TRUE(holds(stored(), shown));
    std::set<std::string> sprayed_names;
    for (const auto& [name, record] : try_load_folder_cull_state(shoot.string()))
        if (record.rating_source == "auto" && record.stars > 0) sprayed_names.insert(name);
    ASSERT_GE(sprayed_names.size(), 2u) << sprayed;
    ::kill(app, SIGKILL);
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 128 + SIGKILL);

    // What the killed application left owed, in its home.
    const std::set<std::string> owed = owed_sidecars();
    for (const auto& name : sprayed_names) EXPECT_TRUE(owed.contains(name)) << name;

    app = start("reopen-spray", reopen_script(), "quit");
    const json reopened = result_of(app, "08-reopened-after-spray-kill");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    // The desktop's own write of each sprayed photo, saying its stored rating: a RAW's
    // sidecar, a lone JPEG's own packet (and no sidecar).
    for (const auto& name : sprayed_names)
        EXPECT_EQ(fs::exists(shoot / (fs::path(name).stem().string() + ".xmp")),
                  !is_lone_jpeg(name))
            << name;
    expect_window_shows_disk(reopened);
    const auto written = written_xmp();
    const auto on_disk = stored();
    for (const auto& name : sprayed_names) {
        ASSERT_TRUE(written.contains(name)) << name;
        EXPECT_EQ(written.at(name), std::pair(on_disk.at(name).stars, on_disk.at(name).label))
            << name;
    }
    EXPECT_TRUE(owed_sidecars().empty()) << json(owed_sidecars()).dump();
}

// The spray can rates the shoot, and the application is killed the moment its first rating
// is stored (every save stopped right after its store). The reopened window shows each
// photo as the cull state holds it, and every rating on it is in the photo's sidecar.
TEST_F(ReopenWindow,
       KilledRightAfterTheSprayCanStoresItsFirstRatingEveryRatingShownIsInItsSidecar) {
    const fs::path first_stored = root / "first-rating-stored";
    pid_t app = start("spray-store",
                      fmt::format(R"JS(
      await openShoot({});
      await sprayShoot();
      return {{ cards: allCards() }};
    )JS",
                                  photos.size()),
                      "wait", nullptr, {"TAVO_REOPEN_STOP_AFTER_STORE=" + first_stored.string()});
    const json sprayed = result_of(app, "09-sprayed-then-killed");
    ASSERT_FALSE(HasFailure());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(first_stored) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(first_stored)) << "no rating was stored; " << sprayed;
    ::kill(app, SIGKILL);
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 128 + SIGKILL);

    // The first rating is stored, and what the killed application left says it is owed.
    const std::string key = read_text(first_stored);
    const auto on_disk = stored();
    ASSERT_TRUE(on_disk.contains(key)) << key;
    EXPECT_TRUE(owed_sidecars().contains(key)) << key << " " << json(owed_sidecars()).dump();

    app = start("reopen-spray-store", reopen_script(), "quit");
    const json reopened = result_of(app, "10-reopened-after-store-kill");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    ASSERT_TRUE(reopened.is_object()) << reopened;
    // The desktop's own write of the photo, made by the reopen from the owed record: a
    // RAW's sidecar, a lone JPEG's own packet.
    EXPECT_EQ(fs::exists(shoot / (fs::path(key).stem().string() + ".xmp")), !is_lone_jpeg(key))
        << key;
    const auto written = written_xmp();
    ASSERT_TRUE(written.contains(key)) << key;
    EXPECT_EQ(written.at(key), std::pair(on_disk.at(key).stars, on_disk.at(key).label)) << key;
    const json& card = reopened["cards"][key];
    EXPECT_EQ((Values{card["stars"].get<int>(), card["label"].get<std::string>(),
                      card["flag"].get<int>()}),
              on_disk.at(key));
    expect_window_shows_disk(reopened);
    EXPECT_TRUE(owed_sidecars().empty()) << json(owed_sidecars()).dump();
}

// A lone JPEG marked read-only (a camera's protect flag) whose folder takes no sidecar
// either: its rating lives in Tavo Raw only. The window says so as it is written, and the
// reopened window says it again, in its language, from the sidecar it still owes. The
// sessions may run as root, which no mode bit refuses: a folder where the sidecar would be
// refuses it.
TEST_F(ReopenWindow, APhotoWhoseFileAndFolderTakeNoRatingIsNamedAgainAfterAReopen) {
    const fs::path jpeg = shoot / "IMG_0100.JPG";
    const std::string before = read_text(jpeg);
    fs::create_directory(shoot / "IMG_0100.xmp");
    ASSERT_EQ(::chmod(jpeg.c_str(), 0444), 0);
    const json plan = {{"IMG_0100.JPG", {{"stars", 3}, {"label", ""}, {"flag", "u"}}}};
    pid_t app = start("not-held",
                      fmt::format(R"JS(
      await openShoot({0});
      await rate({1});
      const toast = await waitFor("the toast naming the photo", () =>
        window.__road.toasts.find((t) => t.includes("IMG_0100.JPG")), 60000);
      return {{ toast }};
    )JS",
                                  photos.size(), plan.dump()),
                      "quit", plan);
    const json rated = result_of(app, "13-rated-where-nothing-takes-it");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    ASSERT_TRUE(rated.is_object()) << rated;
    EXPECT_TRUE(holds(stored(), planned(plan)));
    EXPECT_TRUE(owed_sidecars().contains("IMG_0100.JPG")) << json(owed_sidecars()).dump();

    app = start("reopen-not-held",
                fmt::format(R"JS(
      await openShoot({0});
      const notice = await waitFor("the notice of the photo's file", () => $(".tavo-folder-switcher-not-held"), 60000);
      await sleep(300);
      const box = notice.getBoundingClientRect();
      // Its whole text within its box (no line cut off), the box on screen.
      const whole = notice.scrollHeight <= notice.clientHeight + 1 && notice.scrollWidth <= notice.clientWidth + 1;
      return {{ text: notice.textContent, reasons: notice.dataset.tooltip, card: gridCard("IMG_0100.JPG"),
                shown: whole && box.width > 0 && box.height > 0 && box.left >= 0 && box.right <= innerWidth + 0.5,
                viewport: [innerWidth, innerHeight] }};
    )JS",
                            photos.size()),
                "quit");
    const json reopened = result_of(app, "14-reopened-where-nothing-takes-it");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    ASSERT_TRUE(reopened.is_object()) << reopened;
    const std::string text = reopened["text"];
    const bool vietnamese = text.starts_with("Đánh");
    EXPECT_EQ(text, vietnamese ? "Đánh giá chỉ lưu trong Tavo Raw, không trong tệp: IMG_0100.JPG"
                               : "Rating kept in Tavo Raw only, not in its file: IMG_0100.JPG");
    // Its reason, in the same language.
    EXPECT_EQ(reopened["reasons"].get<std::string>(),
              vietnamese ? "IMG_0100.JPG: tệp ảnh không giữ được đánh giá (tệp chỉ đọc), và thư "
                           "mục không nhận sidecar XMP; đánh giá chỉ được lưu trong Tavo Raw"
                         : "IMG_0100.JPG: the photo's file does not hold its rating (the file is "
                           "read-only), and its folder takes no XMP sidecar; the rating is kept in "
                           "Tavo Raw only");
    EXPECT_TRUE(reopened["shown"].get<bool>()) << reopened;
    EXPECT_EQ(reopened["card"], (json{{"stars", 3}, {"label", "none"}, {"flag", 0}}));
    // The photo keeps every byte, and stays owed for the next open.
    EXPECT_EQ(read_text(jpeg), before);
    EXPECT_TRUE(owed_sidecars().contains("IMG_0100.JPG")) << json(owed_sidecars()).dump();
    ::chmod(jpeg.c_str(), 0644);
}

// The stars and label exiftool reads from the XMP of one file.
std::optional<std::pair<int, std::string>> xmp_of(const fs::path& file) {
    const auto text = command_output("exiftool -j -n -XMP:Rating -XMP:Label " +
                                     shell_quote(file.string()) + " 2>/dev/null");
    if (!text) return std::nullopt;
    const json read = json::parse(*text, nullptr, false);
    if (!read.is_array() || read.empty()) return std::nullopt;
    const json& item = read[0];
    const int stars =
        item.contains("Rating") && item["Rating"].is_number() ? item["Rating"].get<int>() : 0;
    const std::string label =
        item.contains("Label") && item["Label"].is_string() ? item["Label"].get<std::string>() : "";
    return std::pair(stars, lower(label));
}

// What under `folder` another account could read, write or enter: each such entry with its
// mode (links are not followed).
std::vector<std::string> open_to_others(const fs::path& folder) {
    std::vector<std::string> open;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if ((st.st_mode & 077) != 0)
            open.push_back(fmt::format("{} {:o}", it->path().string(), st.st_mode & 07777));
    }
    return open;
}

// A power cut under the window, under the usual umask of 022: the engine is held (stopped),
// so the window's sends of two ratings stay unanswered, and the disk is copied the moment
// the ratings are stored; the application and the engine die. The window reopened on that
// copy ends with the engine's API saying, for every photo, what the cull state holds, soon
// after the shoot opens (not once a rescan of the folder happens to find the files). Nothing
// the window keeps under ~/.tavo_raw, its web view's storage and caches included, is open
// to another account.
TEST_F(ReopenWindow, APowerCutUnderTheWindowEndsWithTheEngineHoldingTheCullState) {
    const mode_t umask_before = ::umask(022);
    const json plan = {
        // A lone JPEG (the engine writes its own packet) and a RAW without a sidecar yet.
        {"IMG_0100.JPG", {{"stars", 3}, {"label", "7"}, {"flag", "u"}}},
        {"DSC_0001.DNG", {{"stars", 4}, {"label", "6"}, {"flag", "p"}}},
    };
    const fs::path held = root / "rate-while-the-engine-is-held.js";
    std::ofstream(held) << fmt::format("return {{ cards: await rate({}) }};", plan.dump());
    const fs::path copy = root / "cut";
    pid_t app = start(
        "cut", fmt::format("await openShoot({}); return {{}};", photos.size()), "kill", plan,
        {"TAVO_REOPEN_HOLD_ENGINE_THEN=" + held.string(), "TAVO_REOPEN_CUT_COPY=" + copy.string()});
    (void)result_of(app, "13-rated-then-cut");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 128 + SIGKILL);
    ASSERT_FALSE(HasFailure());
    // The held engine goes with the machine.
    if (const auto engine = listener_of(engine_port)) ::kill(*engine, SIGKILL);
    testing::end_processes_at_home(root.path());
    ASSERT_TRUE(fs::is_directory(copy / "home")) << "no copy of the disk was made";
    fs::remove_all(home);
    fs::remove_all(shoot.parent_path());
    fs::rename(copy / "home", home);
    fs::rename(copy / shoot.parent_path().filename(), shoot.parent_path());
    // What the copy holds: the ratings stored, neither in a file of the photos yet.
    const auto on_disk = stored();
    ASSERT_TRUE(holds(on_disk, planned(plan))) << on_disk.size();
    EXPECT_FALSE(fs::exists(shoot / "DSC_0001.xmp"));
    EXPECT_EQ(xmp_of(shoot / "IMG_0100.JPG"), std::pair(0, std::string("none")));

    json want = json::object();
    for (const auto& p : photos) {
        const Values held_values = on_disk.contains(p.name) ? on_disk.at(p.name) : Values{};
        want[fs::path(p.name).stem().string()] = {{"stars", held_values.stars},
                                                  {"label", held_values.label}};
    }
    app = start("reopen-after-cut",
                fmt::format(R"JS(
      await openShoot({0});
      const call = async (path) => (await window.tavo.invoke("tavo_engine_request", {{ method: "GET", path, body: null }})).body;
      const project = (await call("/projects")).data.find((p) => (p.attributes?.path ?? "").startsWith({1}));
      const want = {2};
      let engine = {{}};
      const agrees = async () => {{
        engine = {{}};
        for (const a of (await call(`/projects/${{project.id}}/assets`)).data)
          engine[a.attributes.path.split("/").pop()] = {{ stars: a.attributes.rating ?? 0, label: (a.attributes.color || "none").toLowerCase() }};
        return Object.entries(want).every(([stem, v]) => engine[stem]?.stars === v.stars && engine[stem]?.label === v.label);
      }};
      // Soon after the open: well before the engine's watch of the folder rescans a photo.
      await waitFor("the engine's copy of the cull state", agrees, 5000, 250).catch(() => null);
      return {{ cards: allCards(), engine, five: await fiveStarIds({0}) }};
    )JS",
                            photos.size(), json(shoot.string()).dump(), want.dump()),
                "quit");
    const json reopened = result_of(app, "14-reopened-after-the-cut");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    ASSERT_TRUE(reopened.is_object()) << reopened;
    for (const auto& p : photos) {
        SCOPED_TRACE(p.name);
        const std::string stem = fs::path(p.name).stem().string();
        EXPECT_EQ(reopened["engine"][stem], want[stem]) << reopened["engine"];
    }
    expect_window_shows_disk(reopened);
    ::umask(umask_before);
    EXPECT_EQ(open_to_others(home / ".tavo_raw"), std::vector<std::string>());
    EXPECT_TRUE(fs::is_directory(home / ".tavo_raw" / "webview"));
}

// The engine is killed under the open window, and a rating and a label are keyed at once
// while it is away. The window says its engine was started again; after a reopen, the
// window, the cull state, each photo's sidecar, each JPEG's own packet and the engine's
// answer agree on every photo.
TEST_F(ReopenWindow, AKilledEngineMissesNoKeyAndTheWindowSaysItWasRestarted) {
    const json before_kill = {{"IMG_0100.JPG", {{"stars", 1}, {"label", ""}, {"flag", "u"}}}};
    pid_t app = start("engine-kill",
                      fmt::format(R"JS(
      await openShoot({0});
      await rate({1});
      const engineGone = async () => {{
        try {{ await window.tavo.invoke("tavo_engine_request", {{ method: "GET", path: "/projects", body: null }}); return false; }}
        catch (e) {{ return true; }}
      }};
      await waitFor("the engine gone", engineGone, 120000, 10);
      // Keyed at once, while the engine is away.
      click(cardOf("IMG_0101.JPG"));
      await waitFor("the selection", () => cardOf("IMG_0101.JPG")?.classList.contains("is-selected"));
      key("4");
      key("6");
      await waitFor("4 stars and red", () => gridCard("IMG_0101.JPG")?.stars === 4 && gridCard("IMG_0101.JPG")?.label === "red");
      const notice = await waitFor("the restart notice", () => $("#header-engine-restarted"), 120000);
      await sleep(300);
      return {{ cards: allCards(), restarted: notice.textContent, place: noticePlace() }};
    )JS",
                                  photos.size(), before_kill.dump()),
                      "wait", nullptr, {"TAVO_REOPEN_SIZE=960x540"});
    wait_until_stored(planned(before_kill));
    ASSERT_TRUE(holds(stored(), planned(before_kill)));
    // The rating before the kill has reached the engine: its JPEG holds it.
    const auto reached_until = std::chrono::steady_clock::now() + 60s;
    while (xmp_of(shoot / "IMG_0100.JPG") != std::pair(1, std::string("none")) &&
           std::chrono::steady_clock::now() < reached_until)
        std::this_thread::sleep_for(200ms);
    const auto engine = listener_of(engine_port);
    ASSERT_TRUE(engine) << "no engine listens on " << engine_port;
    ASSERT_EQ(::kill(*engine, SIGKILL), 0);
    const json keyed = result_of(app, "11-keyed-while-the-engine-was-away");
    ASSERT_TRUE(keyed.is_object()) << keyed;
    EXPECT_FALSE(keyed["restarted"].get<std::string>().empty());
    // At the window's smallest size its whole text is on screen, inside its own box, and
    // neither covers any of the page's controls.
    const json& place = keyed["place"];
    EXPECT_EQ(place["viewport"], json::array({960, 540})) << place;
    EXPECT_TRUE(place["holdsItsText"].get<bool>()) << place;
    EXPECT_TRUE(place["onScreen"].get<bool>()) << place;
    EXPECT_EQ(place["covered"], json::array()) << place;
    EXPECT_EQ(keyed["cards"]["IMG_0101.JPG"], (json{{"stars", 4}, {"label", "red"}, {"flag", 0}}));
    wait_until_stored({{"IMG_0101.JPG", Values{4, "red", 0}}});
    ::kill(app, SIGTERM);
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);

    // The reopened window, and what its engine answers of every photo.
    app = start("reopen-after-engine-kill",
                fmt::format(R"JS(
      await openShoot({0});
      const cards = allCards();
      const call = async (path) => (await window.tavo.invoke("tavo_engine_request", {{ method: "GET", path, body: null }})).body;
      const projects = (await call("/projects")).data;
      const project = projects.find((p) => (p.attributes?.path ?? "").startsWith({1}));
      const engine = {{}};
      // The engine takes what the closed window still owed it as the page starts again.
      await waitFor("the engine's copy of the keys", async () => {{
        const assets = (await call(`/projects/${{project.id}}/assets`)).data;
        for (const a of assets) engine[a.attributes.path.split("/").pop()] = {{ stars: a.attributes.rating ?? 0, label: (a.attributes.color || "none").toLowerCase() }};
        return engine["IMG_0101"]?.stars === 4 && engine["IMG_0101"]?.label === "red";
      }}, 60000, 250);
      return {{ cards, engine, five: await fiveStarIds({0}) }};
    )JS",
                            photos.size(), json(shoot.string()).dump()),
                "quit");
    const json reopened = result_of(app, "12-reopened-after-engine-kill");
    EXPECT_EQ(wait_for_exit(app, 120s, exited), 0);
    ASSERT_TRUE(reopened.is_object()) << reopened;
    expect_window_shows_disk(reopened);
    const auto on_disk = stored();
    for (const auto& p : photos) {
        SCOPED_TRACE(p.name);
        const Values held = on_disk.contains(p.name) ? on_disk.at(p.name) : Values{};
        const std::string stem = fs::path(p.name).stem().string();
        const json& engine = reopened["engine"][stem];
        EXPECT_EQ(engine.value("stars", -1), held.stars) << reopened["engine"];
        EXPECT_EQ(engine.value("label", std::string("?")), held.label) << reopened["engine"];
        if (fs::exists(shoot / (stem + ".xmp"))) {
            EXPECT_EQ(xmp_of(shoot / (stem + ".xmp")), std::pair(held.stars, held.label));
        }
        // The JPEG's own packet, which the engine writes.
        if (!p.raw) {
            EXPECT_EQ(xmp_of(shoot / p.name), std::pair(held.stars, held.label));
        }
    }
}

}  // namespace
}  // namespace tavo::desktop

int main(int argc, char** argv) {
    // A session ends as the application does.
    if (std::getenv("TAVO_REOPEN_SCRIPT") != nullptr)
        tavo::desktop::end_program(tavo::desktop::run_session());
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::unsetenv(name);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
