#pragma once
// What the end-to-end tests of edit inference and styled renders give the engine program:
// the program in a folder of its own with the generated networks it bundles beside it, and
// a learned style's packed model in the edit workspace's model cache.

#include <filesystem>

#include "base/uuid.hpp"

namespace tavo::engine::testing {

// The program `engine` hard-linked (or copied) into `bin` with the catalog reader built beside
// it, and the generated rotation and cluster-embedding networks of `test_models` under their
// bundled names in `bin`/models, where the engine looks for its bundled models; the program's
// path.
std::filesystem::path program_with_edit_models(const std::filesystem::path& bin,
                                               const std::filesystem::path& engine,
                                               const std::filesystem::path& test_models);

// The style's packed model (the generated colour network of `test_models` with a neutral
// tone curve, version 1.0.0) at `edit_workspace`/models/<style>/<sharelink>.nml, where its
// loader looks for it.
void write_packed_style(const std::filesystem::path& edit_workspace, const base::Uuid& style,
                        const base::Uuid& sharelink, const std::filesystem::path& test_models);

}  // namespace tavo::engine::testing
