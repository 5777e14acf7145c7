#pragma once
// Attaching a package image read-only, opening its volume, rebuilding its project
// database and detaching the image again.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "engine/package/package.hpp"
#include "os/disk_image_tool.hpp"

namespace tavo::engine::package {

// One attached image. Dropping it runs `detach <dev_entry>`; a failure is only logged
// ("Failed to detach '{}': {:#}"). Moving it moves the duty to detach.
class PackageMount {
  public:
    PackageMount(os::DiskImageTool tool, std::string dev_entry, std::string mount_point);
    PackageMount(PackageMount&& other) noexcept;
    PackageMount& operator=(PackageMount&& other) noexcept;
    PackageMount(const PackageMount&) = delete;
    PackageMount& operator=(const PackageMount&) = delete;
    ~PackageMount();

    [[nodiscard]] const std::string& dev_entry() const { return dev_entry_; }
    [[nodiscard]] const std::string& mount_point() const { return mount_point_; }

  private:
    void release() noexcept;

    os::DiskImageTool tool_;
    std::string dev_entry_;
    std::string mount_point_;
    bool armed_ = true;
};

struct OpenedPackage {
    PackageMount mount;
    Uuid project_id;
    ::tavo::db::ConnectionPool pool;
};

// Attaches `image` (absolute and canonical) with its mount point under
// `working_folder`/mounts, opens the volume, rebuilds the project database as
// `session_folder`/package.db and opens a pool on it. Errors the user can act on carry
// HTTP status 422; after the image is mounted every failure detaches it. Blocking.
Result<OpenedPackage> attach_package_image(const os::DiskImageTool& tool,
                                           const RebuildProject& rebuild,
                                           const std::filesystem::path& working_folder,
                                           const std::filesystem::path& image,
                                           const std::filesystem::path& session_folder);

// Where the tool reports `image` mounted already, if anywhere; problems are logged and
// yield nothing. Blocking.
std::optional<std::string> find_existing_mount(const os::DiskImageTool& tool,
                                               const std::filesystem::path& image);

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tavo::engine::package
