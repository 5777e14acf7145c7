#pragma once
// The test binary runs with HOME set to a temporary folder of its own, before anything
// reads the home folder, so no test touches the real one.

#include <filesystem>

namespace tavo::desktop::testing {

const std::filesystem::path& test_home();

// Removes the home folder now, for a death test's child that ends with _Exit, which runs
// neither destructors nor the environment's tear-down.
void remove_test_home();

}  // namespace tavo::desktop::testing
