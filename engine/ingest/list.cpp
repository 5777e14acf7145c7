#include "engine/ingest/list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::ingest {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::ingest::list";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for reading; a path with a NUL byte names nothing the system can open.
Dir open_folder(const std::string& path) {
    if (path.find('\0') != std::string::npos) return nullptr;
    // O_DIRECTORY: a file at the path is not a folder to list.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return Dir(dir);
}

// Whether the entry is a folder, judged by the entry itself and never through a link. File
// systems that leave the entry's type unknown are asked for the entry's own status.
std::optional<bool> is_folder(DIR* dir, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st{};
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return S_ISDIR(st.st_mode);
}

bool is_dot_entry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Calls `on_folder` with the name of every folder entry of `dir`; `on_error` gets the
// errors of entries that could not be read.
template <typename OnFolder, typename OnError>
void for_each_folder(DIR* dir, OnFolder on_folder, OnError on_error) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // An error in the middle of a folder ends it: the same position would fail again.
            if (errno != 0) on_error(errno);
            return;
        }
        if (is_dot_entry(entry->d_name)) continue;
        const auto folder = is_folder(dir, *entry);
        if (folder && *folder) on_folder(entry->d_name);
    }
}

std::uint64_t count_subfolders(const std::string& path) {
    const Dir dir = open_folder(path);
    if (!dir) return 0;
    std::uint64_t count = 0;
    for_each_folder(dir.get(), [&](const char*) { ++count; }, [](int) {});
    return count;
}

std::string joined(const std::string& folder, const char* name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

nlohmann::ordered_json to_json(const DirectoryList& list) {
    nlohmann::ordered_json out;
    out["path"] = list.path;
    out["subdirectory_count"] = list.subdirectory_count;
    if (list.subdirectories) {
        auto& subs = out["subdirectories"] = nlohmann::ordered_json::array();
        for (const auto& sub : *list.subdirectories) subs.push_back(to_json(sub));
    }
    return out;
}

}  // namespace

base::Result<std::string> DirectoryList::to_json_text() const {
    try {
        return to_json(*this).dump();
    } catch (const nlohmann::json::exception& e) {
        return base::Error(e.what());
    }
}

DirectoryList list_directory_blocking(const std::string& path) {
    DirectoryList out{path, std::nullopt, 0};
    const Dir dir = open_folder(path);
    if (!dir) return out;

    std::vector<DirectoryList> subs;
    for_each_folder(
        dir.get(),
        [&](const char* name) {
            std::string sub_path = joined(path, name);
            const std::uint64_t count = count_subfolders(sub_path);
            if (!base::is_valid_utf8(sub_path)) sub_path.clear();
            subs.push_back(DirectoryList{std::move(sub_path), std::nullopt, count});
        },
        [](int error) {
            TAVO_DEBUG(kTarget, "Ignoring subdirectory entry: {}", std::strerror(error));
        });

    std::stable_sort(subs.begin(), subs.end(), [](const DirectoryList& a, const DirectoryList& b) {
        return a.path < b.path;
    });
    out.subdirectory_count = subs.size();
    if (!subs.empty()) out.subdirectories = std::move(subs);
    return out;
}

boost::asio::awaitable<DirectoryList> list_directory(base::BlockingPool& blocking,
                                                     base::RequestPath path) {
    auto job = [path] { return list_directory_blocking(path.str()); };
    auto listed = co_await base::run_blocking(blocking, std::move(job), "list_directory");
    if (!listed.ok()) co_return DirectoryList{path.str(), std::nullopt, 0};
    co_return std::move(listed).value();
}

}  // namespace tavo::engine::ingest
