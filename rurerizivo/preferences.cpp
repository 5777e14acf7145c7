#include "rurerizivo/preferences.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "os/disk_image_tool.hpp"
#include "rurerizivo/lua_table.hpp"
#include "rurerizivo/regular_file.hpp"

namespace tavo::rurerizivo::preferences {
namespace {

constexpr const char* kTarget = "rurerizivo::preferences";

using base::Error;
using base::Result;

constexpr std::string_view kPresetKey = "AgImport_crSettingsID";
constexpr std::string_view kSubfoldersKey = "AgImport_recursivelyScanFolders";
constexpr std::string_view kQualityKey = "AgImport_previewBuildQuality";
constexpr std::string_view kNoPreset = "<none>";

using Kind = PrefPreviewBuildQuality::Kind;
constexpr std::array<std::string_view, 4> kCodes = {"bthm", "sbig", "prev", "final"};
constexpr std::array<std::string_view, 4> kNames = {"EmbeddedAndSidecar", "Minimal", "Standard",
                                                    "Final"};

std::optional<Kind> known_code(std::string_view text) {
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
        if (kCodes[i] == text) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

std::string describe_json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.dump());
        case nlohmann::json::value_t::string:
            return fmt::format("string {}", value.dump());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        default:
            return fmt::format("integer `{}`", value.dump());
    }
}

Result<std::optional<DevelopSettingsValue>> preset_from_json(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<DevelopSettingsValue>();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == kNoPreset) return std::optional<DevelopSettingsValue>(NoPreset{});
        if (auto id = base::Uuid::parse(text); id.ok()) {
            return std::optional<DevelopSettingsValue>(*id);
        }
    }
    return Error("data did not match any variant of untagged enum DevelopSettingsValue");
}

Result<bool> bool_from_json(const nlohmann::json& value) {
    if (!value.is_boolean()) {
        return Error::format("invalid type: {}, expected a boolean", describe_json(value));
    }
    return value.get<bool>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The defaults tool

DefaultsTool DefaultsTool::from_environment() {
    const char* program = std::getenv(std::string(kDefaultsToolVariable).c_str());
    return DefaultsTool(program != nullptr ? std::filesystem::path(program)
                                           : std::filesystem::path());
}

Result<std::string> DefaultsTool::read(std::string_view key) const {
    if (program_.empty()) {
        return Error::format("No defaults tool is configured (set {})", kDefaultsToolVariable);
    }
    const std::vector<std::string> args = {"read", std::string(kDomain), std::string(key)};
    TAVO_TRY(const os::ProcessOutput output, os::run_program(program_, args));
    // A key the store lacks fails the tool; its empty output is what the key reads as.
    if (!base::is_valid_utf8(output.out)) {
        return Error::format("The defaults tool's output for {} is not valid UTF-8", key);
    }
    return std::string(base::trim_unicode_white_space(output.out));
}

Result<void> DefaultsTool::write(std::vector<std::string> args) const {
    if (program_.empty()) {
        return Error::format("No defaults tool is configured (set {})", kDefaultsToolVariable);
    }
    TAVO_TRY(const os::ProcessOutput output, os::run_program(program_, args));
    // A write the store refused must not be reported as done.
    if (!output.success()) {
        return Error::format("defaults write of {} failed with status {}: {}", args[2],
                             output.status, base::trim_unicode_white_space(output.err));
    }
    return {};
}

Result<void> DefaultsTool::write_string(std::string_view key, std::string_view value) const {
    return write({"write", std::string(kDomain), std::string(key), "-string", std::string(value)});
}

Result<void> DefaultsTool::write_boolean(std::string_view key, bool value) const {
    return write(
        {"write", std::string(kDomain), std::string(key), "-boolean", value ? "true" : "false"});
}

// ---------------------------------------------------------------------------------------------
// Records

PrefPreviewBuildQuality PrefPreviewBuildQuality::unknown(std::string text) {
    PrefPreviewBuildQuality quality(Kind::Unknown);
    quality.text_ = std::move(text);
    return quality;
}

PrefPreviewBuildQuality PrefPreviewBuildQuality::from_store(std::string_view text) {
    std::string_view code = text;
    if (code.size() >= 2 && code.front() == '"' && code.back() == '"') {
        code = code.substr(1, code.size() - 2);
    }
    if (const auto kind = known_code(code)) return PrefPreviewBuildQuality(*kind);
    return unknown(std::string(text));
}

Result<PrefPreviewBuildQuality> PrefPreviewBuildQuality::from_json(const nlohmann::json& value) {
    if (!value.is_string()) {
        return Error("data did not match any variant of untagged enum PrefPreviewBuildQuality");
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text == "1:1") return PrefPreviewBuildQuality(Kind::Final);
    if (const auto kind = known_code(text)) return PrefPreviewBuildQuality(*kind);
    return unknown(text);
}

std::string PrefPreviewBuildQuality::code() const {
    return is_known() ? std::string(kCodes[static_cast<std::size_t>(kind_)]) : text_;
}

std::string PrefPreviewBuildQuality::debug_text() const {
    if (is_known()) return std::string(kNames[static_cast<std::size_t>(kind_)]);
    return fmt::format("Unknown({})", base::debug_quoted(text_));
}

std::strong_ordering PrefPreviewBuildQuality::operator<=>(
    const PrefPreviewBuildQuality& other) const {
    if (kind_ != other.kind_) return static_cast<int>(kind_) <=> static_cast<int>(other.kind_);
    return text_.compare(other.text_) <=> 0;
}

Result<LrcPrefs> LrcPrefs::from_json(const nlohmann::json& value) {
    LrcPrefs prefs;
    if (value.is_object()) {
        if (const auto preset = value.find("import_develop_settings_id"); preset != value.end()) {
            TAVO_TRY(prefs.import_develop_settings_id, preset_from_json(*preset));
        }
        const auto subfolders = value.find("import_ui_should_include_subfolders");
        if (subfolders == value.end()) {
            return Error("missing field `import_ui_should_include_subfolders`");
        }
        TAVO_TRY(prefs.import_ui_should_include_subfolders, bool_from_json(*subfolders));
        const auto quality = value.find("import_preview_build_quality");
        if (quality == value.end()) return Error("missing field `import_preview_build_quality`");
        TAVO_TRY(prefs.import_preview_build_quality, PrefPreviewBuildQuality::from_json(*quality));
        return prefs;
    }
    if (value.is_array()) {
        if (value.size() != 3) {
            return Error::format("invalid length {}, expected struct LrcPrefs with 3 elements",
                                 value.size());
        }
        TAVO_TRY(prefs.import_develop_settings_id, preset_from_json(value[0]));
        TAVO_TRY(prefs.import_ui_should_include_subfolders, bool_from_json(value[1]));
        TAVO_TRY(prefs.import_preview_build_quality, PrefPreviewBuildQuality::from_json(value[2]));
        return prefs;
    }
    return Error::format("invalid type: {}, expected struct LrcPrefs", describe_json(value));
}

std::string debug_text(const LrcPrefs& prefs) {
    std::string preset = "None";
    if (prefs.import_develop_settings_id) {
        preset = std::holds_alternative<NoPreset>(*prefs.import_develop_settings_id)
                     ? "Some(NoPreset)"
                     : fmt::format(
                           "Some(Preset({}))",
                           std::get<base::Uuid>(*prefs.import_develop_settings_id).to_hyphenated());
    }
    return fmt::format(
        "LrcPrefs {{ import_develop_settings_id: {}, import_ui_should_include_subfolders: {}, "
        "import_preview_build_quality: {} }}",
        preset, prefs.import_ui_should_include_subfolders,
        prefs.import_preview_build_quality.debug_text());
}

// ---------------------------------------------------------------------------------------------
// Import preferences

Result<LrcPrefs> read_lrc_prefs(const DefaultsTool& tool) {
    TAVO_TRY(const std::string preset, tool.read(kPresetKey));
    TAVO_TRY(const std::string subfolders, tool.read(kSubfoldersKey));
    TAVO_TRY(const std::string quality, tool.read(kQualityKey));
    LrcPrefs prefs;
    // An absent key is unset: the lowest quality, no preset.
    if (!quality.empty()) {
        prefs.import_preview_build_quality = PrefPreviewBuildQuality::from_store(quality);
        if (!prefs.import_preview_build_quality.is_known()) {
            TAVO_LOG(base::log::Level::Error, kTarget,
                     "Encountered unknown AgImport_previewBuildQuality value {}", quality);
        }
    }
    if (preset.empty() || preset == kNoPreset) {
        prefs.import_develop_settings_id = NoPreset{};
    } else {
        auto id = base::Uuid::parse(preset);
        if (!id.ok()) {
            return std::move(id).error().context(
                "Failed to parse develop settings ID from preferences");
        }
        prefs.import_develop_settings_id = *id;
    }
    prefs.import_ui_should_include_subfolders = subfolders == "1" || subfolders == "true";
    return prefs;
}

Result<void> update_lrc_prefs(const DefaultsTool& tool, const LrcPrefs& requested) {
    TAVO_TRY(const LrcPrefs current, read_lrc_prefs(tool));
    LrcPrefs merged = requested;
    const auto& asked = requested.import_preview_build_quality;
    const auto& stored = current.import_preview_build_quality;
    if (!asked.is_known()) {
        // Request text is never written into the editor's preferences.
        TAVO_WARN(kTarget, "Ignoring the unknown import preview build quality {} of the request",
                  asked.debug_text());
        merged.import_preview_build_quality = stored;
    } else if (stored > asked) {
        TAVO_TRACE(kTarget,
                   "Not updating import preview build quality because the current value ({}) is "
                   "higher",
                   stored.debug_text());
        merged.import_preview_build_quality = stored;
    }
    const bool preset_same =
        merged.import_develop_settings_id.has_value() &&
        merged.import_develop_settings_id == current.import_develop_settings_id;
    if (preset_same &&
        merged.import_ui_should_include_subfolders == current.import_ui_should_include_subfolders &&
        merged.import_preview_build_quality == stored) {
        return {};
    }
    TAVO_INFO(kTarget, "Updating LRC preferences: {}", debug_text(merged));
    if (merged.import_develop_settings_id) {
        const auto& preset = *merged.import_develop_settings_id;
        TAVO_TRY_VOID(
            tool.write_string(kPresetKey, std::holds_alternative<NoPreset>(preset)
                                              ? std::string(kNoPreset)
                                              : std::get<base::Uuid>(preset).to_simple()));
    }
    TAVO_TRY_VOID(tool.write_boolean(kSubfoldersKey, merged.import_ui_should_include_subfolders));
    if (merged.import_preview_build_quality.is_known()) {
        TAVO_TRY_VOID(tool.write_string(kQualityKey, merged.import_preview_build_quality.code()));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Start-up preferences

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    long limit = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (limit <= 0) limit = 512;
    std::vector<char> buffer(static_cast<std::size_t>(limit));
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::filesystem::path startup_preferences_path(const std::filesystem::path& home) {
    return home / "Library/Application Support" / "Adobe" / "Lightroom" / "Preferences" /
           "Lightroom Classic CC 7 Startup Preferences.agprefs";
}

Result<std::optional<nlohmann::json>> read_startup_preferences() {
    const auto home = home_folder();
    if (!home) {
        return Error("Failed to get home dir")
            .context("Failed to get file path for Lightroom Classic startup preferences");
    }
    const auto path = startup_preferences_path(*home);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::optional<nlohmann::json>();
    const std::string context =
        fmt::format("Failed to parse Lightroom Classic startup preferences at {}", path.native());
    // Anyone may have put something under the name: a FIFO is refused rather than waited on,
    // and no more is read than a text may hold.
    auto read = read_regular_file(path, LuaTextLimits{}.text_bytes);
    if (!read.ok()) {
        return std::move(read).error().context("Failed to read the file").context(context);
    }
    const std::string bytes = std::move(read).value();
    if (!base::is_valid_utf8(bytes))
        return Error("stream did not contain valid UTF-8").context(context);
    auto value = lua_table_to_json_value(bytes, "prefs");
    if (!value.ok()) return std::move(value).error().context(context);
    return std::optional<nlohmann::json>(std::move(value).value());
}

Result<std::vector<std::string>> recent_libraries(const nlohmann::json& startup_preferences) {
    if (!startup_preferences.is_object()) return std::vector<std::string>();
    const auto member = startup_preferences.find("recentLibraries20");
    if (member == startup_preferences.end()) return std::vector<std::string>();
    if (!member->is_string()) return Error("Failed to read recent catalogs as a Lua string");
    auto list = lua_table_to_json_value(member->get_ref<const std::string&>(), "recentLibraries");
    if (!list.ok()) return std::move(list).error();
    // Freed without allocating should memory run out while the paths are copied.
    const ReleaseAtScopeEnd release(list);
    if (!list->is_array()) return Error("Failed to read recent libraries as a JSON array");
    std::vector<std::string> paths;
    for (const auto& entry : *list) {
        if (entry.is_string()) paths.push_back(entry.get<std::string>());
    }
    return paths;
}

Result<std::vector<std::string>> recent_catalogs() {
    TAVO_TRY(const auto preferences, read_startup_preferences());
    if (!preferences) return std::vector<std::string>();
    return recent_libraries(*preferences);
}

}  // namespace tavo::rurerizivo::preferences
