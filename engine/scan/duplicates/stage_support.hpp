#pragma once
// What the gaze and pose stages share: the photo's orientation code, whether a cached
// row still describes the photo's faces, and taking the cached rows that do.

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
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

// Gives each face of `ids` its cached result (`take(face, cached entry)`) where the photo's
// cached row still names its faces, and answers, sorted, the photos that need inference:
// those without a row, and those whose row names other faces. A photo without faces whose
// row is cached has nothing left to infer.
template <typename Ids, typename Cached, typename Take>
std::vector<base::Uuid> take_cached_faces(
    const Ids& ids, const std::unordered_map<base::Uuid, std::vector<Cached>>& hits,
    FaceTable& faces, const char* target, std::string_view what, Take take) {
    std::vector<base::Uuid> remaining;
    for (const base::Uuid& id : ids) {
        const auto hit = hits.find(id);
        const auto entry = faces.find(id);
        if (hit == hits.end()) {
            remaining.push_back(id);
            continue;
        }
        if (entry == faces.end()) continue;
        if (!same_face_ids<Cached>(entry->second, hit->second)) {
            TAVO_DEBUG(target,
                       "Cached {} of asset {} names other faces than it has; inferring again", what,
                       id.to_hyphenated());
            remaining.push_back(id);
            continue;
        }
        for (DuplicateFace& face : entry->second) {
            const auto cached =
                std::find_if(hit->second.begin(), hit->second.end(),
                             [&](const auto& c) { return c.face_id == face.face_id; });
            if (cached != hit->second.end()) take(face, *cached);
        }
    }
    std::sort(remaining.begin(), remaining.end());
    return remaining;
}

}  // namespace tavo::engine::scan::duplicates::stage_support
