/*
 * Answers from the database and the file system whether a styled render exists, and if not, what
 * one would be rendered with. The database readers share one connection helper, which puts the
 * caller's text on a failure. The producibility check goes through back-off, loader, RAW file and
 * configured style in that order and stops at the first that rules the request out. Results are
 * not kept between calls, so an answer describes only the moment it was taken.
 */
#include "engine/scan/project/pre_edit/styled_readiness.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "engine/scan/project/pre_edit/edit_model_cache.hpp"
#include "engine/scan/project/pre_edit/model_load_backoff.hpp"
#include "engine/scan/project/pre_edit/service_target.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "query/files.hpp"
#include "query/projects.hpp"

namespace tavo::engine::scan::project::pre_edit {

bool has_styled_file(const std::vector<data::File>& files, const base::Uuid& style_id) {
    return std::any_of(files.begin(), files.end(), [&](const data::File& f) {
        std::error_code ec;
        // The id is compared first, so the disk is touched only for files of the wanted style. The
        // error_code overload gives false for a missing or unreadable path instead of throwing, so
        // a record whose file is gone does not count.
        return f.style_id && *f.style_id == style_id &&
               std::filesystem::is_regular_file(f.path, ec);
    });
}

std::vector<data::PreEditStyle> ordered_styles(const PersistedStyles& stored) {
    std::vector<data::PreEditStyle> out;
    const auto add = [&](const data::PreEditStyle& style) {
        // The first occurrence wins: a primary A with warm styles B, A, B gives A, B, and A keeps
        // the fields of the primary entry.
        const bool known = std::any_of(out.begin(), out.end(),
                                       [&](const auto& s) { return s.style_id == style.style_id; });
        if (!known) out.push_back(style);
    };
    if (stored.primary_style) add(*stored.primary_style);
    for (const auto& warm : stored.warm_styles) add(warm);
    return out;
}

base::Result<::tavo::db::PooledConnection> StyledReadiness::connection(std::string_view failure) {
    // Without a pool the error is the caller's text alone; when the pool itself fails, that text
    // is added as context to the pool's own error.
    if (!services_.pool) return base::Error(std::string(failure));
    auto conn = services_.pool->get();
    if (!conn.ok()) return std::move(conn).error().context(std::string(failure));
    return conn;
}

base::Result<bool> StyledReadiness::is_styled_render_ready(const base::Uuid& asset_id,
                                                           const base::Uuid& style_id) {
    TAVO_TRY(auto conn, connection("Failed to get DB connection for styled wait"));
    TAVO_TRY(auto files, query::files::files_for_asset(*conn, asset_id));
    // False means that the records were read and none matched; a failed read leaves earlier as an
    // error.
    return has_styled_file(files, style_id);
}

base::Result<PersistedStyles> StyledReadiness::load_project_styles(const base::Uuid& project_id) {
    TAVO_TRY(auto conn, connection("Failed to get DB connection for persisted styles"));
    TAVO_TRY(auto stored, query::projects::select_project_styles(*conn, project_id));
    // An unknown project is a success with no styles, so callers can tell it from a failed read.
    if (!stored) return PersistedStyles{};
    return PersistedStyles{std::move(stored->primary_style), std::move(stored->warm_styles)};
}

std::optional<StyledRenderContext> StyledReadiness::check_producible(
    const base::Uuid& project_id, const data::PreEditStyle& style,
    const std::vector<data::File>& files) {
    const auto style_text = style.style_id.to_hyphenated();
    // The in-memory lookup comes before the file and database work, so a style in back-off costs
    // neither.
    if (backoff_.failed_recently(style.style_id)) {
        TAVO_DEBUG(kServiceTarget,
                   "Styled request not producible: model for style {} failed to load recently",
                   style_text);
        return std::nullopt;
    }
    auto loader = models_.loader();
    if (!loader) {
        TAVO_DEBUG(kServiceTarget, "Styled request not producible: no edit model loader yet");
        return std::nullopt;
    }
    auto raw = first_readable_raw_file(files);
    if (!raw) {
        TAVO_DEBUG(kServiceTarget, "Styled request not producible: no readable RAW file");
        return std::nullopt;
    }
    PersistedStyles stored;
    // A failed read does not end the check: `stored` stays empty, and the style can still pass if
    // the loader has a source for it.
    if (auto loaded = load_project_styles(project_id); loaded.ok()) {
        stored = std::move(*loaded);
    } else {
        TAVO_WARN(kServiceTarget, "Failed to load persisted styles for project {}: {}",
                  project_id.to_hyphenated(), loaded.error().chain());
    }
    // The project's own reference wins, so that the model it pins is the one rendered.
    std::optional<data::PreEditStyle> configured;
    if (stored.primary_style && stored.primary_style->style_id == style.style_id) {
        configured = stored.primary_style;
    } else {
        for (const auto& warm : stored.warm_styles) {
            if (warm.style_id == style.style_id) {
                configured = warm;
                break;
            }
        }
    }
    if (configured) return StyledRenderContext{std::move(loader), *configured, std::move(*raw)};
    // `loader` is moved from only in the branch above, which returns, so it is still set here.
    if (loader->has_model_source(style)) {
        return StyledRenderContext{std::move(loader), style, std::move(*raw)};
    }
    TAVO_DEBUG(kServiceTarget,
               "Styled request not producible: style {} not configured for project {} and not "
               "otherwise resolvable",
               style_text, project_id.to_hyphenated());
    return std::nullopt;
}

}  // namespace tavo::engine::scan::project::pre_edit
