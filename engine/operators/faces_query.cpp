// The faces operator's reads of faces and of their assessments.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "base/log.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "query/faces.hpp"
#include "query/people.hpp"

namespace tavo::engine::operators {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::faces";

// Keeps the order and any duplicates, so the first id is that of the first face; the choice of
// connection relies on this.
std::vector<base::Uuid> ids_of(std::span<const data::Face> faces) {
    std::vector<base::Uuid> ids;
    ids.reserve(faces.size());
    for (const auto& f : faces) ids.push_back(f.id);
    return ids;
}

// Runs one assessment read over the faces on the connection of the first face (the main
// database when there is none). A failed read is answered 404 with the kind's message,
// which names the faces.
template <typename Read>
auto assessments(const FacesOperator& op, std::span<const data::Face> faces, std::string_view kind,
                 Read&& read)
    -> decltype(read(std::declval<::tavo::db::Connection&>(), std::span<const base::Uuid>())) {
    const auto ids = ids_of(faces);
    auto conn = [&]() -> base::Result<::tavo::db::PooledConnection> {
        // The first id decides the database for the whole list: for faces A and B the connection
        // is that of A, and B is read there too. Callers must therefore pass faces that live in
        // one database.
        if (!ids.empty()) return op.conn_for(ids.front());
        // An empty list offers no id to choose by, so the registry's own pool is used, and the
        // read below still runs, with an empty span.
        auto pooled = ::tavo::db::ConnectionPool(op.registry()->pool).get();
        if (!pooled.ok()) {
            return std::move(pooled)
                .error()
                .context("Failed to get a DB connection")
                .context("Failed to get DB connection");
        }
        return pooled;
    }();
    // A connection failure goes back as it is, without the kind's message or the 404, which are
    // kept for a failed read. `of_project` differs: it puts its message over both.
    if (!conn.ok()) return std::move(conn).error();
    // The first star opens the result, the second the pooled connection. The connection stays
    // checked out until this function returns.
    auto rows = read(**conn, std::span<const base::Uuid>(ids));
    if (!rows.ok()) {
        // Only a failure pays for the faces' text, which is long for a whole project.
        return std::move(rows)
            .error()
            .context(
                fmt::format("Could not retrieve {} for faces {}", kind, data::faces_debug(faces)))
            .with_status(404);
    }
    return rows;
}

// Runs one read of a whole project's faces or assessments on the project's connection.
template <typename Read>
auto of_project(const FacesOperator& op, const base::Uuid& project_id, std::string_view kind,
                Read&& read)
    -> decltype(read(std::declval<::tavo::db::Connection&>(), project_id)) {
    // A lambda, so that the text is formatted only on the failure paths that call it.
    const auto context = [&] {
        return fmt::format("Could not retrieve {} for the faces of project {}", kind,
                           project_id.to_hyphenated());
    };
    auto conn = op.conn_for(project_id);
    // The message goes on top of the cause. For a walk it reads "Could not retrieve faces and
    // assessments for the faces of project ..." over the error from `conn_for`.
    if (!conn.ok()) return std::move(conn).error().context(context());
    auto rows = read(**conn, project_id);
    if (!rows.ok()) return std::move(rows).error().context(context());
    return rows;
}

}  // namespace

base::Result<std::vector<data::Face>> FacesOperator::faces(const base::Uuid& asset_id) const {
    base::log::Span span(base::log::Level::Info, kTarget, "faces",
                         {{"id", asset_id.to_hyphenated()}});
    // The photo's id selects the database, so no project id is needed.
    TAVO_TRY(auto conn, conn_for(asset_id));
    return query::faces::faces(*conn, asset_id)
        .context(fmt::format("Couldn't fetch faces for asset {}", asset_id.to_hyphenated()));
}

base::Result<std::vector<data::Face>> FacesOperator::faces_of_assets(
    const base::Uuid& project_id, std::span<const base::Uuid> asset_ids) const {
    base::log::Span span(
        base::log::Level::Info, kTarget, "faces_of_assets",
        {{"project_id", project_id.to_hyphenated()}, {"count", std::to_string(asset_ids.size())}});
    // The project's id alone selects the database; the photo ids are not consulted for it, so they
    // must belong to that project's database.
    TAVO_TRY(auto conn, conn_for(project_id));
    // The message gives the number of photos instead of their ids, which keeps it short: 350 ids
    // give "faces for 350 photos of project ...".
    return query::faces::faces_for_assets(*conn, asset_ids)
        .context(fmt::format("Couldn't fetch faces for {} photos of project {}", asset_ids.size(),
                             project_id.to_hyphenated()));
}

// The five assessment readers differ only in the row query and the words for the kind. A further
// kind needs a query that takes a connection and a span of ids and returns a result.
base::Result<std::vector<data::EyeAssessment>> FacesOperator::eye_assessments(
    std::span<const data::Face> faces) const {
    return assessments(*this, faces, "eye assessment", query::faces::eye_assessment_rows);
}

base::Result<std::vector<data::FocusAssessment>> FacesOperator::focus_assessments(
    std::span<const data::Face> faces) const {
    return assessments(*this, faces, "focus assessment", query::faces::focus_assessment_rows);
}

base::Result<std::vector<data::MouthAssessment>> FacesOperator::mouth_assessments(
    std::span<const data::Face> faces) const {
    return assessments(*this, faces, "mouth assessment", query::faces::mouth_assessment_rows);
}

base::Result<std::vector<data::LookingDownAssessment>> FacesOperator::looking_down_assessments(
    std::span<const data::Face> faces) const {
    // The kind is pasted into the error text as written, here in the plural: "Could not retrieve
    // looking down assessments for faces ...".
    return assessments(*this, faces, "looking down assessments",
                       query::faces::looking_down_assessment_rows);
}

base::Result<std::vector<data::MainSubjectAssessment>> FacesOperator::main_subject_assessments(
    std::span<const data::Face> faces) const {
    // With this kind the error reads "Could not retrieve main subject for faces ...", so changing
    // the word changes the message callers see.
    return assessments(*this, faces, "main subject", query::faces::main_subject_assessment_rows);
}

base::Result<query::faces::ProjectFaces> FacesOperator::walk_of_project(
    const base::Uuid& project_id, query::faces::WalkKinds kinds) const {
    // The lambda fits the walk, which also takes the kinds, to the two arguments that `of_project`
    // passes. Capturing `kinds` by reference holds because the read is called before `of_project`
    // returns.
    return of_project(*this, project_id, "faces and assessments",
                      [&](::tavo::db::Connection& conn, const base::Uuid& id) {
                          return query::faces::walk_project_faces(conn, id, kinds);
                      });
}

}  // namespace tavo::engine::operators
