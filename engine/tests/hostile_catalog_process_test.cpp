// Catalog files a stranger may send, read through the engine program as the front-end asks
// for them: each request on one fails (or reads the plain data) within seconds, the engine's
// memory stays within bounds and nothing is written beside the catalog or in the temporary
// folder, other routes answer all the while, however many catalog requests wait, the engine
// runs them under a memory cap without ending, and it ends within two seconds of SIGTERM with
// catalog requests in flight.

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "engine/tests/process_bounds.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/hostile_catalogs.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;

// A line of the process's status ("VmRSS:", "VmHWM:"), in bytes.
std::optional<std::uint64_t> status_bytes(pid_t pid, const std::string& field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    return std::nullopt;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class HostileCatalogProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-hostile-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "tmp");
        for (const auto& hostile : rurerizivo::testing::hostile_catalogs()) {
            rurerizivo::testing::write_hostile_catalog(
                hostile.name, dir_ / "Downloads" / hostile.name / "Trap.lrcat");
        }
        child_ = std::make_unique<testing::EngineChild>(dir_);
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    void TearDown() override {
        child_.reset();
        fs::remove_all(dir_);
    }

    http::testing::Response post(const std::string& target, const json& body) {
        Client client(*port_);
        return client.request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
    }
    fs::path catalog(const std::string& name) const {
        return dir_ / "Downloads" / name / "Trap.lrcat";
    }

    fs::path dir_;
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

TEST_F(HostileCatalogProcessTest, EachFailsItsRequestsWithinSecondsAndTheEngineGoesOn) {
    const auto idle = status_bytes(child_->pid(), "VmRSS:");
    ASSERT_TRUE(idle);
    const auto downloads = names_in(dir_ / "Downloads");
    const auto temporary = names_in(dir_ / "tmp");

    // Another route is asked all the while, and must answer every time.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> unanswered{0};
    std::thread other([&] {
        while (!done) {
            Client client(*port_);
            const auto r = client.request("GET", "/projects");
            (r.status == 200 ? answered : unanswered)++;
            std::this_thread::sleep_for(50ms);
        }
    });

    for (const auto& hostile : rurerizivo::testing::hostile_catalogs()) {
        SCOPED_TRACE(hostile.name);
        const auto started = std::chrono::steady_clock::now();
        const auto history = post("/edit/lrcat/import_history",
                                  {{"lrcat_path", catalog(hostile.name)}, {"limit", 10}});
        const auto imported =
            post("/edit/lrcat/imported_files",
                 {{"lrcat_path", catalog(hostile.name)}, {"files", {"/x/a.CR3"}}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        for (const auto* r : {&history, &imported}) {
            if (hostile.failure.empty()) {
                EXPECT_EQ(r->status, 200u) << r->body;
            } else {
                EXPECT_TRUE(r->status == 404u || r->status == 422u) << r->status << " " << r->body;
                if (hostile.failure != "*") {
                    EXPECT_NE(r->body.find(hostile.failure), std::string::npos) << r->body;
                }
            }
        }
    }

    // Many requests at once on catalogs whose views would never end: they wait for the
    // catalog lane, never for the shared pool, and all are answered; those past the few one
    // catalog may have waiting are refused at once, saying so.
    std::vector<std::thread> burst;
    std::atomic<int> burst_answered{0};
    std::atomic<int> burst_refused{0};
    for (int i = 0; i < 80; ++i) {
        burst.emplace_back([&, i] {
            const auto name =
                i % 2 == 0 ? "endless recursive view" : "view that never yields a row";
            const auto r =
                post("/edit/lrcat/import_history", {{"lrcat_path", catalog(name)}, {"limit", 10}});
            if (r.status == 404u || r.status == 422u) burst_answered++;
            if (r.status == 503u &&
                r.body.find("too many reads of this catalog") != std::string::npos)
                burst_refused++;
        });
    }
    for (auto& t : burst) t.join();
    EXPECT_EQ(burst_answered + burst_refused, 80);
    EXPECT_GE(burst_answered, 2);

    done = true;
    other.join();
    EXPECT_GT(answered, 0);
    EXPECT_EQ(unanswered, 0);
    const auto peak = status_bytes(child_->pid(), "VmHWM:");
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, *idle + (std::uint64_t{256} << 20)) << "idle " << *idle << ", peak " << *peak;
    EXPECT_EQ(names_in(dir_ / "Downloads"), downloads);
    EXPECT_EQ(names_in(dir_ / "tmp"), temporary);
    EXPECT_TRUE(child_->stop()) << child_->log();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A list of half a million entries spelled by twenty keys.
std::string sparse_list() {
    std::string sparse = "{";
    for (std::uint64_t k = 1; k <= (std::uint64_t{1} << 19); k *= 2) {
        sparse += "[" + std::to_string(k) + "] = 1,";
    }
    return sparse + "}";
}

// Develop texts past every bound and catalogs whose views make huge values, read by an engine
// that may use no more than 256 MB above its idle size: each fails its own image or request,
// and the engine goes on. Where the program has the sanitizers, their allocator keeps the cap
// (an address space cap cannot hold their shadow memory, and a failed allocation there ends
// the process as a report rather than throwing: the cap shows that the reads never come near
// it); without them it is an address space cap, where an allocation that fails throws.
TEST_F(HostileCatalogProcessTest, UnderAMemoryCapEachFailsItselfAndTheEngineGoesOn) {
    const auto idle_rss = status_bytes(child_->pid(), "VmRSS:");
    const auto idle_size = status_bytes(child_->pid(), "VmSize:");
    ASSERT_TRUE(idle_rss && idle_size);
    ASSERT_TRUE(child_->stop()) << child_->log();

    const std::string sparse = sparse_list();
    std::string copies;
    for (int i = 0; i < 320; ++i) copies += sparse + ",";
    std::string discarded;
    for (int i = 0; i < 24'000; ++i) discarded += "t = " + sparse + "\n";
    const fs::path edited = rurerizivo::testing::write_edited_catalog(
        dir_ / "Downloads" / "Edited", {{1, "s = { ConvertToGrayscale = true }"},
                                        {1, "s = {" + copies + "}"},
                                        {1, "s = { a = {" + copies + "} }"},
                                        {1, discarded + "s = { ConvertToGrayscale = true }"}});

    // The engine again, in the same folders, under a cap 256 MB above the first one's size
    // once it listened (which its search of the home folder for catalogs is part of).
    child_ = std::make_unique<testing::EngineChild>(dir_);
    const std::uint64_t cap_mb = (*idle_rss >> 20) + 256;
    if (kSanitized) {
        child_->add_env(fmt::format(
            "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:hard_rss_limit_mb={}",
            cap_mb));
    }
    ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
    port_ = child_->wait_listening();
    ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    if (!kSanitized) {
        const rlim_t bytes = *idle_size + (rlim_t{256} << 20);
        const rlimit cap{bytes, bytes};
        ASSERT_EQ(::prlimit(child_->pid(), RLIMIT_AS, &cap, nullptr), 0);
    }
    const auto idle = status_bytes(child_->pid(), "VmRSS:");
    ASSERT_TRUE(idle);

    const json filter = json::object();
    const auto build = post("/edit/lrcat/build_index",
                            {{"lrcat_path", edited.string()},
                             {"index_batch_id", "batch"},
                             {"index_id", "index"},
                             {"requested_at", 1.5},
                             {"catalogs_image_count_filter_options", filter},
                             {"catalogs_available_image_count_filter_options", filter},
                             {"catalogs_edited_image_count_filter_options", filter},
                             {"catalogs_exports_and_edited_image_count_filter_options", filter}});
    ASSERT_EQ(build.status, 202u) << build.body;
    for (const auto* name : {"view of huge values", "view calling engine functions"}) {
        const auto r =
            post("/edit/lrcat/import_history", {{"lrcat_path", catalog(name)}, {"limit", 10}});
        EXPECT_TRUE(r.status == 404u || r.status == 422u)
            << name << ": " << r.status << " " << r.body;
    }
    const fs::path index =
        rurerizivo::lrcat_index_folder(dir_ / "edit" / "derived-data", edited) / "index.db";
    for (int i = 0; i < 600 && !fs::exists(index) && child_->running(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(child_->running()) << child_->log();
    ASSERT_TRUE(fs::exists(index)) << child_->log();

    // Every image is indexed: the texts past the bounds read as no settings, and the
    // settings after the long run of other assignments are read.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_exec(
        db, "SELECT image_id || ':' || is_edited_monochrome FROM lrcat_images ORDER BY image_id",
        [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->emplace_back(values[0]);
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(rows, (std::vector<std::string>{"20001:1", "20002:0", "20003:0", "20004:1"}));

    Client client(*port_);
    EXPECT_EQ(client.request("GET", "/projects").status, 200u);
    const auto peak = status_bytes(child_->pid(), "VmHWM:");
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, *idle + (std::uint64_t{256} << 20)) << "idle " << *idle << ", peak " << *peak;
    EXPECT_TRUE(child_->stop()) << child_->log();
}

// Requests on catalogs made to hurt, all at once: a schema with a CHECK of a million and a half
// values (what SQLite parses and allocates for at every open), and the small catalog with a
// damaged b-tree (pages that reach one page trillions of times over) in each table the import
// routes read. Each request fails (or answers) within seconds, the engine and its catalog
// readers together stay within 256 MB above idle and 50 MB of disk, other routes answer within
// a second all the while, and SIGTERM with such requests in flight ends the engine within two
// seconds.
TEST_F(HostileCatalogProcessTest, HugeSchemasAndDamagedTreesFailWithinBounds) {
    std::vector<fs::path> catalogs;
    catalogs.push_back(dir_ / "Downloads" / "check" / "Trap.lrcat");
    rurerizivo::testing::write_huge_check_catalog(catalogs.back(), 1'500'000);
    for (const char* table : {"AgLibraryImport", "AgLibraryImportImage", "Adobe_images",
                              "AgLibraryFile", "AgLibraryFolder", "AgLibraryRootFolder"}) {
        catalogs.push_back(dir_ / "Downloads" / table / "Trap.lrcat");
        fs::create_directories(catalogs.back().parent_path());
        rurerizivo::testing::load_small_catalog(catalogs.back());
        rurerizivo::testing::damage_table_btree(catalogs.back(), table);
    }
    ASSERT_NO_FATAL_FAILURE(testing::restart_for_measuring(child_, port_, dir_));
    testing::BoundsWatch watch(child_->pid(), *port_, dir_);
    std::vector<std::thread> requests;
    std::vector<testing::TimedResponse> answers(catalogs.size() * 4);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        requests.emplace_back([&, i] {
            const auto& catalog = catalogs[i % catalogs.size()];
            answers[i] =
                i % 2 == 0
                    ? testing::timed_post(*port_, "/edit/lrcat/import_history",
                                          json{{"lrcat_path", catalog}, {"limit", 10}}.dump(), 30s)
                    : testing::timed_post(
                          *port_, "/edit/lrcat/imported_files",
                          json{{"lrcat_path", catalog}, {"files", {"/x/a.CR3"}}}.dump(), 30s);
        });
    }
    for (auto& t : requests) t.join();
    watch.stop();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(catalogs[i % catalogs.size()].parent_path().filename().string());
        EXPECT_NE(answers[i].status, 0u) << "no answer in " << answers[i].took.count() << " ms";
        EXPECT_LT(answers[i].took, 15s);
    }
    testing::expect_within_bounds(watch);

    std::atomic<std::size_t> next{0};
    testing::expect_ends_soon_after_sigterm(*child_, int(catalogs.size()), [&] {
        const auto& catalog = catalogs[next++ % catalogs.size()];
        (void)testing::timed_post(*port_, "/edit/lrcat/import_history",
                                  json{{"lrcat_path", catalog}, {"limit", 10}}.dump(), 10s);
    });
}

// Index builds of catalogs whose file list or index would swell past any real one's, lying in
// HOME's Downloads and asked for by the build route: a megabyte root path joined into each of
// 500 files, a valid file table whose name column SQLite generates a megabyte long, a file
// table whose b-tree reaches its rows again and again, and a collection table whose b-tree
// does (its rows copied into the index until the disk is full, were the index not bounded).
// Each build fails within seconds, the engine and its catalog readers together within 256 MB
// above idle and 50 MB of disk, other routes answer within a second all the while, and SIGTERM
// with builds in flight ends the engine within two seconds.
TEST_F(HostileCatalogProcessTest, IndexBuildsOfSwollenFileListsFailWithinBounds) {
    using rurerizivo::testing::SwollenPath;
    const std::vector<fs::path> catalogs = {
        dir_ / "Downloads" / "swollen-root" / "Trap.lrcat",
        dir_ / "Downloads" / "swollen-name" / "Trap.lrcat",
        dir_ / "Downloads" / "damaged-files" / "Trap.lrcat",
        dir_ / "Downloads" / "damaged-collections" / "Trap.lrcat",
    };
    rurerizivo::testing::write_swollen_paths_catalog(catalogs[0], SwollenPath::root, 1 << 20, 500);
    rurerizivo::testing::write_swollen_paths_catalog(catalogs[1], SwollenPath::generated_name,
                                                     1 << 20, 500);
    fs::create_directories(catalogs[2].parent_path());
    rurerizivo::testing::load_small_catalog(catalogs[2]);
    rurerizivo::testing::damage_table_btree(catalogs[2], "AgLibraryFile");
    fs::create_directories(catalogs[3].parent_path());
    rurerizivo::testing::load_small_catalog(catalogs[3]);
    rurerizivo::testing::damage_table_btree(catalogs[3], "AgLibraryCollection");
    ASSERT_NO_FATAL_FAILURE(testing::restart_for_measuring(child_, port_, dir_));

    const auto build_body = [](const fs::path& catalog, std::size_t n) {
        const json filter = json::object();
        return json{{"lrcat_path", catalog.string()},
                    {"index_batch_id", "batch"},
                    {"index_id", fmt::format("index-{}", n)},
                    {"requested_at", 1.5},
                    {"catalogs_image_count_filter_options", filter},
                    {"catalogs_available_image_count_filter_options", filter},
                    {"catalogs_edited_image_count_filter_options", filter},
                    {"catalogs_exports_and_edited_image_count_filter_options", filter}}
            .dump();
    };
    const auto failed_builds = [&] {
        const std::string log = child_->log();
        std::size_t failed = 0;
        for (const auto& catalog : catalogs) {
            // The log writes the quoted path with its quotes escaped.
            const std::string line =
                R"(Failed to index lrcat at \")" + catalog.string() + R"(\" with index_id)";
            if (log.find(line) != std::string::npos) ++failed;
        }
        return failed;
    };
    testing::BoundsWatch watch(child_->pid(), *port_, dir_);
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < catalogs.size(); ++i) {
        const auto r =
            testing::timed_post(*port_, "/edit/lrcat/build_index", build_body(catalogs[i], i), 5s);
        EXPECT_EQ(r.status, 202u) << r.body;
    }
    while (failed_builds() < catalogs.size() && std::chrono::steady_clock::now() - started < 20s) {
        std::this_thread::sleep_for(50ms);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The home search of a preset assembly finds them too, and its builds fail as these did.
    std::size_t failed_home_builds = 0;
    {
        http::testing::WsClient ws(*port_, "/edit/preset_assembly_ws");
        for (auto frame = ws.read(30s); frame; frame = ws.read(30s)) {
            const json message = json::parse(*frame)["message"];
            if (message["type"] != "LrcCatalogIndexingComplete") continue;
            const auto& data = message["data"];
            for (const auto& catalog : catalogs) {
                if (data["lrcat_file"] == catalog.string() && data["succeeded"] == false) {
                    ++failed_home_builds;
                }
            }
        }
    }
    watch.stop();
    EXPECT_EQ(failed_builds(), catalogs.size()) << child_->log();
    EXPECT_EQ(failed_home_builds, catalogs.size()) << child_->log();
    EXPECT_LT(took, 10s);
    // The swollen lists end at the child's bound of its list or of its memory, whichever
    // comes first; the damaged tables at the check of their structure.
    const std::string log = child_->log();
    EXPECT_TRUE(log.find("file paths take more than 64 MiB") != std::string::npos ||
                log.find("needed more memory than a catalog") != std::string::npos)
        << log;
    EXPECT_NE(log.find("table AgLibraryFile is damaged"), std::string::npos);
    EXPECT_NE(log.find("table AgLibraryCollection is damaged"), std::string::npos);
    // Nothing a failed build wrote is left in the engine's folder.
    for (const auto& catalog : catalogs) {
        const fs::path folder =
            rurerizivo::lrcat_index_folder(dir_ / "edit" / "derived-data", catalog);
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(names_in(folder), std::vector<std::string>());
    }
    testing::expect_within_bounds(watch);

    std::atomic<std::size_t> next{0};
    testing::expect_ends_soon_after_sigterm(*child_, int(catalogs.size()) * 2, [&] {
        const std::size_t n = next++;
        (void)testing::timed_post(*port_, "/edit/lrcat/build_index",
                                  build_body(catalogs[n % catalogs.size()], 100 + n), 10s);
    });
}

// A FIFO renamed over the catalog again and again while its requests run, so that some of
// them look at a regular file and then open the FIFO: each such request fails within seconds,
// the others are answered, the engine stays within the bounds of the test above, and SIGTERM
// ends it within two seconds.
TEST_F(HostileCatalogProcessTest, AFifoRenamedOverTheCatalogCostsOnlyItsRequests) {
    const fs::path folder = dir_ / "Downloads" / "swapped";
    fs::create_directories(folder);
    const fs::path good = rurerizivo::testing::load_small_catalog(folder / "good.lrcat");
    const fs::path target = folder / "Catalog.lrcat";
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int round = 0; !done; ++round) {
            const fs::path next = folder / fmt::format("next-{}", round);
            if (round % 2 == 0) {
                std::error_code ec;
                fs::create_hard_link(good, next, ec);
            } else {
                ::mkfifo(next.c_str(), 0600);
            }
            ::rename(next.c_str(), target.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    ASSERT_NO_FATAL_FAILURE(testing::restart_for_measuring(child_, port_, dir_));
    testing::BoundsWatch watch(child_->pid(), *port_, dir_);
    std::vector<testing::TimedResponse> answers(48);
    std::vector<std::thread> requests;
    for (int lane = 0; lane < 4; ++lane) {
        requests.emplace_back([&, lane] {
            for (std::size_t k = lane; k < answers.size(); k += 4) {
                answers[k] =
                    testing::timed_post(*port_, "/edit/lrcat/import_history",
                                        json{{"lrcat_path", target}, {"limit", 10}}.dump(), 30s);
            }
        });
    }
    for (auto& t : requests) t.join();
    watch.stop();
    int read = 0;
    for (const auto& answer : answers) {
        EXPECT_NE(answer.status, 0u) << "no answer in " << answer.took.count() << " ms";
        // A FIFO is refused at the one open, never waited on.
        EXPECT_LT(answer.took, 5s);
        if (answer.status == 200u) read++;
    }
    EXPECT_GT(read, 0);
    testing::expect_within_bounds(watch);

    testing::expect_ends_soon_after_sigterm(*child_, 8, [&] {
        (void)testing::timed_post(*port_, "/edit/lrcat/import_history",
                                  json{{"lrcat_path", target}, {"limit", 10}}.dump(), 10s);
    });
    done = true;
    swapper.join();
}

// The stop ends every catalog read at once, and every loop of the engine ends on it too: the
// engine ends within two seconds of SIGTERM with catalog requests in flight. That takes about
// a fifth of a second in an optimised build and under a second in the sanitizers' build on a
// busy machine.
TEST_F(HostileCatalogProcessTest, EndsSoonAfterSigtermWithCatalogRequestsInFlight) {
    std::atomic<bool> stopping{false};
    std::vector<std::thread> requests;
    for (int i = 0; i < 80; ++i) {
        requests.emplace_back([&, i] {
            const auto names = rurerizivo::testing::hostile_catalogs();
            for (std::size_t k = 0; !stopping && k < 50; ++k) {
                try {
                    Client client(*port_);
                    const std::string body =
                        json{{"lrcat_path", catalog(names[(i + k) % names.size()].name)},
                             {"limit", 10}}
                            .dump();
                    client.write(fmt::format(
                        "POST /edit/lrcat/import_history HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                        *port_, body.size(), body));
                    (void)client.read_until("\r\n\r\n", 3s);
                } catch (...) {
                    return;  // the engine has gone
                }
            }
        });
    }
    std::this_thread::sleep_for(500ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0);
    const bool ended = child_->exited(std::chrono::milliseconds(10'000));
    const auto took = std::chrono::steady_clock::now() - started;
    stopping = true;
    for (auto& t : requests) t.join();
    ASSERT_TRUE(ended) << child_->log();
    EXPECT_LT(took, 2s);
    EXPECT_EQ(child_->log().find("blocking jobs of the engine were still running"),
              std::string::npos)
        << child_->log();
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after SIGTERM\n";
}

}  // namespace
}  // namespace tavo::engine
