#pragma once
// Statements over `projects`: the writes, the reads of one project and of its styles, and
// the listing of every project with its photo count.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/ingestion.hpp"
#include "data/pre_edit_style.hpp"
#include "data/project.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::projects {

using base::Result;
using base::Uuid;

// The 16 columns of a project row, qualified, in stored order.
extern const char* const kProjectColumns;

// The fixed text of the projects listing.
extern const char* const kListProjectsSql;

// A whole stored project row: the record, plus the two columns it does not carry.
// `project.asset_count` is 0 here: this read does not count photos.
struct ProjectRow {
    data::Project project;
    bool submitted = false;
    std::optional<Uuid> cloud_project_id;

    friend bool operator==(const ProjectRow&, const ProjectRow&) = default;
};

// The two style columns of one project.
struct ProjectStyles {
    std::optional<data::PreEditStyle> primary_style;
    std::vector<data::PreEditStyle> warm_styles;
};

// One project with its status and primary style, from the listing of every project.
struct ProjectPrimaryStyle {
    Uuid id;
    data::ProjectStatus status;
    std::optional<data::PreEditStyle> primary_style;
};

// ---- writes

// INSERT of a new project: id, created_at, status, name, path, generate_previews,
// project_type, primary_style (NULL when none) and warm_styles.
Result<std::int64_t> insert_project_query(db::Connection& conn, const data::Project& project);
// Writes only the given members of `update` (name, path, primary_style, warm_styles, in
// this order). Nothing given: "There are no changes to save. This query cannot be built".
Result<std::int64_t> update_project_settings_query(db::Connection& conn,
                                                   const data::ProjectUpdate& update);
Result<std::int64_t> update_project_status_query(db::Connection& conn, const Uuid& id,
                                                 data::ProjectStatus status);
Result<std::int64_t> set_project_submitted_query(db::Connection& conn, const Uuid& id);
// All three columns are always written; an absent value clears its column.
Result<std::int64_t> set_project_shoot_type_query(db::Connection& conn, const Uuid& id,
                                                  const std::optional<std::string>& shoot_type,
                                                  std::optional<float> confidence,
                                                  std::optional<data::ShootTypeSource> source);
// Sets last_accessed to the database's CURRENT_TIMESTAMP (context "setting last_accessed").
Result<void> touch_project_last_accessed_query(db::Connection& conn, const Uuid& id);
Result<std::int64_t> set_project_provenance_query(db::Connection& conn, const Uuid& id,
                                                  const data::Provenance& provenance);
Result<std::int64_t> set_cloud_project_id_query(db::Connection& conn, const Uuid& id,
                                                const Uuid& cloud_project_id);
// Rows deleted: 0 or 1. Everything of the project goes with it through the schema.
Result<std::int64_t> delete_project_query(db::Connection& conn, const Uuid& id);

// ---- shoot types

// The user's choice: the type with no confidence and the Manual source, or, for none,
// NULL in all three columns. An unknown project answers 404 "Project {} not found in the
// database"; a database failure "Failed to set shoot type for project {}".
Result<void> set_manual_shoot_type(db::Connection& conn, const Uuid& id,
                                   const std::optional<std::string>& shoot_type);
// The scan's inference, read and written in one immediate transaction (a savepoint inside
// one). A project whose type the user set keeps it (nothing is written and the skip is
// logged); returns whether the inference was written. A missing project is an error.
Result<bool> persist_inferred_shoot_type(db::Connection& conn, const Uuid& id,
                                         const std::string& shoot_type, float confidence);

// ---- reads

Result<std::optional<ProjectRow>> select_project_by_id(db::Connection& conn, const Uuid& id);
Result<std::optional<ProjectStyles>> select_project_styles(db::Connection& conn, const Uuid& id);
// None when the project does not exist; a contained none when it has no primary style.
Result<std::optional<std::optional<data::PreEditStyle>>> select_project_primary_style(
    db::Connection& conn, const Uuid& id);
Result<std::vector<ProjectPrimaryStyle>> select_project_primary_styles(db::Connection& conn);

// The project's ingestions whose status is not `status`.
Result<std::int64_t> count_project_ingestions_not_in_status(db::Connection& conn,
                                                            const Uuid& project_id,
                                                            data::IngestStatus status);

// Every project of this database with its photo count, decoded by column name.
Result<std::vector<data::Project>> list_projects(db::Connection& conn);

}  // namespace tavo::query::projects
