#pragma once
// What the gaze and pose stages share: the photo's orientation code, and whether a cached
// row still describes the photo's faces.

#include <algorithm>
#include <span>
#include <vector>

#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/scan/duplicates/faces.hpp"

namespace tavo::engine::scan::duplicates::stage_support {

// The EXIF orientation code the photo's pixels are stored with; a photo without one is
// upright.
inline int orientation_code(const data::Asset& asset) {
    return asset.rotation ? static_cast<int>(static_cast<data::Rotation::Value>(*asset.rotation))
                          : 1;
}

// True when the cached entries name exactly the faces of the list. A photo assessed again
// gets new face ids; its old row then describes faces it no longer has and must be
// recomputed, or its current faces would stay without a result for good.
template <typename Cached>
bool same_face_ids(std::span<const DuplicateFace> faces, std::span<const Cached> cached) {
    std::vector<base::Uuid> have;
    std::vector<base::Uuid> want;
    have.reserve(faces.size());
    want.reserve(cached.size());
    for (const auto& face : faces) have.push_back(face.face_id);
    for (const auto& entry : cached) want.push_back(entry.face_id);
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    return have == want;
}

}  // namespace tavo::engine::scan::duplicates::stage_support
