#pragma once
// Temporary model roots holding the generated test model under registered model names,
// in the obfuscated form model files are stored in.

#include <filesystem>
#include <string_view>

#include "ml/model_files.hpp"

namespace tavo::ml::testing {

class ModelRoots {
  public:
    ModelRoots();
    ~ModelRoots();
    ModelRoots(const ModelRoots&) = delete;
    ModelRoots& operator=(const ModelRoots&) = delete;

    [[nodiscard]] ModelDirs dirs() const;
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // Writes the test model as `name`'s file in the root its delivery names.
    std::filesystem::path add(std::string_view name) const;
    // Writes raw bytes as `name`'s file, obfuscated or not.
    std::filesystem::path add_bytes(std::string_view name, const std::vector<std::uint8_t>& bytes,
                                    bool obfuscated = true) const;
    // The seven eager models, and face_embedding_v2 when asked.
    void add_engine_models(bool face_embedding) const;

  private:
    std::filesystem::path root_;
};

}  // namespace tavo::ml::testing
