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
#include <memory>
#include <optional>
#include <span>

#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "engine/duplicates/cascade.hpp"
#include "engine/duplicates/foreground.hpp"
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

namespace tavo::engine::duplicates {

class SharedDecodes;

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
    // segmentation_lanes() at a time, kSegmentationRuns of them in the model; none: one after
    // the other on the calling thread.
    base::BlockingPool* workers = nullptr;
    // The engine's stop: once it fires no lane starts another photo, so a stop waits at
    // most for the model runs already under way. The photos left have no entry and no
    // cache row, and the next pass segments them.
    base::StopToken stop{};
    // The pass's whole-photo decodes shared with the pose stage; none: each decodes its own.
    SharedDecodes* decodes = nullptr;
};

// The photos of one pass segmented at once, on lanes of their own, one photo at a time in
// the model. A run holds one photo's feature maps (some 100 MB) and the runtime's tensors
// for them; it mostly streams those maps through memory and is short beside the reading,
// decoding and resampling of its photo, which the lanes do side by side. A second run beside
// the first, with its own maps, took a scan of a camera's 24-megapixel bursts on four
// processors from 540-590 MB to 650-680 MB at its peak (4 MB files: from 465-500 MB to
// 570-605 MB) and, with the lanes as many, made it no quicker: in six paired rounds the scan
// with the stage took 17.8-19.5 s against 17.8-18.5 s with two runs, and on 4 MB files, whose
// decodes are cheaper, 13.1-14.1 s against 12.9-15.4 s. The one run spread over two of the
// runtime's threads (not spinning between runs) made the stage slower: 1.19-1.73x the scan's
// time in three runs.
inline constexpr std::size_t kSegmentationRuns = 1;
// The lanes at once for a process granted `cores` processors: one for each pair of them and
// one more, at least two and at most kMostSegmentationLanes. A lane reads, decodes and prepares
// its photo's input (some 15 MB) before it waits for the run, so while one photo is in the
// model the others are made ready. On three processors the scan's own photos have the
// others; a third lane there only holds its input beside theirs while it waits.
inline constexpr std::size_t kMostSegmentationLanes = 3;
std::size_t segmentation_lanes(std::size_t cores);
// The same for the processors this process is granted.
std::size_t segmentation_lanes();

// Each run set (feature maps and the decoder's output) and each lane's input memory is kept
// from one pass to the next, so that a scan's passes, most of a few photos each, do not
// clear and fault in some 100 MB a run for every pass; at most kSegmentationRuns run sets
// and segmentation_lanes() input sets are kept.
// Frees what is kept, once no pass is expected soon (a scan's scenes are all done). A lane
// running at the time keeps its own and gives it back afterwards.
void release_segmentation_memory();
struct KeptSegmentationMemory {
    std::size_t runs = 0;
    std::size_t inputs = 0;
};
// The memory sets kept now.
KeptSegmentationMemory kept_segmentation_memory();

// The entry of a photo without usable foreground: a 1 x 1 mask of background and no
// sharpness.
ForegroundEntry negative_foreground_entry();

// Fills `masks` for `ids` from the cache and by segmenting, and writes what it segmented
// to the cache. False, without touching the cache, when no segmentation model is loaded.
bool ensure_foreground_masks(const SegmentationContext& context, const AssetIdSet& ids,
                             ForegroundTable& masks);

// The segmentation stage started ahead of its level, beside the levels before it: the
// photos of the candidates without a cached mask are segmented on the context's workers
// (all lanes but one while the calling thread runs the other levels; it takes the lane
// left when the level asks).
// Most pairs of a burst reach the last level, so its photos are then mostly segmented by
// the time the level asks. The cache is read for the candidates when started, and only the
// photos the level asks for get entries and cache rows: what a dropped photo cost is lost,
// not stored, so the results are those of ensure_foreground_masks over the same photos.
class ForegroundMasksAhead {
  public:
    // Does nothing without a segmentation model, connection or candidates.
    ForegroundMasksAhead(const SegmentationContext& context, const AssetIdSet& candidates);
    // Photos no lane has started are dropped, and the lanes running are waited for.
    ~ForegroundMasksAhead();
    ForegroundMasksAhead(const ForegroundMasksAhead&) = delete;
    ForegroundMasksAhead& operator=(const ForegroundMasksAhead&) = delete;

    // Drops the photos not in `candidates` that no lane has started.
    void narrow(const AssetIdSet& candidates);
    // As ensure_foreground_masks over `ids`, with what the lanes made: the rest of the
    // photos of `ids` is segmented here (those that were no candidate too), and what was
    // made for the others is dropped. False, with nothing done, when nothing was started
    // (no model, connection or candidates): the caller then asks ensure_foreground_masks.
    bool finish(const AssetIdSet& ids, ForegroundTable& masks);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Adds an entry for every photo of `ids` that has none yet and that it can segment, on
// `workers` beside the calling thread when given, until `stop` fires, with the decodes
// `decodes` holds from the pose stage.
void segment_assets(db::Connection& conn, const ml::birefnet::BirefnetModels& segmenter,
                    bool use_birefnet_foreground, const PlatformForegroundRequest& platform_request,
                    const AssetIdSet& ids, ForegroundTable& masks,
                    base::BlockingPool* workers = nullptr, const base::StopToken& stop = {},
                    SharedDecodes* decodes = nullptr);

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

}  // namespace tavo::engine::duplicates
