// The reship job as the engine runs it: a start over photos whose sidecars hold develop
// snapshots, the plug-in peer (polling the bridge in process) receiving one Reship command
// with typed settings and answering it, the progress records and analytics that follow, and
// the start's refusals, cancellation and failures.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/tests/edit_operator_fixture.hpp"

namespace tavo::engine::operators {
namespace reship_job_test {

using namespace std::chrono_literals;
using engine::testing::EditOperatorTest;
using nlohmann::json;
using zivivuzev::LightroomState;
using zivivuzev::ZivivuzevRequestMessage;
namespace fs = std::filesystem;

// A photo of the request as the route hands it over: its path checked at the door.
edit::ReshipItem item(const std::string& file, std::vector<std::string> snapshot_names) {
    return {*base::parse_request_path("file", file), std::move(snapshot_names)};
}

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

class RecordingAnalytics final : public analytics::AnalyticsSink {
  public:
    base::Result<void> send_event(std::string_view topic, json data) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(topic), std::move(data));
        return base::ok();
    }
    std::vector<json> of(const std::string& topic) const {
        std::lock_guard lock(mu_);
        std::vector<json> out;
        for (const auto& [t, data] : events_) {
            if (t == topic) out.push_back(data);
        }
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, json>> events_;
};

LightroomState report(std::optional<double> progress = std::nullopt) {
    LightroomState s;
    s.timestamp = base::from_unix_seconds(1700000000);
    s.lr_version = "13.3";
    s.current_catalog = "/photos/wedding.lrcat";
    s.module = "Library";
    s.hash = kHash;
    s.progress = progress;
    return s;
}

std::string snapshot(const std::string& name, const std::string& exposure) {
    return "<rdf:li rdf:parseType=\"Resource\"><crss:Name>" + name +
           "</crss:Name><crss:Type>Snapshot</crss:Type><crss:Parameters "
           "rdf:parseType=\"Resource\"><crs:Exposure2012>" +
           exposure +
           "</crs:Exposure2012><crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, "
           "255</rdf:li></rdf:Seq></crs:ToneCurvePV2012></crss:Parameters></rdf:li>";
}

std::string sidecar() {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:crss=\"http://ns.adobe.com/camera-raw-saved-settings/1.0/\"><crss:SavedSettings>"
           "<rdf:Seq>" +
           snapshot("Wedding", "+0.35") + snapshot("Portrait (via TavoCore )", "-0.5") +
           snapshot("Mono", "1") +
           "</rdf:Seq></crss:SavedSettings></rdf:Description></rdf:RDF></x:xmpmeta>";
}

class ReshipJob : public EditOperatorTest {
  protected:
    ReshipJob()
        : EditOperatorTest({.pool = "reship-job-test", .blocking_threads = 1, .io_threads = 3}) {}
    void SetUp() override {
        EditOperatorTest::SetUp();
        auto env = std::make_shared<scan::EditEnvironment>();
        env->edit_workspace_dir = dir_.path() / "workspace";
        auto b = operator_builder(env);
        b.analytics = analytics_;
        b.lightroom_plugin = plugin_;
        auto built = std::move(b).build();
        ASSERT_TRUE(built.ok()) << built.error().chain();
        op_ = std::move(*built);
        events_.emplace(op_->notifier()->sender().subscribe());
        for (const auto* stem : {"A", "B"}) {
            std::ofstream(dir_.path() / (std::string(stem) + ".xmp")) << sidecar();
        }
    }
    std::string photo(const char* stem) const {
        return (dir_.path() / (std::string(stem) + ".CR3")).string();
    }
    base::Result<base::Uuid> start(edit::ReshipParameters parameters,
                                   edit::ReshipTimings timings = {}) {
        auto task = base::spawn_task(
            ioc_.get_executor(),
            timings.start_wait == edit::ReshipTimings{}.start_wait
                ? op_->start_reship(std::move(parameters))
                : start_reship(op_->reship_runner(), blocking_, ioc_.get_executor(),
                               std::move(parameters), timings),
            "start");
        auto r = task.wait_for(20s);
        if (!r) return base::Error("the start never returned");
        return std::move(*r);
    }
    // One long poll of the plug-in peer.
    std::optional<ZivivuzevRequestMessage> poll(std::uint64_t timeout_seconds,
                                                std::optional<double> progress = std::nullopt) {
        auto task =
            base::spawn_task(ioc_.get_executor(),
                             plugin_.handle_heartbeat(report(progress), timeout_seconds), "poll");
        auto r = task.wait_for(20s);
        EXPECT_TRUE(r && r->ok()) << "the poll failed";
        return r && r->ok() ? std::move(*r).value() : std::nullopt;
    }
    void answer(const std::string& id, zivivuzev::ZivivuzevResult result) {
        auto task = base::spawn_task(
            ioc_.get_executor(),
            plugin_.deliver_response(zivivuzev::ZivivuzevResponseMessage{id, std::move(result)}),
            "answer");
        ASSERT_TRUE(task.wait_for(10s).has_value());
    }
    // The attributes of every "reship_progress" record sent so far.
    std::vector<json> progress() {
        for (;;) {
            auto got = events_->try_recv();
            if (!got.ok()) break;
            auto event = std::move(got).value();
            if (event.name != "reship_progress") continue;
            auto doc = json::parse(http::serialize_jsonapi_document(event.document));
            received_.push_back(doc["data"]["attributes"]);
            received_.back()["id"] = doc["data"]["id"];
        }
        return received_;
    }
    // Waits until the last record is a final one.
    // The records up to the job's last one, once the job has also ended: it reports its
    // last record before it sends its analytics and gives its slot back.
    std::vector<json> until_final() {
        for (int i = 0; i < 2000; ++i) {
            auto all = progress();
            if (!all.empty() && all.back()["state"] != "starting" &&
                all.back()["state"] != "processing") {
                (void)idle();
                return all;
            }
            std::this_thread::sleep_for(5ms);
        }
        return progress();
    }
    bool idle() {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(op_->reship_runner().current_task->mu);
                if (!op_->reship_runner().current_task->value && !op_->reship_runner().has_run()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    base::log::ScopedCapture capture_;
    base::testing::TempDir dir_{"reship-job"};
    std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
    LightroomPlugin plugin_ = LightroomPlugin::with_expected_hash(kHash);
    std::optional<base::broadcast::Receiver<sse::SseEvent>> events_;
    std::vector<json> received_;
};

TEST_F(ReshipJob, SnapshotsGoToThePluginAsTypedSettingsAndBothKindsOfErrorsAreReported) {
    const auto a = photo("A");
    const auto b = photo("B");
    auto id = start({{item(a, {"Wedding", "Missing"}), item(b, {"Portrait", "Wedding"})}});
    ASSERT_TRUE(id.ok()) << id.error().chain();

    auto command = poll(10);
    ASSERT_TRUE(command.has_value());
    const auto* reship = std::get_if<zivivuzev::request::Reship>(&command->message);
    ASSERT_NE(reship, nullptr);
    ASSERT_EQ(reship->items.size(), 3u);
    EXPECT_EQ(reship->items[0].file_path, a);
    EXPECT_EQ(reship->items[0].snapshot_name, "Wedding (via TavoCore )");
    EXPECT_EQ(json::parse(reship->items[0].settings.text),
              json::parse(R"({"Exposure2012":0.35,"ToneCurveName2012":"Custom",)"
                          R"("ToneCurvePV2012":[0,0,255,255]})"));
    EXPECT_EQ(reship->items[1].file_path, b);
    EXPECT_EQ(reship->items[1].snapshot_name, "Portrait (via TavoCore )");
    EXPECT_EQ(json::parse(reship->items[1].settings.text)["Exposure2012"], -0.5);
    EXPECT_EQ(reship->items[2].snapshot_name, "Wedding (via TavoCore )");

    // The plug-in's progress: half of four pairs.
    bool halfway = false;
    for (int i = 0; i < 100 && !halfway; ++i) {
        (void)poll(0, 50.0);
        for (const auto& record : progress()) halfway |= record["processed"] == 2;
        if (!halfway) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(halfway);

    answer(command->id,
           zivivuzev::ResultOk{zivivuzev::ResultStatus::Completed,
                               zivivuzev::response::Reship{{{b + ":Wedding", "Develop failed"}}}});
    const auto records = until_final();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0]["state"], "starting");
    EXPECT_EQ(records[0]["total"], 4);
    EXPECT_EQ(records[0]["id"], id->to_hyphenated());
    EXPECT_EQ(records[1]["state"], "processing");
    const auto& last = records.back();
    EXPECT_EQ(last["state"], "completed");
    EXPECT_EQ(last["processed"], 4);
    EXPECT_EQ(last["errors"], json({{a + ":Missing", "Snapshot 'Missing' not found in XMP"},
                                    {b + ":Wedding", "Develop failed"}}));

    const auto started = analytics_->of("reship_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["task_id"], id->to_hyphenated());
    EXPECT_EQ(started[0]["item_count"], 4);
    EXPECT_EQ(started[0]["file_count"], 2);
    EXPECT_EQ(started[0]["snapshot_names"], json({"Missing", "Portrait", "Wedding"}));
    EXPECT_EQ(started[0]["files"], json({a, b}));
    const auto completed = analytics_->of("reship_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["total_items"], 4);
    EXPECT_EQ(completed[0]["successful_items"], 2);
    EXPECT_EQ(completed[0]["failed_items"], 2);
    EXPECT_EQ(completed[0]["success"], true);
    EXPECT_TRUE(completed[0]["failure_reason"].is_null());
    EXPECT_TRUE(idle());
}

TEST_F(ReshipJob, NothingReadableEndsCompletedWithoutACommand) {
    for (const auto& items : std::vector<std::vector<edit::ReshipItem>>{
             {}, {item(photo("gone"), {"Wedding"}), item(photo("A"), {"Missing"})}}) {
        received_.clear();
        auto id = start({items});
        ASSERT_TRUE(id.ok()) << id.error().chain();
        const auto records = until_final();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["state"], "completed");
        EXPECT_EQ(records.back()["processed"], 0);
        EXPECT_EQ(records.back()["errors"].size(), items.size());
        ASSERT_TRUE(idle());
        EXPECT_EQ(poll(0), std::nullopt);
    }
    EXPECT_TRUE(capture_->contains(base::log::Level::Warn,
                                   "No valid items to reship - all items had errors reading XMP"));
    const auto completed = analytics_->of("reship_completed");
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0], json({{"task_id", completed[0]["task_id"]},
                                  {"total_items", 0},
                                  {"successful_items", 0},
                                  {"failed_items", 0},
                                  {"success", true},
                                  {"failure_reason", nullptr}}));
    EXPECT_EQ(completed[1]["failed_items"], 2);
    EXPECT_EQ(analytics_->of("reship_started")[0]["snapshot_names"], json::array());
}

TEST_F(ReshipJob, ARefusedCommandFailsTheJobAndIsReportedAsAFailure) {
    auto id = start({{item(photo("A"), {"Mono"})}});
    ASSERT_TRUE(id.ok()) << id.error().chain();
    auto command = poll(10);
    ASSERT_TRUE(command.has_value());
    answer(command->id, zivivuzev::ResultError{"no catalog is open"});
    const auto records = until_final();
    ASSERT_FALSE(records.empty());
    const auto& last = records.back();
    EXPECT_EQ(last["state"], "completed");
    EXPECT_EQ(last["total"], 0);
    EXPECT_EQ(last["error"], "Failed to reship via Lightroom plugin: no catalog is open");
    EXPECT_TRUE(last["errors"].empty());
    const auto completed = analytics_->of("reship_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["success"], false);
    EXPECT_EQ(completed[0]["failed_items"], 1);
    EXPECT_EQ(completed[0]["failure_reason"], last["error"]);
    EXPECT_TRUE(capture_->contains(base::log::Level::Error, "Failed to reship: "));
    EXPECT_TRUE(idle());
}

TEST_F(ReshipJob, ACancelWhileTheSidecarsAreReadEndsTheJobAfterTheReading) {
    // The one blocking worker is busy, so the job waits with its reading queued.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    auto busy = blocking_->submit(
        [&] {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
            return 0;
        },
        "busy");
    auto id = start({{item(photo("A"), {"Wedding"})}});
    ASSERT_TRUE(id.ok()) << id.error().chain();
    for (int i = 0; i < 1000 && progress().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    op_->cancel_reship();
    for (int i = 0; i < 1000 && !op_->reship_runner().cancelled->load(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    const auto records = until_final();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["error"], "Reship operation was cancelled");
    const auto cancelled = analytics_->of("reship_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0], json({{"task_id", id->to_hyphenated()},
                                  {"item_count", 1},
                                  {"reason", "Reship operation was cancelled"}}));
    EXPECT_TRUE(analytics_->of("reship_completed").empty());
    EXPECT_TRUE(idle());
    EXPECT_EQ(poll(0), std::nullopt);

    // The next start lowers the flag again and runs.
    auto next = start({{}});
    ASSERT_TRUE(next.ok()) << next.error().chain();
    EXPECT_NE(*next, *id);
    EXPECT_TRUE(idle());
    EXPECT_FALSE(op_->reship_runner().cancelled->load());
}

TEST_F(ReshipJob, AStartRefusesWhileAnotherRunKeepsTheSlot) {
    edit::ReshipTimings quick;
    quick.start_wait = 150ms;
    const auto& runner = op_->reship_runner();
    // A run holding its permit past the wait.
    {
        auto permit = runner.job_lock->try_acquire();
        ASSERT_TRUE(permit.has_value());
        auto refused = start({{}}, quick);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().chain(), edit::kReshipStartTimedOut);
        EXPECT_TRUE(runner.cancelled->load());  // the old run still sees it
    }
    // A start registered its task whose run has not taken the permit yet.
    {
        std::lock_guard lock(runner.current_task->mu);
        runner.current_task->value = base::Uuid::new_v4();
    }
    auto refused = start({{}}, quick);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain(), edit::kReshipAlreadyRunning);
    {
        std::lock_guard lock(runner.current_task->mu);
        runner.current_task->value.reset();
    }
    // A job waiting for the plug-in's answer does not stop for the flag: the start times out.
    auto first = start({{item(photo("A"), {"Wedding"})}}, quick);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    auto command = poll(10);
    ASSERT_TRUE(command.has_value());
    auto second = start({{}}, quick);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().chain(), edit::kReshipStartTimedOut);
    answer(command->id,
           zivivuzev::ResultOk{zivivuzev::ResultStatus::Cancelled, zivivuzev::response::Reship{}});
    const auto records = until_final();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["state"], "cancelled");
    EXPECT_TRUE(idle());
}

TEST(ReshipParametersText, ShowsEachItemInOrder) {
    EXPECT_EQ(edit::debug_text({{item("/a \"b\".CR3", {"A", "B"}), item("/c", {})}}),
              R"(ReshipParameters { items: [ReshipItem { file: "/a \"b\".CR3", )"
              R"(snapshot_names: ["A", "B"] }, ReshipItem { file: "/c", snapshot_names: [] }] })");
}

}  // namespace reship_job_test
}  // namespace tavo::engine::operators
