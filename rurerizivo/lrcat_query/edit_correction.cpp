#include "rurerizivo/lrcat_query/edit_correction.hpp"

#include <zlib.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "xmp/packet.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::rurerizivo::lrcat_query {

namespace {

constexpr std::size_t kInflateChunk = 32'768;
constexpr std::size_t kOutputStep = 1 << 20;

// Per photo with a history step after the cut-off: its export and edit steps after the
// cut-off, its snapshots of the system over the whole history, and its XMP. The photos are
// those of the steps after the cut-off, found in one pass; a second pass sums their whole
// histories with conditional sums (a count per photo in a subquery would read the whole
// history once for every photo of a catalog without an index on it); then one pass over the
// XMP table picks theirs. So what is grouped and kept is what changed since the cut-off: never
// the whole history, nor an index of every photo's XMP blob, which SQLite would otherwise
// build for the join in a catalog without one. LIKE is SQLite's ASCII case-insensitive match.
constexpr std::string_view kCorrectionsSql = R"(WITH counts AS (
    SELECT
        step.image AS image_id,
        SUM(CASE WHEN step.dateCreated > ?1
                      AND (step.name LIKE 'Export%' OR step.name LIKE 'Publish%')
                 THEN 1 ELSE 0 END) AS export_count,
        SUM(CASE WHEN step.dateCreated > ?1 AND step.name NOT LIKE 'Import%'
                      AND step.name NOT LIKE 'Export%' AND step.name NOT LIKE 'Publish%'
                 THEN 1 ELSE 0 END) AS edit_count,
        SUM(CASE WHEN step.name LIKE 'Snapshot:%TavoCore%' THEN 1 ELSE 0 END)
            AS tavo_core_snapshot_count
    FROM Adobe_libraryImageDevelopHistoryStep AS step
    WHERE step.image IN (SELECT image FROM Adobe_libraryImageDevelopHistoryStep
                         WHERE dateCreated > ?1)
    GROUP BY step.image
    HAVING SUM(CASE WHEN step.dateCreated > ?1 THEN 1 ELSE 0 END) > 0)
SELECT counts.image_id, counts.export_count, counts.edit_count,
       counts.tavo_core_snapshot_count, meta.xmp AS original_xmp
FROM Adobe_AdditionalMetadata AS meta CROSS JOIN counts ON counts.image_id = meta.image
GROUP BY counts.image_id)";

std::optional<base::Uuid> uuid_property(const xmp::XmpPacket& packet, std::string_view name) {
    const auto text = packet.get_text(xmp::ns::tavo_core, name);
    if (!text) return std::nullopt;
    auto id = base::Uuid::parse(*text);
    return id.ok() ? std::optional<base::Uuid>(*id) : std::nullopt;
}

}  // namespace

std::string debug_text(const LrcatPostEditExport& record) {
    return fmt::format(
        "LrcatPostEditExport {{ lrcat_image_id: {}, tavo_core_image_id: {}, tavo_core_style_id: "
        "{}, was_corrected: {} }}",
        record.lrcat_image_id, record.tavo_core_image_id.to_hyphenated(),
        record.tavo_core_style_id.to_hyphenated(), record.was_corrected);
}

base::Result<std::vector<std::uint8_t>> decompress_lrcat_blob(std::span<const std::uint8_t> blob) {
    base::log::Span span("decompress_lrcat_blob");
    if (blob.size() <= 4)
        return base::Error("Compressed blobs in .lrcat must be larger than 4 bytes");
    const std::uint32_t length = (std::uint32_t{blob[0]} << 24) | (std::uint32_t{blob[1]} << 16) |
                                 (std::uint32_t{blob[2]} << 8) | std::uint32_t{blob[3]};
    // The buffer grows with what the stream gives, up to the declared length: a blob that
    // declares gigabytes and holds a few bytes costs only those bytes.
    std::vector<std::uint8_t> out;
    if (length == 0) return out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return base::Error("corrupt deflate stream");
    std::size_t offset = 4;
    std::size_t produced = 0;
    int rc = Z_OK;
    while (produced < length) {
        if (z.avail_out == 0) {
            out.resize(std::min<std::size_t>(length, produced + kOutputStep));
            z.next_out = out.data() + produced;
            z.avail_out = static_cast<uInt>(out.size() - produced);
        }
        if (z.avail_in == 0) {
            if (offset >= blob.size()) break;
            const auto piece = std::min(kInflateChunk, blob.size() - offset);
            // zlib takes a non-const pointer but does not write through it.
            z.next_in = const_cast<Bytef*>(blob.data() + offset);
            z.avail_in = static_cast<uInt>(piece);
            offset += piece;
        }
        const auto before = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        produced += before - z.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    const bool filled = produced == length;
    inflateEnd(&z);
    if (filled) return out;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        return base::Error("corrupt deflate stream");
    }
    return base::Error("failed to fill whole buffer");
}

base::Result<std::pair<std::optional<base::Uuid>, std::optional<base::Uuid>>>
get_tavo_core_ids_from_compressed_xmp(std::span<const std::uint8_t> blob) {
    base::log::Span span("get_tavo_core_ids_from_compressed_xmp");
    TAVO_TRY(const auto bytes, decompress_lrcat_blob(blob));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!base::is_valid_utf8(text)) return base::Error("invalid utf-8 sequence in XMP blob");
    TAVO_TRY(const auto packet, xmp::XmpPacket::try_from_str(text));
    return std::pair{uuid_property(packet, "ImageId"), uuid_property(packet, "StyleId")};
}

base::Result<std::vector<LrcatPostEditExport>> collect_corrections(LrcatConnection& catalog,
                                                                   double cutoff) {
    base::log::Span span("collect_corrections");
    std::vector<LrcatPostEditExport> out;
    auto ran = detail::run_query(
        catalog, kCorrectionsSql, {cutoff}, false, "query",
        [&](const Row& row) -> base::Result<void> {
            TAVO_TRY(const auto exports, row.get_i64("export_count"));
            TAVO_TRY(const auto edits, row.get_i64("edit_count"));
            TAVO_TRY(const auto snapshots, row.get_i64("tavo_core_snapshot_count"));
            if (exports < 1) return {};
            TAVO_TRY(const auto image_id, row.get_i64("image_id"));
            if (snapshots >= 2) {
                TAVO_WARN(kEditCorrectionTarget,
                          "Image {} has multiple TavoCore snapshots applied, skipping it",
                          image_id);
                return {};
            }
            TAVO_TRY(const auto blob, row.get_blob("original_xmp"));
            auto ids = get_tavo_core_ids_from_compressed_xmp(blob);
            if (!ids.ok()) {
                TAVO_WARN(kEditCorrectionTarget, "Failed to read XMP for image {}, skipping: {}",
                          image_id, ids.error().chain());
                return {};
            }
            if (!ids->first || !ids->second) return {};
            out.push_back({image_id, *ids->first, *ids->second, edits > 0});
            return {};
        });
    if (!ran.ok()) {
        return std::move(ran).error().context("Failed to execute query for collecting corrections");
    }
    return out;
}

}  // namespace tavo::rurerizivo::lrcat_query
