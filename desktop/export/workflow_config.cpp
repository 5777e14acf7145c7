/*
 * Decodes a workflow configuration from JSON, starting from a copy of the defaults and overwriting
 * fields from the keys it finds. Each reader handles one key and returns either nothing or a
 * message describing the fault. The filter and export settings are separate structs, but their
 * keys sit flat in the same JSON object as the run's own. The first fault in table order becomes
 * the error of the whole decode, and the partly filled copy is then dropped.
 */
#include "desktop/export/workflow_config.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/strict_json.hpp"

namespace tavo::desktop {

using nlohmann::json;

namespace {

using ConfigFault = std::optional<std::string>;

// A whole number from 0 to `max`. Values built in memory hold small numbers as signed
// integers, parsed text as unsigned ones: both are read.
ConfigFault read_unsigned(const json& o, std::string_view key, std::uint64_t max,
                          std::uint64_t& out) {
    // A missing key is no fault and leaves `out` as it was, which is how defaults survive.
    const auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    const auto expected = [&] { return fmt::format("an integer from 0 to {} for `{}`", max, key); };
    // The unsigned test comes first, so a value above the signed 64-bit maximum never reaches the
    // signed read.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
        const auto u = it->get<std::uint64_t>();
        // The range is checked before storing. With a maximum of 255, the number 300 gives
        // "invalid value: integer `300`, expected an integer from 0 to 255" plus the key, and
        // `out` is unchanged.
        if (u > max) return fmt::format("invalid value: integer `{}`, expected {}", u, expected());
        out = u;
        return std::nullopt;
    }
    // Only negative integers get this far. Fractions, and whole values written as 5.0, fall
    // through to the type fault below.
    if (it->is_number_integer())
        return fmt::format("invalid value: integer `{}`, expected {}", it->get<std::int64_t>(),
                           expected());
    return json_field::invalid_type(*it, expected());
}

ConfigFault read_u8(const json& o, std::string_view key, std::uint8_t& out) {
    // Starting from the current value makes a missing key write the same number back. The
    // narrowing cast below loses nothing, as `v` is at most 255 either way.
    std::uint64_t v = out;
    if (auto fault = read_unsigned(o, key, 255, v)) return fault;
    out = static_cast<std::uint8_t>(v);
    return std::nullopt;
}

ConfigFault read_u32(const json& o, std::string_view key, std::uint32_t& out) {
    std::uint64_t v = out;
    if (auto fault = read_unsigned(o, key, std::numeric_limits<std::uint32_t>::max(), v))
        return fault;
    out = static_cast<std::uint32_t>(v);
    return std::nullopt;
}

ConfigFault config_read_f32(const json& o, std::string_view key, float& out) {
    const auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    if (!it->is_number()) return json_field::invalid_type(*it, fmt::format("f32 for `{}`", key));
    out = it->get<float>();
    return std::nullopt;
}

ConfigFault config_read_text(const json& o, std::string_view key, std::string& out) {
    return json_field::text(o, key, false, out);
}

ConfigFault read_flag(const json& o, std::string_view key, bool& out) {
    return json_field::flag(o, key, false, out);
}

ConfigFault read_optional_flag(const json& o, std::string_view key, std::optional<bool>& out) {
    const auto it = o.find(key);
    // Null counts as missing here: it keeps what `out` held and does not reset it.
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean())
        return json_field::invalid_type(*it, fmt::format("a boolean or null for `{}`", key));
    out = it->get<bool>();
    return std::nullopt;
}

ConfigFault read_edits(const json& o, std::string_view key,
                       std::map<std::string, PhotoMetadataEdits, std::less<>>& out) {
    const auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    if (!it->is_object()) return json_field::invalid_type(*it, fmt::format("a map for `{}`", key));
    // Collected apart and moved over only once every entry has decoded, so a bad entry leaves
    // `out` whole. The new map replaces the old one rather than merging: an empty object clears
    // it.
    std::map<std::string, PhotoMetadataEdits, std::less<>> edits;
    for (const auto& [photo, value] : it->items()) {
        auto record = photo_metadata_edits_from_json(value);
        if (!record.ok())
            return fmt::format("`{}` entry \"{}\": {}", key, photo, record.error().message());
        edits.insert_or_assign(photo, std::move(*record));
    }
    out = std::move(edits);
    return std::nullopt;
}

ConfigFault read_path_set(const json& o, std::string_view key, std::set<std::string>& out) {
    std::vector<std::string> list;
    if (auto fault = json_field::text_list(o, key, false, list)) return fault;
    // Without this test a missing key would replace the current set with an empty one. The set
    // also sorts the paths and drops duplicates.
    if (o.contains(key)) out = std::set<std::string>(list.begin(), list.end());
    return std::nullopt;
}

// The run's own keys first, then the two groups, each in its table order.
ConfigFault read_config(const json& o, WorkflowPipelineConfig& c) {
    // Filling the array runs all its readers in order, even after one has failed, so fields after
    // a fault may be set already. The loop below then picks the first fault: with both
    // `rename_seq_start` and `min_stars` bad, the former is reported.
    const ConfigFault faults[] = {
        config_read_text(o, "workflow_name", c.workflow_name),
        config_read_text(o, "copy_to_subfolder", c.copy_to_subfolder),
        read_flag(o, "move_rejected_to_trash_folder", c.move_rejected_to_trash_folder),
        config_read_text(o, "rename_pattern", c.rename_pattern),
        read_u32(o, "rename_seq_start", c.rename_seq_start),
        read_u8(o, "rename_seq_digits", c.rename_seq_digits),
        read_flag(o, "write_xmp_sidecar", c.write_xmp_sidecar),
        read_flag(o, "write_xmp_ratings", c.write_xmp_ratings),
        read_flag(o, "write_xmp_color", c.write_xmp_color),
        read_flag(o, "write_metadata_edits_to_sidecars", c.write_metadata_edits_to_sidecars),
        read_edits(o, "metadata_edits", c.metadata_edits),
        config_read_text(o, "target_app", c.target_app),
        config_read_text(o, "dest_folder", c.dest_folder),
        read_flag(o, "extract_embedded_jpeg", c.extract_embedded_jpeg),
        read_optional_flag(o, "render_for_handoff", c.render_for_handoff),
        read_flag(o, "move_sources_to_trash_folder", c.move_sources_to_trash_folder),
        json_field::text_list(o, "photo_order", false, c.photo_order),
        read_flag(o, "include_raw_jpeg_partners", c.include_raw_jpeg_partners),

        read_flag(o, "picks_only", c.filter.picks_only),
        read_u8(o, "min_stars", c.filter.min_stars),
        config_read_text(o, "color_filter", c.filter.color_filter),
        read_u8(o, "quick_bin", c.filter.quick_bin),
        read_path_set(o, "photo_paths", c.filter.photo_paths),
    };
    for (const ConfigFault& fault : faults)
        if (fault) return fault;

    WorkflowExportSettings& e = c.export_settings;
    // Read only when the table above had no fault. Integers are checked for type and storage width
    // only, so a `quality` of 200 is accepted here.
    const ConfigFault export_faults[] = {
        config_read_text(o, "format", e.format),
        read_u8(o, "quality", e.quality),
        read_u32(o, "max_long_edge_px", e.max_long_edge_px),
        read_u8(o, "bit_depth", e.bit_depth),
        config_read_text(o, "color_space", e.color_space),
        read_flag(o, "watermark_enabled", e.watermark_enabled),
        config_read_text(o, "watermark_text", e.watermark_text),
        config_read_text(o, "watermark_position", e.watermark_position),
        config_read_f32(o, "watermark_opacity", e.watermark_opacity),
        config_read_f32(o, "watermark_scale", e.watermark_scale),
        config_read_text(o, "resize_mode", e.resize_mode),
        config_read_f32(o, "resize_value", e.resize_value),
        read_flag(o, "dont_enlarge", e.dont_enlarge),
        read_u32(o, "ppi", e.ppi),
        config_read_text(o, "sharpen_for", e.sharpen_for),
        config_read_text(o, "sharpen_amount", e.sharpen_amount),
        config_read_text(o, "metadata_mode", e.metadata_mode),
        read_flag(o, "remove_location", e.remove_location),
        config_read_text(o, "tiff_compression", e.tiff_compression),
        read_u32(o, "limit_file_size_kb", e.limit_file_size_kb),
    };
    for (const ConfigFault& fault : export_faults)
        if (fault) return fault;
    return std::nullopt;
}

}  // namespace

const WorkflowExportSettings& default_export_settings() {
    static const WorkflowExportSettings settings{};
    return settings;
}

const WorkflowPipelineConfig& default_workflow_config() {
    // Built once on the first call and shared by reference from then on; it is const, so a caller
    // that needs changes works on a copy.
    static const WorkflowPipelineConfig config = [] {
        WorkflowPipelineConfig c;
        c.export_settings = default_export_settings();
        return c;
    }();
    return config;
}

base::Result<WorkflowPipelineConfig> decode_workflow_config(const json& value) {
    if (!value.is_object())
        return base::Error(json_field::invalid_type(value, "struct WorkflowPipelineConfig"));
    // A copy, so decoding never touches the shared defaults. Keys that no reader asks for are
    // ignored.
    WorkflowPipelineConfig config = default_workflow_config();
    if (auto fault = read_config(value, config)) return base::Error(std::move(*fault));
    return config;
}

}  // namespace tavo::desktop
