/*
 * Builds a temporary directory tree with two folders, user-data and binary, fills it with model
 * files under their registered names and deletes the tree when the fixture dies. Adding a model
 * always ends in add_bytes, which looks the name up in the registry and picks the folder from the
 * model's delivery. dirs() hands the same two folders to the code under test, so a file added here
 * is where that code is told to look.
 */
#include "ml/tests/model_fixtures.hpp"

#include <fstream>
#include <stdexcept>

#include "base/uuid.hpp"
#include "ml/inference_engine.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml::testing {
namespace fs = std::filesystem;

ModelRoots::ModelRoots()
    : root_(fs::temp_directory_path() / ("ml-models-" + base::Uuid::new_v4().to_simple())) {
    fs::create_directories(root_ / "user-data");
    fs::create_directories(root_ / "binary");
}

ModelRoots::~ModelRoots() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the test binary.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

ModelDirs ModelRoots::dirs() const {
    return ModelDirs{std::nullopt, root_ / "user-data", root_ / "binary", std::nullopt};
}

fs::path ModelRoots::add_bytes(std::string_view name, const std::vector<std::uint8_t>& bytes,
                               bool obfuscated) const {
    const AiModel* model = ai_model(name);
    // A name the registry does not know has neither a delivery nor a file name, so it is refused
    // before anything is written.
    if (model == nullptr) throw std::invalid_argument(std::string(name));
    const auto dir =
        model->delivery == ModelDelivery::Downloaded ? dirs().user_data_dir : dirs().binary_dir;
    const auto path = dir / model_file_name(*model);
    if (obfuscated) {
        xor_stream::testing::write_obfuscated(path, bytes);
    } else {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    return path;
}

fs::path ModelRoots::add(std::string_view name) const {
    return add_bytes(name, xor_stream::testing::read_file(TAVO_ADD_RELU_MODEL));
}

void ModelRoots::add_engine_models(bool face_embedding) const {
    for (auto name : kEagerModels) add(name);
    if (face_embedding) add(kFaceEmbeddingV2);
}

}  // namespace tavo::ml::testing
