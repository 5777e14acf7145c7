#pragma once
// A project of generated DNG "RAW" photos in a temporary database, a generated packed style
// on the real ONNX Runtime with the levelling and cluster-embedding models, and the stand-in
// DNG converter: what a tentative pre-edit of the project's photos needs, shared by the
// tests and the benchmark.

#include <filesystem>
#include <memory>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::ml {
class OnnxModelSlot;
}

namespace tavo::engine::scan::project::pre_edit::testing {

class TentativeFixture {
  public:
    // Photos uid(10), uid(11), ... of project uid(1), each a RAW row in `files`; past
    // uid(255), ids of their own (asset(n)).
    explicit TentativeFixture(int photos, std::size_t blocking_threads = 4);
    ~TentativeFixture();

    // A fresh pass state of style uid(20) over every photo of the project.
    [[nodiscard]] std::shared_ptr<ProjectPreEditState> state();

    [[nodiscard]] base::Uuid asset(int n) const;  // n from 0
    [[nodiscard]] std::filesystem::path raw(int n) const;
    [[nodiscard]] std::filesystem::path sidecar(int n) const;
    [[nodiscard]] const std::filesystem::path& workspace() const { return workspace_; }
    [[nodiscard]] const std::shared_ptr<ml::OnnxModelSlot>& cluster() const { return cluster_; }
    [[nodiscard]] const std::shared_ptr<const ml::EditModel>& model() const { return model_; }
    [[nodiscard]] query::testing::TestDb& db() { return db_; }
    [[nodiscard]] const std::vector<data::AssetGroup>& groups() const { return groups_; }

  private:
    base::testing::TempDir dir_;
    query::testing::TestDb db_;
    ml::testing::ModelRoots roots_;
    std::filesystem::path workspace_;
    scan::EngineSettings env_;
    std::shared_ptr<base::BlockingPool> blocking_;
    std::shared_ptr<const ml::EditModel> model_;
    std::shared_ptr<ml::OnnxModelSlot> cluster_;
    std::shared_ptr<IntermediateDngCells> cells_;
    std::vector<data::AssetGroup> groups_;
};

}  // namespace tavo::engine::scan::project::pre_edit::testing
