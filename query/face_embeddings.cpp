/*
 * Stores one embedding per face as a compact binary blob in the attached `embeddings` database and
 * reads it back with the face's other measurements. Writes go through encode() and an upsert keyed
 * by face id, singly or as a batch in one transaction. Reads happen in two stages:
 * load_for_project() returns rows with the blob still encoded, then usable_embedding() decodes a
 * record and checks its dimension, so one bad blob costs one face and not the whole load. Two
 * cleanup statements delete rows of the wrong length and rows whose face is gone.
 */
#include "query/face_embeddings.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "base/log.hpp"
#include "query/sql.hpp"
#include "query/transaction.hpp"

namespace tavo::query::face_embeddings {
namespace {

constexpr const char* kTarget = "tavo_ai_query::face_embeddings";
// Written as the first byte of each blob and compared on decode. Raising it makes decode() reject
// every blob already stored, and usable_embedding() then skips those faces.
constexpr std::uint8_t kVersion = 2;
// Version, alignment class, then the value count as two bytes, low byte first. The floats start
// right after, at offset 4.
constexpr std::size_t kHeaderBytes = 4;

// Appends the float's bit pattern low byte first, whatever the byte order of the machine. 1.0f has
// the bits 0x3F800000 and becomes 00 00 80 3F.
void put_f32_le(Blob& out, float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// Reverses put_f32_le by starting from the highest byte. Reads four bytes at p without a bounds
// check, so the caller must have verified the length.
float get_f32_le(const std::uint8_t* p) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | p[i];
    return std::bit_cast<float>(bits);
}

}  // namespace

Result<Blob> FaceEmbeddingData::encode() const {
    // The header has 16 bits for the count. Without this check the cast below would wrap, and
    // 65536 values would be recorded as 0.
    if (embedding.size() > std::numeric_limits<std::uint16_t>::max()) {
        return base::Error::format("face embedding too long: {} > {}", embedding.size(),
                                   std::numeric_limits<std::uint16_t>::max());
    }
    const auto n = static_cast<std::uint16_t>(embedding.size());
    Blob out;
    out.reserve(kHeaderBytes + 4 * embedding.size());
    out.push_back(kVersion);
    out.push_back(static_cast<std::uint8_t>(alignment_class));
    // For 300 values the count bytes are 44 and 1, which decode() joins again as 44 + 256 = 300.
    out.push_back(static_cast<std::uint8_t>(n & 0xff));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    for (float v : embedding) put_f32_le(out, v);
    return out;
}

Result<FaceEmbeddingData> FaceEmbeddingData::decode(std::span<const std::uint8_t> blob) {
    // Must come first, since the checks below index the four header bytes.
    if (blob.size() < kHeaderBytes) {
        return base::Error::format(
            "FaceEmbeddingData blob too short: expected at least {} bytes, got {}", kHeaderBytes,
            blob.size());
    }
    if (blob[0] != kVersion) {
        return base::Error::format(
            "FaceEmbeddingData blob has unsupported version: expected {}, got {}", kVersion,
            blob[0]);
    }
    // Rejects a byte beyond Extreme before it is cast to the enum. An enumerator numbered above
    // Extreme would be refused here until this bound is moved.
    if (blob[1] > static_cast<std::uint8_t>(AlignmentClass::Extreme))
        return base::Error::format("FaceEmbeddingData blob has invalid alignment class: {}",
                                   blob[1]);
    const std::size_t n =
        static_cast<std::size_t>(blob[2]) | (static_cast<std::size_t>(blob[3]) << 8);
    const std::size_t expected = kHeaderBytes + 4 * n;
    // The length must match exactly, so both truncated blobs and trailing bytes are errors. 300
    // values require 4 + 1200 = 1204 bytes. The read loop below relies on this to stay inside the
    // blob.
    if (blob.size() != expected) {
        return base::Error::format(
            "FaceEmbeddingData blob has mismatched length: header declares {} dimensions "
            "(expected {} bytes), but blob is {} bytes",
            n, expected, blob.size());
    }
    FaceEmbeddingData data;
    data.alignment_class = static_cast<AlignmentClass>(blob[1]);
    data.embedding.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        data.embedding.push_back(get_f32_le(blob.data() + kHeaderBytes + 4 * i));
    return data;
}

// Encodes before building the statement, so an embedding that is too long returns its error
// without touching the database. An existing row keeps its id and has its whole blob replaced.
Result<std::int64_t> upsert(db::Connection& conn, const Uuid& face_id,
                            const FaceEmbeddingData& data) {
    base::log::Span span(base::log::Level::Info, kTarget, "upsert");
    TAVO_TRY(Blob blob, data.encode());
    Sql sql(
        "\n            INSERT INTO embeddings.embedded_faces (id, data) VALUES (?, ?)\n"
        "            ON CONFLICT DO UPDATE SET data = ?;\n        ");
    // The blob is bound twice: once for a new row, once for the update of an existing one.
    sql.add_bind(face_id).add_bind(blob).add_bind(blob);
    return execute(conn, sql);
}

// A failing item is logged and skipped, and the callback still reports success, so the remaining
// items are written. The caller therefore can't tell from the result that a face was left out;
// only the log names it.
Result<void> batch_upsert(db::Connection& conn,
                          std::span<const std::pair<Uuid, FaceEmbeddingData>> items) {
    base::log::Span span(base::log::Level::Info, kTarget, "batch_upsert");
    return with_immediate_transaction(conn,
                                      [&]() -> Result<void> {
                                          for (const auto& [face_id, data] : items) {
                                              auto r = upsert(conn, face_id, data);
                                              if (!r.ok()) {
                                                  TAVO_WARN(kTarget,
                                                            "Failed to insert or update face "
                                                            "embedding for '{}': {}",
                                                            face_id.to_hyphenated(),
                                                            r.error().chain());
                                              }
                                          }
                                          return {};
                                      })
        .context("Failed to perform face embedding batch upsert transaction");
}

// Returns the project's faces that are not marked as background, in no defined order. The inner
// join drops faces without a stored embedding, while the outer joins keep faces that lack an
// assessment. A second matching row in an outer-joined table would return the same face twice.
Result<std::vector<FaceEmbeddingRecord>> load_for_project(db::Connection& conn,
                                                          const Uuid& project_id) {
    base::log::Span span(base::log::Level::Info, kTarget, "load_for_project",
                         {{"project_id", project_id.to_hyphenated()},
                          {"expected_dim", std::to_string(kExpectedDim)}});
    Sql sql(
        "SELECT `faces`.`id`, `faces`.`asset_id`, `faces`.`xmin`, `faces`.`xmax`, "
        "`faces`.`ymin`, `faces`.`ymax`, `faces`.`objness`, `embeddings`.`embedded_faces`.`data`, "
        "`main_subject_assessments`.`main`, `focus_assessments`.`score`, `head_directions`.`yaw`, "
        "`head_directions`.`pitch`, `faces`.`area_px`, `eye_assessments`.`not_in_view` "
        "FROM ((((((`faces` INNER JOIN `assets` ON (`assets`.`id` = `faces`.`asset_id`)) "
        "INNER JOIN `embeddings`.`embedded_faces` "
        "ON (`embeddings`.`embedded_faces`.`id` = `faces`.`id`)) "
        "LEFT OUTER JOIN `main_subject_assessments` "
        "ON (`main_subject_assessments`.`face_id` = `faces`.`id`)) "
        "LEFT OUTER JOIN `focus_assessments` ON (`focus_assessments`.`face_id` = `faces`.`id`)) "
        "LEFT OUTER JOIN `head_directions` ON (`head_directions`.`face_id` = `faces`.`id`)) "
        "LEFT OUTER JOIN `eye_assessments` ON (`eye_assessments`.`face_id` = `faces`.`id`)) "
        "WHERE ((`assets`.`project_id` = ");
    sql.bind(project_id);
    sql << ") AND (`faces`.`background` = ";
    sql.bind(false);
    sql << "))";
    // Columns are read by position, so the indexes must follow the SELECT list. Those from the
    // outer-joined tables are read as optional because they are NULL when no row matched.
    return load<FaceEmbeddingRecord>(conn, sql, [](const Row& row) -> Result<FaceEmbeddingRecord> {
        FaceEmbeddingRecord r;
        TAVO_TRY(r.face_id, row.uuid(0));
        TAVO_TRY(r.asset_id, row.uuid(1));
        TAVO_TRY(r.xmin, row.f32(2));
        TAVO_TRY(r.xmax, row.f32(3));
        TAVO_TRY(r.ymin, row.f32(4));
        TAVO_TRY(r.ymax, row.f32(5));
        TAVO_TRY(r.objness, row.f32(6));
        // Kept encoded here: a decoding error at this point would fail the load for every face.
        TAVO_TRY(r.blob, row.blob(7));
        TAVO_TRY(r.main, row.opt_f32(8));
        TAVO_TRY(r.score, row.opt_f32(9));
        TAVO_TRY(r.yaw, row.opt_f32(10));
        TAVO_TRY(r.pitch, row.opt_f32(11));
        TAVO_TRY(r.area_px, row.opt_i32(12));
        TAVO_TRY(r.not_in_view, row.opt_f32(13));
        return r;
    });
}

// Gives no value for a blob that does not decode or whose count differs from expected_dim, with a
// warning naming the face. Callers should treat an empty result as a face to leave out, not as an
// error.
std::optional<FaceEmbeddingData> usable_embedding(const FaceEmbeddingRecord& record,
                                                  std::size_t expected_dim) {
    using base::log::Level;
    const base::log::Fields fields{{"face_id", record.face_id.to_hyphenated()}};
    auto decoded = FaceEmbeddingData::decode(record.blob);
    if (!decoded.ok()) {
        if (base::log::enabled(Level::Warn, kTarget)) {
            base::log::write(
                Level::Warn, kTarget,
                fmt::format("skipping face with invalid embedding: {}", decoded.error().chain()),
                fields);
        }
        return std::nullopt;
    }
    if (decoded->embedding.size() != expected_dim) {
        if (base::log::enabled(Level::Warn, kTarget)) {
            base::log::write(
                Level::Warn, kTarget,
                fmt::format("skipping face: embedding dim {} does not match expected {}",
                            decoded->embedding.size(), expected_dim),
                fields);
        }
        return std::nullopt;
    }
    return std::move(*decoded);
}

// Compares only the byte length of the stored blob. A row of the right length with another version
// byte survives this and is skipped later by usable_embedding().
Result<std::int64_t> delete_mismatched_dimensions(db::Connection& conn, std::size_t expected_dim) {
    base::log::Span span(base::log::Level::Info, kTarget, "delete_mismatched_dimensions");
    Sql sql(
        "\n            DELETE FROM embeddings.embedded_faces WHERE length(data) != ?;\n        ");
    sql.add_bind(blob_length(expected_dim));
    return execute(conn, sql);
}

Result<std::int64_t> delete_all_obsoleted(db::Connection& conn) {
    base::log::Span span(base::log::Level::Info, kTarget, "delete_all_obsoleted");
    // The embeddings live in another file, so no foreign key removes them with their face.
    return execute(conn, Sql("\n            DELETE FROM embeddings.embedded_faces\n"
                             "            WHERE id NOT IN (SELECT id FROM faces);\n        "));
}

}  // namespace tavo::query::face_embeddings
