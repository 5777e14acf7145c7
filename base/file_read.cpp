/*
 * Fills a buffer with repeated pread calls, which leave the descriptor's own file position
 * unmoved.
 */
#include "base/file_read.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo::base {

Result<std::size_t> read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* out = static_cast<char*>(into);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            // A failure midway returns the error alone, without the count of bytes already placed
            // in the buffer.
            return Error(std::strerror(errno));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace tavo::base
