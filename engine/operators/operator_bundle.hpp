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

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/operators/assets.hpp"
#include "engine/operators/faces.hpp"
#include "engine/operators/projects.hpp"
#include "engine/operators/scanner.hpp"
#include "engine/operators/styled_render.hpp"
#include "engine/package/session.hpp"
#include "query/people.hpp"
#include "query/projects.hpp"

namespace tavo::engine::operators {

class PeopleOperator {
  public:
    explicit PeopleOperator(Registry registry) : registry_(std::move(registry)) {}
    [[nodiscard]] const Registry& registry() const { return registry_; }

    // The persons with faces on one photo, each with its number of faces there, in the
    // database's order: "Couldn't fetch people for asset {}" (faces_query.cpp).
    [[nodiscard]] base::Result<std::vector<query::people::PersonWithCount>> people_for_asset(
        const base::Uuid& asset_id) const;

  private:
    Registry registry_;
};

class IngestOperator {
  public:
    IngestOperator(Registry registry, std::shared_ptr<Scanner> scanner)
        : registry_(std::move(registry)), scanner_(std::move(scanner)) {}
    [[nodiscard]] const Registry& registry() const { return registry_; }

  private:
    Registry registry_;
    std::shared_ptr<Scanner> scanner_;
    // The ingest domain's own table of running ingestions.
    std::mutex mu_;
    std::unordered_map<base::Uuid, std::shared_ptr<void>> running_;  // guarded by mu_
};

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
