#pragma once
// A stand-in for `tavo-vision-cull`: a shell script whose behaviour is picked by the
// environment variable TAVO_STUB_MODE: "jpeg" (a small JPEG on standard output), "png",
// "empty", "fail" (exit 1), "sleep" (never finishes), "noisy" (much on standard error,
// then a JPEG), "env" (prints TAVO_CACHE_DIR and its arguments), "bypath" (never finishes
// for a path ending in slow.NEF, else a PNG header followed by the path).

#include <filesystem>

#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop::testing {

class StubVisionTool {
  public:
    StubVisionTool();
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  private:
    TempDir m_dir;
    std::filesystem::path m_path;
};

}  // namespace tavo::desktop::testing
