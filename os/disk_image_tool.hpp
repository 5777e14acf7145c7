#pragma once
// The disk-image tool behind project packages: a program with the commands
// `attach`, `info` and `detach`, property-list (XML) output on stdout and its
// complaints on stderr. The program is always run by its absolute path with an
// argument vector, never through a shell, and waited for.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::os {

// What a finished child process left: its exit status (128 + the signal number when a
// signal ended it) and everything it wrote.
struct ProcessOutput {
    int status = 0;
    std::string out;
    std::string err;
    [[nodiscard]] bool success() const { return status == 0; }
};

// Runs `program` (an absolute path) with `args`, stdin from /dev/null, capturing
// stdout and stderr, and waits for it. Fails only when the program cannot be started
// ("Failed to start '{}'" over the system error) or its output cannot be read.
base::Result<ProcessOutput> run_program(const std::filesystem::path& program,
                                        std::span<const std::string> args);

// The environment variable naming the disk-image tool: an absolute path to a program
// with the attach/info/detach contract.
inline constexpr std::string_view kDiskImageToolVariable = "TAVO_AI_DISK_IMAGE_TOOL";

class DiskImageTool {
  public:
    explicit DiskImageTool(std::filesystem::path program) : program_(std::move(program)) {}

    // The tool named by TAVO_AI_DISK_IMAGE_TOOL; none when it is unset or empty, and
    // none (with a warning) when it is not an absolute path.
    static std::optional<DiskImageTool> from_environment();

    [[nodiscard]] const std::filesystem::path& program() const { return program_; }

    // attach -readonly -nobrowse -noverify -imagekey diskimage-class=CRawDiskImage
    //        -mountrandom <mounts> -plist <image>
    [[nodiscard]] base::Result<ProcessOutput> attach(const std::filesystem::path& mounts,
                                                     const std::filesystem::path& image) const;
    // info -plist
    [[nodiscard]] base::Result<ProcessOutput> info() const;
    // detach <device entry or mount point>
    [[nodiscard]] base::Result<ProcessOutput> detach(std::string_view target) const;

  private:
    std::filesystem::path program_;
};

// One entity of an attach or info answer.
struct DiskImageEntity {
    std::optional<std::string> dev_entry;    // "dev-entry"
    std::optional<std::string> mount_point;  // "mount-point"
};

// One attached image of an info answer.
struct AttachedImage {
    std::optional<std::string> image_path;  // "image-path"
    std::vector<DiskImageEntity> entities;  // "system-entities"
};

// The "system-entities" of an attach answer, in order. A document that is not an XML
// property list, lacks "system-entities" ("missing field `system-entities`") or holds a
// value of the wrong type for a key read here is an error.
base::Result<std::vector<DiskImageEntity>> parse_attach_plist(std::string_view xml);

// The "images" of an info answer, in order, with the same rules.
base::Result<std::vector<AttachedImage>> parse_info_plist(std::string_view xml);

}  // namespace tavo::os
