// Opening a wedding in the real window: 5,000 JPEGs of a camera's size (6000 x 4000) in one
// project folder. Measured from the double click on the project's card: the first screen of
// the grid with every visible thumbnail decoded, and the whole list in the window; then one
// rating key, from the key to the frame that shows its stars. The photos are written to
// the temporary folder (one real compressed image, each copy with its own capture time) and removed
// after. By default they carry no usable embedded image (a 300-byte stand-in for an Exif
// thumbnail), so every thumbnail is decoded from the photo; with --embedded-previews each
// also carries what a camera stores: a 160-pixel Exif thumbnail and a 1620 x 1080 preview
// after the photo, named by a Multi-Picture index. The grid of the first screen is saved
// as open-folder-grid[-embedded].png in the working folder. Beside the first screen, its
// peer in the same run: vipsthumbnail making that screen's thumbnails from the same files;
// beside the rating key, the window's own frame with nothing changed.
// --photos N writes N photos instead of 5,000; after the open, forty wheel steps over the grid.
// --memory adds a second project of 20,000 photos (the wedding's files under four names each)
// and a case that opens the wedding, then that long day, in the same window, each scrolled
// end to end, and reads the memory of every process of the window from /proc after each.
// --memory-scrolls N scrolls the wedding end to end N times before the long day (as many
// thumbnails fetched and let go as the long day's one scroll at N = 4), each pass's memory
// reported: what the window holds after a long scroll told apart from what the long list holds.
// Run under a display, e.g. xvfb-run -a -s "-screen 0 1920x1200x24" desktop_open_folder_bench.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tests/held_port.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/engine/engine_request.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/window/gtk_shell.hpp"
#include "desktop/window/tests_window_harness.hpp"
#include "desktop/window/window_snapshot.hpp"
#include "exif/tests/exif_builder.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The wedding's photos; --photos N sets another count (20,000 for a long day).
std::size_t g_photos = 5000;
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

fs::path g_root;
void* g_view = nullptr;
bool g_embedded_previews = false;

// A picture with soft gradients and some detail, compressed as a camera would at a modest
// quality (for 6000 x 4000, a few hundred kilobytes a file).
std::vector<unsigned char> gradient_jpeg(int width, int height) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            // The pattern of the full-size picture, so a smaller copy shows the same.
            const double fx = x * static_cast<double>(kWidth) / width;
            const double fy = y * static_cast<double>(kHeight) / height;
            const double wave = std::sin(fx * 0.004) * std::cos(fy * 0.006);
            const auto byte = [](double v) {
                return static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
            };
            p[0] = byte(110 + 70 * wave + (fx * 60.0) / kWidth);
            p[1] = byte(100 + 60 * std::sin((fx + fy) * 0.002));
            p[2] = byte(90 + (fy * 120.0) / kHeight - 40 * wave);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 70, 0);
    std::vector<unsigned char> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

fs::path make_wedding() {
    const fs::path shoot = g_root / "Wedding";
    fs::create_directories(shoot);
    const std::vector<unsigned char> base = gradient_jpeg(kWidth, kHeight);
    // The image data after the base's own SOI, behind each copy's Exif segment.
    const testing::Bytes photo(base.begin(), base.end());
    const testing::Bytes rest(base.begin() + 2, base.end());
    std::vector<unsigned char> thumb, preview;
    if (g_embedded_previews) {
        thumb = gradient_jpeg(160, 107);
        preview = gradient_jpeg(1620, 1080);
    }
    for (std::size_t i = 0; i < g_photos; ++i) {
        testing::ExifFacts facts;
        facts.orientation = 1;
        // Moments of ten frames a second apart, a minute between moments, as a
        // wedding's scenes come.
        const std::size_t second = (i / 10) * 60 + i % 10;
        facts.date_time = fmt::format("2024:06:10 {:02}:{:02}:{:02}", 8 + second / 3600,
                                      (second / 60) % 60, second % 60);
        testing::write_file(
            shoot / fmt::format("IMG_{:04}.JPG", i),
            g_embedded_previews
                ? testing::camera_jpeg_file(facts, photo,
                                            testing::Bytes(thumb.begin(), thumb.end()),
                                            testing::Bytes(preview.begin(), preview.end()))
                : exif::testing::jpeg_with_exif(testing::exif_tiff(facts).build(), rest));
    }
    return shoot;
}

// Seconds that vipsthumbnail takes to make a 400-pixel thumbnail of the first `count`
// photos of the wedding, one process a core; 0 without vipsthumbnail.
double vipsthumbnail_seconds(std::size_t count) {
    if (count == 0 || std::system("command -v vipsthumbnail >/dev/null") != 0) return 0;
    const fs::path out = g_root / "peer-thumbnails";
    fs::create_directories(out);
    std::string names;
    for (std::size_t i = 0; i < count; ++i) {
        names += (g_root / "Wedding" / fmt::format("IMG_{:04}.JPG", i)).string() + "\n";
    }
    const fs::path list = g_root / "peer-list";
    testing::write_file(list, names);
    const std::string command = fmt::format(
        "xargs -d '\\n' -n 4 -P \"$(nproc)\" vipsthumbnail -s 400 -o '{}/%s.jpg' < '{}'",
        out.string(), list.string());
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::error_code ec;
    fs::remove_all(out, ec);
    return status == 0 ? took.count() : 0;
}

// Writes what the window shows now to `file`.
bool screenshot(const fs::path& file) { return write_window_snapshot(g_view, file); }

// The page's answer to `body` (the shared helpers and kHelpers before it), or {"error": ...}.
json run_in_page(const std::string& body) {
    const json r = testing::run_in_page(g_view, body);
    if (!r.value("ok", false)) return json{{"error", r.value("error", std::string("unknown"))}};
    return r["value"];
}

// The bench's own helpers beside the shared ones: each thumbnail's first load, kept.
constexpr const char* kHelpers = R"JS(
const loads = new Map();
function loaded(url) {
  if (!loads.has(url)) loads.set(url, new Promise((done) => { const img = new Image(); img.onload = () => done(img.naturalWidth > 0); img.onerror = () => done(false); img.src = url; }));
  return loads.get(url);
}
)JS";

void BM_OpenWeddingInTheWindow(benchmark::State& state) {
    for (auto _ : state) {
        const json r = run_in_page(std::string(kHelpers) +
                                   fmt::format("const photos = {};\n", g_photos) + R"JS(
          await waitFor("the project card", () => $('.tavo-project-card[data-project-id="wedding"]'), 60000, 5);
          const card = $('.tavo-project-card[data-project-id="wedding"]');
          // Each thumbnail's round trip as the page sees it: from the queue's load of it to
          // its picture in the web view's image cache.
          const trips = [];
          const PageImage = window.Image;
          window.Image = function (...args) {
            const img = new PageImage(...args);
            const start = performance.now();
            img.addEventListener("load", () => { if (img.src.startsWith("tavo://localhost/thumb")) trips.push(performance.now() - start); });
            return img;
          };
          const at = { bubbles: true, cancelable: true, detail: 2 };
          const t0 = performance.now();
          card.dispatchEvent(new MouseEvent("dblclick", at));
          // The whole list: the header's count of the folder's photos.
          const seen = { grid: 0, strip: 0, thumbs: 0 };
          const wanted = new Set();
          const counter = setInterval(() => {
            seen.grid = Math.max(seen.grid, $$(".tavo-grid-photo-card").length);
            seen.strip = Math.max(seen.strip, $$(".ps-vfilm-item").length);
            for (const el of $$("[data-thumb-src]")) wanted.add(el.dataset.thumbSrc);
            seen.thumbs = wanted.size;
          }, 20);
          // A list longer than the folder is a fault of the window, named with a few of its cards.
          const listedCount = () => Number(/\/(\d+) /.exec($(".tavo-folder-switcher-count")?.textContent ?? "")?.[1] ?? 0);
          const whole = waitFor("the whole list", () => listedCount() >= photos, 600000, 5).then(async () => {
            if (listedCount() === photos) return performance.now() - t0;
            const board = $("#cull-scenes-grid-board");
            const cardsNow = () => $$(".tavo-grid-photo-card").map((c) => c.dataset.selectPhoto + " " + (c.querySelector("[data-thumb-src]")?.dataset.thumbSrc ?? c.querySelector(".ps-grid-thumb")?.style.backgroundImage ?? "").slice(0, 160));
            const head = board ? cardsNow().slice(0, 4) : [];
            if (board) { board.scrollTop = board.scrollHeight; await sleep(500); }
            throw new Error(`the window lists ${listedCount()} photos of ${photos}: ${JSON.stringify(head)} ... ${JSON.stringify(board ? cardsNow().slice(-4) : [])}`);
          });
          await waitFor("the cull workspace", () => $("#tab-btn-cull").classList.contains("is-active"), 600000, 5);
          const cull = performance.now() - t0;
          await waitFor("the first photo", () => $(".ps-bottom-rating-bar")?.dataset.photoId, 600000, 5);
          const listed = performance.now() - t0;
          const gridAt = performance.now();
          key("g");
          // The first screen: every card in the grid's view with its thumbnail decoded.
          let firstScreen = 0, gridScreen = 0, gridDrawn = 0, cards = 0;
          await waitFor("the first screen", async () => {
            const grid = $("#cull-scenes-grid-board");
            if (!grid) return false;
            const box = grid.getBoundingClientRect();
            const visible = $$(".tavo-grid-photo-card").filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > box.top && r.top < Math.min(box.bottom, innerHeight); });
            if (visible.length === 0) return false;
            if (!gridDrawn) gridDrawn = performance.now() - gridAt;
            // The thumbnail is the card's own background once drawn, or its layer's once
            // the queue has filled it in.
            const urls = visible.map((c) => { const el = c.querySelector(".ps-grid-thumb .tavo-rot-bg") ?? c.querySelector(".ps-grid-thumb"); return /url\(["']?([^"')]+)/.exec(el?.style.backgroundImage ?? "")?.[1]; }).filter(Boolean);
            if (urls.length < visible.length) return false;
            const ok = await Promise.all(urls.map(loaded));
            if (!ok.every(Boolean)) return false;
            firstScreen = performance.now() - t0; gridScreen = performance.now() - gridAt; cards = visible.length;
            return true;
          }, 600000, 5);
          const wholeList = await whole;
          clearInterval(counter);
          window.Image = PageImage;
          trips.sort((a, b) => a - b);
          const trip = trips.length ? trips[Math.floor(trips.length / 2)] : 0;
          return { firstScreen, gridScreen, gridDrawn, wholeList, cards, cull, listed, seen, trip, fetched: trips.length };
        )JS");
        if (r.contains("error")) {
            state.SkipWithError(r["error"].get<std::string>().c_str());
            return;
        }
        screenshot(g_embedded_previews ? "open-folder-grid-embedded.png" : "open-folder-grid.png");
        state.SetIterationTime(r["firstScreen"].get<double>() / 1000.0);
        state.counters["first_screen_s"] = r["firstScreen"].get<double>() / 1000.0;
        state.counters["whole_list_s"] = r["wholeList"].get<double>() / 1000.0;
        // From the key that shows the grid to its first screen of thumbnails: the thumbnails'
        // own share, apart from the list's.
        state.counters["grid_first_screen_s"] = r["gridScreen"].get<double>() / 1000.0;
        // Of that, the grid's drawing before any thumbnail.
        state.counters["grid_drawn_s"] = r["gridDrawn"].get<double>() / 1000.0;
        state.counters["cards_on_screen"] = r["cards"].get<double>();
        // The median round trip of one thumbnail from the page to the desktop and back, and
        // how many were fetched by the end of the whole list.
        state.counters["thumbnail_trip_ms"] = r["trip"].get<double>();
        state.counters["thumbnails_fetched"] = r["fetched"].get<double>();
        state.counters["cull_shown_s"] = r["cull"].get<double>() / 1000.0;
        state.counters["first_photo_s"] = r["listed"].get<double>() / 1000.0;
        // How many thumbnails the window's cards waited for on the way; the queue asks for
        // those on screen first.
        state.counters["thumbnails_wanted"] = r["seen"]["thumbs"].get<double>();
        // The peer: vipsthumbnail making the same first screen's thumbnails from the same
        // files, one process a core, as a photographer's script would.
        const auto peer = vipsthumbnail_seconds(static_cast<std::size_t>(r["cards"].get<double>()));
        if (peer > 0) {
            state.counters["peer_vipsthumbnail_first_screen_s"] = peer;
            state.counters["grid_first_screen_vs_peer"] =
                r["gridScreen"].get<double>() / 1000.0 / peer;
        }
    }
}
BENCHMARK(BM_OpenWeddingInTheWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Nanoseconds the calling thread has waited for a processor while it could run, from the
// kernel's scheduler statistics; 0 where they cannot be read.
long long waited_for_processor_ns(const std::string& thread = "/proc/thread-self") {
    std::ifstream in(thread + "/schedstat");
    long long on_cpu = 0;
    long long waiting = 0;
    in >> on_cpu >> waiting;
    return waiting;
}

// The /proc folder of the page's process's main thread (the web engine's child of this
// process), where the page's script runs; empty when none is found.
std::string page_thread() {
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", ::getpid(), ::getpid()));
    for (long pid = 0; children >> pid;) {
        std::ifstream comm(fmt::format("/proc/{}/comm", pid));
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("WebKitWebProces")) return fmt::format("/proc/{}/task/{}", pid, pid);
    }
    return {};
}

// Beside each pass, the longest gap between two turns of the window's own main loop (a
// 4 ms timer's lateness): a long wheel step with a free main loop is the page's own. Of
// that gap, the time the loop's thread could have run but had no processor: on a loaded
// machine, a stall that is all waiting is the machine's, not the window's work.
struct MainLoopWatch {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    long long last_waited = waited_for_processor_ns();
    double worst_ms = 0;
    double worst_waited_ms = 0;
    guint source = 0;
    MainLoopWatch() {
        source = g_timeout_add(
            4,
            [](gpointer d) -> gboolean {
                auto* w = static_cast<MainLoopWatch*>(d);
                const auto now = std::chrono::steady_clock::now();
                const long long waited = waited_for_processor_ns();
                const double gap = std::chrono::duration<double, std::milli>(now - w->last).count();
                if (gap > w->worst_ms) {
                    w->worst_ms = gap;
                    w->worst_waited_ms = static_cast<double>(waited - w->last_waited) / 1e6;
                }
                w->last = now;
                w->last_waited = waited;
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    ~MainLoopWatch() { g_source_remove(source); }
    MainLoopWatch(const MainLoopWatch&) = delete;
    MainLoopWatch& operator=(const MainLoopWatch&) = delete;
};

// The mouse wheel over the open wedding's grid: forty steps down, a step a frame, as a
// photographer scrolls through the day. Each step's time is the gap between the frame that
// takes its scroll and the frame before it; the worst and the median step are kept.
void BM_WheelTheGrid(benchmark::State& state) {
    std::vector<double> steps;
    double cards = 0;
    double worst_main_loop_gap = 0;
    double worst_gap_waited = 0;
    const std::string page = page_thread();
    double page_waited = 0;
    for (auto _ : state) {
        const long long page_before = page.empty() ? 0 : waited_for_processor_ns(page);
        const MainLoopWatch watch;
        const json r = run_in_page(R"JS(
          const board = $("#cull-scenes-grid-board");
          if (!board) throw new Error("no grid to scroll");
          const frame = () => new Promise((done) => requestAnimationFrame((at) => done(at)));
          await frame();
          const gaps = [];
          let last = performance.now();
          for (let i = 0; i < 40; i++) {
            board.dispatchEvent(new WheelEvent("wheel", { deltaY: 360, bubbles: true, cancelable: true }));
            board.scrollTop += 360;
            await frame();
            const now = performance.now();
            gaps.push(now - last);
            last = now;
          }
          return { gaps, worst: Math.max(...gaps), cards: $$(".tavo-grid-photo-card").length };
        )JS");
        if (r.contains("error")) {
            state.SkipWithError(r["error"].get<std::string>().c_str());
            return;
        }
        state.SetIterationTime(r["worst"].get<double>() / 1000.0);
        if (!page.empty())
            page_waited =
                std::max(page_waited,
                         static_cast<double>(waited_for_processor_ns(page) - page_before) / 1e6);
        if (watch.worst_ms > worst_main_loop_gap) {
            worst_main_loop_gap = watch.worst_ms;
            worst_gap_waited = watch.worst_waited_ms;
        }
        for (const json& gap : r["gaps"]) steps.push_back(gap.get<double>());
        cards = r["cards"].get<double>();
    }
    // Over every step of every pass: the first pass meets the rows never drawn before.
    std::sort(steps.begin(), steps.end());
    if (!steps.empty()) {
        state.counters["worst_wheel_frame_ms"] = steps.back();
        state.counters["median_wheel_frame_ms"] = steps[steps.size() / 2];
        state.counters["wheel_frames_over_100ms"] =
            static_cast<double>(steps.end() - std::upper_bound(steps.begin(), steps.end(), 100.0));
    }
    state.counters["cards_drawn"] = cards;
    state.counters["worst_main_loop_gap_ms"] = worst_main_loop_gap;
    state.counters["worst_gap_waiting_for_cpu_ms"] = worst_gap_waited;
    // Of the pass whose page waited longest, how long the page's thread could have run but
    // had no processor (over the whole pass of forty steps).
    state.counters["page_pass_waiting_for_cpu_ms"] = page_waited;
}
BENCHMARK(BM_WheelTheGrid)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// One rating key on the open wedding: the key's own work, and the time to the frame that
// draws its stars (the next animation frame once the card shows them). Keys come back to
// back (argument 0: each meets the saves of the ones before it) or at a photographer's
// quick pace (the argument: milliseconds from one key to the next). The engine and the
// vision tool are analysing the wedding meanwhile, as they would be after a shoot is opened.
// Beside it, where a key's time goes: the window's pace with nothing changed (the gap between
// two frames just before the key), the page's rendering of the frame that carries the stars
// (style, layout and paint, up to the first task after it), and the frame after that one,
// which the window starts only once the frame with the stars has been composited.
void BM_RatingKeyRepaint(benchmark::State& state) {
    int n = 0;
    double worst_handler = 0;
    std::vector<double> frames, handlers, idles, renders, nexts;
    double nodes = 0;
    for (auto _ : state) {
        // Five stars and none in turn: every star of the photo changes on each key.
        const std::string digit = (n++ % 2) == 0 ? "5" : "0";
        const json r = run_in_page(std::string(kHelpers) + "const digit = " + json(digit).dump() +
                                   ";\nconst pace = " + std::to_string(state.range(0)) + ";\n" +
                                   R"JS(
          const card = () => $(".tavo-grid-photo-card.is-selected");
          const frame = () => new Promise((done) => requestAnimationFrame((at) => done(at)));
          // The wheel's passes leave the grid far below the selected photo, whose card the
          // grid then no longer draws: back at the top, its stars can be seen again.
          const board = $("#cull-scenes-grid-board");
          if (board && !card()) {
            board.scrollTop = 0;
            await frame();
            await frame();
          }
          const since = performance.now() - (window.__lastKeyAt ?? -1e9);
          if (pace > since) await sleep(pace - since);
          await frame();
          const i0 = performance.now();
          await frame();
          const idle = performance.now() - i0;
          const t0 = performance.now();
          key(digit);
          window.__lastKeyAt = t0;
          const handler = performance.now() - t0;
          const want = Number(digit);
          const shown = () => card()?.querySelectorAll(".ps-star-dots .ps-vfilm-dot.is-on").length === want;
          const inDom = shown();
          let rendered = 0;
          await new Promise((done) => requestAnimationFrame(() => {
            rendered = performance.now();
            setTimeout(() => { rendered = performance.now() - rendered; done(); }, 0);
          }));
          const at = performance.now() - t0 - rendered;
          await frame();
          const next = performance.now() - t0;
          if (!inDom) await waitFor("the stars", shown, 5000, 5);
          return { handler, frame: at, inDom, idle, rendered, next, nodes: document.getElementsByTagName("*").length, total: performance.now() - t0 };
        )JS");
        if (r.contains("error")) {
            state.SkipWithError(r["error"].get<std::string>().c_str());
            return;
        }
        const double ms = (r["inDom"].get<bool>() ? r["frame"] : r["total"]).get<double>();
        state.SetIterationTime(ms / 1000.0);
        frames.push_back(ms);
        worst_handler = std::max(worst_handler, r["handler"].get<double>());
        handlers.push_back(r["handler"].get<double>());
        idles.push_back(r["idle"].get<double>());
        renders.push_back(r["rendered"].get<double>());
        nexts.push_back(r["next"].get<double>());
        nodes = r["nodes"].get<double>();
        if (!r["inDom"].get<bool>()) state.counters["late_repaints"] += 1;
    }
    state.counters["worst_key_handler_ms"] = worst_handler;
    // The mean is led by the few keys that meet a busy moment; the median is the usual key.
    const auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    state.counters["median_key_frame_ms"] = median(frames);
    state.counters["median_key_handler_ms"] = median(handlers);
    state.counters["median_idle_frame_ms"] = median(idles);
    state.counters["median_render_ms"] = median(renders);
    state.counters["median_key_next_frame_ms"] = median(nexts);
    state.counters["page_elements"] = nodes;
}
BENCHMARK(BM_RatingKeyRepaint)
    ->Arg(0)
    ->Arg(200)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The memory of every process of the window: the window itself, the web engine's page and
// network processes, the engine and the vision tool it started; each read from /proc.
struct ProcessMemory {
    long pid = 0;
    std::string name;  // the process's own name, as the kernel keeps it (15 characters)
    double rss_mb = 0;
    double pss_mb = 0;   // each shared page counted in part, by how many processes map it
    double peak_mb = 0;  // the process's highest resident set so far
};

// The number after `key` in a /proc file of "Key:   123 kB" lines, in megabytes; 0 when absent.
double proc_megabytes(const std::string& file, std::string_view key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0) continue;
        return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    }
    return 0;
}

// This process and every process below it.
std::vector<long> window_processes() {
    std::vector<std::pair<long, long>> parents;  // pid, its parent
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The name in parentheses may hold spaces; the state and the parent follow its end.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
        parents.emplace_back(std::strtol(name.c_str(), nullptr, 10), parent);
    }
    std::vector<long> found{static_cast<long>(::getpid())};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i]) found.push_back(pid);
    return found;
}

std::vector<ProcessMemory> window_memory(bool with_pss) {
    std::vector<ProcessMemory> out;
    for (const long pid : window_processes()) {
        const std::string dir = fmt::format("/proc/{}/", pid);
        ProcessMemory m;
        m.pid = pid;
        std::ifstream comm(dir + "comm");
        std::getline(comm, m.name);
        m.rss_mb = proc_megabytes(dir + "status", "VmRSS:");
        m.peak_mb = proc_megabytes(dir + "status", "VmHWM:");
        if (with_pss) m.pss_mb = proc_megabytes(dir + "smaps_rollup", "Pss:");
        // A process with no resident set is a zombie or a thread of the kernel.
        if (m.rss_mb > 0) out.push_back(std::move(m));
    }
    return out;
}

// The proportional shares of the window's processes, summed by kind.
struct MemoryByKind {
    double rss = 0, pss = 0, web = 0, network = 0, engine = 0, window = 0, other = 0;
};

MemoryByKind memory_by_kind() {
    MemoryByKind k;
    for (const ProcessMemory& m : window_memory(true)) {
        k.rss += m.rss_mb;
        k.pss += m.pss_mb;
        if (m.name.starts_with("WebKitWebProces"))
            k.web += m.pss_mb;
        else if (m.name.starts_with("WebKitNetworkP"))
            k.network += m.pss_mb;
        else if (m.name.starts_with("tavo-revera"))
            k.engine += m.pss_mb;
        else if (m.pid == ::getpid())
            k.window += m.pss_mb;
        else
            k.other += m.pss_mb;
    }
    return k;
}

// The highest of a sum over the window's processes, read every `interval_ms` while the main
// loop turns, until `stop`.
struct PeakWatch {
    double peak_mb = 0;
    guint source = 0;
    double (*sum)() = nullptr;
    PeakWatch(guint interval_ms, double (*summed)()) : sum(summed) {
        source = g_timeout_add(
            interval_ms,
            [](gpointer d) -> gboolean {
                static_cast<PeakWatch*>(d)->read();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    ~PeakWatch() { stop(); }
    PeakWatch(const PeakWatch&) = delete;
    PeakWatch& operator=(const PeakWatch&) = delete;
    void read() { peak_mb = std::max(peak_mb, sum()); }
    void stop() {
        if (source != 0) g_source_remove(source);
        source = 0;
    }
};

double resident_sum() {
    double sum = 0;
    for (const ProcessMemory& m : window_memory(false)) sum += m.rss_mb;
    return sum;
}

double share_sum() { return memory_by_kind().pss; }

// The stage bits of an engine project whose scan ran to its end, and the bit of one whose
// scan stopped on a failure: either way nothing of its analysis runs any more.
constexpr std::int64_t kScanFinished = 0x6f;
constexpr std::int64_t kScanFailed = 0x80;

// Whether the engine's own status of the project at `root` says its analysis has ended.
bool analysis_ended(const fs::path& root) {
    const auto reply = tavo_engine_request("GET", "/projects", std::nullopt);
    if (!reply.ok() || reply->value("status", 0) != 200) return false;
    const json& body = (*reply)["body"];
    if (!body.is_object() || !body.contains("data") || !body["data"].is_array()) return false;
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(root, ec);
    for (const json& project : body["data"]) {
        if (!project.is_object() || !project.contains("attributes")) continue;
        const json& a = project["attributes"];
        if (!a.is_object() || !a.contains("path") || !a["path"].is_string()) continue;
        if (fs::weakly_canonical(a["path"].get<std::string>(), ec) != wanted) continue;
        if (!a.contains("status") || !a["status"].is_number_integer()) return false;
        const auto status = a["status"].get<std::int64_t>();
        return (status & kScanFinished) == kScanFinished || (status & kScanFailed) != 0;
    }
    return false;
}

// Waits, the main loop turning, until the engine's status says its analysis of the project
// at `root` has ended, for at most `limit`; the seconds waited, or none when it had not ended
// by then.
std::optional<double> wait_for_analysis(const fs::path& root, std::chrono::seconds limit) {
    const auto begun = std::chrono::steady_clock::now();
    for (;;) {
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        if (analysis_ended(root)) return waited;
        if (waited > static_cast<double>(limit.count())) return std::nullopt;
        testing::spin_for(std::chrono::milliseconds(1000));
    }
}

// Whether one of the window's processes is the vision tool analysing the folder `root`.
bool own_analysis_running(const fs::path& root) {
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(root, ec);
    for (const long pid : window_processes()) {
        std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
        if (args.size() < 3 || args[1] != "analyze") continue;
        if (fs::weakly_canonical(args[2], ec) == wanted) return true;
    }
    return false;
}

// Once the engine's scan has ended without assessing the photos (the bench has no models),
// the window's own analysis takes over within a poll of the engine, and runs for minutes.
// The settled figures are read with it running, some seconds in, at either size of folder:
// a wait that ended before it began would read one folder without it and the other with it.
// Whether it was seen.
bool settle_with_own_analysis(const fs::path& root) {
    const auto begun = std::chrono::steady_clock::now();
    while (!own_analysis_running(root)) {
        if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(30)) return false;
        testing::spin_for(std::chrono::milliseconds(250));
    }
    testing::spin_for(std::chrono::seconds(15));
    return own_analysis_running(root);
}

// --memory: beside the wedding, a long day in a project of its own, and the case below.
bool g_memory = false;
int g_memory_scrolls = 1;
constexpr std::size_t kLongDayPhotos = 20000;

// Opens a project from the dashboard, waits for its whole list and shows the grid; then
// scrolls it from the first row to the last, a screen at a time as a photographer reads a
// day: each screen waits (up to five seconds, five minutes in all) for its thumbnails. Counts the
// screens whose thumbnails were all drawn in the first frame after the scroll (the queue had
// fetched them ahead) and those still blank after the wait.
constexpr const char* kOpenProject = R"JS(
  const frame = () => new Promise((done) => requestAnimationFrame((at) => done(at)));
  if (!$("#tab-btn-dashboard").classList.contains("is-active")) click("#tab-btn-dashboard");
  const selector = `.tavo-project-card[data-project-id="${project}"]`;
  await waitFor("the project card", () => $(selector), 60000, 5);
  const t0 = performance.now();
  $(selector).dispatchEvent(new MouseEvent("dblclick", { bubbles: true, cancelable: true, detail: 2 }));
  await waitFor("the cull workspace", () => $("#tab-btn-cull").classList.contains("is-active"), 600000, 5);
  const listedCount = () => Number(/\/(\d+) /.exec($(".tavo-folder-switcher-count")?.textContent ?? "")?.[1] ?? 0);
  await waitFor("the whole list", () => listedCount() === photos, 600000, 20);
  await waitFor("the first photo", () => $(".ps-bottom-rating-bar")?.dataset.photoId, 600000, 5);
  const listed = performance.now() - t0;
  key("g");
  await waitFor("the grid", () => $("#cull-scenes-grid-board") && $$(".tavo-grid-photo-card").length > 0, 60000, 5);
  // The photographer looks at the first screen until the engine has listed the folder and
  // its thumbnails take over from the window's own; from then on the grid draws the engine's,
  // at either size of folder. (A scroll that never rests would keep the window's own, since
  // the engine's listing is read only in a rest, and the two cost differently.)
  const board = $("#cull-scenes-grid-board");
  const engineDrawn = () => {
    const box = board.getBoundingClientRect();
    const visible = $$(".tavo-grid-photo-card").filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > box.top && r.top < Math.min(box.bottom, innerHeight); });
    return visible.length > 0 && visible.every((c) => {
      const el = c.querySelector(".ps-grid-thumb .tavo-rot-bg") ?? c.querySelector(".ps-grid-thumb");
      return el && /url\(["']?http:\/\/127\.0\.0\.1:/.test(el.style.backgroundImage ?? "");
    });
  };
  const e0 = performance.now();
  const engineListed = await waitFor("", engineDrawn, 600000, 50).then(() => true, () => false);
  return { listed, engineListed, engineListedAfter: performance.now() - e0 };
)JS";

constexpr const char* kScrollEndToEnd = R"JS(
  const frame = () => new Promise((done) => requestAnimationFrame((at) => done(at)));
  const board = $("#cull-scenes-grid-board");
  board.scrollTop = 0;
  // Which side served the thumbnails: the queue's loads of the engine's and of the window's
  // own (the web view keeps no timing of the window's own address).
  let engineThumbs = 0, windowThumbs = 0;
  const PageImage = window.Image;
  window.Image = function (...args) {
    const img = new PageImage(...args);
    img.addEventListener("load", () => {
      if (/\/assets\/[^/]+\/thumb/.test(img.src)) engineThumbs++;
      else if (img.src.startsWith("tavo://localhost/thumb")) windowThumbs++;
    });
    return img;
  };
  await frame();
  // Whether every card in the grid's view shows its thumbnail: the window's own or the
  // engine's, which the queue loaded.
  const filled = () => {
    const box = board.getBoundingClientRect();
    const visible = $$(".tavo-grid-photo-card").filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > box.top && r.top < Math.min(box.bottom, innerHeight); });
    if (visible.length === 0) return false;
    return visible.every((c) => {
      const el = c.querySelector(".ps-grid-thumb .tavo-rot-bg") ?? c.querySelector(".ps-grid-thumb");
      return el && !c.querySelector("[data-thumb-src]") && /url\(["']?(tavo:|http:\/\/127\.0\.0\.1:)/.test(el.style.backgroundImage ?? "");
    });
  };
  const s0 = performance.now();
  let screens = 0, atOnce = 0, blank = 0;
  // The waits together stop at five minutes: a window whose thumbnails stall is still
  // scrolled to its end, its blank screens counted.
  const waitsEnd = performance.now() + 300000;
  for (;;) {
    await frame();
    screens++;
    const wait = Math.min(5000, waitsEnd - performance.now());
    if (filled()) atOnce++;
    else if (wait <= 0 || !(await waitFor("", filled, wait, 10).catch(() => false))) blank++;
    if (board.scrollTop + board.clientHeight >= board.scrollHeight - 2) break;
    board.scrollTop += board.clientHeight;
  }
  window.Image = PageImage;
  return { scroll: performance.now() - s0, screens, atOnce, blank, cards: $$(".tavo-grid-photo-card").length, engineThumbs, windowThumbs };
)JS";

// How long the engine's analysis of a folder may go on after its scroll has ended.
constexpr auto kAnalysisLimit = std::chrono::seconds(900);

// The window's memory with a 5,000-photo folder open and scrolled end to end, then with a
// 20,000-photo one in the same window: the sum over all its processes of what /proc says
// each holds (resident set, and the proportional share of pages shared between them), each
// kind on its own, the peak of the sum while it scrolled, and how much the sum grows from
// the small folder to the large one. Each scroll starts once the grid draws the engine's
// thumbnails. The engine may still be analysing the folder when its scroll ends, so beside
// those the same shares once the engine says its analysis ended and the window's own
// analysis of that folder has run for some seconds ("settled"), and the peak of the shares'
// sum from the open until the engine ended: growth like for like, settled to settled and
// peak to peak. The small folder's own analysis ends before the large folder opens.
// Read it with no other web view running: a page of a shared library counts a share in
// every process that maps it, so a second round beside this one lowers this round's shares
// of the web engine's and the graphics libraries' pages while both run, and raises them as
// it ends; the round ending last then reads a growth that is the other round's exit.
void BM_WindowMemory(benchmark::State& state) {
    for (auto _ : state) {
        double total[2] = {0, 0};
        double total_apart[2] = {0, 0};  // without the vision tool's analysis
        double settled[2] = {0, 0};
        double settled_apart[2] = {0, 0};  // without the window's own analysis
        double peaks[2] = {0, 0};
        int round = 0;
        for (const auto& [project, photos, root] :
             {std::tuple<std::string, std::size_t, fs::path>{"wedding", g_photos,
                                                             g_root / "Wedding"},
              std::tuple<std::string, std::size_t, fs::path>{"long-day", kLongDayPhotos,
                                                             g_root / "Long day"}}) {
            // Resident sets every quarter second; the proportional shares every second, since
            // reading every page table of the page's process is too dear for the quarter.
            PeakWatch watch(250, resident_sum);
            PeakWatch shares(1000, share_sum);
            const json opened = run_in_page(fmt::format("const project = {};\nconst photos = {};\n",
                                                        json(project).dump(), photos) +
                                            kOpenProject);
            // Before the scroll: what the list holds, apart from the thumbnails.
            const MemoryByKind opened_at = memory_by_kind();
            json r = opened.contains("error") ? opened : run_in_page(kScrollEndToEnd);
            const int passes = round == 0 ? g_memory_scrolls : 1;
            for (int pass = 1; pass < passes && !r.contains("error"); ++pass) {
                const MemoryByKind m = memory_by_kind();
                const std::string after = fmt::format("p{}_scroll{}_", photos, pass);
                state.counters[after + "pss_mb"] = m.pss;
                state.counters[after + "web_pss_mb"] = m.web;
                r = run_in_page(kScrollEndToEnd);
            }
            if (r.contains("error")) {
                state.SkipWithError(r["error"].get<std::string>().c_str());
                return;
            }
            screenshot(fmt::format("window-memory-{}.png", photos));
            const std::string at = fmt::format("p{}_", photos);
            const MemoryByKind k = memory_by_kind();
            state.counters[at + "rss_mb"] = k.rss;
            state.counters[at + "pss_mb"] = k.pss;
            state.counters[at + "peak_rss_mb"] = std::max(watch.peak_mb, k.rss);
            state.counters[at + "web_pss_mb"] = k.web;
            state.counters[at + "network_pss_mb"] = k.network;
            state.counters[at + "engine_pss_mb"] = k.engine;
            state.counters[at + "window_pss_mb"] = k.window;
            state.counters[at + "other_pss_mb"] = k.other;
            state.counters[at + "opened_pss_mb"] = opened_at.pss;
            // The same shares once the list is in, before the scroll.
            state.counters[at + "opened_web_pss_mb"] = opened_at.web;
            state.counters[at + "opened_network_pss_mb"] = opened_at.network;
            state.counters[at + "opened_engine_pss_mb"] = opened_at.engine;
            state.counters[at + "opened_window_pss_mb"] = opened_at.window;
            state.counters[at + "opened_other_pss_mb"] = opened_at.other;
            state.counters[at + "listed_s"] = opened["listed"].get<double>() / 1000.0;
            state.counters[at + "engine_listed"] = opened["engineListed"].get<bool>() ? 1 : 0;
            state.counters[at + "engine_listed_after_s"] =
                opened["engineListedAfter"].get<double>() / 1000.0;
            state.counters[at + "scroll_s"] = r["scroll"].get<double>() / 1000.0;
            state.counters[at + "screens"] = r["screens"].get<double>();
            state.counters[at + "screens_filled_at_once"] = r["atOnce"].get<double>();
            state.counters[at + "screens_left_blank"] = r["blank"].get<double>();
            state.counters[at + "cards_in_page"] = r["cards"].get<double>();
            state.counters[at + "engine_thumbs"] = r["engineThumbs"].get<double>();
            state.counters[at + "window_thumbs"] = r["windowThumbs"].get<double>();
            total[round] = k.pss;
            total_apart[round] = k.pss - k.other;
            const std::optional<double> waited = wait_for_analysis(root, kAnalysisLimit);
            shares.read();
            shares.stop();
            state.counters[at + "analysing_peak_pss_mb"] = peaks[round] = shares.peak_mb;
            state.counters[at + "analysis_ended"] = waited ? 1 : 0;
            if (waited) {
                state.counters[at + "settled_with_own_analysis"] =
                    settle_with_own_analysis(root) ? 1 : 0;
                const MemoryByKind s = memory_by_kind();
                state.counters[at + "settled_after_scroll_s"] = *waited;
                state.counters[at + "settled_pss_mb"] = settled[round] = s.pss;
                state.counters[at + "settled_web_pss_mb"] = s.web;
                state.counters[at + "settled_network_pss_mb"] = s.network;
                state.counters[at + "settled_engine_pss_mb"] = s.engine;
                state.counters[at + "settled_window_pss_mb"] = s.window;
                state.counters[at + "settled_other_pss_mb"] = s.other;
                settled_apart[round] = s.pss - s.other;
                // The small folder's own analysis runs to its end before the large folder
                // opens, so that the large one's figures are not read beside it.
                if (round == 0) {
                    const auto begun = std::chrono::steady_clock::now();
                    while (own_analysis_running(root) &&
                           std::chrono::steady_clock::now() - begun < kAnalysisLimit)
                        testing::spin_for(std::chrono::milliseconds(1000));
                    state.counters[at + "own_analysis_after_settled_s"] =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun)
                            .count();
                }
            }
            ++round;
        }
        state.SetIterationTime(1);
        if (total[0] > 0) state.counters["pss_growth"] = total[1] / total[0];
        // Whether the vision tool's analysis is running when a scroll ends is timing: the
        // small folder's may have begun at its open, the large folder's not yet.
        if (total_apart[0] > 0)
            state.counters["pss_growth_without_other"] = total_apart[1] / total_apart[0];
        if (settled[0] > 0 && settled[1] > 0)
            state.counters["settled_pss_growth"] = settled[1] / settled[0];
        if (settled_apart[0] > 0 && settled_apart[1] > 0)
            state.counters["settled_pss_growth_without_other"] =
                settled_apart[1] / settled_apart[0];
        if (peaks[0] > 0) state.counters["analysing_peak_pss_growth"] = peaks[1] / peaks[0];
    }
}

}  // namespace
}  // namespace tavo::desktop

int main(int argc, char** argv) {
    using namespace tavo::desktop;
    // Our own flag, taken out before the benchmark library reads the rest; the library
    // answers --help and refuses a wrong flag by ending the program, so it reads them
    // before anything is made that would then be left behind.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        int taken = 0;
        if (arg == "--embedded-previews") {
            g_embedded_previews = true;
            taken = 1;
        } else if (arg == "--memory") {
            g_memory = true;
            taken = 1;
        } else if (arg == "--memory-scrolls" && i + 1 < argc) {
            const long passes = std::strtol(argv[i + 1], nullptr, 10);
            if (passes < 1 || passes > 100) return 2;
            g_memory_scrolls = static_cast<int>(passes);
            taken = 2;
        } else if (arg == "--photos" && i + 1 < argc) {
            const long count = std::strtol(argv[i + 1], nullptr, 10);
            if (count < 1 || count > 200000) return 2;
            g_photos = static_cast<std::size_t>(count);
            taken = 2;
        }
        if (taken == 0) continue;
        for (int j = i; j + taken < argc; ++j) argv[j] = argv[j + taken];
        argc -= taken;
        --i;
    }
    ::benchmark::Initialize(&argc, argv);
    // A folder of its own under the user's temporary folder (or TMPDIR), and an engine port
    // of its own: the bench then runs beside a window or another bench.
    std::string pattern = (fs::temp_directory_path() / "tavo-open-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    g_root = pattern;
    // Gone on every way out: the failures below, and the toolkit ending the program when it
    // finds no display.
    std::atexit([] {
        testing::end_processes_at_home(g_root);
        std::error_code ec;
        fs::remove_all(g_root, ec);
    });
    const auto port = tavo::base::testing::held_loopback_port();
    if (port == 0) return 2;
    ::setenv(std::string(kEnginePortVariable).c_str(), std::to_string(port).c_str(), 1);
    fs::create_directories(g_root / "home/.tavo_raw");
    ::setenv("HOME", (g_root / "home").c_str(), 1);
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::unsetenv(name);
    std::vector<StudioProject> projects(1);
    projects[0].id = "wedding";
    projects[0].name = "Wedding";
    projects[0].root_folder = make_wedding().string();
    if (g_memory) {
        projects.emplace_back();
        projects[1].id = "long-day";
        projects[1].name = "Long day";
        // Hard links to the wedding's files, four names each: the same photos at the same
        // size, in a quarter of the disk (each distinct copy is some 440 kB).
        const fs::path wedding = projects[0].root_folder;
        const fs::path day = g_root / "Long day";
        fs::create_directories(day);
        for (std::size_t i = 0; i < kLongDayPhotos; ++i)
            fs::create_hard_link(wedding / fmt::format("IMG_{:04}.JPG", i % g_photos),
                                 day / fmt::format("IMG_{:05}.JPG", i));
        projects[1].root_folder = day.string();
        benchmark::RegisterBenchmark("BM_WindowMemory", BM_WindowMemory)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (StudioProject& project : projects)
        project.created_at = project.updated_at = "2026-06-10 14:30:05";
    if (!write_projects_file(g_root / "home/.tavo_raw/projects.json", projects).ok()) return 2;

    ShellOptions options;
    options.start_threads = true;
    options.on_loaded = [](const std::shared_ptr<AppHandle>& app, void* view, void*) {
        g_view = view;
        ::benchmark::RunSpecifiedBenchmarks();
        quit_application(*app);
    };
    const int status = run_desktop_app(options);
    ::benchmark::Shutdown();
    return status;
}
