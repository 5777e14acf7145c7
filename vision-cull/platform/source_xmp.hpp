#pragma once
// Exiv2 decodes a source's XMP with a toolkit of its own, whose work grows with the square of
// what the packet names and whose namespaces stay for the whole run. So a source's packets are
// first held to the bounds of the one XMP reader (xmp/file_io.hpp) before Exiv2 reads it.

#include <filesystem>

namespace tavo::vision_cull {

// Whether Exiv2 may read the metadata of the source at `path`. A source whose XMP passes the
// bounds is read without its metadata; the reason goes to standard error.
bool source_metadata_readable(const std::filesystem::path& path);

}  // namespace tavo::vision_cull
