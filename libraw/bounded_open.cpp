/*
 * Caps the seeks LibRaw may make while it identifies a file, then lifts the cap once the open has
 * returned.
 */
#include "libraw/bounded_open.hpp"

namespace tavo::libraw {

BoundedOpenStream::BoundedOpenStream(const char* path, std::uint64_t most)
    : LibRaw_file_datastream(path), m_most(most) {}

int BoundedOpenStream::seek(INT64 offset, int whence) {
    // LibRaw turns its own exception into the open's error code.
    if (m_counting && ++m_seeks > m_most) throw LIBRAW_EXCEPTION_IO_CORRUPT;
    return LibRaw_file_datastream::seek(offset, whence);
}

int open_bounded(LibRaw& raw, const std::filesystem::path& path,
                 std::unique_ptr<BoundedOpenStream>& holder) {
    auto stream = std::make_unique<BoundedOpenStream>(path.c_str());
    if (!stream->valid()) return LIBRAW_IO_ERROR;
    const int code = raw.open_datastream(stream.get());
    stream->opened();
    // Handed over even when the open failed, since raw may still refer to the stream.
    holder = std::move(stream);
    return code;
}

}  // namespace tavo::libraw
