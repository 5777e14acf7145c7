#include "engine/scan/readahead.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tavo::engine::scan {

ReadAheadWindow::ReadAheadWindow(std::size_t items, std::size_t depth)
    : state_(items, State::Waiting), depth_(depth) {}

void ReadAheadWindow::skip(std::size_t item) {
    if (item < state_.size()) state_[item] = State::Read;
}

std::vector<std::size_t> ReadAheadWindow::advance(std::size_t taken) {
    std::vector<std::size_t> hint;
    if (taken >= state_.size()) return hint;
    // A photo taken out of turn was never hinted: its own reads start now, and one hint
    // for the whole still beats its small reads one after another.
    if (state_[taken] == State::Waiting) hint.push_back(taken);
    state_[taken] = State::Read;
    // The window spans the next `depth` items still to be read; those hinted before keep
    // their place in it, so a steady scan hints one new photo per photo taken and the
    // hinted bytes never run further ahead than the window.
    std::size_t seen = 0;
    for (std::size_t i = taken + 1; i < state_.size() && seen < depth_; ++i) {
        if (state_[i] == State::Read) continue;
        ++seen;
        if (state_[i] == State::Waiting) {
            state_[i] = State::Hinted;
            hint.push_back(i);
        }
    }
    return hint;
}

std::size_t hint_files(const std::vector<std::string>& paths, std::uint64_t bytes) {
    std::size_t hinted = 0;
    for (const auto& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        // A hint: a file system that ignores it reads the file when it is read.
        if (::posix_fadvise(fd, 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED) == 0) ++hinted;
        ::close(fd);
    }
    return hinted;
}

}  // namespace tavo::engine::scan
