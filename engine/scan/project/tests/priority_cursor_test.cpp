#include "engine/scan/project/priority_cursor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"
#include "features/active_asset_priority.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using data::AssetStatus;
using testing::photo;
using testing::uid;

template <typename T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, std::move(work), [&](const std::exception_ptr& e, T value) {
        if (e) std::rethrow_exception(e);
        result = std::move(value);
    });
    io.run();
    return std::move(*result);
}

void run(asio::awaitable<void> work) {
    asio::io_context io;
    asio::co_spawn(io, std::move(work), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

TEST(PriorityCursorOrderTest, ZigZagAndWindowVisitPositionsInTheirFixedOrder) {
    struct Case {
        std::size_t cursor, n;
        std::vector<std::size_t> zig_zag, window;
    };
    const std::vector<Case> cases = {
        {2, 5, {2, 3, 1, 4, 0}, {2, 3, 1, 4, 0}},
        {0, 4, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {3, 4, {3, 2, 1, 0}, {3, 2, 1, 0}},
        {5, 12, {5, 6, 4, 7, 3, 8, 2, 9, 1, 10, 0, 11}, {5, 6, 4, 7, 8, 3, 9, 10, 2}},
        {0, 0, {}, {}},
        // A cursor past the end (the list shrank): the window skips c, the walk goes down.
        {4, 3, {2, 1, 0}, {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cursor " << c.cursor << " of " << c.n);
        EXPECT_EQ(zig_zag_order(c.cursor, c.n), c.zig_zag);
        EXPECT_EQ(priority_window(c.cursor, c.n), c.window);
    }
}

TEST(PriorityCursorOrderTest, BreadthFirstTakesMissingMetadataBeforeDeeperStages) {
    // Photo 1 only lacks its face assessments; photo 4 lacks metadata.
    std::vector<data::AssetGroup> groups = {photo(1, AssetStatus::METADATA_AND_FACES_FOUND),
                                            photo(2, AssetStatus::METADATAREAD), photo(3),
                                            photo(4)};
    std::vector<data::Asset> sorted;
    for (const auto& g : groups) sorted.push_back(g.asset);
    auto queues = StageQueues::build(groups);
    queues.rank_by(sorted);
    std::vector<base::Uuid> taken;
    while (auto group = find_incomplete_asset(queues, 0)) taken.push_back(group->asset.id);
    EXPECT_EQ(taken, (std::vector<base::Uuid>{uid(3), uid(4), uid(2), uid(1)}));

    EXPECT_EQ(next_stage_target(AssetStatus::UNDEFINED), AssetStatus::METADATAREAD);
    EXPECT_EQ(next_stage_target(AssetStatus::METADATAREAD), AssetStatus::METADATA_AND_FACES_FOUND);
    EXPECT_EQ(next_stage_target(AssetStatus::METADATA_AND_FACES_FOUND), AssetStatus::COMPLETE);
}

TEST(PriorityCursorOrderTest, TheNearestQueuedPhotoIsTheOneTheZigZagWalkMeetsFirst) {
    using Stage = StageQueues::Stage;
    const std::vector<std::pair<Stage, AssetStatus>> stages = {
        {Stage::Metadata, AssetStatus::UNDEFINED},
        {Stage::Subjects, AssetStatus::METADATAREAD},
        {Stage::Faces, AssetStatus::METADATA_AND_FACES_FOUND}};
    // The photos ranked 0..n-1 are photos 1..n; `queued` lists the ranks in each stage's
    // queue, as the scan leaves them in the middle: gaps, ties on both sides, runs at the ends.
    struct Case {
        std::size_t n;
        std::vector<std::size_t> metadata, subjects, faces;
    };
    const std::vector<Case> cases = {
        {1, {0}, {}, {}},
        {6, {0, 5}, {1, 4}, {2, 3}},
        {9, {2, 6}, {0}, {8}},  // 4 lies between 2 and 6: the later one wins the tie
        {10, {}, {3, 4, 5, 9}, {0, 1}},
        {12, {11}, {0, 6}, {7}},
    };
    for (const auto& c : cases) {
        std::vector<data::AssetGroup> groups;
        std::vector<data::Asset> order;
        for (std::size_t rank = 0; rank < c.n; ++rank) {
            AssetStatus status = AssetStatus::COMPLETE;
            const auto holds = [rank](const std::vector<std::size_t>& ranks) {
                return std::find(ranks.begin(), ranks.end(), rank) != ranks.end();
            };
            if (holds(c.metadata)) status = AssetStatus::UNDEFINED;
            if (holds(c.subjects)) status = AssetStatus::METADATAREAD;
            if (holds(c.faces)) status = AssetStatus::METADATA_AND_FACES_FOUND;
            groups.push_back(photo(static_cast<int>(rank) + 1, status));
            order.push_back(groups.back().asset);
        }
        auto queues = StageQueues::build(groups);
        queues.rank_by(order);
        // Cursors inside the list and past its end (the list shrank).
        for (std::size_t cursor = 0; cursor <= c.n + 1; ++cursor) {
            for (const auto& [stage, status] : stages) {
                SCOPED_TRACE(::testing::Message() << c.n << " photos, cursor " << cursor
                                                  << ", stage " << static_cast<int>(stage));
                std::optional<base::Uuid> walked;
                for (const auto rank : zig_zag_order(cursor, c.n)) {
                    const auto& id = order[rank].id;
                    const bool in_stage = stage == Stage::Metadata ? queues.needs_metadata(id)
                                          : stage == Stage::Subjects
                                              ? queues.needs_subjects(id)
                                              : queues.needs_face_assessment(id);
                    if (in_stage) {
                        walked = id;
                        break;
                    }
                }
                EXPECT_EQ(queues.nearest(stage, cursor), walked);
            }
        }
    }

    // Taking, moving and re-queuing keep the ranks right, and an unranked photo is never
    // the nearest though it is queued.
    std::vector<data::AssetGroup> groups = {photo(1), photo(2), photo(3)};
    std::vector<data::Asset> order;
    for (const auto& g : groups) order.push_back(g.asset);
    auto queues = StageQueues::build(groups);
    queues.rank_by(order);
    ASSERT_TRUE(queues.insert(photo(9)).ok());
    EXPECT_EQ(queues.nearest(Stage::Metadata, 1), uid(2));
    ASSERT_TRUE(queues.take(uid(2)).has_value());
    EXPECT_EQ(queues.nearest(Stage::Metadata, 1), uid(3));
    ASSERT_TRUE(queues.insert(photo(3, AssetStatus::METADATAREAD)).ok());
    EXPECT_EQ(queues.nearest(Stage::Metadata, 1), uid(1));
    EXPECT_EQ(queues.nearest(Stage::Subjects, 0), uid(3));
    ASSERT_TRUE(queues.take(uid(1)).has_value());
    EXPECT_EQ(queues.nearest(Stage::Metadata, 1), std::nullopt);
    EXPECT_TRUE(queues.holds(uid(9)));
    // A photo ranked after it was queued is found from then on; a second rank changes nothing.
    queues.rank_last(uid(9));
    queues.rank_last(uid(1));
    EXPECT_EQ(queues.rank_of(uid(9)), 3u);
    EXPECT_EQ(queues.rank_of(uid(1)), 0u);
    EXPECT_EQ(queues.nearest(Stage::Metadata, 0), uid(9));
    // A new order forgets the old ranks.
    queues.rank_by(std::vector<data::Asset>{order[2]});
    EXPECT_EQ(queues.nearest(Stage::Metadata, 0), std::nullopt);
    EXPECT_EQ(queues.nearest(Stage::Subjects, 5), uid(3));
}

// A cursor over photos 1..n (sorted by file name), with the test's priority and order.
class ScanCursorTest : public ::testing::Test {
  protected:
    ScanCursorTest() {
        auto [tx, rx] = base::watch::channel<ScanOrder>(ScanOrder{});
        order_tx.emplace(std::move(tx));
        order_rx.emplace(std::move(rx));
    }

    ScanCursor make(const std::vector<data::AssetGroup>& list,
                    std::vector<base::Uuid> sample = {}) {
        groups = list;
        queues = StageQueues::build(groups);
        return ScanCursor(groups, queues, *order_rx, priority, std::move(sample), models_ready,
                          true);
    }
    void set_active(int n, std::vector<base::Uuid> window = {}) {
        run(priority->set_active_asset(uid(n), std::move(window), ++seq));
    }
    // The photo and target of each pick until none is left.
    std::vector<std::pair<base::Uuid, AssetStatus>> picks(ScanCursor& cursor, std::size_t limit) {
        std::vector<std::pair<base::Uuid, AssetStatus>> out;
        while (out.size() < limit) {
            auto trip = run(cursor.find_next_asset());
            if (!trip) break;
            out.emplace_back(trip->job.asset_id, trip->job.target);
        }
        return out;
    }

    std::vector<data::AssetGroup> groups;
    StageQueues queues;
    std::optional<base::watch::Sender<ScanOrder>> order_tx;
    std::optional<base::watch::Receiver<ScanOrder>> order_rx;
    std::shared_ptr<features::ActiveAssetPriority> priority =
        std::make_shared<features::ActiveAssetPriority>();
    std::shared_ptr<std::atomic<bool>> models_ready = std::make_shared<std::atomic<bool>>(true);
    std::uint64_t seq = 0;
};

std::vector<data::AssetGroup> fresh(int n) {
    std::vector<data::AssetGroup> out;
    for (int i = 1; i <= n; ++i) out.push_back(photo(i));
    return out;
}

TEST_F(ScanCursorTest, TheWindowAroundTheActivePhotoGoesFirstThenBreadthFirst) {
    set_active(3);  // position 2 of 5
    auto cursor = make(fresh(5));
    const auto got = picks(cursor, 10);
    using P = std::pair<base::Uuid, AssetStatus>;
    EXPECT_EQ(got, (std::vector<P>{{uid(3), AssetStatus::COMPLETE},
                                   {uid(4), AssetStatus::COMPLETE},
                                   {uid(2), AssetStatus::COMPLETE},
                                   {uid(5), AssetStatus::COMPLETE},
                                   {uid(1), AssetStatus::COMPLETE}}));
    EXPECT_EQ(cursor.cursor(), 2u);
}

TEST_F(ScanCursorTest, AwayFromTheWindowPhotosGoOneStagePerTrip) {
    set_active(1);
    auto list = fresh(12);
    list[11].asset.status = AssetStatus::METADATAREAD;  // photo 12
    auto cursor = make(list);
    const auto got = picks(cursor, 20);
    ASSERT_EQ(got.size(), 12u);
    // Positions 0..5 are the window (c, c+1, c+2, c+3, c+4, c+5; nothing below 0).
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].second, AssetStatus::COMPLETE) << i;
    // Then breadth first: metadata for 7..11 before the subjects of 12.
    for (std::size_t i = 6; i < 11; ++i) {
        EXPECT_EQ(got[i].first, uid(static_cast<int>(i) + 1));
        EXPECT_EQ(got[i].second, AssetStatus::METADATAREAD);
    }
    EXPECT_EQ(got[11], std::make_pair(uid(12), AssetStatus::METADATA_AND_FACES_FOUND));
}

TEST_F(ScanCursorTest, TheClientWindowListTakesOnlyPhotosLackingMetadataOrSubjects) {
    set_active(1, {uid(20), uid(15), uid(14)});
    auto list = fresh(20);
    list[19].asset.status = AssetStatus::METADATA_AND_FACES_FOUND;  // 20 lacks faces only
    auto cursor = make(list);
    const auto got = picks(cursor, 7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[6], std::make_pair(uid(15), AssetStatus::METADATA_AND_FACES_FOUND));
    // The window list yields only 15 and 14; then breadth first from the cursor.
    EXPECT_EQ(picks(cursor, 1).front(),
              std::make_pair(uid(14), AssetStatus::METADATA_AND_FACES_FOUND));
    EXPECT_EQ(picks(cursor, 1).front(), std::make_pair(uid(7), AssetStatus::METADATAREAD));
}

TEST_F(ScanCursorTest, MetadataRushWhileModelsLoadAndEveryThirdPickASampleOnceReady) {
    models_ready->store(false);
    set_active(5);
    auto cursor = make(fresh(8), {uid(8), uid(1)});
    // Sample turns included, only metadata, nearest the cursor first.
    const auto rush = picks(cursor, 3);
    using P = std::pair<base::Uuid, AssetStatus>;
    EXPECT_EQ(rush, (std::vector<P>{{uid(5), AssetStatus::METADATAREAD},
                                    {uid(6), AssetStatus::METADATAREAD},
                                    {uid(4), AssetStatus::METADATAREAD}}));
    models_ready->store(true);
    // Picks 4, 5: the window (positions 6, 7); pick 6 is a sample turn: the first queued
    // sample photo in the sample's own order (8 is gone), where the window had photo 3.
    const auto ready = picks(cursor, 3);
    EXPECT_EQ(ready, (std::vector<P>{{uid(7), AssetStatus::COMPLETE},
                                     {uid(8), AssetStatus::COMPLETE},
                                     {uid(1), AssetStatus::COMPLETE}}));
    EXPECT_EQ(cursor.pick_count(), 6u);
}

TEST_F(ScanCursorTest, TripsCarryTheSampleFlagAndThePreviewsSetting) {
    auto cursor = make(fresh(2), {uid(2)});
    auto first = run(cursor.find_next_asset());
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->job.sample_member);
    EXPECT_TRUE(first->job.generate_previews);
    auto second = run(cursor.find_next_asset());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->job.sample_member);
    EXPECT_EQ(second->job.group.asset.path, "/shoot/IMG_0002");
    EXPECT_FALSE(run(cursor.find_next_asset()).has_value());
}

TEST_F(ScanCursorTest, TheCursorFollowsTheActivePhotoAndTheSortOrder) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    auto list = fresh(4);
    list[0].asset.path = "/shoot/d";
    list[1].asset.path = "/shoot/c";
    list[2].asset.path = "/shoot/b";
    list[3].asset.path = "/shoot/a";
    auto cursor = make(list);  // a(4) b(3) c(2) d(1)
    run(cursor.update_cursor());
    EXPECT_EQ(cursor.cursor(), 0u);  // no active photo: unchanged

    set_active(2);
    run(cursor.update_cursor());
    EXPECT_EQ(cursor.cursor(), 2u);
    EXPECT_TRUE(logs->contains(
        "Changed priority cursor to asset 02020202-0202-0202-0202-020202020202 at position 2"));

    // A new order is applied before the lookup.
    order_tx->send(ScanOrder{SortField::Filename, true});
    run(cursor.update_cursor());
    EXPECT_EQ(cursor.cursor(), 1u);  // d c b a
    EXPECT_EQ(cursor.sorted().front().id, uid(1));

    set_active(99);  // another project's photo
    run(cursor.update_cursor());
    EXPECT_EQ(cursor.cursor(), 0u);
}

TEST_F(ScanCursorTest, AChoiceWaitsWhileThePriorityPermitIsHeld) {
    auto cursor = make(fresh(3));
    asio::io_context io;
    std::optional<features::AsyncMutexGuard> held;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { held = co_await priority->acquire_priority_permit(); },
        asio::detached);
    io.run();
    io.restart();
    // A report that names photo 3 waits for the permit first; the choice that comes after
    // it must see it, never the state before it.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<base::Uuid> none;
            co_await priority->set_active_asset(uid(3), std::move(none), 1);
        },
        asio::detached);
    std::optional<std::optional<ChosenTrip>> chosen;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { chosen = co_await cursor.find_next_asset(); },
        asio::detached);
    io.poll();
    EXPECT_FALSE(chosen.has_value());
    held.reset();
    io.restart();
    io.run();
    ASSERT_TRUE(chosen.has_value() && chosen->has_value());
    EXPECT_EQ((*chosen)->job.asset_id, uid(3));
}

}  // namespace
}  // namespace tavo::engine::scan::project
