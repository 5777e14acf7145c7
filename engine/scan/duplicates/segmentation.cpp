/*
 * Turns photos into foreground masks with sharpness figures, reading stored results first and
 * segmenting only what is missing. The entry point merges the cached entries into the caller's
 * table, has the remaining photos segmented by parallel lanes, then writes the new entries back to
 * the cache. Each photo is loaded, decoded at reduced scale and given to BiRefNet, or to the
 * platform's detector with BiRefNet as its fallback. A photo found to have no usable foreground
 * gets a stored negative entry, while one that failed gets none and so stays open for a later
 * attempt. Scratch memory for the model is shared between lanes and passes through a process-wide
 * pool guarded by a mutex.
 */
#include "engine/scan/duplicates/segmentation.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/scan/duplicates/inference_cache.hpp"
#include "engine/scan/duplicates/mask.hpp"
#include "engine/scan/duplicates/sharpness.hpp"
#include "image/asset_jpeg_sync.hpp"
#include "jaypeg/decompressor.hpp"
#include "ml/birefnet.hpp"
#include "ml/foreground_instances.hpp"
#include "query/asset_groups.hpp"

namespace tavo::engine::scan::duplicates {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBirefnetLabel = "birefnet";
constexpr std::string_view kPlatformLabel = "apple";

// Kept apart from an error because the two lead to different paths: after the platform's segmenter
// this one hands the photo to BiRefNet, while an error ends the attempt.
struct NoForeground {};

// What one segmenter made of a photo, with the label of the segmenter that made it.
struct Outcome {
    // A view is enough here, as the labels are constants that live as long as the program.
    std::string_view label;
    std::variant<ForegroundMask, NoForeground, base::Error> result;
};

std::string hyphenated(const base::Uuid& id) { return id.to_hyphenated(); }

long long whole_milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Called once per segmenter run, so a photo that falls back from the platform to BiRefNet logs two
// lines, each with its own elapsed time.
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

// Reads the header first, because the scale has to be chosen from the full size before any pixels
// are decoded. The returned sides are those of the scaled image, and the masks are made from that
// image, not from the full photo.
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
    jaypeg::PixelImage& image = *decoded;
    const std::uint64_t w = image.width;
    const std::uint64_t h = image.height;
    // Neither product can overflow 64 bits from 32-bit sides; both must fit the buffer.
    if (image.components != 3 || w == 0 || h == 0 ||
        w * h > std::numeric_limits<std::size_t>::max() / 3 || image.pixels.size() < w * h * 3) {
        return base::Error("Failed to create RGB image from scaled-decoded JPEG");
    }
    // Drops surplus bytes, so the buffer holds exactly three bytes per pixel; the check above has
    // ruled out a short one, so nothing is filled in here.
    image.pixels.resize(w * h * 3);
    return jaypeg::Rgb8Image{image.width, image.height, std::move(image.pixels)};
}

// Ends with a mask or an error, never with NoForeground: the initial value is overwritten on both
// paths. The scratch belongs to the calling lane and must not be used by two runs at once.
Outcome run_birefnet(const ml::birefnet::BirefnetModels& segmenter, const jaypeg::Rgb8Image& rgb,
                     const base::Uuid& id, ml::birefnet::SegmentScratch& scratch) {
    const auto start = Clock::now();
    Outcome outcome{kBirefnetLabel, NoForeground{}};
    auto mask = ml::birefnet::segment(segmenter, rgb, scratch);
    if (!mask.ok()) {
        outcome.result = std::move(mask).error();
    } else {
        // One side is widened first so that the product is not computed in 32 bits.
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
        // The lambda gives the early exits one place to land, so the timing is logged however the
        // detection ends.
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
            // NoForeground stands when the detector answers without a value. A value with an empty
            // index list is different: it gives an all-background mask, and BiRefNet is not tried.
            if (!found->has_value()) return;
            // Indexes are positions in the row-major decoded image: in one 4 pixels wide, index 6
            // is row 1, column 2. The mask is therefore filled at the decoded size and shrunk only
            // afterwards.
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

// Only a platform run that finds nothing falls back to BiRefNet. A platform error is returned as
// it is, so the photo gets no entry from this attempt.
Outcome segment_one(const ml::birefnet::BirefnetModels& segmenter, bool use_birefnet_foreground,
                    const PlatformForegroundRequest& request, const jaypeg::Rgb8Image& rgb,
                    const base::Uuid& id, ml::birefnet::SegmentScratch& scratch) {
    if (use_birefnet_foreground) return run_birefnet(segmenter, rgb, id, scratch);
    Outcome outcome = run_platform(request, rgb, id);
    if (std::holds_alternative<NoForeground>(outcome.result)) {
        TAVO_DEBUG(kSegmentationTarget,
                   "apple: no foreground for asset {} — falling back to birefnet", hyphenated(id));
        return run_birefnet(segmenter, rgb, id, scratch);
    }
    return outcome;
}

}  // namespace

// A one-pixel background mask with zero sharpness. Its presence in the table is what matters:
// lookups find the asset, so it is not segmented again and the result can be cached like any
// other.
ForegroundEntry negative_foreground_entry() {
    return ForegroundEntry{ForegroundMask{1, 1, {0}}, 0.0, 0.0};
}

// Gives 1, 2, 4 or 8, chosen so that scaling keeps the longer side at about 2048 or more. A longer
// side of 4000 is under one octave and stays at 1; 6000 is about 1.55 octaves, cut to 1, so it is
// decoded at 1/2 to 3000; 8192 gives 4.
std::uint32_t segmentation_scale_denominator(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    const float octaves = std::log2(static_cast<float>(longer) / 2048.0F);
    // Below one octave (and for an empty photo, whose logarithm is -inf) nothing is saved.
    if (!(octaves >= 1.0F)) return 1;
    // The cast drops the fraction, and the cap at 3 octaves holds the denominator at 8 however
    // large the photo is.
    const auto k = static_cast<std::uint32_t>(std::min(octaves, 3.0F));
    return 1U << k;
}

base::Result<jaypeg::Rgb8Image> decode_for_segmentation(std::span<const std::uint8_t> jpeg) {
    // The decompressor throws only when the library itself is unusable; that counts as a
    // decode failure of this photo.
    try {
        // The whole decode sits inside the try, so a failed allocation (std::bad_alloc) also
        // becomes an error result and the lane can go on to its next photo.
        return decode_scaled(jpeg);
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
}

// Keeps the proportions to within rounding and never enlarges. With a limit of 1024, 3000x2000
// becomes 1024x683, since 2000 * 1024 / 3000 is 682.67.
std::array<std::uint32_t, 2> platform_mask_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    if (longer <= kPlatformMaskMaxSide) return {width, height};
    const double factor = static_cast<double>(kPlatformMaskMaxSide) / static_cast<double>(longer);
    // std::round takes halves away from zero.
    const auto scaled = [factor](std::uint32_t side) {
        // The floor of 1 keeps a very narrow image from losing a side: 1 pixel beside 5000 would
        // otherwise round to 0.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(factor * side)));
    };
    return {scaled(width), scaled(height)};
}

namespace {

// The lanes' run memory between passes.
class ScratchPool {
  public:
    // The caller owns the scratch until it gives it back, so no two lanes share one. A new one is
    // built after the lock is released, so other lanes do not wait for it.
    std::unique_ptr<ml::birefnet::SegmentScratch> take() {
        {
            const std::lock_guard lock(mu_);
            if (!kept_.empty()) {
                auto scratch = std::move(kept_.back());
                kept_.pop_back();
                return scratch;
            }
        }
        return std::make_unique<ml::birefnet::SegmentScratch>();
    }
    void give(std::unique_ptr<ml::birefnet::SegmentScratch> scratch) {
        const std::lock_guard lock(mu_);
        // Beyond one scratch per lane the surplus is freed instead of kept, which bounds the
        // memory held between passes even when several passes overlap.
        if (kept_.size() < kSegmentationLanes) kept_.push_back(std::move(scratch));
    }
    void release() {
        // Declared outside the locked block so that the buffers are freed after the mutex is
        // released. A scratch that a lane holds at this moment is not touched and comes back to
        // the pool when the lane ends.
        std::vector<std::unique_ptr<ml::birefnet::SegmentScratch>> gone;
        {
            const std::lock_guard lock(mu_);
            gone.swap(kept_);
        }
    }
    std::size_t size() {
        const std::lock_guard lock(mu_);
        return kept_.size();
    }

  private:
    std::mutex mu_;
    // Guarded by mu_; holds at most kSegmentationLanes idle scratches.
    std::vector<std::unique_ptr<ml::birefnet::SegmentScratch>> kept_;
};

ScratchPool& scratch_pool() {
    static ScratchPool pool;
    return pool;
}

// What became of one photo: its entry, or none when it could not be read, decoded or
// segmented (and is tried again by the next pass).
using PhotoEntry = std::optional<ForegroundEntry>;

// Runs on several threads at once, so it touches no shared table: it returns the entry and leaves
// storing it to the caller. An empty result means try again later, a negative entry means do not.
PhotoEntry segment_photo(const data::AssetGroup& group,
                         const ml::birefnet::BirefnetModels& segmenter,
                         bool use_birefnet_foreground,
                         const PlatformForegroundRequest& platform_request,
                         ml::birefnet::SegmentScratch& scratch) {
    const base::Uuid& id = group.asset.id;
    auto jpeg = image::load_jpeg_data_sync(image::JpegFileSet::unstyled_files(group, group.files));
    if (!jpeg.ok()) {
        TAVO_WARN(kSegmentationTarget, "segmentation inference: load JPEG for asset {}: {}",
                  hyphenated(id), jpeg.error().message());
        return std::nullopt;
    }
    auto rgb = decode_for_segmentation(*jpeg);
    if (!rgb.ok()) {
        TAVO_WARN(kSegmentationTarget, "segmentation inference: decode JPEG for asset {}: {}",
                  hyphenated(id), rgb.error().message());
        return std::nullopt;
    }

    Outcome outcome =
        segment_one(segmenter, use_birefnet_foreground, platform_request, *rgb, id, scratch);
    if (auto* mask = std::get_if<ForegroundMask>(&outcome.result)) {
        // Measured before the mask is moved into the entry, and on the same decoded image the mask
        // was made from.
        const MaskedSharpness sharpness = masked_sharpness(*rgb, *mask);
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
    // The decision rests on the error's text: if the wording changes where the error is made, such
    // photos fall through to the plain failure below and are retried on each pass.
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

void release_segmentation_memory() { scratch_pool().release(); }

std::size_t kept_segmentation_memory() { return scratch_pool().size(); }

// Adds entries for those ids that `masks` lacks and leaves existing ones alone. The connection and
// the table are used only by the calling thread, before the lanes start and after they end, so
// neither needs a lock.
void segment_assets(db::Connection& conn, const ml::birefnet::BirefnetModels& segmenter,
                    bool use_birefnet_foreground, const PlatformForegroundRequest& platform_request,
                    const AssetIdSet& ids, ForegroundTable& masks, base::BlockingPool* workers,
                    const base::StopToken& stop) {
    if (stop.stop_requested()) return;
    std::vector<base::Uuid> pending;
    for (const auto& id : ids) {
        if (!masks.contains(id)) pending.push_back(id);
    }
    if (pending.empty()) return;

    auto loaded = query::asset_groups::load_asset_groups(conn, pending);
    if (!loaded.ok()) {
        TAVO_WARN(kSegmentationTarget,
                  "Failed to batch-load asset groups for segmentation inference: {}",
                  loaded.error().message());
        return;
    }
    // Each photo once, in the order the groups were loaded.
    std::vector<const data::AssetGroup*> photos;
    {
        AssetIdSet taken;
        for (const data::AssetGroup& group : *loaded) {
            // The set drops a photo that appears in more than one loaded group, so it is not
            // segmented twice.
            if (!masks.contains(group.asset.id) && taken.insert(group.asset.id).second) {
                photos.push_back(&group);
            }
        }
    }

    // Lanes take the next photo until none is left or the engine stops; each result has its
    // own slot.
    std::vector<PhotoEntry> entries(photos.size());
    // Each fetch_add hands out a different index, so no two lanes write the same slot. The counter
    // may run past the end: with 3 photos and 2 lanes it can finish at 5, as each lane draws one
    // index too many before it stops.
    std::atomic<std::size_t> next{0};
    const auto lane = [&] {
        // The lane's feature maps serve its next photo, and the next pass's lanes after it.
        if (next.load() >= photos.size() || stop.stop_requested()) return;
        auto scratch = scratch_pool().take();
        // An index drawn just as the stop is seen is not worked on; its slot stays empty and the
        // photo gets no entry.
        for (std::size_t i = next.fetch_add(1); i < photos.size() && !stop.stop_requested();
             i = next.fetch_add(1)) {
            entries[i] = segment_photo(*photos[i], segmenter, use_birefnet_foreground,
                                       platform_request, *scratch);
        }
        scratch_pool().give(std::move(scratch));
    };
    std::vector<base::TaskHandle<void>> helpers;
    if (workers != nullptr && photos.size() > 1) {
        // One less than the lanes wanted, because the calling thread is the last one: two photos
        // need at most one helper.
        const std::size_t extra = std::min(kSegmentationLanes, photos.size()) - 1;
        for (std::size_t n = 0; n < extra; ++n) {
            helpers.push_back(workers->submit(lane, "duplicate segmentation"));
        }
    }
    lane();  // the calling thread is a lane too, so the work goes on when the pool is busy
    // The helpers use this function's locals by reference, so they must have ended before it
    // returns and before the slots are read.
    for (auto& helper : helpers) {
        // A lane dropped unrun leaves its photos to the lanes still running.
        if (auto ended = helper.wait(); !ended.ok()) {
            TAVO_WARN(kSegmentationTarget, "a segmentation lane ended early: {}",
                      ended.error().message());
        }
    }
    // A lane that ended early may have left photos nobody took: done here.
    lane();

    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (entries[i]) masks.insert_or_assign(photos[i]->asset.id, std::move(*entries[i]));
    }
}

// False means that masks cannot be made at all, for want of a segmenter or a connection. True does
// not promise an entry for every id: photos that failed or were cut off by a stop are simply
// absent from `masks`.
bool ensure_foreground_masks(const SegmentationContext& context, const AssetIdSet& ids,
                             ForegroundTable& masks) {
    if (context.segmenter == nullptr || context.conn == nullptr) return false;
    if (ids.empty()) return true;
    db::Connection& conn = *context.conn;
    // Derived from the segmenter setting and used for both the read and the write below; the two
    // must agree, or the entries written here would not be found again under the same setting.
    const std::int32_t version = inference_cache::mask_version(context.use_birefnet_foreground);

    ForegroundTable hits = inference_cache::read_foreground_or_none(conn, ids, version);
    // Remembers which ids came from the cache, since after the merge a cached entry looks the same
    // as a new one.
    AssetIdSet hit_ids;
    hit_ids.reserve(hits.size());
    for (auto& [id, entry] : hits) {
        hit_ids.insert(id);
        masks.insert_or_assign(id, std::move(entry));
    }

    // Must follow the merge of the hits: it skips ids already in the table, which is how cached
    // photos avoid a second run.
    segment_assets(conn, *context.segmenter, context.use_birefnet_foreground,
                   context.platform_request, ids, masks, context.workers, context.stop);

    // Stores what the cache did not have. With ids A, B and C, where A was cached, B failed and C
    // was segmented, only C is written; B is left without a stored result and is tried again next
    // time.
    for (const auto& id : ids) {
        if (hit_ids.contains(id)) continue;
        const auto entry = masks.find(id);
        if (entry == masks.end()) continue;
        inference_cache::write_foreground(conn, id, entry->second, version);
    }
    return true;
}

}  // namespace tavo::engine::scan::duplicates
