/*
 * Looks up faces in the database that holds them and produces their preview crops. A lookup takes
 * a connection chosen by the face's id and turns a missing row into a 404. A preview first runs a
 * lookup on the blocking pool that ties the face to the asked project, and only then turns to the
 * crop cache, handing it a coroutine that can cut the crop. The registry, the pool and the crop
 * sources are set at construction and shared by these steps.
 */
#include "engine/operators/faces.hpp"

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/db/engine_database.hpp"
#include "query/faces.hpp"
#include "query/people.hpp"

namespace tavo::engine::operators {

namespace {

using base::log::Level;
constexpr const char* kTarget = "tavo_revera_engin::operators::faces";

// The face row on `conn`; its absence or a failed query is 404.
base::Result<data::Face> load_face(::tavo::db::Connection& conn, const base::Uuid& face_id) {
    const auto not_found = fmt::format("Could not find face with id {}", face_id.to_hyphenated());
    auto face = query::faces::face_by_id(conn, face_id);
    if (!face.ok()) return std::move(face).error().context(not_found).with_status(404);
    if (!*face)
        return base::Error(std::string(query::faces::kRecordNotFound))
            .context(not_found)
            .with_status(404);
    return std::move(**face);
}

// What the preview lookup hands back from the pool to the coroutine; it is built only once the
// photo's project has been checked.
struct FaceOfProject {
    data::Face face;
    meta::AssetWithFiles asset;
};

}  // namespace

// `blocking` is copied, not moved, because `blocking.get()` is read in the same argument list and
// the order of evaluation is not fixed. The raw pointer stays valid because `blocking_` shares
// ownership of the pool.
FacesOperator::FacesOperator(Registry registry, std::shared_ptr<base::BlockingPool> blocking)
    : FacesOperator(std::move(registry), blocking,
                    cache::FaceCropSources{blocking.get(), &cache::AssetDataCache::shared(),
                                           &cache::FACE_CROP_CACHE()}) {}

// `crops` holds plain pointers, so the caller's caches and the pool named in it must outlive the
// operator.
FacesOperator::FacesOperator(Registry registry, std::shared_ptr<base::BlockingPool> blocking,
                             cache::FaceCropSources crops)
    : registry_(std::move(registry)), blocking_(std::move(blocking)), crops_(crops) {}

base::Result<::tavo::db::PooledConnection> FacesOperator::conn_for(const base::Uuid& id) const {
    base::log::Span span(Level::Info, kTarget, "conn_for");
    // A null registry is refused here, before the dereference below.
    if (!registry_) return base::Error("Failed to get DB connection in faces operator");
    auto conn = db::db_conn_for_project(*registry_, id);
    if (!conn.ok())
        return std::move(conn).error().context("Failed to get DB connection in faces operator");
    return conn;
}

base::Result<data::Face> FacesOperator::get(const base::Uuid& face_id) const {
    TAVO_TRY(auto conn, conn_for(face_id));
    return load_face(*conn, face_id);
}

boost::asio::awaitable<base::Result<cache::JpegBytes>> FacesOperator::preview(
    base::Uuid project_id, base::Uuid face_id) const {
    // Both pools are needed: the lookup runs on `blocking_`, the display-face check on the one in
    // `crops_`.
    if (!blocking_ || crops_.blocking == nullptr)
        co_return base::Error("Face previews are not available: no blocking pool");
    const auto face_text = face_id.to_hyphenated();
    const auto project_text = project_id.to_hyphenated();

    // 1. The face and its photo, checked against the project, before any crop.
    auto lookup = [this, project_id, face_id, face_text,
                   project_text]() -> base::Result<FaceOfProject> {
        base::log::Span span(Level::Info, kTarget, "preview",
                             {{"project_id", project_text}, {"face_id", face_text}});
        TAVO_TRY(auto conn, conn_for(face_id));
        TAVO_TRY(auto face, load_face(*conn, face_id));
        const auto asset_error = fmt::format("Failed to load asset for face {}", face_text);
        auto asset = cache::load_asset_with_files(*conn, face.asset_id);
        if (!asset.ok()) return std::move(asset).error().context(asset_error).with_status(404);
        if (!*asset)
            return base::Error(std::string(query::faces::kRecordNotFound))
                .context(asset_error)
                .with_status(404);
        // This comes last because the face row leads only to its photo, and it is the photo that
        // carries the project id.
        if ((*asset)->asset.project_id != project_id)
            return base::Error(
                fmt::format("Face {} not found in project {}", face_text, project_text), 404);
        return FaceOfProject{std::move(face), std::move(**asset)};
    };
    auto looking = base::run_blocking(*blocking_, std::move(lookup), "face preview lookup");
    auto found = co_await std::move(looking);
    if (!found.ok()) co_return std::move(found).error();

    // 2. The crop, from the cache or cut now; the display-face check picks its map.
    auto compute =
        [sources = crops_, registry = registry_, face = found->face,
         asset = found->asset]() -> boost::asio::awaitable<base::Result<cache::ComputedFaceCrop>> {
        // This coroutine works on copies of the face, the photo and the registry and does not use
        // `this`, so it needs neither the operator nor the calling frame when the cache runs it.
        auto cropping = cache::crop_face_from_preview(sources, asset, face,
                                                      "Failed to load preview JPEG for face crop");
        auto crop = co_await std::move(cropping);
        if (!crop.ok()) co_return std::move(crop).error();
        // Opens its own connection, as the lookup's was confined to the lookup. The registry is
        // not null by now, since `conn_for` succeeded earlier in the same preview.
        auto check = [registry, id = face.id]() -> base::Result<bool> {
            TAVO_TRY(auto conn, db::db_conn_for_project(*registry, id));
            return query::people::is_display_face(*conn, id);
        };
        auto checking = base::run_blocking(*sources.blocking, std::move(check), "display face");
        auto display = co_await std::move(checking);
        // A crop already cut is dropped when this check fails, because without the answer its map
        // is unknown.
        if (!display.ok())
            co_return std::move(display).error().context("Failed to check display face status");
        co_return cache::ComputedFaceCrop{std::move(*crop), *display};
    };
    // The key is the face id alone, without the project. The lookup must therefore stay ahead of
    // this call even for cached crops, or a face would be served under another project's id.
    auto getting = crops_.crops->get(face_id, std::move(compute));
    co_return co_await std::move(getting);
}

}  // namespace tavo::engine::operators
