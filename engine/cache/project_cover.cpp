/*
 * Serves a project's cover JPEG: a stored file if it can be read, else one rendered from a photo
 * chosen among the project's assets. `select_cover_asset` makes the choice from loaded rows alone,
 * without database or disk, and flags whether it was strict. `project_cover` runs the steps in
 * order and uses that flag, with the project's status, to decide whether the render may be stored.
 * Storing matters because a stored cover ends later requests before any selection takes place.
 */
#include "engine/cache/project_cover.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "image/asset_jpeg.hpp"
#include "image/scale_and_rotate.hpp"
#include "query/assets.hpp"
#include "query/projects.hpp"
#include "query/scenes.hpp"

namespace tavo::engine::cache {

namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::projects";

// Goes by the rotation code alone, not by width and height: codes 1 and 3 count, and a photo
// without a rotation does not.
bool is_landscape(const data::Asset& asset) {
    if (!asset.rotation) return false;
    const auto code = asset.rotation->code();
    return code == 1 || code == 3;
}

std::string display(const data::Asset& asset) {
    return fmt::format("{} ({})", asset.path, asset.id);
}

}  // namespace

// Tries ever weaker criteria: landscape photos with a known scene context, then the largest scene
// of landscape photos, then the first landscape photo, then the first photo. Only the first
// criterion yields a strict choice, and only an empty `assets` yields nothing.
std::optional<CoverChoice> select_cover_asset(std::span<const data::Asset> assets,
                                              std::span<const data::Scene> scenes) {
    // Both maps point into the caller's spans, which must stay unchanged during the call.
    // `emplace` keeps the first asset of a repeated id, unlike the assignment used for scenes
    // below.
    std::unordered_map<base::Uuid, const data::Asset*> by_id;
    for (const auto& a : assets) by_id.emplace(a.id, &a);
    // When an asset has several scene rows, the last one loaded counts.
    std::unordered_map<base::Uuid, const data::Scene*> scene_of;
    for (const auto& s : scenes) scene_of[s.asset_id] = &s;
    auto rank = [&](const data::Asset* a) {
        auto it = scene_of.find(a->id);
        // A photo without a scene row or without a rank gets the largest value and so sorts behind
        // lower ranks.
        if (it == scene_of.end() || !it->second->distill_rank)
            return std::numeric_limits<std::int32_t>::max();
        return *it->second->distill_rank;
    };
    // Needs at least one candidate, as `front` on an empty vector is undefined; both callers make
    // sure of it. The lowest rank wins and the stable sort leaves ties in their incoming order:
    // with ranks 5, none, 2, 2 the first of the two 2s is taken.
    auto best = [&](std::vector<const data::Asset*> candidates) {
        std::stable_sort(
            candidates.begin(), candidates.end(),
            [&](const data::Asset* a, const data::Asset* b) { return rank(a) < rank(b); });
        return candidates.front();
    };

    std::vector<const data::Asset*> group_shots;
    for (const auto& a : assets) {
        auto it = scene_of.find(a.id);
        if (is_landscape(a) && it != scene_of.end() &&
            it->second->context_type != data::ContextType::Unknown)
            group_shots.push_back(&a);
    }
    if (!group_shots.empty()) return CoverChoice{*best(std::move(group_shots)), true};

    // Groups are built from the scene rows themselves, not from `scene_of`, so a photo with rows
    // in two scenes counts in both. Rows whose asset was not passed in, or is not landscape, are
    // skipped.
    std::vector<std::pair<std::int32_t, std::vector<const data::Asset*>>> groups;
    for (const auto& s : scenes) {
        auto it = by_id.find(s.asset_id);
        if (it == by_id.end() || !is_landscape(*it->second)) continue;
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& g) { return g.first == s.scene_id; });
        if (group == groups.end()) {
            groups.push_back({s.scene_id, {}});
            group = std::prev(groups.end());
        }
        group->second.push_back(it->second);
    }
    if (!groups.empty()) {
        auto largest = groups.begin();
        for (auto g = groups.begin(); g != groups.end(); ++g) {
            // Size decides first, then the higher scene id, so the result does not depend on row
            // order: with scene 4 and scene 9 holding three photos each and scene 2 holding one,
            // scene 9 wins.
            if (g->second.size() > largest->second.size() ||
                (g->second.size() == largest->second.size() && g->first > largest->first))
                largest = g;
        }
        return CoverChoice{*best(largest->second), false};
    }

    for (const auto& a : assets)
        if (is_landscape(a)) return CoverChoice{a, false};
    if (!assets.empty()) return CoverChoice{assets.front(), false};
    return std::nullopt;
}

// `cover_cache` may be null. The lookup then counts as a miss, so each request renders the cover
// anew, and a failed store is only logged. The database is dereferenced without a check and must
// be set.
ProjectCovers::ProjectCovers(std::shared_ptr<const db::EngineDatabase> database,
                             std::shared_ptr<DiskPreviewCache> cover_cache,
                             base::BlockingPool& blocking)
    : m_database(std::move(database)),
      m_cover_cache(std::move(cover_cache)),
      m_blocking(blocking) {}

std::filesystem::path project_cover_file(const std::filesystem::path& cover_folder,
                                         const base::Uuid& project_id) {
    return cover_folder / fmt::format("{}.jpg", project_id.to_hyphenated());
}

base::Result<std::filesystem::path> project_cover_cache(const DiskPreviewCache* cover_cache,
                                                        const base::Uuid& project_id) {
    if (cover_cache == nullptr) return base::Error("Cover cache is not available");
    return project_cover_file(cover_cache->folder(), project_id);
}

base::Result<std::filesystem::path> ProjectCovers::project_cover_cache(
    const base::Uuid& project_id) const {
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return cache::project_cover_cache(m_cover_cache.get(), project_id);
}

base::Result<std::vector<data::File>> ProjectCovers::fetch_asset_files(
    const data::Asset& asset) const {
    // A connection error keeps its own status, while a failed file query below is turned into 404.
    auto conn = db::db_conn_for_project(*m_database, asset.project_id);
    if (!conn.ok())
        return std::move(conn).error().context("Failed to get DB connection in project operator");
    const base::Uuid ids[] = {asset.id};
    auto files = query::assets::files_for_asset_ids_chunked(**conn, ids);
    if (!files.ok())
        return std::move(files)
            .error()
            .context(fmt::format("Failed to fetch files for asset {}", display(asset)))
            .with_status(404);
    return std::move(*files);
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> ProjectCovers::project_cover(
    base::Uuid project_id) {
    const auto hyphenated = project_id.to_hyphenated();

    // 1. A stored cover is served as it is, without looking at the project again.
    {
        auto path = project_cover_cache(project_id);
        base::Result<std::vector<std::uint8_t>> cached = base::Error("no cover path");
        if (path.ok()) {
            // The path is captured by value, so the job on the pool does not depend on this
            // block's locals.
            auto job = [p = *path]() { return image::read_whole_file(p); };
            cached = co_await base::run_blocking(m_blocking, std::move(job), "read cover");
        } else {
            cached = std::move(path).error();
        }
        // Whatever the reason for a failed read, be it a missing cache, a missing file or a read
        // error, it counts as a miss and the cover is rendered.
        if (cached.ok()) {
            TAVO_DEBUG(kTarget,
                       "Project cover is cached for project {}, skipping cover image selection.",
                       hyphenated);
            co_return std::move(*cached);
        }
        TAVO_DEBUG(kTarget, "Project cover cache miss for project {}, error: {}", hyphenated,
                   cached.error().message());
    }

    // 2, 3. The project's photos and their scene rows.
    std::vector<data::Asset> assets;
    std::vector<data::Scene> scenes;
    {
        // Each connection lives in a block of its own that ends before the next `co_await`, so
        // none is held while a photo is loaded or rendered.
        auto conn = db::db_conn_for_project(*m_database, project_id);
        if (!conn.ok())
            co_return std::move(conn).error().context(
                "Failed to get DB connection in project operator");
        auto loaded = query::assets::assets_of_project(**conn, project_id);
        if (!loaded.ok())
            co_return std::move(loaded).error().context(fmt::format(
                "Failed to get assets while picking cover asset for project {}", project_id));
        assets = std::move(*loaded);
    }
    {
        std::vector<base::Uuid> ids;
        ids.reserve(assets.size());
        for (const auto& a : assets) ids.push_back(a.id);
        auto conn = db::db_conn_for_project(*m_database, project_id);
        if (!conn.ok())
            co_return std::move(conn).error().context(
                "Failed to get DB connection in project operator");
        auto loaded = query::scenes::scenes_for_assets(**conn, ids);
        if (!loaded.ok())
            co_return std::move(loaded).error().context(fmt::format(
                "Failed to get scenes while picking cover asset for project {}", project_id));
        scenes = std::move(*loaded);
    }

    // 4, 5. The choice, final: no other candidate is tried after it.
    auto choice = select_cover_asset(assets, scenes);
    // Happens only when the project has no assets, since the selection falls back to the first
    // one.
    if (!choice)
        co_return base::Error(fmt::format("Failed to find a cover for project {}", hyphenated),
                              404);
    auto files = fetch_asset_files(choice->asset);
    if (!files.ok()) co_return std::move(files).error();

    // 6, 7. Load and render.
    const data::AssetGroup group{choice->asset};
    auto file_set = image::JpegFileSet::unstyled_files(group, *files);
    auto loading = image::load_jpeg_data(m_blocking, std::move(file_set));
    auto jpeg = co_await std::move(loading);
    // A photo that cannot be loaded answers 404, one that loads but cannot be rendered answers 422
    // below.
    if (!jpeg.ok())
        co_return std::move(jpeg)
            .error()
            .context(fmt::format("Failed to load cover image for project {} from asset {}",
                                 hyphenated, display(choice->asset)))
            .with_status(404);
    // A photo without a rotation is rendered with code 0.
    const int rotation = choice->asset.rotation ? choice->asset.rotation->code() : 0;
    auto rendering = image::scale_and_rotate_jpeg(m_blocking, std::move(*jpeg), kCoverMinSize,
                                                  rotation, kCoverQuality);
    auto cover = co_await std::move(rendering);
    if (!cover.ok())
        co_return std::move(cover)
            .error()
            .context(
                fmt::format("Failed scale and rotate to cover image for project {} from asset {}",
                            hyphenated, display(choice->asset)))
            .with_status(422);

    // 8. Store only a final choice: a strict landscape group shot, or any choice once the
    // project's scan is complete.
    bool complete = false;
    {
        auto conn = db::db_conn_for_project(*m_database, project_id);
        if (!conn.ok())
            co_return std::move(conn).error().context(
                "Failed to get DB connection in project operator");
        auto row = query::projects::select_project_by_id(**conn, project_id);
        // A failed query or a missing row leaves the project counted as incomplete; the cover is
        // still returned, just not stored.
        complete =
            row.ok() && *row && (*row)->project.status == data::ProjectStatus::COMPLETE.to_i32();
    }
    // While the scan is incomplete, later photos could change a fallback choice, and a stored file
    // would hide that, because step 1 never selects again. So a fallback is returned unstored and
    // chosen afresh next time, a strict choice is stored at once, and a complete project stores
    // either.
    if (!complete && !(is_landscape(choice->asset) && choice->strict)) {
        TAVO_DEBUG(kTarget,
                   "Not caching cover for project {}: selected asset is not a landscape groupshot "
                   "from strict match and project scan is not complete",
                   hyphenated);
        co_return std::move(*cover);
    }

    // 9. Storing never fails the request.
    base::Result<void> stored = base::Error("Cover cache is not available");
    // Each branch below replaces the initial error, which therefore remains only when there is no
    // cache.
    if (m_cover_cache) {
        auto path = project_cover_cache(project_id);
        if (!path.ok()) {
            stored = std::move(path).error();
        } else if (!base::is_valid_utf8(path->native())) {
            // The writer receives the path as a plain string, so one that is not valid UTF-8 is
            // refused before the call.
            stored =
                base::Error::format("Failed to convert cache path '{}' to string", path->string());
        } else {
            // The cover is not moved here, as it is still the response whether or not the write
            // succeeds.
            auto writing = m_cover_cache->write_image(m_blocking, path->native(), *cover,
                                                      choice->asset.path, *m_database);
            stored = co_await std::move(writing);
        }
    }
    if (!stored.ok())
        TAVO_WARN(kTarget, "Failed to cache cover image for project {}, error: {}", hyphenated,
                  stored.error().message());
    co_return std::move(*cover);
}

}  // namespace tavo::engine::cache
