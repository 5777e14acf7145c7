#include "engine/duplicates/segmentation.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/duplicates/inference_cache.hpp"
#include "engine/duplicates/mask.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "engine/duplicates/sharpness.hpp"
#include "engine/duplicates/stage_support.hpp"
#include "image/asset_jpeg_sync.hpp"
#include "jaypeg/decompressor.hpp"
#include "ml/birefnet.hpp"
#include "ml/foreground_instances.hpp"
#include "query/asset_groups.hpp"

namespace tavo::engine::duplicates {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBirefnetLabel = "birefnet";
constexpr std::string_view kPlatformLabel = "apple";

struct NoForeground {};

// What one segmenter made of a photo, with the label of the segmenter that made it.
struct Outcome {
    std::string_view label;
    std::variant<ForegroundMask, NoForeground, base::Error> result;
};

std::string hyphenated(const base::Uuid& id) { return id.to_hyphenated(); }

long long whole_milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void log_timing(const Outcome& outcome, Clock::duration elapsed, const base::Uuid& id) {
    const long long ms = whole_milliseconds(elapsed);
    if (std::holds_alternative<ForegroundMask>(outcome.result)) {
        TAVO_DEBUG(kSegmentationTarget, "dup-seg inference: segmenter={} {}ms asset={}",
                   outcome.label, ms, hyphenated(id));
    } else if (std::holds_alternative<NoForeground>(outcome.result)) {
        TAVO_DEBUG(kSegmentationTarget, "dup-seg inference: segmenter={}(none) {}ms asset={}",
                   outcome.label, ms, hyphenated(id));
    } else {
        TAVO_DEBUG(kSegmentationTarget, "dup-seg inference: segmenter={}(err) {}ms asset={}",
                   outcome.label, ms, hyphenated(id));
    }
}

base::Result<jaypeg::Rgb8Image> decode_scaled(std::span<const std::uint8_t> jpeg) {
    // Released on every path by its destructor.
    jaypeg::Decompressor decompressor;
    auto header = decompressor.read_header(jpeg);
    if (!header.ok()) {
        return header.error().to_error().context("Failed to get JPEG size for scaled decode");
    }
    const std::uint32_t scale = segmentation_scale_denominator(header->width, header->height);
    auto decoded = decompressor.decompress(jpeg, scale, /*grayscale=*/false);
    if (!decoded.ok()) {
        return decoded.error().to_error().context(
            fmt::format("Failed to decompress JPEG at scale 1/{}", scale));
    }
    return rgb_of_decode(std::move(*decoded));
}

// The lanes' memory between passes: the run sets, of which at most kSegmentationRuns are
// ever made, so that a lane waits for one to be free; and the input sets, one a lane.
class SegmentationMemory {
  public:
    // Waits until a run set is free.
    std::unique_ptr<ml::birefnet::RunScratch> take_run() {
        std::unique_lock lock(mu_);
        freed_.wait(lock, [&] { return runs_out_ < kSegmentationRuns; });
        std::unique_ptr<ml::birefnet::RunScratch> run;
        if (runs_.empty()) {
            run = std::make_unique<ml::birefnet::RunScratch>();  // its maps come with its run
        } else {
            run = std::move(runs_.back());
            runs_.pop_back();
        }
        ++runs_out_;
        return run;
    }
    void give_run(std::unique_ptr<ml::birefnet::RunScratch> run) {
        {
            const std::lock_guard lock(mu_);
            runs_.push_back(std::move(run));
            --runs_out_;
        }
        freed_.notify_one();
    }
    std::unique_ptr<ml::birefnet::InputScratch> take_input() {
        {
            const std::lock_guard lock(mu_);
            if (!inputs_.empty()) {
                auto input = std::move(inputs_.back());
                inputs_.pop_back();
                return input;
            }
        }
        return std::make_unique<ml::birefnet::InputScratch>();
    }
    void give_input(std::unique_ptr<ml::birefnet::InputScratch> input) {
        const std::lock_guard lock(mu_);
        if (inputs_.size() < segmentation_lanes()) inputs_.push_back(std::move(input));
    }
    void release() {
        std::vector<std::unique_ptr<ml::birefnet::RunScratch>> runs;
        std::vector<std::unique_ptr<ml::birefnet::InputScratch>> inputs;
        {
            const std::lock_guard lock(mu_);
            runs.swap(runs_);
            inputs.swap(inputs_);
        }
    }
    KeptSegmentationMemory kept() {
        const std::lock_guard lock(mu_);
        return {runs_.size(), inputs_.size()};
    }

  private:
    std::mutex mu_;
    std::condition_variable freed_;
    std::size_t runs_out_ = 0;
    std::vector<std::unique_ptr<ml::birefnet::RunScratch>> runs_;
    std::vector<std::unique_ptr<ml::birefnet::InputScratch>> inputs_;
};

SegmentationMemory& segmentation_memory() {
    static SegmentationMemory memory;
    return memory;
}

// A run set taken for one model run, given back on every way out.
class RunSlot {
  public:
    RunSlot() : run_(segmentation_memory().take_run()) {}
    ~RunSlot() { segmentation_memory().give_run(std::move(run_)); }
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;
    ml::birefnet::RunScratch& operator*() const { return *run_; }

  private:
    std::unique_ptr<ml::birefnet::RunScratch> run_;
};

// The photo's input is made in the lane's own memory before a run set is taken: while the
// sets run the model, another lane prepares its next photo. The lane lets go of the decode
// once its input is made: the run reads only the input, and a camera's decode, the size of
// two inputs, is not held through the run.
Outcome run_birefnet(const ml::birefnet::BirefnetModels& segmenter, SharedImage& rgb,
                     const base::Uuid& id, ml::birefnet::InputScratch& input) {
    const auto start = Clock::now();
    Outcome outcome{kBirefnetLabel, NoForeground{}};
    auto mask = [&]() -> base::Result<ml::birefnet::BirefnetMask> {
        TAVO_TRY_VOID(ml::birefnet::prepare_input(*rgb, input));
        rgb.reset();
        const RunSlot run;
        return ml::birefnet::segment_prepared(segmenter, input.input, *run);
    }();
    if (!mask.ok()) {
        outcome.result = std::move(mask).error();
    } else {
        const std::size_t size = static_cast<std::size_t>(mask->width) * mask->height;
        if (mask->mask.size() < size) {
            outcome.result =
                base::Error::format("BiRefNet mask of {} bytes is smaller than its {}x{} pixels",
                                    mask->mask.size(), mask->width, mask->height);
        } else {
            // A decoder answering several channels gives one plane after the other: the
            // first is the foreground.
            mask->mask.resize(size);
            outcome.result = ForegroundMask{mask->width, mask->height, std::move(mask->mask)};
        }
    }
    log_timing(outcome, Clock::now() - start, id);
    return outcome;
}

// The platform's foreground as a mask of the decoded image, at most 1024 on its longer side.
Outcome run_platform(const PlatformForegroundRequest& request, const jaypeg::Rgb8Image& rgb,
                     const base::Uuid& id) {
    const auto start = Clock::now();
    Outcome outcome{kPlatformLabel, NoForeground{}};
    if (request) {
        [&] {
            auto input = ml::foreground::prepare_vision_input(rgb, rgb.width, rgb.height);
            if (!input.ok()) {
                outcome.result = std::move(input).error();
                return;
            }
            auto found = ml::foreground::detect_foreground_instances(*input, request);
            if (!found.ok()) {
                outcome.result = std::move(found).error();
                return;
            }
            if (!found->has_value()) return;
            const std::size_t count = static_cast<std::size_t>(rgb.width) * rgb.height;
            ForegroundMask mask{rgb.width, rgb.height, std::vector<std::uint8_t>(count, 0)};
            for (const std::uint32_t index : (*found)->mask) {
                if (index >= count) break;  // indexes come in increasing order
                mask.pixels[index] = 1;
            }
            const auto [w, h] = platform_mask_size(rgb.width, rgb.height);
            outcome.result = resize_mask_nearest(mask, w, h);
        }();
    }
    // Without a platform request there is no foreground to find: BiRefNet takes over.
    log_timing(outcome, Clock::now() - start, id);
    return outcome;
}

// Lets go of `rgb` once no segmenter still reads it.
Outcome segment_one(const ml::birefnet::BirefnetModels& segmenter, bool use_birefnet_foreground,
                    const PlatformForegroundRequest& request, SharedImage& rgb,
                    const base::Uuid& id, ml::birefnet::InputScratch& scratch) {
    if (use_birefnet_foreground) return run_birefnet(segmenter, rgb, id, scratch);
    Outcome outcome = run_platform(request, *rgb, id);
    if (std::holds_alternative<NoForeground>(outcome.result)) {
        TAVO_DEBUG(kSegmentationTarget,
                   "apple: no foreground for asset {} — falling back to birefnet", hyphenated(id));
        return run_birefnet(segmenter, rgb, id, scratch);
    }
    return outcome;
}

}  // namespace

ForegroundEntry negative_foreground_entry() {
    return ForegroundEntry{ForegroundMask{1, 1, {0}}, 0.0, 0.0};
}

std::size_t segmentation_lanes(std::size_t cores) {
    return std::clamp<std::size_t>(cores / 2 + 1, 2, kMostSegmentationLanes);
}

std::size_t segmentation_lanes() {
    static const std::size_t lanes = segmentation_lanes(stage_support::granted_cores());
    return lanes;
}

std::uint32_t segmentation_scale_denominator(std::uint32_t width, std::uint32_t height) {
    return whole_photo_scale(width, height);
}

base::Result<jaypeg::Rgb8Image> decode_for_segmentation(std::span<const std::uint8_t> jpeg) {
    // The decompressor throws only when the library itself is unusable; that counts as a
    // decode failure of this photo.
    try {
        return decode_scaled(jpeg);
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
}

std::array<std::uint32_t, 2> platform_mask_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    if (longer <= kPlatformMaskMaxSide) return {width, height};
    const double factor = static_cast<double>(kPlatformMaskMaxSide) / static_cast<double>(longer);
    // std::round takes halves away from zero.
    const auto scaled = [factor](std::uint32_t side) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(factor * side)));
    };
    return {scaled(width), scaled(height)};
}

namespace {

// What became of one photo: its entry, or none when it could not be read, decoded or
// segmented (and is tried again by the next pass).
using PhotoEntry = std::optional<ForegroundEntry>;

// The photo decoded as decode_for_segmentation decodes it: the gaze or pose stage's decode
// of it at the same whole-photo scale, or else the stage's own of the file, then left to the
// pose stage. None, logged, when the file cannot be read or decoded.
SharedImage decode_shared(const data::AssetGroup& group, SharedDecodes* decodes) {
    const base::Uuid& id = group.asset.id;
    DecodeTurn turn(decodes, id, DecodeStage::Segmentation);
    if (const SharedImage& whole = turn.found()) {
        const std::size_t size = std::size_t{whole->width} * whole->height * 3;
        if (whole->width > 0 && whole->height > 0 && whole->pixels.size() >= size) return whole;
    }
    auto jpeg = image::load_jpeg_data_sync(image::JpegFileSet::unstyled_files(group, group.files));
    if (!jpeg.ok()) {
        TAVO_WARN(kSegmentationTarget, "segmentation inference: load JPEG for asset {}: {}",
                  hyphenated(id), jpeg.error().message());
        return nullptr;
    }
    auto decoded = decode_whole_photo(id, *jpeg);
    if (!decoded.ok()) {
        TAVO_WARN(kSegmentationTarget, "segmentation inference: decode JPEG for asset {}: {}",
                  hyphenated(id), decoded.error().message());
        return nullptr;
    }
    turn.leave(*decoded, stages_of(DecodeStage::Pose));
    return std::move(*decoded);
}

PhotoEntry segment_photo(const data::AssetGroup& group,
                         const ml::birefnet::BirefnetModels& segmenter,
                         bool use_birefnet_foreground,
                         const PlatformForegroundRequest& platform_request,
                         ml::birefnet::InputScratch& scratch, SharedDecodes* decodes) {
    const base::Uuid& id = group.asset.id;
    SharedImage rgb = decode_shared(group, decodes);
    if (!rgb) return std::nullopt;

    // What the sharpness reads of the photo, taken before the segmenter lets the decode go.
    const SharpnessGrey grey = sharpness_grey(*rgb);
    Outcome outcome =
        segment_one(segmenter, use_birefnet_foreground, platform_request, rgb, id, scratch);
    if (auto* mask = std::get_if<ForegroundMask>(&outcome.result)) {
        const MaskedSharpness sharpness = masked_sharpness(grey, *mask);
        return ForegroundEntry{std::move(*mask), sharpness.lapm, sharpness.teng};
    }
    if (std::holds_alternative<NoForeground>(outcome.result)) {
        TAVO_WARN(kSegmentationTarget,
                  "{} foreground: no foreground for asset {} — negative-caching", outcome.label,
                  hyphenated(id));
        return negative_foreground_entry();
    }
    const auto& error = std::get<base::Error>(outcome.result);
    const std::string rendered = error.chain();
    if (rendered.find("degenerate mask") != std::string::npos) {
        TAVO_WARN(kSegmentationTarget,
                  "{} degenerate mask for asset {} — negative-caching (the model gave no "
                  "finite output for this photo, which is kept as having no foreground "
                  "rather than retried on every pass): {}",
                  outcome.label, hyphenated(id), rendered);
        return negative_foreground_entry();
    }
    TAVO_WARN(kSegmentationTarget, "{} segmentation failed for asset {}: {}", outcome.label,
              hyphenated(id), error.message());
    return std::nullopt;
}

}  // namespace

void release_segmentation_memory() { segmentation_memory().release(); }

KeptSegmentationMemory kept_segmentation_memory() { return segmentation_memory().kept(); }

namespace {

// The photos of one segmentation and the lanes working on them. Lanes take the next photo
// still wanted until none is left or the engine stops; each result has its own slot. At
// most segmentation_lanes() lanes run at once, whoever runs them, each with its own input
// memory, and at most kSegmentationRuns of them run the model at a time.
class SegmentationBatch {
  public:
    SegmentationBatch(const ml::birefnet::BirefnetModels& segmenter, bool use_birefnet_foreground,
                      PlatformForegroundRequest platform_request, base::StopToken stop,
                      SharedDecodes* decodes = nullptr)
        : segmenter_(segmenter),
          use_birefnet_foreground_(use_birefnet_foreground),
          platform_request_(std::move(platform_request)),
          stop_(std::move(stop)),
          decodes_(decodes) {}
    SegmentationBatch(const SegmentationBatch&) = delete;
    SegmentationBatch& operator=(const SegmentationBatch&) = delete;
    // Lanes still queued or running end before the photos they read go.
    ~SegmentationBatch() {
        unwant_all();
        wait_helpers();
    }

    // Loads the groups of the photos of `ids` without an entry in `masks`; false when the
    // load failed (logged) and nothing is to be done.
    bool load(db::Connection& conn, const AssetIdSet& ids, const ForegroundTable& masks) {
        std::vector<base::Uuid> pending;
        for (const auto& id : ids) {
            if (!masks.contains(id)) {
                pending.push_back(id);
            } else if (decodes_ != nullptr) {
                // Its mask is at hand: a decode the other stages leave is not this one's.
                decodes_->pass_over(id, DecodeStage::Segmentation);
            }
        }
        if (pending.empty()) return false;
        // In the order gaze and pose take their photos, so that a photo one stage decoded is
        // the next the others come to.
        std::sort(pending.begin(), pending.end());
        auto loaded = query::asset_groups::load_asset_groups(conn, pending);
        if (!loaded.ok()) {
            TAVO_WARN(kSegmentationTarget,
                      "Failed to batch-load asset groups for segmentation inference: {}",
                      loaded.error().message());
            return false;
        }
        groups_ = std::move(loaded).value();
        // Each photo once, in the order the groups were loaded.
        AssetIdSet taken;
        for (const data::AssetGroup& group : groups_) {
            if (!masks.contains(group.asset.id) && taken.insert(group.asset.id).second) {
                photos_.push_back(&group);
            }
        }
        entries_.resize(photos_.size());
        wanted_ = std::make_unique<std::atomic<bool>[]>(photos_.size());
        for (std::size_t i = 0; i < photos_.size(); ++i) wanted_[i].store(true);
        return !photos_.empty();
    }

    [[nodiscard]] std::size_t size() const { return photos_.size(); }

    // Starts `count` lanes on `workers`.
    void start_helpers(base::BlockingPool& workers, std::size_t count) {
        for (std::size_t n = 0; n < count; ++n) {
            helpers_.push_back(workers.submit([this] { lane(); }, "duplicate segmentation"));
        }
    }

    // Drops the photos not in `ids` that no lane has started.
    void keep_only(const AssetIdSet& ids) {
        for (std::size_t i = 0; i < photos_.size(); ++i) {
            if (!ids.contains(photos_[i]->asset.id)) unwant(i);
        }
    }

    // The calling thread is a lane too, so the work goes on when the pool is busy; a lane
    // dropped unrun or ended early leaves its photos to the lanes still running, and to
    // this thread after them.
    void finish() {
        lane();
        wait_helpers();
        lane();
    }

    // The entries made for photos of `ids`, into `masks`.
    void take(const AssetIdSet& ids, ForegroundTable& masks) {
        for (std::size_t i = 0; i < photos_.size(); ++i) {
            const base::Uuid& id = photos_[i]->asset.id;
            if (entries_[i] && ids.contains(id)) {
                masks.insert_or_assign(id, std::move(*entries_[i]));
            }
        }
    }

  private:
    void lane() {
        if (next_.load() >= photos_.size() || stop_.stop_requested()) return;
        if (active_.fetch_add(1) >= segmentation_lanes()) {
            active_.fetch_sub(1);
            return;
        }
        // The lane's input memory serves its next photo, and the next pass's lanes after it.
        auto scratch = segmentation_memory().take_input();
        // Gaze waits for this lane to take what it left, while the lane runs.
        struct Reading {
            SharedDecodes* decodes;
            explicit Reading(SharedDecodes* d) : decodes(d) {
                if (decodes != nullptr) decodes->lane_started();
            }
            ~Reading() {
                if (decodes != nullptr) decodes->lane_ended();
            }
            Reading(const Reading&) = delete;
            Reading& operator=(const Reading&) = delete;
        };
        std::optional<Reading> reading(std::in_place, decodes_);
        for (std::size_t i = next_.fetch_add(1); i < photos_.size() && !stop_.stop_requested();
             i = next_.fetch_add(1)) {
            if (!wanted_[i].load()) continue;
            entries_[i] = segment_photo(*photos_[i], segmenter_, use_birefnet_foreground_,
                                        platform_request_, *scratch, decodes_);
        }
        reading.reset();
        segmentation_memory().give_input(std::move(scratch));
        active_.fetch_sub(1);
    }

    // A photo dropped before any lane came to it is never read here: a decode the other
    // stages leave for it is not this stage's. One a lane came to meanwhile is that lane's.
    void unwant(std::size_t i) {
        if (!wanted_[i].exchange(false)) return;
        if (decodes_ != nullptr && next_.load() <= i) {
            decodes_->pass_over(photos_[i]->asset.id, DecodeStage::Segmentation);
        }
    }

    void unwant_all() {
        for (std::size_t i = 0; i < photos_.size(); ++i) unwant(i);
    }

    void wait_helpers() {
        for (auto& helper : helpers_) {
            if (auto ended = helper.wait(); !ended.ok()) {
                TAVO_WARN(kSegmentationTarget, "a segmentation lane ended early: {}",
                          ended.error().message());
            }
        }
        helpers_.clear();
    }

    const ml::birefnet::BirefnetModels& segmenter_;
    const bool use_birefnet_foreground_;
    const PlatformForegroundRequest platform_request_;
    const base::StopToken stop_;
    SharedDecodes* const decodes_;
    std::vector<data::AssetGroup> groups_;
    std::vector<const data::AssetGroup*> photos_;
    std::unique_ptr<std::atomic<bool>[]> wanted_;
    std::vector<PhotoEntry> entries_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> active_{0};
    std::vector<base::TaskHandle<void>> helpers_;
};

}  // namespace

void segment_assets(db::Connection& conn, const ml::birefnet::BirefnetModels& segmenter,
                    bool use_birefnet_foreground, const PlatformForegroundRequest& platform_request,
                    const AssetIdSet& ids, ForegroundTable& masks, base::BlockingPool* workers,
                    const base::StopToken& stop, SharedDecodes* decodes) {
    if (stop.stop_requested()) return;
    SegmentationBatch batch(segmenter, use_birefnet_foreground, platform_request, stop, decodes);
    if (!batch.load(conn, ids, masks)) return;
    if (workers != nullptr && batch.size() > 1) {
        batch.start_helpers(*workers, std::min(segmentation_lanes(), batch.size()) - 1);
    }
    batch.finish();
    batch.take(ids, masks);
}

struct ForegroundMasksAhead::State {
    State(const SegmentationContext& context, std::int32_t version)
        : context(context),
          version(version),
          batch(*context.segmenter, context.use_birefnet_foreground, context.platform_request,
                context.stop, context.decodes) {}

    const SegmentationContext& context;
    const std::int32_t version;
    // The cache's masks of the candidates, read before any lane started.
    ForegroundTable hits;
    AssetIdSet candidates;
    SegmentationBatch batch;
};

ForegroundMasksAhead::ForegroundMasksAhead(const SegmentationContext& context,
                                           const AssetIdSet& candidates) {
    if (context.segmenter == nullptr || context.conn == nullptr || candidates.empty() ||
        context.stop.stop_requested()) {
        return;
    }
    const std::int32_t version = inference_cache::mask_version(context.use_birefnet_foreground);
    state_ = std::make_unique<State>(context, version);
    state_->candidates = candidates;
    state_->hits = inference_cache::read_foreground_or_none(*context.conn, candidates, version);
    if (!state_->batch.load(*context.conn, candidates, state_->hits)) return;
    // The calling thread goes on with the levels before segmentation: all lanes but one are
    // the pool's, and the thread takes the lane left once the level asks. Without a pool the
    // photos wait for the level itself.
    if (context.workers != nullptr) {
        state_->batch.start_helpers(*context.workers,
                                    std::min(segmentation_lanes() - 1, state_->batch.size()));
    }
}

ForegroundMasksAhead::~ForegroundMasksAhead() = default;

void ForegroundMasksAhead::narrow(const AssetIdSet& candidates) {
    if (!state_) return;
    state_->batch.keep_only(candidates);
}

bool ForegroundMasksAhead::finish(const AssetIdSet& ids, ForegroundTable& masks) {
    if (!state_) return false;
    State& state = *state_;
    // A photo asked for that was no candidate is read and segmented as the level would.
    AssetIdSet others;
    for (const auto& id : ids) {
        if (!state.candidates.contains(id)) others.insert(id);
    }
    state.batch.keep_only(ids);
    state.batch.finish();

    AssetIdSet hit_ids;
    for (auto& [id, entry] : state.hits) {
        if (!ids.contains(id)) continue;
        hit_ids.insert(id);
        masks.insert_or_assign(id, std::move(entry));
    }
    state.batch.take(ids, masks);
    db::Connection& conn = *state.context.conn;
    if (!others.empty()) {
        ForegroundTable more =
            inference_cache::read_foreground_or_none(conn, others, state.version);
        for (auto& [id, entry] : more) {
            hit_ids.insert(id);
            masks.insert_or_assign(id, std::move(entry));
        }
        segment_assets(conn, *state.context.segmenter, state.context.use_birefnet_foreground,
                       state.context.platform_request, others, masks, state.context.workers,
                       state.context.stop, state.context.decodes);
    }
    for (const auto& id : ids) {
        if (hit_ids.contains(id)) continue;
        const auto entry = masks.find(id);
        if (entry == masks.end()) continue;
        inference_cache::write_foreground(conn, id, entry->second, state.version);
    }
    state_.reset();
    return true;
}

bool ensure_foreground_masks(const SegmentationContext& context, const AssetIdSet& ids,
                             ForegroundTable& masks) {
    if (context.segmenter == nullptr || context.conn == nullptr) return false;
    if (ids.empty()) return true;
    db::Connection& conn = *context.conn;
    const std::int32_t version = inference_cache::mask_version(context.use_birefnet_foreground);

    ForegroundTable hits = inference_cache::read_foreground_or_none(conn, ids, version);
    AssetIdSet hit_ids;
    hit_ids.reserve(hits.size());
    for (auto& [id, entry] : hits) {
        hit_ids.insert(id);
        masks.insert_or_assign(id, std::move(entry));
    }

    segment_assets(conn, *context.segmenter, context.use_birefnet_foreground,
                   context.platform_request, ids, masks, context.workers, context.stop,
                   context.decodes);

    for (const auto& id : ids) {
        if (hit_ids.contains(id)) continue;
        const auto entry = masks.find(id);
        if (entry == masks.end()) continue;
        inference_cache::write_foreground(conn, id, entry->second, version);
    }
    return true;
}

}  // namespace tavo::engine::duplicates
