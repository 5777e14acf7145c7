/*
 * Makes one folder per process under the system's temporary folder, hands out uniquely named files
 * in it, and clears up after both. ProgramTempFile::create takes its folder from
 * private_program_dir, whose first successful run sweeps stale siblings, makes the folder and
 * keeps the path in a mutex-guarded static. Each file object then owns a descriptor and a path as
 * a pair, from creation through moves to release. The folder goes in the static's destructor,
 * which needs the files to be gone first.
 */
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

#include "base/log.hpp"
#include "os/write_temporaries.hpp"

namespace tavo::ml::program {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_ai_ml::program";
constexpr std::string_view kPrefix = "tavo-programs-";
constexpr std::size_t kRandomLength = 6;  // mkdtemp's "XXXXXX"

base::Error os_error(int err) {
    return base::Error::format("{} (os error {})", std::strerror(err), err);
}

// An empty path means that no folder has been made yet; a failed attempt leaves it empty, so the
// next call tries again.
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

std::optional<pid_t> parse_program_dir_owner(std::string_view name) {
    return os::parse_process_folder(name, kPrefix);
}

std::size_t remove_stale_program_dirs(const fs::path& parent,
                                      std::chrono::system_clock::time_point now) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kPrefix)) continue;
        // lstat looks at the entry itself, so a link to a folder fails the directory test and is
        // left alone.
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Another user's folder is theirs to clear (and could not be read).
        if (st.st_uid != ::geteuid()) continue;
        const auto owner = parse_program_dir_owner(name);
        bool stale = false;
        if (owner) {
            stale = *owner != ::getpid() && !os::process_is_running(*owner);
        } else if (name.size() == kPrefix.size() + kRandomLength) {
            const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
            stale = now - changed > os::kWriteTemporaryMaxAge;
        }
        if (!stale) continue;
        std::error_code gone;
        fs::remove_all(it->path(), gone);
        if (gone) {
            TAVO_WARN(kTarget, "Failed to remove the stale program folder '{}': {}",
                      it->path().string(), gone.message());
            continue;
        }
        TAVO_INFO(kTarget, "Removed the stale program folder {}", it->path().string());
        ++removed;
    }
    return removed;
}

base::Result<fs::path> private_program_dir() {
    auto& state = private_dir_state();
    // Held through the sweep and mkdtemp: two first callers would otherwise each make a folder,
    // and one path would be lost.
    std::lock_guard lock(state.mu);
    if (!state.path.empty()) return state.path;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return base::Error(ec.message()).context("no temporary folder");
    remove_stale_program_dirs(base);
    std::string pattern =
        (base / fmt::format("{}{}-XXXXXX", kPrefix, static_cast<long>(::getpid()))).string();
    // mkdtemp overwrites the X's in place, so pattern holds the real name afterwards.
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

// The source keeps -1 and an empty path, so its own release does nothing.
ProgramTempFile::ProgramTempFile(ProgramTempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

// Releasing first closes and deletes the file held so far; without the self check, a self-move
// would delete its own file.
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
    // write may take fewer bytes than asked: if 4096 of 10000 go, the next call starts at offset
    // 4096 with 5904 left.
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
