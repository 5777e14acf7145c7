/*
 * Reads a catalog's post-edit exports since a cut-off, with each one's develop settings and, for a
 * corrected photo, its XMP, either directly on one connection or through catalog jobs. The job
 * path first asks for the list of exports, then for details in batches, and both sides pass plain
 * JSON whose keys the builders and parsers here must share. The two jobs call the same reading
 * functions as the direct path, so the filtering and the choice of which photos get XMP stay
 * alike. Batches are matched to exports by position alone, so the order of the list must not
 * change between asking and filling.
 */
#include "edit/corrections/correction_jobs.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "edit/corrections/catalog_xmp.hpp"
#include "rurerizivo/catalog_lane.hpp"
#include "rurerizivo/edit_parameters.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "xmp/packet.hpp"

namespace tavo::edit::corrections {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rurerizivo::lrcat_query::LrcatConnection;
using rurerizivo::lrcat_query::LrcatPostEditExport;

// Used where a reply does not have the shape the jobs here build; a malformed request gets its own
// text instead.
constexpr const char* kBadReply = "the catalog reader's reply of corrections is malformed";

// Shared by both jobs, since each opens the catalog anew from the path in its request. `find` on a
// JSON value that is not an object gives `end()`, so such a request ends in the first error too.
// Context and status 404 match those of `read_catalog_corrections`, so a caller sees the same
// failure by either path.
base::Result<LrcatConnection> open_catalog(const json& request) {
    const auto catalog = request.find("catalog");
    if (catalog == request.end() || !catalog->is_string()) {
        return base::Error("the corrections request names no catalog");
    }
    auto opened = LrcatConnection::open(catalog->get<std::string>());
    if (!opened.ok()) {
        return std::move(opened)
            .error()
            .context("Failed to open catalog when collecting edit corrections")
            .with_status(404);
    }
    return opened;
}

// The wire form of one export; `record_of` reads it back, so a key changed here must change there
// as well.
json record_json(const LrcatPostEditExport& record) {
    return json{{"lrcat_image_id", record.lrcat_image_id},
                {"image_id", record.tavo_core_image_id.to_hyphenated()},
                {"style_id", record.tavo_core_style_id.to_hyphenated()},
                {"was_corrected", record.was_corrected}};
}

// `at` and `get` throw on a missing key or a wrong type, which becomes the malformed reply error.
// An id that is a string but no UUID returns the parser's own error instead.
base::Result<LrcatPostEditExport> record_of(const json& value) {
    LrcatPostEditExport record;
    try {
        record.lrcat_image_id = value.at("lrcat_image_id").get<std::int64_t>();
        TAVO_TRY(record.tavo_core_image_id,
                 base::Uuid::parse(value.at("image_id").get<std::string>()));
        TAVO_TRY(record.tavo_core_style_id,
                 base::Uuid::parse(value.at("style_id").get<std::string>()));
        record.was_corrected = value.at("was_corrected").get<bool>();
    } catch (const json::exception&) {
        return base::Error(kBadReply);
    }
    return record;
}

// The reply carries two different numbers of exports: with 12 records since the cut-off and 3 of
// them in the wanted styles, `post_edit_exports` is 12 while `exports` holds 3 entries.
base::Result<json> exports_job(const json& request) {
    TAVO_TRY(LrcatConnection catalog, open_catalog(request));
    std::vector<base::Uuid> styles;
    double cutoff = 0;
    try {
        cutoff = request.at("cutoff").get<double>();
        for (const auto& style : request.at("style_ids")) {
            TAVO_TRY(const base::Uuid id, base::Uuid::parse(style.get<std::string>()));
            styles.push_back(id);
        }
    } catch (const json::exception&) {
        return base::Error("the corrections request is malformed");
    }
    TAVO_TRY(const CatalogCorrectionsRead read, read_post_edit_exports(catalog, cutoff, styles));
    json exports = json::array();
    for (const auto& found : read.exports) exports.push_back(record_json(found.record));
    return json{{"post_edit_exports", read.post_edit_exports}, {"exports", std::move(exports)}};
}

// Gives one reply per requested image, in the request's order, because replies carry no id to
// match them by. A malformed image entry fails the whole job, whereas an XMP that cannot be made
// only marks its own entry.
base::Result<json> details_job(const json& request) {
    TAVO_TRY(LrcatConnection catalog, open_catalog(request));
    const auto images = request.find("images");
    if (images == request.end() || !images->is_array()) {
        return base::Error("the corrections request is malformed");
    }
    json replies = json::array();
    for (const auto& image : *images) {
        // The `contains` tests must come before the subscripts: `operator[]` on a const JSON
        // object has no defined behaviour for a missing key.
        if (!image.is_object() || !image.contains("id") || !image["id"].is_number_integer() ||
            !image.contains("xmp") || !image["xmp"].is_boolean()) {
            return base::Error("the corrections request is malformed");
        }
        auto details = read_correction_details(catalog, image["id"].get<std::int64_t>(),
                                               image["xmp"].get<bool>());
        json reply{{"develop_settings", std::move(details.develop_settings)}};
        if (details.xmp.ok()) {
            reply["xmp"] = std::move(details.xmp).value();
        } else {
            // The error crosses as its list of messages, from which `error_of` rebuilds the chain
            // on the other side.
            reply["xmp_error"] = details.xmp.error().messages();
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

// An error as the child's messages gave it, outermost first.
base::Error error_of(const json& messages) {
    // Entries that are not strings are skipped, and a value without usable messages still yields
    // an error, with a general text.
    std::vector<std::string> texts;
    if (messages.is_array()) {
        for (const auto& message : messages) {
            if (message.is_string()) texts.push_back(message.get<std::string>());
        }
    }
    if (texts.empty()) return base::Error("Failed to generate XMP");
    // Built from the inside out: for ["a", "b", "c"] the error starts as "c", then the loop wraps
    // it in "b" and last in "a". With a single message the loop does not run.
    base::Error error(texts.back());
    for (std::size_t i = texts.size() - 1; i-- > 0;) error = std::move(error).context(texts[i]);
    return error;
}

// `first` must be below `exports.size()`, or the unsigned subtraction wraps. An error part way
// leaves earlier entries already filled; the caller then gives up the whole read.
base::Result<void> fill_details(std::vector<CatalogExportRead>& exports, std::size_t first,
                                const json& reply) {
    if (!reply.is_array()) return base::Error(kBadReply);
    // The last batch may be short: with 250 exports and `first` at 200, exactly 50 replies are
    // expected. Any other count is refused, as a shifted reply would give photos each other's
    // details.
    const std::size_t count = std::min(kCorrectionDetailsPerJob, exports.size() - first);
    if (reply.size() != count) return base::Error(kBadReply);
    for (std::size_t i = 0; i < count; ++i) {
        const json& value = reply[i];
        if (!value.is_object()) return base::Error(kBadReply);
        auto& details = exports[first + i].details;
        if (const auto settings = value.find("develop_settings"); settings != value.end()) {
            details.develop_settings = *settings;
        }
        // A string `xmp` wins over `xmp_error`. An entry with neither leaves the field as it was
        // constructed.
        if (const auto xmp = value.find("xmp"); xmp != value.end() && xmp->is_string()) {
            details.xmp = xmp->get<std::string>();
        } else if (const auto failed = value.find("xmp_error"); failed != value.end()) {
            details.xmp = error_of(*failed);
        }
    }
    return {};
}

}  // namespace

// Has no failure of its own: unreadable settings keep their default, and an XMP error is stored in
// `details.xmp`, so one bad photo does not stop the others.
CorrectionDetails read_correction_details(LrcatConnection& catalog, std::int64_t lrcat_image_id,
                                          bool with_xmp) {
    CorrectionDetails details;
    // The DNG's capture data is not read here; the develop settings are the catalog's, or null
    // when they cannot be read.
    auto edit = rurerizivo::edit_parameters_for_image(catalog, lrcat_image_id);
    if (edit.ok()) details.develop_settings = std::move(edit->develop_settings);
    if (with_xmp) {
        auto packet = generate_xmp_for_lrcat_image(catalog, lrcat_image_id);
        if (!packet.ok()) {
            details.xmp = std::move(packet).error();
        } else {
            details.xmp = xmp::to_string(*packet);
        }
    }
    return details;
}

// Leaves the details of each export empty for the caller to fill. An empty `style_ids` gives no
// exports, though the total is still counted.
base::Result<CatalogCorrectionsRead> read_post_edit_exports(
    LrcatConnection& catalog, double cutoff, const std::vector<base::Uuid>& style_ids) {
    auto records = rurerizivo::lrcat_query::collect_corrections(catalog, cutoff);
    if (!records.ok()) {
        return std::move(records)
            .error()
            .context("Failed to collect edit correction")
            .with_status(422);
    }
    CatalogCorrectionsRead read;
    // Counted before the style filter, so it covers exports of other styles too.
    read.post_edit_exports = records->size();
    for (const auto& record : *records) {
        if (std::find(style_ids.begin(), style_ids.end(), record.tavo_core_style_id) ==
            style_ids.end())
            continue;
        read.exports.push_back({record, {}});
    }
    return read;
}

// One connection serves the list and all details. Failing to open or to list ends the read, while
// a photo's own trouble stays in its details.
base::Result<CatalogCorrectionsRead> read_catalog_corrections(
    const fs::path& catalog_path, double cutoff, const std::vector<base::Uuid>& styles) {
    auto opened = [&]() -> base::Result<LrcatConnection> {
        base::log::Span span("open");
        return LrcatConnection::open(catalog_path);
    }();
    if (!opened.ok()) {
        return std::move(opened)
            .error()
            .context("Failed to open catalog when collecting edit corrections")
            .with_status(404);
    }
    TAVO_TRY(CatalogCorrectionsRead read, read_post_edit_exports(*opened, cutoff, styles));
    for (auto& found : read.exports) {
        // XMP is made only for corrected photos; the batched path sends the same flag as `xmp`.
        found.details = read_correction_details(*opened, found.record.lrcat_image_id,
                                                found.record.was_corrected);
    }
    return read;
}

// The names must equal those `read_catalog_corrections_apart` asks for.
void add_correction_catalog_jobs() {
    rurerizivo::add_catalog_job("correction_exports", exports_job);
    rurerizivo::add_catalog_job("correction_details", details_job);
}

// The parameters are taken by value because the coroutine uses the catalog path again after it has
// been suspended, when a caller's reference might no longer hold.
boost::asio::awaitable<base::Result<CatalogCorrectionsRead>> read_catalog_corrections_apart(
    fs::path catalog, double cutoff, std::vector<base::Uuid> styles) {
    json style_ids = json::array();
    for (const auto& style : styles) style_ids.push_back(style.to_hyphenated());
    json request{{"catalog", catalog.native()}, {"cutoff", cutoff}, {"style_ids", style_ids}};
    auto listed = co_await rurerizivo::run_catalog_job_in_lane(
        catalog, "correction_exports", std::move(request), rurerizivo::catalog_read_limits());
    if (!listed.ok()) co_return std::move(listed).error();
    CatalogCorrectionsRead read;
    const auto count = listed->find("post_edit_exports");
    const auto exports = listed->find("exports");
    // The two lookups above are harmless on a reply that is not an object, as they give `end()`;
    // the iterators are dereferenced only after that has been ruled out.
    if (!listed->is_object() || count == listed->end() || !count->is_number_unsigned() ||
        exports == listed->end() || !exports->is_array()) {
        co_return base::Error(kBadReply);
    }
    read.post_edit_exports = count->get<std::uint64_t>();
    for (const auto& value : *exports) {
        auto record = record_of(value);
        if (!record.ok()) co_return std::move(record).error();
        read.exports.push_back({std::move(record).value(), {}});
    }
    // Batches run one after another, each awaited before the next is asked for: 250 exports make
    // jobs of 100, 100 and 50, and an empty list makes none. A failed batch ends the read with its
    // error, and no partial result is returned.
    for (std::size_t first = 0; first < read.exports.size(); first += kCorrectionDetailsPerJob) {
        json images = json::array();
        const std::size_t end = std::min(read.exports.size(), first + kCorrectionDetailsPerJob);
        for (std::size_t i = first; i < end; ++i) {
            const auto& record = read.exports[i].record;
            images.push_back(json{{"id", record.lrcat_image_id}, {"xmp", record.was_corrected}});
        }
        json wanted{{"catalog", catalog.native()}, {"images", std::move(images)}};
        auto details = co_await rurerizivo::run_catalog_job_in_lane(
            catalog, "correction_details", std::move(wanted), rurerizivo::catalog_read_limits());
        if (!details.ok()) co_return std::move(details).error();
        auto filled = fill_details(read.exports, first, *details);
        if (!filled.ok()) co_return std::move(filled).error();
    }
    co_return read;
}

}  // namespace tavo::edit::corrections
