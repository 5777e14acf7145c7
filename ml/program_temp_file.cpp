#include "ml/program_temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace tavo::ml::program {
namespace fs = std::filesystem;
namespace {

base::Error os_error(int err) {
    return base::Error::format("{} (os error {})", std::strerror(err), err);
}

struct PrivateDir {
    std::mutex mu;
    fs::path path;

    ~PrivateDir() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove(path, ec);  // only when empty: a live module's file is never pulled away
    }
};

PrivateDir& private_dir_state() {
    static PrivateDir state;
    return state;
}

}  // namespace

base::Result<fs::path> private_program_dir() {
    auto& state = private_dir_state();
    std::lock_guard lock(state.mu);
    if (!state.path.empty()) return state.path;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return base::Error(ec.message()).context("no temporary folder");
    std::string pattern = (base / "tavo-programs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return os_error(errno);
    // mkdtemp makes it 0700 already; say so for systems with another default.
    ::chmod(pattern.c_str(), S_IRWXU);
    state.path = pattern;
    return state.path;
}

base::Result<ProgramTempFile> ProgramTempFile::create() {
    TAVO_TRY(const fs::path dir, private_program_dir());
    std::string pattern = (dir / "program-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return ProgramTempFile(fd, fs::path(pattern));
}

ProgramTempFile::ProgramTempFile(ProgramTempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

ProgramTempFile& ProgramTempFile::operator=(ProgramTempFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

ProgramTempFile::~ProgramTempFile() { release(); }

void ProgramTempFile::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

base::Result<void> ProgramTempFile::write_all(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return base::Error("the file is closed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace tavo::ml::program
