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
#include "cloud/preset.hpp"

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
// A style's cloud record is the cloud service's own preset; its members stand directly in
// a style record's object.
using cloud::Preset;
using cloud::PresetProjectInfo;
using cloud::PresetSelectInfo;
using cloud::PresetType;
using cloud::TrainingType;

std::string_view to_string(StyleStatus status);
std::string_view to_string(TrainingType type);
std::string_view to_string(PresetType type);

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
