// The catalog routes as the front-end meets them, through the engine program: a catalog whose
// tables a listing reads are damaged (a b-tree page reached many times) costs its requests a
// few seconds at most and the engine nothing lasting, a thousand requests on one catalog whose
// reads never end leave another catalog's answered within a second, and every route's reply on
// a good catalog is the one recorded before its reads moved into the catalog reader; the
// correction collection over damaged catalogs costs as little.
//
// The recorded replies are engine/tests/data/catalog_route_replies.json; to record them again
// from an engine program, run the table's test with TAVO_RECORD_CATALOG_REPLIES naming the
// file to write and TAVO_RECORDING_ENGINE naming the program.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
#include "cloud/tests/training_http_cloud.hpp"
#include "edit/corrections/catalog_scan.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/catalog_previews.hpp"
#include "engine/tests/engine_child.hpp"
#include "engine/tests/process_bounds.hpp"
#include "rurerizivo/preferences.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/hostile_catalogs.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;

class CatalogRoutesProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-routes-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "tmp");
    }
    void TearDown() override {
        child_.reset();
        fs::remove_all(dir_);
    }
    void start(const std::string& program = TAVO_ENGINE_BINARY) {
        child_ = std::make_unique<testing::EngineChild>(dir_);
        ASSERT_TRUE(child_->start(program));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    fs::path index_root() const { return dir_ / "edit" / "derived-data"; }
    // The wedding catalog in `folder`, indexed as the engine indexes it, with the editor's
    // previews beside it.
    fs::path indexed_catalog(const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path catalog = rurerizivo::testing::write_wedding_catalog(folder);
        (void)rurerizivo::testing::build_catalog_index(catalog, index_root());
        testing::write_preview_cache(folder);
        return catalog;
    }
    testing::TimedResponse post(const std::string& target, const json& body,
                                std::chrono::milliseconds timeout = 30s) const {
        return testing::timed_post(*port_, target, body.dump(), timeout);
    }

    fs::path dir_;
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

// The listing and thumbnail requests of one catalog, as the front-end sends them.
std::vector<std::pair<std::string, json>> listing_requests(const fs::path& catalog) {
    const std::string path = catalog.string();
    return {
        {"/edit/lrcat/folders", {{"lrcat_path", path}}},
        {"/edit/lrcat/collections", {{"lrcat_path", path}, {"filters", json::object()}}},
        {"/edit/lrcat/folders/bulk", {{"lrcat_paths", {path}}, {"filters", json::object()}}},
        {"/edit/lrcat/collections/bulk", {{"lrcat_paths", {path}}, {"filters", json::object()}}},
        {"/edit/lrcat/folders/thumbnail", {{"lrcat_path", path}, {"folder_ids", {10, 11}}}},
        {"/edit/lrcat/collections/thumbnail", {{"lrcat_path", path}, {"collection_id", 20}}},
        {"/edit/lrcat/import_history", {{"lrcat_path", path}, {"limit", 10}}},
        {"/edit/lrcat/imported_files",
         {{"lrcat_path", path}, {"files", {(catalog.parent_path() / "x.CR3").string()}}}},
    };
}

// A catalog indexed while it was whole, then damaged in each table the listings and thumbnails
// read (and the develop history the corrections read) that the import routes' tests do not: every
// request on it is answered within a few seconds, the engine and its catalog readers together stay
// within 256 MB above idle and 50 MB of disk, GET /projects answers within a second all the while,
// and SIGTERM with such requests in flight ends the engine within two seconds.
TEST_F(CatalogRoutesProcessTest, DamagedTreesInTheTablesTheRoutesReadFailWithinBounds) {
    std::vector<fs::path> catalogs;
    for (const char* table : {"AgLibraryCollection", "AgLibraryCollectionImage", "AgLibraryFolder",
                              "AgLibraryRootFolder", "Adobe_imageDevelopSettings",
                              "Adobe_libraryImageDevelopHistoryStep"}) {
        catalogs.push_back(indexed_catalog(dir_ / "damaged" / table));
        rurerizivo::testing::damage_table_btree(catalogs.back(), table);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(testing::restart_for_measuring(child_, port_, dir_));
    testing::BoundsWatch watch(child_->pid(), *port_, dir_);
    struct Asked {
        std::string target;
        std::string catalog;
        testing::TimedResponse answer;
    };
    std::vector<Asked> asked;
    for (const auto& catalog : catalogs) {
        for (auto& [target, body] : listing_requests(catalog)) {
            for (int twice = 0; twice < 2; ++twice) {
                asked.push_back({target, catalog.parent_path().filename().string(), {}});
            }
        }
    }
    std::vector<std::thread> requests;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        requests.emplace_back([&, i] {
            const auto& catalog = catalogs[i / (asked.size() / catalogs.size())];
            const auto all = listing_requests(catalog);
            const auto& [target, body] = all[(i / 2) % all.size()];
            asked[i].answer = post(target, body, 30s);
        });
    }
    for (auto& t : requests) t.join();
    watch.stop();
    for (const auto& a : asked) {
        SCOPED_TRACE(a.catalog + " " + a.target);
        EXPECT_NE(a.answer.status, 0u) << "no answer in " << a.answer.took.count() << " ms";
        EXPECT_LT(a.answer.took, 15s);
        // A listing fails as its route fails (500 when its read failed, 503 when its catalog
        // had too many reads waiting), always with the reason.
        if (a.answer.status >= 400u) {
            EXPECT_NE(a.answer.body.find("\"detail\""), std::string::npos) << a.answer.body;
        }
    }
    testing::expect_within_bounds(watch);

    std::atomic<std::size_t> next{0};
    testing::expect_ends_soon_after_sigterm(*child_, int(catalogs.size()) * 2, [&] {
        const std::size_t n = next++;
        const auto all = listing_requests(catalogs[n % catalogs.size()]);
        (void)post(all[n % all.size()].first, all[n % all.size()].second, 10s);
    });
}

// A thousand import-history requests on a catalog whose imported images' b-tree reaches its rows
// again and again, so that every read of it runs to its child's bound: the same one many times and
// many distinct ones: those equal to one already waiting are joined to it, the distinct ones past a
// few are refused at once, saying so, and a good catalog's import history is answered every time
// meanwhile, well within one read's 8 s bound: a good catalog queued behind an endless read waits
// that bound at least, while two busy cores under the sanitizer make an ask take over a second.
TEST_F(CatalogRoutesProcessTest, AGoodCatalogIsAnsweredWhileAThousandRequestsWaitOnAnother) {
    const fs::path endless = dir_ / "Downloads" / "damaged" / "Trap.lrcat";
    fs::create_directories(endless.parent_path());
    rurerizivo::testing::load_small_catalog(endless);
    rurerizivo::testing::damage_table_btree(endless, "AgLibraryImportImage");
    const fs::path good = dir_ / "good" / "Catalog.lrcat";
    fs::create_directories(good.parent_path());
    rurerizivo::testing::load_small_catalog(good);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(testing::restart_for_measuring(child_, port_, dir_));
    testing::BoundsWatch watch(child_->pid(), *port_, dir_);

    std::atomic<bool> done{false};
    std::atomic<int> good_answers{0};
    std::atomic<long long> slowest_good{0};
    std::atomic<int> good_failures{0};
    std::thread prober([&] {
        while (!done) {
            const auto r =
                post("/edit/lrcat/import_history", {{"lrcat_path", good}, {"limit", 10}}, 5s);
            if (r.status == 200u) {
                ++good_answers;
            } else {
                ++good_failures;
            }
            long long took = r.took.count();
            long long seen = slowest_good.load();
            while (took > seen && !slowest_good.compare_exchange_weak(seen, took)) {
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    std::atomic<int> sent{0};
    std::atomic<int> failed{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> senders;
    constexpr int kSenders = 250;
    constexpr int kEach = 4;
    // The flood lasts until the good catalog has been asked often enough while it runs: on a
    // slow machine each ask takes longer, and a flood of a fixed length would see too few.
    constexpr int kGoodAnswers = 6;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int k = 0; k < kEach || (good_answers < kGoodAnswers && good_failures == 0 &&
                                          std::chrono::steady_clock::now() < give_up);
                 ++k) {
                // Each sender's first request the same as every other's, the rest its own;
                // past its own, the shared one again, which joins a read already waiting.
                const int limit = k == 0 || k >= kEach ? 10 : 11 + s * kEach + k;
                ++sent;
                const auto r = post("/edit/lrcat/import_history",
                                    {{"lrcat_path", endless}, {"limit", limit}}, 30s);
                if (r.status == 422u || r.status == 404u) {
                    ++failed;
                } else if (r.status == 503u &&
                           r.body.find("too many reads of this catalog") != std::string::npos) {
                    ++refused;
                } else {
                    ++other;
                    ADD_FAILURE() << r.status << " " << r.body;
                }
            }
        });
    }
    for (auto& t : senders) t.join();
    done = true;
    prober.join();
    watch.stop();
    EXPECT_EQ(failed + refused, sent.load());
    EXPECT_GE(sent.load(), kSenders * kEach);
    EXPECT_EQ(other, 0);
    // Fewer children ended than requests failed: the equal ones shared a child.
    const std::string log = child_->log();
    std::size_t children = 0;
    for (std::size_t at = log.find("catalog job import_history ended"); at != std::string::npos;
         at = log.find("catalog job import_history ended", at + 1)) {
        ++children;
    }
    EXPECT_GT(children, 0u);
    EXPECT_LT(children, std::size_t(failed.load())) << "the equal requests were not joined";
    EXPECT_GT(refused, 0);
    EXPECT_GE(good_answers, kGoodAnswers);
    EXPECT_EQ(good_failures, 0);
    EXPECT_LT(slowest_good.load(), 3000) << "the good catalog waited behind the endless one";
    RecordProperty("slowest_good_ms", static_cast<int>(slowest_good.load()));
    testing::expect_within_bounds(watch);
    EXPECT_TRUE(child_->stop()) << child_->log();
}

// The correction collection asked for 70 times at once over the editor's recent catalogs, four
// of them damaged where the collection reads (the develop history, the XMP blobs, the develop
// settings, the images) beside a good one: every collection ends within seconds, each damaged
// catalog failing with its reason and the good one scanned, the engine and its catalog readers
// within 256 MB above idle and 50 MB of disk, GET /projects answered within a second all the
// while, and SIGTERM with collections in flight ends the engine within two seconds.
TEST_F(CatalogRoutesProcessTest, CorrectionCollectionsOfDamagedCatalogsFailWithinBounds) {
    const base::Uuid account = base::Uuid::new_v4();
    const base::Uuid style = base::Uuid::new_v4();
    cloud::testing::TrainingCloud cloud(account, style);
    cloud.fake.on(
        "GET", "/api/select/" + cloud.select_id.to_hyphenated() + "/relationships/projects",
        cloud::testing::FakeReply::json(
            200,
            R"({"data":[)" +
                cloud::testing::resource("projects", style,
                                         R"({"version-id":"11111111-2222-4333-8444-555555555555",)"
                                         R"("created-at":"2025-03-01T10:00:00Z","name":"Warm",)"
                                         R"("locked":false,"allow-corrections":true})") +
                "]}"));
    cloud.fake.on("GET",
                  "/api/select/projects/" + style.to_hyphenated() + "/relationships/sharelinks",
                  cloud::testing::FakeReply::json(200, R"({"data":[]})"));

    // Each catalog: photo 1000 edited and exported a minute ago with the style.
    const double recently = edit::corrections::cf_absolute_now() - 60.0;
    const auto exported = [&](const fs::path& catalog) {
        fs::create_directories(catalog.parent_path());
        rurerizivo::testing::load_small_catalog(catalog);
        rurerizivo::testing::run_sql(
            catalog,
            "CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image, xmp);" +
                fmt::format("INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, "
                            "dateCreated, name) VALUES (1000, {0}, 'Exposure'), "
                            "(1000, {0}, 'Export');",
                            recently) +
                "INSERT INTO Adobe_AdditionalMetadata (image, xmp) VALUES (1000, " +
                rurerizivo::testing::tavo_core_ids_blob_sql("00000000-0000-4000-8000-000000001000",
                                                            style.to_hyphenated()) +
                ");");
    };
    std::vector<fs::path> damaged;
    for (const char* table : {"Adobe_libraryImageDevelopHistoryStep", "Adobe_AdditionalMetadata",
                              "Adobe_imageDevelopSettings", "Adobe_images"}) {
        damaged.push_back(dir_ / "recent" / table / "Catalog.lrcat");
        exported(damaged.back());
        rurerizivo::testing::damage_table_btree(damaged.back(), table);
    }
    const fs::path good = dir_ / "recent" / "good" / "Catalog.lrcat";
    exported(good);
    std::vector<fs::path> recent = damaged;
    recent.push_back(good);
    std::string list;
    for (const auto& c : recent) list += fmt::format("'{}', ", c.string());
    const auto preferences = rurerizivo::preferences::startup_preferences_path(dir_);
    fs::create_directories(preferences.parent_path());
    std::ofstream(preferences) << "prefs = { recentLibraries20 = \"recentLibraries = { " << list
                               << "}\" }";

    child_ = std::make_unique<testing::EngineChild>(dir_);
    child_->set_log_filter("info");
    child_->add_env(testing::kMeasuredSanitizerOptions);
    ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY,
                              {"--edit-services-base-url", cloud.fake.base_url() + "/"}));
    port_ = child_->wait_listening();
    ASSERT_TRUE(port_) << child_->log();
    // A collection reads the five catalogs one after the other, each read within its child's
    // deadline of 8 s.
    const auto submit = [&] {
        Client client(*port_);
        client.write(http::testing::raw_request("POST", "/edit/correction/submit",
                                                {{"Host", fmt::format("127.0.0.1:{}", *port_)},
                                                 {"Authorization", "Bearer tk-5f0e"},
                                                 {"TavoCore-Account-Id", account.to_hyphenated()},
                                                 {"Content-Length", "0"}},
                                                ""));
        return client.read_response(60s);
    };
    const auto count = [](const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };

    testing::BoundsWatch watch(child_->pid(), *port_, dir_);
    constexpr int kCollections = 70;
    std::vector<std::thread> requests;
    std::atomic<int> accepted{0};
    std::atomic<long long> slowest{0};
    for (int i = 0; i < kCollections; ++i) {
        requests.emplace_back([&] {
            const auto asked = std::chrono::steady_clock::now();
            const auto r = submit();
            if (r.status == 202u) ++accepted;
            const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - asked)
                                       .count();
            long long seen = slowest.load();
            while (took > seen && !slowest.compare_exchange_weak(seen, took)) {
            }
        });
    }
    for (auto& t : requests) t.join();
    watch.stop();
    const std::string log = child_->log();
    EXPECT_EQ(accepted, kCollections) << log;
    std::cout << "70 correction collections answered within " << slowest.load() << " ms\n";
    EXPECT_LT(slowest.load(), 5 * 8'000 + 5'000);
    // Those asked for while one ran joined it: the catalogs were read once each, not 70 times.
    EXPECT_LT(count(log, "Finished correction data cleanup"), std::size_t(kCollections) / 2);
    // Each catalog ended its scan: the ones damaged where the scan reads with their reason.
    for (const auto& catalog : recent) {
        SCOPED_TRACE(catalog.string());
        const std::size_t failed =
            count(log, "Failed to collect corrections from " + catalog.string());
        const std::size_t scanned = count(log, "Completed scan for " + catalog.string());
        EXPECT_GT(failed + scanned, 0u);
        if (catalog == damaged[0] || catalog == damaged[1]) EXPECT_GT(failed, 0u);
    }
    EXPECT_GT(count(log, "Completed scan for " + good.string()), 0u) << log;
    testing::expect_within_bounds(watch);

    testing::expect_ends_soon_after_sigterm(*child_, 10, [&] { (void)submit(); });
}

// Texts of the reply with the test's folder spelled "$DIR", so that two runs compare.
json normalised(json value, const std::string& dir) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        for (std::size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) {
            text.replace(at, dir.size(), "$DIR");
        }
        return text;
    }
    if (value.is_array() || value.is_object()) {
        json out = value.is_array() ? json::array() : json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (value.is_array()) {
                out.push_back(normalised(*it, dir));
            } else {
                out[std::string(normalised(it.key(), dir))] = normalised(it.value(), dir);
            }
        }
        return out;
    }
    return value;
}

// A body that is not JSON (a thumbnail's image list) by its length and FNV-1a hash.
std::string fingerprint(const std::string& body) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : body) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return fmt::format("{} bytes, fnv1a {:016x}", body.size(), hash);
}

// Every catalog route on a good, indexed catalog and on one never indexed, each reply as the
// engine gave it before the reads moved into the catalog reader (status, content type, body).
TEST_F(CatalogRoutesProcessTest, EveryCatalogRouteRepliesAsRecorded) {
    const char* record = std::getenv("TAVO_RECORD_CATALOG_REPLIES");
    const char* recording_engine = std::getenv("TAVO_RECORDING_ENGINE");
    const fs::path catalog = indexed_catalog(dir_ / "shoot");
    fs::create_directories(dir_ / "other");
    const fs::path unindexed = rurerizivo::testing::write_wedding_catalog(dir_ / "other");
    ASSERT_NO_FATAL_FAILURE(start(
        record != nullptr && recording_engine != nullptr ? recording_engine : TAVO_ENGINE_BINARY));
    auto requests = listing_requests(catalog);
    for (auto& request : listing_requests(unindexed)) requests.push_back(std::move(request));
    const std::string both = catalog.string();
    requests.push_back(
        {"/edit/lrcat/folders/bulk",
         {{"lrcat_paths", {both, unindexed.string(), (dir_ / "none.lrcat").string()}},
          {"filters", json::object()}}});
    requests.push_back({"/edit/lrcat/collections/bulk",
                        {{"lrcat_paths", {both, unindexed.string()}},
                         {"filters", json::object()},
                         {"style_id", "67e55044-10b1-426f-9247-bb680e5fe0c8"}}});
    requests.push_back(
        {"/edit/lrcat/folders/thumbnail",
         {{"lrcat_path", both},
          {"folder_ids", {10}},
          {"spec", {{"large_size", 300}, {"small_size", 100}, {"multi_item_threshold", 1}}}}});
    requests.push_back({"/edit/lrcat/import_history", {{"lrcat_path", both}, {"limit", 1}}});
    requests.push_back({"/edit/lrcat/imported_files",
                        {{"lrcat_path", both},
                         {"files",
                          {(dir_ / "shoot" / "Wedding" / "Ceremony" / "IMG_0001.CR3").string(),
                           (dir_ / "shoot" / "Wedding" / "Party" / "IMG_0004.CR3").string()}}}});
    requests.push_back({"/edit/lrcat/import_history",
                        {{"lrcat_path", (dir_ / "none.lrcat").string()}, {"limit", 1}}});

    json replies = json::array();
    for (const auto& [target, body] : requests) {
        const auto r = post(target, body, 30s);
        json reply{
            {"target", target}, {"request", normalised(body, dir_.string())}, {"status", r.status}};
        auto parsed = json::parse(r.body, nullptr, false);
        if (!parsed.is_discarded()) {
            reply["body"] = normalised(std::move(parsed), dir_.string());
        } else {
            reply["body"] = fingerprint(r.body);
        }
        replies.push_back(std::move(reply));
    }
    Client client(*port_);
    const auto recent = client.request("GET", "/edit/lrcat/recent");
    replies.push_back(
        {{"target", "/edit/lrcat/recent"},
         {"status", recent.status},
         {"body", normalised(json::parse(recent.body, nullptr, false), dir_.string())}});

    if (record != nullptr) {
        std::ofstream(record) << replies.dump(2) << "\n";
        GTEST_SKIP() << "recorded the replies in " << record;
    }
    std::ifstream recorded_file(TAVO_CATALOG_REPLIES_FILE);
    ASSERT_TRUE(recorded_file) << TAVO_CATALOG_REPLIES_FILE;
    const json recorded = json::parse(recorded_file);
    ASSERT_EQ(recorded.size(), replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(replies[i]["target"].get<std::string>() + " " +
                     replies[i].value("request", json()).dump());
        EXPECT_EQ(replies[i], recorded[i]) << "now:\n"
                                           << replies[i].dump(1) << "\nrecorded:\n"
                                           << recorded[i].dump(1);
    }
    EXPECT_TRUE(child_->stop()) << child_->log();
}

}  // namespace
}  // namespace tavo::engine
