/*
 * Keeps at most one upload address per photo, together with the cloud project it belongs to. store
 * writes or replaces it, upload_url finds it only for the matching project, and forget removes it
 * by photo alone.
 */
#include "query/cloud_registrations.hpp"

#include "query/sql.hpp"

namespace tavo::query::cloud_registrations {

Result<void> store(db::Connection& conn, const Uuid& asset_id, const Uuid& cloud_project_id,
                   const std::string& upload_url) {
    Sql sql(
        "INSERT INTO `cloud_image_registrations` (`asset_id`, `cloud_project_id`, `upload_url`) "
        "VALUES (");
    sql.bind(asset_id);
    sql << ", ";
    sql.bind(cloud_project_id);
    sql << ", ";
    sql.bind(upload_url);
    // SQLite accepts this clause only with a unique index or primary key on `asset_id`. `excluded`
    // is the row the INSERT tried to add, so storing project B over project A leaves just B, and a
    // lookup for A then finds nothing.
    sql << ") ON CONFLICT (`asset_id`) DO UPDATE SET `cloud_project_id` = "
           "excluded.`cloud_project_id`, `upload_url` = excluded.`upload_url`";
    TAVO_TRY([[maybe_unused]] const std::int64_t changed, execute(conn, sql));
    return {};
}

Result<std::optional<std::string>> upload_url(db::Connection& conn, const Uuid& asset_id,
                                              const Uuid& cloud_project_id) {
    Sql sql("SELECT `upload_url` FROM `cloud_image_registrations` WHERE `asset_id` = ");
    sql.bind(asset_id);
    sql << " AND `cloud_project_id` = ";
    sql.bind(cloud_project_id);
    return load_first<std::string>(conn, sql, [](const Row& row) { return row.text(0); });
}

Result<void> forget(db::Connection& conn, const Uuid& asset_id) {
    Sql sql("DELETE FROM `cloud_image_registrations` WHERE `asset_id` = ");
    sql.bind(asset_id);
    // The count is dropped on purpose: forgetting a photo without an address succeeds too.
    TAVO_TRY([[maybe_unused]] const std::int64_t changed, execute(conn, sql));
    return {};
}

Result<std::vector<KeptAddress>> all(db::Connection& conn) {
    const Sql sql("SELECT `asset_id`, `upload_url` FROM `cloud_image_registrations`");
    return load<KeptAddress>(conn, sql, [](const Row& row) -> Result<KeptAddress> {
        KeptAddress out;
        TAVO_TRY(out.asset_id, row.uuid(0));
        TAVO_TRY(out.upload_url, row.text(1));
        return out;
    });
}

}  // namespace tavo::query::cloud_registrations
