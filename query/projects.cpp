/*
 * Holds the statements on `projects` and the decoders that turn its rows into project values. The
 * updates and deletes by id share where_id and report the number of rows matched, so an unknown id
 * shows up as 0 and not as an error unless a method checks for it. Full rows are read by column
 * position and listing rows by column name. The shoot type has two writers, the user and the
 * inference, and its source column decides between them: a manual choice blocks an inferred one
 * until it is cleared.
 */
#include "query/projects.hpp"

#include "base/log.hpp"
#include "query/sql.hpp"
#include "query/stored_json.hpp"
#include "query/stored_values.hpp"
#include "query/transaction.hpp"

namespace tavo::query::projects {
namespace {

constexpr const char* kTarget = "tavo_ai_query::projects";

// Positions 0 to 15 follow kProjectColumns. The photo count is not among them, so `asset_count`
// keeps its default here; only the listing fills it.
Result<ProjectRow> decode_project_row(const Row& row) {
    ProjectRow out;
    data::Project& p = out.project;
    TAVO_TRY(p.id, row.uuid(0));
    // The status is read as the enum and then turned back into its number, because the project
    // holds it as an integer.
    TAVO_TRY(const data::ProjectStatus status, read_project_status(row, 1));
    p.status = status.to_i32();
    TAVO_TRY(p.created_at, row.timestamp(2));
    TAVO_TRY(p.name, row.text(3));
    TAVO_TRY(p.path, row.text(4));
    TAVO_TRY(out.submitted, row.boolean(5));
    TAVO_TRY(p.generate_previews, row.boolean(6));
    TAVO_TRY(p.last_accessed, row.opt_timestamp(7));
    TAVO_TRY(p.project_type, read_project_type(row, 8));
    TAVO_TRY(out.cloud_project_id, row.opt_uuid(9));
    TAVO_TRY(p.shoot_type, row.opt_text(10));
    TAVO_TRY(p.shoot_type_confidence, row.opt_f32(11));
    TAVO_TRY(p.shoot_type_source, read_optional_shoot_type_source(row, 12));
    TAVO_TRY(p.primary_style, read_optional_style(row, 13));
    TAVO_TRY(p.warm_styles, read_styles(row, 14));
    TAVO_TRY(p.provenance, read_optional_provenance(row, 15));
    return out;
}

// A listing row, read by column name.
Result<data::Project> decode_listed_project(const Row& row) {
    // The listing selects `projects.*`, whose column order is that of the table. Looking columns
    // up by name keeps this decoder right when a column is added or moved, which fixed positions
    // would not.
    data::Project p;
    TAVO_TRY(const int id, row.index_of("id"));
    TAVO_TRY(p.id, row.uuid(id));
    TAVO_TRY(const int status_col, row.index_of("status"));
    TAVO_TRY(const data::ProjectStatus status, read_project_status(row, status_col));
    p.status = status.to_i32();
    TAVO_TRY(const int created_at, row.index_of("created_at"));
    TAVO_TRY(p.created_at, row.timestamp(created_at));
    TAVO_TRY(const int name, row.index_of("name"));
    TAVO_TRY(p.name, row.text(name));
    TAVO_TRY(const int path, row.index_of("path"));
    TAVO_TRY(p.path, row.text(path));
    TAVO_TRY(const int generate_previews, row.index_of("generate_previews"));
    TAVO_TRY(p.generate_previews, row.boolean(generate_previews));
    // Not a table column but the alias computed by the listing query, which turns the missing
    // count of a project without photos into 0.
    TAVO_TRY(const int asset_count, row.index_of("asset_count"));
    TAVO_TRY(p.asset_count, row.i32(asset_count));
    TAVO_TRY(const int last_accessed, row.index_of("last_accessed"));
    TAVO_TRY(p.last_accessed, row.opt_timestamp(last_accessed));
    TAVO_TRY(const int project_type, row.index_of("project_type"));
    TAVO_TRY(p.project_type, read_project_type(row, project_type));
    TAVO_TRY(const int shoot_type, row.index_of("shoot_type"));
    TAVO_TRY(p.shoot_type, row.opt_text(shoot_type));
    TAVO_TRY(const int confidence, row.index_of("shoot_type_confidence"));
    TAVO_TRY(p.shoot_type_confidence, row.opt_f32(confidence));
    TAVO_TRY(const int source, row.index_of("shoot_type_source"));
    TAVO_TRY(p.shoot_type_source, read_optional_shoot_type_source(row, source));
    TAVO_TRY(const int primary_style, row.index_of("primary_style"));
    TAVO_TRY(p.primary_style, read_optional_style(row, primary_style));
    TAVO_TRY(const int warm_styles, row.index_of("warm_styles"));
    TAVO_TRY(p.warm_styles, read_styles(row, warm_styles));
    TAVO_TRY(const int provenance, row.index_of("provenance"));
    TAVO_TRY(p.provenance, read_optional_provenance(row, provenance));
    return p;
}

// Appends a WHERE clause, so the statement must not have one yet, and values of a SET list must be
// bound before this call to match the order of the text. The statement is taken by value and
// handed back, so callers move theirs in.
Sql where_id(Sql sql, const Uuid& id) {
    sql << " WHERE (`projects`.`id` = ";
    sql.bind(id);
    sql << ")";
    return sql;
}

}  // namespace

// The order is a contract with decode_project_row, from `id` at 0 to `provenance` at 15. Inserting
// a column in the middle shifts every later position there.
const char* const kProjectColumns =
    "`projects`.`id`, `projects`.`status`, `projects`.`created_at`, `projects`.`name`, "
    "`projects`.`path`, `projects`.`submitted`, `projects`.`generate_previews`, "
    "`projects`.`last_accessed`, `projects`.`project_type`, `projects`.`cloud_project_id`, "
    "`projects`.`shoot_type`, `projects`.`shoot_type_confidence`, "
    "`projects`.`shoot_type_source`, `projects`.`primary_style`, `projects`.`warm_styles`, "
    "`projects`.`provenance`";

// The listing's text is kept as it was first written, line breaks and indentation
// included, so that statement logs of every release read alike.
const char* const kListProjectsSql =
    "\n"
    "            SELECT projects.*,IFNULL(asset_count_null,0) as asset_count\n"
    "            FROM projects\n"
    "            LEFT JOIN\n"
    "                (SELECT project_id, COUNT(*) as asset_count_null FROM assets GROUP BY "
    "project_id)\n"
    "            ON id = project_id\n"
    "        ";

// Columns and values are matched by position, nine of each. Shoot type, provenance, last access,
// the submitted flag and the cloud id are not written even if the given project carries some of
// them; they start at the table's defaults and have their own setters.
Result<std::int64_t> insert_project_query(db::Connection& conn, const data::Project& project) {
    Sql sql(
        "INSERT INTO `projects` (`id`, `created_at`, `status`, `name`, `path`, "
        "`generate_previews`, `project_type`, `primary_style`, `warm_styles`) VALUES ");
    sql.values_group({project.id, project.created_at, project.status, project.name, project.path,
                      project.generate_previews, data::code_of(project.project_type),
                      style_value(project.primary_style), styles_to_stored(project.warm_styles)});
    return execute(conn, sql);
}

Result<std::int64_t> update_project_settings_query(db::Connection& conn,
                                                   const data::ProjectUpdate& update) {
    Sql sql("UPDATE `projects` SET ");
    // Tracks whether a column has been assigned, which decides both the comma and the check for an
    // empty update. With a name and warm styles given, the text becomes SET `name` = ?,
    // `warm_styles` = ?.
    bool any = false;
    // The column name goes into the text as it stands, so only fixed names may be passed; the
    // value is bound.
    auto assign = [&](std::string_view column, Value value) {
        if (any) sql << ", ";
        any = true;
        sql << column << " = ";
        sql.bind(std::move(value));
    };
    // A field that is present is written even if it is an empty string. Only an absent one leaves
    // its column alone.
    if (update.name) assign("`name`", *update.name);
    if (update.path) assign("`path`", *update.path);
    if (update.primary_style) assign("`primary_style`", style_value(*update.primary_style));
    if (update.warm_styles) assign("`warm_styles`", styles_to_stored(*update.warm_styles));
    // Without this return the statement would have an empty SET list, which is not valid SQL.
    if (!any) return base::Error(std::string(kNoChangesToSave));
    return execute(conn, where_id(std::move(sql), update.id));
}

Result<std::int64_t> update_project_status_query(db::Connection& conn, const Uuid& id,
                                                 data::ProjectStatus status) {
    // Overwrites whatever status is stored, without checking that the new one may follow it.
    // Callers that care about the order have to check it themselves.
    Sql sql("UPDATE `projects` SET `status` = ");
    sql.bind(status.to_i32());
    return execute(conn, where_id(std::move(sql), id));
}

Result<std::int64_t> set_project_submitted_query(db::Connection& conn, const Uuid& id) {
    // Only ever sets the flag. A repeated call stores the same value and still reports one row.
    Sql sql("UPDATE `projects` SET `submitted` = ");
    sql.bind(true);
    return execute(conn, where_id(std::move(sql), id));
}

Result<std::int64_t> set_project_shoot_type_query(db::Connection& conn, const Uuid& id,
                                                  const std::optional<std::string>& shoot_type,
                                                  std::optional<float> confidence,
                                                  std::optional<data::ShootTypeSource> source) {
    // The three columns are written together and absent values are stored as NULL, so a confidence
    // or source never outlives the shoot type it belonged to.
    Sql sql("UPDATE `projects` SET `shoot_type` = ");
    sql.bind(shoot_type);
    sql << ", `shoot_type_confidence` = ";
    sql.bind(confidence);
    sql << ", `shoot_type_source` = ";
    // There is a code only for a source that is present; an empty Value stands for NULL.
    sql.bind(source ? Value(data::code_of(*source)) : Value());
    return execute(conn, where_id(std::move(sql), id));
}

// The comparison uses IS because = would give NULL for a project that was never stamped. With IS
// the result is plain false, and the first stamp gets written.
Result<void> touch_project_last_accessed_query(db::Connection& conn, const Uuid& id) {
    // The stamp has a resolution of one second, and the desktop lists a project many times a
    // second while a photographer works: a stamp that already holds this second is left as it
    // is, so that those listings stay readers and never queue for the database's one writer
    // (nor make every other connection drop its page cache after the write).
    auto current = load_first<bool>(
        conn, where_id(Sql("SELECT `last_accessed` IS CURRENT_TIMESTAMP FROM `projects`"), id),
        [](const Row& row) { return row.boolean(0); });
    if (!current.ok()) return std::move(current).error().context("setting last_accessed");
    // The outer optional is the row, the inner bool the comparison. With a stamp of 12:00:05, a
    // second call within that second returns here and one at 12:00:06 writes. Without a row the
    // update below matches nothing, so an unknown project is no error.
    if (*current && **current) return {};
    auto changed = execute(
        conn, where_id(Sql("UPDATE `projects` SET `last_accessed` = CURRENT_TIMESTAMP"), id));
    if (!changed.ok()) return std::move(changed).error().context("setting last_accessed");
    return {};
}

Result<std::int64_t> set_project_provenance_query(db::Connection& conn, const Uuid& id,
                                                  const data::Provenance& provenance) {
    // Replaces the whole stored provenance; nothing is merged with the earlier value.
    Sql sql("UPDATE `projects` SET `provenance` = ");
    sql.bind(provenance_to_stored(provenance));
    return execute(conn, where_id(std::move(sql), id));
}

Result<std::int64_t> set_cloud_project_id_query(db::Connection& conn, const Uuid& id,
                                                const Uuid& cloud_project_id) {
    // Overwrites a cloud id that is already set. A result of 0 means there is no such project.
    Sql sql("UPDATE `projects` SET `cloud_project_id` = ");
    sql.bind(cloud_project_id);
    return execute(conn, where_id(std::move(sql), id));
}

Result<std::int64_t> delete_project_query(db::Connection& conn, const Uuid& id) {
    // Names only `projects`. What becomes of rows that refer to the project is decided by the
    // schema, not here.
    return execute(conn, where_id(Sql("DELETE FROM `projects`"), id));
}

Result<void> set_manual_shoot_type(db::Connection& conn, const Uuid& id,
                                   const std::optional<std::string>& shoot_type) {
    // Clearing the shoot type clears its source as well. That lifts the manual override, so the
    // next inferred type is accepted by persist_inferred_shoot_type.
    const auto source = shoot_type ? std::optional(data::ShootTypeSource::Manual) : std::nullopt;
    auto changed = set_project_shoot_type_query(conn, id, shoot_type, std::nullopt, source);
    if (!changed.ok()) {
        return std::move(changed).error().context(
            fmt::format("Failed to set shoot type for project {}", id.to_hyphenated()));
    }
    // SQLite counts the rows an UPDATE matches even if their values stay the same, so 0 can only
    // mean that the id is unknown, not that the type was already set.
    if (*changed == 0)
        return base::Error(fmt::format("Project {} not found in the database", id.to_hyphenated()),
                           404);
    return {};
}

Result<bool> persist_inferred_shoot_type(db::Connection& conn, const Uuid& id,
                                         const std::string& shoot_type, float confidence) {
    // The check of the source and the write are one step against a user who sets the
    // shoot type at the same moment: the write lock is taken before the read.
    return with_immediate_transaction(conn, [&]() -> Result<bool> {
        // A failed read and a missing row are separate cases: the first is an error result, the
        // second an ok result holding an empty optional.
        auto row = select_project_by_id(conn, id);
        if (!row.ok())
            return std::move(row).error().context(
                "Failed to read project before persisting shoot type");
        if (!*row) {
            // A project deleted during its scan gets no shoot type and no announcement.
            return base::Error(
                       fmt::format("Project {} not found in the database", id.to_hyphenated()), 404)
                .context("Failed to read project before persisting shoot type");
        }
        // Only a manual source blocks the write. An absent source never compares equal, and an
        // earlier inferred type is replaced by the new one.
        if ((*row)->project.shoot_type_source == data::ShootTypeSource::Manual) {
            TAVO_INFO(kTarget,
                      "Skipping inferred shoot type for project {}: a manual override is set", id);
            return false;
        }
        // The number of rows is not checked, because the row was just read under the same write
        // lock and cannot have gone since.
        auto changed = set_project_shoot_type_query(conn, id, shoot_type, confidence,
                                                    data::ShootTypeSource::Inferred);
        if (!changed.ok())
            return std::move(changed).error().context("Failed to persist shoot type");
        // True tells the caller that the inferred type was stored; false, above, that the user's
        // choice was kept.
        return true;
    });
}

Result<std::optional<ProjectRow>> select_project_by_id(db::Connection& conn, const Uuid& id) {
    // A missing project gives an empty optional, and it is left to the caller to treat that as an
    // error, as persist_inferred_shoot_type does.
    Sql sql = where_id(Sql(std::string("SELECT ") + kProjectColumns + " FROM `projects`"), id);
    sql << " LIMIT ";
    sql.bind(std::int64_t{1});
    return load_first<ProjectRow>(conn, sql, decode_project_row);
}

Result<std::optional<ProjectStyles>> select_project_styles(db::Connection& conn, const Uuid& id) {
    // Selects and decodes just the two style columns, so the rest of the row is never parsed.
    // Positions 0 and 1 refer to this select list, not to kProjectColumns.
    Sql sql = where_id(
        Sql("SELECT `projects`.`primary_style`, `projects`.`warm_styles` FROM `projects`"), id);
    sql << " LIMIT ";
    sql.bind(std::int64_t{1});
    return load_first<ProjectStyles>(conn, sql, [](const Row& row) -> Result<ProjectStyles> {
        ProjectStyles out;
        TAVO_TRY(out.primary_style, read_optional_style(row, 0));
        TAVO_TRY(out.warm_styles, read_styles(row, 1));
        return out;
    });
}

Result<std::optional<std::optional<data::PreEditStyle>>> select_project_primary_style(
    db::Connection& conn, const Uuid& id) {
    // The two levels of optional answer different questions: the outer one is empty when there is
    // no such project, the inner one when the project has no primary style.
    Sql sql = where_id(Sql("SELECT `projects`.`primary_style` FROM `projects`"), id);
    sql << " LIMIT ";
    sql.bind(std::int64_t{1});
    return load_first<std::optional<data::PreEditStyle>>(
        conn, sql, [](const Row& row) { return read_optional_style(row, 0); });
}

Result<std::vector<ProjectPrimaryStyle>> select_project_primary_styles(db::Connection& conn) {
    // Covers all projects, whatever their status, in no set order. The status comes along so that
    // callers can filter.
    const Sql sql(
        "SELECT `projects`.`id`, `projects`.`status`, `projects`.`primary_style` FROM "
        "`projects`");
    return load<ProjectPrimaryStyle>(conn, sql, [](const Row& row) -> Result<ProjectPrimaryStyle> {
        ProjectPrimaryStyle out;
        TAVO_TRY(out.id, row.uuid(0));
        TAVO_TRY(out.status, read_project_status(row, 1));
        TAVO_TRY(out.primary_style, read_optional_style(row, 2));
        return out;
    });
}

Result<std::int64_t> count_project_ingestions_not_in_status(db::Connection& conn,
                                                            const Uuid& project_id,
                                                            data::IngestStatus status) {
    // With five ingestions, three of them in the given status, the result is 2. It is 0 both when
    // all are in that status and when the project has none. A NULL status would not be counted,
    // since != with NULL is not true.
    Sql sql("SELECT COUNT(*) FROM `ingestions` WHERE (`ingestions`.`project_id` = ");
    sql.bind(project_id);
    sql << " AND (`ingestions`.`status` != ";
    sql.bind(data::code_of(status));
    sql << "))";
    TAVO_TRY(auto count,
             load_first<std::int64_t>(conn, sql, [](const Row& row) { return row.i64(0); }));
    return count.value_or(0);
}

Result<std::vector<data::Project>> list_projects(db::Connection& conn) {
    // The counts are grouped by project before the join, so each project appears once however many
    // photos it has, and the left join keeps projects without photos.
    return load<data::Project>(conn, Sql(kListProjectsSql), decode_listed_project);
}

}  // namespace tavo::query::projects
