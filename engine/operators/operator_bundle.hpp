#pragma once
// The operators of the photo domains (projects, assets, faces, ingest, people), built
// once at start-up and shared by the route groups through one immutable bundle. Each
// operator owns what its domain needs; its operations join here with the domain's
// handlers.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "base/concurrency/broadcast.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "data/person_update.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/ingest/ingest_operator.hpp"
#include "engine/operators/assets.hpp"
#include "engine/operators/faces.hpp"
#include "engine/operators/projects.hpp"
#include "engine/package/session.hpp"
#include "engine/scan/scanner/scanner.hpp"
#include "engine/sse/notifier.hpp"
#include "query/people.hpp"
#include "query/projects.hpp"

namespace tavo::engine::operators {

// The sending side of the engine's event stream, as the route groups hand it on.
using EventSender = base::broadcast::Sender<sse::SseEvent>;

// The people operator: the persons of a project, their faces, and renaming a person. Every
// operation takes its own connection from the database that holds the id it is given (the
// project, or the photo for people_for_asset): "Failed to get DB connection in people
// operator" over the cause. Ids in error texts are hyphenated. (people.cpp)
class PeopleOperator {
  public:
    using Person = query::people::Person;
    using PersonWithCount = query::people::PersonWithCount;

    explicit PeopleOperator(Registry registry) : registry_(std::move(registry)) {}
    [[nodiscard]] const Registry& registry() const { return registry_; }

    // Every person with a face in the project, with its number of faces there, in the
    // database's order: "Couldn't fetch people".
    [[nodiscard]] base::Result<std::vector<PersonWithCount>> all_with_counts(
        const base::Uuid& project_id) const;
    // The person when it has a face in the project: else 404 "Could not find person with id
    // {}" over the lookup's error; the same text without a status when the database could
    // not be read.
    [[nodiscard]] base::Result<Person> get(const base::Uuid& project_id,
                                           const base::Uuid& person_id) const;
    // The same with the person's number of faces in the project.
    [[nodiscard]] base::Result<PersonWithCount> get_with_count(const base::Uuid& project_id,
                                                               const base::Uuid& person_id) const;
    // The person's faces in the project (none for a person of another project), in the
    // database's order: "Couldn't fetch faces for person {}".
    [[nodiscard]] base::Result<std::vector<data::Face>> faces_for_person(
        const base::Uuid& project_id, const base::Uuid& person_id) const;
    // The persons with faces on one photo, each with its number of faces there, in the
    // database's order: "Couldn't fetch people for asset {}".
    [[nodiscard]] base::Result<std::vector<PersonWithCount>> people_for_asset(
        const base::Uuid& asset_id) const;
    // Renames the person (a name left out changes nothing) and returns its row as stored.
    // Refused, before anything is looked up or written: a project of a read-only package
    // (409); then a person without a face in the project (404 "Could not find person with
    // id {}", as get). A failed write or read-back: "Failed to update person" (404 "Could
    // not find person with id {}" when the row has gone).
    [[nodiscard]] base::Result<Person> update(const base::Uuid& project_id,
                                              const data::PersonUpdate& update) const;

  private:
    [[nodiscard]] base::Result<::tavo::db::PooledConnection> conn_for(const base::Uuid& id) const;

    Registry registry_;
};

// The ingest operator lives with the import code it drives (engine/ingest/).
using ingest::IngestOperator;

struct OperatorBundle;

// Each slot empty at first; filling one again replaces (and releases) the earlier handle.
struct OperatorBundleBuilder {
    std::shared_ptr<ProjectsOperator> project;
    std::shared_ptr<AssetsOperator> assets;
    std::shared_ptr<FacesOperator> faces;
    std::shared_ptr<IngestOperator> ingest;
    std::shared_ptr<PeopleOperator> people;
};

struct OperatorBundle {
    std::shared_ptr<ProjectsOperator> project;
    std::shared_ptr<AssetsOperator> assets;
    std::shared_ptr<FacesOperator> faces;
    std::shared_ptr<IngestOperator> ingest;
    std::shared_ptr<PeopleOperator> people;

    // Moves the five handles over. A forgotten slot is a programming error of start-up:
    // the first empty one, in the order above, fails with "{Name} Operator not set for
    // Operator bundle".
    static base::Result<OperatorBundle> build(OperatorBundleBuilder builder);
};

}  // namespace tavo::engine::operators
