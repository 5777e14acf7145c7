#pragma once
// The test binary runs with HOME set to a temporary folder of its own, before anything
// reads the home folder, so no test touches the real one.

#include <filesystem>

namespace tavo::desktop::testing {

const std::filesystem::path& test_home();

}  // namespace tavo::desktop::testing
