#include "engine/operators/edit/asset_style_lookup.hpp"

#include <optional>
#include <span>
#include <utility>

#include "query/sql.hpp"
#include "query/stored_values.hpp"

namespace tavo::engine::operators::edit {

namespace {

struct PathStyle {
    std::string path;
    std::optional<data::PreEditStyle> style;
};

}  // namespace

base::Result<std::unordered_map<std::string, data::PreEditStyle>> lookup_per_asset_styles(
    ::tavo::db::ConnectionPool& pool, const std::vector<std::string>& paths) {
    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error().context("Failed to get database connection");
    std::unordered_map<std::string, data::PreEditStyle> out;
    for (const auto run :
         ::tavo::query::chunks(std::span<const std::string>(paths), kStyleLookupChunk)) {
        ::tavo::query::Sql sql(
            "SELECT `files`.`path`, `assets`.`style` FROM `files` JOIN `assets` ON "
            "`assets`.`id` = `files`.`asset_id` WHERE `assets`.`style` IS NOT NULL AND ");
        sql.in_list<std::string>("`files`.`path`", run);
        auto rows = ::tavo::query::load<PathStyle>(
            **conn, sql, [](const ::tavo::query::Row& row) -> base::Result<PathStyle> {
                TAVO_TRY(auto path, row.text(0));
                TAVO_TRY(auto style, ::tavo::query::read_optional_style(row, 1));
                return PathStyle{std::move(path), std::move(style)};
            });
        if (!rows.ok()) {
            return std::move(rows).error().context("Failed to look up per-asset styles");
        }
        for (auto& row : *rows) {
            if (row.style) out.insert_or_assign(std::move(row.path), std::move(*row.style));
        }
    }
    return out;
}

}  // namespace tavo::engine::operators::edit
