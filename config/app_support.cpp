/*
 * Finds the per-user folder from the environment, creates private folders, and hands out one mutex
 * per file path for the life of the process. The mutexes sit in a registry keyed by a path's
 * normalised text, so writers that spell a path with extra separators still meet on the same lock.
 * Keys come from the text alone, without asking the file system.
 */
#include "config/app_support.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/private_files.hpp"

namespace tavo::config {

base::Result<std::filesystem::path> application_support_dir() {
    // An empty XDG_DATA_HOME fails the '/' test just as a relative one does, so both fall through
    // to HOME.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / kAppSupportFolderName;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return base::Error(std::string(kHomeUnavailableMessage));
    return std::filesystem::path(home) / ".local/share" / kAppSupportFolderName;
}

base::Result<std::filesystem::path> config_yml_path() {
    TAVO_TRY(auto dir, application_support_dir());
    return dir / "config.yml";
}

base::Result<void> create_private_folders(const std::filesystem::path& folder) {
    if (const auto ec = base::make_private_folder(folder); ec) {
        if (ec == std::errc::not_a_directory)
            return base::Error::format("{} is not a folder", folder.string());
        return base::Error(ec.message())
            .context(fmt::format("creating the folder {}", folder.string()));
    }
    return {};
}

std::string path_lock_key(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::string key;
    const bool absolute = !text.empty() && text.front() == '/';
    bool first = true;
    std::size_t pos = 0;
    // Runs once more when pos equals the size: a trailing '/' gives a last empty part, which is
    // skipped. So "/a//./b/" becomes "/a/b", while "./a" stays "./a" and is a different key from
    // "a".
    while (pos <= text.size()) {
        std::size_t next = text.find('/', pos);
        if (next == std::string::npos) next = text.size();
        const std::string_view part(text.data() + pos, next - pos);
        pos = next + 1;
        if (part.empty()) continue;
        // A leading "." of a relative path is a component of its own; elsewhere "." is
        // no component at all.
        const bool leading_dot = part == "." && first && !absolute;
        first = false;
        if (part == "." && !leading_dot) continue;
        if (!key.empty()) key += '/';
        key += part;
    }
    return absolute ? "/" + key : key;
}

std::mutex& lock_for_path(const std::filesystem::path& path) {
    struct Registry {
        std::mutex mu;
        std::map<std::string, std::unique_ptr<std::mutex>> locks;
    };
    static Registry registry;  // created once, even when several threads arrive together
    // Guards only the lookup; the caller locks the returned mutex itself. Entries are never
    // erased, so the reference stays valid after this guard is released.
    std::lock_guard guard(registry.mu);
    auto& slot = registry.locks[path_lock_key(path)];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace tavo::config
