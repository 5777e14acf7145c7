/*
 * Helpers for the config tests that read a file whole and count a directory's direct entries.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"

namespace tavo::config::testing {

using TempDir = ::tavo::base::testing::TempDir;

inline std::string read_text(const std::filesystem::path& p) {
    // Binary mode keeps line endings as stored; a file that cannot be opened reads as empty.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::size_t entry_count(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace tavo::config::testing
