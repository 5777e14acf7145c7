#pragma once
// Face embeddings in `embeddings`.`embedded_faces` of the attached embeddings database:
// their stored blob, the upserts, the joined load of a project's faces for the people
// pipeline, and the start-up clean-up of stale rows.
//
// The blob, little-endian throughout:
//   [u8 version = 2][u8 alignment class 0..3][u16 n][n x f32]
// so a 512-value embedding is 2052 bytes. It must not be confused with the semantic
// embedding blob, whose header is two u16 values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::face_embeddings {

using base::Result;
using base::Uuid;
using Blob = std::vector<std::uint8_t>;

// The dimension of the face embeddings in use.
inline constexpr std::size_t kExpectedDim = 512;

enum class AlignmentClass : std::uint8_t {
    Frontal = 0,
    LeftProfile = 1,
    RightProfile = 2,
    Extreme = 3,
};

struct FaceEmbeddingData {
    std::vector<float> embedding;
    AlignmentClass alignment_class = AlignmentClass::Frontal;

    // The stored blob. Fails for more than 65535 values, which the u16 count cannot hold.
    [[nodiscard]] Result<Blob> encode() const;
    // Checks, in order: at least 4 bytes, version 2, alignment class at most 3, length
    // 4 + 4 n; each failure has its own message.
    static Result<FaceEmbeddingData> decode(std::span<const std::uint8_t> blob);

    friend bool operator==(const FaceEmbeddingData&, const FaceEmbeddingData&) = default;
};

// The stored length of a blob of `dim` values.
constexpr std::int64_t blob_length(std::size_t dim) {
    return 4 + 4 * static_cast<std::int64_t>(dim);
}

// Stores the embedding of one face, replacing the one it had.
Result<std::int64_t> upsert(db::Connection& conn, const Uuid& face_id,
                            const FaceEmbeddingData& data);

// Stores a batch inside one immediate transaction (a savepoint inside an open one). A face
// whose upsert fails is logged ("Failed to insert or update face embedding for '{}': {}")
// and skipped; only a failed begin or commit fails the call ("Failed to perform face
// embedding batch upsert transaction").
Result<void> batch_upsert(db::Connection& conn,
                          std::span<const std::pair<Uuid, FaceEmbeddingData>> items);

// One non-background face of a project that has a stored embedding, with the assessments
// the people pipeline weighs; those without a row are absent.
struct FaceEmbeddingRecord {
    Uuid face_id;
    Uuid asset_id;
    float xmin = 0;
    float xmax = 0;
    float ymin = 0;
    float ymax = 0;
    float objness = 0;
    Blob blob;  // the stored FaceEmbeddingData, not yet checked
    std::optional<float> main;
    std::optional<float> score;
    std::optional<float> yaw;
    std::optional<float> pitch;
    std::optional<std::int32_t> area_px;
    std::optional<float> not_in_view;

    friend bool operator==(const FaceEmbeddingRecord&, const FaceEmbeddingRecord&) = default;
};

// The faces of a project that are not background faces and have an embedding row, in the
// database's order.
Result<std::vector<FaceEmbeddingRecord>> load_for_project(db::Connection& conn,
                                                          const Uuid& project_id);

// The embedding of a loaded record when it decodes and has `expected_dim` values; otherwise
// none, with the warning "skipping face with invalid embedding: {}" or "skipping face:
// embedding dim {} does not match expected {}".
std::optional<FaceEmbeddingData> usable_embedding(const FaceEmbeddingRecord& record,
                                                  std::size_t expected_dim = kExpectedDim);

// Start-up clean-up: deletes the embeddings whose blob is not that of `expected_dim` values,
// then (the second function) those whose face no longer exists. Return the rows deleted.
Result<std::int64_t> delete_mismatched_dimensions(db::Connection& conn,
                                                  std::size_t expected_dim = kExpectedDim);
Result<std::int64_t> delete_all_obsoleted(db::Connection& conn);

}  // namespace tavo::query::face_embeddings
