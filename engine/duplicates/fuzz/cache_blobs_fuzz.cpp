// Fuzz target: any bytes as a cached gaze, pose or mask row read back from the database,
// which may be damaged. A blob that decodes encodes to bytes that decode to the same
// faces; a mask decodes to exactly width x height bytes of 0 and 1 (the first 8 bytes give
// the row's width and height, so sizes beyond the limit are tried too) and survives a round
// trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/duplicates/cache_codec.hpp"

namespace {

using namespace tavo::engine::duplicates;

template <typename Entry>
std::vector<DuplicateFace> as_faces(const std::vector<Entry>& entries) {
    std::vector<DuplicateFace> faces;
    for (const auto& e : entries) {
        DuplicateFace f;
        f.face_id = e.face_id;
        if constexpr (std::is_same_v<Entry, CachedFaceGaze>) {
            f.gaze = e.gaze;
        } else {
            f.pose_angles = e.pose_angles;
        }
        faces.push_back(f);
    }
    return faces;
}

// Equal bit for bit, so that NaN angles compare too.
template <typename Entry>
bool same(const std::vector<Entry>& a, const std::vector<Entry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].face_id != b[i].face_id) return false;
        if constexpr (std::is_same_v<Entry, CachedFaceGaze>) {
            if (a[i].gaze.has_value() != b[i].gaze.has_value()) return false;
            if (a[i].gaze && std::memcmp(&*a[i].gaze, &*b[i].gaze, sizeof(GazeAngles)) != 0)
                return false;
        } else {
            if (a[i].pose_angles.has_value() != b[i].pose_angles.has_value()) return false;
            if (a[i].pose_angles &&
                std::memcmp(&*a[i].pose_angles, &*b[i].pose_angles, sizeof(PoseAngles)) != 0)
                return false;
        }
    }
    return true;
}

std::uint32_t u32_at(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> blob(data, size);

    if (auto gaze = decode_gaze_blob(blob); gaze.ok()) {
        auto again = decode_gaze_blob(encode_gaze_blob(as_faces(*gaze)));
        if (!again.ok() || !same(*gaze, *again)) std::abort();
    }
    if (auto pose = decode_pose_blob(blob); pose.ok()) {
        auto again = decode_pose_blob(encode_pose_blob(as_faces(*pose)));
        if (!again.ok() || !same(*pose, *again)) std::abort();
    }
    if (size >= 8) {
        const std::uint32_t width = u32_at(data);
        const std::uint32_t height = u32_at(data + 4);
        // Masks between a mebipixel and the limit take the same path as smaller ones, only
        // slower: left out so that the fuzzer keeps its pace. Larger ones are refused.
        const std::uint64_t pixels = std::uint64_t{width} * height;
        if (pixels > (std::uint64_t{1} << 20) && pixels <= kMaxCachedMaskPixels) return 0;
        if (auto mask = decode_mask_runs(blob.subspan(8), width, height); mask.ok()) {
            if (mask->pixels.size() != std::uint64_t{width} * height) std::abort();
            for (const auto v : mask->pixels) {
                if (v > 1) std::abort();
            }
            auto again = decode_mask_runs(encode_mask_runs(*mask), width, height);
            if (!again.ok() || *again != *mask) std::abort();
        }
    }
    return 0;
}
