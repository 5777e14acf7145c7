// The import of a card with one backup root, against the engine program: from
// POST /ingest to the backup's "Complete" on the event stream, beside `cp -a` of the same
// card to two folders on the same disk followed by one `sync`, which puts those copies on the
// disk as the import puts its own before it names them. Each iteration imports into fresh
// folders; the card is written once. Reports both times, their ratio (import / peer) and the
// median of the rounds' own ratios, each import beside the peer run right after it. The page
// cache is warm for both: the card was just written, then synced. Two cards: a camera's
// 2,000 photos (about 2.7 GB, 4,000 files), and one of 2,700 small files (about 0.9 GB:
// 1,700 JPEGs of 0.35 to 0.65 MB, 500 RAWs of about 100 KB with their XMPs), where the
// cost of each file's own syncs and renames shows. The card and the copies go when it ends;
// at most three cards' worth is on the disk at once. Beside them, the peak memory of
// reading a whole card's request (BM_WholeCardRequestPeakMemory). Run by hand, never by ctest:
//   card_import_bench [--benchmark_repetitions=N] [--benchmark_filter=small|Memory]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::http::testing::Client;
using engine::http::testing::raw_request;
using engine::testing::query_escape;
using Json = nlohmann::json;

constexpr int kPhotos = 2000;
constexpr int kSmallJpegs = 1700;
constexpr int kSmallRaws = 500;
constexpr std::size_t kMiB = 1024 * 1024;

// A camera's spread of sizes: most photos between 0.7 and 1.7 MB, one in a hundred a large
// one of 12 to 25 MB; about 2.7 GB a card with the sidecars.
std::size_t photo_bytes(int n) {
    const auto spread = static_cast<std::size_t>(n) * 2654435761u % 1'000'003u;
    if (n % 100 == 50) return 12 * kMiB + spread * 13;
    return 700 * 1024 + spread;
}

// DCIM/100TAVO0 of `kPhotos` JPEGs with their XMP sidecars, each JPEG's bytes its own.
void write_card(const fs::path& card) {
    const fs::path roll = card / "DCIM" / "100TAVO0";
    fs::create_directories(roll);
    const auto head =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
    const auto tail = jaypeg::testing::noise(26 * kMiB, 11);
    for (int n = 1; n <= kPhotos; ++n) {
        const auto stem = roll / fmt::format("IMG_{:04}", n);
        std::ofstream out(stem.string() + ".JPG", std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()),
                  static_cast<std::streamsize>(head.size()));
        out << n;
        // Each photo's noise starts elsewhere, so no two share their bytes.
        const std::size_t size = photo_bytes(n);
        const std::size_t from = static_cast<std::size_t>(n) * 4099 % (tail.size() - size);
        out.write(reinterpret_cast<const char*>(tail.data() + from),
                  static_cast<std::streamsize>(size));
        std::ofstream(stem.string() + ".xmp")
            << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
               "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
               "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/></rdf:RDF>"
               "</x:xmpmeta>";
    }
}

// The card of small files: JPEG-only photos of 0.35 to 0.65 MB, and RAW photos of about
// 100 KB each with its XMP sidecar; 2,700 files, each one's bytes its own.
int write_small_card(const fs::path& card) {
    const fs::path roll = card / "DCIM" / "100TAVO0";
    fs::create_directories(roll);
    const auto head =
        jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
    const auto tail = jaypeg::testing::noise(4 * kMiB, 13);
    const auto write = [&](const fs::path& p, int n, std::size_t size) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()),
                  static_cast<std::streamsize>(head.size()));
        out << n;
        const std::size_t from = static_cast<std::size_t>(n) * 4099 % (tail.size() - size);
        out.write(reinterpret_cast<const char*>(tail.data() + from),
                  static_cast<std::streamsize>(size));
    };
    for (int n = 1; n <= kSmallJpegs; ++n) {
        const auto spread = static_cast<std::size_t>(n) * 2654435761u % 300'001u;
        write(roll / fmt::format("IMG_{:04}.JPG", n), n, 350 * 1024 + spread);
    }
    for (int n = kSmallJpegs + 1; n <= kSmallJpegs + kSmallRaws; ++n) {
        const auto stem = roll / fmt::format("IMG_{:04}", n);
        write(stem.string() + ".CR2", n, 90 * 1024 + static_cast<std::size_t>(n % 20) * 1024);
        std::ofstream(stem.string() + ".xmp")
            << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
               "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
               "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"2\"/></rdf:RDF>"
               "</x:xmpmeta>";
    }
    return kSmallJpegs + kSmallRaws;
}

// Puts every written page on the disk, so that neither side pays for what came before it.
bool sync_all() { return std::system("sync") == 0; }

Json import_request(const Json& listing, const fs::path& card, const fs::path& project,
                    const fs::path& backup) {
    const auto project_id = base::Uuid::new_v4().to_simple();
    Json assets = Json::array();
    for (const auto& a : listing["data"]) assets.push_back({{"type", "asset"}, {"id", a["id"]}});
    Json included = listing["data"];
    for (const auto& f : listing["included"]) included.push_back(f);
    included.push_back(
        {{"type", "project"},
         {"id", project_id},
         {"attributes",
          {{"name", "Bench"}, {"path", project.string()}, {"generate_previews", false}}}});
    return {{"data",
             {{"type", "ingest"},
              {"id", base::Uuid::new_v4().to_hyphenated()},
              {"attributes",
               {{"source", card.string()},
                {"destination", (project / "card").string()},
                {"backup_destinations", {backup.string()}},
                {"copy_duplicates", false},
                {"flatten", true}}},
              {"relationships",
               {{"project", {{"data", {{"type", "project"}, {"id", project_id}}}}},
                {"assets", {{"data", assets}}}}}}},
            {"included", included}};
}

// Whether an "ingest_backup_status_changed" event with the status "Complete" arrives on the
// stream within `timeout`; `project_done` is set when the project's copy is seen complete.
// The stream is looked at every 10 ms, each frame once, so the end is seen within that of
// its arrival (a coarser wait would add its own steps to every import's time).
bool backup_completed(Client& events, std::chrono::seconds timeout,
                      std::optional<std::chrono::steady_clock::time_point>& project_done) {
    const std::string_view tag = "event:ingest_backup_status_changed\n";
    const std::string_view project_tag = "event:ingest_status_changed\n";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t from = 0;  // the frames before it were looked at
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string stream = events.read_until("", 0ms).value_or("");
        for (;;) {
            const auto at = stream.find("event:", from);
            const auto end = at == std::string::npos ? at : stream.find("\n\n", at);
            if (end == std::string::npos) break;  // none, or still arriving
            from = end + 2;
            const std::string_view frame = std::string_view(stream).substr(at, end - at);
            const bool complete = frame.find("\"Complete\"") != std::string_view::npos;
            if (!complete) continue;
            if (frame.starts_with(project_tag) && !project_done) {
                project_done = std::chrono::steady_clock::now();
            } else if (frame.starts_with(tag)) {
                const auto data = frame.find("data:");
                if (data == std::string_view::npos) continue;
                const auto line_end = frame.find('\n', data);
                const auto record =
                    Json::parse(frame.substr(data + 5, line_end - data - 5), nullptr, false);
                if (record.is_object() &&
                    record["data"]["attributes"].value("status", "") == "Complete")
                    return true;
            }
        }
        (void)events.read_until("\x01 not in any stream", 10ms);
    }
    return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// state.range(0): 0 the camera's card, 1 the card of small files.
void BM_CardImportWithOneBackupAgainstCpTwice(benchmark::State& state) {
    const fs::path dir =
        fs::temp_directory_path() / ("tavo-import-bench-" + base::Uuid::new_v4().to_simple());
    const fs::path card = dir / "card";
    // The folder goes however the benchmark ends; the engine (declared after it) first.
    const std::shared_ptr<void> cleanup(nullptr, [&dir](void*) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    });
    int photos = kPhotos;
    if (state.range(0) == 0) {
        write_card(card);
    } else {
        photos = write_small_card(card);
    }
    if (!sync_all()) {
        state.SkipWithError("sync failed");
        return;
    }
    engine::testing::EngineChild engine(dir / "data");
    if (!engine.start(TAVO_ENGINE_BINARY)) {
        state.SkipWithError("the engine did not start");
        return;
    }
    const auto port = engine.wait_listening();
    if (!port) {
        state.SkipWithError("the engine never listened");
        return;
    }
    const auto listed =
        Client(*port).request("GET", "/ingest/list?_path=" + query_escape(card.string()));
    const auto listing = Json::parse(listed.body);
    double import_total = 0;
    double project_total = 0;  // until the project's copy alone is complete
    double cp_total = 0;
    std::vector<double> ratios;
    int run = 0;
    for (auto _ : state) {
        const fs::path project = dir / fmt::format("project-{}", run);
        const fs::path backup = dir / fmt::format("backup-{}", run);
        fs::create_directories(backup);
        Client events(*port);
        events.write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
        (void)events.read_until("\r\n\r\n", 10s);
        const auto body = import_request(listing, card, project, backup).dump();
        const auto start = std::chrono::steady_clock::now();
        const auto started = Client(*port).request(
            "POST", "/ingest", {{"Content-Type", "application/vnd.api+json"}}, body);
        if (started.status != 201u) {
            state.SkipWithError(("the import was refused: " + started.body).c_str());
            break;
        }
        // Done once the backup says "Complete": every photo is then in both places.
        std::optional<std::chrono::steady_clock::time_point> project_done;
        const bool done = backup_completed(events, 3600s, project_done);
        // The import's own copies were synced before they were named; the peer's page cache
        // is flushed by its `sync`, so neither side leaves the other dirty pages to write.
        const double import_s = seconds_since(start);
        if (project_done)
            project_total += std::chrono::duration<double>(*project_done - start).count();
        if (!done) {
            state.SkipWithError("the backup never completed");
            break;
        }

        // The import's copies go before the peer runs, so the disk holds one pair at a time.
        state.PauseTiming();
        for (const auto& p : {project, backup}) fs::remove_all(p);
        const bool synced = sync_all();
        state.ResumeTiming();
        if (!synced) {
            state.SkipWithError("sync failed");
            break;
        }
        const fs::path copy_a = dir / fmt::format("cp-a-{}", run);
        const fs::path copy_b = dir / fmt::format("cp-b-{}", run);
        const auto cp_start = std::chrono::steady_clock::now();
        const auto command = fmt::format("cp -a '{0}' '{1}' && cp -a '{0}' '{2}' && sync",
                                         card.string(), copy_a.string(), copy_b.string());
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp -a or sync failed");
            break;
        }
        const double cp_s = seconds_since(cp_start);
        state.SetIterationTime(import_s);
        import_total += import_s;
        cp_total += cp_s;
        ratios.push_back(import_s / cp_s);
        fmt::print(stderr, "round {}: import {:.2f} s, cp -a twice + sync {:.2f} s, {:.2f}x\n", run,
                   import_s, cp_s, import_s / cp_s);
        ++run;
        state.PauseTiming();
        for (const auto& p : {copy_a, copy_b}) fs::remove_all(p);
        const bool clean = sync_all();
        state.ResumeTiming();
        if (!clean) {
            state.SkipWithError("sync failed");
            break;
        }
    }
    if (run > 0) {
        state.counters["import_s"] = import_total / run;
        state.counters["project_copy_s"] = project_total / run;
        state.counters["cp_a_twice_sync_s"] = cp_total / run;
        state.counters["ratio"] = import_total / cp_total;
        std::sort(ratios.begin(), ratios.end());
        const auto mid = ratios.size() / 2;
        state.counters["median_round_ratio"] =
            ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
        state.counters["photos_per_s"] = photos * run / import_total;
    }
    (void)engine.stop();
}
BENCHMARK(BM_CardImportWithOneBackupAgainstCpTwice)
    ->ArgName("small")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The request of a whole card of `photos` RAW + JPEG photos, as the window sends one: the
// ingestion naming every photo, then the photos, then their files. Written as text.
std::string whole_card_request(const fs::path& card, const fs::path& project, int photos) {
    const std::string project_id = base::Uuid::new_v4().to_simple();
    std::string ids;
    std::string assets;
    std::string files;
    for (int i = 0; i < photos; ++i) {
        const std::string asset_id = base::Uuid::new_v4().to_simple();
        const auto stem = (card / "DCIM" / fmt::format("{:03}CANON", 100 + i / 9999) /
                           fmt::format("IMG_{:04}", i % 9999))
                              .string();
        ids += fmt::format(R"({}{{"type":"asset","id":"{}"}})", i == 0 ? "" : ",", asset_id);
        assets += fmt::format(R"({{"type":"asset","id":"{}","attributes":{{"path":"{}"}}}},)",
                              asset_id, stem);
        for (const auto& [ext, type] : {std::pair{".CR2", "RAW"}, std::pair{".JPG", "JPEG"}}) {
            files += fmt::format(
                R"({{"type":"file","id":"{}","attributes":{{"path":"{}{}","type":"{}"}},)"
                R"("relationships":{{"asset":{{"data":{{"type":"asset","id":"{}"}}}}}}}},)",
                base::Uuid::new_v4().to_simple(), stem, ext, type, asset_id);
        }
    }
    return fmt::format(
        R"({{"data":{{"type":"ingest","id":"{}","attributes":{{"source":"{}","destination":"{}",)"
        R"("backup_destinations":[],"copy_duplicates":false,"flatten":true}},"relationships":)"
        R"({{"project":{{"data":{{"type":"project","id":"{}"}}}},"assets":{{"data":[{}]}}}}}},)"
        R"("included":[{}{}{{"type":"project","id":"{}","attributes":{{"name":"Big","path":"{}",)"
        R"("generate_previews":false}}}}]}})",
        base::Uuid::new_v4().to_hyphenated(), card.string(), project.string(), project_id, ids,
        assets, files, project_id, project.string());
}

// One figure of the kernel's account of a process, in bytes: "VmHWM" (the most memory it
// has held at once) or "VmRSS" (what it holds now); 0 when it cannot be read.
std::uint64_t memory_of(pid_t pid, std::string_view field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1)) * 1024;  // "VmHWM:   123 kB"
    }
    return 0;
}

// The memory a whole card's request takes the engine to, by the kernel's count of its peak
// (VmHWM) against what it held before (VmRSS), for 40,000 and 120,000 photos (about 30
// and 90 MiB of request). Each round starts an engine of its own, since the peak only ever
// grows. `within_twice` tells whether the engine grew by no more than twice the body (the
// body itself counted in), the goal: reading a request must not hold it several times over.
void BM_WholeCardRequestPeakMemory(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    const fs::path dir =
        fs::temp_directory_path() / ("tavo-request-bench-" + base::Uuid::new_v4().to_simple());
    const std::shared_ptr<void> cleanup(nullptr, [&dir](void*) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    });
    const std::string body = whole_card_request(dir / "card", dir / "Big", photos);
    double worst = 0;
    double body_mib = static_cast<double>(body.size()) / kMiB;
    double before_mib = 0;
    double peak_mib = 0;
    int round = 0;
    for (auto _ : state) {
        engine::testing::EngineChild engine(dir / fmt::format("data-{}", round++));
        if (!engine.start(TAVO_ENGINE_BINARY)) {
            state.SkipWithError("the engine did not start");
            return;
        }
        const auto port = engine.wait_listening();
        if (!port) {
            state.SkipWithError("the engine never listened");
            return;
        }
        const std::uint64_t before = memory_of(engine.pid(), "VmRSS");
        Client client(*port);
        client.write(raw_request("POST", "/ingest?_check_available_space=false",
                                 {{"Host", fmt::format("127.0.0.1:{}", *port)},
                                  {"Content-Type", "application/vnd.api+json"},
                                  {"Content-Length", std::to_string(body.size())}},
                                 body));
        const auto started = client.read_response(600s);
        const std::uint64_t peak = memory_of(engine.pid(), "VmHWM");
        if (started.status != 201u) {
            state.SkipWithError(
                ("the request was refused: " + started.body.substr(0, 500)).c_str());
            return;
        }
        const double ratio = static_cast<double>(peak - before) / static_cast<double>(body.size());
        worst = std::max(worst, ratio);
        before_mib = static_cast<double>(before) / kMiB;
        peak_mib = static_cast<double>(peak) / kMiB;
        fmt::print(stderr,
                   "{} photos: body {:.1f} MiB, engine {:.1f} MiB before, peak {:.1f} MiB, "
                   "grew by {:.2f}x the body\n",
                   photos, body_mib, before_mib, peak_mib, ratio);
        (void)engine.stop();
    }
    state.counters["body_MiB"] = body_mib;
    state.counters["before_MiB"] = before_mib;
    state.counters["peak_MiB"] = peak_mib;
    state.counters["growth_per_body"] = worst;
    // The goal: the engine grows by no more than twice the body.
    state.counters["within_twice"] = worst <= 2.0 ? 1 : 0;
}
BENCHMARK(BM_WholeCardRequestPeakMemory)
    ->ArgName("photos")
    ->Arg(40000)
    ->Arg(120000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
