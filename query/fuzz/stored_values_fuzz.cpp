// Fuzz target: any bytes as a value read back from a catalog database, which may come from
// an older version or a damaged file: a date and time column, and the blobs of semantic
// tags, semantic and face embeddings, scene identities and learn-to-rank records. A time
// that reads is written back as text that reads as the same time; an embedding that
// decodes encodes back to the very same bytes; a learn-to-rank record that decodes encodes
// to a blob that decodes and encodes to itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "query/face_embeddings.hpp"
#include "query/learn2rank.hpp"
#include "query/scenes.hpp"
#include "query/semantic.hpp"
#include "query/stored_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::query;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> blob(data, size);

    if (const auto time = parse_stored_time(text); time.ok()) {
        const auto again = parse_stored_time(format_stored_time(*time));
        if (!again.ok() || *again != *time) std::abort();
    }

    (void)semantic_tags::decode_category_probs(blob);
    (void)scenes::decode_scene_identity(blob);
    if (const auto semantic = semantic_embeddings::SemanticEmbeddingData::decode(blob);
        semantic.ok()) {
        const auto bytes = semantic->encode();
        if (!bytes.ok() || !std::equal(bytes->begin(), bytes->end(), blob.begin(), blob.end()))
            std::abort();
    }
    if (const auto face = face_embeddings::FaceEmbeddingData::decode(blob); face.ok()) {
        const auto bytes = face->encode();
        if (!bytes.ok() || !std::equal(bytes->begin(), bytes->end(), blob.begin(), blob.end()))
            std::abort();
    }
    if (const auto record = learn2rank::decode(blob); record.ok()) {
        const auto bytes = learn2rank::encode(*record);
        const auto again = learn2rank::decode(bytes);
        if (!again.ok() || learn2rank::encode(*again) != bytes) std::abort();
    }
    return 0;
}
