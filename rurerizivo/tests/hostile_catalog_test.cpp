// Catalog files a stranger may send: a schema that runs, values of any size, a FIFO or a
// header that lies. Each read of one fails (or reads the plain data) within seconds, with
// the process's peak resident size bounded, and leaves the file and its folder as they were.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/stop.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/import.hpp"
#include "rurerizivo/lrcat_query/lrcat_index.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/hostile_catalogs.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<std::string> folder_contents(const fs::path& folder) {
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // A FIFO is only named: opening it would wait for a writer.
        if (!entry.is_regular_file()) {
            contents.push_back(entry.path().filename().string());
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        contents.push_back(entry.path().filename().string() + " " +
                           std::to_string(std::hash<std::string>{}(bytes)));
    }
    std::sort(contents.begin(), contents.end());
    return contents;
}

// The process's peak resident size since the last reset_peak_resident(), as the kernel counts it.
long long peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";

TEST(HostileCatalogs, FailTheirReadsWithinSecondsAndBoundedMemory) {
    const base::testing::TempDir dir("rurerizivo-hostile");
    for (const auto& hostile : testing::hostile_catalogs()) {
        SCOPED_TRACE(hostile.name);
        const fs::path folder = dir / hostile.name;
        const fs::path catalog = folder / "Trap.lrcat";
        testing::write_hostile_catalog(hostile.name, catalog);
        const auto before = folder_contents(folder);
        reset_peak_resident();
        const auto memory_before = peak_resident_bytes();
        const auto started = std::chrono::steady_clock::now();

        std::vector<std::string> failures;
        auto history = [&]() -> base::Result<std::vector<ImportHistoryEntry>> {
            TAVO_TRY(LrcatConnection connection, open_typed_catalog_connection(catalog));
            return get_import_history(connection, 10);
        }();
        if (!history.ok()) failures.push_back(history.error().chain());
        auto files = [&]() -> base::Result<std::vector<LrcatFileToScan>> {
            TAVO_TRY(LrcatConnection connection, LrcatConnection::open_to_build_from(catalog));
            return collect_files_to_scan(connection, catalog);
        }();
        if (!files.ok()) failures.push_back(files.error().chain());

        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_LT(peak_resident_bytes() - memory_before, 256LL << 20);
        if (hostile.failure == "*") {
            EXPECT_EQ(failures.size(), 2u);
        } else if (hostile.failure.empty()) {
            EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
        } else {
            EXPECT_EQ(failures.size(), 2u);
            for (const auto& failure : failures) EXPECT_THAT(failure, HasSubstr(hostile.failure));
        }
        EXPECT_EQ(folder_contents(folder), before);
    }
}

// A statement on a catalog ends when the engine stops, however long it would run, and no
// catalog opens after.
TEST(HostileCatalogs, TheEnginesStopEndsEveryCatalogRead) {
    const base::testing::TempDir dir("rurerizivo-hostile");
    const fs::path catalog = testing::load_small_catalog(dir / "Slow.lrcat");
    base::StopSource stop;
    auto registered = end_catalog_reads_on(stop.token());
    auto connection = LrcatConnection::open(catalog);
    ASSERT_TRUE(connection.ok()) << connection.error().chain();
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // The engine's own statement, endless on any catalog.
    auto endless =
        query_once(*connection, std::string(kEndless) + "SELECT count(*) AS n FROM c WHERE x < 0",
                   {}, [](const Row& row) { return row.get_i64("n"); });
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(endless.ok());
    EXPECT_THAT(endless.error().chain(), HasSubstr("the engine is stopping"));
    EXPECT_LT(took, std::chrono::seconds(3));
    auto after = LrcatConnection::open(catalog);
    ASSERT_FALSE(after.ok());
    EXPECT_THAT(after.error().chain(), HasSubstr("the engine is stopping"));
    // Once the engine is gone, catalogs of this process are read again.
    registered.reset();
    EXPECT_TRUE(LrcatConnection::open(catalog).ok());
}

// Catalogs whose file list would swell past any real one's: a megabyte root path joined into
// each of 500 files, a file name SQLite generates a megabyte long for each, and a file table
// whose b-tree reaches its rows again and again. Listing their files fails with the reason
// within seconds, the process's peak resident size bounded, the file left as it was.
TEST(HostileCatalogs, FileListsPastAnyRealCatalogsFailBounded) {
    const base::testing::TempDir dir("rurerizivo-swollen");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> write;
        const char* failure;
    };
    const Case cases[] = {
        {"root path of a megabyte",
         [](const fs::path& at) {
             testing::write_swollen_paths_catalog(at, testing::SwollenPath::root, 1 << 20, 500);
         },
         "the catalog's file paths take more than 64 MiB"},
        {"generated file name of a megabyte",
         [](const fs::path& at) {
             testing::write_swollen_paths_catalog(at, testing::SwollenPath::generated_name, 1 << 20,
                                                  500);
         },
         "the catalog's file paths take more than 64 MiB"},
        {"file table reached many times",
         [](const fs::path& at) {
             testing::load_small_catalog(at);
             testing::damage_table_btree(at, "AgLibraryFile");
         },
         "more than once: its file table is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / c.name;
        const fs::path catalog = folder / "Trap.lrcat";
        fs::create_directories(folder);
        c.write(catalog);
        const auto before = folder_contents(folder);
        reset_peak_resident();
        const auto memory_before = peak_resident_bytes();
        const auto started = std::chrono::steady_clock::now();
        auto files = [&]() -> base::Result<std::vector<LrcatFileToScan>> {
            TAVO_TRY(LrcatConnection connection, LrcatConnection::open_to_build_from(catalog));
            return collect_files_to_scan(connection, catalog);
        }();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_LT(peak_resident_bytes() - memory_before, 256LL << 20);
        ASSERT_FALSE(files.ok()) << files->size() << " files listed";
        EXPECT_THAT(files.error().chain(), HasSubstr(c.failure));
        EXPECT_EQ(folder_contents(folder), before);
    }
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
