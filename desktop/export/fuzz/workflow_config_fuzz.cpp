// Fuzz target: any bytes as the `config` argument of an export run. Decoding either refuses
// the record or gives one that normalises (or names its refusal), names every photo of a
// small selection, and builds a job file that reads back as compact JSON with the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/export/export_settings.hpp"
#include "desktop/export/rename_patterns.hpp"
#include "desktop/export/vision_job.hpp"
#include "desktop/export/workflow_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    const auto config = decode_workflow_config(value);
    if (!config.ok()) return 0;
    const auto settings = normalize_export_settings(config->export_settings);
    if (!settings.ok()) return 0;

    PhotoItemMetadata photo;
    photo.file_name = "IMG_1.CR2";
    photo.stem = "IMG_1";
    photo.file_path = "/nonexistent/IMG_1.CR2";
    photo.capture_timestamp_ms = static_cast<std::int64_t>(size) * 86'400'000'000LL;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string name = new_base_name(photo, i, *config, "/nonexistent/Shoot");
        if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos)
            std::abort();
    }
    const auto entry = config->metadata_edits.begin();
    const std::optional<PhotoMetadataEdits> edits =
        entry == config->metadata_edits.end() ? std::nullopt : std::optional(entry->second);
    const std::string job = export_job_text(photo, default_recipe(), *settings, edits, "x");
    const auto reread = nlohmann::json::parse(job, nullptr, false);
    if (reread.is_discarded() || reread.dump() != job) std::abort();
    return 0;
}
