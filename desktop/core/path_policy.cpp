/*
 * Decides which folders and photo files may be used, by comparing canonical path texts with
 * refused places and with granted folders. PathPolicy holds the home folders and refuses system
 * areas and private subtrees. GrantedFolders records folders that passed those rules, and the
 * lookups at the end resolve links on disk, apply the rules again and accept only what lies in a
 * recorded folder. A grant must therefore come before a lookup: with none recorded, the lookups
 * refuse everything.
 */
#include "desktop/core/path_policy.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/utf8.hpp"
#include "desktop/core/unicode.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// System areas refused as whole folders. The first group names the areas of the Mac
// layout; the second the Linux roots that hold every user's data or the system's own
// state (/home, /media and /mnt as a whole, not a card or a user folder below them).
constexpr std::string_view kBlockedFolders[] = {
    "/",     "/Volumes", "/Library",     "/private",     "/Users", "/Applications", "/System",
    "/etc",  "/var",     "/private/etc", "/private/var", "/home",  "/root",         "/usr",
    "/boot", "/proc",    "/sys",         "/dev",         "/run",   "/media",        "/mnt",
};

// Private subtrees of the home folder: application data, keys and key rings.
constexpr std::string_view kProtectedHomeSubtrees[] = {
    "Library", ".ssh", ".gnupg", ".config", ".local/share/keyrings",
};

// "/a//b/./c" gives "/", "a", "b", "c". The root is a component of its own, so a relative "a"
// never matches "/a", and ".." is kept for has_parent_component to find. The views point into
// `path` and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t slash = path.find('/', i);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = end + 1;
    }
    return out;
}

// Compares whole components, so a name such as "a..b" passes.
bool has_parent_component(std::string_view path) {
    const auto parts = components(path);
    return std::find(parts.begin(), parts.end(), std::string_view("..")) != parts.end();
}

// Follows every link, and so gives none for a path that does not exist or cannot be reached.
std::optional<fs::path> real_path(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace

std::optional<std::string> user_home_folder() {
    // An empty HOME counts as unset, and the user database is asked instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 for no fixed limit, in which case 16384 bytes are used.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd record{};
    passwd* found = nullptr;
    // A return of 0 with `found` still null means there is no entry for this user. The strings of
    // the record lie in `buffer`, so the folder is copied out.
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

bool is_root_like_path(std::string_view path) {
    // The top-level folders of the two systems the shoots come from: Linux's own, and the
    // macOS ones, which name nothing of a shoot either.
    static constexpr std::array<std::string_view, 16> kRoots = {
        "/home",    "/root",    "/usr",     "/etc",         "/var",   "/opt",
        "/boot",    "/media",   "/mnt",     "/run/media",   "/Users", "/System",
        "/Volumes", "/Library", "/private", "/Applications"};
    std::string_view text = trim_unicode_white_space(path);
    while (text.ends_with('/')) text.remove_suffix(1);
    // "/" and blank text both end up empty here and count as the root.
    if (text.empty()) return true;
    // An exact match: "/home/" is root-like, "/home/x" is not.
    return std::find(kRoots.begin(), kRoots.end(), text) != kRoots.end();
}

bool is_whole_drive(std::string_view folder) {
    if (is_root_like_path(folder)) return true;
    const auto home = user_home_folder();
    const std::string home_key = home ? normalize_folder_path(*home) : std::string();
    // Component by component, so "/home//lan/" is the home folder /home/lan too.
    const auto is_home = [&home_key](std::string_view path) {
        if (home_key.empty()) return false;
        const std::string key = normalize_folder_path(path);
        // Each lying under the other means that both have the same components.
        return path_lies_under(key, home_key) && path_lies_under(home_key, key);
    };
    if (is_home(folder)) return true;
    const fs::path given{std::string(trim_unicode_white_space(folder))};
    std::error_code ec;
    const fs::path real = fs::canonical(given, ec);
    // The same tests on the resolved path catch a link that leads to a root-like folder or to the
    // home folder.
    if (!ec) {
        const std::string real_text = path_text(real);
        return is_root_like_path(real_text) || is_home(real_text);
    }
    // A link that names the root but cannot be followed (its target unreadable here).
    std::error_code link_ec;
    if (fs::is_symlink(given, link_ec)) {
        const fs::path target = fs::read_symlink(given, link_ec);
        if (!link_ec && target == "/") return true;
    }
    return false;
}

// Bytes that are not UTF-8 are replaced, so the text serves for comparison and may no longer name
// the file on disk.
std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

// "/a/b" holds itself and "/a/b/c" but not "/a/bc". An empty base has no components and matches
// every path.
bool path_lies_under(std::string_view path, std::string_view base) {
    const auto p = components(path);
    const auto b = components(base);
    // Must come first, since the comparison reads as many components of `p` as `b` has.
    if (b.size() > p.size()) return false;
    return std::equal(b.begin(), b.end(), p.begin());
}

std::optional<std::string_view> file_extension(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, so ".jpg" has no extension, while "a." has an empty one
    // and "a.tar.gz" has "gz".
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool is_raw_extension(std::string_view extension) {
    const std::string lower = ascii_lowercase(extension);
    // The RAW formats are the first kRawExtensionCount entries of the list, so the order of that
    // list and the count must change together.
    return std::find(kSupportedPhotoExtensions.begin(),
                     kSupportedPhotoExtensions.begin() + kRawExtensionCount,
                     lower) != kSupportedPhotoExtensions.begin() + kRawExtensionCount;
}

bool is_supported_photo_path(const fs::path& path) {
    const std::string name = path.filename().native();
    const auto ext = file_extension(name);
    if (!ext || ext->empty() || !base::is_valid_utf8(*ext)) return false;
    const std::string lower = ascii_lowercase(*ext);
    return std::find(kSupportedPhotoExtensions.begin(), kSupportedPhotoExtensions.end(), lower) !=
           kSupportedPhotoExtensions.end();
}

PathPolicy::PathPolicy(std::vector<std::string> protected_home_folders)
    : m_homes(std::move(protected_home_folders)) {}

// Built on first use, so a later change of HOME has no effect. A home reached through a link is
// kept in both spellings, as given and as resolved, so the rules hold for either.
const PathPolicy& PathPolicy::process() {
    static const PathPolicy policy = [] {
        std::vector<std::string> homes;
        const auto home = user_home_folder();
        if (home) {
            std::string given = normalize_folder_path(base::utf8_lossy(*home));
            if (!given.empty()) homes.push_back(given);
            if (auto real = real_path(*home)) {
                std::string resolved = normalize_folder_path(path_text(*real));
                if (!resolved.empty() && resolved != given) homes.push_back(resolved);
            }
        }
        return PathPolicy(std::move(homes));
    }();
    return policy;
}

bool PathPolicy::is_blocked_system_path(std::string_view path) const {
    const std::string key = normalize_folder_path(base::utf8_lossy(path));
    // A text naming no folder is refused like a system area.
    if (key.empty()) return true;
    for (const std::string_view blocked : kBlockedFolders) {
        // Only the listed folder itself is refused here: "/media" is blocked, "/media/card" is
        // not.
        if (key == blocked) return true;
    }
    for (const std::string& home : m_homes) {
        // The home folder is refused as a whole but its ordinary subfolders are not; the private
        // subtrees below it are refused at any depth.
        if (key == home) return true;
        for (const std::string_view sub : kProtectedHomeSubtrees) {
            if (path_lies_under(key, home + "/" + std::string(sub))) return true;
        }
    }
    return false;
}

bool PathPolicy::is_allowed_folder_path(std::string_view folder) const {
    return is_allowed_folder_path(FolderPath::from_text(folder));
}

bool PathPolicy::is_allowed_folder_path(const FolderPath& folder) const {
    const std::string& key = folder.text();
    if (!folder.is_absolute()) return false;
    // Tested before the text rules, because "/a/../etc" would not compare equal to "/etc".
    if (has_parent_component(key)) return false;
    if (is_blocked_system_path(key)) return false;
    // A folder that cannot be resolved (not there yet, unreadable) is judged on its text.
    const auto real = real_path(key);
    if (!real) return true;
    // An allowed name may be a link into a blocked area, so the target must pass as well.
    return !is_blocked_system_path(path_text(*real));
}

bool is_blocked_system_path(std::string_view path) {
    return PathPolicy::process().is_blocked_system_path(path);
}

bool is_allowed_folder_path(std::string_view folder) {
    return PathPolicy::process().is_allowed_folder_path(folder);
}

void GrantedFolders::grant(std::string_view folder) {
    const std::string_view trimmed = trim_unicode_white_space(folder);
    // An unusable folder is passed over without any report to the caller.
    if (trimmed.empty() || trimmed.front() != '/' || has_parent_component(trimmed)) return;
    const std::string given = normalize_folder_path(trimmed);
    // The disk is asked with the trimmed text, not the key, as a name stored in another Unicode
    // form might not be found under form C.
    const auto real = real_path(fs::path(std::string(trimmed)));
    const PathPolicy& rules = policy();
    if (rules.is_blocked_system_path(given)) return;
    std::pair<std::string, std::string> entry;
    if (!real) {
        // A folder that cannot be resolved is recorded by its text on both sides.
        entry = {given, given};
    } else {
        const std::string resolved = path_text(*real);
        if (rules.is_blocked_system_path(resolved)) return;
        entry = {normalize_folder_path(resolved), given};
    }

    // Taken only after the disk access above, so other threads do not wait for a slow volume.
    std::lock_guard lock(m_mutex);
    if (m_poisoned) return;
    if (std::find(m_pairs.begin(), m_pairs.end(), entry) != m_pairs.end()) return;
    try {
        m_pairs.push_back(std::move(entry));
    } catch (...) {
        // From here on folder_texts gives none, which makes the lookups refuse everything, and
        // further grants are ignored.
        m_poisoned = true;
        throw;
    }
}

std::optional<std::vector<std::string>> GrantedFolders::folder_texts() const {
    std::lock_guard lock(m_mutex);
    if (m_poisoned) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(m_pairs.size() * 2);
    for (const auto& [resolved, given] : m_pairs) {
        texts.push_back(resolved);
        // A folder granted through a link yields two texts, its target and the link; otherwise the
        // pair yields one.
        if (given != resolved) texts.push_back(given);
    }
    return texts;
}

std::vector<std::pair<std::string, std::string>> GrantedFolders::pairs() const {
    std::lock_guard lock(m_mutex);
    return m_pairs;
}

void grant_folder_access(GrantedFolders& granted, std::string_view folder) {
    granted.grant(folder);
}

std::optional<fs::path> resolve_allowed_photo_path(const GrantedFolders& granted,
                                                   const fs::path& path) {
    if (trim_unicode_white_space(path.native()).empty()) return std::nullopt;
    if (!is_supported_photo_path(path)) return std::nullopt;
    if (has_parent_component(path.native())) return std::nullopt;
    // Copied out so that the lock is never held across disk access.
    const auto folders = granted.folder_texts();
    if (!folders || folders->empty()) return std::nullopt;

    auto real = real_path(path);
    if (!real) {
        // A link whose target is missing, or an entry that cannot be resolved, is refused;
        // a photo not there yet is judged by its folder.
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) return std::nullopt;
        const fs::path parent = path.parent_path();
        const fs::path name = path.filename();
        if (parent.empty() || name.empty()) return std::nullopt;
        const auto real_parent = real_path(parent);
        if (!real_parent) return std::nullopt;
        // Only the last name may be missing; its folder must resolve, and the path is rebuilt on
        // the resolved folder.
        real = *real_parent / name;
    }
    // Brought to form C because the recorded folders are in it; the returned path keeps the bytes
    // found on disk.
    const std::string text = to_nfc_string(path_text(*real));
    // A grant does not lift the rules: with ".local" in the home folder granted, a photo below
    // ".local/share/keyrings" is still refused.
    if (granted.policy().is_blocked_system_path(text)) return std::nullopt;
    for (const std::string& folder : *folders) {
        if (path_lies_under(text, folder)) return real;
    }
    return std::nullopt;
}

bool is_granted_folder(const GrantedFolders& granted, std::string_view folder) {
    return is_granted_folder(granted, FolderPath::from_text(folder));
}

bool is_granted_folder(const GrantedFolders& granted, const FolderPath& folder) {
    const std::string& key = folder.text();
    if (!folder.is_absolute() || has_parent_component(key)) return false;
    const auto folders = granted.folder_texts();
    if (!folders || folders->empty()) return false;
    const auto real = real_path(fs::path(key));
    // Unlike a photo, a folder has to exist already; there is no fallback to its text.
    if (!real) return false;
    struct stat st{};
    if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string text = to_nfc_string(path_text(*real));
    if (granted.policy().is_blocked_system_path(text)) return false;
    for (const std::string& granted_folder : *folders) {
        // The granted folder itself and anything below it are accepted.
        if (path_lies_under(text, granted_folder)) return true;
    }
    return false;
}

}  // namespace tavo::desktop
