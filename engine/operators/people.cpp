// The people operator: reads of a project's persons and their faces, and renames.

#include <fmt/format.h>

#include <vector>

#include "base/log.hpp"
#include "engine/db/project_store.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "query/people.hpp"

namespace tavo::engine::operators {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::people";

// The error of a person lookup: 404 when the person has no face in the project; a
// database that cannot be read carries no status, so the client sees a server error
// rather than a person that seems to be gone.
base::Error person_lookup_failed(base::Error cause, const base::Uuid& person_id) {
    // The lookup reports a missing row only through its message text, so the text decides between
    // 404 and no status. It has to be read before the next statement moves the cause away.
    const bool missing = cause.message() == query::people::kRecordNotFound;
    auto error = std::move(cause).context(
        fmt::format("Could not find person with id {}", person_id.to_hyphenated()));
    if (missing) return std::move(error).with_status(404);
    return error;
}

}  // namespace

// The id may be a project's or a photo's: people_for_asset passes an asset id through the same
// lookup. The connection belongs to the caller and is held until its operation returns.
base::Result<::tavo::db::PooledConnection> PeopleOperator::conn_for(const base::Uuid& id) const {
    base::log::Span span(base::log::Level::Debug, kTarget, "conn_for",
                         {{"id", id.to_hyphenated()}});
    auto conn = engine::db::db_conn_for_project(*registry_, id);
    if (!conn.ok()) {
        return std::move(conn).error().context("Failed to get DB connection in people operator");
    }
    return conn;
}

base::Result<std::vector<PeopleOperator::PersonWithCount>> PeopleOperator::all_with_counts(
    const base::Uuid& project_id) const {
    base::log::Span span(base::log::Level::Info, kTarget, "all_with_counts",
                         {{"project_id", project_id.to_hyphenated()}});
    // A failed connection returns here with the text conn_for gave it; "Couldn't fetch people" is
    // added only to a failure of the query itself.
    TAVO_TRY(auto conn, conn_for(project_id));
    return query::people::all_with_counts(*conn, project_id).context("Couldn't fetch people");
}

base::Result<PeopleOperator::Person> PeopleOperator::get(const base::Uuid& project_id,
                                                         const base::Uuid& person_id) const {
    TAVO_TRY(auto conn, conn_for(project_id));
    auto person = query::people::get(*conn, project_id, person_id);
    if (!person.ok()) return person_lookup_failed(std::move(person).error(), person_id);
    return person;
}

base::Result<PeopleOperator::PersonWithCount> PeopleOperator::get_with_count(
    const base::Uuid& project_id, const base::Uuid& person_id) const {
    TAVO_TRY(auto conn, conn_for(project_id));
    // Two layers come back: the Result fails when the query does, and the optional inside it is
    // empty when no row matched.
    auto person = query::people::get_with_count(*conn, project_id, person_id);
    if (!person.ok()) return person_lookup_failed(std::move(person).error(), person_id);
    if (!person->has_value()) {
        // An empty optional carries no error, so one is made with the text person_lookup_failed
        // compares against. That gives the caller the same 404 as get.
        return person_lookup_failed(base::Error(std::string(query::people::kRecordNotFound)),
                                    person_id);
    }
    // The first star opens the Result, the second the optional; both were checked above.
    return std::move(**person);
}

base::Result<std::vector<data::Face>> PeopleOperator::faces_for_person(
    const base::Uuid& project_id, const base::Uuid& person_id) const {
    TAVO_TRY(auto conn, conn_for(project_id));
    // The person is not looked up first, so an unknown id is not turned into a 404 here, unlike in
    // get.
    return query::people::faces_for_person(*conn, project_id, person_id)
        .context(fmt::format("Couldn't fetch faces for person {}", person_id.to_hyphenated()));
}

base::Result<std::vector<PeopleOperator::PersonWithCount>> PeopleOperator::people_for_asset(
    const base::Uuid& asset_id) const {
    TAVO_TRY(auto conn, conn_for(asset_id));
    return query::people::people_for_asset(*conn, asset_id)
        .context(fmt::format("Couldn't fetch people for asset {}", asset_id.to_hyphenated()));
}

base::Result<PeopleOperator::Person> PeopleOperator::update(
    const base::Uuid& project_id, const data::PersonUpdate& update) const {
    base::log::Span span(base::log::Level::Info, kTarget, "update",
                         {{"project_id", project_id.to_hyphenated()}});
    TAVO_TRY(auto conn, conn_for(project_id));
    // A packaged project is refused before the person is looked up.
    TAVO_TRY_VOID(engine::db::load_writable_project(*conn, project_id));
    // The write below takes no project id, so this lookup is what ties the person to the project.
    // Without it, a request naming project A could rename a person whose faces are all in project
    // B.
    if (auto person = query::people::get(*conn, project_id, update.id); !person.ok()) {
        return person_lookup_failed(std::move(person).error(), update.id);
    }
    auto stored = query::people::update(*conn, update.id, update.name);
    if (!stored.ok()) {
        auto error = std::move(stored).error();
        // The row can still go between the lookup above and the write or its read-back; that case
        // gets the same 404 as a person never found, and other failures get the general text
        // below.
        if (error.message() == query::people::kRecordNotFound) {
            return person_lookup_failed(std::move(error), update.id);
        }
        return std::move(error).context("Failed to update person");
    }
    return stored;
}

}  // namespace tavo::engine::operators
