#pragma once
// The ingest domain's service object: it lives as long as the engine, inside the operator
// bundle, and owns what imports share: the database registry, the scanner that picks up
// imported photos, and the table of ingestions and backups running per project.

#include <memory>

#include "engine/db/engine_database.hpp"
#include "engine/ingest/running_ingestions.hpp"

namespace tavo::engine::scan {
class Scanner;
}  // namespace tavo::engine::scan

namespace tavo::engine::ingest {

class IngestOperator {
  public:
    using Registry = std::shared_ptr<engine::db::EngineDatabase>;

    IngestOperator(Registry registry, std::shared_ptr<scan::Scanner> scanner)
        : registry_(std::move(registry)),
          scanner_(std::move(scanner)),
          running_(std::make_shared<RunningIngestions>()) {}

    [[nodiscard]] const Registry& registry() const { return registry_; }
    [[nodiscard]] const std::shared_ptr<scan::Scanner>& scanner() const { return scanner_; }
    // Shared with every ingestion task and backup the operator starts, which clear their
    // own parts of it when they end, possibly after a request that started them is gone.
    [[nodiscard]] const std::shared_ptr<RunningIngestions>& running() const { return running_; }

  private:
    Registry registry_;
    std::shared_ptr<scan::Scanner> scanner_;
    std::shared_ptr<RunningIngestions> running_;
};

}  // namespace tavo::engine::ingest
