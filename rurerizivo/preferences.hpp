#pragma once
// The photo editor's preferences the system depends on: the recent catalogs in its start-up
// preferences file, and its import preferences (develop preset, subfolders, preview
// quality), read and written through the operating system's `defaults` tool.

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::rurerizivo::preferences {

inline constexpr std::string_view kDomain = "com.adobe.LightroomClassicCC7";
// The environment variable naming the `defaults` tool: an absolute path to a program with its
// read/write contract. Linux has no such tool; unset, every read and write fails plainly.
inline constexpr std::string_view kDefaultsToolVariable = "TAVO_AI_DEFAULTS_TOOL";

// The `defaults` tool, always run by its absolute path with an argument vector (never a
// shell) and waited for.
class DefaultsTool {
  public:
    explicit DefaultsTool(std::filesystem::path program) : program_(std::move(program)) {}
    static DefaultsTool from_environment();

    // "read", the domain, the key: the trimmed standard output; a key the store lacks reads
    // as the empty text. Fails when the tool cannot be started or writes no UTF-8.
    [[nodiscard]] base::Result<std::string> read(std::string_view key) const;
    // "write", the domain, the key, "-string", the value. A tool that exits with a failure
    // status fails the write.
    [[nodiscard]] base::Result<void> write_string(std::string_view key,
                                                  std::string_view value) const;
    // "write", the domain, the key, "-boolean", "true" or "false".
    [[nodiscard]] base::Result<void> write_boolean(std::string_view key, bool value) const;

  private:
    [[nodiscard]] base::Result<void> write(std::vector<std::string> args) const;
    std::filesystem::path program_;
};

// The preview quality built on import, in ascending order; any other stored or requested
// text is Unknown, above every known one (two unknowns compare by text).
class PrefPreviewBuildQuality {
  public:
    enum class Kind { EmbeddedAndSidecar, Minimal, Standard, Final, Unknown };

    PrefPreviewBuildQuality() = default;
    explicit PrefPreviewBuildQuality(Kind kind) : kind_(kind) {}
    static PrefPreviewBuildQuality unknown(std::string text);
    // A stored code, bare or in double quotes.
    static PrefPreviewBuildQuality from_store(std::string_view text);
    // A JSON string: a code, or "1:1" for Final.
    static base::Result<PrefPreviewBuildQuality> from_json(const nlohmann::json& value);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is_known() const { return kind_ != Kind::Unknown; }
    // "bthm", "sbig", "prev", "final", or the unknown text.
    [[nodiscard]] std::string code() const;
    [[nodiscard]] std::string debug_text() const;

    std::strong_ordering operator<=>(const PrefPreviewBuildQuality& other) const;
    bool operator==(const PrefPreviewBuildQuality& other) const = default;

  private:
    Kind kind_ = Kind::EmbeddedAndSidecar;
    std::string text_;
};

// The develop preset applied on import: none, or a preset's id.
struct NoPreset {
    bool operator==(const NoPreset&) const = default;
};
using DevelopSettingsValue = std::variant<NoPreset, base::Uuid>;

struct LrcPrefs {
    // Absent: not given (the stored choice is left as it is).
    std::optional<DevelopSettingsValue> import_develop_settings_id;
    bool import_ui_should_include_subfolders = false;
    PrefPreviewBuildQuality import_preview_build_quality;

    // An object with the three members (the preset may be null or missing) or an array of
    // the three values in this order.
    static base::Result<LrcPrefs> from_json(const nlohmann::json& value);
    bool operator==(const LrcPrefs&) const = default;
};
std::string debug_text(const LrcPrefs& prefs);

// The stored import preferences. An absent preset key means no preset, and an absent
// quality the lowest one.
base::Result<LrcPrefs> read_lrc_prefs(const DefaultsTool& tool);
// Merges the request into what is stored (the quality only ever rises, and a quality the
// system does not know is never written) and writes what changed.
base::Result<void> update_lrc_prefs(const DefaultsTool& tool, const LrcPrefs& requested);

// The user's home folder: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_folder();
std::filesystem::path startup_preferences_path(const std::filesystem::path& home);
// The start-up preferences (the Lua table `prefs`) as JSON; nothing when the file is absent.
base::Result<std::optional<nlohmann::json>> read_startup_preferences();
// The catalogs of the Lua list held as text in `recentLibraries20`.
base::Result<std::vector<std::string>> recent_libraries(const nlohmann::json& startup_preferences);
// The recent catalogs, empty without a start-up preferences file.
base::Result<std::vector<std::string>> recent_catalogs();

}  // namespace tavo::rurerizivo::preferences
