#include "os/volume_names.hpp"

#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "os/disk.hpp"
#include "os/disk_linux.hpp"

namespace tavo::os {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_ai_os::volume_names";

// The nearest folder that exists, from `path` up; `found` set to its status when one does
// (and left as it was when none does).
fs::path existing_folder(fs::path path, struct stat* found = nullptr) {
    while (true) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (found) *found = st;
            return path;
        }
        if (!path.has_relative_path() || path.parent_path() == path) return path;
        path = path.parent_path();
    }
}

std::string probe_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:012x}", rng() & 0xFFFFFFFFFFFFULL);
}

// A file of its own in `dir`, made under a mixed-case name and opened by the other case:
// the volume folds case when that opens it and the folder then lists one file of the two
// spellings. Inode numbers tell nothing here: FUSE volumes (exfat-fuse, fusefat) give each
// spelling of one file its own. Then the file is renamed onto a new name with the flag.
std::optional<VolumeNaming> probe(const fs::path& dir) {
    const std::string tag = probe_suffix();
    const std::string prefix = fmt::format(".tavo-name-probe-{}-", tag);
    const fs::path made = dir / (prefix + "Ab");
    const fs::path other_case = dir / (prefix + "aB");
    const fs::path renamed = dir / (prefix + "renamed");
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    VolumeNaming naming;
    const int other = ::open(other_case.c_str(), O_RDONLY | O_CLOEXEC);
    if (other >= 0) {
        ::close(other);
        int listed = 0;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().native().starts_with(prefix)) ++listed;
        naming.folds_case = !ec && listed == 1;
    }
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, renamed.c_str(), RENAME_NOREPLACE) == 0) {
        ::unlink(renamed.c_str());
    } else {
        const int err = errno;
        naming.renames_noreplace = !(err == EINVAL || err == ENOSYS || err == EOPNOTSUPP);
        ::unlink(made.c_str());
    }
    return naming;
}

class Volumes {
  public:
    VolumeNaming naming(const fs::path& path) {
        // The folder's status from the search itself: a naming is asked for every copy.
        struct stat st{};
        st.st_mode = 0;
        const fs::path dir =
            existing_folder(path.parent_path().empty() ? fs::path(".") : path, &st);
        if (!S_ISDIR(st.st_mode)) return {.folds_case = true, .renames_noreplace = false};
        {
            std::lock_guard lock(mu_);
            if (auto found = known_.find(st.st_dev); found != known_.end()) return found->second;
        }
        auto probed = probe(dir);
        // Not written down when it could not be probed: a writable folder of the volume may
        // come later.
        if (!probed) return {.folds_case = true, .renames_noreplace = false};
        std::lock_guard lock(mu_);
        const auto [at, fresh] = known_.emplace(st.st_dev, *probed);
        if (fresh) {
            TAVO_INFO(kTarget, "The volume of {} {} case and {} RENAME_NOREPLACE", dir.string(),
                      probed->folds_case ? "folds" : "keeps",
                      probed->renames_noreplace ? "takes" : "refuses");
        }
        return at->second;
    }
    // A volume that answered the flag with EINVAL after its probe said it took it (a
    // network share that varies by folder): it is taken as refusing it from now on.
    void refuses_noreplace(const fs::path& path) {
        struct stat st{};
        if (::stat(existing_folder(path).c_str(), &st) != 0) return;
        std::lock_guard lock(mu_);
        known_[st.st_dev].renames_noreplace = false;
    }
    // A volume that refused a hard link (exFAT, FAT): its renames take the folder's file
    // lock from now on.
    void has_no_hard_links(const fs::path& path) {
        struct stat st{};
        if (::stat(existing_folder(path).c_str(), &st) != 0) return;
        std::lock_guard lock(mu_);
        auto& known = known_[st.st_dev];
        if (!known.hard_links) return;
        known.hard_links = false;
        TAVO_INFO(kTarget,
                  "The volume of {} has no hard links; names there are taken under a "
                  "lock file of the user",
                  path.string());
    }

  private:
    std::mutex mu_;
    std::map<dev_t, VolumeNaming> known_;
};

Volumes& volumes() {
    static auto* v = new Volumes();  // never destroyed: copies may run at exit
    return *v;
}

locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// One lock per folder (striped: a few folders share one), taken around the look and the
// rename where the volume cannot make them one call.
std::mutex& folder_lock(const std::string& folder) {
    static auto* locks = new std::array<std::mutex, 64>();
    return (*locks)[std::hash<std::string>{}(folder) % locks->size()];
}

// The folder of `path`, absolute and normalised as it is spelled.
fs::path spelled_folder_of(const fs::path& path) {
    const fs::path dir = path.parent_path();
    std::error_code ec;
    fs::path out = fs::absolute(dir.empty() ? fs::path(".") : dir, ec).lexically_normal();
    if (ec) out = (dir.empty() ? fs::path(".") : dir).lexically_normal();
    std::string text = out.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The name `name` has in the listing of `folder`, which holds it under a spelling the
// volume takes as one with it: the exact one if listed, else the first the fold matches,
// else `name` itself (the volume folds a letter this process does not).
std::string stored_name(const fs::path& folder, const std::string& name,
                        const VolumeNaming& naming) {
    const std::string wanted = compared_name(naming, name);
    std::optional<std::string> folded;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string listed = it->path().filename().native();
        if (listed == name) return name;
        if (!folded && compared_name(naming, listed) == wanted) folded = listed;
    }
    return folded.value_or(name);
}

// The mount that shows `real` (a path with links resolved, of the volume `dev`): the one of
// that device whose mount point is the longest leading part of it. Nothing where the table
// cannot be read or names no mount of that device (a file system whose files report
// another device than its mount, as btrfs subvolumes do).
std::optional<MountEntry> mount_of(const fs::path& real, dev_t dev) {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > (std::size_t{16} << 20)) break;  // no table is this large
    }
    ::close(fd);
    const std::string device = fmt::format("{}:{}", major(dev), minor(dev));
    const std::string& path = real.native();
    std::optional<MountEntry> best;
    for (auto& m : parse_mountinfo(text)) {
        if (m.major_minor != device) continue;
        const std::string& at = m.mount_point;
        const bool holds =
            at == "/" || path == at ||
            (path.starts_with(at) && path.size() > at.size() && path[at.size()] == '/');
        if (holds && (!best || at.size() >= best->mount_point.size())) best = std::move(m);
    }
    return best;
}

// The identity of the folder `spelled`: the volume's device, the folder of the volume that
// its mount shows (a bind mount shows one inside it) and the path below the mount point,
// links resolved and, on a volume that folds case, each component as the volume stores it
// (read from its folder listing), then folded, so that a part not made yet meets the one
// made under another spelling later. Every spelling, link and mount of one folder has one
// identity; a folder of another volume shown through it (a FUSE view) has its own, and
// there the volume itself keeps two writers apart.
std::string identity_of(const fs::path& spelled) {
    fs::path existing = spelled;
    std::vector<std::string> missing;  // from the deepest up
    struct stat st{};
    while (!(::stat(existing.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        if (!existing.has_relative_path() || existing.parent_path() == existing) break;
        missing.push_back(existing.filename().native());
        existing = existing.parent_path();
    }
    fs::path real = existing;
    if (char* resolved = ::realpath(existing.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    }
    const VolumeNaming naming = volume_naming(real / ".");
    struct stat volume{};
    const bool known = ::stat(real.c_str(), &volume) == 0;
    const auto mount = known ? mount_of(real, volume.st_dev) : std::nullopt;
    // Walked up to the mount point, or where no mount was found, to the top of the volume.
    std::vector<std::string> stored;  // from the deepest up
    fs::path top = real;
    while (top.has_relative_path() && (!mount || top.native() != mount->mount_point)) {
        const fs::path parent = top.parent_path();
        if (!mount) {
            struct stat up{};
            if (!known || ::stat(parent.c_str(), &up) != 0 || up.st_dev != volume.st_dev) break;
        }
        const std::string name = top.filename().native();
        stored.push_back(naming.folds_case ? stored_name(parent, name, naming) : name);
        top = parent;
    }
    std::string below = mount ? mount->root : top.native();
    while (below.size() > 1 && below.back() == '/') below.pop_back();
    if (below == "/") below.clear();
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) below += "/" + *it;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) below += "/" + *it;
    std::string key =
        known ? fmt::format("{}:{}", major(volume.st_dev), minor(volume.st_dev)) : std::string("?");
    key.push_back('\0');
    return key + compared_name(naming, below);
}

// Folder identities as found, each kept while its spelling still names the same folder: a
// claim asks for one with every file.
class FolderKeys {
  public:
    std::string key_of(const fs::path& path) {
        const fs::path spelled = spelled_folder_of(path);
        struct stat st{};
        const bool exists = ::stat(spelled.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (exists) {
            std::lock_guard lock(mu_);
            if (auto found = known_.find(spelled.native()); found != known_.end() &&
                                                            found->second.dev == st.st_dev &&
                                                            found->second.ino == st.st_ino)
                return found->second.key;
        }
        std::string key = identity_of(spelled);
        // A folder not made yet is found again next time: its identity changes once it is.
        if (exists) {
            std::lock_guard lock(mu_);
            if (known_.size() >= kKept) known_.clear();
            known_[spelled.native()] = {st.st_dev, st.st_ino, key};
        }
        return key;
    }

  private:
    static constexpr std::size_t kKept = 4096;
    struct Known {
        dev_t dev;
        ino_t ino;
        std::string key;
    };
    std::mutex mu_;
    std::map<std::string, Known> known_;
};

// The key of the folder holding `path`, the same for every spelling and link of it.
std::string folder_of(const fs::path& path) {
    static auto* keys = new FolderKeys();  // never destroyed: copies may run at exit
    return keys->key_of(path);
}

// The user's runtime folder for the name locks: below $XDG_RUNTIME_DIR, else below
// /run/user/UID, else a folder /tmp/tavo-runtime-UID of the user's own (never TMPDIR, which
// differs from process to process). Empty when none is the user's alone (another user made
// /tmp's one first): then only this process's lock holds.
const fs::path& lock_folder() {
    static const fs::path folder = []() -> fs::path {
        const uid_t uid = ::geteuid();
        const auto own = [uid](const fs::path& p) {
            struct stat st{};
            return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
                   (st.st_mode & 077) == 0;
        };
        // A folder made here (if it is not there yet) that is the user's alone.
        const auto made_own = [&own](const fs::path& p) {
            (void)::mkdir(p.c_str(), 0700);
            if (own(p)) return true;
            TAVO_WARN(kTarget,
                      "{} is not this user's alone; names on volumes without hard links are "
                      "kept apart only within this process",
                      p.string());
            return false;
        };
        fs::path base;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && runtime[0] == '/' && own(runtime)) {
            base = runtime;
        } else if (const fs::path run = fmt::format("/run/user/{}", uid); own(run)) {
            base = run;
        } else {
            base = fmt::format("/tmp/tavo-runtime-{}", uid);
            if (!made_own(base)) return {};
        }
        const fs::path locks = base / "tavo-name-locks";
        if (!made_own(locks)) return {};
        return locks;
    }();
    return folder;
}

// An exclusive flock on the lock file of a folder identity, held while it lives. Its name is
// a hash of the identity: two folders that share one only wait for each other.
class FolderFileLock {
  public:
    explicit FolderFileLock(const std::string& identity) {
        const fs::path& folder = lock_folder();
        if (folder.empty()) return;
        std::uint64_t h = 14695981039346656037ULL;  // FNV-1a: the same in every process
        for (const unsigned char c : identity) h = (h ^ c) * 1099511628211ULL;
        const fs::path file = folder / fmt::format("{:016x}.lock", h);
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            TAVO_WARN(kTarget, "Could not open the name lock {}: {}", file.string(),
                      std::strerror(errno));
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderFileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FolderFileLock(const FolderFileLock&) = delete;
    FolderFileLock& operator=(const FolderFileLock&) = delete;

  private:
    int fd_ = -1;
};

class Claims {
  public:
    bool take(const std::string& key) {
        std::lock_guard lock(mu_);
        return held_.insert(key).second;
    }
    void release(const std::string& key) {
        std::lock_guard lock(mu_);
        held_.erase(key);
    }

  private:
    std::mutex mu_;
    std::set<std::string> held_;
};

Claims& claims() {
    static auto* c = new Claims();  // never destroyed: copies may run at exit
    return *c;
}

}  // namespace

VolumeNaming volume_naming(const fs::path& path) { return volumes().naming(path); }

std::string compared_name(const VolumeNaming& naming, std::string_view name) {
    if (!naming.folds_case) return std::string(name);
    // Upper case, as exFAT's own table compares; bytes that are no UTF-8 stay as they are.
    std::string out;
    out.reserve(name.size());
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        bool valid = len != 0 && i + len <= n;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (!valid) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp));
        } else {
            append_utf8(
                out, static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), utf8_locale())));
        }
        i += len;
    }
    return out;
}

std::optional<fs::path> entry_named(const fs::path& path) {
    // The volume looks the name up as it compares names.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return path;
    return std::nullopt;
}

NameClaim::NameClaim(NameClaim&& other) noexcept : key_(std::move(other.key_)) {
    other.key_.clear();
}

NameClaim& NameClaim::operator=(NameClaim&& other) noexcept {
    if (this != &other) {
        reset();
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

NameClaim::~NameClaim() { reset(); }

void NameClaim::reset() {
    if (key_.empty()) return;
    claims().release(key_);
    key_.clear();
}

std::string claim_key(const fs::path& path) {
    const std::string folder = folder_of(path);
    std::string key = folder;
    key.push_back('\0');
    key += compared_name(volume_naming(path), path.filename().native());
    return key;
}

std::optional<NameClaim> claim_name(const fs::path& path) {
    std::string key = claim_key(path);
    if (!claims().take(key)) return std::nullopt;
    return NameClaim(std::move(key));
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
    const VolumeNaming naming = volume_naming(to);
    if (naming.renames_noreplace) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        const int err = errno;
        if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
        volumes().refuses_noreplace(to.parent_path());
    }
    // A new link fails when the name is taken, in any spelling the volume folds, by whoever
    // took it: another process, another mount of the folder, another machine on a share.
    if (naming.hard_links) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) != 0)
                TAVO_WARN(kTarget, "Could not remove {} after linking it to {}: {}", from.string(),
                          to.string(), std::strerror(errno));
            return 0;
        }
        const int err = errno;
        if (err != EPERM && err != ENOSYS && err != EOPNOTSUPP && err != EMLINK) return err;
        volumes().has_no_hard_links(to.parent_path());
    }
    // Neither: every rename onto the folder by every process of the user (and every thread
    // of this one) waits here, so nothing of theirs can take the name between the look and
    // the rename. The in-process lock comes first, so that the file lock is waited for by
    // one thread at a time.
    const std::string folder = folder_of(to);
    std::lock_guard lock(folder_lock(folder));
    const FolderFileLock shared(folder);
    if (entry_named(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace tavo::os
