#include "engine/duplicates/gaze.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/duplicates/inference_cache.hpp"
#include "engine/duplicates/pose.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "engine/duplicates/stage_support.hpp"
#include "image/asset_jpeg_sync.hpp"
#include "image/resize.hpp"
#include "image/scratch_pool.hpp"
#include "image/util.hpp"
#include "ml/model_io.hpp"
#include "ml/onnx_model_slot.hpp"
#include "query/asset_groups.hpp"

namespace tavo::engine::duplicates {
namespace {

constexpr std::size_t kGazeOutputs = 2;

base::Result<void> gaze_input_unwrapped(const image::Rgb8Image& crop, std::vector<float>& planes) {
    TAVO_TRY(const image::Rgb8Image resized,
             image::resize_triangle_rounded_passes(crop, kGazeInputSide, kGazeInputSide));
    const std::size_t pixels = std::size_t{kGazeInputSide} * kGazeInputSide;
    if (resized.pixels.size() != pixels * 3) {
        return base::Error("Failed to convert resized image to float array");
    }
    // Each plane straight from the bytes: the same values as the bytes scaled to [0, 1],
    // normalised and then laid out channel first, without the interleaved floats. Every
    // value is written, so a buffer of the right size is taken as it is.
    planes.resize(pixels * 3);
    ml::imagenet_planes_into(resized.pixels.data(), pixels, planes.data());
    return {};
}

base::Result<void> gaze_input_into(const image::Rgb8Image& crop, std::vector<float>& planes) {
    auto made = gaze_input_unwrapped(crop, planes);
    if (!made.ok()) return std::move(made).error().context("Failed to preprocess gaze input");
    return {};
}

// The faces' model inputs (2.4 MB each) are made in buffers kept from face to face, one for
// each lane, rather than faulted in afresh. Never destroyed: a blocking thread may still run
// while the process's statics go.
image::ScratchPool<float>& input_buffers() {
    static auto* pool = new image::ScratchPool<float>(
        kGazeLanes, std::size_t{3} * kGazeInputSide * kGazeInputSide * sizeof(float));
    return *pool;
}

// The bins of one output: a float tensor [1, N] whose first row is copied out.
base::Result<std::vector<float>> bins_of(Ort::Value& value, std::size_t index) {
    auto view = ml::OnnxModelSlot::float_view(value);
    if (!view.ok()) {
        return std::move(view).error().context(fmt::format("gaze output {} is not usable", index));
    }
    if (view->shape.size() != 2 || view->shape[0] < 1 || view->shape[1] < 1) {
        return base::Error::format("gaze output {} has the shape [{}], [1, N] expected", index,
                                   fmt::join(view->shape, ", "));
    }
    const auto n = static_cast<std::size_t>(view->shape[1]);
    if (view->values.size() < n) {
        return base::Error::format("gaze output {} holds {} values for {} bins", index,
                                   view->values.size(), n);
    }
    return std::vector<float>(view->values.begin(), view->values.begin() + static_cast<long>(n));
}

image::FaceBox box_of(const DuplicateFace& face) {
    return image::FaceBox{face.xmin, face.xmax, face.ymin, face.ymax};
}

bool qualifies(const DuplicateFace& face, float face_mssv_min) {
    return face.main_subject_score >= face_mssv_min;  // never for NaN
}

// Whether every face's crop, cut from a decode of the photo at 1/`scale` of its sides, shows
// some of the photo and still holds the gaze input's side: the model then sees as much of
// it as from the full-size photo.
bool faces_hold_at(image::Dimensions full, std::uint32_t scale, int orientation,
                   std::span<const image::FaceBox> boxes) {
    const std::uint32_t w = (full.width + scale - 1) / scale;
    const std::uint32_t h = (full.height + scale - 1) / scale;
    return std::ranges::all_of(boxes, [&](const image::FaceBox& box) {
        const image::CropRegion r = image::face_crop_region(w, h, orientation, box);
        return r.visible.width > 0 && r.visible.height > 0 && r.size.width >= kGazeInputSide;
    });
}

// Gaze decodes a photo at a reduced scale only once the decode it left before was taken
// (fewer than this many are kept), and waits at most this long for that.
constexpr std::size_t kAheadDecodes = 1;
constexpr std::chrono::milliseconds kAheadWait{1000};

// Where a photo's face crops are cut from: the whole photo's decode, one decode of the
// rectangle of all its faces, or a decode of each face's own rectangle. Each gives a face the
// pixels the whole photo's decode gives it, so a face's gaze is the same whichever is used.
// A photo large enough to be decoded whole at a smaller scale (a camera's 24 megapixels at
// half their sides), whose faces all keep the gaze input's side there, has its faces cut
// from that decode, the one pose and segmentation read too.
class FaceSource {
  public:
    FaceSource(const base::Uuid& asset_id, std::span<const std::uint8_t> jpeg, int orientation,
               std::span<const image::FaceBox> boxes, SharedDecodes* decodes)
        : jpeg_(jpeg), orientation_(orientation) {
        // Without a size, each face's own decode says what is wrong with the photo.
        auto size = image::jpeg_size(jpeg);
        if (!size.ok()) return;
        const std::uint32_t whole_scale = whole_photo_scale(size->width, size->height);
        const std::uint32_t scale =
            whole_scale > 1 && faces_hold_at(*size, whole_scale, orientation, boxes) ? whole_scale
                                                                                     : 1;
        // Pose and segmentation decode the whole photo too: a decode of it at this scale,
        // left by them or made here (at full size while the pass's budget has room), serves
        // all three. One at another scale is not this stage's. While this stage would decode
        // the photo whole, it waits for such a decode another stage is making.
        const std::size_t bytes = std::size_t{size->width} * size->height * 3;
        const bool whole_here =
            scale > 1 || (decodes != nullptr && std::max(size->width, size->height) < 2048 &&
                          decodes->has_room(bytes));
        std::optional<DecodeTurn> turn;
        if (whole_here) {
            // Gaze's lanes are quicker than segmentation's, which run one model at a time:
            // left to run ahead they would keep a decode for each photo segmentation has not
            // come to yet, a scene's worth of a camera's 18 MB decodes. They wait for it
            // instead, about as long as a photo's segmentation takes; the processor goes to
            // segmentation and the scan meanwhile.
            if (decodes != nullptr && scale > 1 &&
                !decodes->wait_for_room(kAheadDecodes, kAheadWait)) {
                TAVO_DEBUG(kGazeTarget, "Asset {} waited {} ms for the decodes left before it",
                           asset_id.to_hyphenated(), kAheadWait.count());
            }
            turn.emplace(decodes, asset_id, DecodeStage::Gaze);
            whole_ = turn->found();
        } else if (decodes != nullptr) {
            whole_ = decodes->take(asset_id, DecodeStage::Gaze);
        }
        if (whole_ && (whole_->width != (size->width + scale - 1) / scale ||
                       whole_->height != (size->height + scale - 1) / scale)) {
            whole_.reset();
        }
        if (whole_) return;
        size_ = *size;
        // Below 2048 pixels the whole-photo scale is 1: the others read this very decode.
        if (whole_here) {
            if (auto decoded = decode_whole_photo(asset_id, jpeg); decoded.ok()) {
                whole_ = std::move(*decoded);
                turn->leave(whole_, DecodeStage::Pose | DecodeStage::Segmentation);
                return;
            }
        }
        // Two faces or more are cut from one decode of the rectangle holding them all when
        // that costs less: each face's own decode reads every row above its bottom edge.
        if (const auto rect = image::shared_face_rect(*size, orientation, boxes)) {
            auto region = image::decode_jpeg_rect(jpeg, *rect);
            if (region.ok()) {
                shared_ = std::move(*region);
            } else {
                TAVO_DEBUG(kGazeTarget,
                           "The faces' shared rectangle of asset {} was not decoded: {}",
                           asset_id.to_hyphenated(), region.error().chain());
            }
        }
    }

    base::Result<image::Rgb8Image> crop(const image::FaceBox& box) const {
        const std::optional<image::Dimensions> full =
            whole_ ? std::optional(image::Dimensions{whole_->width, whole_->height}) : size_;
        const auto own =
            full ? image::face_crops_rect(*full, orientation_, std::span(&box, 1)) : std::nullopt;
        // A crop beside the photo, or a photo whose size was not read: the face's own crop
        // says what it is, from whichever decode.
        if (!own) return image::crop_face_from_jpeg(jpeg_, orientation_, box);
        if (whole_) return image::crop_face(*whole_, orientation_, box);
        if (shared_) return image::crop_face(*shared_, orientation_, box);
        TAVO_TRY(const image::ImageRegion region, image::decode_jpeg_rect(jpeg_, *own));
        return image::crop_face(region, orientation_, box);
    }

  private:
    std::span<const std::uint8_t> jpeg_;
    int orientation_;
    SharedImage whole_;
    std::optional<image::ImageRegion> shared_;
    std::optional<image::Dimensions> size_;
};

// Infers the qualifying faces of one photo; true when every one of them got its gaze.
bool infer_faces(ml::OnnxModelSlot& model, const base::Uuid& asset_id,
                 std::span<const std::uint8_t> jpeg, int orientation,
                 std::vector<DuplicateFace>& list, float face_mssv_min, SharedDecodes* decodes) {
    std::vector<image::FaceBox> boxes;
    for (const DuplicateFace& face : list) {
        if (qualifies(face, face_mssv_min)) boxes.push_back(box_of(face));
    }
    if (boxes.empty()) return true;
    const FaceSource source(asset_id, jpeg, orientation, boxes, decodes);
    const auto crop_of = [&](const DuplicateFace& face) { return source.crop(box_of(face)); };
    bool complete = true;
    for (DuplicateFace& face : list) {
        if (!qualifies(face, face_mssv_min)) continue;
        auto crop = crop_of(face);
        if (!crop.ok()) {
            TAVO_WARN(kGazeTarget, "Failed to crop face for asset {} face {}: {}",
                      asset_id.to_hyphenated(), face.face_id.to_hyphenated(),
                      crop.error().message());
            complete = false;
            continue;
        }
        auto gaze = assess_gaze(model, *crop);
        if (!gaze.ok()) {
            TAVO_WARN(kGazeTarget, "Gaze inference failed for asset {} face {}: {}",
                      asset_id.to_hyphenated(), face.face_id.to_hyphenated(),
                      gaze.error().message());
            complete = false;
            continue;
        }
        face.gaze = *gaze;
    }
    return complete;
}

}  // namespace

base::Result<std::vector<float>> gaze_input(const image::Rgb8Image& crop) {
    std::vector<float> planes;
    TAVO_TRY_VOID(gaze_input_into(crop, planes));
    return planes;
}

float gaze_bins_to_degrees(std::span<float> bins) {
    ml::softmax_in_place(bins);
    float expected = 0.0F;
    for (std::size_t i = 0; i < bins.size(); ++i) expected += bins[i] * static_cast<float>(i);
    return expected * kGazeDegreesPerBin + kGazeFirstBinDegrees;
}

base::Result<GazeAngles> assess_gaze(ml::OnnxModelSlot& model, const image::Rgb8Image& crop) {
    base::log::Span span(base::log::Level::Info, kGazeTarget, "assess_gaze");
    auto lease = input_buffers().take();
    TAVO_TRY_VOID(gaze_input_into(crop, *lease));
    const ml::TensorInput tensor{*lease, {1, 3, kGazeInputSide, kGazeInputSide}};
    std::vector<float> pitch;
    std::vector<float> yaw;
    {
        auto guard = model.lock();
        if (!guard.ok()) {
            return base::Error::format("cannot lock session: {}", guard.error().message());
        }
        TAVO_TRY(auto outputs, guard->run_outputs(std::span(&tensor, 1), kGazeOutputs));
        TAVO_TRY(pitch, bins_of(outputs[0], 0));
        TAVO_TRY(yaw, bins_of(outputs[1], 1));
    }
    return GazeAngles{gaze_bins_to_degrees(pitch), gaze_bins_to_degrees(yaw)};
}

void populate_gaze(const DuplicateStageContext& ctx, const AssetIdSet& ids, FaceTable& faces) {
    if (ctx.gaze == nullptr || ctx.conn == nullptr || ids.empty()) return;
    db::Connection& conn = *ctx.conn;

    const inference_cache::GazeHits hits = inference_cache::read_gaze_or_none(conn, ids);
    const std::vector<base::Uuid> remaining = stage_support::take_cached_faces(
        ids, hits, faces, kGazeTarget, "gaze",
        [](DuplicateFace& face, const auto& cached) { face.gaze = cached.gaze; });
    if (remaining.empty()) return;

    auto groups = query::asset_groups::load_asset_groups(conn, remaining);
    if (!groups.ok()) {
        TAVO_WARN(kGazeTarget, "Failed to batch-load asset groups for gaze inference: {}",
                  groups.error().message());
        return;
    }
    // The photos to infer with their face lists, found before any lane starts: the lanes
    // then only change the faces of their own photo, never the table.
    struct Photo {
        const data::AssetGroup* group;
        std::vector<DuplicateFace>* faces;
        bool to_infer;
    };
    std::vector<Photo> photos;
    for (const data::AssetGroup& group : *groups) {
        const auto entry = faces.find(group.asset.id);
        if (entry == faces.end()) continue;
        std::vector<DuplicateFace>& list = entry->second;
        const bool any_qualifies = std::any_of(list.begin(), list.end(), [&](const auto& face) {
            return qualifies(face, ctx.face_mssv_min);
        });
        photos.push_back(Photo{&group, &list, any_qualifies});
    }

    // The poses to infer ahead: of the photos decoded here with faces whose pose is not
    // cached, right after their gaze.
    const bool pose_ahead = ctx.pose_ahead != nullptr && ctx.body_detection != nullptr &&
                            ctx.pose_estimation != nullptr;
    if (pose_ahead) {
        AssetIdSet to_decode;
        for (const Photo& photo : photos) {
            if (photo.to_infer && !photo.faces->empty()) to_decode.insert(photo.group->asset.id);
        }
        const inference_cache::PoseHits cached =
            inference_cache::read_pose_or_none(conn, to_decode);
        for (const auto& id : to_decode) {
            if (!cached.contains(id)) ctx.pose_ahead->expect(id);
        }
    }
    // Where pose takes its poses from here, it reads the decodes of only the photos expected
    // (none without its models). Once gaze is done with the others, a decode kept for pose
    // alone goes, rather than holding room to the pass's end.
    const auto pose_passes_over = [&](const base::Uuid& id) {
        return ctx.decodes != nullptr && ctx.pose_ahead != nullptr && !ctx.pose_ahead->expects(id);
    };

    // Reading, decoding and cropping a photo's faces are the larger part of its work and run
    // beside the other photos' on the pool; the model's runs take its lock one at a time.
    enum class Outcome : std::uint8_t { NotReached, Failed, Done };
    std::vector<Outcome> outcomes(photos.size(), Outcome::NotReached);
    std::atomic<std::size_t> next{0};
    // The segmentation stage's lanes, begun beside these on the same photos, take them in
    // the same order: a photo is decoded by whichever gets to it first, and the other, waiting
    // for that decode or coming to it next, reads it soon after, so that few decodes are
    // kept at once.
    const auto lane = [&] {
        for (std::size_t i = next.fetch_add(1); i < photos.size() && !ctx.stop.stop_requested();
             i = next.fetch_add(1)) {
            const Photo& photo = photos[i];
            if (!photo.to_infer) {
                outcomes[i] = Outcome::Done;
                continue;
            }
            const data::AssetGroup& group = *photo.group;
            // The file (a camera's 7 MB) goes once its faces are cut: the pose ahead reads the
            // decode gaze left, and reads the file again only without one.
            {
                auto jpeg = image::load_jpeg_data_sync(
                    image::JpegFileSet::unstyled_files(group, group.files));
                if (!jpeg.ok()) {
                    TAVO_WARN(kGazeTarget, "Failed to load JPEG for asset {}: {}",
                              group.asset.id.to_hyphenated(), jpeg.error().message());
                    outcomes[i] = Outcome::Failed;
                    continue;
                }
                outcomes[i] = infer_faces(*ctx.gaze, group.asset.id, *jpeg,
                                          stage_support::orientation_code(group.asset),
                                          *photo.faces, ctx.face_mssv_min, ctx.decodes)
                                  ? Outcome::Done
                                  : Outcome::Failed;
            }
            if (pose_ahead) infer_pose_ahead(ctx, group, *photo.faces, *ctx.pose_ahead);
            if (pose_passes_over(group.asset.id)) {
                ctx.decodes->pass_over(group.asset.id, DecodeStage::Pose);
            }
        }
    };
    const std::size_t extra = stage_support::extra_lanes(kGazeLanes, photos.size());
    stage_support::run_lanes(ctx.workers, extra, lane, kGazeTarget, "gaze");

    // The cache rows on the pass's own connection, in the photos' order.
    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (outcomes[i] == Outcome::Done) {
            inference_cache::write_gaze(conn, photos[i].group->asset.id, *photos[i].faces);
        }
    }
}

}  // namespace tavo::engine::duplicates
