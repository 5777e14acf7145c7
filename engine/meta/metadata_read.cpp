/*
 * Builds one metadata record from a photo's files by letting each source write over the one
 * before: RAW, JPEG, HEIF, then the XMP sidecar. Within a photo file the camera's own fields or
 * EXIF come first and embedded XMP after them, so XMP wins where both give a value. A step that
 * cannot read its file ends early and the next one still runs. The whole read blocks, so the
 * awaitable form hands it to the pool.
 */
#include "engine/meta/metadata_read.hpp"

#include <stdexcept>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/meta/exif_metadata.hpp"
#include "engine/meta/photo_files.hpp"
#include "heif/heif.hpp"
#include "image/mini_thumb.hpp"
#include "image/util.hpp"
#include "rodazoz/raw_file_cache.hpp"
#include "xmp/crop.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::meta {

namespace {

using data::FileType;

// The pointer refers into the caller's list, so it is valid only as long as that list; null means
// the photo has no such file.
const data::File* first_unstyled(std::span<const data::File> files, FileType type) {
    for (const auto& f : files)
        if (f.file_type == type && !f.style_id) return &f;
    return nullptr;
}

// Used for the sidecar, where a style id does not rule a file out.
const data::File* first_of(std::span<const data::File> files, FileType type) {
    for (const auto& f : files)
        if (f.file_type == type) return &f;
    return nullptr;
}

// The file times of a step, or the warning that ends the step.
bool take_file_times(AssetMetadata& record, const std::string& path, const char* kind) {
    auto times = file_times(path);
    if (!times.ok()) {
        TAVO_WARN(kMetaTarget, "Failed to read metadata from {} file {}, file not available", kind,
                  path);
        return false;
    }
    // Only times that are known are taken, and later steps call this again, so with a RAW and a
    // JPEG the JPEG's known times end up in the record.
    if (times->created) record.created_at = times->created;
    if (times->modified) record.modified_at = times->modified;
    return true;
}

void read_raw(AssetMetadata& record, const std::string& path) {
    if (!take_file_times(record, path, "RAW")) return;
    auto opened = rodazoz::open_file_blocking(path);
    if (!opened.ok()) return;
    TAVO_DEBUG(kMetaTarget, "Opened RAW file {} for metadata reading", path);
    const auto& raw = opened->metadata;
    // These assignments are unconditional, blanks included, which works because the RAW step runs
    // first on a fresh record. Run after the JPEG step, it could wipe values the JPEG supplied.
    record.model = raw.model;
    record.camera_serial = raw.serial;
    record.lens = raw.lens;
    record.firmware = raw.firmware;
    record.width = raw.raw_width;
    record.height = raw.raw_height;
    record.iso = raw.iso;
    record.aperture = raw.aperture;
    record.shutter_speed = raw.shutter_speed;
    record.focal_length = raw.focal_length;
    if (raw.location) record.location = raw.location;
    if (auto o = image::flip_to_orientation(raw.flip); o != 0) {
        if (auto r = rotation_from_code(static_cast<std::uint16_t>(o)); r.ok())
            record.rotation = *r;
    }
    record.capture_time = raw.capture_time;
    // Negative values are skipped before this cast is applied, since it would turn -1 into 65535.
    auto code = [](std::int16_t v) { return static_cast<std::uint16_t>(v); };
    if (raw.exposure_mode >= 0) {
        if (auto v = exposure_mode_from_code(code(raw.exposure_mode)); v.ok())
            record.exposure_mode = *v;
    }
    if (raw.focus_mode >= 0) {
        if (auto v = focus_mode_from_code(code(raw.focus_mode)); v.ok()) record.focus_mode = *v;
    }
    if (raw.drive_mode >= 0) {
        if (auto v = drive_mode_from_code(code(raw.drive_mode)); v.ok()) record.drive_mode = *v;
    }
    // Codes from 10 up are dropped before the lookup; the limits of 2 and 3 below work the same
    // way.
    if (raw.exposure_program && *raw.exposure_program < 10) {
        if (auto v = exposure_program_from_code(*raw.exposure_program))
            record.exposure_program = *v;
    }
    if (raw.flash) {
        if (auto v = flash_from_code(*raw.flash)) record.flash = *v;
    }
    if (raw.white_balance && *raw.white_balance < 2) {
        if (auto v = white_balance_from_code(*raw.white_balance)) record.white_balance = *v;
    }
    if (raw.contrast && *raw.contrast < 3) {
        if (auto v = contrast_from_code(*raw.contrast)) record.contrast = *v;
    }
    if (raw.sharpness && *raw.sharpness < 3) {
        if (auto v = sharpness_from_code(*raw.sharpness)) record.sharpness = *v;
    }
    // Applied last in this step so that the packet's rotation, lens or capture time replaces the
    // values set above.
    if (auto packet = packet_from_bytes(raw.xmp, path)) {
        TAVO_DEBUG(kMetaTarget, "Found embedded XMP metadata for RAW {}", path);
        apply_xmp_metadata(record, *packet);
    }
}

void apply_exif_of(AssetMetadata& record, const std::string& path, const char* kind) {
    auto exif = read_exif_block(path);
    if (!exif.ok() || !*exif) return;
    TAVO_DEBUG(kMetaTarget, "Found embedded EXIF metadata for {} {}", kind, path);
    apply_exif_metadata(record, **exif);
}

// Returns whether the JPEG's bytes were read. Only its header is: the size is all a
// metadata read needs of the image, and a scan that read whole photos for it would read
// several megabytes a photo from the disk instead of a few kilobytes.
bool read_jpeg(AssetMetadata& record, const std::string& path) {
    if (!take_file_times(record, path, "JPEG")) return false;
    auto size = read_jpeg_header_size(path);
    if (size.ok() && *size) {
        record.width = (*size)->width;
        record.height = (*size)->height;
    }
    apply_exif_of(record, path, "JPEG");
    if (auto packet = read_embedded_xmp(path)) apply_xmp_metadata(record, *packet);
    // A successful read that found no size also counts as read, so the HEIF step then leaves width
    // and height alone.
    return size.ok();
}

void read_heif(AssetMetadata& record, const std::string& path, bool jpeg_bytes_read) {
    if (!take_file_times(record, path, "HEIF")) return;
    // The JPEG's dimensions take precedence. Without a readable JPEG, the HEIF's replace those the
    // RAW step set.
    if (!jpeg_bytes_read) {
        if (auto source = heif::ImageSource::from_file(path); source.ok()) {
            if (auto size = heif::heif_pixel_size(*source); size.ok()) {
                record.width = size->width;
                record.height = size->height;
            }
        }
    }
    apply_exif_of(record, path, "HEIF");
    if (auto packet = read_embedded_xmp(path)) {
        TAVO_DEBUG(kMetaTarget, "Found embedded XMP metadata for HEIF {}", path);
        apply_xmp_metadata(record, *packet);
    }
}

}  // namespace

// A property the packet lacks leaves its field alone, so packets can be layered: an embedded
// rating of 3 followed by a sidecar rating of 5 ends as 5, and a sidecar without a rating keeps
// the 3.
void apply_xmp_metadata(AssetMetadata& record, const xmp::XmpPacket& packet) {
    namespace ns = xmp::ns;
    if (auto label = packet.get_text(ns::xmp, "Label")) record.color = *label;
    if (auto rating = packet.get_text(ns::xmp, "Rating")) {
        // Text that does not parse is reported and the earlier rating stays.
        if (auto v = parse_rating_text(*rating); v.ok())
            record.rating = *v;
        else
            TAVO_WARN(kMetaTarget, "Couldn't convert rating {} to an integer value: {}", *rating,
                      v.error().message());
    }
    if (auto orientation = packet.get_i64(ns::tiff, "Orientation")) {
        if (auto r = rotation_from_xmp(*orientation); r.ok())
            record.rotation = *r;
        else
            TAVO_WARN(kMetaTarget, "Couldn't convert rotation value {} from XMP: {}", *orientation,
                      r.error().message());
    }
    if (auto pick = xmp::xmp_pick_state(packet)) record.tag_reject = *pick;
    if (auto t = xmp::xmp_capture_time(packet); t.ok()) record.capture_time = timestamp_of(*t);
    if (auto lens = packet.get_text(ns::aux, "Lens")) record.lens = *lens;
    if (auto model = packet.get_text(ns::tiff, "Model")) record.model = *model;
    if (auto serial = packet.get_text(ns::aux, "SerialNumber")) record.camera_serial = *serial;
    // The crop is taken as a whole or not at all.
    if (auto crop = xmp::read_crop_from_xmp(packet); crop.ok())
        record.crop = data::Crop{crop->left, crop->top, crop->right, crop->bottom, crop->angle};
}

AssetMetadata read_metadata_raw(const data::Asset& asset, std::span<const data::File> files) {
    base::log::Span span(base::log::Level::Info, kMetaTarget, "read_metadata_raw");
    AssetMetadata record;
    record.asset_id = asset.id;
    if (const auto* raw = first_unstyled(files, FileType::RAW)) read_raw(record, raw->path);
    // Stays false when there is no JPEG, which lets the HEIF step supply the size.
    bool jpeg_bytes_read = false;
    if (const auto* jpeg = first_unstyled(files, FileType::JPEG))
        jpeg_bytes_read = read_jpeg(record, jpeg->path);
    if (const auto* heif = first_unstyled(files, FileType::HEIF))
        read_heif(record, heif->path, jpeg_bytes_read);
    // Comes last so that its values override the packets embedded in the photo files. A missing or
    // unreadable sidecar changes nothing.
    if (const auto* sidecar = first_of(files, FileType::Sidecar)) {
        auto packet = read_sidecar_packet(sidecar->path);
        if (packet.ok() && *packet) {
            TAVO_DEBUG(kMetaTarget, "Found sidecar XMP for {}", asset_display(asset));
            apply_xmp_metadata(record, **packet);
        }
    }
    return record;
}

boost::asio::awaitable<AssetMetadata> read_metadata(base::BlockingPool& blocking,
                                                    AssetWithFiles asset) {
    // The job owns the asset and its files, since it runs on a pool thread and the span and
    // pointers used inside the read refer to them.
    auto job = [owned = std::move(asset)]() { return read_metadata_raw(owned.asset, owned.files); };
    auto record = co_await base::run_blocking(blocking, std::move(job), "read_metadata_raw");
    // The read never fails; a worker that ended abnormally ends this task too.
    if (!record.ok()) throw std::runtime_error("metadata read task panicked");
    co_return std::move(*record);
}

}  // namespace tavo::engine::meta
