/*
 * Rewrites the metadata of an existing JPEG in place, as an export job and the command's options
 * ask. Settings are settled first, then the file is read and checked, the new bytes are built in
 * memory, and the path is written last. A failure up to that point returns its message before the
 * write is reached; an empty result means success, including when there was nothing to do.
 */
#include <algorithm>
#include <variant>

#include "vision-cull/export/export_command.hpp"
#include "vision-cull/export/job.hpp"
#include "vision-cull/export/output_metadata.hpp"
#include "vision-cull/platform/files.hpp"
#include "vision-cull/platform/image_decode.hpp"
#include "vision-cull/platform/image_properties.hpp"

namespace tavo::vision_cull {

namespace pk = property_keys;

namespace {

// Enough to show that the image data decodes; JPEG decoding scales down cheaply.
constexpr std::int64_t kDecodeCheckPixels = 64;

}  // namespace

std::optional<ExportFailure> run_retag(const std::vector<std::string>& args) {
    if (args.size() < 4) return ExportFailure{"usage: retag <jpeg> <job_json_path>"};
    const std::string& path = args[2];
    auto file = read_job_file(args[3]);
    if (!file.ok()) return ExportFailure{"invalid job JSON: " + file.error().message()};
    auto decoded = decode_export_job(*file);
    if (auto* error = std::get_if<JobDecodeError>(&decoded))
        return ExportFailure{"invalid job JSON: " + error->message};
    const ExportJob& job = std::get<ExportJob>(decoded);

    std::string mode = job.metadata.mode;
    bool remove_location = job.metadata.remove_location;
    // Options follow the two positional arguments and override the job. A mode's value is consumed
    // with its option, and the last mode given wins; "--strip-gps" can turn location removal on
    // but never off. Other arguments are passed over.
    for (std::size_t i = 4; i < args.size(); ++i) {
        if (args[i] == "--metadata-mode" && i + 1 < args.size()) {
            mode = args[++i];
        } else if (args[i] == "--strip-gps") {
            remove_location = true;
        }
    }

    const bool all = mode == "all";
    std::vector<MetadataEntry> entries;
    if (all && job.metadata_edits) entries = metadata_edit_entries(*job.metadata_edits);
    // GPS edits go too, or the merge would put a location back into a file that is to have none.
    // If they were the only edits, the list is now empty, yet the rewrite still runs because
    // removal was asked for.
    if (remove_location) {
        entries.erase(
            std::remove_if(entries.begin(), entries.end(),
                           [](const MetadataEntry& e) { return e.dict == pk::kGPSDictionary; }),
            entries.end());
    }
    // Nothing to change: the file is left exactly as it is.
    if (entries.empty() && !remove_location && all) return std::nullopt;

    // A file whose pixels no decoder opens is not an image the tool may rewrite: copying its
    // damaged data into a new file would lose what a repair tool could still recover.
    const auto bytes = read_whole_file(path);
    if (!bytes || !decode_thumbnail(path, kDecodeCheckPixels, false, false)) {
        return ExportFailure{"cannot read " + path};
    }
    // Properties that cannot be read (a damaged EXIF block) count as none.
    const ImageProperties props = read_image_properties(path).value_or(ImageProperties{});
    const std::vector<std::uint8_t> original(bytes->begin(), bytes->end());

    std::optional<std::string> comment;
    std::optional<std::string> placeholder;
    // A placeholder is set only when a comment is, which the patch step below relies on when it
    // dereferences both.
    if (all && job.metadata_edits) {
        comment = non_empty_trimmed(job.metadata_edits->comment);
        if (comment) placeholder = unicode_comment_placeholder(*comment);
    }
    auto rewritten =
        rewrite_jpeg_metadata(mode, remove_location, entries, props, path, original, placeholder);
    if (!rewritten.ok()) return ExportFailure{rewritten.error().message()};
    std::vector<std::uint8_t> result = std::move(*rewritten);
    if (placeholder) {
        if (auto patched = patch_unicode_comment(result, *placeholder, *comment)) {
            result = std::move(*patched);
        } else {
            // The fallback starts again from the original bytes, because the first result still
            // carries the placeholder text.
            auto plain = rewrite_jpeg_metadata(mode, remove_location, entries, props, path,
                                               original, std::nullopt);
            if (!plain.ok()) return ExportFailure{plain.error().message()};
            result = std::move(*plain);
        }
    }
    auto written = write_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(result.data()), result.size()));
    if (!written.ok()) {
        const std::string& message = written.error().message();
        // Only the text after the last ": " is kept, so "a: b: disk full" is reported as "disk
        // full" behind this command's own prefix.
        const std::size_t colon = message.rfind(": ");
        return ExportFailure{"cannot write " + path + ": " +
                             (colon == std::string::npos ? message : message.substr(colon + 2))};
    }
    return std::nullopt;
}

}  // namespace tavo::vision_cull
