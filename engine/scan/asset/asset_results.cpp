/*
 * Runs the subject and scene pass for one asset, turns its findings into rows and stores them.
 * Control enters at perform_ml_find_subjects_and_scene, which runs the pass, gives each object and
 * then the asset a hot point, completes the sharpness scores and saves all of it in one
 * transaction. Only after the commit are the scores copied to the caller's asset. Semantic tags
 * are stored outside that transaction, so their failure costs a warning and not the results.
 * During the pass, callbacks may give up the JPEG or make the tags early, and the later steps
 * depend on what they did.
 */
#include "engine/scan/asset/asset_results.hpp"

#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "engine/meta/photo_files.hpp"
#include "query/asset_outputs.hpp"
#include "query/faces.hpp"
#include "query/semantic.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::scan::asset {
namespace {

// The first strictly largest value of the cells [x0, x1) x [y0, y1), row by row; none
// when the region is empty or its peak is not above 0.
std::optional<HotPoint> region_peak(const SaliencyHeatmap& heatmap, std::int64_t x0,
                                    std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    // A negative start would index in front of the buffer. The upper ends are not checked here:
    // both callers keep them within the heatmap's width and height.
    if (!(x0 < x1 && y0 < y1) || x0 < 0 || y0 < 0) return std::nullopt;
    // Refuses a heatmap with fewer values than its dimensions promise, since the row pointers
    // below rely on them. The width is widened first so that the product is computed as a size.
    if (heatmap.values.size() < std::size_t{heatmap.width} * heatmap.height) return std::nullopt;
    // Starting below every finite value lets the first ordinary cell win. A NaN never compares
    // greater, so it is passed over, and a region of nothing else leaves `bx` at -1.
    float best = -std::numeric_limits<float>::infinity();
    std::int64_t bx = -1, by = -1;
    for (std::int64_t y = y0; y < y1; ++y) {
        const float* row = heatmap.values.data() + y * heatmap.width;
        for (std::int64_t x = x0; x < x1; ++x) {
            if (row[x] > best) {
                best = row[x];
                bx = x;
                by = y;
            }
        }
    }
    if (bx < 0 || !(best > 0.0f)) return std::nullopt;
    // The half moves the point to the middle of its cell: column 3 of 8 becomes 3.5 / 8 = 0.4375.
    // The result is a fraction of the image and does not depend on the heatmap's size.
    return HotPoint{(static_cast<float>(bx) + 0.5f) / static_cast<float>(heatmap.width),
                    (static_cast<float>(by) + 0.5f) / static_cast<float>(heatmap.height), best};
}

std::string display(const data::Asset& asset) { return meta::asset_display(asset); }

// The semantic tags after the commit: computed only with `ScenePlusPlus26` and its
// configuration, the tagging capability and the system floor; failures only warn.
bool semantic_tags_run(const SubjectStageEnvironment& env) {
    return env.flags.first_config<feature_flags::ScenePlusPlus26Config>() != nullptr &&
           env.capabilities &&
           env.capabilities->has(capabilities::capability::kSceneSemanticTagging) &&
           env.os_floor_met;
}

// Whether the semantic tags read the JPEG rather than `decode`.
bool tags_read_jpeg(const SubjectStageEnvironment& env, const PassDecode& decode) {
    // True when there is no tagger for decoded pixels, or when the decode holds no image at the
    // tagging size. The JPEG must then be kept until the tags are made.
    return semantic_tags_run(env) &&
           (!env.semantic_tags_upright || decode.at_target(ml::semantic::kTaggingSide) == nullptr);
}

using TagsMade = base::Result<ml::semantic::SemanticTagResult>;

// The tags from the decode's pixels when it has them, else from the JPEG.
TagsMade make_semantic_tags(const SubjectStageEnvironment& env, const data::Asset& asset,
                            std::span<const std::uint8_t> jpeg, const PassDecode* decode) {
    const image::Rgb8Image* decoded = env.semantic_tags_upright && decode != nullptr
                                          ? decode->at_target(ml::semantic::kTaggingSide)
                                          : nullptr;
    // Decoded pixels come first, then the JPEG together with the asset's orientation. With no
    // usable tagger the result is an error value, which store_semantic_tags turns into a warning.
    return decoded != nullptr ? env.semantic_tags_upright(*decoded)
           : env.semantic_tags
               ? env.semantic_tags(jpeg, static_cast<std::uint32_t>(pass_orientation(asset)))
               : TagsMade(base::Error("semantic-tagging model unavailable"));
}

// `made`: the tags the stage made already, or none to make them now.
void store_semantic_tags(const SubjectStageEnvironment& env, db::Connection& conn,
                         const data::Asset& asset, std::span<const std::uint8_t> jpeg,
                         const PassDecode* decode, std::optional<TagsMade> made) {
    // Leaves quietly when tagging is off, before the missing tagger could be logged as a failure
    // for each asset.
    if (!semantic_tags_run(env)) return;
    TagsMade tags = made ? std::move(*made) : make_semantic_tags(env, asset, jpeg, decode);
    if (!tags.ok()) {
        TAVO_WARN(kSubjectsTarget, "Failed to compute semantic tags for asset {}: {}",
                  display(asset), tags.error().chain());
        return;
    }
    query::semantic_tags::SemanticTags row;
    row.model_version = 1;
    row.category = tags->category;
    row.category_probs =
        std::vector<double>(tags->category_probs.begin(), tags->category_probs.end());
    row.sub_event = tags->sub_event;
    // The subjects are committed by now, so a failed write here is logged and the asset keeps
    // everything else.
    auto saved = query::semantic_tags::upsert(conn, asset.id, row);
    if (!saved.ok()) {
        TAVO_WARN(kSubjectsTarget, "Failed to save semantic tags for asset {}: {}", display(asset),
                  saved.error().chain());
    }
}

}  // namespace

// Turns a bound given in fractions of the image into the cells it touches, rounding the start down
// and the end up so that partly covered cells count. In a heatmap 10 cells wide, x 0.25 with width
// 0.5 runs from floor(2.5) = 2 to ceil(7.5) = 8, which is cells 2 to 7.
std::optional<HotPoint> object_hot_point(const SaliencyHeatmap& heatmap, const ObjectBound& bound) {
    if (heatmap.width == 0 || heatmap.height == 0) return std::nullopt;
    const auto ws = static_cast<std::int64_t>(heatmap.width);
    const auto hs = static_cast<std::int64_t>(heatmap.height);
    const auto fw = static_cast<float>(heatmap.width);
    const auto fh = static_cast<float>(heatmap.height);
    // Holding the start at the last cell keeps the region from being empty at the far edge: with
    // 10 cells, a bound starting at 1.0 gives start 9 and end 10, the last column. The rows are
    // treated the same way.
    const std::int64_t x0 = std::min(static_cast<std::int64_t>(std::floor(bound.x * fw)), ws - 1);
    const std::int64_t x1 =
        std::min(static_cast<std::int64_t>(std::ceil((bound.x + bound.width) * fw)), ws);
    const std::int64_t y0 = std::min(static_cast<std::int64_t>(std::floor(bound.y * fh)), hs - 1);
    const std::int64_t y1 =
        std::min(static_cast<std::int64_t>(std::ceil((bound.y + bound.height) * fh)), hs);
    return region_peak(heatmap, x0, x1, y0, y1);
}

std::vector<query::objects::DetectedObject> object_rows(
    const base::Uuid& asset_id, std::span<const ObjectBound> bounds,
    const std::optional<SaliencyHeatmap>& heatmap) {
    std::vector<query::objects::DetectedObject> rows;
    rows.reserve(bounds.size());
    for (const ObjectBound& b : bounds) {
        query::objects::DetectedObject row;
        row.id = base::Uuid::new_v4();
        row.asset_id = asset_id;
        row.xmin = b.x;
        row.xmax = b.x + b.width;
        row.ymin = b.y;
        row.ymax = b.y + b.height;
        if (heatmap) {
            // The three fields are set together or not at all. An object whose region has no heat
            // above 0 stays without them, and asset_hot_point then passes it over.
            if (const auto hot = object_hot_point(*heatmap, b)) {
                row.hot_point_x = hot->x;
                row.hot_point_y = hot->y;
                row.hot_point_heat = hot->heat;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<HotPoint> asset_hot_point(const std::optional<SaliencyHeatmap>& heatmap,
                                        std::span<const query::objects::DetectedObject> objects) {
    if (!heatmap) return std::nullopt;
    std::optional<HotPoint> best = region_peak(*heatmap, 0, heatmap->width, 0, heatmap->height);
    std::optional<HotPoint> hottest_object;
    for (const auto& row : objects) {
        if (!row.hot_point_x || !row.hot_point_y || !row.hot_point_heat) continue;
        // With equal heat the later object wins, whereas region_peak keeps the first of equal
        // cells.
        if (!hottest_object || *row.hot_point_heat >= hottest_object->heat) {
            hottest_object = HotPoint{*row.hot_point_x, *row.hot_point_y, *row.hot_point_heat};
        }
    }
    return hottest_object ? hottest_object : best;
}

query::assets::AssetChanges asset_update(const base::Uuid& asset_id,
                                         const std::optional<HotPoint>& hot,
                                         const std::optional<SharpnessScores>& sharpness) {
    query::assets::AssetChanges changes;
    changes.id = asset_id;
    changes.hot_point_x = hot ? std::optional<float>(hot->x) : std::nullopt;
    changes.hot_point_y = hot ? std::optional<float>(hot->y) : std::nullopt;
    changes.hot_point_heat = hot ? std::optional<float>(hot->heat) : std::nullopt;
    // Without scores the sharpness fields are not assigned at all, while the hot point fields
    // above are assigned either way, with an empty optional when there is no point.
    if (sharpness) {
        changes.sobel_score = std::optional<float>(sharpness->sobel_score);
        changes.laplacian_global = std::optional<float>(sharpness->laplacian_global);
        changes.gradient_coherence = std::optional<float>(sharpness->gradient_coherence);
    }
    return changes;
}

// Has to run inside a transaction, which perform_ml_find_subjects_and_scene opens. It stops at the
// first error with the earlier replacements already carried out, and only the rollback takes those
// back.
base::Result<void> save_subjects_and_scene(db::Connection& conn,
                                           std::span<const query::bodies::Body> bodies,
                                           std::span<const float> scene_identity,
                                           const std::optional<std::vector<float>>& embedding,
                                           const data::Asset& asset,
                                           std::span<const data::Face> faces,
                                           std::span<const query::objects::DetectedObject> objects,
                                           const query::assets::AssetChanges& update) {
    TAVO_TRY_VOID(query::bodies::replace_for_asset(conn, asset.id, bodies));
    TAVO_TRY_VOID(query::faces::replace_for_asset(conn, asset.id, faces));
    auto stored_objects = query::objects::replace_for_asset(conn, asset.id, objects);
    if (!stored_objects.ok())
        return std::move(stored_objects).error().context("Failed to serialize objects");
    auto updated = query::assets::execute_single_asset_update(conn, update);
    if (!updated.ok())
        return std::move(updated).error().context("Failed to update asset hot point");
    // No identity (its model is absent from this build): no row, rather than an empty one
    // that scene grouping would read as a vector.
    if (!scene_identity.empty()) {
        auto identity = query::asset_outputs::store_scene_identity(conn, asset.id, scene_identity);
        if (!identity.ok()) {
            return std::move(identity).error().context(
                fmt::format("Failed to save scene identity for asset {}", display(asset)));
        }
    }
    // An asset without an embedding is no error; this step is then skipped and the save succeeds.
    if (embedding) {
        auto saved = query::semantic_embeddings::upsert(conn, asset.id, *embedding);
        if (!saved.ok()) {
            return std::move(saved).error().context(
                fmt::format("Failed to save semantic embedding for asset {}", display(asset)));
        }
    }
    return {};
}

// Returns a copy, so the options of the pass hold no pointer into the flag set.
std::optional<feature_flags::AppleVisionForegroundConfig> foreground_setting(
    const feature_flags::FlagSet& flags) {
    if (const auto* config = flags.first_config<feature_flags::AppleVisionForegroundConfig>())
        return *config;
    return std::nullopt;
}

// Returns the faces the pass found. The scores on `asset` and the pixels in `*decode` are set here
// only after the commit, so on an early error the caller must not expect either. A null `decode`
// means that the caller has no use for the pixels.
base::Result<std::vector<DetectedFace>> perform_ml_find_subjects_and_scene(
    const SubjectStageEnvironment& env, const SubjectSceneModels& models,
    const VisionLayers& layers, data::Asset& asset, std::span<const std::uint8_t> jpeg,
    bool sample_member, SharedPassDecode* decode, bool crop_faces,
    const std::function<bool(const PassDecode&, std::span<const DetectedFace>)>& release_jpeg,
    const std::function<bool(const PassDecode&)>& take_from_decode) {
    SubjectSceneOptions options;
    options.foreground = foreground_setting(env.flags);
    options.sample_member = sample_member;
    options.foreground_supported = env.os_floor_met;
    options.crop_faces = crop_faces;
    options.leave_whole_decode = env.duplicates_follow;
    if (release_jpeg) {
        options.release_jpeg = [&](const PassDecode& pixels, std::span<const DetectedFace> faces) {
            // The tags are checked first because the caller's callback may really free the bytes.
            // If the tags still need the JPEG, the callback is not even asked and the image stays.
            if (tags_read_jpeg(env, pixels) || !release_jpeg(pixels, faces)) return false;
            // Gone: a step below that still read it would find no image.
            jpeg = {};
            return true;
        };
    }
    // The tags are made from the decode before the pass's vision steps, and stored after the
    // commit.
    std::optional<TagsMade> tags;
    // Set on every run, unlike the release callback above, because the tags may have to be made
    // here even if the caller passed no reader.
    options.take_from_decode = [&](const PassDecode& pixels) {
        if (semantic_tags_run(env) && env.semantic_tags_upright &&
            pixels.at_target(ml::semantic::kTaggingSide) != nullptr) {
            // The JPEG can be left out because the conditions just checked are the ones that make
            // make_semantic_tags choose the decoded pixels. When they do not hold, `tags` stays
            // empty and store_semantic_tags makes them later.
            tags = make_semantic_tags(env, asset, {}, &pixels);
        }
        if (take_from_decode) return take_from_decode(pixels);
        // Without a reader of its own after the stage, nothing reads the decode any more.
        return decode == nullptr;
    };
    TAVO_TRY(SubjectsAndScene found, find_subjects_and_scene(models, layers, asset, jpeg, options));

    std::vector<data::Face> face_rows;
    face_rows.reserve(found.faces.size());
    // Copies each face, since `found.faces` is still needed whole as the return value.
    for (const auto& detected : found.faces) face_rows.push_back(detected.face);
    const auto objects = object_rows(asset.id, found.object_bounds, found.saliency_heatmap);
    // Needs the finished object rows, as their hot points take precedence over the peak of the
    // whole heatmap.
    const std::optional<HotPoint> hot = asset_hot_point(found.saliency_heatmap, objects);
    // Measured by the pass as soon as its heatmap was made, or else here.
    std::optional<SharpnessScores> sharpness = found.sharpness;
    // There are three sources in order: scores the pass measured, the luma it kept, and otherwise
    // a measurement from its decode or the JPEG. Without a heatmap none is tried. A kept luma that
    // failed is logged and leaves the scores empty, with no second attempt from the JPEG.
    if (!sharpness && found.saliency_heatmap && found.sharpness_luma) {
        // The luma the pass took from its own decode, made at the luma's scale for it.
        const base::Result<LumaImage>& luma = *found.sharpness_luma;
        if (luma.ok()) {
            sharpness =
                measure_luma(luma->pixels, luma->width, luma->height, *found.saliency_heatmap);
        } else {
            TAVO_WARN(kSubjectsTarget, "sharpness: gray decode failed for {}: {}", display(asset),
                      luma.error().chain());
        }
    } else if (!sharpness && found.saliency_heatmap) {
        // The luma comes from the pass's own decode, made at the luma's scale for it.
        std::shared_ptr<const image::Rgb8Image> decoded;
        if (found.decode != nullptr) {
            const jaypeg::Dimensions& size = found.decode->stored();
            decoded = found.decode->stored_at(luma_scale(size.width, size.height));
        }
        // The decoded image may be null here, and the JPEG is empty if it was released during the
        // pass. `decoded` keeps its share of the image until the measurement is done.
        sharpness = measure_sharpness(jpeg, *found.saliency_heatmap, asset, decoded.get());
    }
    const query::assets::AssetChanges update = asset_update(asset.id, hot, sharpness);

    auto pool = env.pool;
    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error().context("Failed to get database connection");
    // Models and measurements have all finished before this point, so the transaction spans only
    // the writes. Faces, bodies, objects, scores and vectors are then stored together or not at
    // all.
    auto saved = query::with_immediate_transaction(**conn, [&]() -> base::Result<void> {
        return save_subjects_and_scene(**conn, found.bodies, found.scene_identity,
                                       found.semantic_embedding, asset, face_rows, objects, update);
    });
    if (!saved.ok()) return std::move(saved).error();

    // Done after the commit so that the asset in memory does not show scores the database refused.
    // Without new sharpness scores the old ones stay on it, in line with asset_update.
    asset.hot_point_x = hot ? std::optional<float>(hot->x) : std::nullopt;
    asset.hot_point_y = hot ? std::optional<float>(hot->y) : std::nullopt;
    asset.hot_point_heat = hot ? std::optional<float>(hot->heat) : std::nullopt;
    if (sharpness) {
        asset.sobel_score = sharpness->sobel_score;
        asset.laplacian_global = sharpness->laplacian_global;
        asset.gradient_coherence = sharpness->gradient_coherence;
    }

    // Has to come before the decode is handed over on the next line, as the tags may still be made
    // from it. If they need the JPEG instead, the release callback has kept the bytes.
    store_semantic_tags(env, **conn, asset, jpeg, found.decode.get(), std::move(tags));
    if (decode != nullptr) *decode = std::move(found.decode);
    // The explicit move is needed because a member of a local object is not moved by itself on
    // return; the faces would be copied.
    return std::move(found.faces);
}

}  // namespace tavo::engine::scan::asset
