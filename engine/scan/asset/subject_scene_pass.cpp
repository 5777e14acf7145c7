#include "engine/scan/asset/subject_scene_pass.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "engine/duplicates/shared_decodes.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/scan/asset/face_assessment.hpp"
#include "engine/scan/asset/learn_to_rank.hpp"
#include "engine/scan/asset/sharpness.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "image/opencl.hpp"
#include "image/rotation.hpp"
#include "image/util.hpp"
#include "ml/model_io.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/semantic_models.hpp"

namespace tavo::engine::scan::asset {
namespace {

// Foreground detection: the mask, or nothing when it failed or found nothing.
std::optional<ml::foreground::ForegroundResult> detect_foreground(
    const VisionLayers& layers, const ml::foreground::VisionInput& input,
    const std::string& asset) {
    TAVO_INFO(kSubjectsTarget, "Generating foreground mask for asset {}", asset);
    auto found = ml::foreground::detect_foreground_instances(input, layers.foreground);
    if (!found.ok()) {
        TAVO_WARN(kSubjectsTarget, "Failed to detect foreground for asset {}: {}", asset,
                  found.error().chain());
        return std::nullopt;
    }
    if (!*found) {
        TAVO_INFO(kSubjectsTarget, "No foreground detected for asset {}", asset);
        return std::nullopt;
    }
    const auto& mask = **found;
    TAVO_DEBUG(kSubjectsTarget,
               "Foreground mask generated for asset {}: size={}x{}, bbox=({}, {}, {}, {})", asset,
               mask.width, mask.height, mask.bbox[0], mask.bbox[1], mask.bbox[2], mask.bbox[3]);
    return std::move(*found);
}

base::Result<std::optional<SaliencyHeatmap>> run_saliency(
    const VisionLayers& layers, const ml::foreground::VisionInput& input) {
    if (!layers.saliency) return std::optional<SaliencyHeatmap>();
    TAVO_TRY(auto buffer, layers.saliency(input));
    if (!buffer) return std::optional<SaliencyHeatmap>();
    TAVO_TRY(auto heatmap, read_saliency_heatmap(*buffer));
    TAVO_DEBUG(kSubjectsTarget, "Saliency heatmap extracted: {}x{} ({} pixels)", heatmap.width,
               heatmap.height, heatmap.values.size());
    return std::optional<SaliencyHeatmap>(std::move(heatmap));
}

std::optional<SaliencyHeatmap> detect_saliency(const VisionLayers& layers,
                                               const ml::foreground::VisionInput& input,
                                               const std::string& asset) {
    TAVO_INFO(kSubjectsTarget, "Detecting saliency heatmap for asset {}", asset);
    auto heatmap = run_saliency(layers, input);
    if (!heatmap.ok()) {
        TAVO_WARN(kSubjectsTarget, "Failed to detect saliency for asset {}: {}", asset,
                  heatmap.error().chain());
        return std::nullopt;
    }
    if (!*heatmap) {
        TAVO_INFO(kSubjectsTarget, "No saliency detected for asset {}", asset);
        return std::nullopt;
    }
    TAVO_DEBUG(kSubjectsTarget, "Saliency heatmap for asset {}: {}x{}", asset, (*heatmap)->width,
               (*heatmap)->height);
    return std::move(*heatmap);
}

base::Result<std::vector<float>> assess_scene_identity(ml::OnnxModelSlot* slot,
                                                       const image::Rgb8Image& upright) {
    base::log::Span span(base::log::Level::Info, kSubjectsTarget, "assess_scene_identity",
                         {{"backend", "onnx"}});
    TAVO_TRY(const std::vector<float> input, scene_identity_input(upright));
    const ml::TensorInput tensor{input, {1, 3, kSceneIdentitySide, kSceneIdentitySide}};
    auto out = slot->run(std::span(&tensor, 1));
    if (!out.ok()) {
        const base::Error& e = out.error();
        if (e.message() == ml::kPoisonedLock) {
            return base::Error::format("cannot lock session: {}", e.message());
        }
        return std::move(out).error();
    }
    return std::move(out->values);
}

}  // namespace

int pass_orientation(const data::Asset& asset) {
    return asset.rotation ? asset.rotation->code() : 1;
}

bool contains_no_face_centre(std::span<const DetectedFace> faces, const ObjectBound& bound) {
    for (const DetectedFace& detected : faces) {
        const data::Face& f = detected.face;
        const float cx = (f.xmin + f.xmax) / 2.0f;
        const float cy = (f.ymin + f.ymax) / 2.0f;
        if (bound.x <= cx && cx <= bound.x + bound.width && bound.y <= cy &&
            cy <= bound.y + bound.height) {
            TAVO_DEBUG(kSubjectsTarget,
                       "Filtering out instance bbox ({:.3}, {:.3}, {:.3}, {:.3}) as it contains a "
                       "face",
                       bound.x, bound.y, bound.width, bound.height);
            return false;
        }
    }
    return true;
}

void mark_background_faces(std::vector<DetectedFace>& faces,
                           const ml::foreground::ForegroundResult& mask, float threshold) {
    const auto wm = static_cast<std::int64_t>(mask.width);
    const auto hm = static_cast<std::int64_t>(mask.height);
    for (DetectedFace& detected : faces) {
        data::Face& face = detected.face;
        if (face.background) continue;
        const float score = detected.main_subject.main;
        if (score >= threshold) {
            TAVO_DEBUG(kSubjectsTarget,
                       "Face {} has high main subject score ({:.2} >= {:.2}), skipping "
                       "foreground mask check",
                       face.id, score, threshold);
            continue;
        }
        TAVO_DEBUG(kSubjectsTarget,
                   "Checking face {} (bbox=({}, {}, {}, {})) against foreground mask", face.id,
                   face.xmin, face.xmax, face.ymin, face.ymax);
        const auto x0 = static_cast<std::int64_t>(std::round(face.xmin * static_cast<float>(wm)));
        const auto x1 = std::min(
            static_cast<std::int64_t>(std::round(face.xmax * static_cast<float>(wm))), wm - 1);
        const auto y0 = static_cast<std::int64_t>(std::round(face.ymin * static_cast<float>(hm)));
        const auto y1 = std::min(
            static_cast<std::int64_t>(std::round(face.ymax * static_cast<float>(hm))), hm - 1);
        if (x0 < x1 && y0 < y1 && x0 >= 0 && y0 >= 0) {
            Roaring region;
            for (std::int64_t y = y0; y <= y1; ++y) {
                region.addRange(static_cast<std::uint64_t>(y * wm + x0),
                                static_cast<std::uint64_t>(y * wm + x1 + 1));
            }
            const auto size = static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
            const auto overlap = static_cast<double>(mask.mask.and_cardinality(region));
            if (overlap / size >= 0.5) {
                TAVO_DEBUG(kSubjectsTarget,
                           "Face {} retained as foreground based on foreground mask", face.id);
                continue;
            }
        }
        TAVO_INFO(kSubjectsTarget, "Marking face {} as background based on foreground mask",
                  face.id);
        face.background = true;
    }
}

namespace {

base::Result<std::vector<float>> normalised_planes(const image::Rgb8Image& upright) {
    TAVO_TRY(const auto resized,
             image::opencl_resize_rgb8(upright, kSceneIdentitySide, kSceneIdentitySide,
                                       image::ResizeFilter::Triangle));
    const std::size_t plane = std::size_t{kSceneIdentitySide} * kSceneIdentitySide;
    if (resized.pixels.size() < plane * 3) {
        return base::Error("Failed to convert input image to float array");
    }
    std::vector<float> out;
    out.reserve(plane * 3);
    for (std::size_t c = 0; c < 3; ++c)
        ml::append_channel_plane(out, resized.pixels.data(), plane, c, true);
    return out;
}

}  // namespace

base::Result<std::vector<float>> scene_identity_input(std::span<const std::uint8_t> jpeg,
                                                      int orientation) {
    auto prepared = [&]() -> base::Result<std::vector<float>> {
        TAVO_TRY(auto decoded, image::decode_jpeg_scaled(jpeg, kSceneIdentitySide));
        return normalised_planes(image::correct_rotation(std::move(decoded), orientation));
    }();
    if (!prepared.ok()) {
        return std::move(prepared).error().context(
            "Failed to generate ML input for scene identity");
    }
    return prepared;
}

base::Result<std::vector<float>> scene_identity_input(const image::Rgb8Image& upright) {
    auto prepared = normalised_planes(upright);
    if (!prepared.ok()) {
        return std::move(prepared).error().context(
            "Failed to generate ML input for scene identity");
    }
    return prepared;
}

base::Result<SubjectsAndScene> find_subjects_and_scene(const SubjectSceneModels& models,
                                                       const VisionLayers& layers,
                                                       const data::Asset& asset,
                                                       std::span<const std::uint8_t> jpeg,
                                                       const SubjectSceneOptions& options) {
    const int orientation = pass_orientation(asset);
    base::log::Span span(
        base::log::Level::Info, kSubjectsTarget, "find_subjects_and_scene",
        {{"asset_id", asset.id.to_simple()}, {"rotation", std::to_string(orientation)}});
    const std::string name = meta::asset_display(asset);
    TAVO_DEBUG(kSubjectsTarget, "Starting face/scene detection for asset {} with rotation {}", name,
               orientation);

    auto size = image::jpeg_size(jpeg);
    if (!size.ok()) return std::move(size).error().context("Failed to read JPEG size");
    const bool swapped = orientation >= 5 && orientation <= 8;
    const jaypeg::Dimensions full = swapped ? jaypeg::Dimensions{size->height, size->width}
                                            : jaypeg::Dimensions{size->width, size->height};
    // Without the face model this photo needs, the pass has no result: nothing is decoded.
    const bool landscape = full.width >= full.height;
    if ((landscape ? models.faces.landscape : models.faces.portrait) == nullptr) {
        return model_unavailable_error(landscape ? "faces_landscape_tiny" : "faces_portrait_tiny")
            .context(fmt::format("Failed to find faces for asset {}", name));
    }
    const std::uint32_t target =
        options.foreground ? kForegroundDecodeTarget : kDetectionDecodeTarget;
    const std::uint32_t pass_scale = image::decode_scale(*size, target);
    // One decode serves every whole-image step of the photo: the sharpness luma, when the
    // heatmap it weighs by will be made, may need a finer scale than the face model.
    const bool heatmap_step = options.foreground.has_value() && static_cast<bool>(layers.saliency);
    const std::uint32_t sharpness_scale = luma_scale(size->width, size->height);
    // A camera's faces are rarely large enough on the face model's quarter decode for their
    // crops (kScaledCropSide). Cut from the file instead, they cost a second pass over its
    // entropy-coded data down to the faces, most of a decode, where decoding the pass one
    // scale finer costs a tenth of one: the entropy decoding is the same at either scale.
    // The face model's pixels are then halved from the rows, as with the heatmap step.
    const std::uint32_t crop_scale =
        options.crop_faces && pass_scale >= 4 ? pass_scale / 2 : pass_scale;
    const std::uint32_t scale =
        std::min(heatmap_step ? std::min(pass_scale, sharpness_scale) : pass_scale, crop_scale);
    // The luma and the face model's coarser pixels are made from the decode's rows as they
    // come, not read back from the whole decode.
    const PassDecode::Derive derive{
        .luma = heatmap_step && scale == sharpness_scale,
        .halved = image::decode_scale(*size, kDetectionDecodeTarget) > scale};
    // The duplicate stage decodes a burst's photos whole at their whole-photo scale: this
    // decode, when it is that one, is left to it, shared rather than copied.
    std::optional<duplicates::ScanDecodes::Key> leave_key;
    if (options.leave_whole_decode &&
        scale == duplicates::whole_photo_scale(size->width, size->height)) {
        leave_key = duplicates::ScanDecodes::key_of(asset.id, jpeg);
    }
    auto decoded = PassDecode::decode(jpeg, *size, scale, orientation, derive);
    if (!decoded.ok()) return std::move(decoded).error().context("Failed to decode JPEG");
    SharedPassDecode pass_decode = std::move(*decoded);
    if (leave_key) duplicates::scan_decodes().leave(*leave_key, pass_decode->stored_at(scale));
    const image::Rgb8Image* pass_pixels = pass_decode->upright_at(pass_scale);
    if (pass_pixels == nullptr) return base::Error("Failed to decode JPEG");
    const image::Rgb8Image& upright = *pass_pixels;

    SubjectsAndScene result;
    // The finer decode is the sharpness luma's and the faces' crops' only: the luma is
    // taken now and the faces found and cut, so that the decode's largest pixels can go
    // before the longer steps rather than live through them (a photo's half-size decode
    // holds 18 MB).
    const bool finer_decode = scale < pass_scale;
    if (heatmap_step) {
        result.sharpness_luma.emplace([&]() -> base::Result<LumaImage> {
            const auto finest = pass_decode->stored_at(sharpness_scale);
            if (finest == nullptr) return load_sharpness_luma(jpeg);
            if (auto luma = pass_decode->take_luma()) {
                return LumaImage{std::move(luma->pixels), luma->width, luma->height};
            }
            return sharpness_luma_from_rgb(*finest);
        }());
    }
    // The face model's and the scene identity's inputs are far smaller than the vision
    // input: each is made from the decode's coarsest scale that still covers it (derived
    // from the one decode), not from the larger pixels the vision requests read.
    const image::Rgb8Image* for_faces = pass_decode->at_target(kDetectionDecodeTarget);
    if (for_faces == nullptr) for_faces = &upright;
    TAVO_TRY(PeopleFound people,
             find_people_plus_metadata_from_rgb(models.faces, asset, *for_faces, full));
    result.faces = std::move(people.faces);
    result.bodies = std::move(people.bodies);
    // The face assessments after the pass may cut their crops from this decode; cut now, or
    // without a face to assess, nothing reads its finer pixels any more. Faces too small
    // there are cut from the file now, at the scale the face models need, so that the file
    // can go with this pass rather than wait through the next.
    const bool cut = options.crop_faces && pass_decode->scale() > 1 && [&] {
        const auto own = pass_decode->stored_at(pass_decode->scale());
        if (own != nullptr && cut_scaled_face_crops(*own, orientation, result.faces)) return true;
        return cut_face_crops_from_jpeg(jpeg, orientation, result.faces);
    }();
    const auto none_assessed = [&] {
        return std::all_of(result.faces.begin(), result.faces.end(),
                           [](const DetectedFace& f) { return f.face.background; });
    };
    if (finer_decode && (cut || none_assessed())) pass_decode->release_finer_than(pass_scale);
    // From here on the pass reads the JPEG only for an embedding its decode cannot give.
    const bool embeds_from_jpeg =
        options.sample_member && (!models.semantic_embedding_upright ||
                                  pass_decode->at_target(ml::semantic::kEmbeddingSide) == nullptr);
    if (!embeds_from_jpeg && options.release_jpeg &&
        options.release_jpeg(*pass_decode, result.faces))
        jpeg = {};

    // Once the faces' crops are cut (or none is left to assess), the vision input is the
    // last reader of the decode's finest pixels: every step after it reads a scale at least
    // as coarse as this one, so those pixels (a 24-megapixel photo's 1/2 decode holds 18 MB,
    // and its decode slot with them) go before the vision steps rather than live through them.
    constexpr std::uint32_t kLaterStepsTarget =
        std::max({kLearnToRankDecodeTarget, ml::semantic::kTaggingSide,
                  ml::semantic::kEmbeddingSide, kSceneIdentitySide});
    const std::uint32_t later_scale = image::decode_scale(*size, kLaterStepsTarget);
    const bool release_after_input = later_scale > pass_decode->scale() && (cut || none_assessed());
    std::optional<ml::foreground::VisionInput> vision_input;
    // Where the layers read the input only through its map, the map is made now, from the few
    // pixels of the input it reads, and the input's own pixels are never made (a resize of
    // the decode and 6 MB of four-byte pixels for a 24-megapixel photo, for a map whose
    // detector reads 64 x 64 of them).
    std::optional<SaliencyMapScope> vision_map;
    if (options.foreground && layers.read_through_map) {
        const auto [w, h] = ml::foreground::vision_input_size(upright.width, upright.height);
        vision_input.emplace();
        vision_input->width = w;
        vision_input->height = h;
        vision_input->orig_width = full.width;
        vision_input->orig_height = full.height;
        vision_map.emplace(*vision_input);
        // Failed, the readers find no map and say why.
        if (!vision_map->make_map_from(upright)) {
            TAVO_WARN(kSubjectsTarget, "Failed to make the saliency map of asset {}", name);
        }
        if (release_after_input) pass_decode->release_finer_than(later_scale);
    } else if (options.foreground) {
        auto input = ml::foreground::prepare_vision_input(upright, full.width, full.height);
        if (release_after_input) pass_decode->release_finer_than(later_scale);
        if (!input.ok()) {
            TAVO_WARN(kSubjectsTarget, "Failed to prepare vision input for asset {}: {}", name,
                      input.error().chain());
        } else {
            vision_input = std::move(*input);
        }
    }

    // The steps that read the decode's coarser pixels run before the vision steps, so that
    // those pixels need not live through them.
    if (models.scene_identity == nullptr) {
        // Without the model file there is no scene identity; the photo keeps none rather
        // than failing its scan.
        TAVO_DEBUG(kSubjectsTarget, "Scene identity model is not available; none for asset {}",
                   name);
    } else {
        TAVO_INFO(kSubjectsTarget, "Generating scene identity for asset {}", name);
        const image::Rgb8Image* for_scene = pass_decode->at_target(kSceneIdentitySide);
        if (for_scene == nullptr) for_scene = pass_decode->upright_at(pass_decode->scale());
        if (for_scene == nullptr) {
            return base::Error(
                fmt::format("Failed to calculate scene identity for asset {}: no "
                            "decoded pixels",
                            name));
        }
        auto identity = assess_scene_identity(models.scene_identity, *for_scene);
        if (!identity.ok()) {
            return std::move(identity).error().context(
                fmt::format("Failed to calculate scene identity for asset {}", name));
        }
        result.scene_identity = std::move(*identity);
    }

    if (options.sample_member) {
        const image::Rgb8Image* decoded_for_embedding =
            models.semantic_embedding_upright ? pass_decode->at_target(ml::semantic::kEmbeddingSide)
                                              : nullptr;
        auto embedding =
            decoded_for_embedding != nullptr
                ? models.semantic_embedding_upright(*decoded_for_embedding)
            : models.semantic_embedding
                ? models.semantic_embedding(jpeg, static_cast<std::uint32_t>(orientation))
                : base::Result<std::vector<float>>(
                      base::Error("semantic-embedding model unavailable"));
        if (embedding.ok() && std::any_of(embedding->begin(), embedding->end(),
                                          [](float v) { return !std::isfinite(v); })) {
            embedding = base::Error("the embedding holds a value that is not finite");
        }
        if (!embedding.ok()) {
            TAVO_WARN(kSubjectsTarget, "Failed to compute semantic embedding for asset {}: {}",
                      name, embedding.error().chain());
        } else {
            result.semantic_embedding = std::move(*embedding);
        }
    }
    // Where the layers tell the heatmap's grid, the luma is reduced to what the sharpness
    // measure reads of it now, and goes before the vision steps rather than wait for them.
    std::optional<LumaEdges> sharpness_edges;
    if (vision_input && layers.heatmap_width > 0 && layers.heatmap_height > 0 &&
        result.sharpness_luma && result.sharpness_luma->ok()) {
        const LumaImage& luma = **result.sharpness_luma;
        sharpness_edges = luma_edges(luma.pixels, luma.width, luma.height, layers.heatmap_width,
                                     layers.heatmap_height);
        result.sharpness_luma.reset();
    }
    if (options.take_from_decode && options.take_from_decode(*pass_decode) && release_after_input)
        pass_decode->release_pixels();

    if (vision_input) {
        {
            std::optional<SaliencyMapScope> shared_map;
            if (!vision_map) {
                shared_map.emplace(*vision_input);
                // The vision input's pixels (6 MB for a 24-megapixel photo) are read once,
                // into the map both layers read: they go as soon as it is made.
                if (layers.read_through_map && shared_map->make_map_now()) {
                    std::vector<std::uint8_t>().swap(vision_input->rgbx);
                }
            }
            if (options.foreground_supported) {
                result.foreground_mask = detect_foreground(layers, *vision_input, name);
            }
            result.saliency_heatmap = detect_saliency(layers, *vision_input, name);
        }
        vision_map.reset();
        vision_input.reset();
        // The sharpness is measured as soon as its heatmap is made, from the edges made
        // before the vision steps or else from the luma (2.8 MB for a 24-megapixel photo),
        // which goes here rather than live on until the photo's results are stored.
        if (result.saliency_heatmap && sharpness_edges) {
            result.sharpness = measure_edges(*sharpness_edges, *result.saliency_heatmap);
            if (!result.sharpness) {
                TAVO_WARN(kSubjectsTarget,
                          "The saliency heatmap of asset {} is {}x{}, not the {}x{} its layer "
                          "gives; no sharpness is measured against it",
                          name, result.saliency_heatmap->width, result.saliency_heatmap->height,
                          layers.heatmap_width, layers.heatmap_height);
            }
        } else if (result.saliency_heatmap && result.sharpness_luma &&
                   result.sharpness_luma->ok()) {
            const LumaImage& luma = **result.sharpness_luma;
            result.sharpness =
                measure_luma(luma.pixels, luma.width, luma.height, *result.saliency_heatmap);
            result.sharpness_luma.reset();
        }
    }

    if (result.foreground_mask) {
        const float threshold =
            options.foreground->main_subject_threshold.value_or(kDefaultMainSubjectThreshold);
        mark_background_faces(result.faces, *result.foreground_mask, threshold);
        if (finer_decode && none_assessed()) pass_decode->release_finer_than(pass_scale);
        const auto& instances = result.foreground_mask->instance_bboxes;
        for (const auto& box : instances) {
            const ObjectBound bound{box[0], box[1], box[2], box[3]};
            if (contains_no_face_centre(result.faces, bound)) result.object_bounds.push_back(bound);
        }
        TAVO_INFO(kSubjectsTarget,
                  "Filtered {} instance bounding boxes to {} object bounds for "
                  "asset {}",
                  instances.size(), result.object_bounds.size(), name);
    }

    result.decode = std::move(pass_decode);
    return result;
}

}  // namespace tavo::engine::scan::asset
