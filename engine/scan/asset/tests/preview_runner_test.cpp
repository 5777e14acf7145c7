#include "engine/scan/asset/preview_runner.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "engine/scan/asset/tests/preview_test_support.hpp"

namespace tavo::engine::scan::asset {
namespace {

namespace asio = boost::asio;
using testing::run_sync;

TEST(WorkingSetOrderTest, NearestFirstAlternatingBeforeAndAfter) {
    struct Case {
        std::size_t count, active;
        std::vector<std::size_t> expected;
    };
    auto range = [](std::size_t from, std::size_t to) {  // [from, to)
        std::vector<std::size_t> v;
        for (std::size_t i = from; i < to; ++i) v.push_back(i);
        return v;
    };
    std::vector<std::size_t> last;
    for (std::size_t i = 0; i < 20; ++i) last.push_back(29 - i);
    std::vector<std::size_t> two_before{2, 1, 3, 0, 4};
    for (std::size_t i = 5; i < 20; ++i) two_before.push_back(i);
    const std::vector<Case> cases{
        {30, 0, range(0, 20)},  // the first photo
        {30, 29, last},         // the last photo: itself and the 19 before
        {30, 2, two_before},    // two before, many after
        {30, 15, {15, 14, 16, 13, 17, 12, 18, 11, 19, 10, 20, 9, 21, 8, 22, 7, 23, 6, 24, 5}},
        {5, 2, {2, 1, 3, 0, 4}},  // fewer than 20: all of them
        {1, 0, {0}},
        {0, 0, {}},
        {3, 3, {}},  // not in the list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " photos, active " << c.active);
        EXPECT_EQ(working_set_order(c.count, c.active), c.expected);
    }
}

base::Uuid asset_id(int n) { return query::testing::uid(n); }
base::Uuid project_id(int n) { return query::testing::uid(200 + n); }

// Project 1 holds photos A00..A29 (asset id n for An, with its one file An.dng; `count` of
// them once more were added), stored in a scrambled order; project 2 cannot be loaded.
std::vector<data::AssetGroup> project_one(int count = 30) {
    std::vector<data::AssetGroup> groups;
    for (int n = 0; n < count; ++n) {
        data::AssetGroup g;
        g.asset.id = asset_id(n);
        g.asset.project_id = project_id(1);
        g.asset.path = fmt::format("/p/A{:02}", n);
        data::File file;
        file.id = query::testing::uid(100 + n);
        file.asset_id = g.asset.id;
        file.path = g.asset.path + ".dng";
        g.files.push_back(std::move(file));
        groups.push_back(std::move(g));
    }
    std::shuffle(groups.begin(), groups.end(), std::mt19937(7));
    return groups;
}

// The listed photos of `stored` in its own order, as the database gives them.
std::vector<data::AssetGroup> groups_of(std::vector<data::AssetGroup> stored,
                                        const std::vector<base::Uuid>& ids) {
    std::erase_if(stored, [&](const data::AssetGroup& g) {
        return std::find(ids.begin(), ids.end(), g.asset.id) == ids.end();
    });
    return stored;
}

int photo_number(const base::Uuid& id) {
    for (int n = 0; n < 40; ++n)
        if (asset_id(n) == id) return n;
    return -1;
}

// Drives a runner with hints and sort changes that the test queues before it starts and
// while it renders, recording the photos it renders until `renders` of them are done.
// The photos are read from a store the steps change: photos are added, removed, rated,
// or can no longer be read.
struct Harness {
    struct Step {  // what happens while the n-th render runs (0-based)
        std::optional<ScanOrder> order;
        std::optional<PreviewHint> hint;
        bool fail = false;
        std::optional<int> photos;  // the project now holds this many photos
        std::set<int> removed;      // these photos are gone from the project
        std::optional<int> rating;  // every photo now has this rating
    };

    std::set<int> unreadable;              // a load of photos that names one of these fails
    std::vector<data::AssetGroup> groups;  // the rendered photos as they were handed over

    std::vector<int> run(const std::vector<PreviewHint>& queued,
                         std::optional<ScanOrder> order_before, std::size_t renders,
                         std::map<std::size_t, Step> steps = {}, std::string* ended = nullptr) {
        auto [hint_tx, hint_rx] = base::mpsc::unbounded<PreviewHint>();
        auto [order_tx, order_rx] = base::watch::channel<ScanOrder>(ScanOrder{});
        std::optional<base::mpsc::Sender<PreviewHint>> sender(std::move(hint_tx));
        for (const auto& h : queued) EXPECT_EQ(sender->try_send(h), base::SendStatus::Sent);
        if (order_before) order_tx.send(*order_before);

        std::vector<int> rendered;
        PreviewRunnerServices services;
        int photos = 30;
        std::set<int> removed;
        std::optional<int> rating;
        const auto stored = [&] {
            auto groups = project_one(photos);
            std::erase_if(groups, [&](const data::AssetGroup& g) {
                return removed.contains(photo_number(g.asset.id));
            });
            for (auto& g : groups) g.asset.rating = rating;
            return groups;
        };
        services.load_project = [&](base::Uuid project)
            -> asio::awaitable<base::Result<std::vector<data::AssetGroup>>> {
            if (project == project_id(1)) co_return stored();
            co_return base::Error("no connection");
        };
        services.load_groups = [&](std::vector<base::Uuid> ids)
            -> asio::awaitable<base::Result<std::vector<data::AssetGroup>>> {
            for (const auto& id : ids)
                if (unreadable.contains(photo_number(id))) co_return base::Error("disk I/O error");
            co_return groups_of(stored(), ids);
        };
        services.generate = [&](data::AssetGroup group) -> asio::awaitable<base::Result<void>> {
            const std::size_t index = rendered.size();
            rendered.push_back(photo_number(group.asset.id));
            groups.push_back(std::move(group));
            const auto step = steps.find(index);
            if (step != steps.end()) {
                if (step->second.photos) photos = *step->second.photos;
                removed.insert(step->second.removed.begin(), step->second.removed.end());
                if (step->second.rating) rating = step->second.rating;
                if (step->second.order) order_tx.send(*step->second.order);
                if (step->second.hint) (void)sender->try_send(*step->second.hint);
            }
            // Enough: with no sender left the runner ends at its next wait.
            if (rendered.size() == renders) sender.reset();
            if (step != steps.end() && step->second.fail) co_return base::Error("render failed");
            co_return base::Result<void>();
        };
        const base::Error end =
            run_sync(preview_runner(std::move(hint_rx), order_rx, std::move(services)));
        if (ended != nullptr) *ended = end.message();
        return rendered;
    }
};

TEST(PreviewRunnerTest, RendersTheWorkingSetOfTheLastHintOfABurst) {
    const ScanOrder descending{SortField::Filename, true};
    struct Case {
        const char* what;
        std::vector<PreviewHint> queued;
        std::optional<ScanOrder> order_before;
        std::vector<int> expected;
    };
    const std::vector<Case> cases{
        {"one hint", {{asset_id(5), project_id(1)}}, std::nullopt, {5, 4, 6, 3}},
        {"the last of a burst wins",
         {{asset_id(5), project_id(1)}, {asset_id(25), project_id(1)}},
         std::nullopt,
         {25, 24, 26, 23}},
        {"a photo not in the list changes nothing",
         {{asset_id(5), project_id(1)}, {asset_id(77), project_id(1)}},
         std::nullopt,
         {5, 4, 6, 3}},
        {"a project that cannot be loaded changes nothing",
         {{asset_id(5), project_id(1)}, {asset_id(77), project_id(2)}},
         std::nullopt,
         {5, 4, 6, 3}},
        // Taken before the hints, so the hint's working set follows the new order.
        {"a sort change queued with the hints goes first",
         {{asset_id(5), project_id(1)}},
         descending,
         {5, 6, 4, 7}},
        {"the first photo", {{asset_id(0), project_id(1)}}, std::nullopt, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string ended;
        EXPECT_EQ(Harness{}.run(c.queued, c.order_before, 4, {}, &ended), c.expected);
        EXPECT_EQ(ended, "Preview_runner channel closed");
    }
}

// The working set's photos are read by id when the set is made and handed over whole,
// nearest first, whatever order the database gives them in.
TEST(PreviewRunnerTest, TheWorkingSetsPhotosAreReadWhenTheSetIsMade) {
    using Step = Harness::Step;
    const PreviewHint at25{asset_id(25), project_id(1)};
    struct Case {
        const char* what;
        std::vector<PreviewHint> queued;
        std::set<int> unreadable;
        Step during_first;  // what happens while the first photo renders
        std::vector<int> expected;
        std::vector<std::optional<std::int32_t>> ratings{};  // none: every photo unrated
    };
    // Photo 4 is already queued when the hint naming 25 comes, so it is rendered first.
    const std::vector<Case> cases{
        {"nearest first", {{asset_id(5), project_id(1)}}, {}, {}, {5, 4, 6, 3, 7, 2}},
        {"a photo removed since the list was loaded is skipped",
         {{asset_id(5), project_id(1)}},
         {},
         {.hint = at25, .removed = {24, 26}},
         {5, 4, 25, 23, 27}},
        {"so is the viewed photo itself",
         {{asset_id(5), project_id(1)}},
         {},
         {.hint = at25, .removed = {25}},
         {5, 4, 24, 26, 23}},
        {"a photo changed since the list was loaded is handed over as it is now",
         {{asset_id(5), project_id(1)}},
         {},
         {.hint = at25, .rating = 3},
         {5, 4, 25, 24},
         {std::nullopt, std::nullopt, 3, 3}},
        {"photos that cannot be read keep the working set there is",
         {{asset_id(5), project_id(1)}},
         {29},
         {.hint = at25},
         {5, 4, 6, 3}},
        {"also for the last hint of a burst",
         {{asset_id(5), project_id(1)}, {asset_id(28), project_id(1)}},
         {29},
         {},
         {5, 4, 6, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness harness;
        harness.unreadable = c.unreadable;
        EXPECT_EQ(harness.run(c.queued, std::nullopt, c.expected.size(), {{0, c.during_first}}),
                  c.expected);
        std::vector<std::optional<std::int32_t>> ratings;
        for (const auto& g : harness.groups) {
            const int n = photo_number(g.asset.id);
            EXPECT_EQ(g.asset.path, fmt::format("/p/A{:02}", n));
            ASSERT_EQ(g.files.size(), 1u);
            EXPECT_EQ(g.files[0].asset_id, g.asset.id);
            EXPECT_EQ(g.files[0].path, fmt::format("/p/A{:02}.dng", n));
            ratings.push_back(g.asset.rating);
        }
        EXPECT_EQ(ratings, c.ratings.empty() ? decltype(ratings)(c.expected.size()) : c.ratings);
    }
}

TEST(PreviewRunnerTest, NothingIsRenderedWithoutAHint) {
    auto [hint_tx, hint_rx] = base::mpsc::unbounded<PreviewHint>();
    auto [order_tx, order_rx] = base::watch::channel<ScanOrder>(ScanOrder{});
    bool generated = false;
    PreviewRunnerServices services;
    services.load_project =
        [](base::Uuid) -> asio::awaitable<base::Result<std::vector<data::AssetGroup>>> {
        co_return project_one();
    };
    services.generate = [&](data::AssetGroup) -> asio::awaitable<base::Result<void>> {
        generated = true;
        co_return base::Result<void>();
    };
    {
        auto dropped = std::move(hint_tx);
    }
    const auto end = run_sync(preview_runner(std::move(hint_rx), order_rx, std::move(services)));
    EXPECT_EQ(end.message(), "Preview_runner channel closed");
    EXPECT_FALSE(generated);
}

// Hints and sort changes that arrive during a render are handled before the next render;
// a sort change re-sorts the list but leaves the working set, so it shows only with the
// next hint; the photo already committed to the render queue is still rendered.
TEST(PreviewRunnerTest, SortChangesApplyFromTheNextHint) {
    std::map<std::size_t, Harness::Step> steps;
    steps[0].order = ScanOrder{SortField::Filename, true};
    steps[1].hint = PreviewHint{asset_id(5), project_id(1)};
    EXPECT_EQ(Harness{}.run({{asset_id(5), project_id(1)}}, std::nullopt, 6, steps),
              (std::vector<int>{5, 4, 6, 5, 6, 4}));
}

// Photos copied into the project after its list was loaded: a hint naming one of them
// loads the list again, and the new photo and its neighbours get their previews.
TEST(PreviewRunnerTest, APhotoAddedLaterIsSeenByTheNextHintNamingIt) {
    std::map<std::size_t, Harness::Step> steps;
    steps[1].photos = 32;
    steps[1].hint = PreviewHint{asset_id(31), project_id(1)};
    EXPECT_EQ(Harness{}.run({{asset_id(28), project_id(1)}}, std::nullopt, 7, steps),
              (std::vector<int>{28, 27, 29, 31, 30, 29, 28}));
}

TEST(PreviewRunnerTest, AFailedRenderIsLoggedAndTheNextFollows) {
    std::map<std::size_t, Harness::Step> steps;
    steps[0].fail = true;
    steps[1].fail = true;
    EXPECT_EQ(Harness{}.run({{asset_id(10), project_id(1)}}, std::nullopt, 3, steps),
              (std::vector<int>{10, 9, 11}));
}

TEST(PreviewRunnerTest, EndsWhenTheSortOrderSenderIsGone) {
    auto [hint_tx, hint_rx] = base::mpsc::unbounded<PreviewHint>();
    std::optional<base::watch::Sender<ScanOrder>> order_tx;
    std::optional<base::watch::Receiver<ScanOrder>> order_rx;
    {
        auto [tx, rx] = base::watch::channel<ScanOrder>(ScanOrder{});
        order_tx.emplace(std::move(tx));
        order_rx.emplace(std::move(rx));
    }
    std::vector<int> rendered;
    PreviewRunnerServices services;
    services.load_project =
        [](base::Uuid) -> asio::awaitable<base::Result<std::vector<data::AssetGroup>>> {
        co_return project_one();
    };
    services.load_groups = [](std::vector<base::Uuid> ids)
        -> asio::awaitable<base::Result<std::vector<data::AssetGroup>>> {
        co_return groups_of(project_one(), ids);
    };
    services.generate = [&](data::AssetGroup group) -> asio::awaitable<base::Result<void>> {
        rendered.push_back(photo_number(group.asset.id));
        order_tx.reset();
        co_return base::Result<void>();
    };
    ASSERT_EQ(hint_tx.try_send(PreviewHint{asset_id(3), project_id(1)}), base::SendStatus::Sent);
    const auto end = run_sync(preview_runner(std::move(hint_rx), *order_rx, std::move(services)));
    EXPECT_EQ(end.message(), "the sender of sort_rx is dropped");
    EXPECT_EQ(rendered, std::vector<int>{3});
}

}  // namespace
}  // namespace tavo::engine::scan::asset
