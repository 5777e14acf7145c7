#pragma once
// Shared helpers of the tracing tests: temp folders, whole-file reads and gunzip.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/tests/gunzip.hpp"
#include "base/tests/temp_dir.hpp"

namespace tavo::engine::util::tracing::testing {

using TempDir = ::tavo::base::testing::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The decompressed content of a gzip file; throws when the file is not complete gzip.
inline std::string gunzip(const std::filesystem::path& path) {
    auto out = ::tavo::base::testing::gunzip(read_file(path));
    if (!out) throw std::runtime_error("incomplete gzip stream in " + path.string());
    return *std::move(out);
}

}  // namespace tavo::engine::util::tracing::testing
