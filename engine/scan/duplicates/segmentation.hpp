#pragma once
// The segmentation stage of the duplicate cascade: a foreground mask, with the sharpness
// of that foreground, for every photo still in play at the last level. Masks come from
// the inference cache where it holds them; the other photos are decoded and segmented, on
// the calling thread or side by side on the pool, by BiRefNet or by the platform's
// foreground request (BiRefNet again when the platform finds nothing), and every new result
// is written back to the cache.
//
// A photo without usable foreground gets the negative entry, cached like any result, so
// that it is not segmented again. A photo that could not be read, decoded or segmented for
// another reason gets no entry and no cache row: the next pass tries it again. Runs on the
// cascade's blocking thread; nothing here fails, problems are logged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "engine/scan/duplicates/cascade.hpp"
#include "engine/scan/duplicates/foreground.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::base {
class BlockingPool;
}
namespace tavo::ml::birefnet {
class BirefnetModels;
}
namespace tavo::ml::foreground {
struct VisionInput;
struct InstanceMask;
}  // namespace tavo::ml::foreground

namespace tavo::engine::scan::duplicates {

inline constexpr const char* kSegmentationTarget =
    "tavo_revera_engin::scan::duplicates::segmentation";

// The longest side of a mask made from the platform's foreground.
inline constexpr std::uint32_t kPlatformMaskMaxSide = 1024;

// The platform's foreground-instance request over a prepared image: its instance mask,
// nothing when it found no foreground, or its error. Linux has none: with an empty request
// the platform path finds no foreground, so BiRefNet segments every photo.
using PlatformForegroundRequest =
    std::function<base::Result<std::optional<ml::foreground::InstanceMask>>(
        const ml::foreground::VisionInput&)>;

// What the stage takes from the duplicate pass.
struct SegmentationContext {
    db::Connection* conn = nullptr;
    // The loaded BiRefNet programs; null while the model is not loaded, and then the stage
    // makes no mask at all, whichever segmenter is chosen.
    const ml::birefnet::BirefnetModels* segmenter = nullptr;
    // Set: BiRefNet segments every photo (cached as version 2). Clear: the platform's
    // request, falling back to BiRefNet (cached as version 1002).
    bool use_birefnet_foreground = false;
    PlatformForegroundRequest platform_request;
    // Where photos are read, decoded and segmented beside the calling thread, at most
    // kSegmentationLanes at a time; none: one after the other on the calling thread.
    base::BlockingPool* workers = nullptr;
    // The engine's stop: once it fires no lane starts another photo, so a stop waits at
    // most for the model runs already under way. The photos left have no entry and no
    // cache row, and the next pass segments them.
    base::StopToken stop{};
};

// The photos of one pass segmented at once. The engine's programs let their runs overlap,
// so each lane runs the model on its own thread, beside the others; each lane also holds a
// decoded photo and one run's feature maps (some 100 MB) in memory, which bounds them. A
// run mostly streams those maps through memory: a fourth lane beside the scan's own work
// slowed every run more than it added, and took the scan's peak over 700 MB.
inline constexpr std::size_t kSegmentationLanes = 3;

// Each lane's run memory (its feature maps, input and resampling buffers) is kept from one
// pass to the next, so that a scan's passes, most of a few photos each, do not clear and
// fault in some 100 MB a lane for every pass; at most kSegmentationLanes sets are kept.
// Frees what is kept, once no pass is expected soon (a scan's scenes are all done). A lane
// running at the time keeps its own and gives it back afterwards.
void release_segmentation_memory();
// The number of run-memory sets kept now.
std::size_t kept_segmentation_memory();

// The entry of a photo without usable foreground: a 1 x 1 mask of background and no
// sharpness.
ForegroundEntry negative_foreground_entry();

// Fills `masks` for `ids` from the cache and by segmenting, and writes what it segmented
// to the cache. False, without touching the cache, when no segmentation model is loaded.
bool ensure_foreground_masks(const SegmentationContext& context, const AssetIdSet& ids,
                             ForegroundTable& masks);

// Adds an entry for every photo of `ids` that has none yet and that it can segment, on
// `workers` beside the calling thread when given, until `stop` fires.
void segment_assets(db::Connection& conn, const ml::birefnet::BirefnetModels& segmenter,
                    bool use_birefnet_foreground, const PlatformForegroundRequest& platform_request,
                    const AssetIdSet& ids, ForegroundTable& masks,
                    base::BlockingPool* workers = nullptr, const base::StopToken& stop = {});

// The JPEG scale denominator (1, 2, 4 or 8) that keeps the longer side of a decode of a
// width x height photo below 4096 wherever the library's scales allow.
std::uint32_t segmentation_scale_denominator(std::uint32_t width, std::uint32_t height);

// A photo's JPEG bytes (from outside) decoded as 8-bit RGB at that scale. Errors: "Failed
// to get JPEG size for scaled decode", "Failed to decompress JPEG at scale 1/{}" (each over
// the decoder's error, which refuses a frame above the pixel budget before allocating),
// "Failed to create RGB image from scaled-decoded JPEG".
base::Result<jaypeg::Rgb8Image> decode_for_segmentation(std::span<const std::uint8_t> jpeg);

// The size of a platform mask made from a decoded image of width x height: the image's
// own, or with the longer side brought to 1024 (rounded, at least 1 each).
std::array<std::uint32_t, 2> platform_mask_size(std::uint32_t width, std::uint32_t height);

}  // namespace tavo::engine::scan::duplicates
