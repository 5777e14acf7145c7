#pragma once
// A project (a photo folder, cloud result or disk-image package scanned as one shoot), its
// served resource and the readers of creation and update requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/enum_codes.hpp"
#include "data/pre_edit_style.hpp"
#include "data/resource_error.hpp"

namespace tavo::data {

struct Resource;

// A package project is read-only.
enum class ProjectType : std::int32_t { Local = 0, Cloud = 1, Package = 2 };
// Who set a project's shoot type; a project without one stores NULL.
enum class ShootTypeSource : std::int32_t { Inferred = 0, Manual = 1 };

std::string_view to_text(ProjectType v);      // "local", "cloud", "package"
std::string_view to_text(ShootTypeSource v);  // "inferred", "manual"

// "Unknown ProjectType value {}"
template <>
base::Result<ProjectType> from_code<ProjectType>(std::int64_t code);
// "Unknown ShootTypeSource value {}"
template <>
base::Result<ShootTypeSource> from_code<ShootTypeSource>(std::int64_t code);

// Where a project's results came from.
struct Provenance {
    // The source that marks results of the machine-learning upload; any other text names
    // another source.
    static constexpr std::string_view kMlUpload = "ml_upload";

    std::string source;
    std::optional<std::string> generated_at;
    std::optional<std::string> tavo_ai_version;
    std::optional<std::string> select_version;
    std::optional<std::string> user_id;

    [[nodiscard]] bool is_ml_upload() const { return source == kMlUpload; }

    // {"source", then each set optional field in field order}.
    [[nodiscard]] std::string to_stored_text() const;
    [[nodiscard]] nlohmann::json to_json() const;
    static base::Result<Provenance> from_stored_text(std::string_view text);

    friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct Project {
    base::Uuid id;
    std::int32_t status = 0;  // the stored ProjectStatus bits
    base::Timestamp created_at{};
    std::string name;
    std::string path;  // the project folder, or the package file of a package project
    bool generate_previews = false;
    std::int32_t asset_count = 0;  // supplied by the query that loads the record
    std::optional<base::Timestamp> last_accessed;
    ProjectType project_type = ProjectType::Local;
    std::optional<std::string> shoot_type;
    std::optional<float> shoot_type_confidence;
    std::optional<ShootTypeSource> shoot_type_source;
    std::optional<PreEditStyle> primary_style;
    std::vector<PreEditStyle> warm_styles;
    std::optional<Provenance> provenance;

    [[nodiscard]] bool read_only() const { return project_type == ProjectType::Package; }
    // Whether the project's files are there: a regular file for a package project, a
    // directory otherwise. Asked of the file system on every call.
    [[nodiscard]] bool available() const;

    // The served JSON:API resource of type "project".
    [[nodiscard]] Resource to_resource() const;

    // Reads a creation request. The result holds id, name, path, project_type,
    // generate_previews, primary_style and warm_styles; the rest is set on insertion.
    static ResourceResult<Project> from_resource(const Resource& resource);

    friend bool operator==(const Project&, const Project&) = default;
};

// The changes of an update request.
struct ProjectUpdate {
    base::Uuid id;
    std::optional<std::string> name;  // none: unchanged
    std::optional<std::string> path;  // none: unchanged
    // none: unchanged; a contained none: clear the primary style.
    std::optional<std::optional<PreEditStyle>> primary_style;
    // none: unchanged; otherwise the new list (empty when the request cleared it).
    std::optional<std::vector<PreEditStyle>> warm_styles;

    static ResourceResult<ProjectUpdate> from_resource(const Resource& resource);

    friend bool operator==(const ProjectUpdate&, const ProjectUpdate&) = default;
};

}  // namespace tavo::data
