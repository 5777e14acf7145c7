/*
 * Builds edit operators for tests on top of one shared io_context and one blocking pool. SetUp
 * starts the threads that run the context, the two factory methods hand its executor and the pool
 * to whatever they fill in, and TearDown unwinds everything in dependency order.
 */
#include "engine/tests/edit_operator_fixture.hpp"

#include <utility>

#include "base/concurrency/broadcast.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/watch.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::testing {

// Only the first half of each channel pair is kept; the other half dies with its temporary when
// the return statement ends, so nothing here services the scanner's channels.
std::shared_ptr<scan::scanner::Scanner> idle_scanner() {
    return std::make_shared<scan::scanner::Scanner>(scan::scanner::ScannerChannels{
        {},
        base::mpsc::unbounded<scan::ProjectScanRequest>().first,
        base::mpsc::bounded<scan::WatchCmd>(1).first,
        base::watch::channel(scan::ScanOrder{}).first,
        base::mpsc::unbounded<std::shared_ptr<scan::PauseBarrier>>().first,
        std::make_shared<scan::MountedDrives>(),
        base::broadcast::channel<scan::DriveEvent>(8).first});
}

EditOperatorTest::EditOperatorTest(EditOperatorTestSetup setup)
    : blocking_(
          std::make_shared<base::BlockingPool>(std::move(setup.pool), setup.blocking_threads)),
      io_threads_(setup.io_threads) {}

void EditOperatorTest::SetUp() {
    // With io_threads_ at 0 no thread starts, and work posted to ioc_ waits until something else
    // runs it.
    for (int i = 0; i < io_threads_; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void EditOperatorTest::TearDown() {
    // The operator goes first, while the threads still run. work_ must be released before the
    // joins, since run() does not return while a work guard is outstanding.
    op_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
    // Dropped after the joins, so handlers finishing on those threads still find the fixture's
    // pool reference in place.
    blocking_.reset();
}

operators::EditOperatorBuilder EditOperatorTest::operator_builder(scan::EngineSettings env) {
    operators::EditOperatorBuilder b;
    b.notifier = sse::SseNotifier::create(base::StopToken{});
    b.scanner = idle_scanner();
    b.edit_environment = std::move(env);
    b.inference_runtime = ioc_.get_executor();
    b.analytics = std::make_shared<analytics::AnalyticsSender>();
    b.lightroom_plugin = operators::LightroomPlugin::create();
    b.runtime = ioc_.get_executor();
    b.blocking = blocking_;
    // Captures nothing, so it can outlive the fixture; each call makes a fresh successful Result.
    b.post_processor_factory = [] {
        return base::Result<std::shared_ptr<operators::EditInferencePostProcessor>>(
            operators::EditInferencePostProcessor::without_model());
    };
    return b;
}

operators::EditOperatorInputs EditOperatorTest::operator_inputs(scan::EngineSettings env) {
    operators::EditOperatorInputs in;
    in.notifier = sse::SseNotifier::create(base::StopToken{});
    in.scanner = idle_scanner();
    in.settings = std::move(env);
    in.ml_pool = ioc_.get_executor();
    in.lightroom_plugin = operators::LightroomPlugin::create();
    in.runtime = ioc_.get_executor();
    in.blocking = blocking_;
    in.analytics = std::make_shared<analytics::AnalyticsSender>();
    in.post_processor_factory = [] {
        return base::Result<std::shared_ptr<operators::EditInferencePostProcessor>>(
            operators::EditInferencePostProcessor::without_model());
    };
    return in;
}

}  // namespace tavo::engine::testing
