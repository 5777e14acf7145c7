#pragma once
// What the gaze and pose stages share: the photo's orientation code, whether a cached
// row still describes the photo's faces, taking the cached rows that do, and running their
// photos on lanes.

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/duplicates/faces.hpp"

namespace tavo::engine::duplicates::stage_support {

// The processors this process may run on (its affinity), at least 1.
inline std::size_t granted_cores() {
    static const std::size_t cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{1};
    }();
    return cores;
}

// The lanes beside the calling thread for `photos` photos, at most `most` lanes in all and
// no more than the processors granted: each lane holds its photo's file and decode, and a
// lane more than there are processors only holds them longer.
inline std::size_t extra_lanes(std::size_t most, std::size_t photos) {
    const std::size_t lanes = std::min({most, photos, granted_cores()});
    return lanes > 1 ? lanes - 1 : 0;
}

// Runs `lane` on the calling thread and on up to `extra` threads of `workers` beside it, then
// once more on the calling thread for what a lane that ended early left. Every helper is
// waited for before this returns, also when the calling thread's lane throws: the helpers
// read what the caller's frame holds.
template <typename Lane>
void run_lanes(base::BlockingPool* workers, std::size_t extra, const Lane& lane, const char* target,
               std::string_view what) {
    std::vector<base::TaskHandle<void>> helpers;
    const auto wait_all = [&] {
        for (auto& helper : helpers) {
            if (auto ended = helper.wait(); !ended.ok()) {
                TAVO_WARN(target, "a {} lane ended early: {}", what, ended.error().message());
            }
        }
        helpers.clear();
    };
    try {
        if (workers != nullptr) {
            for (std::size_t n = 0; n < extra; ++n) {
                helpers.push_back(workers->submit(lane, "duplicate " + std::string(what)));
            }
        }
        lane();  // the calling thread is a lane too, so the work goes on when the pool is busy
    } catch (...) {
        wait_all();
        throw;
    }
    wait_all();
    lane();
}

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

}  // namespace tavo::engine::duplicates::stage_support
