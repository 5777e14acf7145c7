// The edit operator's job slots from outside the jobs: the inference cancel, and the
// apply-snapshots and reship cancels with a plug-in peer polling the bridge in process.

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/tests/edit_operator_fixture.hpp"

namespace tavo::engine::operators {
namespace job_control_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::testing::EditOperatorTest;
using zivivuzev::LightroomState;
using zivivuzev::ZivivuzevRequestMessage;

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

LightroomState report() {
    LightroomState s;
    s.timestamp = base::from_unix_seconds(1700000000);
    s.lr_version = "13.3";
    s.current_catalog = "/photos/wedding.lrcat";
    s.module = "Library";
    s.hash = kHash;
    return s;
}

// Records at `level` whose message holds `text`.
std::size_t records_with(base::log::CaptureSink& sink, base::log::Level level,
                         std::string_view text) {
    std::size_t n = 0;
    for (const auto& record : sink.records()) {
        if (record.level == level && record.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class EditJobControl : public EditOperatorTest {
  protected:
    EditJobControl() : EditOperatorTest({.pool = "edit-job-control-test"}) {}
    void SetUp() override {
        EditOperatorTest::SetUp();
        op_ = build(blocking_);
    }
    std::shared_ptr<EditOperator> build(std::shared_ptr<base::BlockingPool> blocking) {
        auto env = std::make_shared<scan::EditEnvironment>();
        env->edit_workspace_dir = dir_.path();
        auto b = operator_builder(env);
        b.lightroom_plugin = plugin_;
        b.blocking = std::move(blocking);
        auto built = std::move(b).build();
        EXPECT_TRUE(built.ok()) << built.error().chain();
        return built.ok() ? std::move(*built) : nullptr;
    }

    // The body's value, none when it failed or took longer than ten seconds.
    template <typename T>
    auto run(boost::asio::awaitable<T> body) {
        auto task = base::spawn_task(ioc_.get_executor(), std::move(body), "test");
        auto r = task.wait_for(10s);
        using Value = std::decay_t<decltype(std::move(*r).value())>;
        if (!r || !r->ok()) return std::optional<Value>();
        return std::optional<Value>(std::move(*r).value());
    }
    // One long poll of the plug-in peer: the command it was handed, if any.
    std::optional<ZivivuzevRequestMessage> poll(std::uint64_t timeout_seconds) {
        auto got = run(plugin_.handle_heartbeat(report(), timeout_seconds));
        EXPECT_TRUE(got.has_value()) << "the poll failed";
        return got ? *got : std::nullopt;
    }
    // Takes the inference slot's lock without waiting (the test is its only other user).
    void plant_inference(base::StopSource stop) {
        auto& slot = *op_->current_inference_task();
        ASSERT_TRUE(slot.mu.try_lock());
        slot.handle.emplace(std::move(stop));
        slot.mu.unlock();
    }

    base::log::ScopedCapture capture_;
    base::testing::TempDir dir_{"edit-job-control"};
    LightroomPlugin plugin_ = LightroomPlugin::with_expected_hash(kHash);
};

TEST_F(EditJobControl, TheSlotsStartEmptyAndTheRunnersShareThePluginBridge) {
    EXPECT_FALSE(op_->current_inference_task()->handle.has_value());
    for (const auto* runner : {&op_->apply_snapshots_runner(), &op_->reship_runner()}) {
        EXPECT_FALSE(runner->has_run());
        EXPECT_FALSE(runner->cancelled->load());
        EXPECT_FALSE(runner->current_task->value.has_value());
        EXPECT_EQ(runner->lightroom_plugin.expected_hash(), kHash);
    }
    // Two runners, two job locks: a run of one never holds the other.
    auto permit = op_->apply_snapshots_runner().job_lock->try_acquire();
    ASSERT_TRUE(permit.has_value());
    EXPECT_TRUE(op_->apply_snapshots_runner().has_run());
    EXPECT_FALSE(op_->reship_runner().has_run());
}

// One catalog is built at a time, whichever catalog it is.
TEST_F(EditJobControl, ASecondCatalogIndexBuildWaitsForAPermit) {
    auto semaphore = op_->build_index_semaphore();
    auto first = run(semaphore->acquire());
    ASSERT_TRUE(first.has_value());
    auto second = base::spawn_task(ioc_.get_executor(), semaphore->acquire(), "second build");
    EXPECT_FALSE(second.wait_for(100ms).has_value());
    first.reset();  // the build ends
    auto got = second.wait_for(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->ok());
}

TEST_F(EditJobControl, CancellingInferenceTakesTheHandleOnceAndFiresIt) {
    // Nothing ever started.
    EXPECT_EQ(run(op_->cancel_edit_inference()), std::optional<bool>(false));

    // A running job: the first cancel fires its signal and empties the slot.
    base::StopSource running;
    plant_inference(running);
    EXPECT_EQ(run(op_->cancel_edit_inference()), std::optional<bool>(true));
    EXPECT_TRUE(running.stop_requested());
    EXPECT_FALSE(op_->current_inference_task()->handle.has_value());
    EXPECT_EQ(run(op_->cancel_edit_inference()), std::optional<bool>(false));

    // A job that ended on its own left its handle: taken once more, then gone.
    {
        base::StopSource ended;
        plant_inference(ended);
    }
    EXPECT_EQ(run(op_->cancel_edit_inference()), std::optional<bool>(true));
    EXPECT_EQ(run(op_->cancel_edit_inference()), std::optional<bool>(false));
}

TEST_F(EditJobControl, ACancelWaitsForTheSlotAndSeesWhatTheHolderPutThere) {
    auto& slot = *op_->current_inference_task();
    ASSERT_TRUE(slot.mu.try_lock());  // a start that is still swapping its job in
    auto cancel = base::spawn_task(ioc_.get_executor(), op_->cancel_edit_inference(), "cancel");
    EXPECT_FALSE(cancel.wait_for(100ms).has_value());
    base::StopSource job;
    slot.handle.emplace(job);
    slot.mu.unlock();
    auto cancelled = cancel.wait_for(10s);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->value(), true);
    EXPECT_TRUE(job.stop_requested());
}

TEST_F(EditJobControl, ApplySnapshotsCancelAsksThePluginOnlyWhileARunHoldsTheRunner) {
    const auto& runner = op_->apply_snapshots_runner();
    // No run: the flag goes up and the plug-in, which may be busy with another job's
    // command, is asked nothing.
    op_->cancel_apply_snapshots();
    ASSERT_TRUE(eventually([&] { return runner.cancelled->load(); }));
    ASSERT_TRUE(eventually([&] {
        return capture_->contains(base::log::Level::Info,
                                  "Cancellation requested for apply snapshots operation");
    }));
    EXPECT_EQ(poll(1), std::nullopt);

    // A run holds the runner: the next poll carries a Cancel with an id of its own.
    runner.cancelled->store(false);
    auto permit = runner.job_lock->try_acquire();
    ASSERT_TRUE(permit.has_value());
    op_->cancel_apply_snapshots();
    auto first = poll(5);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::holds_alternative<zivivuzev::request::Cancel>(first->message));
    EXPECT_TRUE(base::Uuid::parse(first->id).ok()) << first->id;
    EXPECT_TRUE(runner.cancelled->load());
    op_->cancel_apply_snapshots();
    auto second = poll(5);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->id, first->id);
    // Once the plug-in has answered the run's command, the run only publishes its outcome:
    // a start within that time asks the plug-in nothing.
    runner.plugin_answered->store(true);
    runner.cancelled->store(false);
    op_->cancel_apply_snapshots();
    ASSERT_TRUE(eventually([&] { return runner.cancelled->load(); }));
    EXPECT_EQ(poll(1), std::nullopt);
    // The reship runner was not touched.
    EXPECT_FALSE(op_->reship_runner().cancelled->load());
}

TEST_F(EditJobControl, ReshipCancelRaisesItsFlagAndSendsNothing) {
    auto permit = op_->reship_runner().job_lock->try_acquire();  // even with a run
    op_->cancel_reship();
    ASSERT_TRUE(eventually([&] { return op_->reship_runner().cancelled->load(); }));
    EXPECT_EQ(poll(1), std::nullopt);
    EXPECT_FALSE(op_->apply_snapshots_runner().cancelled->load());
}

TEST_F(EditJobControl, BulkListingsLeaveOutTheCatalogsThatFail) {
    std::vector<base::RequestPath> paths;
    for (const char* name : {"a.lrcat", "b.lrcat", "a.lrcat", "c.lrcat"}) {
        paths.push_back(base::parse_request_path("path", (dir_.path() / name).string()).value());
    }
    // Catalogs that are not there list nothing, but each is listed under its own key.
    auto listed = run(op_->bulk_fetch_lrcat_folders(paths, {}, std::nullopt));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 3u);
    EXPECT_TRUE(listed->contains(paths[1].str()));
    auto none = run(op_->bulk_fetch_lrcat_collections({}, {}, std::nullopt));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // An operator that cannot read catalogs at all: every listing fails, each is logged, and
    // the call still answers, with nothing.
    auto blind = build(nullptr);
    ASSERT_NE(blind, nullptr);
    auto folders = run(blind->bulk_fetch_lrcat_folders(paths, {}, std::nullopt));
    ASSERT_TRUE(folders.has_value());
    EXPECT_TRUE(folders->empty());
    EXPECT_EQ(records_with(capture_.sink(), base::log::Level::Warn,
                           "Failed to perform bulk lrcat folder query: "),
              3u);
    auto collections = run(blind->bulk_fetch_lrcat_collections(paths, {}, std::nullopt));
    ASSERT_TRUE(collections.has_value());
    EXPECT_TRUE(collections->empty());
    EXPECT_EQ(records_with(capture_.sink(), base::log::Level::Warn,
                           "Failed to perform bulk lrcat collection query: "),
              3u);
}

TEST_F(EditJobControl, ImageIdsAndAStylesCatalogsAreReadOnTheBlockingPool) {
    const fs::path photo = dir_.path() / "IMG_7.CR3";
    std::ofstream(dir_.path() / "IMG_7.xmp")
        << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:tavo_core=\"http://ns.tavoraw.com/tavo_core/1.0/\" "
           "tavo_core:ImageId=\"urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"/></rdf:RDF>"
           "</x:xmpmeta>";
    auto ids =
        run(op_->image_ids_from_sidecars({*base::parse_request_path("[0]", photo.native()),
                                          *base::parse_request_path("[1]", "/nowhere/x.NEF")}));
    ASSERT_TRUE(ids.has_value());
    ASSERT_EQ(ids->size(), 1u);
    EXPECT_EQ(ids->at(photo.string()).to_hyphenated(), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

    // A style with no manifest: the reader's error, unchanged.
    auto catalogs = base::spawn_task(ioc_.get_executor(),
                                     op_->get_training_data_lrcats(base::Uuid::new_v4()), "lrcats");
    auto got = catalogs.wait_for(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->ok());
}

}  // namespace job_control_test
}  // namespace tavo::engine::operators
