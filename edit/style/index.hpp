#pragma once
// The downloadable style index: the catalogue of edit styles that the edit-resources
// service offers, kept as "models/index.json" in the edit workspace. The reader is
// tolerant (alternative keys, alternative forms of enumeration values, unknown members
// ignored) but all-or-nothing: one bad style record fails the whole document. The writer
// produces the one canonical form, which the reader accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace tavo::edit::style {

// The style's processing state; the JSON text of each value is case-sensitive.
enum class StyleStatus {
    Unknown,
    Failed,
    Incomplete,
    Preprocessing,
    Uploading,
    Training,
    Complete
};
enum class TrainingType { Full, Correction };
enum class PresetType { Bw, Colour };

std::string_view to_string(StyleStatus status);
std::string_view to_string(TrainingType type);
std::string_view to_string(PresetType type);

struct PresetSelectInfo {
    std::optional<TrainingType> training_type;
    std::optional<base::Uuid> cluster_id;
    friend bool operator==(const PresetSelectInfo&, const PresetSelectInfo&) = default;
};

struct PresetProjectInfo {
    std::optional<PresetType> preset_type;
    std::optional<std::string> purchased_preset_slug;
    std::optional<std::string> purchased_preset_id;
    friend bool operator==(const PresetProjectInfo&, const PresetProjectInfo&) = default;
};

// A style as the cloud service knows it; inside a style record its members stand directly
// in the record's object.
struct Preset {
    base::Uuid id;  // nil when the document leaves it out
    base::Uuid version_id;
    base::Timestamp created_at{};
    std::string name;
    bool locked = false;
    std::optional<bool> purchased;
    bool allow_corrections = false;
    std::optional<PresetSelectInfo> select_info;
    std::optional<PresetProjectInfo> project_info;
    friend bool operator==(const Preset&, const Preset&) = default;
};

// Who made a style: the user (the default), the maker, or a named author. "User" and
// "TavoCore" are never the text of a named author.
struct StyleAuthor {
    enum class Kind { User, TavoCore, Named };
    Kind kind = Kind::User;
    std::string name;  // for Named only

    static StyleAuthor user() { return {}; }
    static StyleAuthor tavo_core() { return {Kind::TavoCore, {}}; }
    static StyleAuthor named(std::string name) { return {Kind::Named, std::move(name)}; }
    friend bool operator==(const StyleAuthor&, const StyleAuthor&) = default;
};

struct StyleInfo : Preset {
    StyleStatus status = StyleStatus::Unknown;
    std::optional<std::uint64_t> image_count;
    std::optional<std::uint64_t> correction_count;
    std::optional<base::Timestamp> updated_at;
    std::optional<base::Uuid> model_sharelink_id;
    std::optional<base::Uuid> editable_sharelink_id;
    std::optional<std::uint64_t> active_sharelink_count;
    bool bundled = false;
    bool immutable = false;
    bool placeholder = false;
    StyleAuthor author;
    std::optional<std::string> description;
    std::vector<std::string> links;
    std::optional<double> cluster_score;
    friend bool operator==(const StyleInfo&, const StyleInfo&) = default;
};

struct DownloadableStyleIndex {
    std::uint32_t version = 0;
    base::Timestamp generated{};  // 1970-01-01T00:00:00Z in the empty index
    std::vector<StyleInfo> styles;
    friend bool operator==(const DownloadableStyleIndex&, const DownloadableStyleIndex&) = default;
};

// The whole document, or one error naming the problem and the line and column at which
// reading stopped ("missing field `status` at line 4 column 3").
base::Result<DownloadableStyleIndex> read_style_index(std::string_view bytes);

// The canonical document: UTF-8, two spaces per level, no newline after the final brace.
base::Result<std::string> write_style_index(const DownloadableStyleIndex& index);

}  // namespace tavo::edit::style
