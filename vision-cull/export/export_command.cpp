/*
 * Turns one set of `export` arguments into an encoded image file. Control runs straight down
 * `run_export`: arguments and job are checked, the bitmap is rendered, the metadata is assembled,
 * and the pixels are encoded and written. The first failure returns at once, and since writing is
 * the last step, a failed check or encode leaves the destination untouched. Metadata passes
 * through the helpers in order, from camera facts to the mode's choice and edits to the comment
 * placeholder, because later steps rely on what earlier ones put in the dictionaries.
 */
#include "vision-cull/export/export_command.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <variant>

#include "vision-cull/export/export_steps.hpp"
#include "vision-cull/export/image_processing.hpp"
#include "vision-cull/export/job.hpp"
#include "vision-cull/export/output_metadata.hpp"
#include "vision-cull/numbers.hpp"
#include "vision-cull/platform/export_encode.hpp"
#include "vision-cull/platform/files.hpp"

namespace tavo::vision_cull {

namespace pk = property_keys;

namespace {

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is required: `std::toupper` is undefined for negative values,
    // which a plain char holding a UTF-8 byte can be.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The system's reason at the end of a file error ("...: No such file or directory").
std::string reason_of(const base::Error& error) {
    // Searches from the right because a path or an earlier part of the message may contain ": "
    // too. "open /a: b: Permission denied" gives "Permission denied"; a message without the
    // separator is returned whole.
    const std::string& message = error.message();
    const std::size_t colon = message.rfind(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
}

// Fills what the source lacks: whole dictionaries of the camera file the source was
// rendered from, then single camera facts from the job.
void add_camera_metadata(ImageProperties& props, const ExportJob& job,
                         const std::string& source_path) {
    // Borrowing needs a source without an EXIF dictionary and a job path that differs from the
    // source; reading the same file again could add nothing.
    if (props.dict(pk::kExifDictionary) == nullptr && job.source_path &&
        !job.source_path->empty() && *job.source_path != source_path) {
        if (auto borrowed = read_image_properties(*job.source_path)) {
            for (const char* key : {pk::kExifDictionary, pk::kTIFFDictionary, pk::kGPSDictionary,
                                    pk::kIPTCDictionary}) {
                // Dictionaries are taken whole or not at all. One the source already has is left
                // alone, so its values are not mixed with those of the camera file here.
                const PropertyDict* dict = borrowed->dict(key);
                if (dict != nullptr && props.dict(key) == nullptr) props.dicts[key] = *dict;
            }
        }
    }
    if (!job.source_exif) return;
    const ExportSourceExif& facts = *job.source_exif;
    // Works on copies so that a missing dictionary is not created just by looking. They are stored
    // back below only when they hold something.
    PropertyDict exif = props.dict(pk::kExifDictionary) != nullptr
                            ? *props.dict(pk::kExifDictionary)
                            : PropertyDict{};
    PropertyDict tiff = props.dict(pk::kTIFFDictionary) != nullptr
                            ? *props.dict(pk::kTIFFDictionary)
                            : PropertyDict{};
    // `emplace` does nothing for an existing key, which sets the precedence: the source's own
    // value first, then the borrowed one, then the job's fact.
    auto fill = [](PropertyDict& dict, const char* key, PropertyValue value) {
        dict.emplace(key, std::move(value));  // only where the key is absent
    };
    if (auto v = non_empty_trimmed(facts.make)) fill(tiff, pk::kTIFFMake, *v);
    if (auto v = non_empty_trimmed(facts.model)) fill(tiff, pk::kTIFFModel, *v);
    if (auto v = non_empty_trimmed(facts.lens_model)) fill(exif, pk::kExifLensModel, *v);
    // Zero and negative numbers count as unknown and are not written. ISO is stored as a
    // one-element list, unlike the plain numbers below.
    if (facts.iso && *facts.iso > 0)
        fill(exif, pk::kExifISOSpeedRatings, std::vector<std::int64_t>{*facts.iso});
    if (facts.aperture && *facts.aperture > 0) fill(exif, pk::kExifFNumber, *facts.aperture);
    // A shutter text that does not parse is skipped without failing the export.
    if (facts.shutter) {
        if (auto seconds = parse_shutter_seconds(*facts.shutter))
            fill(exif, pk::kExifExposureTime, *seconds);
    }
    if (facts.focal_mm && *facts.focal_mm > 0) fill(exif, pk::kExifFocalLength, *facts.focal_mm);
    if (auto v = non_empty_trimmed(facts.date_time_original))
        fill(exif, pk::kExifDateTimeOriginal, *v);
    if (!exif.empty()) props.dicts[pk::kExifDictionary] = std::move(exif);
    if (!tiff.empty()) props.dicts[pk::kTIFFDictionary] = std::move(tiff);
}

// The properties the output carries: the mode's choice of the source's, the edits, and the
// location removal.
ImageProperties output_properties(const ImageProperties& source, const ExportJob& job) {
    const std::string& mode = job.metadata.mode;
    const bool remove_location = job.metadata.remove_location;
    ImageProperties props = output_metadata_properties(source, mode, remove_location);
    // Edits apply in mode "all" only, and before the location removal, so location fields present
    // after the edits are still taken out below.
    if (mode == "all") apply_metadata_edits(job.metadata_edits, props);
    if (remove_location) {
        props.dicts.erase(pk::kGPSDictionary);
        if (const PropertyDict* iptc = props.dict(pk::kIPTCDictionary)) {
            // Filters into a separate dictionary first, since `iptc` must not be read once the
            // entry in `props` is erased or replaced.
            PropertyDict kept = filter_for_metadata_mode(*iptc, pk::kIPTCDictionary, "all", true);
            if (kept.empty()) {
                props.dicts.erase(pk::kIPTCDictionary);
            } else {
                props.dicts[pk::kIPTCDictionary] = std::move(kept);
            }
        }
    }
    return props;
}

// Builds the XMP from `props` on each call, so a changed property reaches both forms of the
// metadata. An encoder failure is reported under the format as the user typed it, upper-cased:
// "jpg" gives "JPG encoding failed".
base::Result<std::vector<std::uint8_t>> encode_once(const ExportBitmap& bitmap, OutputType type,
                                                    const ImageProperties& props, int quality,
                                                    const std::string& format_upper) {
    XmpMetadata xmp;
    write_entries_to_xmp(property_entries(props), xmp, std::nullopt);
    auto bytes = encode_image_data(bitmap.pixels, bitmap.icc, type, props, xmp, quality);
    if (!bytes) return base::Error(format_upper + " encoding failed");
    return std::move(*bytes);
}

// Encodes at one quality; a Unicode comment is patched into the encoded bytes, or written as
// plain text when the patch cannot be applied.
base::Result<std::vector<std::uint8_t>> encode_output(
    int quality, ImageProperties props, const ExportBitmap& bitmap, OutputType type,
    const std::string& format_upper, const std::optional<UnicodeComment>& unicode) {
    TAVO_TRY(auto bytes, encode_once(bitmap, type, props, quality, format_upper));
    if (!unicode) return bytes;
    // The patch looks for the placeholder in the finished bytes, so the caller must have put that
    // same placeholder into the EXIF user comment before encoding.
    if (auto patched = patch_unicode_comment(bytes, unicode->placeholder, unicode->comment))
        return std::move(*patched);
    // Without this the placeholder itself would stay in the file. `props` is a by-value copy, so
    // the caller's set keeps the placeholder for the next call at another quality.
    props.dicts[pk::kExifDictionary][pk::kExifUserComment] = unicode->comment;
    return encode_once(bitmap, type, props, quality, format_upper);
}

}  // namespace

std::optional<ExportFailure> run_export(const std::vector<std::string>& args) {
    // The program name, the subcommand and six values.
    if (args.size() < 8) {
        return ExportFailure{
            "usage: export <src> <dst> <format> <maxPx> <quality> <job_json_path>"};
    }
    const std::string& source = args[2];
    const std::string& destination = args[3];
    const std::string& format = args[4];
    const std::string format_upper = upper_ascii(format);
    const auto max_px = parse_int64(args[5]);
    // Zero is accepted and means that this argument sets no size.
    if (!max_px || *max_px < 0) return ExportFailure{"invalid maxPx " + args[5]};
    const auto quality = parse_int64(args[6]);
    if (!quality || *quality < 1 || *quality > 100) {
        return ExportFailure{"invalid quality " + args[6]};
    }
    auto file = read_job_file(args[7]);
    if (!file.ok()) {
        return ExportFailure{"cannot read job file " + args[7] + ": " + file.error().message()};
    }
    auto decoded = decode_export_job(*file);
    if (auto* error = std::get_if<JobDecodeError>(&decoded)) return job_failure(*error);
    const ExportJob& job = std::get<ExportJob>(decoded);
    const auto type = output_type_of(format);
    // Tested after the job is decoded, so a broken job file is reported ahead of an unsupported
    // format.
    if (!type) return ExportFailure{"unsupported format " + format};
    if (job.bit_depth != 8 && job.bit_depth != 16) {
        return ExportFailure{"bit_depth must be 8 or 16"};
    }
    auto space = resolve_color_space(job.color_space);
    if (!space.ok()) return ExportFailure{space.error().message()};

    // A bit depth of 16 reaches the renderer only for PNG and TIFF; a JPEG job asking for 16 is
    // rendered with 8 bits.
    auto bitmap =
        render_export_bitmap(source, job, *max_px, *space, output_is_16_bit(*type, job.bit_depth));
    if (!bitmap.ok()) return ExportFailure{bitmap.error().message()};
    ImageProperties source_props = bitmap->source_properties;
    add_camera_metadata(source_props, job, source);

    ImageProperties props = output_properties(source_props, job);
    std::optional<UnicodeComment> unicode;
    if (job.metadata_edits) {
        const auto comment = non_empty_trimmed(job.metadata_edits->comment);
        auto exif = props.dicts.find(pk::kExifDictionary);
        // The placeholder replaces a user comment that is already in the output EXIF; it does not
        // add one where the metadata steps left none.
        if (comment && exif != props.dicts.end() && exif->second.count(pk::kExifUserComment) != 0) {
            // When no placeholder is returned, `unicode` stays unset and `encode_output` finishes
            // after a single encode.
            if (auto placeholder = unicode_comment_placeholder(*comment)) {
                exif->second[pk::kExifUserComment] = *placeholder;
                unicode = UnicodeComment{*placeholder, *comment};
            }
        }
    }
    // Set after the metadata mode has been applied, so the resolution is written in any mode and
    // replaces the source's own.
    const double resolution = output_resolution(job.ppi);
    props.top[pk::kDPIWidth] = resolution;
    props.top[pk::kDPIHeight] = resolution;
    if (*type == OutputType::Tiff) {
        // In TIFF's Compression tag 5 is LZW and 1 is uncompressed, which any value other than
        // "lzw" selects. Indexing creates the dictionary if the mode dropped it.
        props.dicts[pk::kTIFFDictionary][pk::kTIFFCompression] =
            std::int64_t{job.tiff_compression == "lzw" ? 5 : 1};
    }

    const int q = static_cast<int>(*quality);
    auto encoded = encode_output(q, props, *bitmap, *type, format_upper, unicode);
    if (!encoded.ok()) return ExportFailure{encoded.error().message()};
    std::vector<std::uint8_t> bytes = std::move(*encoded);
    // Only these two types are re-encoded to meet the size limit; for PNG and TIFF
    // `limit_file_size_kb` has no effect.
    if (*type == OutputType::Jpeg || *type == OutputType::Heic) {
        const std::string name = std::filesystem::path(destination).filename().string();
        // The callback encodes the same bitmap again at a lower quality, so the picture is
        // rendered only once however many qualities are tried.
        auto fitted =
            fit_size_limit(std::move(bytes), q, job.limit_file_size_kb, name, [&](int at) {
                return encode_output(at, props, *bitmap, *type, format_upper, unicode);
            });
        if (!fitted.ok()) return ExportFailure{fitted.error().message()};
        bytes = std::move(*fitted);
    }
    auto written = write_file_atomically(
        destination, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written.ok()) {
        // Only the system's reason is appended, because the message already names the destination.
        return ExportFailure{"cannot write " + destination + ": " + reason_of(written.error())};
    }
    return std::nullopt;
}

}  // namespace tavo::vision_cull
