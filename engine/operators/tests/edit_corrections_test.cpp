// The edit-correction collection job over the editor's recent catalogs (a home folder of the
// test's own): one analytics summary before any event, the per-photo and per-catalog events
// in catalog order, a catalog that cannot be read reported with its error, and the clean-up;
// the same whether the catalogs are read in the engine or in the catalog reader's child.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/stop.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/corrections/catalog_scan.hpp"
#include "edit/corrections/correction_jobs.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/operators/edit_corrections.hpp"
#include "engine/sse/notifier.hpp"
#include "rurerizivo/preferences.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;

// Both tests collect for this one style, and each photo's ids blob names it too, which is why the
// summary has a single styles entry. The parse result is dereferenced unchecked, so the literal
// must stay a valid UUID.
const auto STYLE = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// Pads n with zeros to the twelve digits of a UUID's last group: 1000 gives
// 00000000-0000-4000-8000-000000001000.
std::string image_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// Returns SQL text that goes unquoted into a VALUES list, tying photo n to STYLE.
std::string ids_blob(int n) {
    return rurerizivo::testing::tavo_core_ids_blob_sql(image_id(n), STYLE.to_hyphenated());
}

// Records what it is sent, and how many events the stream held at that moment.
class RecordingAnalytics final : public analytics::AnalyticsSink {
  public:
    explicit RecordingAnalytics(std::function<std::size_t()> events_so_far)
        : events_so_far_(std::move(events_so_far)) {}
    // The callback runs while mu_ is held, so it must not send through this sink again.
    base::Result<void> send_event(std::string_view topic, nlohmann::json data) override {
        std::lock_guard lock(mu_);
        sent.emplace_back(std::string(topic), std::move(data));
        events_at_send.push_back(events_so_far_());
        return base::ok();
    }
    std::mutex mu_;
    // Grows in step with events_at_send: the same index in both describes one send. The tests read
    // them without the lock, once the job has returned.
    std::vector<std::pair<std::string, nlohmann::json>> sent;
    std::vector<std::size_t> events_at_send;

  private:
    std::function<std::size_t()> events_so_far_;
};

class CorrectionCollectionJob : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        // Copied before the variable is overwritten, since setenv may invalidate the pointer
        // getenv gave. An empty optional means HOME was not set at all, and TearDown then unsets
        // it instead of leaving it empty.
        saved_home_ = home != nullptr ? std::optional<std::string>(home) : std::nullopt;
        ::setenv("HOME", dir_.path().c_str(), 1);
        // Subscribed before the test body starts, so the receiver is in place before the job can
        // publish anything.
        receiver_ = notifier_->sender().subscribe();
    }
    void TearDown() override {
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    // Writes the preferences as a table inside a quoted string, hence single quotes around the
    // paths; a path holding a quote would break it. The order of the argument is the order of the
    // list.
    void recent(const std::vector<fs::path>& catalogs) {
        std::string list;
        for (const auto& c : catalogs) list += fmt::format("'{}', ", c.string());
        const auto path = rurerizivo::preferences::startup_preferences_path(dir_.path());
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before a job reads it.
        std::ofstream(path) << "prefs = { recentLibraries20 = \"recentLibraries = { " << list
                            << "}\" }";
    }

    // Returns every event since SetUp, not just the new ones. Taking events from the receiver
    // consumes them, so they are kept in events_; a drain during an analytics send therefore loses
    // nothing for the checks at the end.
    std::vector<sse::SseEvent> drain() {
        for (auto r = receiver_.try_recv(); r.ok(); r = receiver_.try_recv()) events_.push_back(*r);
        return events_;
    }

    // Declaration order matters from here on: ws_ is built from dir_, and notifier_ from the token
    // of shutdown_.
    base::testing::TempDir dir_{"correction-job"};
    fs::path ws_ = dir_.path() / "workspace";
    base::StopSource shutdown_;
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(shutdown_.token());
    decltype(notifier_->sender().subscribe()) receiver_;
    std::vector<sse::SseEvent> events_;
    std::optional<std::string> saved_home_;
};

// The catalogs read as the engine reads them: in the catalog reader's child, on the lane, from
// a runtime of its own.
tavo::edit::corrections::CorrectionReader child_reader(boost::asio::io_context& io) {
    // Turns the asynchronous read into a blocking call. Another thread must be running io, or the
    // wait never ends, and io must outlive the returned reader because it is captured by
    // reference.
    return [&io](const fs::path& catalog, double cutoff, const std::vector<base::Uuid>& styles)
               -> base::Result<tavo::edit::corrections::CatalogCorrectionsRead> {
        auto read = base::spawn_task(
            io.get_executor(),
            tavo::edit::corrections::read_catalog_corrections_apart(catalog, cutoff, styles),
            "read");
        return read.wait();
    };
}

// The parameter picks the reader: true goes through child_reader, false calls
// read_catalog_corrections directly.
class CorrectionCollectionReaders : public CorrectionCollectionJob,
                                    public ::testing::WithParamInterface<bool> {
};  // read in the child

TEST_P(CorrectionCollectionReaders, ReportsTheSummaryFirstThenEachPhotoAndCatalog) {
    boost::asio::io_context io;
    // Without this guard io.run() could return before the first read is spawned, as a context with
    // no work stops at once.
    auto work = boost::asio::make_work_guard(io);
    std::thread runtime([&io] { io.run(); });
    const tavo::edit::corrections::CorrectionReader reader =
        GetParam() ? child_reader(io)
                   : tavo::edit::corrections::CorrectionReader(
                         tavo::edit::corrections::read_catalog_corrections);
    // Steps made a minute ago, well after the first scan's cut-off.
    const double recently = tavo::edit::corrections::cf_absolute_now() - 60.0;
    const auto good = dir_.path() / "Wedding.lrcat";
    rurerizivo::testing::load_small_catalog(good);
    // Photo 1000 has an Exposure step and an export, photo 1001 only an export. That makes one
    // correction, one non-correction and two exports in the totals below.
    rurerizivo::testing::run_sql(
        good,
        "CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image, xmp);" +
            fmt::format("INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, "
                        "name) VALUES (1000, {0}, 'Exposure'), (1000, {0}, 'Export'), "
                        "(1001, {0}, 'Export');",
                        recently) +
            "INSERT INTO Adobe_AdditionalMetadata (image, xmp) VALUES (1000, " + ids_blob(1000) +
            "), (1001, " + ids_blob(1001) + ");");
    const auto broken = dir_.path() / "Broken.lrcat";
    std::ofstream(broken) << "not a catalog";
    recent({good, broken});
    // An old style folder goes at the end of the job.
    const auto old = tavo::edit::corrections::inference_inputs_dir(ws_) / "old";
    fs::create_directories(old);
    // Set last, because creating an entry inside the folder would refresh its time.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

    RecordingAnalytics analytics([this] { return drain().size(); });
    // The checks below do not wait for anything, so they rely on the job being finished when this
    // call returns.
    run_edit_correction_collection({STYLE}, ws_, &analytics, *notifier_, reader);
    work.reset();
    // The guard must be released first, or run() never returns and this join hangs. Joining ahead
    // of the assertions matters too: a failed ASSERT leaves the function, and destroying a
    // joinable thread terminates the process.
    runtime.join();

    ASSERT_EQ(analytics.sent.size(), 1u);
    EXPECT_EQ(analytics.events_at_send[0], 0u);
    const auto& [topic, summary] = analytics.sent[0];
    EXPECT_EQ(topic, "edit_correction_collection_completed");
    EXPECT_EQ(summary["total_correction_count"], 1);
    EXPECT_EQ(summary["total_non_correction_count"], 1);
    EXPECT_EQ(summary["total_export_count"], 2);
    // Two catalogs were listed, but the unreadable one is not counted.
    EXPECT_EQ(summary["catalogs_scanned"], 1);
    ASSERT_EQ(summary["styles"].size(), 1u);
    EXPECT_EQ(summary["styles"][0]["style_id"], STYLE.to_hyphenated());
    EXPECT_EQ(summary["styles"][0]["correction_count"], 1);
    EXPECT_EQ(summary["styles"][0]["non_correction_count"], 1);

    const auto events = drain();
    // Two photo events plus one event for each of the two catalogs.
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::string> seen;
    for (const auto& e : events) {
        const auto doc = nlohmann::json::parse(http::serialize_jsonapi_document(e.document));
        seen.push_back(e.name + " " + doc["data"]["id"].get<std::string>());
        if (e.name == "edit_correction_collection_completed") {
            const bool ok = doc["data"]["id"] == good.string();
            EXPECT_EQ(doc["data"]["attributes"]["succeeded"], ok);
            EXPECT_EQ(doc["data"]["attributes"].contains("correction_count"), ok);
            // A failed catalog carries its error, a photo event never one.
            EXPECT_EQ(doc.dump().find("Failed to collect edit correction") != std::string::npos,
                      !ok)
                << doc.dump();
        }
    }
    // Only the two photo events are sorted, so their order is left open, while the catalog events
    // must still come after them in list order.
    std::sort(seen.begin(), seen.begin() + 2);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "edit_image_exported_from_lightroom " + image_id(1000),
                        "edit_image_exported_from_lightroom " + image_id(1001),
                        "edit_correction_collection_completed " + good.string(),
                        "edit_correction_collection_completed " + broken.string()}));
    EXPECT_FALSE(fs::exists(old));
    // Both catalogs' scan times are kept, the broken one's too.
    const auto state = tavo::edit::corrections::load_correction_state(ws_);
    EXPECT_EQ(state.last_checked.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(InTheEngineAndInTheChild, CorrectionCollectionReaders,
                         ::testing::Values(false, true));

TEST_F(CorrectionCollectionJob, UnreadablePreferencesSendNothingButStillCleanUp) {
    const auto path = rurerizivo::preferences::startup_preferences_path(dir_.path());
    fs::create_directories(path.parent_path());
    // The table is never closed, so the preferences cannot be parsed and no catalog list is
    // obtained.
    std::ofstream(path) << "prefs = {";
    const auto old = tavo::edit::corrections::training_data_dir(ws_) / "old";
    fs::create_directories(old);
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

    RecordingAnalytics analytics([this] { return drain().size(); });
    run_edit_correction_collection({STYLE}, ws_, &analytics, *notifier_,
                                   ::tavo::edit::corrections::read_catalog_corrections);
    EXPECT_TRUE(analytics.sent.empty());
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace tavo::engine::operators
