/*
 * Makes, owns and clears away temporary folders. create_in has mkdtemp make the folder, and the
 * returned object holds its path. A non-empty path means the folder is still to be deleted, so
 * moves hand the path over and leave the source empty. The name carries the process id, which
 * remove_stale reads back through parse_writer to decide whether a leftover folder still has a
 * running writer.
 */
#include "edit/pipeline/workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "os/write_temporaries.hpp"

namespace tavo::edit {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "tavo_ai_edit";
constexpr std::string_view kPrefix = "tavo_ai-edit-workspace-";
constexpr std::size_t kRandomLength = 6;  // mkdtemp's "XXXXXX"

fs::path default_parent() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

}  // namespace

std::optional<pid_t> EditWorkspace::parse_writer(std::string_view name) {
    return os::parse_process_folder(name, kPrefix);
}

std::size_t EditWorkspace::remove_stale(const fs::path& parent,
                                        std::chrono::system_clock::time_point now) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kPrefix)) continue;
        struct stat st{};
        // lstat reports a link itself, so a link to a directory fails the S_ISDIR test and is
        // passed over.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        const bool old = now - changed > os::kWriteTemporaryMaxAge;
        const auto writer = parse_writer(name);
        // A name without a writer counts only at the exact length: the 23-byte prefix plus 6 makes
        // 29. Such a folder can be judged by age alone.
        const bool legacy = !writer && name.size() == kPrefix.size() + kRandomLength;
        const bool orphaned = writer && *writer != ::getpid() && !os::process_is_running(*writer);
        // A dead writer's folder goes at any age; one whose writer still runs, this process
        // included, goes only by age.
        if (!(orphaned || ((writer || legacy) && old))) continue;
        std::error_code gone;
        fs::remove_all(it->path(), gone);
        if (gone) {
            TAVO_WARN(kTarget, "Failed to remove stale edit workspace '{}': {}",
                      it->path().string(), gone.message());
            continue;
        }
        TAVO_INFO(kTarget, "Removed stale edit workspace {}", it->path().string());
        ++removed;
    }
    return removed;
}

std::size_t EditWorkspace::remove_stale() { return remove_stale(default_parent()); }

base::Result<EditWorkspace> EditWorkspace::create_in(const fs::path& parent) {
    std::string name =
        (parent / fmt::format("{}{}-XXXXXX", kPrefix, static_cast<long>(::getpid()))).string();
    if (::mkdtemp(name.data()) == nullptr) {
        // errno is saved first because the formatting below may change it.
        const int err = errno;
        return base::Error::format("{} (os error {})", std::strerror(err), err)
            .context(fmt::format("Failed to create a workspace in {}", parent.string()));
    }
    return EditWorkspace(fs::path(name));
}

base::Result<EditWorkspace> EditWorkspace::create() { return create_in(default_parent()); }

EditWorkspace::EditWorkspace(EditWorkspace&& other) noexcept
    : m_path(std::exchange(other.m_path, {})) {}

EditWorkspace& EditWorkspace::operator=(EditWorkspace&& other) noexcept {
    // Without this test, self-assignment would delete the folder it is meant to keep.
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

EditWorkspace::~EditWorkspace() { remove(); }

void EditWorkspace::remove() {
    if (m_path.empty()) return;
    TAVO_DEBUG(kTarget, "Dropping workspace: {}", m_path.string());
    std::error_code ec;
    // remove_all does not follow links: a link inside goes, its target stays.
    fs::remove_all(m_path, ec);
    if (ec) {
        TAVO_WARN(kTarget, "Failed to remove temp edit workspace '{}': {}", m_path.string(),
                  ec.message());
    }
    // Cleared even after a failed deletion, so it is not tried again from here; remove_stale can
    // pick up what is left.
    m_path.clear();
}

}  // namespace tavo::edit
