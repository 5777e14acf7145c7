/*
 * Keeps inotify watches on whole folder trees and turns the kernel's raw records into handler
 * calls. watch() and unwatch() run on the caller's thread and change two tables under mu_: the
 * folders by watch descriptor, and the roots the caller asked for. The delivery thread sleeps in
 * poll, reads records in batches, looks up each descriptor to rebuild the full path, and adds or
 * drops watches itself as folders appear or move away. Handler calls are made from that thread
 * with mu_ released. An eventfd wakes it for shutdown, and the destructor joins it before closing
 * either descriptor.
 */
#include "os/folder_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/concurrency/thread_name.hpp"

namespace tavo::os {
namespace {

namespace fs = std::filesystem;

// Every change of an entry; reads, opens and closes are left out on purpose, so that
// reading the photos of a watched folder wakes nobody.
constexpr std::uint32_t kChanges = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR;

std::string errno_text(int err) { return std::strerror(err); }

// For inotify_add_watch, ENOSPC means the watch limit and not a full disk, so the system's own
// text would mislead.
base::Error watch_error(const fs::path& folder, int err) {
    if (err == ENOSPC)
        return base::Error::format("inotify watch limit reached while watching {}",
                                   folder.string());
    return base::Error::format("Couldn't watch {}: {}", folder.string(), errno_text(err));
}

// The path without "." components and without a trailing separator.
fs::path tidy(const fs::path& path) {
    // "/a/./b/" has the components "/", "a", ".", "b" and an empty last one, and comes out as
    // "/a/b". A ".." is kept.
    fs::path out;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

// Whether `path` is `folder` or lies below it, by whole components.
bool within(const fs::path& path, const fs::path& folder) {
    const fs::path p = tidy(path);
    const fs::path f = tidy(folder);
    auto pi = p.begin();
    // Comparing components keeps "/photos2" out of "/photos", which a string prefix test would let
    // in. If `path` runs out first, it lies above `folder` and the answer is false.
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

}  // namespace

// The comparison is on text alone: "/a/b/" equals "/a/./b", but "/a/c/../b" does not equal "/a/b".
bool same_path(const fs::path& a, const fs::path& b) { return tidy(a) == tidy(b); }

base::Result<std::unique_ptr<FolderWatch>> FolderWatch::create(FolderWatchHandler handler) {
    // Non-blocking, so that a read with nothing queued returns EAGAIN and the delivery thread goes
    // back to poll, where it can still see a stop request.
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0)
        return base::Error::format("Couldn't create an inotify instance: {}", errno_text(errno));
    const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        ::close(inotify_fd);
        return base::Error::format("Couldn't create an inotify instance: {}", errno_text(err));
    }
    return std::unique_ptr<FolderWatch>(new FolderWatch(inotify_fd, stop_fd, std::move(handler)));
}

FolderWatch::FolderWatch(int inotify_fd, int stop_fd, FolderWatchHandler handler)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), handler_(std::move(handler)) {
    // Started in the body, when every member is already constructed, since the thread uses them at
    // once.
    thread_ = std::thread([this] { deliver(); });
}

// The write wakes the thread from poll, and the join waits for any handler call in progress. The
// object must therefore not be destroyed from inside its own handler, where the thread would be
// joining itself.
FolderWatch::~FolderWatch() {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    // Closing the instance removes every watch it holds.
    ::close(inotify_fd_);
    ::close(stop_fd_);
}

base::Result<void> FolderWatch::watch(const fs::path& folder) {
    // Held for the whole walk. A change that arrives meanwhile waits in handle_batch until the new
    // descriptors are in folders_, and is not dropped as unknown.
    std::lock_guard lock(mu_);
    // Watching the same folder twice succeeds without a second entry, so a single unwatch() undoes
    // both calls.
    for (const auto& root : roots_)
        if (same_path(root, folder)) return {};
    std::vector<int> added;
    auto result = add_tree(folder, true, added);
    if (!result.ok()) {
        for (const int wd : added) {
            ::inotify_rm_watch(inotify_fd_, wd);
            folders_.erase(wd);
        }
        return result;
    }
    // Recorded only once the whole tree has been added, so a failed watch() leaves no root behind.
    roots_.push_back(folder);
    return {};
}

base::Result<void> FolderWatch::unwatch(const fs::path& folder) {
    std::lock_guard lock(mu_);
    auto root = std::find_if(roots_.begin(), roots_.end(),
                             [&](const fs::path& r) { return same_path(r, folder); });
    if (root == roots_.end()) return base::Error::format("{} is not watched", folder.string());
    // The root is dropped before its watches, so even if remove_tree reports a failure the folder
    // is no longer listed, and a second unwatch() says it is not watched.
    roots_.erase(root);
    return remove_tree(folder);
}

std::vector<fs::path> FolderWatch::watched_folders() const {
    std::lock_guard lock(mu_);
    std::vector<fs::path> out;
    out.reserve(folders_.size());
    for (const auto& [wd, path] : folders_) out.push_back(path);
    return out;
}

base::Result<void> FolderWatch::add_tree(const fs::path& folder, bool root,
                                         std::vector<int>& added) {
    // The watched folder itself may be reached through a link; links below it are not
    // followed, so a link back up cannot make the walk endless.
    const std::uint32_t mask = kChanges | (root ? 0 : IN_DONT_FOLLOW);
    // The watch is placed before the folder is listed. A subfolder created in between is then
    // found by the listing, by its own event, or by both; in the last case inotify returns the
    // same descriptor and the map entry is just written again.
    const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), mask);
    if (wd < 0) {
        const int err = errno;
        // A folder below the root that went away or cannot be read is left out; the
        // change that removed it is reported on its parent.
        if (!root && (err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP)) return {};
        return watch_error(folder, err);
    }
    folders_[wd] = folder;
    added.push_back(wd);
    std::error_code ec;
    // The error_code forms keep the walk from throwing. A listing that fails part way ends
    // quietly, and the watch on the folder itself stays.
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // symlink_status looks at the link and not its target, so a link to a folder is not a
        // directory here and is skipped.
        const auto status = it->symlink_status(type_ec);
        if (type_ec || !fs::is_directory(status)) continue;
        if (auto sub = add_tree(it->path(), false, added); !sub.ok()) return sub;
    }
    return {};
}

base::Result<void> FolderWatch::remove_tree(const fs::path& folder) {
    std::optional<base::Error> first;
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (!within(it->second, folder)) {
            ++it;
            continue;
        }
        // EINVAL: the kernel already dropped the watch (its folder was deleted), which is
        // what was asked.
        if (::inotify_rm_watch(inotify_fd_, it->first) != 0 && errno != EINVAL && !first) {
            first = base::Error::format("Couldn't stop watching {}: {}", it->second.string(),
                                        errno_text(errno));
        }
        // The entry goes even when the kernel refused, so later events for that descriptor find no
        // folder and are ignored.
        it = folders_.erase(it);
    }
    if (first) return std::move(*first);
    return {};
}

void FolderWatch::deliver() {
    base::name_current_thread("tavo-folder-watch");
    // One read can return many records. A buffer too small for the next one would make read fail,
    // but a record needs only 16 bytes plus a name of at most 256 with its terminator.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Unlike a queue overflow, a failed poll or read ends the thread: the handler gets
            // this error and nothing after it.
            handler_(
                base::Error::format("Couldn't wait for folder changes: {}", errno_text(errno)));
            return;
        }
        // Tested before the inotify descriptor, so changes still queued when a stop is requested
        // are not read.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            handler_(base::Error::format("Couldn't read folder changes: {}", errno_text(errno)));
            return;
        }
        handle_batch(buffer, static_cast<std::size_t>(n));
    }
}

void FolderWatch::handle_batch(const char* data, std::size_t size) {
    using Kind = FolderEvent::Kind;
    using Detail = FolderEvent::Detail;
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= size) {
        inotify_event raw;
        std::memcpy(&raw, data + offset, sizeof raw);
        const char* name_bytes = data + offset + sizeof(inotify_event);
        // `len` counts the name with its zero padding. A 5-letter name padded to 16 bytes moves
        // the offset by 16 + 16 = 32, to the next record.
        offset += sizeof(inotify_event) + raw.len;
        if (offset > size) break;

        // An overflow record carries descriptor -1, so the lookup below would discard it; it has
        // to be handled first.
        if (raw.mask & IN_Q_OVERFLOW) {
            handler_(base::Error("inotify event queue overflowed; changes were lost"));
            continue;
        }
        const bool is_folder = (raw.mask & IN_ISDIR) != 0;
        // Both results are carried out of the locked block, so the handler runs without mu_ and
        // may itself call watch(), unwatch() or watched_folders() without deadlock.
        std::optional<FolderEvent> event;
        std::optional<base::Error> failure;
        {
            std::lock_guard lock(mu_);
            auto found = folders_.find(raw.wd);
            if (found == folders_.end()) continue;  // a watch already removed
            const fs::path folder = found->second;
            // The kernel's last record for a watch, sent after the folder is deleted or the watch
            // removed. Erasing only now lets an earlier IN_DELETE_SELF still find its path.
            if (raw.mask & IN_IGNORED) {
                folders_.erase(found);
                continue;
            }
            // Cuts off the zero padding. A record about the watched folder itself has `len` 0,
            // which gives an empty name and the folder's own path.
            const std::string name(name_bytes, ::strnlen(name_bytes, raw.len));
            const fs::path path = name.empty() ? folder : folder / name;
            std::vector<int> added;
            if (raw.mask & IN_CREATE) {
                event =
                    FolderEvent{Kind::Created, is_folder ? Detail::Folder : Detail::File, {path}};
                if (is_folder) {
                    // Subfolders may already exist by the time this runs, as after creating "a/b"
                    // in one go, so the new folder is walked and not just watched. If that fails,
                    // the watches placed so far stay and the handler gets the event first, then
                    // the error.
                    if (auto sub = add_tree(path, false, added); !sub.ok()) failure = sub.error();
                }
            } else if (raw.mask & IN_MODIFY) {
                event = FolderEvent{Kind::Modified, Detail::Data, {path}};
            } else if (raw.mask & IN_ATTRIB) {
                event = FolderEvent{Kind::Modified, Detail::Metadata, {path}};
            } else if (raw.mask & IN_MOVED_FROM) {
                event = FolderEvent{Kind::Modified, Detail::Name, {path}};
                // The folder's watches would report it under its old path; a move to a
                // place below a watched folder gives it new ones.
                if (is_folder) (void)remove_tree(path);
            } else if (raw.mask & IN_MOVED_TO) {
                event = FolderEvent{Kind::Modified, Detail::Name, {path}};
                if (is_folder) {
                    // A folder moved in can bring a whole tree with it, for which no creation
                    // events arrive, so its subfolders have to be found by walking.
                    if (auto sub = add_tree(path, false, added); !sub.ok()) failure = sub.error();
                }
            } else if (raw.mask & IN_DELETE) {
                event =
                    FolderEvent{Kind::Removed, is_folder ? Detail::Folder : Detail::File, {path}};
            } else if (raw.mask & IN_DELETE_SELF) {
                // A folder below a watched one is reported by its parent already; only a
                // watched folder itself is reported here.
                const bool is_root = std::any_of(roots_.begin(), roots_.end(),
                                                 [&](const fs::path& r) { return r == folder; });
                if (is_root) event = FolderEvent{Kind::Removed, Detail::Folder, {folder}};
            }
        }
        if (event) handler_(std::move(*event));
        if (failure) handler_(std::move(*failure));
    }
}

}  // namespace tavo::os
