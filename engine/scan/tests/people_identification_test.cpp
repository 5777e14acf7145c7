/*
 * Checks the people identification at the end of a scan: which projects it runs for, what it does
 * to cached face crops, what it logs and what progress it sends to clients. A stub stands in for
 * the real pipeline and records what it was called with, while the fixture provides the database,
 * the pools and a cache seeded with two crops. identify() blocks until the coroutine has ended,
 * after which the tests read the stub's state, the captured log and the number of crops left. The
 * pre-population of display faces can finish later than that, so its outcome is polled for.
 */
#include "engine/scan/people_identification.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "feature-flags/feature_flag.hpp"

namespace tavo::engine::scan {
namespace {

using base::log::Level;
using feature_flags::FeatureFlag;
using feature_flags::FeatureFlagKind;
using query::testing::uid;
using testing::eventually;

const std::string kCompleted = "people identification completed at end of scan";
// This one and the next are the fixed beginnings of messages that go on with the error's own text.
// The completion message above is matched whole.
const std::string kFailed = "people identification at end of scan failed: ";
const std::string kPrepopulationFailed = "face crop pre-population failed: ";

// What the pipeline under test saw and does.
struct PipelineStub {
    // The counters are atomic because the pipeline may run on another thread than the test. The
    // project id is a plain value, read only after identify() has returned.
    struct State {
        std::atomic<int> runs{0};
        std::atomic<bool> saw_interrupted{false};
        base::Uuid project;
    };
    // Shared with the pipelines made from this stub. They are moved into the services and may be
    // gone by the time a test looks at the state.
    std::shared_ptr<State> state = std::make_shared<State>();

    // Reports a phase of `count` with `steps` steps on the way.
    PeoplePipeline returning(base::Result<people::IdentificationOutcome> result,
                             std::uint64_t count = 0, int steps = 0) const {
        // Everything is captured by value, so the pipeline does not depend on the stub or on the
        // arguments staying alive.
        return [state = state, result, count, steps](
                   ::tavo::db::ConnectionPool, const base::Uuid& project,
                   const std::atomic<bool>& interrupted, people::ProgressReporter& progress) {
            ++state->runs;
            state->project = project;
            state->saw_interrupted = interrupted.load();
            // With the default count of 0 no phase is started, so the tests that do not look at
            // progress report none.
            if (count > 0) progress.start_phase(count, people::kPeopleProgressStage);
            for (int i = 0; i < steps; ++i) progress.advance();
            return result;
        };
    }
    PeoplePipeline throwing() const {
        return [state = state](
                   ::tavo::db::ConnectionPool, const base::Uuid&, const std::atomic<bool>&,
                   people::ProgressReporter&) -> base::Result<people::IdentificationOutcome> {
            // Counted before the throw, so a run that ends in an exception still shows as a run.
            ++state->runs;
            throw std::runtime_error("index out of bounds");
        };
    }
};

// Returns the first field of that name. A missing field gives nullopt, which equals no string, so
// comparing the result with a value also checks that the field is there.
std::optional<std::string> field(const base::log::Record& record, const std::string& name) {
    for (const auto& [key, value] : record.fields)
        if (key == name) return value;
    return std::nullopt;
}

class IdentifyPeopleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context = testing::make_context(db.pool());
        // The flag is on by default, so a test that needs it off has to replace the set itself.
        context->flags.replace({FeatureFlag(FeatureFlagKind::FaceEmbeddingV2)});
        // one display crop and one other crop, from before the identification
        auto display = []() -> boost::asio::awaitable<base::Result<cache::ComputedFaceCrop>> {
            co_return cache::ComputedFaceCrop{{1}, true};
        };
        auto other = []() -> boost::asio::awaitable<base::Result<cache::ComputedFaceCrop>> {
            co_return cache::ComputedFaceCrop{{2}, false};
        };
        // A crop gets into the cache by being asked for: the key is new, so get() runs the
        // coroutine and keeps its result. If this seeding fails the test body is not run, as its
        // counts of 0 or 2 crops would mean nothing.
        ASSERT_TRUE(run(crops.get(uid(1), display)).ok());
        ASSERT_TRUE(run(crops.get(uid(2), other)).ok());
    }

    // Runs a coroutine on the pool and blocks until it ends. A coroutine that itself returns a
    // Result gets that Result back, failed or not, so the caller can check it. For other types the
    // task wraps the value in a Result, which is unwrapped here, and a failure becomes an
    // exception that fails the test.
    template <typename T>
    T run(boost::asio::awaitable<T> body) {
        auto handle = base::spawn_task(pool.executor(), std::move(body), "test");
        auto done = handle.wait_for(testing::kHang);
        // A coroutine that hangs ends the wait with an exception instead of blocking the whole
        // test run.
        if (!done) throw std::runtime_error("the coroutine did not end");
        if constexpr (std::is_void_v<T>) {
            if (!done->ok()) throw std::runtime_error(done->error().chain());
        } else if constexpr (std::is_same_v<base::task_result_t<T>, T>) {
            return std::move(*done);
        } else {
            if (!done->ok()) throw std::runtime_error(done->error().chain());
            return std::move(**done);
        }
    }
    void identify(data::ProjectType type, PeoplePipeline pipeline) {
        // A local is enough, because run() does not return normally before the coroutine that uses
        // it has ended.
        PeopleIdentificationServices services{
            &blocking, cache::FaceCropSources{&blocking, &previews, &crops}, std::move(pipeline)};
        run(identify_people(context, uid(7), type, services));
    }
    // Counts display and other crops together, which makes 2 right after SetUp.
    std::size_t cached() {
        return run(crops.display_keys()).size() + run(crops.other_keys()).size();
    }

    // Members are destroyed in reverse order, so the context goes before the database whose pool
    // it was made with.
    query::testing::TestDb db;
    base::ThreadPool pool{"people-test", 2};
    base::BlockingPool blocking{"people-blocking", 4};
    cache::AssetDataCache previews;
    cache::FaceCropCache crops;
    std::shared_ptr<ScanContext> context;
};

TEST_F(IdentifyPeopleTest, OnlyLocalProjectsWithTheFlagOnAreIdentified) {
    struct Case {
        const char* name;
        data::ProjectType type;
        bool flag;
        int runs;
    };
    const Case cases[] = {
        {"local with the flag", data::ProjectType::Local, true, 1},
        {"local without the flag", data::ProjectType::Local, false, 0},
        {"cloud", data::ProjectType::Cloud, true, 0},
        {"package", data::ProjectType::Package, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The context is shared by all cases, so the flags are set anew in each one. An empty set
        // turns the flag off.
        if (c.flag)
            context->flags.replace({FeatureFlag(FeatureFlagKind::FaceEmbeddingV2)});
        else
            context->flags.replace({});
        // A new stub and a new capture per case, so neither runs nor messages carry over.
        PipelineStub stub;
        base::log::ScopedCapture capture(Level::Info);
        identify(c.type, stub.returning(people::IdentificationOutcome{}));
        EXPECT_EQ(stub.state->runs, c.runs);
        // Completion is logged just when the pipeline ran. A project that is skipped must log
        // neither completion nor failure.
        EXPECT_EQ(capture->contains(kCompleted), c.runs == 1);
        EXPECT_FALSE(capture->contains(kFailed));
    }
}

TEST_F(IdentifyPeopleTest, SuccessClearsTheCropsAndPrefillsTheDisplayFaces) {
    // Set before the run so that the stub can see it. The stub still succeeds, so completion and
    // the clearing of the crops are expected even with the flag up.
    context->interrupted->store(true);
    PipelineStub stub;
    base::log::ScopedCapture capture(Level::Info);
    // faces without a row: their pre-population fails, which shows it ran for each
    identify(data::ProjectType::Local,
             stub.returning(people::IdentificationOutcome{3, {uid(41), uid(42)}}));
    EXPECT_EQ(stub.state->project, uid(7));
    EXPECT_TRUE(stub.state->saw_interrupted);  // the scan's own flag reaches the job

    bool logged = false;
    for (const auto& record : capture->records()) {
        if (record.message != kCompleted) continue;
        // The fields are compared as text, so the count of 3 identities is expected as "3".
        logged = record.level == Level::Info &&
                 field(record, "project_id") == uid(7).to_hyphenated() &&
                 field(record, "identity_count") == "3";
    }
    EXPECT_TRUE(logged);
    // Polled, because the pre-population may still be going when identify() returns. One failure
    // is expected for each of the two faces, and rfind with position 0 tests whether the message
    // begins with the prefix.
    EXPECT_TRUE(eventually([&] {
        std::size_t failures = 0;
        for (const auto& record : capture->records())
            if (record.message.rfind(kPrepopulationFailed, 0) == 0) ++failures;
        return failures == 2;
    }));
    // Checked after both failures are in, so it also shows that a failed pre-population leaves no
    // crop behind.
    EXPECT_EQ(cached(), 0u);
}

TEST_F(IdentifyPeopleTest, AnEmptyListOfDisplayFacesStillClearsTheCrops) {
    PipelineStub stub;
    base::log::ScopedCapture capture(Level::Info);
    // With no faces to prefill no pre-population can fail, so the absence of that message is
    // checked too.
    identify(data::ProjectType::Local, stub.returning(people::IdentificationOutcome{0, {}}));
    EXPECT_EQ(cached(), 0u);
    EXPECT_TRUE(capture->contains(Level::Info, kCompleted));
    EXPECT_FALSE(capture->contains(kPrepopulationFailed));
}

TEST_F(IdentifyPeopleTest, AFailedOrPanickedIdentificationLeavesTheCropsAlone) {
    struct Case {
        const char* name;
        PeoplePipeline pipeline;
        std::string warning;
    };
    PipelineStub stub;
    // The text of a returned error is appended to the warning. An exception's text is not expected
    // there: "index out of bounds" gives way to a fixed sentence.
    const Case cases[] = {
        {"an error", stub.returning(base::Error("Failed to persist identification result")),
         kFailed + "Failed to persist identification result"},
        {"a panic", stub.throwing(), kFailed + "People identification task panicked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::log::ScopedCapture capture(Level::Info);
        identify(data::ProjectType::Local, c.pipeline);
        EXPECT_TRUE(capture->contains(Level::Warn, c.warning));
        EXPECT_FALSE(capture->contains(kCompleted));
        // Both crops from SetUp are still there after each case, so the second case starts with
        // the same cache as the first.
        EXPECT_EQ(cached(), 2u);
    }
}

// The identification's phase reaches the clients as the people stage of the scan, from
// position 0 on, and nothing goes out while the scan is interrupted.
TEST_F(IdentifyPeopleTest, TheProgressPhaseIsReportedAsThePeopleStage) {
    db.project(7);
    base::StopSource shutdown;
    auto notifier = sse::SseNotifier::create(shutdown.token());
    // Subscribed before the first run, so that the opening event at position 0 is not missed.
    auto receiver = notifier->sender().subscribe();
    context->events = notifier;
    // Empties the receiver and keeps the events that carry people counts, as pairs of processed
    // and total. Because it drains, a second call returns just what was sent since the first.
    auto reported = [&] {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (auto r = receiver.try_recv(); r.ok(); r = receiver.try_recv()) {
            // Goes through the serialized document, so the attribute names are checked as the
            // clients receive them.
            const auto resource =
                nlohmann::json::parse(http::serialize_jsonapi_document(r->document))["data"];
            const auto& attributes = resource["attributes"];
            if (!attributes.contains("people_processed")) continue;
            out.emplace_back(attributes["people_processed"].get<std::uint64_t>(),
                             attributes["people_total"].get<std::uint64_t>());
        }
        return out;
    };

    PipelineStub stub;
    // A phase of 2 is one of 3 steps; the fourth step goes nowhere.
    identify(data::ProjectType::Local, stub.returning(people::IdentificationOutcome{}, 2, 4));
    using Counts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Starting the phase sends {0, 3}, and three advances send 1, 2 and 3 of 3. The fourth would
    // pass the total and sends nothing.
    EXPECT_EQ(reported(), (Counts{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

    // The pipeline makes the same calls as before, so the empty list comes from the flag and not
    // from a lack of progress.
    context->interrupted->store(true);
    identify(data::ProjectType::Local, stub.returning(people::IdentificationOutcome{}, 2, 4));
    EXPECT_EQ(reported(), Counts{});
}

}  // namespace
}  // namespace tavo::engine::scan
