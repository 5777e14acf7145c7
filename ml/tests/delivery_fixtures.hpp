#pragma once
// Shared pieces of the model-delivery tests: a fresh folder per test, files with known
// digests, and components pointing at them.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "ml/model_delivery/verifier.hpp"

namespace tavo::ml::model_delivery::testing {

inline std::string sha256_hex(const std::string& bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return hex_digest(sha.finish());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Component component_for(const std::string& id, const std::string& bytes,
                               const std::string& path = "") {
    return Component{id, path.empty() ? "models/" + id : path, sha256_hex(bytes), bytes.size()};
}

// A fresh folder per test, unique even when suites run side by side.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_.emplace("delivery");
        dir_ = temp_->path();
    }
    void TearDown() override { temp_.reset(); }
    std::optional<::tavo::base::testing::TempDir> temp_;
    std::filesystem::path dir_;
};

}  // namespace tavo::ml::model_delivery::testing
