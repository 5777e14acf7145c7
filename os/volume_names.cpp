#include "os/volume_names.hpp"

#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavo::os {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_ai_os::volume_names";

std::mutex& emulated_mutex() {
    static auto* mu = new std::mutex();
    return *mu;
}
std::vector<std::string>& emulated_roots() {
    static auto* roots = new std::vector<std::string>();
    return *roots;
}

bool emulated(const fs::path& path) {
    const std::string p = path.lexically_normal().native();
    std::lock_guard lock(emulated_mutex());
    for (const auto& root : emulated_roots())
        if (p == root || (p.starts_with(root) && p[root.size()] == '/')) return true;
    return false;
}

// The nearest folder that exists, from `path` up; `found` set to its status when one does
// (and left as it was when none does).
fs::path existing_folder(fs::path path, struct stat* found = nullptr) {
    while (true) {
        struct stat st {};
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

// Two files of its own in `dir`: one made under a mixed-case name and looked up in the
// other case, then renamed onto a new name with the flag.
std::optional<VolumeNaming> probe(const fs::path& dir) {
    const std::string tag = probe_suffix();
    const fs::path made = dir / fmt::format(".tavo-name-probe-{}-Ab", tag);
    const fs::path other_case = dir / fmt::format(".tavo-name-probe-{}-aB", tag);
    const fs::path renamed = dir / fmt::format(".tavo-name-probe-{}-renamed", tag);
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    VolumeNaming naming;
    struct stat a {
    }, b{};
    naming.folds_case = ::stat(other_case.c_str(), &b) == 0 && ::stat(made.c_str(), &a) == 0 &&
                        a.st_ino == b.st_ino && a.st_dev == b.st_dev;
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
        if (emulated(path)) return {.folds_case = true, .renames_noreplace = false};
        // The folder's status from the search itself: a naming is asked for every copy.
        struct stat st {};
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
        struct stat st {};
        if (::stat(existing_folder(path).c_str(), &st) != 0) return;
        std::lock_guard lock(mu_);
        known_[st.st_dev].renames_noreplace = false;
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

std::string folder_of(const fs::path& path) {
    const fs::path dir = path.parent_path();
    return (dir.empty() ? fs::path(".") : dir).lexically_normal().native();
}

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
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return path;
    if (!emulated(path)) return std::nullopt;
    // The stand-in for a folding volume: the kernel does not fold there, so look.
    const std::string wanted = compared_name({.folds_case = true}, path.filename().native());
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (compared_name({.folds_case = true}, it->path().filename().native()) == wanted)
            return it->path();
    }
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
    // The volume cannot refuse to replace: every rename of this process onto the folder
    // waits here, so nothing can take the name between the look and the rename.
    std::lock_guard lock(folder_lock(folder_of(to)));
    if (entry_named(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void emulate_folding_volume(const fs::path& root) {
    std::string r = root.lexically_normal().native();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    std::lock_guard lock(emulated_mutex());
    emulated_roots().push_back(std::move(r));
}

}  // namespace tavo::os
