#pragma once
// The faces operator: one face by id, and the face preview, a square crop of the face cut
// from its photo's preview and kept in the face crop cache.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "db/pool.hpp"
#include "engine/cache/face_crop_cache.hpp"
#include "engine/operators/projects.hpp"

namespace tavo::query::faces {
struct ProjectFaces;
struct WalkKinds;
}  // namespace tavo::query::faces

namespace tavo::engine::operators {

class FacesOperator {
  public:
    // Crops come from the process-wide caches, their file work runs on `blocking`.
    explicit FacesOperator(Registry registry,
                           std::shared_ptr<base::BlockingPool> blocking = nullptr);
    // The same with caches of the caller's own.
    FacesOperator(Registry registry, std::shared_ptr<base::BlockingPool> blocking,
                  cache::FaceCropSources crops);

    [[nodiscard]] const Registry& registry() const { return registry_; }

    // A connection to the database that holds `id` (a main or a package database). Fails
    // with "Failed to get DB connection in faces operator" over the cause.
    [[nodiscard]] base::Result<::tavo::db::PooledConnection> conn_for(const base::Uuid& id) const;

    // The face with that id. Errors: those of conn_for; 404 "Could not find face with id
    // {}" over the query's error when there is no such face or the query fails.
    [[nodiscard]] base::Result<data::Face> get(const base::Uuid& face_id) const;

    // The face's crop, a square JPEG, upright. Before any crop: the errors of `get`, 404
    // "Failed to load asset for face {}" and 404 "Face {} not found in project {}" when the
    // face's photo is in another project. Then, without status: "Failed to load preview
    // JPEG for face crop", "Failed to crop face from preview", the encoder's error and
    // "Failed to check display face status"; a failed crop is not cached.
    boost::asio::awaitable<base::Result<cache::JpegBytes>> preview(base::Uuid project_id,
                                                                   base::Uuid face_id) const;

    // ---- lookups of faces and their assessments (faces_query.cpp)

    // The faces of one photo, in the database's order: "Couldn't fetch faces for asset {}".
    [[nodiscard]] base::Result<std::vector<data::Face>> faces(const base::Uuid& asset_id) const;
    // The faces of many photos of one project, read on the project's connection, 200 photos
    // to a statement; within each photo in the same order as `faces`. Errors: those of
    // conn_for; "Couldn't fetch faces for {n} photos of project {}" over the cause.
    [[nodiscard]] base::Result<std::vector<data::Face>> faces_of_assets(
        const base::Uuid& project_id, std::span<const base::Uuid> asset_ids) const;
    // The stored assessments of the listed faces, the rows that exist in the database's
    // order, 200 faces to a statement; the connection is that of the first face. Errors:
    // "Could not retrieve {kind} assessment for faces {ids}" over the cause.
    [[nodiscard]] base::Result<std::vector<data::EyeAssessment>> eye_assessments(
        std::span<const data::Face> faces) const;
    [[nodiscard]] base::Result<std::vector<data::FocusAssessment>> focus_assessments(
        std::span<const data::Face> faces) const;
    [[nodiscard]] base::Result<std::vector<data::MouthAssessment>> mouth_assessments(
        std::span<const data::Face> faces) const;
    [[nodiscard]] base::Result<std::vector<data::LookingDownAssessment>> looking_down_assessments(
        std::span<const data::Face> faces) const;
    [[nodiscard]] base::Result<std::vector<data::MainSubjectAssessment>> main_subject_assessments(
        std::span<const data::Face> faces) const;

    // The project's faces and the rows of the asked kinds for its foreground faces, read by
    // one statement that walks the project's faces once (query::faces::walk_project_faces)
    // on the project's connection: what a listing of the whole project asks. Errors: those of
    // conn_for; "Could not retrieve faces and assessments for the faces of project {}" over the
    // cause.
    [[nodiscard]] base::Result<query::faces::ProjectFaces> walk_of_project(
        const base::Uuid& project_id, query::faces::WalkKinds kinds) const;

  private:
    Registry registry_;
    std::shared_ptr<base::BlockingPool> blocking_;
    cache::FaceCropSources crops_;
};

}  // namespace tavo::engine::operators
