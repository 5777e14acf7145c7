#pragma once
// The semantic results of a photo: its tags (category, category probabilities, sub-event)
// in `asset_semantic_tags`, and its semantic embedding in
// `embeddings`.`asset_semantic_embeddings` of the attached embeddings database.
//
// Stored blobs, little-endian:
//   category_probs: n x f64, no header (an empty list is an empty blob)
//   embedding:      [u16 version = 1][u16 n][n x f32]; 768 values make 3076 bytes
// The embedding header must not be confused with the face embedding's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::semantic_tags {

using base::Result;
using base::Uuid;
using Blob = std::vector<std::uint8_t>;

// The only tagger version readers accept.
inline constexpr std::int32_t kModelVersion = 1;

struct SemanticTags {
    std::int32_t model_version = kModelVersion;
    std::optional<std::string> category;
    std::optional<std::vector<double>> category_probs;
    std::optional<std::string> sub_event;

    friend bool operator==(const SemanticTags&, const SemanticTags&) = default;
};

Blob encode_category_probs(std::span<const double> probs);
// Fails unless the length is a multiple of 8: "category_probs blob length {} is not a
// multiple of 8".
Result<std::vector<double>> decode_category_probs(std::span<const std::uint8_t> blob);

// Replaces the photo's tags as a whole: a field absent now is NULL afterwards.
// "Failed to upsert semantic tags".
Result<void> upsert(db::Connection& conn, const Uuid& asset_id, const SemanticTags& tags);

// The tags of the listed photos, keyed by photo. Rows of another model version or with a
// malformed probability blob are logged and left out. "Failed to load semantic tags".
Result<std::unordered_map<Uuid, SemanticTags>> get_many(db::Connection& conn,
                                                        std::span<const Uuid> asset_ids);

}  // namespace tavo::query::semantic_tags

namespace tavo::query::semantic_embeddings {

using base::Result;
using base::Uuid;
using Blob = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kModelVersion = 1;
// The dimension of the semantic embeddings in use.
inline constexpr std::size_t kExpectedDim = 768;

struct SemanticEmbeddingData {
    std::uint16_t model_version = kModelVersion;
    std::vector<float> embedding;

    // Fails for more than 65535 values: "semantic embedding too long: {} > 65535".
    [[nodiscard]] Result<Blob> encode() const;
    // Fails for fewer than 4 bytes or a length that disagrees with the header; the version
    // is returned as stored.
    static Result<SemanticEmbeddingData> decode(std::span<const std::uint8_t> blob);

    friend bool operator==(const SemanticEmbeddingData&, const SemanticEmbeddingData&) = default;
};

constexpr std::int64_t blob_length(std::size_t dim) {
    return 4 + 4 * static_cast<std::int64_t>(dim);
}

// Stores the photo's embedding with model version 1, replacing the one it had.
// "Failed to upsert semantic embedding".
Result<void> upsert(db::Connection& conn, const Uuid& asset_id, std::span<const float> embedding);

// The embeddings of the listed photos, 200 to a statement; no photos, no statement. Rows
// that do not decode or have another model version are logged and left out. A failing
// statement fails the whole call: "Failed to load semantic embeddings".
Result<std::unordered_map<Uuid, std::vector<float>>> get_many(db::Connection& conn,
                                                              std::span<const Uuid> asset_ids);

// Start-up clean-up: deletes the embeddings whose blob is not that of `expected_dim` values
// ("Failed to delete semantic embeddings with mismatched dimension"), and (the second
// function) those of photos that no longer exist. Return the rows deleted.
Result<std::int64_t> delete_mismatched_dimensions(db::Connection& conn,
                                                  std::size_t expected_dim = kExpectedDim);
Result<std::int64_t> delete_all_obsoleted(db::Connection& conn);

}  // namespace tavo::query::semantic_embeddings
