#include "engine/catalogs/preset_assembly/messages.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "data/json_text.hpp"

namespace tavo::engine::catalogs::preset_assembly {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

// ---- errors ---------------------------------------------------------------------------------

std::string_view kind_name(PresetAssemblyError::Kind kind) {
    using K = PresetAssemblyError::Kind;
    switch (kind) {
        case K::DriveState:
            return "DriveState";
        case K::DriveTask:
            return "DriveTask";
        case K::DriveTaskNoEvents:
            return "DriveTaskNoEvents";
        case K::Send:
            return "Send";
        case K::Spotlight:
            return "Spotlight";
        case K::Tx:
            return "Tx";
        case K::CatalogScanTask:
            return "CatalogScanTask";
        case K::SendCatalogScanEgress:
            return "SendCatalogScanEgress";
        case K::CatalogIndexingTask:
            return "CatalogIndexingTask";
        case K::Rediscovery:
            return "Rediscovery";
    }
    return "";
}

PresetAssemblyError::PresetAssemblyError(Kind kind, base::Error source)
    : kind_(kind), source_(std::move(source)) {}

PresetAssemblyError PresetAssemblyError::drive_task_no_events() {
    return PresetAssemblyError(Kind::DriveTaskNoEvents);
}

PresetAssemblyError PresetAssemblyError::drive_task(const PresetAssemblyError& inner) {
    return {Kind::DriveTask, inner.to_error()};
}

std::string_view PresetAssemblyError::description() const {
    using K = Kind;
    switch (kind_) {
        case K::DriveState:
            return "PresetAssemblyError :: DriveState";
        case K::DriveTask:
            return "PresetAssemblyError :: DriveTask";
        case K::DriveTaskNoEvents:
            return "PresetAssemblyError :: DriveTaskNoEvents";
        case K::Send:
            return "PresetAssemblyError :: Send";
        case K::Spotlight:
            return "PresetAssemblyError :: Spotlight";
        case K::Tx:
            return "PresetAssemblyError :: Tx";
        case K::CatalogScanTask:
            return "PresetAssemblyError :: CatalogScanTask";
        case K::SendCatalogScanEgress:
            return "PresetAssemblyError :: SendCatalogScanEgress";
        case K::CatalogIndexingTask:
            return "PresetAssemblyError :: CatalogIndexingTask";
        case K::Rediscovery:
            return "PresetAssemblyError :: Rediscovery";
    }
    return "";
}

std::string PresetAssemblyError::display() const {
    const std::string source = source_ ? source_->message() : std::string();
    using K = Kind;
    switch (kind_) {
        case K::DriveState:
            return "Could not populate DriveState: " + source;
        case K::DriveTask:
            return "Drive mount/unmount error: " + source;
        case K::DriveTaskNoEvents:
            return "Ran out of drive state messages";
        case K::Send:
            return "Could not send FE message: " + source;
        case K::Spotlight:
            return "Mac spotlight search failed: " + source;
        case K::Tx:
            return "Could not send internal message: " + source;
        case K::CatalogScanTask:
            return "Catalog scan task error: " + source;
        case K::SendCatalogScanEgress:
            return "Could not send catalog scan egress: " + source;
        case K::CatalogIndexingTask:
            return "Catalog indexing task error: " + source;
        case K::Rediscovery:
            return "Missing asset task error: " + source;
    }
    return source;
}

std::string PresetAssemblyError::debug() const {
    if (!source_) return std::string(kind_name(kind_));
    return fmt::format("{}({})", kind_name(kind_), source_->chain());
}

base::Error PresetAssemblyError::to_error() const {
    // The display text already holds the source's own message; its causes go beneath.
    if (source_ && source_->cause() != nullptr) return source_->cause()->context(display());
    return Error(display());
}

// ---- messages -------------------------------------------------------------------------------

std::string_view message_type(const PresetAssemblyMessage& message) {
    static constexpr std::string_view kNames[] = {"Start",
                                                  "DriveMounted",
                                                  "DriveUnmounted",
                                                  "LrcCatalogFound",
                                                  "LrcCatalogIndexingStarted",
                                                  "LrcCatalogIndexingComplete",
                                                  "RediscoveredAsset",
                                                  "Complete",
                                                  "End",
                                                  "Error"};
    return kNames[message.index()];
}

std::string debug_text(const PresetAssemblyMessage& message) {
    const std::string name(message_type(message));
    return std::visit(
        [&](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, message::DriveMounted> ||
                          std::is_same_v<T, message::DriveUnmounted>) {
                return name + "(" + (m.drive ? m.drive->to_json() : std::string("None")) + ")";
            } else if constexpr (std::is_same_v<T, message::LrcCatalogFound>) {
                return name + "(" + base::debug_quoted(m.catalog.native()) + ")";
            } else if constexpr (std::is_same_v<T, message::LrcCatalogIndexingStarted>) {
                return name + "(" + base::debug_quoted(m.start.run.lrcat_file) + ")";
            } else if constexpr (std::is_same_v<T, message::LrcCatalogIndexingComplete>) {
                return name + "(" + base::debug_quoted(m.result.run.lrcat_file) + ")";
            } else if constexpr (std::is_same_v<T, message::RediscoveredAsset>) {
                return name + " { original_path: " + base::debug_quoted(m.original_path.native()) +
                       ", new_path: " + base::debug_quoted(m.new_path.native()) + " }";
            } else if constexpr (std::is_same_v<T, message::Error>) {
                return name + "(" + base::debug_quoted(m.text) + ")";
            } else {
                return name;
            }
        },
        message);
}

// ---- state ----------------------------------------------------------------------------------

bool done_condition_holds(const PresetAssemblyState& state,
                          std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration quiet) {
    if (!state.drives_in_progress.empty() || !state.indexing_in_progress.empty()) return false;
    if (state.drive_requests_queued > 0 || state.catalog_search_running) return false;
    if (!state.last_message_at) return false;
    const auto since = now > *state.last_message_at ? now - *state.last_message_at
                                                    : std::chrono::steady_clock::duration::zero();
    return since > quiet;
}

// ---- frames ---------------------------------------------------------------------------------

namespace json {

namespace {

template <typename F>
void write_float(std::string& out, F value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Plain decimals in the usual range, an exponent only for the very large and very small.
    const F magnitude = std::fabs(value);
    const bool exponent = magnitude != 0 && (magnitude >= F(1e16) || magnitude < F(1e-5));
    char buffer[512];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    const std::string_view text(buffer,
                                ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
    out += text;
    // An integral value keeps its point, as a float reader expects.
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace

void write_f32(std::string& out, float value) { write_float(out, value); }
void write_f64(std::string& out, double value) { write_float(out, value); }

bool write_string(std::string& out, std::string_view text) {
    // Text that is not UTF-8 fails the frame instead of going out altered.
    if (!base::is_valid_utf8(text)) return false;
    data::append_json_string(out, text);
    return true;
}

bool write_drive(std::string& out, const os::DriveInfo& drive) {
    const auto text = [&out](const char* key, const std::optional<std::string>& value) {
        out += '"';
        out += key;
        out += "\":";
        if (!value) {
            out += "null";
            return true;
        }
        return write_string(out, *value);
    };
    out += '{';
    bool ok = text("vendor", drive.vendor);
    out += ',';
    ok = text("model", drive.model) && ok;
    out += ',';
    ok = text("mount_path", drive.mount_path) && ok;
    out += ',';
    ok = text("mount_name", drive.mount_name) && ok;
    out += ",\"type_\":";
    if (drive.type_) {
        out += '"';
        out += os::drive_type_name(*drive.type_);
        out += '"';
    } else {
        out += "null";
    }
    out += ",\"internal\":";
    out += drive.internal ? (*drive.internal ? "true" : "false") : "null";
    out += ',';
    ok = text("protocol", drive.protocol) && ok;
    out += ",\"capacity\":";
    out += drive.capacity ? std::to_string(*drive.capacity) : std::string("null");
    out += ',';
    ok = text("device_path", drive.device_path) && ok;
    out += ',';
    ok = text("volume_name", drive.volume_name) && ok;
    out += ',';
    ok = text("media_uuid", drive.media_uuid) && ok;
    out += ',';
    ok = text("volume_uuid", drive.volume_uuid) && ok;
    out += '}';
    return ok;
}

namespace {

Error invalid_path() { return Error("path contains invalid UTF-8 characters"); }

}  // namespace

Result<void> write_missing_images(std::string& out,
                                  const std::vector<rurerizivo::MissingCatalogImage>& images) {
    out += "\"missing_images\":[";
    bool first = true;
    for (const auto& image : images) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        out += std::to_string(image.id);
        out += ",\"original_path\":";
        if (!write_string(out, image.original_path)) return invalid_path();
        out += '}';
    }
    out += ']';
    return {};
}

Result<void> write_rediscovered_assets(std::string& out,
                                       const std::map<fs::path, fs::path>& assets) {
    out += "\"rediscovered_assets\":{";
    bool first = true;
    for (const auto& [original, found] : assets) {
        if (!first) out += ',';
        first = false;
        if (!write_string(out, original.native())) return invalid_path();
        out += ':';
        if (!write_string(out, found.native())) return invalid_path();
    }
    out += '}';
    return {};
}

}  // namespace json

namespace {

float seconds_f32(std::chrono::nanoseconds duration) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return static_cast<float>(whole.count()) +
           static_cast<float>((duration - whole).count()) / 1e9F;
}

// Writes one frame into `out`; an error names what could not be written.
class FrameWriter {
  public:
    explicit FrameWriter(std::string& out) : out_(out) {}

    Result<void> frame(const PresetAssemblyEgress& egress) {
        out_ += "{\"message\":{\"type\":\"";
        out_ += message_type(egress.message);
        out_ += '"';
        TAVO_TRY_VOID(std::visit([this](const auto& m) { return payload(m); }, egress.message));
        out_ += "},\"checkpoint_state\":";
        TAVO_TRY_VOID(state(egress.checkpoint_state));
        out_ += '}';
        return {};
    }

  private:
    Result<void> text(std::string_view value) {
        if (!json::write_string(out_, value))
            return Error("path contains invalid UTF-8 characters");
        return {};
    }
    void key(std::string_view name) {
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }
    void count(std::string_view name, std::uint64_t value) {
        out_ += ',';
        key(name);
        out_ += std::to_string(value);
    }
    void optional_count(std::string_view name, const std::optional<std::uint64_t>& value) {
        out_ += ',';
        key(name);
        out_ += value ? std::to_string(*value) : std::string("null");
    }
    Result<void> drive(const std::optional<os::DriveInfo>& drive) {
        out_ += ",\"data\":";
        if (!drive) {
            out_ += "null";
            return {};
        }
        if (!json::write_drive(out_, *drive)) return Error("drive text is not UTF-8");
        return {};
    }
    // batch_id, requested_at and lrcat_file, the start of both index records.
    Result<void> run_head(const rurerizivo::LrcatIndexRun& run) {
        out_ += "{\"batch_id\":";
        TAVO_TRY_VOID(text(run.batch_id));
        out_ += ",\"requested_at\":";
        json::write_f64(out_, run.requested_at);
        out_ += ",\"lrcat_file\":";
        return text(run.lrcat_file);
    }
    void durations(const rurerizivo::LrcatIndexRun& run) {
        out_ += ",\"total_duration_in_seconds\":";
        json::write_f32(out_, seconds_f32(run.total_duration));
        out_ += ",\"indexing_duration_in_seconds\":";
        json::write_f32(out_, seconds_f32(run.indexing_duration));
    }
    Result<void> success_fields(const LrcatIndexSuccess& s) {
        key("available_image_count");
        out_ += std::to_string(s.available_image_count);
        count("total_image_count", s.total_image_count);
        out_ += ',';
        TAVO_TRY_VOID(json::write_missing_images(out_, s.missing_images));
        optional_count("analytics_catalogs_image_count", s.analytics_catalogs_image_count);
        optional_count("analytics_catalogs_available_image_count",
                       s.analytics_catalogs_available_image_count);
        optional_count("analytics_edited_images_count", s.analytics_edited_images_count);
        optional_count("analytics_exports_and_edited_images_count",
                       s.analytics_exports_and_edited_images_count);
        return {};
    }

    Result<void> payload(const message::Start&) { return {}; }
    Result<void> payload(const message::Complete&) { return {}; }
    Result<void> payload(const message::End&) { return {}; }
    Result<void> payload(const message::DriveMounted& m) { return drive(m.drive); }
    Result<void> payload(const message::DriveUnmounted& m) { return drive(m.drive); }
    Result<void> payload(const message::LrcCatalogFound& m) {
        out_ += ",\"data\":";
        return text(m.catalog.native());
    }
    Result<void> payload(const message::Error& m) {
        out_ += ",\"data\":";
        return text(m.text);
    }
    Result<void> payload(const message::RediscoveredAsset& m) {
        out_ += ",\"data\":{\"original_path\":";
        TAVO_TRY_VOID(text(m.original_path.native()));
        out_ += ",\"new_path\":";
        TAVO_TRY_VOID(text(m.new_path.native()));
        out_ += '}';
        return {};
    }
    Result<void> payload(const message::LrcCatalogIndexingStarted& m) {
        const auto& s = m.start;
        out_ += ",\"data\":";
        TAVO_TRY_VOID(run_head(s.run));
        out_ += ",\"catalog_root_folder_paths\":[";
        for (std::size_t i = 0; i < s.catalog_root_folder_paths.size(); ++i) {
            if (i > 0) out_ += ',';
            TAVO_TRY_VOID(text(s.catalog_root_folder_paths[i]));
        }
        out_ += ']';
        count("catalog_folder_count", s.catalog_folder_count);
        count("catalog_collection_count", s.catalog_collection_count);
        count("total_image_count", s.total_image_count);
        durations(s.run);
        count("history_step_count_corvel", s.history_step_count_corvel);
        count("history_step_count_varnel", s.history_step_count_varnel);
        count("total_starred_images", s.total_starred_images);
        count("total_colored_images", s.total_colored_images);
        count("total_flag_images", s.total_flag_images);
        out_ += '}';
        return {};
    }
    Result<void> payload(const message::LrcCatalogIndexingComplete& m) {
        const auto& r = m.result;
        out_ += ",\"data\":";
        TAVO_TRY_VOID(run_head(r.run));
        durations(r.run);
        const auto* success = std::get_if<LrcatIndexSuccess>(&r.outcome);
        out_ += ",\"succeeded\":";
        out_ += success ? "true," : "false,";
        if (success) {
            TAVO_TRY_VOID(success_fields(*success));
        } else {
            const auto& failure = std::get<rurerizivo::LrcatIndexFailure>(r.outcome);
            key("reason");
            TAVO_TRY_VOID(text(failure.reason));
            out_ += ",\"reason_detail\":";
            TAVO_TRY_VOID(text(failure.reason_detail));
        }
        out_ += '}';
        return {};
    }

    Result<void> paths(std::string_view name, const std::set<fs::path>& set) {
        out_ += ",\"";
        out_ += name;
        out_ += "\":[";
        bool first = true;
        for (const auto& path : set) {
            if (!first) out_ += ',';
            first = false;
            TAVO_TRY_VOID(text(path.native()));
        }
        out_ += ']';
        return {};
    }
    Result<void> state(const PresetAssemblyState& s) {
        out_ += "{\"mounted_drives\":{";
        bool first = true;
        for (const auto& [drive_key, info] : s.mounted_drives) {
            if (!first) out_ += ',';
            first = false;
            TAVO_TRY_VOID(text(drive_key));
            out_ += ':';
            if (!json::write_drive(out_, info)) return Error("drive text is not UTF-8");
        }
        out_ += '}';
        TAVO_TRY_VOID(paths("drives_in_progress", s.drives_in_progress));
        TAVO_TRY_VOID(paths("found_lrc_catalogs", s.found_lrc_catalogs));
        TAVO_TRY_VOID(paths("indexing_in_progress", s.indexing_in_progress));
        out_ += ",\"indexed_lrc_catalogs\":{";
        first = true;
        for (const auto& [catalog, success] : s.indexed_lrc_catalogs) {
            if (!first) out_ += ',';
            first = false;
            TAVO_TRY_VOID(text(catalog.native()));
            out_ += ":{";
            TAVO_TRY_VOID(success_fields(success));
            out_ += '}';
        }
        out_ += "},\"total_seconds_elapsed\":";
        json::write_f32(out_, s.total_seconds_elapsed);
        out_ += ',';
        TAVO_TRY_VOID(json::write_rediscovered_assets(out_, s.rediscovered_assets));
        out_ += '}';
        return {};
    }

    std::string& out_;
};

}  // namespace

Result<std::string> encode_egress(const PresetAssemblyEgress& egress) {
    std::string out;
    out.reserve(128);
    FrameWriter writer(out);
    if (auto written = writer.frame(egress); !written.ok()) {
        return std::move(written).error().context(
            "error serializing websocket egress "
            "tavo_revera_engin::edit::preset_assembly::PresetAssemblyEgress");
    }
    return out;
}

}  // namespace tavo::engine::catalogs::preset_assembly
