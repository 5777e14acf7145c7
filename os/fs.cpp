#include "os/fs.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "os/volume_names.hpp"
#include "os/write_temporaries.hpp"

namespace tavo::os {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_ai_os::fs";

// Not an errno: the source changed while every try read it.
constexpr int kSourceChanged = -1;
// Not errnos: the volume refused the destination's name with the errno `-(code + kRefusedName)`.
constexpr int kRefusedName = 1000;
int name_refused(int err) { return -(kRefusedName + err); }
bool is_refused_name(int code) { return code <= -kRefusedName; }
int refusal_errno(int code) { return -code - kRefusedName; }
// How many times a copy reads a source that changes under it.
constexpr int kReadTries = 3;
// The size from which a batch copy starts a file's write-back as soon as it is written.
constexpr off_t kEarlyWriteBack = off_t{1} << 20;

base::Error os_error(int err) {
    if (is_refused_name(err)) {
        const int reason = refusal_errno(err);
        return base::Error(fmt::format("the volume refuses the name: {} (os error {})",
                                       std::strerror(reason), reason));
    }
    if (err == kSourceChanged)
        return base::Error(
            fmt::format("the file changed while it was read, {} times; not copied", kReadTries));
    return base::Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

// Whether the file `fd` is as it was at `before`: a write moves its size or times.
bool unchanged(int fd, const struct stat& before) {
    struct stat now{};
    if (::fstat(fd, &now) != 0) return false;
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return now.st_size == before.st_size && same(now.st_mtim, before.st_mtim) &&
           same(now.st_ctim, before.st_ctim);
}

int default_rename_noreplace(const fs::path& from, const fs::path& to) {
    return rename_noreplace(from, to);
}

int default_unlink(const fs::path& p) { return ::unlink(p.c_str()) == 0 ? 0 : errno; }

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:012x}", rng() & 0xFFFFFFFFFFFFULL);
}

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes the contents of `in` into the new, empty file `out`: a copy-on-write clone where
// the file system can make one, else a copy inside the kernel, else reads and writes.
// 0 or an errno.
int copy_contents(int in, int out) {
    if (::ioctl(out, FICLONE, in) == 0) return 0;
    bool kernel_copy = true;
    while (kernel_copy) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // Not between these two files (another file system, an old kernel, a special
        // file): the plain copy below goes on from where this one stopped.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
            errno != EBADF)
            return errno;
        kernel_copy = false;
    }
    char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0) {
                if (errno != EINTR) return errno;
                continue;
            }
            off += w;
        }
    }
}

// Copies the user's extended attributes (the "user." ones, which is all an unprivileged
// copy may carry). Best effort: a file system without them loses them, the copy stands.
void copy_user_attributes(int in, int out) {
    const ssize_t size = ::flistxattr(in, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(in, names.data(), names.size());
    if (got <= 0) return;
    std::vector<char> value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        if (std::strncmp(name, "user.", 5) != 0) continue;
        const ssize_t len = ::fgetxattr(in, name, nullptr, 0);
        if (len < 0) continue;
        value.resize(static_cast<std::size_t>(len));
        const ssize_t read = ::fgetxattr(in, name, value.data(), value.size());
        if (read < 0) continue;
        ::fsetxattr(out, name, value.data(), static_cast<std::size_t>(read), 0);
    }
}

// A copy's mode or times that its volume refused (errno set by the call): 0 where the
// volume has no such attribute or will not let this user set it, written down once per
// volume and kind; the errno where the call failed otherwise (the volume went, say).
int attribute_refused(int fd, const char* what) {
    const int err = errno;
    if (err != ENOSYS && err != EPERM && err != EOPNOTSUPP) return err;
    struct stat st{};
    const dev_t volume = ::fstat(fd, &st) == 0 ? st.st_dev : dev_t{};
    // Never destroyed: copies may run at exit.
    static auto* mu = new std::mutex();
    static auto* told = new std::set<std::pair<dev_t, std::string>>();
    {
        std::lock_guard lock(*mu);
        if (!told->emplace(volume, what).second) return 0;
    }
    TAVO_WARN(kTarget, "The volume {}:{} refuses the {} of copies ({}); they keep its own",
              major(volume), minor(volume), what, std::strerror(err));
    return 0;
}

// The temporary files of copies that a process left behind when it died in their middle,
// read once per folder: a folder's first copy of this process sees all those older than it.
// A copy removes those of its own destination name whose writer is gone before it starts,
// so an interrupted import or backup that is run again leaves no hidden partial copy beside
// the photo.
class UnfinishedCopies {
  public:
    void remove_for(const fs::path& dir, const std::string& name) {
        std::lock_guard lock(mu_);
        auto [folder, fresh] = folders_.try_emplace(dir.lexically_normal());
        if (fresh) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                auto temporary = parse_write_temporary(it->path().filename().native());
                if (temporary && temporary->writer)
                    folder->second.emplace(std::move(temporary->target), it->path());
            }
        }
        const auto [from, to] = folder->second.equal_range(name);
        for (auto at = from; at != to; ++at) {
            auto removed = remove_stale_write_temporary(at->second);
            if (removed.ok() && *removed)
                TAVO_INFO(kTarget, "Removed the unfinished copy {}", at->second.string());
        }
        folder->second.erase(from, to);
    }

  private:
    std::mutex mu_;
    std::map<fs::path, std::multimap<std::string, fs::path>> folders_;
};

UnfinishedCopies& unfinished_copies() {
    static auto* copies = new UnfinishedCopies();  // never destroyed: copies may run at exit
    return *copies;
}

// Whether `err`, from making or naming a file `name` in the folder `dir`, is the volume
// refusing that name (exFAT answers a ":" with ENOENT, fusefat a letter outside its code page
// with EPERM): it is when a file of a plain name of this process can be made there.
bool refuses_name(const fs::path& dir, int err) {
    if (err != ENOENT && err != EPERM && err != EINVAL && err != EILSEQ && err != ENAMETOOLONG &&
        err != EACCES)
        return false;
    const fs::path plain = dir / fmt::format(".tavo-name-check-{}-{}", ::getpid(), random_suffix());
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(plain.c_str());
    return true;
}

// A written temporary file; `fd` stays open when its sync is left to the caller.
struct Temporary {
    fs::path path;
    int fd = -1;
};

// Copies `source` into a new temporary file in `dir`; returns it or an errno. Synced and
// closed with `sync`; otherwise left open for the batch's one sync of its volume.
std::variant<Temporary, int> copy_to_temp(const fs::path& source, const fs::path& dir,
                                          const std::string& name, bool refuse_link, bool sync,
                                          const CopyOptions& options) {
    unfinished_copies().remove_for(dir, name);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | (refuse_link ? O_NOFOLLOW : 0));
    if (in < 0) return errno;
    struct stat st{};
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    fs::path temp;
    int out = -1;
    for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
        temp = dir / fmt::format(".{}.part-{}-{}", name, ::getpid(), random_suffix());
        out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return refuses_name(dir, err) ? name_refused(err) : err;
    }
    // A source written while it is read (another program, a card still being written)
    // would leave a copy equal to neither version: it is read again from the start, and
    // after the last try reported, never kept.
    int err = 0;
    for (int attempt = 1;; ++attempt) {
        err = copy_contents(in, out);
        if (err == 0 && options.after_contents) options.after_contents(source);
        if (err != 0 || unchanged(in, st)) break;
        if (attempt == kReadTries) {
            err = kSourceChanged;
            break;
        }
        TAVO_WARN(kTarget, "{} changed while it was copied; reading it again", source.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
        if (::fstat(in, &st) != 0 || ::lseek(in, 0, SEEK_SET) != 0 || ::ftruncate(out, 0) != 0 ||
            ::lseek(out, 0, SEEK_SET) != 0) {
            err = errno;
            break;
        }
    }
    // A large file's write-back starts now, while the next file of a batch is written, so
    // that the batch's sync finds most of it done; a small one's is left to that sync, where
    // the kernel's flusher does it for the whole batch, since starting it here costs the
    // copying thread more than its few pages take.
    if (err == 0 && !sync && st.st_size >= kEarlyWriteBack)
        (void)::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    // The mode and times are the photo's attributes, not the photo: a volume that refuses
    // them (fusefat has no fchmod) still takes the copy.
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = attribute_refused(out, "mode");
    if (err == 0) copy_user_attributes(in, out);
    // Last, since every write above moved the copy's own times.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (err == 0 && ::futimens(out, times) != 0) err = attribute_refused(out, "times");
    ::close(in);
    if (err == 0 && !sync) return Temporary{temp, out};
    if (err == 0 && ::fsync(out) != 0) err = errno;
    if (err == 0 && options.drop_written) (void)::posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    return Temporary{temp, -1};
}

// Copies `source` to `destination` through a temporary file in the destination folder;
// 0 or an errno.
int copy_noreplace(const fs::path& source, const fs::path& destination,
                   const CopyOptions& options = {}) {
    const fs::path dir = destination.parent_path();
    auto copied =
        copy_to_temp(source, dir.empty() ? fs::path(".") : dir, destination.filename().string(),
                     options.refuse_linked_source, true, options);
    if (const int* e = std::get_if<int>(&copied)) return *e;
    const fs::path temp = std::get<Temporary>(copied).path;
    if (options.before_rename) options.before_rename(temp);
    // The temporary file sits in the destination folder, so this rename never crosses
    // a file system; it refuses to replace a destination that appeared meanwhile.
    if (const int e = default_rename_noreplace(temp, destination); e != 0) {
        ::unlink(temp.c_str());
        return refuses_name(dir.empty() ? fs::path(".") : dir, e) ? name_refused(e) : e;
    }
    sync_dir(dir);
    return 0;
}

constexpr std::string_view kCopyPrefix = "Failed to copy file from '";
constexpr std::string_view kRemovePrefix = "Failed to remove source file '";
constexpr std::string_view kMovePrefix = "Failed to move file from '";

}  // namespace

bool is_fs_error(const base::Error& error, FsErrorKind kind) {
    const std::string_view prefix = kind == FsErrorKind::Copy           ? kCopyPrefix
                                    : kind == FsErrorKind::RemoveSource ? kRemovePrefix
                                                                        : kMovePrefix;
    return error.message().starts_with(prefix) && error.cause() != nullptr;
}

namespace {
struct DestinationTaken {};
}  // namespace

bool is_destination_taken(const base::Error& error) {
    return error.find_kind<DestinationTaken>() != nullptr;
}

base::Result<void> copy_file_noreplace(const fs::path& source, const fs::path& destination) {
    return copy_file_noreplace(source, destination, CopyOptions{});
}

namespace {
struct LinkedSource {};
struct SourceChanged {};
struct NameRefused {};
}  // namespace

bool is_name_refused(const base::Error& error) { return error.find_kind<NameRefused>() != nullptr; }

bool is_linked_source(const base::Error& error) {
    return error.find_kind<LinkedSource>() != nullptr;
}

bool is_source_changed(const base::Error& error) {
    return error.find_kind<SourceChanged>() != nullptr;
}

namespace {

// The outcome of one copy from its errno.
base::Result<void> copy_result(int e, const fs::path& source, const CopyOptions& options) {
    if (e == 0) return {};
    if (e == EEXIST) return os_error(e).with_kind(DestinationTaken{});
    if (is_refused_name(e)) return os_error(e).with_kind(NameRefused{});
    if (e == kSourceChanged) return os_error(e).context(source.string()).with_kind(SourceChanged{});
    if (e == ELOOP && options.refuse_linked_source) {
        // O_NOFOLLOW answers ELOOP for a link as its last component; only that case
        // names the source a link.
        struct stat st{};
        if (::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return base::Error(fmt::format("{} is a symbolic link, not copied", source.string()))
                .with_kind(LinkedSource{});
    }
    return os_error(e);
}

}  // namespace

base::Result<void> copy_file_noreplace(const fs::path& source, const fs::path& destination,
                                       const CopyOptions& options) {
    return copy_result(copy_noreplace(source, destination, options), source, options);
}

std::vector<base::Result<void>> copy_files_noreplace(const std::vector<CopyRequest>& files,
                                                     const CopyOptions& options) {
    std::vector<int> errors(files.size(), 0);
    std::vector<Temporary> temps(files.size());
    const auto folder = [](const fs::path& destination) {
        const fs::path dir = destination.parent_path();
        return dir.empty() ? fs::path(".") : dir;
    };
    // Written, all of them, before any waits for the disk.
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto copied = copy_to_temp(files[i].source, folder(files[i].destination),
                                   files[i].destination.filename().string(),
                                   options.refuse_linked_source, false, options);
        if (const int* e = std::get_if<int>(&copied)) {
            errors[i] = *e;
        } else {
            temps[i] = std::get<Temporary>(std::move(copied));
        }
    }
    // On the disk, before any takes its name: the files of one volume with one wait for it
    // (syncfs writes back and commits them all at once, where a sync a file waits for the
    // disk once a file), a lone file with its own sync.
    std::map<dev_t, std::vector<std::size_t>> by_volume;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (temps[i].fd < 0) continue;
        struct stat st{};
        by_volume[::fstat(temps[i].fd, &st) == 0 ? st.st_dev : dev_t{}].push_back(i);
    }
    for (const auto& [volume, members] : by_volume) {
        if (members.size() > 1) {
            const int err = ::syncfs(temps[members.front()].fd) == 0 ? 0 : errno;
            for (const auto i : members) errors[i] = err;
        } else {
            const auto i = members.front();
            if (::fsync(temps[i].fd) != 0) errors[i] = errno;
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (temps[i].fd < 0) continue;
        // Only pages on the disk leave: a failed sync keeps them, and the file goes anyway.
        if (options.drop_written && errors[i] == 0)
            (void)::posix_fadvise(temps[i].fd, 0, 0, POSIX_FADV_DONTNEED);
        if (::close(temps[i].fd) != 0 && errors[i] == 0) errors[i] = errno;
        temps[i].fd = -1;
        if (errors[i] != 0) ::unlink(temps[i].path.c_str());
    }
    std::vector<fs::path> renamed_in;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (errors[i] != 0) continue;
        if (options.before_rename) options.before_rename(temps[i].path);
        if (const int e = default_rename_noreplace(temps[i].path, files[i].destination); e != 0) {
            ::unlink(temps[i].path.c_str());
            errors[i] = refuses_name(folder(files[i].destination), e) ? name_refused(e) : e;
            continue;
        }
        const auto dir = folder(files[i].destination);
        if (std::find(renamed_in.begin(), renamed_in.end(), dir) == renamed_in.end())
            renamed_in.push_back(dir);
    }
    for (const auto& dir : renamed_in) sync_dir(dir);
    std::vector<base::Result<void>> out;
    out.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        out.push_back(copy_result(errors[i], files[i].source, options));
    return out;
}

base::Error fs_error(FsErrorKind kind, const fs::path& source, const fs::path& destination,
                     base::Error cause) {
    switch (kind) {
        case FsErrorKind::Copy:
            return std::move(cause).context(fmt::format("Failed to copy file from '{}' to '{}'",
                                                        source.string(), destination.string()));
        case FsErrorKind::RemoveSource:
            return std::move(cause).context(
                fmt::format("Failed to remove source file '{}'", source.string()));
        case FsErrorKind::Move:
            break;
    }
    return std::move(cause).context(fmt::format("Failed to move file from '{}' to '{}'",
                                                source.string(), destination.string()));
}

base::Result<bool> same_contents(const fs::path& a, const fs::path& b) {
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    if (fa < 0) return os_error(errno).context(a.string());
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    if (fb < 0) {
        const int err = errno;
        ::close(fa);
        return os_error(err).context(b.string());
    }
    struct Closer {
        int a, b;
        ~Closer() {
            ::close(a);
            ::close(b);
        }
    } closer{fa, fb};
    struct stat sa{}, sb{};
    if (::fstat(fa, &sa) != 0) return os_error(errno).context(a.string());
    if (::fstat(fb, &sb) != 0) return os_error(errno).context(b.string());
    if (sa.st_size != sb.st_size) return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<char> ba(kChunk), bb(kChunk);
    // Whole chunks of each file, so that a short read of one cannot misalign the two.
    const auto fill = [](int fd, std::vector<char>& buf) -> ssize_t {
        std::size_t have = 0;
        while (have < buf.size()) {
            const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            have += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(have);
    };
    while (true) {
        const ssize_t na = fill(fa, ba);
        if (na < 0) return os_error(errno).context(a.string());
        const ssize_t nb = fill(fb, bb);
        if (nb < 0) return os_error(errno).context(b.string());
        if (na != nb) return false;
        if (na == 0) return true;
        if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
    }
}

const FsOps& default_fs_ops() {
    static const FsOps ops{default_rename_noreplace, default_unlink};
    return ops;
}

base::Result<void> move_file(const fs::path& source, const fs::path& destination,
                             const FsOps& ops) {
    const int err = ops.rename_noreplace(source, destination);
    if (err == 0) return {};
    if (err != EXDEV) return fs_error(FsErrorKind::Move, source, destination, os_error(err));

    if (const int e = copy_noreplace(source, destination); e != 0) {
        return fs_error(FsErrorKind::Copy, source, destination, os_error(e));
    }
    if (const int e = ops.unlink(source); e != 0) {
        return fs_error(FsErrorKind::RemoveSource, source, destination, os_error(e));
    }
    return {};
}

}  // namespace tavo::os
