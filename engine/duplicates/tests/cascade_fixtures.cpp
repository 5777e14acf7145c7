/*
 * Builds the photos, faces and lookup values that the cascade tests start from, and plays the part
 * of the stages that would otherwise load or infer data. Ids are derived from small numbers, so a
 * test can name the same photo or face again without keeping the object. Each stage method first
 * notes or collects the ids it was given, then copies prepared data into the table the caller
 * passed in, which lets a test check both the request and its effect.
 */
#include "engine/duplicates/tests/cascade_fixtures.hpp"

#include <chrono>

namespace tavo::engine::duplicates::testing {

base::Uuid aid(int n) {
    base::Uuid::Bytes b{};
    b[0] = 0xa0;
    // The number goes in with its most significant byte first, so comparing bytes from the front
    // gives numeric order: 258 ends in 1, 2 and sorts after 255, which ends in 0, 255.
    b[12] = static_cast<std::uint8_t>(n >> 24);
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

data::Asset photo(int n, double seconds) {
    data::Asset asset;
    asset.id = aid(n);
    asset.path = "/shoot/IMG_" + std::to_string(n) + ".CR3";
    asset.rotation = data::Rotation::None;
    const auto base_time = base::Timestamp{} + std::chrono::seconds(1'750'000'000);
    asset.capture_time = base_time + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::duration<double>(seconds));
    return asset;
}

DuplicateFace face(int id, float x, float y) {
    base::Uuid::Bytes b{};
    // The leading byte differs from the one in aid(), so a face id never equals a photo id. Only
    // the low 16 bits of the number are kept, so ids 65536 apart would collide.
    b[0] = 0xf0;
    b[14] = static_cast<std::uint8_t>(id >> 8);
    b[15] = static_cast<std::uint8_t>(id);
    DuplicateFace f;
    f.face_id = base::Uuid(b);
    f.xmin = x - 0.05F;
    f.xmax = x + 0.05F;
    f.ymin = y - 0.05F;
    f.ymax = y + 0.05F;
    f.eye_icon = data::Icon::EyesFullyOpen;
    f.head_direction = data::HeadDirection{{}, f.face_id, 0.0F, 0.0F};
    data::EyeAssessment eyes;
    eyes.face_id = f.face_id;
    eyes.open_eye = 0.9F;
    eyes.closed_eye = 0.05F;
    f.eyes = eyes;
    data::MouthAssessment mouth;
    mouth.face_id = f.face_id;
    mouth.neutral_closed = 0.9F;
    mouth.closed_smile = 0.05F;
    f.mouth = mouth;
    f.main_subject_score = 1.0F;
    return f;
}

void add_embedding(CascadeLookups& lookups, int n, std::size_t length, std::size_t axis) {
    std::vector<float> e(length, 0.0F);
    // With a length of 0 the modulo below would divide by zero, so an empty embedding is stored as
    // it is.
    if (length > 0) {
        e[axis % length] = 1.0F;
    }
    lookups.embeddings[aid(n)] = std::move(e);
    lookups.focus_scores[aid(n)] = 50.0F;
    lookups.grey_scores[aid(n)] = 0.5F;
    lookups.isos[aid(n)] = 400.0F;
}

void FakeStages::load_faces(std::span<const data::Asset> assets, FaceTable& faces) {
    std::vector<base::Uuid> ids;
    for (const auto& asset : assets) {
        // The id is noted even when no faces are stored for it, so load_calls shows the full
        // request.
        ids.push_back(asset.id);
        if (const auto it = stored_faces.find(asset.id); it != stored_faces.end()) {
            // Sorting a copy leaves the prepared list as the test wrote it, in whatever order that
            // was.
            auto list = it->second;
            order_faces(list);
            faces[asset.id] = std::move(list);
        }
    }
    load_calls.push_back(std::move(ids));
}

void FakeStages::populate_gaze(const AssetIdSet& ids, FaceTable& faces) {
    gaze_calls.push_back(ids);
    for (const auto& id : ids) {
        const auto list = faces.find(id);
        // A photo without an entry falls back to the empty member list, so the loop does nothing
        // and no entry is created in the table.
        for (auto& f : list != faces.end() ? list->second : none_) {
            if (const auto it = gaze.find(f.face_id); it != gaze.end()) {
                f.gaze = it->second;
            }
        }
    }
}

void FakeStages::populate_pose(const AssetIdSet& ids, FaceTable& faces) {
    pose_calls.push_back(ids);
    for (const auto& id : ids) {
        const auto list = faces.find(id);
        for (auto& f : list != faces.end() ? list->second : none_) {
            if (const auto it = pose.find(f.face_id); it != pose.end()) {
                f.pose_angles = it->second;
            }
        }
    }
}

bool FakeStages::ensure_foreground_masks(const AssetIdSet& ids, ForegroundTable& masks) {
    mask_calls.push_back(ids);
    if (segmentation_available) {
        for (const auto& id : ids) {
            if (const auto it = stored_masks.find(id); it != stored_masks.end()) {
                masks[id] = it->second;
            }
        }
    }
    return segmentation_available;
}

}  // namespace tavo::engine::duplicates::testing
