/*
 * Checks that a flush publishes a shared counter's last count exactly when clients have not had it
 * yet. A test builds a slot through `shared`, flushes it, then compares the events read by `sent`
 * with the counter's own fields. Publishing needs a pooled connection, so holding the last idle
 * one is how a test makes a count miss the clients. Reading empties the receiver, so the order of
 * flushes and `sent` calls decides which events a check sees.
 */
#include "engine/scan/phase_flush.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::phase_flush_test {
namespace {

using query::testing::TestDb;
using query::testing::uid;
using json = nlohmann::json;

db::DbPoolOptions quick_pool() {
    auto options = TestDb::small_pool();
    options.pool.connection_timeout = std::chrono::milliseconds(200);
    return options;
}

// The counter's state as the flush leaves it.
struct Fields {
    std::uint64_t processed = 0;
    // None until a publication is first tried, while last_reported stays none until one succeeds;
    // the two differ after a skipped or failed report.
    std::optional<std::uint64_t> last_attempted;
    std::optional<std::uint64_t> last_reported;
};

class PhaseFlushTest : public ::testing::Test {
  protected:
    // Members initialise in declaration order, so `shutdown` must stay declared before `notifier`,
    // whose creation takes its token.
    PhaseFlushTest() : db(quick_pool()), notifier(sse::SseNotifier::create(shutdown.token())) {
        receiver = notifier->sender().subscribe();
        db.project(1);
    }

    // A slot with a counter of `total` that `setup` brought to its state (none: an empty
    // slot); what the setup sent is not kept.
    using Setup = std::function<void(ProjectProgressCounter&)>;
    SharedPhaseProgress shared(std::uint64_t total, const Setup& setup, int project = 1) {
        auto slot = std::make_shared<SharedPhaseProgressSlot>();
        if (setup) {
            slot->counter.emplace(db.pool(), notifier, uid(project), ProgressStage::Duplicates,
                                  total);
            setup(*slot->counter);
        }
        (void)sent();
        return slot;
    }
    // A count offered while no connection is idle: attempted, not published.
    void skipped(ProjectProgressCounter& counter, std::uint64_t count) {
        // Holds the pool's last free connection until the function returns, so the update finds
        // none but a later flush can. A failed assertion leaves only this helper, not the calling
        // test.
        auto held = db.pool().try_get();
        ASSERT_TRUE(held.has_value());
        counter.update(count);
    }

    // The (processed, total) pairs of the duplicate-stage events sent since the last call.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (auto r = receiver.try_recv(); r.ok(); r = receiver.try_recv()) {
            EXPECT_EQ((*r).name, "project_status_changed");
            // Goes through the serialised document, so the names and nesting that clients receive
            // are checked too. Both attributes must be present, since operator[] on a const json
            // object cannot insert a missing key.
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
        std::uint64_t total;
        Setup setup;
        Sent published;
        std::optional<Fields> after;  // none: an empty slot
    };
    const std::vector<Case> cases = {
        {"an empty slot", 0, nullptr, {}, std::nullopt},
        {"nothing counted yet",
         1000,
         [](ProjectProgressCounter&) {},
         {},
         Fields{0, std::nullopt, std::nullopt}},
        {"the count is out already",
         1000,
         [](ProjectProgressCounter& c) { c.update(990); },
         {},
         Fields{990, 990, 990}},
        {"the last step's rest goes out with the total",
         1000,
         [](ProjectProgressCounter& c) {
             // With a total of 1000 one step is 10: 990 opens step 99 and goes out, while 997 / 10
             // is still 99 and is left for the flush.
             c.update(990);
             c.update(997);  // the same step: not attempted
         },
         {{997, 1000}},
         Fields{997, 997, 997}},
        {"an ordinary count that found no idle connection",
         250,
         [this](ProjectProgressCounter& c) {
             c.update(3);
             skipped(c, 5);
         },
         {{5, 250}},
         Fields{5, 5, 5}},
        {"only last_reported stops a flush, never last_attempted",
         100,
         [this](ProjectProgressCounter& c) { skipped(c, 40); },
         {{40, 100}},
         Fields{40, 40, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto slot = shared(c.total, c.setup);
        const FlushSharedPhaseProgress flush(slot);
        auto done = flush();
        EXPECT_EQ(sent(), c.published);
        // try_recv does not wait, so this passes only if the result is there already. True means
        // that this flush sent an event.
        if (slot->counter) {
            // The counter's reports run on the flushing thread: done at once.
            auto got = done.try_recv();
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, !c.published.empty());
        }
        ASSERT_EQ(slot->counter.has_value(), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(slot->counter->processed, c.after->processed);
            EXPECT_EQ(slot->counter->total, c.total);
            EXPECT_EQ(slot->counter->last_attempted, c.after->last_attempted);
            EXPECT_EQ(slot->counter->last_reported(), c.after->last_reported);
        }
        // A second flush finds the count published.
        flush();
        EXPECT_EQ(sent(), Sent{});
    }
}

TEST_F(PhaseFlushTest, AFailedPublicationIsLeftForTheNextFlush) {
    // The project's row is gone: no count can be published.
    auto slot = shared(1000, [](ProjectProgressCounter& c) { c.update(997); }, 9);
    const FlushSharedPhaseProgress flush(slot);
    flush();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(slot->counter->last_reported(), std::nullopt);
    EXPECT_EQ(slot->counter->last_attempted, 997u);

    // Once the project can be read, the next flush publishes it.
    db.project(9);
    flush();
    EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{997, 1000}}));
    EXPECT_EQ(slot->counter->last_reported(), 997u);
}

TEST_F(PhaseFlushTest, TheLockIsTakenAfterAHolderThatThrew) {
    // 3 goes out during the setup and is dropped by `shared`; 4 finds no connection, so it is the
    // one count left for the flush.
    auto slot = shared(10, [this](ProjectProgressCounter& c) {
        c.update(3);
        skipped(c, 4);
    });
    try {
        // The guard unlocks while the exception unwinds, before the handler runs. Were the mutex
        // still held, the flush below would block.
        const std::lock_guard lock(slot->mu);
        throw std::runtime_error("a counting task failed");
    } catch (const std::runtime_error&) {
    }
    const FlushSharedPhaseProgress flush(slot);
    flush();
    EXPECT_EQ(sent(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 10}}));
    // And released again at the end.
    ASSERT_TRUE(slot->mu.try_lock());
    // try_lock made this thread the owner, and a mutex must not be destroyed while it is locked.
    slot->mu.unlock();
}

}  // namespace
}  // namespace tavo::engine::scan::phase_flush_test
