/*
 * Converts photo tags and embeddings to little-endian blobs and back, and stores them one row per
 * photo. A write encodes first and then runs a single statement. A read splits the ids into runs,
 * loads the raw rows and decodes the blobs only afterwards, so a bad blob or another model version
 * costs one photo, while a failing statement or column costs the whole call. The returned maps can
 * therefore lack photos that were asked for. Tags keep their version in a column and embeddings
 * keep it inside the blob, so the embedding has to be decoded before its version can be checked.
 */
#include "query/semantic.hpp"

#include <bit>
#include <limits>

#include "base/log.hpp"
#include "query/sql.hpp"

namespace tavo::query {
namespace {

// Shifting the value, rather than copying its memory, makes the bytes independent of the machine's
// byte order. The 16-bit count 768 (0x0300) is appended as 00 03.
template <typename U>
void put_le(Blob& out, U bits) {
    for (std::size_t i = 0; i < sizeof(U); ++i)
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Inverse of put_le; the caller must have checked that sizeof(U) bytes are readable at `p`. It
// starts at the last, most significant byte: 00 03 gives 0x03, then 0x0300 = 768.
template <typename U>
U get_le(const std::uint8_t* p) {
    U bits = 0;
    // The test reads `i` before the decrement, so the unsigned index ends at 0 without wrapping.
    // The cast is there because a 16-bit value is widened to int by the shift.
    for (std::size_t i = sizeof(U); i-- > 0;) bits = static_cast<U>((bits << 8) | p[i]);
    return bits;
}

void warn(const char* target, std::string message) {
    if (base::log::enabled(base::log::Level::Warn, target))
        base::log::write(base::log::Level::Warn, target, std::move(message));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tags

namespace semantic_tags {
namespace {

constexpr const char* kTarget = "tavo_ai_query::semantic_tags";

}  // namespace

Blob encode_category_probs(std::span<const double> probs) {
    Blob out;
    out.reserve(8 * probs.size());
    // The bit pattern is stored, not a rounded number, so decoding returns exactly the same
    // double.
    for (double p : probs) put_le(out, std::bit_cast<std::uint64_t>(p));
    return out;
}

// The length check also keeps the loop in bounds, since each step reads 8 bytes: 24 bytes give 3
// values, 20 fail, and an empty blob gives an empty list.
Result<std::vector<double>> decode_category_probs(std::span<const std::uint8_t> blob) {
    if (blob.size() % 8 != 0)
        return base::Error::format("category_probs blob length {} is not a multiple of 8",
                                   blob.size());
    std::vector<double> out;
    out.reserve(blob.size() / 8);
    for (std::size_t i = 0; i < blob.size(); i += 8)
        out.push_back(std::bit_cast<double>(get_le<std::uint64_t>(blob.data() + i)));
    return out;
}

Result<void> upsert(db::Connection& conn, const Uuid& asset_id, const SemanticTags& tags) {
    base::log::Span span(base::log::Level::Info, kTarget, "upsert");
    // Stays NULL when the tags carry no probabilities, which readers tell apart from an empty
    // list.
    Value probs;
    if (tags.category_probs) probs = Value(encode_category_probs(*tags.category_probs));
    // Every column is listed: REPLACE deletes the old row first, so an absent value is
    // NULL afterwards whatever was stored before.
    Sql sql(
        "REPLACE INTO `asset_semantic_tags` (`asset_id`, `model_version`, `category`, "
        "`category_probs`, `sub_event`) VALUES ");
    // The order must match the column list above. The version is written as given, so tags with
    // another version are stored but then skipped by get_many.
    sql.values_group(
        {asset_id, tags.model_version, Value(tags.category), probs, Value(tags.sub_event)});
    auto changed = execute(conn, sql);
    if (!changed.ok()) return std::move(changed).error().context("Failed to upsert semantic tags");
    return {};
}

Result<std::unordered_map<Uuid, SemanticTags>> get_many(db::Connection& conn,
                                                        std::span<const Uuid> asset_ids) {
    base::log::Span span(base::log::Level::Info, kTarget, "get_many");
    // Keeps the probabilities as raw bytes. Decoding them inside the row callback would turn one
    // malformed blob into a failure of the whole load.
    struct StoredTags {
        Uuid asset_id;
        std::int32_t model_version = 0;
        std::optional<std::string> category;
        std::optional<Blob> category_probs;
        std::optional<std::string> sub_event;
    };
    std::unordered_map<Uuid, SemanticTags> out;
    out.reserve(asset_ids.size());
    // 450 ids run as 200, 200 and 50; an empty list runs nothing and returns an empty map. If a
    // later run fails, the results of the earlier ones are dropped with it.
    for (const auto run : chunks(asset_ids)) {
        Sql sql(
            "SELECT `asset_semantic_tags`.`asset_id`, `asset_semantic_tags`.`model_version`, "
            "`asset_semantic_tags`.`category`, `asset_semantic_tags`.`category_probs`, "
            "`asset_semantic_tags`.`sub_event` FROM `asset_semantic_tags` WHERE ");
        sql.in_list<Uuid>("`asset_semantic_tags`.`asset_id`", run);
        // The indexes follow the order of the SELECT list, so the two have to change together.
        auto rows = load<StoredTags>(conn, sql, [](const Row& row) -> Result<StoredTags> {
            StoredTags t;
            TAVO_TRY(t.asset_id, row.uuid(0));
            TAVO_TRY(t.model_version, row.i32(1));
            TAVO_TRY(t.category, row.opt_text(2));
            TAVO_TRY(t.category_probs, row.opt_blob(3));
            TAVO_TRY(t.sub_event, row.opt_text(4));
            return t;
        });
        if (!rows.ok()) return std::move(rows).error().context("Failed to load semantic tags");
        for (auto& t : *rows) {
            const std::string id = t.asset_id.to_hyphenated();
            if (t.model_version != kModelVersion) {
                warn(kTarget, fmt::format("Skipping semantic tags for {}: model version {} != "
                                          "expected {}",
                                          id, t.model_version, kModelVersion));
                continue;
            }
            // Probabilities start out absent and are filled in only after they decode; on failure
            // the half-built tags are discarded, not returned without them.
            SemanticTags tags{t.model_version, std::move(t.category), std::nullopt,
                              std::move(t.sub_event)};
            if (t.category_probs) {
                auto probs = decode_category_probs(*t.category_probs);
                if (!probs.ok()) {
                    warn(kTarget, fmt::format("Skipping semantic tags for {}: {}", id,
                                              probs.error().chain()));
                    continue;
                }
                tags.category_probs = std::move(*probs);
            }
            out.insert_or_assign(t.asset_id, std::move(tags));
        }
    }
    return out;
}

}  // namespace semantic_tags

// ---------------------------------------------------------------------------------------------
// Embeddings

namespace semantic_embeddings {
namespace {

constexpr const char* kTarget = "tavo_ai_query::semantic_embeddings";
constexpr std::size_t kHeaderBytes = 4;

}  // namespace

Result<Blob> SemanticEmbeddingData::encode() const {
    // The largest count the header can hold; 65536 would be written as 0.
    constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
    // A longer vector would wrap the 16-bit count and be stored unreadable.
    if (embedding.size() > kMax)
        return base::Error::format("semantic embedding too long: {} > {}", embedding.size(), kMax);
    Blob out;
    out.reserve(kHeaderBytes + 4 * embedding.size());
    put_le(out, model_version);
    // The cast fixes the field at two bytes. Passing the size_t itself would make put_le append a
    // full-width count and shift all the floats behind it.
    put_le(out, static_cast<std::uint16_t>(embedding.size()));
    for (float v : embedding) put_le(out, std::bit_cast<std::uint32_t>(v));
    return out;
}

// Checks in two steps: the header must be there before its count can be read, and the count must
// then explain the whole length. Four bytes with a count of 0 are valid and give an empty
// embedding.
Result<SemanticEmbeddingData> SemanticEmbeddingData::decode(std::span<const std::uint8_t> blob) {
    if (blob.size() < kHeaderBytes) {
        return base::Error::format(
            "SemanticEmbeddingData blob too short: expected at least {} bytes, got {}",
            kHeaderBytes, blob.size());
    }
    SemanticEmbeddingData data;
    data.model_version = get_le<std::uint16_t>(blob.data());
    const std::size_t n = get_le<std::uint16_t>(blob.data() + 2);
    // For 768 dimensions this is 4 + 4 * 768 = 3076. The comparison is exact, so trailing bytes
    // fail just as missing ones do, and the loop below stays inside the blob.
    const std::size_t expected = kHeaderBytes + 4 * n;
    if (blob.size() != expected) {
        return base::Error::format(
            "SemanticEmbeddingData blob has mismatched length: header declares {} dimensions "
            "(expected {} bytes), got {}",
            n, expected, blob.size());
    }
    data.embedding.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        data.embedding.push_back(
            std::bit_cast<float>(get_le<std::uint32_t>(blob.data() + kHeaderBytes + 4 * i)));
    return data;
}

// An over-long embedding fails in encode, before any SQL runs. Shorter ones of any dimension are
// accepted here; delete_mismatched_dimensions is what removes those of the wrong size.
Result<void> upsert(db::Connection& conn, const Uuid& asset_id, std::span<const float> embedding) {
    base::log::Span span(base::log::Level::Info, kTarget, "upsert");
    const SemanticEmbeddingData data{kModelVersion, {embedding.begin(), embedding.end()}};
    auto blob = data.encode();
    if (!blob.ok()) return std::move(blob).error().context("Failed to upsert semantic embedding");
    Sql sql(
        "\n            INSERT INTO embeddings.asset_semantic_embeddings (asset_id, data) VALUES "
        "(?, "
        "?)\n            ON CONFLICT DO UPDATE SET data = ?;\n        ");
    // Three parameters in text order: the id, the blob for the insert and the same blob again for
    // the update on conflict.
    sql.add_bind(asset_id).add_bind(*blob).add_bind(*blob);
    auto changed = execute(conn, sql);
    if (!changed.ok())
        return std::move(changed).error().context("Failed to upsert semantic embedding");
    return {};
}

Result<std::unordered_map<Uuid, std::vector<float>>> get_many(db::Connection& conn,
                                                              std::span<const Uuid> asset_ids) {
    base::log::Span span(base::log::Level::Info, kTarget, "get_many");
    std::unordered_map<Uuid, std::vector<float>> out;
    out.reserve(asset_ids.size());
    for (const auto run : chunks(asset_ids)) {
        std::string text =
            "SELECT asset_id, data FROM embeddings.asset_semantic_embeddings WHERE asset_id IN (";
        // Three ids give "?,?,?". The list is never empty, because chunks yields no empty run.
        // Built by hand instead of with in_list, the text is not marked per-use, so the connection
        // keeps one prepared statement for each run length.
        for (std::size_t i = 0; i < run.size(); ++i) text += i == 0 ? "?" : ",?";
        text += ");";
        Sql sql(text);
        for (const Uuid& id : run) sql.add_bind(id);

        using Pair = std::pair<Uuid, Blob>;
        auto rows = load<Pair>(conn, sql, [](const Row& row) -> Result<Pair> {
            TAVO_TRY(const int id_column, row.index_of("asset_id"));
            TAVO_TRY(const int data_column, row.index_of("data"));
            TAVO_TRY(Uuid id, row.uuid(id_column));
            // A NULL here fails the whole call, unlike a blob that is present but does not decode,
            // which is skipped below.
            TAVO_TRY(Blob blob, row.blob(data_column));
            return Pair{id, std::move(blob)};
        });
        if (!rows.ok())
            return std::move(rows).error().context("Failed to load semantic embeddings");
        for (auto& [id, blob] : *rows) {
            auto data = SemanticEmbeddingData::decode(blob);
            if (!data.ok()) {
                warn(kTarget, fmt::format("Skipping semantic embedding for {}: {}",
                                          id.to_hyphenated(), data.error().chain()));
                continue;
            }
            // decode hands the version back unjudged, so it is compared here. A blob with both
            // faults is logged for its length, not its version.
            if (data->model_version != kModelVersion) {
                warn(kTarget, fmt::format("Skipping semantic embedding for {}: model version {} "
                                          "!= expected {}",
                                          id.to_hyphenated(), data->model_version, kModelVersion));
                continue;
            }
            out.insert_or_assign(id, std::move(data->embedding));
        }
    }
    return out;
}

// Compares only the byte length, 3076 for 768 dimensions, without opening the blob. A row of the
// right length with a wrong header or version stays, and get_many skips it.
Result<std::int64_t> delete_mismatched_dimensions(db::Connection& conn, std::size_t expected_dim) {
    base::log::Span span(base::log::Level::Info, kTarget, "delete_mismatched_dimensions");
    Sql sql(
        "\n            DELETE FROM embeddings.asset_semantic_embeddings WHERE length(data) != "
        "?;\n        ");
    sql.add_bind(blob_length(expected_dim));
    return execute(conn, sql).context(
        "Failed to delete semantic embeddings with mismatched dimension");
}

// Deletes by absence from `assets`, so with an empty `assets` table every embedding goes.
Result<std::int64_t> delete_all_obsoleted(db::Connection& conn) {
    base::log::Span span(base::log::Level::Info, kTarget, "delete_all_obsoleted");
    // No foreign key reaches across the two files, so embeddings outlive their photo.
    return execute(conn,
                   Sql("\n            DELETE FROM embeddings.asset_semantic_embeddings\n"
                       "            WHERE asset_id NOT IN (SELECT id FROM assets);\n        "));
}

}  // namespace semantic_embeddings
}  // namespace tavo::query
