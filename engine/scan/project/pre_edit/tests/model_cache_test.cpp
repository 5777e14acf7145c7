// The service's edit models: one load per (style, model) however many renders ask at
// once, a superseded model reloaded, failed loads counted in the back-off and tried again,
// and warm requests that load or only download.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/semaphore.hpp"
#include "base/log.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A loader whose loads wait at a gate the test opens, so that callers overlap.
class FakeLoader : public scan::PreEditModelLoader {
  public:
    // The model the style resolves to. A test assigns a new id to publish a newer model, or resets
    // it for a style that has none.
    std::optional<base::Uuid> identifier = base::Uuid::new_v4();
    // Each load takes the next answer; past the end, a model.
    enum class Answer { Model, Error, None };
    std::vector<Answer> answers;
    bool cached = false;
    bool download_fails = false;
    int loads = 0;
    int downloads = 0;
    // Open by default, with more permits than the tests have loads. Taking all of them closes the
    // gate, and giving them back lets the waiting loads go on.
    std::shared_ptr<base::AsyncSemaphore> gate = base::AsyncSemaphore::make(1000);

    asio::awaitable<base::Result<std::shared_ptr<const scan::EditModel>>> load_model(
        data::PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        // The number is taken before the wait at the gate, so answers are dealt out in the order
        // in which loads begin, not in which they pass.
        const auto n = static_cast<std::size_t>(loads++);
        auto permit = co_await gate->acquire();
        const Answer answer = n < answers.size() ? answers[n] : Answer::Model;
        if (answer == Answer::Error) co_return base::Error("model file is truncated");
        // A null model inside a successful result means that the style could not be resolved,
        // which the service treats differently from an error.
        if (answer == Answer::None) co_return std::shared_ptr<const scan::EditModel>();
        // Makes a new object per load, so comparing pointers tells whether two callers share one
        // load.
        co_return std::make_shared<const scan::EditModel>();
    }
    [[nodiscard]] std::optional<base::Uuid> model_identifier(
        const data::PreEditStyle&) const override {
        return identifier;
    }
    [[nodiscard]] bool has_model_source(const data::PreEditStyle&) const override {
        return identifier.has_value();
    }
    asio::awaitable<base::Result<void>> download_model(
        data::PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        ++downloads;
        if (download_fails) co_return base::Error("the cloud service answered 404");
        co_return base::ok();
    }
    [[nodiscard]] bool is_model_cached(const data::PreEditStyle&) const override { return cached; }
};

struct Fixture {
    // Stands still unless a test moves it, which makes ages and time limits exact without
    // sleeping.
    MonotonicInstant clock = MonotonicInstant{} + 1000h;
    std::shared_ptr<scan::EditModelLoaderSlot> slot = std::make_shared<scan::EditModelLoaderSlot>();
    std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
    std::shared_ptr<StyledRenderService> service;
    data::PreEditStyle style{base::Uuid::new_v4(), std::nullopt};
    asio::io_context io;

    explicit Fixture(bool install = true) {
        // The clock function captures this fixture's address. That holds because the io_context
        // member makes the fixture impossible to copy or move.
        service = std::make_shared<StyledRenderService>(
            std::make_shared<IntermediateDngCells>(),
            ModelLoading{slot, std::make_shared<const scan::ModelLoadContext>(),
                         [this] { return clock; }});
        // Without the install the service finds no loader in the slot, while the loader object
        // still exists for the test to read its counters.
        if (install) slot->install(loader);
    }

    // Runs ensure_model in `callers` tasks that overlap at the loader's gate.
    std::vector<EnsuredModel> ensure_concurrently(int callers) {
        // Sized once up front, because the coroutines write through references to the elements and
        // a reallocation would leave those dangling.
        std::vector<EnsuredModel> results(static_cast<std::size_t>(callers));
        // Takes permits until none is left, which closes the gate, so the first load cannot finish
        // before the other callers have arrived.
        std::vector<base::AsyncSemaphore::Permit> closed;
        while (auto p = loader->gate->try_acquire()) closed.push_back(std::move(*p));
        for (auto& slot_result : results) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    // Captured by reference, which works because the elements and the arguments
                    // outlive the run() below that completes the coroutines.
                    slot_result = co_await service->ensure_model(style, loader);
                },
                asio::detached);
        }
        // Gives the callers time to reach the gate or to queue behind the load in progress. With a
        // cached model they finish here, which stops the context and makes the restart necessary.
        io.run_for(50ms);
        io.restart();
        closed.clear();  // the loads go on
        io.run();
        io.restart();
        return results;
    }

    EnsuredModel ensure() { return ensure_concurrently(1).front(); }

    void warm() {
        asio::co_spawn(io, service->warm_style(style), asio::detached);
        io.run();
        io.restart();
    }
};

// Counts records that contain the text, however often it occurs in one of them. Tests use it where
// a line must appear an exact number of times and not just once or more.
std::size_t count_of(base::log::CaptureSink& sink, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : sink.records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(ModelCacheTest, ConcurrentCallersShareOneLoadAndLaterOnesHitTheCache) {
    base::log::ScopedCapture logs;
    Fixture f;
    const auto results = f.ensure_concurrently(3);
    EXPECT_EQ(f.loader->loads, 1);
    ASSERT_NE(results[0].model, nullptr);
    for (const auto& r : results) {
        EXPECT_EQ(r.model, results[0].model);
        // Callers that waited for the shared load report "loaded" as well; "cache" is for those
        // who find the model already there.
        EXPECT_EQ(r.source, "loaded");
    }
    EXPECT_EQ(count_of(logs.sink(),
                       "edit model for style " + f.style.style_id.to_hyphenated() + " loaded in "),
              1u);
    // The cell serves only while a load is under way and is dropped afterwards; the model itself
    // lives on in the cache.
    EXPECT_EQ(f.service->model_load_cell_count(), 0u);

    const auto again = f.ensure();
    EXPECT_EQ(again.source, "cache");
    EXPECT_EQ(again.model, results[0].model);
    EXPECT_EQ(f.loader->loads, 1);
}

TEST(ModelCacheTest, ANewModelOfTheStyleSupersedesTheCachedOne) {
    base::log::ScopedCapture logs;
    Fixture f;
    const auto first = f.ensure();
    ASSERT_NE(first.model, nullptr);
    // The cached entry belongs to the old id, so the next request must not be answered from it.
    f.loader->identifier = base::Uuid::new_v4();

    const auto second = f.ensure();
    EXPECT_TRUE(logs->contains(base::log::Level::Info, "Cached model for style " +
                                                           f.style.style_id.to_hyphenated() +
                                                           " is superseded, reloading"));
    EXPECT_EQ(f.loader->loads, 2);
    ASSERT_NE(second.model, nullptr);
    // The first result still holds the old model, so the new one cannot have landed at the same
    // address and the comparison is reliable.
    EXPECT_NE(second.model, first.model);
    LoadedEditModel now_cached;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
            // Asks with the new id, to show that the reload replaced the cached entry and did not
            // merely hand its model to the caller.
            now_cached = co_await f.service->cached_model(f.style.style_id, *f.loader->identifier);
        },
        asio::detached);
    f.io.run();
    f.io.restart();
    EXPECT_EQ(now_cached, second.model);
}

TEST(ModelCacheTest, AFailedLoadIsCountedAndEveryWaiterTriesInTurn) {
    base::log::ScopedCapture logs;
    Fixture f;
    int cleared = 0;
    int forgotten = 0;
    int backfill_resets = 0;
    // The first hook counts only calls that carry this style's id, so a call for a wrong style
    // would show up as a missing count.
    f.service->set_model_loaded_hooks(
        {[&](const base::Uuid& id) { cleared += id == f.style.style_id ? 1 : 0; },
         [&] { ++forgotten; }, [&] { ++backfill_resets; }});
    // Covers the first two loads; the third runs past the end of the list and succeeds.
    f.loader->answers = {FakeLoader::Answer::Error, FakeLoader::Answer::Error};

    const auto results = f.ensure_concurrently(2);
    EXPECT_EQ(f.loader->loads, 2);  // the waiter made its own attempt
    EXPECT_EQ(results[0].model, nullptr);
    EXPECT_EQ(results[1].model, nullptr);
    EXPECT_EQ(count_of(logs.sink(), "Loading model for style " + f.style.style_id.to_hyphenated() +
                                        " failed: model file is truncated"),
              2u);
    ASSERT_TRUE(f.service->model_load_failure(f.style.style_id));
    // A failure is not shared as a model would be: the two overlapping callers each load and each
    // add one to the count.
    EXPECT_EQ(f.service->model_load_failure(f.style.style_id)->count, 2u);
    EXPECT_EQ(f.service->model_load_cell_count(), 0u);
    EXPECT_EQ(cleared + forgotten + backfill_resets, 0);

    // The routine itself does not wait out the back-off; a success ends it.
    const auto loaded = f.ensure();
    EXPECT_NE(loaded.model, nullptr);
    EXPECT_FALSE(f.service->model_load_failure(f.style.style_id));
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(forgotten, 1);
    EXPECT_EQ(backfill_resets, 1);
}

TEST(ModelCacheTest, StylesWithoutAModelGiveNoneWithoutABackOff) {
    base::log::ScopedCapture logs;
    {
        Fixture f;
        // With no id there is nothing to load, so the service gives up before it calls the loader
        // and the load count stays at 0.
        f.loader->identifier.reset();
        EXPECT_EQ(f.ensure().model, nullptr);
        EXPECT_EQ(f.loader->loads, 0);
        EXPECT_TRUE(logs->contains(
            base::log::Level::Warn,
            "Style " + f.style.style_id.to_hyphenated() + " has no resolvable model, skipping"));
    }
    {
        Fixture f;
        // Here the style has an id, so the loader is called, but it returns no model. That is not
        // recorded as a failure, and the next call may try at once.
        f.loader->answers = {FakeLoader::Answer::None};
        EXPECT_EQ(f.ensure().model, nullptr);
        EXPECT_TRUE(
            logs->contains(base::log::Level::Warn,
                           "Style " + f.style.style_id.to_hyphenated() + " is not resolvable"));
        EXPECT_FALSE(f.service->model_load_failure(f.style.style_id));
        EXPECT_NE(f.ensure().model, nullptr);  // a later call tries again
    }
}

TEST(ModelCacheTest, TheBackOffGrowsWithConsecutiveFailures) {
    struct Case {
        int failures;
        std::chrono::milliseconds age;
        bool recent;
    };
    // The limits are 5 s after one failure, 30 s after two, 120 s after three and 600 s from four
    // on, with seven failures showing that it grows no further. An age equal to the limit is
    // already outside it, and a style without failures is never in back-off.
    const Case cases[] = {
        {1, 4999ms, true},   {1, 5000ms, false}, {2, 29s, true},  {2, 30s, false},
        {3, 119999ms, true}, {3, 120s, false},   {4, 599s, true}, {4, 600s, false},
        {7, 599999ms, true}, {7, 600s, false},   {0, 0ms, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The failures share one instant, so the age set below counts from the last as well as
        // from the first.
        for (int i = 0; i < c.failures; ++i) f.service->record_model_load_failure(f.style.style_id);
        f.clock += c.age;
        EXPECT_EQ(f.service->model_failed_recently(f.style.style_id), c.recent)
            << c.failures << " failures, " << c.age.count() << "ms ago";
    }
}

TEST(ModelCacheTest, WarmingLoadsWarmStylesAndOnlyDownloadsTheOthers) {
    struct Case {
        const char* name;
        bool warm;
        bool installed;
        bool cached;
        bool backed_off;
        bool download_fails;
        int loads;
        int downloads;
        const char* line;  // a message the case logs, or empty
    };
    // After the name come warm, installed, cached, backed off and download fails, then the
    // expected numbers of loads and downloads. A warm style is loaded into memory; another is at
    // most downloaded, and not if it is on disk, in back-off or without a loader.
    const Case cases[] = {
        {"warm style", true, true, false, false, false, 1, 0, "loaded in"},
        {"warm style before the loader", true, false, false, false, false, 0, 0,
         "no edit model loader yet"},
        {"other style on disk", false, true, true, false, false, 0, 0, ""},
        {"other style missing", false, true, false, false, false, 0, 1, "ahead of use"},
        {"other style in back-off", false, true, false, true, false, 0, 0, ""},
        {"other style download fails", false, true, false, false, true, 0, 1,
         "ahead of use: the cloud service answered 404"},
        {"other style before the loader", false, false, false, false, false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::log::ScopedCapture logs;
        Fixture f(c.installed);
        // The style stands second, behind an unrelated id, so a check that looked at the first
        // entry alone would fail.
        if (c.warm) f.service->replace_warm_styles({base::Uuid::new_v4(), f.style.style_id});
        f.loader->cached = c.cached;
        f.loader->download_fails = c.download_fails;
        // One failure at the current instant has age 0, well inside the 5 s limit.
        if (c.backed_off) f.service->record_model_load_failure(f.style.style_id);
        f.warm();
        EXPECT_EQ(f.loader->loads, c.loads);
        EXPECT_EQ(f.loader->downloads, c.downloads);
        // An empty text means that the case must log nothing whatever, which is stricter than
        // leaving out the check.
        if (std::string_view(c.line).empty()) {
            EXPECT_TRUE(logs->records().empty());
        } else {
            EXPECT_TRUE(logs->contains(c.line));
        }
    }
}

// The idle sweep: a model last used 299 s ago stays, one used 300 s ago goes with its line
// and its load cell unless its style is warm; a use in between keeps it another 300 s.
TEST(ModelCacheTest, TheSweepEvictsModelsIdleForFiveMinutesExceptWarmOnes) {
    base::log::ScopedCapture logs(base::log::Level::Info);
    Fixture f;
    const data::PreEditStyle idle = f.style;
    const data::PreEditStyle warm{base::Uuid::new_v4(), std::nullopt};
    const data::PreEditStyle used{base::Uuid::new_v4(), std::nullopt};
    // Loads the three models at the same clock instant, so the differences in age come from later
    // uses alone. ensure() works on the fixture's current style, hence the assignment.
    for (const auto& style : {idle, warm, used}) {
        f.style = style;
        ASSERT_NE(f.ensure().model, nullptr);
    }
    f.service->replace_warm_styles({warm.style_id});
    const auto sweep = [&] {
        std::size_t evicted = 0;
        asio::co_spawn(
            f.io,
            [&]() -> asio::awaitable<void> { evicted = co_await f.service->sweep_idle_models(); },
            asio::detached);
        f.io.run();
        f.io.restart();
        return evicted;
    };
    const auto cached = [&](const data::PreEditStyle& style) {
        bool held = false;
        asio::co_spawn(
            f.io,
            [&]() -> asio::awaitable<void> {
                held = co_await f.service->has_cached_model(style.style_id);
            },
            asio::detached);
        f.io.run();
        f.io.restart();
        return held;
    };

    f.clock += 299s;
    EXPECT_EQ(sweep(), 0u);
    f.style = used;
    EXPECT_EQ(f.ensure().source, "cache");  // used now, 299 s after its load
    // Now 300 s after the loads: idle is due, warm is equally old but exempt, and used was last
    // touched 1 s ago. Exactly one goes.
    f.clock += 1s;
    EXPECT_EQ(sweep(), 1u);
    EXPECT_FALSE(cached(idle));
    EXPECT_TRUE(cached(warm));
    EXPECT_TRUE(cached(used));
    EXPECT_EQ(count_of(logs.sink(), "Evicting idle on-demand edit model for style " +
                                        idle.style_id.to_hyphenated()),
              1u);
    // The count without an id shows that no other style was reported as evicted.
    EXPECT_EQ(count_of(logs.sink(), "Evicting idle on-demand edit model for style"), 1u);

    // An evicted style loads afresh.
    f.style = idle;
    EXPECT_EQ(f.ensure().source, "loaded");
    // Three first loads and this one; the cache hit for used added none.
    EXPECT_EQ(f.loader->loads, 4);

    // Idle was reloaded 300 s ago and used was last touched 301 s ago, so both go. Warm has not
    // been used for 600 s and still stays.
    f.clock += 300s;
    EXPECT_EQ(sweep(), 2u);
    EXPECT_FALSE(cached(used));
    EXPECT_FALSE(cached(idle));
    EXPECT_TRUE(cached(warm));
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
