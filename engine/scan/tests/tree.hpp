#pragma once
// Folder trees built on disk for the walk and scan tests and benchmarks.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tavo::engine::scan::testing {

// Writes a file of `size` bytes, creating its folders.
void write_file(const std::filesystem::path& path, std::size_t size = 1);

// A shoot as cameras and editors leave it: `folders` card folders under `root`, each with
// `photos` photos as RAW + JPEG + sidecar, plus a film and a hidden companion file per
// folder. Returns the number of files written.
std::size_t write_shoot(const std::filesystem::path& root, std::size_t folders, std::size_t photos);

// The paths a walk sent, sorted, relative to `root`.
std::vector<std::string> relative_sorted(const std::filesystem::path& root,
                                         const std::vector<std::filesystem::path>& paths);

}  // namespace tavo::engine::scan::testing
