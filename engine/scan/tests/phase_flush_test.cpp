#include "engine/scan/phase_flush.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan {
namespace {

using query::testing::TestDb;
using query::testing::uid;
using json = nlohmann::json;

db::DbPoolOptions quick_pool() {
    auto options = TestDb::small_pool();
    options.pool.connection_timeout = std::chrono::milliseconds(200);
    return options;
}

// The counter's fields as a case sets them up and as the flush leaves them.
struct Fields {
    std::uint64_t total = 0;
    std::uint64_t processed = 0;
    std::optional<std::uint64_t> last_attempted;
    std::optional<std::uint64_t> last_reported;
    std::optional<std::uint64_t> reported_before_attempt;
};

class PhaseFlushTest : public ::testing::Test {
  protected:
    PhaseFlushTest() : db(quick_pool()), notifier(sse::SseNotifier::create(shutdown.token())) {
        receiver = notifier->sender().subscribe();
        db.project(1);
    }

    SharedPhaseProgress shared(std::optional<Fields> fields, int project = 1) {
        auto slot = std::make_shared<SharedPhaseProgressSlot>();
        if (fields) {
            slot->counter.emplace(db.pool(), notifier, uid(project), ProgressStage::Duplicates,
                                  fields->total);
            slot->counter->processed = fields->processed;
            slot->counter->last_attempted = fields->last_attempted;
            slot->counter->last_reported = fields->last_reported;
            slot->counter->reported_before_attempt = fields->reported_before_attempt;
        }
        return slot;
    }

    // The (processed, total) pairs of the duplicate-stage events sent since the last call.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (auto r = receiver.try_recv(); r.ok(); r = receiver.try_recv()) {
            EXPECT_EQ((*r).name, "project_status_changed");
            const json attributes =
                json::parse(http::serialize_jsonapi_document(r->document))["data"]["attributes"];
            out.emplace_back(attributes["duplicates_processed"].get<std::uint64_t>(),
                             attributes["duplicates_total"].get<std::uint64_t>());
        }
        return out;
    }

    TestDb db;
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> receiver;
};

TEST_F(PhaseFlushTest, PublishesTheReachedCountUnlessItIsOutAlready) {
    using Sent = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        const char* label;
        std::optional<Fields> before;
        Sent published;
        std::optional<Fields> after;  // none: as before
    };
    const std::vector<Case> cases = {
        {"an empty slot", std::nullopt, {}, std::nullopt},
        {"nothing counted yet",
         Fields{1000, 0, std::nullopt, std::nullopt, std::nullopt},
         {},
         std::nullopt},
        {"the count is out already", Fields{1000, 990, 990, 990, 980}, {}, std::nullopt},
        {"the last step's rest goes out with the total",
         Fields{1000, 997, 990, 990, 980},
         {{997, 1000}},
         Fields{1000, 997, 997, 997, 990}},
        {"an ordinary count that found no idle connection",
         Fields{250, 5, 5, 3, 3},
         {{5, 250}},
         Fields{250, 5, 5, 5, 3}},
        {"only last_reported stops a flush, never last_attempted",
         Fields{100, 40, 40, std::nullopt, std::nullopt},
         {{40, 100}},
         Fields{100, 40, 40, 40, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto slot = shared(c.before);
        const FlushSharedPhaseProgress flush(slot);
        flush();
        EXPECT_EQ(sent(), c.published);
        const std::optional<Fields> want = c.after ? c.after : c.before;
        ASSERT_EQ(slot->counter.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(slot->counter->processed, want->processed);
            EXPECT_EQ(slot->counter->total, want->total);
            EXPECT_EQ(slot->counter->last_attempted, want->last_attempted);
            EXPECT_EQ(slot->counter->last_reported, want->last_reported);
            EXPECT_EQ(slot->counter->reported_before_attempt, want->reported_before_attempt);
        }
        // A second flush finds the count published.
        flush();
        EXPECT_EQ(sent(), Sent{});
    }
}

TEST_F(PhaseFlushTest, AFailedPublicationIsLeftForTheNextFlush) {
    // The project's row is gone: the count cannot be published.
    auto slot = shared(Fields{1000, 997, 990, 990, 980}, 9);
    const FlushSharedPhaseProgress flush(slot);
    flush();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(slot->counter->last_reported, 990u);
    EXPECT_EQ(slot->counter->last_attempted, 997u);

    // Once the project can be read, the next flush publishes it.
    db.project(9);
    flush();
    EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{997, 1000}}));
    EXPECT_EQ(slot->counter->last_reported, 997u);
}

TEST_F(PhaseFlushTest, TheLockIsTakenAfterAHolderThatThrew) {
    auto slot = shared(Fields{10, 4, 3, 3, 2});
    try {
        const std::lock_guard lock(slot->mu);
        throw std::runtime_error("a counting task failed");
    } catch (const std::runtime_error&) {
    }
    const FlushSharedPhaseProgress flush(slot);
    flush();
    EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 10}}));
    // And released again at the end.
    ASSERT_TRUE(slot->mu.try_lock());
    slot->mu.unlock();
}

}  // namespace
}  // namespace tavo::engine::scan
