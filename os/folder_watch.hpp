#pragma once
// Recursive folder watches over inotify. A FolderWatch owns one inotify instance and one
// delivery thread that calls its handler for every change below the folders it watches:
// an entry created, changed (contents, attributes, name) or removed, with the paths
// involved. Folders created or moved in below a watched folder are watched as they
// appear. Reads and opens are not reported. Errors of the watch itself (the kernel's
// event queue overflowed, the per-user watch limit reached) reach the handler as errors
// and do not stop the watch.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace tavo::os {

struct FolderEvent {
    enum class Kind { Created, Modified, Removed };
    // Created and Removed name a File or a Folder; Modified names what changed: the
    // contents (Data), the attributes (Metadata) or the entry's name (Name, for each
    // side of a rename).
    enum class Detail { File, Folder, Data, Metadata, Name };

    Kind kind;
    Detail detail;
    std::vector<std::filesystem::path> paths;

    friend bool operator==(const FolderEvent&, const FolderEvent&) = default;
};

// Whether two paths name the same place, compared component by component ("." components
// and a trailing separator aside; links are not resolved).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Called on the watch's delivery thread, one call at a time.
using FolderWatchHandler = std::function<void(base::Result<FolderEvent>)>;

class FolderWatch {
  public:
    // Creates the inotify instance and starts delivery; fails when the system refuses an
    // instance (the per-user instance limit, no memory).
    static base::Result<std::unique_ptr<FolderWatch>> create(FolderWatchHandler handler);

    // Stops delivery: once it returns, the handler is not called again.
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches `folder` and every folder below it (symbolic links below it are not
    // followed). Fails, watching nothing of it, when the folder is missing, is not a
    // folder, or the system refuses a watch.
    base::Result<void> watch(const std::filesystem::path& folder);

    // Stops watching a folder given to watch(), with everything below it. Fails when the
    // folder is not watched, or when the system refuses to remove one of its watches (the
    // others are removed all the same).
    base::Result<void> unwatch(const std::filesystem::path& folder);

    // The folders watched now, the ones found below the watched folders included.
    [[nodiscard]] std::vector<std::filesystem::path> watched_folders() const;

  private:
    FolderWatch(int inotify_fd, int stop_fd, FolderWatchHandler handler);
    // Adds watches on `folder` and the folders below it, recording each. `root` makes
    // every failure fatal; below the root, folders that vanished or cannot be read are
    // skipped. Needs mu_.
    base::Result<void> add_tree(const std::filesystem::path& folder, bool root,
                                std::vector<int>& added);
    // Removes the watches of `folder` and below. Needs mu_. Returns the first failure.
    base::Result<void> remove_tree(const std::filesystem::path& folder);
    void deliver();
    // Turns one batch of raw events into handler calls.
    void handle_batch(const char* data, std::size_t size);

    const int inotify_fd_;
    const int stop_fd_;
    FolderWatchHandler handler_;
    mutable std::mutex mu_;
    std::map<int, std::filesystem::path> folders_;  // by watch descriptor; guarded by mu_
    std::vector<std::filesystem::path> roots_;      // guarded by mu_
    std::thread thread_;
};

}  // namespace tavo::os
