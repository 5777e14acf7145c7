/*
 * Fills an asset's sort fields in place from its files, a later source overwriting an earlier one.
 * `initialize_asset` picks the files and runs the steps; each step reads one file, and XMP from
 * any source ends in `apply_xmp_sort_fields`, which touches only fields the packet supplies.
 * Within the JPEG and HEIF steps EXIF comes before XMP, so XMP wins, while the RAW step writes
 * lens, model and serial after its XMP, so the camera wins. A failing RAW, JPEG or HEIF step ends
 * the run and keeps what was already written; a failing sidecar is only reported.
 */
#include "engine/meta/sort_fields.hpp"

#include "base/log.hpp"
#include "engine/meta/metadata_codes.hpp"
#include "engine/meta/photo_files.hpp"
#include "exif/exif_fields.hpp"
#include "image/mini_thumb.hpp"
#include "rodazoz/raw_file_cache.hpp"
#include "xmp/crop.hpp"
#include "xmp/file_io.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::meta {

namespace {

using data::FileType;
namespace tag = exif::exif_tag;

// The first match in stored order wins; further files of the type are ignored. A null result makes
// the caller skip that step.
const data::File* first_unstyled(std::span<const data::File> files, FileType type) {
    for (const auto& f : files)
        if (f.file_type == type && !f.style_id) return &f;
    return nullptr;
}

// The XMP part of the JPEG and HEIF steps. A HEIF file the toolkit cannot open keeps its
// EXIF fields; for a JPEG file that is a failure.
base::Result<void> embedded_xmp_sort_fields(data::Asset& asset, const data::File& file,
                                            std::string_view kind, bool open_failure_is_error,
                                            XmpNotRead* not_read) {
    const auto context =
        fmt::format("Couldn't open {} {} to read XMP sort fields", kind, file.path);
    auto read = xmp::file_io::read_file_xmp(file.path, xmp::file_io::kReadOnlyXmp);
    // Done before the returns below, so the reason reaches the caller even when the step then
    // fails.
    if (read.not_read) {
        TAVO_WARN(kMetaTarget, "{} {} is scanned without some of its XMP: {}", kind,
                  asset_display(asset), *read.not_read);
        if (not_read) not_read->push_back(*read.not_read);
    }
    // Without `created` the step fails for both kinds; the branch relies on `packet` holding the
    // error then.
    if (!read.created) return std::move(read.packet).error().context(context);
    if (!read.packet.ok()) {
        if (open_failure_is_error) return std::move(read.packet).error().context(context);
        return {};
    }
    // The outer value says the file was read, the inner one whether it holds a packet; without one
    // the EXIF fields stand.
    if (*read.packet) {
        TAVO_DEBUG(kMetaTarget, "Found embedded XMP for {} {}", kind, asset_display(asset));
        apply_xmp_sort_fields(asset, **read.packet);
    }
    return {};
}

}  // namespace

void apply_xmp_sort_fields(data::Asset& asset, const xmp::XmpPacket& packet) {
    namespace ns = xmp::ns;
    if (auto label = packet.get_text(ns::xmp, "Label")) asset.color = *label;
    if (auto rating = packet.get_text(ns::xmp, "Rating")) {
        // Whole numbers only: "4" sets 4, while "4.5" fails on the dot and leaves the rating from
        // an earlier source.
        if (auto v = parse_rating_text(*rating); v.ok())
            asset.rating = *v;
        else
            TAVO_WARN(kMetaTarget, "Couldn't convert rating {} to an integer value: {}", *rating,
                      v.error().message());
    }
    if (auto orientation = packet.get_i64(ns::tiff, "Orientation")) {
        if (auto r = rotation_from_xmp(*orientation); r.ok())
            asset.rotation = *r;
        else
            TAVO_WARN(kMetaTarget, "Couldn't convert rotation value {} from XMP: {}", *orientation,
                      r.error().message());
    }
    // A true pick sets `tagged` and clears `hide`, a false one does the reverse, so the two are
    // never both set here. A packet without a pick state changes neither.
    if (auto pick = xmp::xmp_pick_state(packet)) {
        asset.tagged = *pick;
        asset.hide = !*pick;
    }
    if (auto t = xmp::xmp_capture_time(packet); t.ok()) asset.capture_time = timestamp_of(*t);
    if (auto lens = packet.get_text(ns::aux, "Lens")) asset.lens = *lens;
    if (auto model = packet.get_text(ns::tiff, "Model")) asset.model = *model;
    if (auto serial = packet.get_text(ns::aux, "SerialNumber")) asset.serial = *serial;
    // The five crop values are replaced together or not at all, so the edges of one source are not
    // mixed with the angle of another.
    if (auto crop = xmp::read_crop_from_xmp(packet); crop.ok()) {
        asset.crop_left = crop->left;
        asset.crop_top = crop->top;
        asset.crop_right = crop->right;
        asset.crop_bottom = crop->bottom;
        asset.crop_angle = crop->angle;
    }
}

// `asset`, `file` and `not_read` are held by reference or pointer across the suspension, so the
// caller must keep them alive until the awaited result arrives. Nothing is written to the asset if
// the open fails.
boost::asio::awaitable<base::Result<void>> read_sort_fields_raw(base::BlockingPool& blocking,
                                                                data::Asset& asset,
                                                                const data::File& file,
                                                                XmpNotRead* not_read) {
    TAVO_DEBUG(kMetaTarget, "Reading raw sort fields {}", file.path);
    auto opened = co_await rodazoz::open_file(blocking, file.path);
    // Every failure of the cache is a file it could not open, with LibRaw's error as cause.
    if (!opened.ok())
        co_return std::move(opened).error().context(
            fmt::format("Couldn't open RAW {} to read sort fields", file.path));
    const auto& raw = opened->metadata;
    if (raw.capture_time) asset.capture_time = raw.capture_time;
    // 0 is taken as no orientation, and the rotation already on the asset stays.
    if (auto o = image::flip_to_orientation(raw.flip); o != 0) {
        if (auto r = rotation_from_code(static_cast<std::uint16_t>(o)); r.ok()) asset.rotation = *r;
    }
    std::string packet_not_read;
    if (auto packet = packet_from_bytes(raw.xmp, file.path, &packet_not_read)) {
        TAVO_DEBUG(kMetaTarget, "Found embedded XMP for RAW {}", asset_display(asset));
        apply_xmp_sort_fields(asset, *packet);
    } else if (not_read && !packet_not_read.empty()) {
        // The text is empty when the bytes were simply not XMP, so that case adds no reason.
        not_read->push_back(std::move(packet_not_read));
    }
    // The camera's own values win over what its embedded XMP says, empty texts included.
    asset.lens = raw.lens;
    asset.model = raw.model;
    // The first non-empty of three serials is taken. When all are empty the field is cleared,
    // which also discards a serial the XMP has just set.
    if (raw.serial && !raw.serial->empty())
        asset.serial = raw.serial;
    else if (!raw.body_serial.empty())
        asset.serial = raw.body_serial;
    else if (!raw.internal_body_serial.empty())
        asset.serial = raw.internal_body_serial;
    else
        asset.serial.reset();
    asset.iso = raw.iso;
    co_return base::Result<void>();
}

base::Result<void> read_exif_sort_fields(data::Asset& asset, const data::File& file,
                                         std::string_view kind) {
    auto exif = read_exif_block(file.path);
    if (!exif.ok())
        return std::move(exif).error().context(
            fmt::format("Couldn't open {} {} to read EXIF sort fields", kind, file.path));
    if (!*exif) return {};
    const auto& block = **exif;
    TAVO_DEBUG(kMetaTarget, "Found embedded EXIF metadata for {} {}", kind, asset_display(asset));
    if (auto t = exif::exif_capture_time(block)) asset.capture_time = *t;
    // 0 is taken as no orientation. A code outside 1 to 8 is dropped without a log line, unlike
    // the same value in XMP.
    if (auto o = exif::exif_orientation(block); o != 0) {
        if (auto r = rotation_from_xmp(o); r.ok()) asset.rotation = *r;
    }
    if (auto v = exif::exif_ascii_field(block, tag::kModel, exif::ExifGroup::Tiff))
        asset.model = std::move(*v);
    if (auto v = exif::exif_ascii_field(block, tag::kBodySerialNumber, exif::ExifGroup::Exif))
        asset.serial = std::move(*v);
    if (auto v = exif::exif_ascii_field(block, tag::kLensModel, exif::ExifGroup::Exif))
        asset.lens = std::move(*v);
    if (auto iso =
            exif::exif_short_field(block, tag::kPhotographicSensitivity, exif::ExifGroup::Exif))
        asset.iso = static_cast<float>(*iso);
    return {};
}

base::Result<void> read_jpeg_sort_fields(data::Asset& asset, const data::File& file,
                                         XmpNotRead* not_read) {
    TAVO_DEBUG(kMetaTarget, "Reading jpeg sort fields {}", file.path);
    // Returns early on failure, so the XMP is then not read. It runs first so that XMP overrides
    // it: EXIF orientation 6 with XMP orientation 1 leaves the rotation for 1.
    TAVO_TRY_VOID(read_exif_sort_fields(asset, file, "JPEG"));
    return embedded_xmp_sort_fields(asset, file, "JPEG", true, not_read);
}

base::Result<void> read_heif_sort_fields(data::Asset& asset, const data::File& file,
                                         XmpNotRead* not_read) {
    TAVO_DEBUG(kMetaTarget, "Reading heif sort fields {}", file.path);
    TAVO_TRY_VOID(read_exif_sort_fields(asset, file, "HEIF"));
    return embedded_xmp_sort_fields(asset, file, "HEIF", false, not_read);
}

base::Result<void> read_sidecar_sort_fields(data::Asset& asset, const data::File& file) {
    TAVO_DEBUG(kMetaTarget, "Reading sidecar sort fields {}", file.path);
    TAVO_TRY(auto packet, read_sidecar_packet(file.path));
    if (!packet) return {};
    TAVO_DEBUG(kMetaTarget, "Found sidecar XMP for {}", asset_display(asset));
    apply_xmp_sort_fields(asset, *packet);
    return {};
}

// Only the RAW step suspends; the JPEG, HEIF and sidecar steps read their files on the thread
// running the coroutine. The storage behind `files` must outlive the await, as a span owns
// nothing.
boost::asio::awaitable<base::Result<void>> initialize_asset(base::BlockingPool& blocking,
                                                            data::Asset& asset,
                                                            std::span<const data::File> files,
                                                            XmpNotRead* not_read) {
    TAVO_INFO(kMetaTarget, "Scanning metadata for asset {}", asset.debug());
    if (const auto* raw = first_unstyled(files, FileType::RAW)) {
        auto r = co_await read_sort_fields_raw(blocking, asset, *raw, not_read);
        if (!r.ok())
            co_return std::move(r).error().context(
                fmt::format("Reading RAW metadata for file {}", raw->path));
    }
    if (const auto* jpeg = first_unstyled(files, FileType::JPEG)) {
        if (auto r = read_jpeg_sort_fields(asset, *jpeg, not_read); !r.ok())
            co_return std::move(r).error().context(
                fmt::format("Reading JPEG metadata for file {}", jpeg->path));
    }
    if (const auto* heif = first_unstyled(files, FileType::HEIF)) {
        if (auto r = read_heif_sort_fields(asset, *heif, not_read); !r.ok())
            co_return std::move(r).error().context(
                fmt::format("Reading HEIF metadata for file {}", heif->path));
    }
    for (const auto& f : files) {
        // The style id is not looked at here, so a sidecar that carries one is still read.
        if (f.file_type != FileType::Sidecar) continue;
        // A sidecar that cannot be read (not UTF-8, not a file) must not cost its photo the
        // scan: the photo keeps what its own metadata says, and the sidecar stays as it is.
        if (auto r = read_sidecar_sort_fields(asset, f); !r.ok()) {
            TAVO_WARN(
                kMetaTarget,
                "Couldn't read the sidecar {}; its photo is scanned from its own metadata: {}",
                f.path, r.error().chain());
            if (not_read)
                not_read->push_back(
                    fmt::format("the XMP sidecar {} is not read: {}", f.path, r.error().chain()));
        }
        // Leaves after the first sidecar, whether or not it could be read; a second one is not
        // tried.
        break;
    }
    co_return base::Result<void>();
}

}  // namespace tavo::engine::meta
