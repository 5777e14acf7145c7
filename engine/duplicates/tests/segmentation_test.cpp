// The segmentation stage over a migrated database and JPEG files made in the test: the
// generated BiRefNet programs (whose decoder answers the photo's red plane, so red pixels
// are foreground), the platform path with and without a request, the inference cache
// around them, and the photos that cannot be read, decoded or segmented.

#include "engine/duplicates/segmentation.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/duplicates/inference_cache.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "engine/duplicates/tests/cascade_fixtures.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "ml/birefnet.hpp"
#include "ml/foreground_instances.hpp"
#include "ml/program_hosts.hpp"
#include "ml/program_temp_file.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::duplicates {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using ml::program::ExecuteResult;
using ml::program::ProgramError;
using ml::program::ProgramValue;
using query::testing::lit;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// ---------------------------------------------------------------- segmenters

std::unique_ptr<ml::program::InPlaceProgram> hold(std::unique_ptr<ml::program::ProgramModule> m) {
    auto file = ml::program::ProgramTempFile::create();
    if (!file.ok()) throw std::runtime_error(file.error().chain());
    return std::make_unique<ml::program::InPlaceProgram>(std::move(m), std::move(*file));
}

// The generated test programs, run by ONNX Runtime.
std::unique_ptr<ml::birefnet::BirefnetModels> generated_birefnet() {
    const fs::path dir = TAVO_TEST_MODELS_DIR;
    return std::make_unique<ml::birefnet::BirefnetModels>(
        hold(ml::program::open_onnx_program_module(dir / "birefnet_backbone.onnx")),
        hold(ml::program::open_onnx_program_module(dir / "birefnet_decoder.onnx")));
}

class FakeModule : public ml::program::ProgramModule {
  public:
    using Forward = std::function<ExecuteResult()>;
    explicit FakeModule(Forward forward, bool concurrent = false)
        : forward_(std::move(forward)), concurrent_(concurrent) {}
    ProgramError load(ml::program::Verification) override { return ProgramError::Ok; }
    ExecuteResult execute(std::string_view, std::span<const ml::program::FloatTensorArg>) override {
        return forward_();
    }
    [[nodiscard]] bool concurrent_execution() const override { return concurrent_; }

  private:
    Forward forward_;
    bool concurrent_;
};

ProgramValue float_tensor(std::vector<std::int64_t> sizes, float value) {
    ProgramValue v{
        ml::program::ValueTag::Tensor, ml::program::ScalarType::Float, std::move(sizes), {}};
    v.floats.assign(v.element_count(), value);
    return v;
}

ExecuteResult feature_maps() {
    ExecuteResult r;
    for (const auto& shape : ml::birefnet::kFeatureShapes) {
        r.outputs.push_back(float_tensor({shape.begin(), shape.end()}, 0.0F));
    }
    return r;
}

// A backbone with the expected feature maps and a decoder that answers `decoder`.
std::unique_ptr<ml::birefnet::BirefnetModels> fake_birefnet(FakeModule::Forward decoder) {
    return std::make_unique<ml::birefnet::BirefnetModels>(
        hold(std::make_unique<FakeModule>(feature_maps)),
        hold(std::make_unique<FakeModule>(std::move(decoder))));
}

// A segmenter whose backbone runs `backbone` (which a test may hold mid-run) and whose decoder
// answers one whole mask, both on several lanes at once.
std::unique_ptr<ml::birefnet::BirefnetModels> birefnet_with_backbone(FakeModule::Forward backbone) {
    const auto decoder = [] {
        ExecuteResult r;
        r.outputs.push_back(float_tensor({1, 1, 1024, 1024}, 1.0F));
        return r;
    };
    return std::make_unique<ml::birefnet::BirefnetModels>(
        hold(std::make_unique<FakeModule>(std::move(backbone), true)),
        hold(std::make_unique<FakeModule>(FakeModule::Forward(decoder), true)));
}

// ---------------------------------------------------------------- photos

// Black, with the rectangle of columns [x0, x1) and rows [y0, y1) pure red.
std::vector<std::uint8_t> red_block(std::uint32_t w, std::uint32_t h, std::uint32_t x0,
                                    std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 0);
    for (auto y = y0; y < y1; ++y) {
        for (auto x = x0; x < x1; ++x) rgb[(std::size_t{y} * w + x) * 3] = 255;
    }
    jaypeg::testing::EncodeOptions options;
    options.quality = 95;
    options.full_chroma = true;
    return jaypeg::testing::libjpeg_encode(rgb, w, h, 3, options);
}

struct Centre {
    double x = 0;
    double y = 0;
    std::size_t count = 0;
};

Centre centre_of(const ForegroundMask& m) {
    Centre c;
    for (std::uint32_t y = 0; y < m.height; ++y) {
        for (std::uint32_t x = 0; x < m.width; ++x) {
            if (m.pixels[std::size_t{y} * m.width + x] == 0) continue;
            c.x += x;
            c.y += y;
            ++c.count;
        }
    }
    if (c.count > 0) {
        c.x /= static_cast<double>(c.count);
        c.y /= static_cast<double>(c.count);
    }
    return c;
}

class SegmentationStageTest : public ::testing::Test {
  protected:
    void SetUp() override { db.project(1); }
    db::Connection& conn() { return *db.conn(); }

    // Photo n with one JPEG file holding `bytes`; no bytes: the file does not exist.
    void add_photo(int n, const std::vector<std::uint8_t>& bytes) {
        db.asset(n, 1);
        const fs::path path = dir.path() / fmt::format("IMG_{}.JPG", n);
        if (!bytes.empty()) {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        db.exec(fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 2)",
                            lit(100 + n), lit(n), path.string()));
    }
    SegmentationContext context(bool use_birefnet, PlatformForegroundRequest request = {}) {
        return SegmentationContext{&conn(), segmenter.get(), use_birefnet, std::move(request)};
    }
    std::int64_t cached(int n) {
        return db.integer("SELECT COUNT(*) FROM asset_foreground_mask WHERE asset_id = " + lit(n));
    }
    std::int64_t cached_version(int n) {
        return db.integer("SELECT model_version FROM asset_foreground_mask WHERE asset_id = " +
                          lit(n));
    }

    TestDb db;
    base::testing::TempDir dir;
    std::unique_ptr<ml::birefnet::BirefnetModels> segmenter = generated_birefnet();
};

TEST_F(SegmentationStageTest, WithoutAModelNothingIsReadOrMade) {
    add_photo(1, red_block(64, 48, 0, 32, 0, 48));
    segmenter.reset();
    for (const bool birefnet : {true, false}) {
        StatementLog log(conn());
        ForegroundTable masks;
        EXPECT_FALSE(ensure_foreground_masks(context(birefnet), {uid(1)}, masks));
        EXPECT_TRUE(masks.empty());
        EXPECT_TRUE(log.statements().empty());
    }
}

TEST_F(SegmentationStageTest, AnEmptySetRunsNoQuery) {
    StatementLog log(conn());
    ForegroundTable masks;
    EXPECT_TRUE(ensure_foreground_masks(context(true), {}, masks));
    EXPECT_TRUE(masks.empty());
    EXPECT_TRUE(log.statements().empty());
}

TEST_F(SegmentationStageTest, BirefnetMasksEachPhotoAndTheCacheServesTheNextPass) {
    // Red on the left third, and on the right half lower down.
    add_photo(1, red_block(96, 64, 0, 32, 0, 64));
    add_photo(2, red_block(96, 64, 48, 96, 32, 64));
    base::log::ScopedCapture logs(Level::Debug);
    ForegroundTable masks;
    ASSERT_TRUE(ensure_foreground_masks(context(true), {uid(1), uid(2)}, masks));
    ASSERT_EQ(masks.size(), 2u);

    const ForegroundEntry& left = masks.at(uid(1));
    EXPECT_EQ(left.mask.width, 1024u);
    EXPECT_EQ(left.mask.height, 1024u);
    ASSERT_EQ(left.mask.pixels.size(), 1024u * 1024u);
    const Centre l = centre_of(left.mask);
    EXPECT_NEAR(l.x, 1024.0 / 6, 8);
    EXPECT_NEAR(l.y, 511.5, 8);
    const Centre r = centre_of(masks.at(uid(2)).mask);
    EXPECT_NEAR(r.x, 1024.0 * 3 / 4, 8);
    EXPECT_NEAR(r.y, 1024.0 * 3 / 4, 8);
    // The red edge against the zeroed background is sharp.
    EXPECT_GT(left.lapm_masked, 0.0);
    EXPECT_GT(left.teng_masked, 0.0);
    EXPECT_TRUE(logs->contains(Level::Debug, "dup-seg inference: segmenter=birefnet "));
    EXPECT_TRUE(logs->contains(Level::Debug, "ms asset=" + uid(1).to_hyphenated()));
    EXPECT_FALSE(logs->contains("apple"));

    EXPECT_EQ(cached_version(1), inference_cache::kBirefnetMaskVersion);
    EXPECT_EQ(cached_version(2), inference_cache::kBirefnetMaskVersion);

    // The next pass reads both from the cache: nothing is segmented or written again.
    logs->clear();
    StatementLog log(conn());
    ForegroundTable again;
    ASSERT_TRUE(ensure_foreground_masks(context(true), {uid(1), uid(2)}, again));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.at(uid(1)).mask, left.mask);
    EXPECT_EQ(again.at(uid(1)).lapm_masked,
              static_cast<double>(static_cast<float>(left.lapm_masked)));
    EXPECT_FALSE(logs->contains("dup-seg inference"));
    EXPECT_TRUE(log.starting_with("REPLACE").empty());
    for (const auto& sql : log.statements()) EXPECT_THAT(sql, ::testing::StartsWith("SELECT"));

    // The platform's version does not read BiRefNet's rows.
    ForegroundTable platform;
    ASSERT_TRUE(ensure_foreground_masks(context(false), {uid(1)}, platform));
    EXPECT_TRUE(logs->contains("dup-seg inference: segmenter=birefnet "));
    EXPECT_EQ(cached_version(1), inference_cache::kPlatformMaskVersion);
}

TEST_F(SegmentationStageTest, PhotosThatCannotBeReadOrDecodedAreLeftForTheNextPass) {
    add_photo(1, {});  // the file is gone
    add_photo(2, {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
    // A header claiming 300 megapixels is refused before anything is allocated for it.
    add_photo(3, jaypeg::testing::with_frame_size(red_block(64, 48, 0, 32, 0, 48), 20000, 15000));
    add_photo(4, red_block(64, 48, 0, 32, 0, 48));
    base::log::ScopedCapture logs(Level::Warn);
    ForegroundTable masks;
    // Photo 9 has no row at all.
    ASSERT_TRUE(
        ensure_foreground_masks(context(true), {uid(1), uid(2), uid(3), uid(4), uid(9)}, masks));
    EXPECT_EQ(masks.size(), 1u);
    EXPECT_TRUE(masks.contains(uid(4)));
    EXPECT_TRUE(logs->contains(Level::Warn, "segmentation inference: load JPEG for asset " +
                                                uid(1).to_hyphenated() +
                                                ": Couldn't find a valid image for asset"));
    EXPECT_TRUE(logs->contains(Level::Warn, "segmentation inference: decode JPEG for asset " +
                                                uid(2).to_hyphenated() +
                                                ": Failed to get JPEG size for scaled decode"));
    EXPECT_TRUE(logs->contains(Level::Warn, "segmentation inference: decode JPEG for asset " +
                                                uid(3).to_hyphenated() +
                                                ": Failed to decompress JPEG at scale 1/8"));
    for (int n : {1, 2, 3, 9}) EXPECT_EQ(cached(n), 0) << n;
    EXPECT_EQ(cached(4), 1);
}

// Spread over the pool's workers, the stage gives every photo the entry it gets when it is
// segmented on its own, the unreadable ones none, whatever the number of photos against
// lanes. The photos differ in size (one already the model's 1024 x 1024, which is not
// resampled) and a lane's memory passes from photo to photo, so nothing of a photo may
// leak into the next one's run.
TEST_F(SegmentationStageTest, ThePoolsWorkersSegmentEachPhotoAsTheCallingThreadAloneDoes) {
    const std::array<std::array<std::uint32_t, 2>, 3> sizes = {{{64, 48}, {1024, 1024}, {90, 200}}};
    for (int n = 1; n <= 9; ++n) {
        const auto [w, h] = sizes[static_cast<std::size_t>(n) % sizes.size()];
        if (n == 4) {
            add_photo(n, {});  // the file is gone
        } else if (n == 7) {
            add_photo(n, {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
        } else {
            // Blocks of a third of the width, each starting elsewhere, inside the photo.
            const auto x0 = static_cast<std::uint32_t>(n % 6) * w / 12;
            add_photo(n, red_block(w, h, x0, x0 + w / 3, h / 4, h));
        }
    }
    // Each photo segmented in a stage run of its own.
    ForegroundTable each;
    for (int n = 1; n <= 9; ++n) segment_assets(conn(), *segmenter, true, {}, {uid(n)}, each);
    ASSERT_EQ(each.size(), 7u);
    base::BlockingPool pool("segmentation-test", 3);
    for (const std::size_t photos : {std::size_t{1}, std::size_t{2}, std::size_t{9}}) {
        SCOPED_TRACE(photos);
        AssetIdSet ids;
        for (std::size_t n = 1; n <= photos; ++n) ids.insert(uid(static_cast<int>(n)));
        for (base::BlockingPool* workers : {static_cast<base::BlockingPool*>(nullptr), &pool}) {
            SCOPED_TRACE(workers != nullptr ? "spread" : "alone");
            ForegroundTable masks;
            segment_assets(conn(), *segmenter, true, {}, ids, masks, workers);
            EXPECT_EQ(masks.size(), photos >= 7 ? photos - 2 : photos >= 4 ? photos - 1 : photos);
            for (const auto& id : ids) {
                ASSERT_EQ(masks.contains(id), each.contains(id));
                if (!each.contains(id)) continue;
                EXPECT_EQ(masks.at(id).mask, each.at(id).mask);
                EXPECT_EQ(masks.at(id).lapm_masked, each.at(id).lapm_masked);
                EXPECT_EQ(masks.at(id).teng_masked, each.at(id).teng_masked);
            }
        }
    }
    // The masks tell the photos apart: each red block has its own place.
    EXPECT_NE(each.at(uid(1)).mask, each.at(uid(2)).mask);
    EXPECT_NE(each.at(uid(2)).mask, each.at(uid(5)).mask);
    // Photos that already have an entry are not segmented again.
    ForegroundTable known{{uid(1), negative_foreground_entry()}};
    segment_assets(conn(), *segmenter, true, {}, {uid(1), uid(2)}, known, &pool);
    EXPECT_EQ(known.at(uid(1)).mask.width, 1u);
    EXPECT_EQ(known.at(uid(2)).mask.width, 1024u);
}

// The lanes' memory outlives their pass, at most one set a lane, and a pass that takes it
// over, with another photo's feature maps and resampling rows still in it, makes every
// photo the mask and sharpness it gets from fresh memory; released, nothing is kept.
TEST_F(SegmentationStageTest, TheLanesMemoryIsKeptFromPassToPassUntilReleased) {
    release_segmentation_memory();
    EXPECT_EQ(kept_segmentation_memory().runs + kept_segmentation_memory().inputs, 0u);
    const std::array<std::array<std::uint32_t, 2>, 3> sizes = {{{90, 200}, {1024, 1024}, {64, 48}}};
    AssetIdSet ids;
    for (int n = 1; n <= 6; ++n) {
        const auto [w, h] = sizes[static_cast<std::size_t>(n) % sizes.size()];
        const auto x0 = static_cast<std::uint32_t>(n % 5) * w / 10;
        add_photo(n, red_block(w, h, x0, x0 + w / 2, h / 5, h));
        ids.insert(uid(n));
    }
    ForegroundTable fresh;
    for (int n = 1; n <= 6; ++n) {
        segment_assets(conn(), *segmenter, true, {}, {uid(n)}, fresh);
        release_segmentation_memory();
    }
    ASSERT_EQ(fresh.size(), 6u);

    base::BlockingPool pool("segmentation-memory-test", 3);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ForegroundTable masks;
        segment_assets(conn(), *segmenter, true, {}, ids, masks, &pool);
        const auto kept = kept_segmentation_memory();
        EXPECT_GE(kept.runs, 1u);
        EXPECT_LE(kept.runs, kSegmentationRuns);
        EXPECT_GE(kept.inputs, 1u);
        EXPECT_LE(kept.inputs, segmentation_lanes());
        ASSERT_EQ(masks.size(), fresh.size());
        for (const auto& id : ids) {
            EXPECT_EQ(masks.at(id).mask, fresh.at(id).mask);
            EXPECT_EQ(masks.at(id).lapm_masked, fresh.at(id).lapm_masked);
            EXPECT_EQ(masks.at(id).teng_masked, fresh.at(id).teng_masked);
        }
    }
    release_segmentation_memory();
    EXPECT_EQ(kept_segmentation_memory().runs + kept_segmentation_memory().inputs, 0u);
}

// While a photo is in the model, every other lane reads, decodes and asks the platform for
// its photo instead of waiting, and runs the model only once the run is free: never more
// runs at once than there are run sets, and never fewer lanes at work than there are lanes.
TEST_F(SegmentationStageTest, TheOtherLanesPrepareTheirPhotosWhileOneIsInTheModel) {
    constexpr int kPhotos = 9;
    for (int n = 1; n <= kPhotos; ++n) add_photo(n, red_block(64, 48, 0, 32, 0, 48));
    AssetIdSet ids;
    for (int n = 1; n <= kPhotos; ++n) ids.insert(uid(n));
    const int runs = static_cast<int>(kSegmentationRuns);
    const int lanes = static_cast<int>(segmentation_lanes());
    std::mutex mu;
    std::condition_variable changed;
    int asked = 0;  // platform requests made
    int inside = 0;
    int most_inside = 0;
    int held = 0;
    int asked_beside = 0;  // held runs that saw every other lane's photo asked for
    const auto backbone = [&] {
        std::unique_lock lock(mu);
        most_inside = std::max(most_inside, ++inside);
        changed.notify_all();
        if (held < runs) {
            // The first runs stay in the model until every set is in it and each other lane
            // has asked for its photo, then a while more, so that a run begun beside them
            // would be seen. Waiting for the sets too keeps a slow machine from letting the
            // first run go before the second has come in.
            ++held;
            if (changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return asked >= lanes && inside >= runs; })) {
                ++asked_beside;
            }
            changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return inside > runs; });
        }
        --inside;
        return feature_maps();
    };
    segmenter = birefnet_with_backbone(backbone);
    auto ctx = context(false,
                       [&](const ml::foreground::VisionInput&)
                           -> base::Result<std::optional<ml::foreground::InstanceMask>> {
                           const std::lock_guard lock(mu);
                           ++asked;
                           changed.notify_all();
                           return std::optional<ml::foreground::InstanceMask>{};
                       });
    base::BlockingPool pool("segmentation-lanes-test", segmentation_lanes());
    ctx.workers = &pool;
    ForegroundTable masks;
    ASSERT_TRUE(ensure_foreground_masks(ctx, ids, masks));
    EXPECT_EQ(masks.size(), static_cast<std::size_t>(kPhotos));
    const std::lock_guard lock(mu);
    EXPECT_EQ(asked, kPhotos);
    EXPECT_EQ(asked_beside, runs);
    EXPECT_EQ(most_inside, runs);
}

// The lanes at once follow the processors the process is granted, not the machine's: each
// holds its photo's input, and on three processors the scan's own photos have the rest.
TEST(SegmentationLanesTest, FollowTheProcessorsGranted) {
    const std::array<std::array<std::size_t, 2>, 7> cases = {
        {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 3}, {5, 3}, {15, kMostSegmentationLanes}}};
    for (const auto& [cores, lanes] : cases) EXPECT_EQ(segmentation_lanes(cores), lanes) << cores;
}

// The engine's stop, fired while the first photo is segmented: that photo is finished, no
// lane starts another, and what was left gets no entry and no cache row, so the next pass
// segments it. Spread over the pool, only the photos already under way are finished.
TEST_F(SegmentationStageTest, AStopLetsThePhotosUnderWayFinishAndStartsNoOther) {
    constexpr int kPhotos = 12;
    for (int n = 1; n <= kPhotos; ++n) add_photo(n, red_block(64, 48, 0, 32, 0, 48));
    AssetIdSet ids;
    for (int n = 1; n <= kPhotos; ++n) ids.insert(uid(n));
    base::BlockingPool pool("segmentation-stop-test", 3);
    for (const bool spread : {false, true}) {
        SCOPED_TRACE(spread);
        db.exec("DELETE FROM asset_foreground_mask");
        base::StopSource stop;
        std::atomic<int> started{0};
        // The platform request runs first for every photo: the first one fires the stop.
        auto ctx = context(false,
                           [&](const ml::foreground::VisionInput&)
                               -> base::Result<std::optional<ml::foreground::InstanceMask>> {
                               if (started.fetch_add(1) == 0) stop.request_stop();
                               return std::optional<ml::foreground::InstanceMask>{};
                           });
        ctx.workers = spread ? &pool : nullptr;
        ctx.stop = stop.token();
        ForegroundTable masks;
        ASSERT_TRUE(ensure_foreground_masks(ctx, ids, masks));
        EXPECT_GE(masks.size(), 1u);
        EXPECT_EQ(static_cast<int>(masks.size()), started.load());
        EXPECT_LE(masks.size(), spread ? segmentation_lanes() : 1u);
        std::int64_t rows = 0;
        for (int n = 1; n <= kPhotos; ++n) {
            EXPECT_EQ(cached(n), masks.contains(uid(n)) ? 1 : 0) << n;
            rows += cached(n);
        }
        EXPECT_EQ(rows, static_cast<std::int64_t>(masks.size()));

        // The next pass, without a stop, reads those and segments the rest.
        ForegroundTable next;
        ASSERT_TRUE(ensure_foreground_masks(context(false), ids, next));
        EXPECT_EQ(next.size(), static_cast<std::size_t>(kPhotos));
        for (int n = 1; n <= kPhotos; ++n) EXPECT_EQ(cached(n), 1) << n;
    }
}

// Masks begun ahead of their level, beside the levels before it, end as the level's own:
// the photos it asks for get the entries and cache rows ensure_foreground_masks gives them
// (from the cache where it holds them, one asked for that was no candidate too), and what
// was begun for the others is dropped, without entry or row.
TEST_F(SegmentationStageTest, MasksBegunAheadEndAsTheLevelsOwnForThePhotosItAsksFor) {
    for (int n = 1; n <= 6; ++n) {
        if (n == 4) {
            add_photo(n, {});  // the file is gone
        } else {
            add_photo(n, red_block(64, 48, static_cast<std::uint32_t>(n) * 5, 40, 0, 48));
        }
    }
    ForegroundTable each;
    for (int n = 1; n <= 6; ++n) segment_assets(conn(), *segmenter, true, {}, {uid(n)}, each);
    ASSERT_EQ(each.size(), 5u);
    const auto ids = [](std::initializer_list<int> ns) {
        AssetIdSet set;
        for (const int n : ns) set.insert(uid(n));
        return set;
    };
    struct Case {
        const char* name;
        AssetIdSet candidates;
        AssetIdSet narrowed;  // empty: not narrowed
        AssetIdSet asked;
    };
    const std::vector<Case> cases = {
        {"asked fewer than begun", ids({1, 2, 3, 4, 5, 6}), ids({1, 2, 3, 4, 5}), ids({1, 3, 4})},
        {"asked all begun", ids({1, 2, 3}), {}, ids({1, 2, 3})},
        {"asked one never begun", ids({1, 3}), {}, ids({1, 3, 6})},
        {"asked none", ids({1, 2, 3}), ids({2}), {}},
    };
    base::BlockingPool pool("segmentation-ahead-test", 4);
    for (const Case& c : cases) {
        for (base::BlockingPool* workers : {static_cast<base::BlockingPool*>(nullptr), &pool}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, workers != nullptr ? "spread" : "alone"));
            db.exec("DELETE FROM asset_foreground_mask");
            db.exec("DELETE FROM asset_foreground_sharpness");
            // Photo 2's cached entry is the one it keeps.
            inference_cache::write_foreground(conn(), uid(2), negative_foreground_entry(),
                                              inference_cache::mask_version(true));
            auto ctx = context(true);
            ctx.workers = workers;
            ForegroundTable masks;
            {
                ForegroundMasksAhead ahead(ctx, c.candidates);
                if (!c.narrowed.empty()) ahead.narrow(c.narrowed);
                ASSERT_TRUE(ahead.finish(c.asked, masks));
            }
            for (int n = 1; n <= 6; ++n) {
                SCOPED_TRACE(n);
                const bool asked = c.asked.contains(uid(n));
                if (n == 2) {
                    EXPECT_EQ(masks.contains(uid(n)), asked);
                    if (asked) EXPECT_EQ(masks.at(uid(n)).mask.width, 1u);
                    EXPECT_EQ(cached(n), 1);
                    continue;
                }
                const bool made = asked && each.contains(uid(n));
                ASSERT_EQ(masks.contains(uid(n)), made);
                EXPECT_EQ(cached(n), made ? 1 : 0);
                if (!made) continue;
                EXPECT_EQ(masks.at(uid(n)).mask, each.at(uid(n)).mask);
                EXPECT_EQ(masks.at(uid(n)).lapm_masked, each.at(uid(n)).lapm_masked);
                EXPECT_EQ(masks.at(uid(n)).teng_masked, each.at(uid(n)).teng_masked);
            }
        }
    }
    // Without a model nothing is begun, and the level is left to ask on its own.
    segmenter.reset();
    ForegroundTable masks;
    ForegroundMasksAhead ahead(context(true), ids({1}));
    EXPECT_FALSE(ahead.finish(ids({1}), masks));
    EXPECT_TRUE(masks.empty());
}

// The pose stage's full-size decode of a photo serves the stage as its own decode would,
// and a photo the stage decodes first is left to the pose stage as that stage decodes it.
TEST_F(SegmentationStageTest, ADecodeSharedWithThePoseStageServesAsTheStagesOwn) {
    std::vector<std::vector<std::uint8_t>> files;
    for (int n = 1; n <= 4; ++n) {
        files.push_back(red_block(64, 48, static_cast<std::uint32_t>(n) * 6, 40, 4, 48));
        add_photo(n, files.back());
    }
    ForegroundTable each;
    for (int n = 1; n <= 4; ++n) segment_assets(conn(), *segmenter, true, {}, {uid(n)}, each);
    ASSERT_EQ(each.size(), 4u);
    SharedDecodes decodes;
    // The pose stage had photos 1 and 2 first; photo 1's copy is still there.
    auto full = decode_for_segmentation(files[0]);
    ASSERT_TRUE(full.ok());
    const auto shared = std::make_shared<const jaypeg::Rgb8Image>(std::move(*full));
    decodes.leave(uid(1), DecodeStage::Pose, shared, stages_of(DecodeStage::Segmentation));
    decodes.leave(uid(2), DecodeStage::Pose, shared, stages_of(DecodeStage::Segmentation));
    ASSERT_TRUE(decodes.take(uid(2), DecodeStage::Segmentation));
    auto ctx = context(true);
    ctx.decodes = &decodes;
    ForegroundTable masks;
    ASSERT_TRUE(ensure_foreground_masks(ctx, {uid(1), uid(2), uid(3), uid(4)}, masks));
    ASSERT_EQ(masks.size(), 4u);
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(masks.at(uid(n)).mask, each.at(uid(n)).mask);
        EXPECT_EQ(masks.at(uid(n)).lapm_masked, each.at(uid(n)).lapm_masked);
        EXPECT_EQ(masks.at(uid(n)).teng_masked, each.at(uid(n)).teng_masked);
    }
    // Photo 1's copy was taken; photos 3 and 4 are left as decoded, photo 2 to nobody.
    EXPECT_FALSE(decodes.take(uid(1), DecodeStage::Pose));
    EXPECT_FALSE(decodes.take(uid(2), DecodeStage::Pose));
    for (int n = 3; n <= 4; ++n) {
        const auto left = decodes.take(uid(n), DecodeStage::Pose);
        ASSERT_TRUE(left) << n;
        const auto own = decode_for_segmentation(files[static_cast<std::size_t>(n) - 1]);
        ASSERT_TRUE(own.ok());
        EXPECT_EQ(*left, *own) << n;
    }
}

// On a rescan whose masks are partly stored, the lanes segment the other photos while gaze
// decodes: a decode gaze leaves for a photo whose mask is stored, or which was dropped
// before a lane came to it, is kept for no one, so gaze, waiting for room before its next
// decode, goes on at once instead of waiting its whole time while the lanes run.
TEST_F(SegmentationStageTest, DecodesLeftForPhotosTheLanesWillNotReadHoldNoRoom) {
    // Photos 1 and 2 have their masks; 3 and 4 go into the model and are held there, and 9
    // waits for a lane.
    for (const int n : {1, 2, 3, 4, 9}) add_photo(n, red_block(64, 48, 0, 32, 0, 48));
    for (const int n : {1, 2}) {
        inference_cache::write_foreground(conn(), uid(n), negative_foreground_entry(),
                                          inference_cache::mask_version(true));
    }
    std::mutex mu;
    std::condition_variable changed;
    int inside = 0;
    bool let_go = false;
    const auto backbone = [&] {
        std::unique_lock lock(mu);
        ++inside;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return let_go; });
        return feature_maps();
    };
    segmenter = birefnet_with_backbone(backbone);
    base::BlockingPool pool("segmentation-room-test", segmentation_lanes());
    SharedDecodes decodes;
    // The poses are stored too: pose reads none of these decodes.
    for (const int n : {1, 2, 3, 4, 9}) decodes.pass_over(uid(n), DecodeStage::Pose);
    auto ctx = context(true);
    ctx.workers = &pool;
    ctx.decodes = &decodes;
    const auto picture = std::make_shared<const jaypeg::Rgb8Image>(
        jaypeg::Rgb8Image{2, 2, std::vector<std::uint8_t>(12, 7)});
    const auto gaze_leaves = [&](int n) {
        decodes.leave(uid(n), DecodeStage::Gaze, picture,
                      DecodeStage::Pose | DecodeStage::Segmentation);
    };
    {
        ForegroundMasksAhead ahead(ctx, {uid(1), uid(2), uid(3), uid(4), uid(9)});
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(
                changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= 1; }));
        }
        gaze_leaves(1);
        EXPECT_EQ(decodes.kept_bytes(), 0u);
        EXPECT_TRUE(decodes.wait_for_room(1, std::chrono::seconds(5)));

        // A photo a lane will read keeps its decode for it, and gaze waits for that, until
        // the photo is dropped.
        gaze_leaves(9);
        EXPECT_EQ(decodes.kept_bytes(), picture->pixels.size());
        EXPECT_FALSE(decodes.wait_for_room(1, std::chrono::milliseconds(1)));
        ahead.narrow({uid(1), uid(2), uid(3), uid(4)});
        EXPECT_EQ(decodes.kept_bytes(), 0u);
        EXPECT_TRUE(decodes.wait_for_room(1, std::chrono::seconds(5)));

        {
            const std::lock_guard lock(mu);
            let_go = true;
        }
        changed.notify_all();
        ForegroundTable masks;
        ASSERT_TRUE(ahead.finish({uid(1), uid(2), uid(3), uid(4)}, masks));
        EXPECT_EQ(masks.size(), 4u);
    }
    EXPECT_EQ(decodes.kept_bytes(), 0u);
}

TEST_F(SegmentationStageTest, OnLinuxThePlatformPathFindsNothingAndBirefnetSegments) {
    add_photo(1, red_block(64, 48, 0, 32, 0, 48));
    base::log::ScopedCapture logs(Level::Debug);
    ForegroundTable masks;
    ASSERT_TRUE(ensure_foreground_masks(context(false), {uid(1)}, masks));
    ASSERT_TRUE(masks.contains(uid(1)));
    EXPECT_EQ(masks.at(uid(1)).mask.width, 1024u);
    EXPECT_GT(centre_of(masks.at(uid(1)).mask).count, 0u);
    const std::string id = uid(1).to_hyphenated();
    EXPECT_TRUE(logs->contains(Level::Debug, "dup-seg inference: segmenter=apple(none) "));
    EXPECT_TRUE(logs->contains(
        Level::Debug, "apple: no foreground for asset " + id + " — falling back to birefnet"));
    EXPECT_TRUE(logs->contains(Level::Debug, "dup-seg inference: segmenter=birefnet "));
    EXPECT_EQ(cached_version(1), inference_cache::kPlatformMaskVersion);
}

TEST_F(SegmentationStageTest, APlatformForegroundBecomesAMaskOfAtMost1024) {
    // 6000 x 4000 decodes at 1/2; 800 x 600 at its own size.
    add_photo(1, red_block(6000, 4000, 0, 0, 0, 0));
    add_photo(2, red_block(800, 600, 0, 0, 0, 0));
    std::vector<std::array<std::uint32_t, 4>> seen;  // prepared size, then the decoded size
    PlatformForegroundRequest left_half = [&](const ml::foreground::VisionInput& input)
        -> base::Result<std::optional<ml::foreground::InstanceMask>> {
        seen.push_back({input.width, input.height, input.orig_width, input.orig_height});
        ml::foreground::InstanceMask labels{
            input.width, input.height,
            std::vector<std::uint8_t>(std::size_t{input.width} * input.height, 0)};
        for (std::uint32_t y = 0; y < input.height; ++y) {
            for (std::uint32_t x = 0; x < input.width / 2; ++x)
                labels.labels[y * input.width + x] = 1;
        }
        return std::optional(std::move(labels));
    };
    base::log::ScopedCapture logs(Level::Debug);
    ForegroundTable masks;
    ASSERT_TRUE(ensure_foreground_masks(context(false, left_half), {uid(1), uid(2)}, masks));
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_THAT(
        seen, ::testing::UnorderedElementsAre(std::array<std::uint32_t, 4>{1536, 1024, 3000, 2000},
                                              std::array<std::uint32_t, 4>{800, 600, 800, 600}));
    const auto& big = masks.at(uid(1)).mask;
    EXPECT_EQ(big.width, 1024u);
    EXPECT_EQ(big.height, 683u);
    const Centre c = centre_of(big);
    EXPECT_EQ(c.count, 512u * 683u);
    EXPECT_NEAR(c.x, 255.5, 0.01);
    const auto& small = masks.at(uid(2)).mask;
    EXPECT_EQ(small.width, 800u);
    EXPECT_EQ(small.height, 600u);
    EXPECT_EQ(centre_of(small).count, 400u * 600u);
    // A black photo has nothing to measure: its foreground is as dark as the zeroed background.
    EXPECT_EQ(masks.at(uid(2)).lapm_masked, 0.0);
    EXPECT_TRUE(logs->contains(Level::Debug, "dup-seg inference: segmenter=apple "));
    EXPECT_FALSE(logs->contains("birefnet"));
    EXPECT_EQ(cached_version(1), inference_cache::kPlatformMaskVersion);
    EXPECT_EQ(db.integer("SELECT width * 10000 + height FROM asset_foreground_mask WHERE "
                         "asset_id = " +
                         lit(1)),
              1024 * 10000 + 683);
}

TEST_F(SegmentationStageTest, AFailedPlatformRequestIsTriedAgainNextPass) {
    add_photo(1, red_block(64, 48, 0, 32, 0, 48));
    PlatformForegroundRequest failing = [](const ml::foreground::VisionInput&)
        -> base::Result<std::optional<ml::foreground::InstanceMask>> {
        return base::Error("the request could not run");
    };
    base::log::ScopedCapture logs(Level::Debug);
    ForegroundTable masks;
    ASSERT_TRUE(ensure_foreground_masks(context(false, failing), {uid(1)}, masks));
    EXPECT_TRUE(masks.empty());
    EXPECT_EQ(cached(1), 0);
    EXPECT_TRUE(logs->contains(Level::Debug, "dup-seg inference: segmenter=apple(err) "));
    EXPECT_TRUE(logs->contains(Level::Warn, "apple segmentation failed for asset " +
                                                uid(1).to_hyphenated() +
                                                ": the request could not run"));
}

TEST_F(SegmentationStageTest, ADegenerateMaskIsCachedAsNoForegroundAnyOtherErrorIsNot) {
    add_photo(1, red_block(64, 48, 0, 32, 0, 48));
    add_photo(2, red_block(64, 48, 0, 32, 0, 48));
    base::log::ScopedCapture logs(Level::Debug);

    // The platform finds nothing, and BiRefNet's output is not finite.
    segmenter = fake_birefnet([] {
        ExecuteResult r;
        r.outputs.push_back(
            float_tensor({1, 1, 1024, 1024}, std::numeric_limits<float>::quiet_NaN()));
        return r;
    });
    ForegroundTable masks;
    ASSERT_TRUE(ensure_foreground_masks(context(false), {uid(1)}, masks));
    ASSERT_TRUE(masks.contains(uid(1)));
    EXPECT_EQ(masks.at(uid(1)), negative_foreground_entry());
    EXPECT_TRUE(logs->contains(Level::Debug, "dup-seg inference: segmenter=birefnet(err) "));
    const std::string warning =
        "birefnet degenerate mask for asset " + uid(1).to_hyphenated() + " — negative-caching";
    bool found = false;
    for (const auto& record : logs.sink().records()) {
        if (record.message.starts_with(warning)) {
            found = true;
            EXPECT_THAT(record.message, HasSubstr("): BiRefNet produced a degenerate mask"));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(cached_version(1), inference_cache::kPlatformMaskVersion);
    EXPECT_EQ(db.text("SELECT width || 'x' || height || ' ' || hex(mask_rle) FROM "
                      "asset_foreground_mask WHERE asset_id = " +
                      lit(1)),
              "1x1 00");

    // A decoder that cannot run on this system: no entry, no row, tried again next pass.
    segmenter = fake_birefnet([] { return ExecuteResult{ProgramError::NotSupported, {}}; });
    ForegroundTable unsupported;
    ASSERT_TRUE(ensure_foreground_masks(context(true), {uid(2)}, unsupported));
    EXPECT_TRUE(unsupported.empty());
    EXPECT_EQ(cached(2), 0);
    EXPECT_TRUE(logs->contains(Level::Warn, "birefnet segmentation failed for asset " +
                                                uid(2).to_hyphenated() +
                                                ": BiRefNet decoder forward pass failed: "
                                                "NotSupported"));
}

TEST_F(SegmentationStageTest, AFailingCacheOrAssetLoadIsLoggedAndCostsOnlyThisPass) {
    add_photo(1, red_block(64, 48, 0, 32, 0, 48));
    add_photo(2, red_block(64, 48, 32, 64, 0, 48));
    base::log::ScopedCapture logs(Level::Warn);
    {
        ForegroundTable first;
        ASSERT_TRUE(ensure_foreground_masks(context(true), {uid(1)}, first));
    }

    // Without the photos' file rows: the cached photo stays, the other gets nothing.
    db.exec("ALTER TABLE files RENAME TO files_away");
    ForegroundTable masks;
    ASSERT_TRUE(ensure_foreground_masks(context(true), {uid(1), uid(2)}, masks));
    EXPECT_EQ(masks.size(), 1u);
    EXPECT_TRUE(masks.contains(uid(1)));
    EXPECT_TRUE(logs->contains(Level::Warn,
                               "Failed to batch-load asset groups for segmentation inference: "));
    db.exec("ALTER TABLE files_away RENAME TO files");

    // Without the sharpness table nothing reads: every photo is segmented, and the entries
    // serve this pass although they cannot be stored.
    db.exec("ALTER TABLE asset_foreground_sharpness RENAME TO sharpness_away");
    logs->clear();
    // The failed writes reach the engine's watch over the library's disk as well, which
    // says when the disk is full.
    std::vector<std::string> told;
    inference_cache::report_write_failures_to(
        [&told](const base::Error& error) { told.push_back(error.chain()); });
    ForegroundTable uncached;
    ASSERT_TRUE(ensure_foreground_masks(context(true), {uid(1), uid(2)}, uncached));
    inference_cache::report_write_failures_to({});
    EXPECT_EQ(told.size(), 2u);
    EXPECT_EQ(uncached.size(), 2u);
    EXPECT_TRUE(logs->contains(Level::Warn, "foreground-mask cache read failed: "));
    EXPECT_TRUE(logs->contains(Level::Warn, "running inference for all assets"));
    EXPECT_TRUE(logs->contains(Level::Warn, "Failed to persist asset_foreground_mask+sharpness"));
    EXPECT_EQ(cached(2), 0);  // the mask row went with its failed sharpness row
}

// The real stage behind the cascade; the other stages hand out prepared faces.
class StagesWithSegmentation : public testing::FakeStages {
  public:
    explicit StagesWithSegmentation(SegmentationContext context) : context_(std::move(context)) {}
    bool ensure_foreground_masks(const AssetIdSet& ids, ForegroundTable& masks) override {
        return duplicates::ensure_foreground_masks(context_, ids, masks);
    }

  private:
    SegmentationContext context_;
};

TEST_F(SegmentationStageTest, TheCascadeKeepsTheSameSubjectAndDropsOneThatMoved) {
    const auto same = red_block(96, 64, 16, 48, 8, 56);
    add_photo(1, same);
    add_photo(2, same);
    add_photo(3, red_block(96, 64, 56, 88, 8, 56));  // the subject walked to the right
    StagesWithSegmentation stages(context(false));
    std::vector<data::Asset> assets;
    CascadeLookups lookups;
    for (int n = 1; n <= 3; ++n) {
        data::Asset asset = testing::photo(n, n);
        asset.id = uid(n);
        assets.push_back(asset);
        lookups.embeddings[uid(n)] = {1.0F, 0.0F};
        stages.stored_faces[uid(n)] = {testing::face(n)};
    }
    CascadeTimings timings;
    const auto result = run_duplicate_cascade(assets, lookups, stages, timings,
                                              features::DuplicateThresholds{}, nullptr);
    EXPECT_THAT(result.surviving_pairs, ::testing::ElementsAre(std::pair{uid(1), uid(2)}));
    const auto& kept = result.assessments.at(PairKey::of(uid(1), uid(2)));
    EXPECT_EQ(kept.seg_iou_avg, 0.0F);
    EXPECT_EQ(kept.seg_centroid_dist_ratio, 0.0F);
    const auto& moved = result.assessments.at(PairKey::of(uid(2), uid(3)));
    EXPECT_EQ(moved.filtered_reason, "segmentation_centroid_dist_ratio_exceeded");
    ASSERT_TRUE(moved.seg_centroid_dist_ratio.has_value());
    // 40 of 96 columns to the right, in a 1024 x 1024 mask.
    EXPECT_NEAR(*moved.seg_centroid_dist_ratio, 40.0 / 96 * 1024 / std::hypot(1024.0, 1024.0),
                0.01);
    EXPECT_EQ(timings.segmentation_pairs, 2u);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(cached(n), 1) << n;
}

TEST(SegmentationScaleTest, DecodesKeepTheLongerSideBelow4096WherePossible) {
    struct Case {
        std::uint32_t w, h, scale;
    };
    for (const auto& c : std::vector<Case>{{6000, 4000, 2},
                                           {4095, 3000, 1},
                                           {3000, 4096, 2},
                                           {8191, 10, 2},
                                           {8192, 10, 4},
                                           {16384, 16384, 8},
                                           {20000, 15000, 8},
                                           {65535, 65535, 8},
                                           {0, 0, 1},
                                           {1, 1, 1}}) {
        EXPECT_EQ(segmentation_scale_denominator(c.w, c.h), c.scale) << c.w << "x" << c.h;
    }
    using Size = std::array<std::uint32_t, 2>;
    EXPECT_EQ(platform_mask_size(3000, 2000), (Size{1024, 683}));
    EXPECT_EQ(platform_mask_size(1024, 768), (Size{1024, 768}));
    EXPECT_EQ(platform_mask_size(2000, 3000), (Size{683, 1024}));
    EXPECT_EQ(platform_mask_size(100000, 10), (Size{1024, 1}));
}

}  // namespace
}  // namespace tavo::engine::duplicates
