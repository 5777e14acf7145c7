/*
 * Reads, inserts, deletes and replaces the `bodies` and `objects` rows of a photo, and reads its
 * `animals` rows. A read adds the shared photo filter to its select and decodes columns by
 * position, so each select list and its decoder must keep the same order. A write gives write_rows
 * a function that turns one row into one INSERT. A replace nests that batch in the transaction of
 * its delete, so both take effect together.
 */
#include "query/bodies.hpp"

#include "base/log.hpp"
#include "query/sql.hpp"
#include "query/transaction.hpp"

namespace tavo::query {
namespace {

// The table name becomes part of the text, because SQL cannot bind a name; callers here pass fixed
// literals. The id is bound: "bodies" gives WHERE (`bodies`.`asset_id` = ?). The same Sql is
// changed and returned, so the call can stand as an argument to execute.
Sql& where_asset(Sql& sql, std::string_view table, const Uuid& asset_id) {
    sql << " WHERE (`" << table << "`.`asset_id` = ";
    sql.bind(asset_id);
    return sql << ")";
}

Result<std::int64_t> delete_for_asset(db::Connection& conn, std::string_view table,
                                      const Uuid& asset_id) {
    Sql sql;
    sql << "DELETE FROM `" << table << "`";
    return execute(conn, where_asset(sql, table, asset_id));
}

}  // namespace

namespace bodies {

Result<std::vector<Body>> bodies(db::Connection& conn, const Uuid& asset_id) {
    base::log::Span span(base::log::Level::Info, "tavo_ai_query::bodies", "bodies");
    Sql sql(
        "SELECT `bodies`.`id`, `bodies`.`asset_id`, `bodies`.`xmin`, `bodies`.`xmax`, "
        "`bodies`.`ymin`, `bodies`.`ymax` FROM `bodies`");
    where_asset(sql, "bodies", asset_id);
    return load<Body>(conn, sql, [](const Row& row) -> Result<Body> {
        Body b;
        // Numbers follow the select list above. The first column that cannot be read ends the
        // decoding with its error.
        TAVO_TRY(b.id, row.uuid(0));
        TAVO_TRY(b.asset_id, row.uuid(1));
        TAVO_TRY(b.xmin, row.f32(2));
        TAVO_TRY(b.xmax, row.f32(3));
        TAVO_TRY(b.ymin, row.f32(4));
        TAVO_TRY(b.ymax, row.f32(5));
        return b;
    });
}

Result<std::int64_t> insert_bodies(db::Connection& conn, std::span<const Body> rows) {
    return write_rows(conn, rows, [](const Body& b) {
        Sql sql("INSERT INTO `bodies` (`id`, `asset_id`, `xmin`, `xmax`, `ymin`, `ymax`) VALUES ");
        // Values must stand in the order of the column list in the text above; nothing else ties
        // the two together.
        sql.values_group({b.id, b.asset_id, b.xmin, b.xmax, b.ymin, b.ymax});
        return sql;
    });
}

Result<std::int64_t> delete_bodies_for_asset(db::Connection& conn, const Uuid& asset_id) {
    return delete_for_asset(conn, "bodies", asset_id);
}

Result<std::int64_t> replace_for_asset(db::Connection& conn, const Uuid& asset_id,
                                       std::span<const Body> rows) {
    // The delete goes by `asset_id`, while the insert takes the photo id from each row, so the
    // rows must belong to this photo. Deleting first lets a new row reuse the id of an old one.
    // With no rows only the delete has an effect. The result counts the inserts, not the deleted
    // rows.
    return with_transaction(conn, [&]() -> Result<std::int64_t> {
        TAVO_TRY_VOID(delete_bodies_for_asset(conn, asset_id));
        return insert_bodies(conn, rows);
    });
}

}  // namespace bodies

namespace objects {

Result<std::vector<DetectedObject>> objects(db::Connection& conn, const Uuid& asset_id) {
    Sql sql(
        "SELECT `objects`.`id`, `objects`.`asset_id`, `objects`.`xmin`, `objects`.`xmax`, "
        "`objects`.`ymin`, `objects`.`ymax`, `objects`.`hot_point_x`, `objects`.`hot_point_y`, "
        "`objects`.`hot_point_heat` FROM `objects`");
    where_asset(sql, "objects", asset_id);
    return load<DetectedObject>(conn, sql, [](const Row& row) -> Result<DetectedObject> {
        DetectedObject o;
        TAVO_TRY(o.id, row.uuid(0));
        TAVO_TRY(o.asset_id, row.uuid(1));
        TAVO_TRY(o.xmin, row.f32(2));
        TAVO_TRY(o.xmax, row.f32(3));
        TAVO_TRY(o.ymin, row.f32(4));
        TAVO_TRY(o.ymax, row.f32(5));
        // The hot point values may be absent, so they are read as optionals, matching the columns
        // that insert_objects leaves out.
        TAVO_TRY(o.hot_point_x, row.opt_f32(6));
        TAVO_TRY(o.hot_point_y, row.opt_f32(7));
        TAVO_TRY(o.hot_point_heat, row.opt_f32(8));
        return o;
    });
}

Result<std::int64_t> insert_objects(db::Connection& conn, std::span<const DetectedObject> rows) {
    return write_rows(conn, rows, [](const DetectedObject& o) {
        // Each value travels with its column name, so the column list can differ from row to row:
        // an object with only `hot_point_x` set writes seven columns, the six fixed ones and that
        // one.
        RowValues row;
        row.add("`id`", o.id).add("`asset_id`", o.asset_id);
        row.add("`xmin`", o.xmin).add("`xmax`", o.xmax).add("`ymin`", o.ymin).add("`ymax`", o.ymax);
        row.add_present("`hot_point_x`", o.hot_point_x);
        row.add_present("`hot_point_y`", o.hot_point_y);
        row.add_present("`hot_point_heat`", o.hot_point_heat);
        return std::move(row).write("INSERT", "objects");
    });
}

Result<std::int64_t> delete_objects_for_asset(db::Connection& conn, const Uuid& asset_id) {
    return delete_for_asset(conn, "objects", asset_id);
}

Result<std::int64_t> replace_for_asset(db::Connection& conn, const Uuid& asset_id,
                                       std::span<const DetectedObject> rows) {
    // Same order and same condition as for bodies: old rows go first, and each new row must carry
    // this photo's id.
    return with_transaction(conn, [&]() -> Result<std::int64_t> {
        TAVO_TRY_VOID(delete_objects_for_asset(conn, asset_id));
        return insert_objects(conn, rows);
    });
}

}  // namespace objects

namespace animals {

Result<std::vector<Animal>> animals(db::Connection& conn, const Uuid& asset_id) {
    Sql sql(
        "SELECT `animals`.`id`, `animals`.`asset_id`, `animals`.`xmin`, `animals`.`xmax`, "
        "`animals`.`ymin`, `animals`.`ymax`, `animals`.`label`, `animals`.`confidence` "
        "FROM `animals`");
    where_asset(sql, "animals", asset_id);
    return load<Animal>(conn, sql, [](const Row& row) -> Result<Animal> {
        Animal a;
        TAVO_TRY(a.id, row.uuid(0));
        TAVO_TRY(a.asset_id, row.uuid(1));
        TAVO_TRY(a.xmin, row.f32(2));
        TAVO_TRY(a.xmax, row.f32(3));
        TAVO_TRY(a.ymin, row.f32(4));
        TAVO_TRY(a.ymax, row.f32(5));
        // Label and confidence follow the box at positions 6 and 7; a column added before them
        // shifts both.
        TAVO_TRY(a.label, row.text(6));
        TAVO_TRY(a.confidence, row.f32(7));
        return a;
    });
}

}  // namespace animals
}  // namespace tavo::query
