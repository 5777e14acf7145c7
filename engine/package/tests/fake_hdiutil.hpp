#pragma once
// A disk-image tool for tests: a shell script that records its arguments and "mounts"
// image files as links to the package folder they name. The first line of an image file
// says what attaching it does: "dir:<folder>" mounts the folder; busy, damaged, nofs,
// vanish (the image disappears), other and garbage fail in the tool's ways; novolume
// attaches a device without a volume.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/disk_image_tool.hpp"

namespace tavo::engine::package::testing {

class FakeHdiutil {
  public:
    explicit FakeHdiutil(std::filesystem::path dir);

    [[nodiscard]] std::filesystem::path program() const { return dir_ / "hdiutil"; }
    [[nodiscard]] os::DiskImageTool tool() const { return os::DiskImageTool(program()); }
    // Each call's arguments joined by "|" (with a trailing "|").
    [[nodiscard]] std::vector<std::string> calls() const;
    [[nodiscard]] std::vector<std::string> calls_of(std::string_view command) const;
    // Images the tool holds attached.
    [[nodiscard]] std::size_t attached() const;

  private:
    std::filesystem::path dir_;
};

// A package folder with its manifest and upload documents.
std::filesystem::path write_package(const std::filesystem::path& dir, const std::string& manifest,
                                    const std::vector<std::string>& uploads = {"project.v3.gz"});

// An image file whose first line is `kind`.
std::filesystem::path write_image(const std::filesystem::path& path, const std::string& kind);

}  // namespace tavo::engine::package::testing
