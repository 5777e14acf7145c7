/*
 * Runs the XMP reader's bounds check on a source file; any error it returns is printed with the
 * path and turned into false.
 */
#include "vision-cull/platform/source_xmp.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "xmp/file_io.hpp"

namespace tavo::vision_cull {

bool source_metadata_readable(const std::filesystem::path& path) {
    auto within = xmp::file_io::check_file_xmp_bounds(path);
    if (within.ok()) return true;
    fmt::print(stderr, "The metadata of {} is not read: {}\n", path.string(),
               within.error().message());
    return false;
}

}  // namespace tavo::vision_cull
