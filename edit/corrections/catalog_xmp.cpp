#include "edit/corrections/catalog_xmp.hpp"

#include <chrono>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "rurerizivo/big_table.hpp"
#include "rurerizivo/edit_parameters.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "xmp/develop_settings.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::edit::corrections {

namespace {

// An XMP date-time in UTC ("2026-06-14T15:04:05Z", the fraction only when there is one).
std::string utc_date_time(base::Timestamp when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    const std::chrono::sys_seconds whole{seconds};
    std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", whole);
    if (nanos.count() > 0) {
        auto fraction = fmt::format("{:09}", nanos.count());
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + "Z";
}

}  // namespace

base::Result<xmp::XmpPacket> generate_xmp_for_lrcat_image(
    rurerizivo::lrcat_query::LrcatConnection& catalog, std::int64_t lrcat_image_id) {
    base::log::Span span("generate_xmp_for_lrcat_image");
    auto read = rurerizivo::edit_parameters_for_image(catalog, lrcat_image_id);
    if (!read.ok())
        return std::move(read).error().context("Failed to get edit parameters for image");
    const auto& edit = *read;

    xmp::XmpPacket packet;
    if (packet.raw() == nullptr) return base::Error("Failed to create empty XMP");

    const auto metadata = [&]() -> base::Result<void> {
        if (edit.last_developed) {
            TAVO_TRY_VOID(packet.set_text(xmp::ns::tavo_core, "LastDeveloped",
                                          utc_date_time(*edit.last_developed)));
        }
        if (edit.last_modified) {
            TAVO_TRY_VOID(packet.set_text(xmp::ns::tavo_core, "LastModified",
                                          utc_date_time(*edit.last_modified)));
        }
        return {};
    }();
    if (!metadata.ok()) return metadata.error().context("Failed to set edit metadata");

    auto oriented = packet.set_i32(xmp::ns::tiff, "Orientation", edit.orientation);
    if (!oriented.ok()) return std::move(oriented).error().context("Failed to set orientation");

    auto applied = xmp::apply_edit_parameters(packet, edit.develop_settings);
    if (!applied.ok()) return std::move(applied).error().context("Failed to apply edit parameters");

    return rurerizivo::resolve_big_tables_in_xmp(std::move(packet),
                                                 rurerizivo::big_table_store_path(catalog.path()));
}

}  // namespace tavo::edit::corrections
