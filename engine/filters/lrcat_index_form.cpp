/*
 * Reads the body of an index build into a checked catalog path and a request made of two ids, a
 * time and four filters. One table of eight names serves the whole reader: its order is the order
 * of the array form and of the indices passed to required(). The first field that fails ends the
 * reading with its error, so a partly filled result is not returned.
 */
#include "engine/filters/lrcat_index_form.hpp"

#include <array>
#include <string_view>

#include "engine/filters/edit_forms.hpp"
#include "engine/http/plain_form.hpp"

namespace tavo::engine::filters {

namespace plain = http::plain;

namespace {

// Whole numbers are taken as well as fractions, so 5 reads as 5.0, but the string "5" is a type
// error.
base::Result<double> read_f64(const http::Json& value) {
    if (!value.is_number()) return plain::invalid_type(value, "f64");
    return value.get<double>();
}

}  // namespace

base::Result<BuildLrcatIndexParameters> BuildLrcatIndexParameters::from_json(
    const http::Json& value) {
    static constexpr std::array<std::string_view, 8> kFields = {
        "lrcat_path",
        "index_batch_id",
        "index_id",
        "requested_at",
        "catalogs_image_count_filter_options",
        "catalogs_available_image_count_filter_options",
        "catalogs_edited_image_count_filter_options",
        "catalogs_exports_and_edited_image_count_filter_options"};
    TAVO_TRY(const auto fields,
             plain::Fields::open(value, {"BuildLrcatIndexParameters", kFields, kFields.size()}));
    TAVO_TRY(const http::Json* path, fields.required(0));
    TAVO_TRY(auto checked, plain::read_path(*path, kFields[0]));
    BuildLrcatIndexParameters out{.lrcat_path = std::move(checked), .request = {}};
    auto& r = out.request;
    TAVO_TRY(const http::Json* batch, fields.required(1));
    TAVO_TRY(r.index_batch_id, plain::read_string(*batch));
    TAVO_TRY(const http::Json* id, fields.required(2));
    TAVO_TRY(r.index_id, plain::read_string(*id));
    TAVO_TRY(const http::Json* requested_at, fields.required(3));
    TAVO_TRY(r.requested_at, read_f64(*requested_at));
    // The pointers must follow the last four names of kFields, because entry i is filled from
    // field 4 + i: i = 2 reads index 6, the filter for edited images.
    const std::array<LrcatFilteringOptions*, 4> filters = {
        &r.catalogs_image_count_filter_options, &r.catalogs_available_image_count_filter_options,
        &r.catalogs_edited_image_count_filter_options,
        &r.catalogs_exports_and_edited_image_count_filter_options};
    for (std::size_t i = 0; i < filters.size(); ++i) {
        TAVO_TRY(const http::Json* filter, fields.required(4 + i));
        TAVO_TRY(*filters[i], read_filtering_options(*filter));
    }
    return out;
}

}  // namespace tavo::engine::filters
