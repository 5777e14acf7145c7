/*
 * Writes whole blocks to standard output and standard error with the raw write call, under one
 * mutex that both streams share, and squeezes messages into one line.
 */
#include "vision-cull/io.hpp"

#include <unistd.h>

#include <cerrno>

namespace tavo::vision_cull {

namespace {

void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed pipe: nobody is reading any more
        }
        // write may take just part of the block; the loop goes on with the rest.
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            // Held back until another character follows, so blanks at the end vanish; none is held
            // while the output is still empty.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out.push_back(' ');
        pending_blank = false;
        out.push_back(c);
    }
    return out;
}

void ProcessIo::write_out(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    write_all(STDOUT_FILENO, bytes);
}

void ProcessIo::write_err(std::string_view text) {
    std::lock_guard lock(mutex_);
    write_all(STDERR_FILENO, text);
}

}  // namespace tavo::vision_cull
