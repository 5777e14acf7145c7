/*
 * Turns per-face gaze and pose results and foreground masks into compact byte blobs and reads them
 * back. Gaze and pose share one template per direction: it handles the count, the ids and the
 * loop, while a lambda handles the value, so the writing and the reading lambda must keep the same
 * field order. Masks pass through a list of (start, length) runs. Reading ends at the first error,
 * and the public decoders put the blob's name in front of it.
 */
#include "engine/duplicates/cache_codec.hpp"

#include <algorithm>
#include <cstring>

#include "query/compact_blob.hpp"

namespace tavo::engine::duplicates {
namespace {

namespace compact = query::compact;

// The face list of a gaze or pose blob: its count, then per face the id and, behind an
// option byte, the value that `put` writes.
template <typename Put>
CacheBlob encode_faces(std::span<const DuplicateFace> faces, std::size_t value_bytes, Put put) {
    compact::Writer out;
    // Sized as if every face had a value; a face without one writes less and leaves some of the
    // room unused.
    out.reserve(compact::kMaxVarintBytes + faces.size() * (1 + 16 + 1 + value_bytes));
    out.varint(faces.size());
    for (const auto& face : faces) {
        out.uuid(face.face_id);
        put(out, face);
    }
    return out.take();
}

// Counterpart of encode_faces. `read` is called only when the option byte says a value follows, so
// other entries keep an empty optional. One failing read fails the whole blob; faces already read
// are dropped.
template <typename Entry, typename Read>
base::Result<std::vector<Entry>> decode_faces(std::span<const std::uint8_t> blob, Read read) {
    compact::Reader in(blob);
    TAVO_TRY(const std::uint64_t count, in.varint());
    std::vector<Entry> out;
    // The count comes from the blob and may be damaged, so the reservation is capped. The loop
    // still runs to the full count and ends early once a read fails.
    out.reserve(compact::capped_reserve(count, sizeof(Entry)));
    for (std::uint64_t i = 0; i < count; ++i) {
        Entry entry;
        TAVO_TRY(entry.face_id, in.uuid());
        TAVO_TRY(const bool present, in.option());
        if (present) TAVO_TRY_VOID(read(in, entry));
        out.push_back(std::move(entry));
    }
    return out;
}

base::Error named(const char* blob, const base::Error& error) {
    return base::Error::format("{}: {}", blob, error.chain());
}

// Checks neither the order nor the bounds of the runs, since the blob does not hold the mask's
// size; decode_mask_runs clips them.
base::Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> decode_runs(
    std::span<const std::uint8_t> blob) {
    compact::Reader in(blob);
    TAVO_TRY(const std::uint64_t count, in.varint());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    runs.reserve(compact::capped_reserve(count, sizeof(runs[0])));
    for (std::uint64_t i = 0; i < count; ++i) {
        TAVO_TRY(const std::uint64_t start, in.varint());
        TAVO_TRY(const std::uint64_t length, in.varint());
        runs.emplace_back(start, length);
    }
    return runs;
}

}  // namespace

CacheBlob encode_gaze_blob(std::span<const DuplicateFace> faces) {
    // 8 bytes are two 4-byte floats, pitch before yaw.
    return encode_faces(faces, 8, [](compact::Writer& out, const DuplicateFace& face) {
        out.option(face.gaze.has_value());
        if (face.gaze) out.f32(face.gaze->pitch).f32(face.gaze->yaw);
    });
}

// The angles are stored without a count of their own, so a change of PoseAngles::kCount or of
// their order makes rows written earlier fail or be misread.
CacheBlob encode_pose_blob(std::span<const DuplicateFace> faces) {
    return encode_faces(faces, PoseAngles::kCount * 4,
                        [](compact::Writer& out, const DuplicateFace& face) {
                            out.option(face.pose_angles.has_value());
                            if (!face.pose_angles) return;
                            for (const float angle : face.pose_angles->angles) out.f32(angle);
                        });
}

base::Result<std::vector<CachedFaceGaze>> decode_gaze_blob(std::span<const std::uint8_t> blob) {
    auto faces = decode_faces<CachedFaceGaze>(
        blob, [](compact::Reader& in, CachedFaceGaze& entry) -> base::Result<void> {
            GazeAngles gaze;
            TAVO_TRY(gaze.pitch, in.f32());
            TAVO_TRY(gaze.yaw, in.f32());
            entry.gaze = gaze;
            return {};
        });
    if (!faces.ok()) return named("gaze blob decode", faces.error());
    return faces;
}

base::Result<std::vector<CachedFacePose>> decode_pose_blob(std::span<const std::uint8_t> blob) {
    auto faces = decode_faces<CachedFacePose>(
        blob, [](compact::Reader& in, CachedFacePose& entry) -> base::Result<void> {
            PoseAngles pose;
            for (float& angle : pose.angles) {
                TAVO_TRY(angle, in.f32());
            }
            entry.pose_angles = pose;
            return {};
        });
    if (!faces.ok()) return named("pose blob decode", faces.error());
    return faces;
}

// Pixels 0 1 1 0 1 give the runs (1, 2) and (4, 1). The width and height are not written, so the
// caller has to keep them for decode_mask_runs.
CacheBlob encode_mask_runs(const ForegroundMask& mask) {
    const std::uint8_t* const begin = mask.pixels.data();
    const std::size_t n = mask.pixels.size();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::size_t at = 0;
    while (at < n) {
        // Background is most of a mask: memchr skips it a word at a time.
        const void* found = std::memchr(begin + at, 1, n - at);
        if (found == nullptr) break;
        const auto start =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - begin);
        std::size_t end = start + 1;
        while (end < n && begin[end] == 1) ++end;
        runs.emplace_back(start, end - start);
        at = end;
    }
    compact::Writer out;
    out.reserve(compact::kMaxVarintBytes * (1 + 2 * runs.size()));
    out.varint(runs.size());
    for (const auto& [start, length] : runs) out.varint(start).varint(length);
    return out.take();
}

base::Result<ForegroundMask> decode_mask_runs(std::span<const std::uint8_t> blob,
                                              std::uint32_t width, std::uint32_t height) {
    auto runs = decode_runs(blob);
    if (!runs.ok()) return named("mask rle decode", runs.error());
    // Widened before multiplying: the product of two 32-bit sides can pass 32 bits but fits in 64.
    // The limit is tested before the pixels are allocated.
    const std::uint64_t n = std::uint64_t{width} * height;
    if (n > kMaxCachedMaskPixels) {
        return base::Error::format("mask rle decode: a {}x{} mask is larger than {} pixels", width,
                                   height, kMaxCachedMaskPixels);
    }
    ForegroundMask mask;
    mask.width = width;
    mask.height = height;
    mask.pixels.assign(static_cast<std::size_t>(n), 0);
    for (const auto& [start, length] : *runs) {
        // Must come before the next line, where n - start would wrap around for a start past the
        // end.
        if (start >= n) continue;
        // Compares with the room left instead of adding first, as start + length could overflow.
        // With n = 10, start = 8 and length = 5, 5 > 2, so the run ends at 10.
        const std::uint64_t end = length > n - start ? n : start + length;
        std::fill(mask.pixels.begin() + static_cast<std::ptrdiff_t>(start),
                  mask.pixels.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{1});
    }
    return mask;
}

}  // namespace tavo::engine::duplicates
