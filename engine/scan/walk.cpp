/*
 * Walks a folder tree depth first and streams the paths of what is not a folder to a reader.
 * FolderWalker keeps a stack of frames, one per folder on the way down; next() returns one entry
 * or error per call and opens a folder only on the call after the one that returned it, so the
 * caller can skip it in between. spawn_walk runs that loop on a blocking pool, sends paths through
 * a bounded channel and has a monitor coroutine log how the job ended. The job and the receiver
 * also share the root's error and a count of queued paths.
 */
#include "engine/scan/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::scan {

namespace {

constexpr const char* kTarget = "tavo_revera_engin::scan::walk";

// Gives Symlink only for a mode from lstat, as stat reports the target. Sockets, pipes and devices
// become Other.
EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

std::string join(const std::string& folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    // Avoids a double slash: "/" and "a" give "/a". The empty check comes first because back() on
    // an empty string is undefined.
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace

// The view points into path, so it is valid only while this entry lives and its path is unchanged.
std::optional<std::string_view> WalkEntry::file_name() const {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::string WalkError::message() const {
    return fmt::format("failed to {} '{}': {}", operation, path, std::strerror(os_error));
}

// ENOTDIR means that a parent in the path is not a folder, and it counts as missing just like
// ENOENT. Other failures, such as EACCES, give 422.
base::Error WalkError::to_error() const {
    base::Error e(message());
    // A folder that is not there is the caller's mistake, not a fault of the engine.
    if (os_error == ENOENT || os_error == ENOTDIR) return std::move(e).with_status(404);
    return std::move(e).with_status(422);
}

// One folder being read: either still open, or with the rest of its entries read into
// memory when it had to be closed to make room for a deeper one.
struct FolderWalker::Frame {
    // Kept raw: the kind is worked out in step(), so an lstat for an unknown type waits until the
    // entry is returned.
    struct Buffered {
        std::string name;
        unsigned char type;
    };

    std::string path;
    std::size_t depth = 0;
    // Null once closed; from then on entries come from buffered alone.
    DIR* dir = nullptr;
    std::vector<Buffered> buffered;
    // Index of the first buffered entry that has not been returned.
    std::size_t next = 0;
    std::optional<WalkError> deferred_error;  // met while buffering, reported in order

    // Closes what is still open when a walk is abandoned halfway.
    ~Frame() {
        if (dir != nullptr) ::closedir(dir);
    }

    // Reads one raw entry from the open folder: true with `out` set, false at the end
    // (with `error` set when reading failed).
    bool read_one(Buffered& out, std::optional<WalkError>& error) {
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart, so it is cleared before each call.
            errno = 0;
            const dirent* d = ::readdir(dir);
            if (d == nullptr) {
                if (errno != 0) error = WalkError{path, errno, "read folder", false};
                return false;
            }
            const char* n = d->d_name;
            // Drops "." and "..", which would lead the walk back into the same folder or up out of
            // the root. Names such as ".git" or "..a" pass.
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            // Copied, because the next readdir may overwrite the entry.
            out.name = n;
            out.type = d->d_type;
            return true;
        }
    }

    // Setting dir to null keeps the destructor from closing it twice. m_open is not touched, so
    // the caller has to lower it.
    void close() {
        if (dir != nullptr) ::closedir(dir);
        dir = nullptr;
    }
};

FolderWalker::FolderWalker(std::string root, std::size_t max_open)
    : m_root(std::move(root)), m_max_open(max_open == 0 ? 1 : max_open) {}

// Defined here, where Frame is complete, because destroying the stack's unique_ptrs needs the full
// type.
FolderWalker::~FolderWalker() = default;

// Works between the next() that returned a folder and the one after it. Later calls have no effect
// on that folder, as it has already been entered.
void FolderWalker::skip_current_dir() { m_pending_dir.reset(); }

std::optional<WalkItem> FolderWalker::start() {
    m_started = true;
    struct stat st{};
    if (::lstat(m_root.c_str(), &st) != 0) {
        // Nothing is pending and the stack is empty, so the following next() ends the walk: a
        // failed root gives exactly one item.
        m_root_error = WalkError{m_root, errno, "read metadata of", true};
        return WalkItem(*m_root_error);
    }
    WalkEntry entry{m_root, kind_of_mode(st.st_mode), 0, false};
    if (entry.kind == EntryKind::Symlink) {
        // The root is the one link that is followed.
        struct stat target{};
        // stat follows the link. A link to a file or to nothing stays a single entry. The pending
        // copy keeps the link's path and depth 0, so what lies behind it starts at depth 1.
        if (::stat(m_root.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            entry.root_link_to_folder = true;
            m_pending_dir = entry;
        }
    } else if (entry.kind == EntryKind::Directory) {
        m_pending_dir = entry;
    }
    return WalkItem(std::move(entry));
}

void FolderWalker::make_room() {
    // The stack starts with the shallowest folder, which is the one the walk returns to last. With
    // a limit of 2, entering d1 from root/d0 buffers root, and entering d2 then buffers d0.
    for (auto& frame : m_stack) {
        if (frame->dir == nullptr) continue;
        // The oldest open folder: keep the rest of its entries, in order, in memory.
        std::vector<Frame::Buffered> rest(frame->buffered.begin() + frame->next,
                                          frame->buffered.end());
        Frame::Buffered b;
        while (frame->read_one(b, frame->deferred_error)) rest.push_back(std::move(b));
        frame->buffered = std::move(rest);
        frame->next = 0;
        frame->close();
        --m_open;
        return;
    }
}

std::optional<WalkError> FolderWalker::enter(const std::string& path, std::size_t depth,
                                             bool is_root) {
    // Room is made before opening, so the limit is not exceeded even briefly: at 2 of 2 the count
    // drops to 1, then returns to 2.
    if (m_open >= m_max_open) make_room();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        WalkError error{path, errno, "open folder", is_root};
        if (is_root) m_root_error = error;
        return error;
    }
    auto frame = std::make_unique<Frame>();
    frame->path = path;
    frame->depth = depth;
    frame->dir = dir;
    m_stack.push_back(std::move(frame));
    ++m_open;
    if (m_open > m_max_open_seen) m_max_open_seen = m_open;
    return std::nullopt;
}

// Takes from the buffer first, then from the open folder, and last the deferred error, which keeps
// the order readdir gave. An empty result means the folder is finished and next() may pop it.
std::optional<WalkItem> FolderWalker::step(Frame& frame) {
    Frame::Buffered raw;
    if (frame.next < frame.buffered.size()) {
        raw = std::move(frame.buffered[frame.next++]);
    } else if (frame.dir != nullptr) {
        std::optional<WalkError> error;
        if (!frame.read_one(raw, error)) {
            // Closed on failure too. The frame stays on the stack after an error is returned, and
            // the next step finds nothing left in it and ends it.
            frame.close();
            --m_open;
            if (error) return WalkItem(std::move(*error));
            return std::nullopt;
        }
    } else {
        if (frame.deferred_error) {
            auto error = std::move(*frame.deferred_error);
            // Cleared so that it is reported once; the step after it ends the folder.
            frame.deferred_error.reset();
            return WalkItem(std::move(error));
        }
        return std::nullopt;
    }

    WalkEntry entry{join(frame.path, raw.name), EntryKind::Other, frame.depth + 1, false};
    switch (raw.type) {
        case DT_DIR:
            entry.kind = EntryKind::Directory;
            break;
        case DT_REG:
            entry.kind = EntryKind::File;
            break;
        case DT_LNK:
            entry.kind = EntryKind::Symlink;
            break;
        case DT_UNKNOWN: {
            // Some file systems do not say; ask, without following a link.
            struct stat st{};
            // An entry may vanish between readdir and lstat. It becomes an error item and the walk
            // goes on with the next one.
            if (::lstat(entry.path.c_str(), &st) != 0)
                return WalkItem(WalkError{entry.path, errno, "read metadata of", false});
            entry.kind = kind_of_mode(st.st_mode);
            break;
        }
        default:
            entry.kind = EntryKind::Other;
            break;
    }
    return WalkItem(std::move(entry));
}

std::optional<WalkItem> FolderWalker::next() {
    if (!m_started) return start();
    if (m_pending_dir) {
        WalkEntry dir = std::move(*m_pending_dir);
        m_pending_dir.reset();
        // The folder's own entry was returned by the previous call, so a folder that cannot be
        // opened gives an entry and then an error. No frame was pushed, and the walk resumes with
        // its parent.
        if (auto error = enter(dir.path, dir.depth, dir.is_root())) return WalkItem(*error);
    }
    while (!m_stack.empty()) {
        auto item = step(*m_stack.back());
        if (!item) {
            m_stack.pop_back();
            continue;
        }
        if (const auto* entry = std::get_if<WalkEntry>(&*item);
            entry != nullptr && entry->kind == EntryKind::Directory)
            m_pending_dir = *entry;
        return item;
    }
    return std::nullopt;
}

// What the walk job and the receiver share besides the channel.
struct WalkReceiver::Shared {
    std::mutex mu;
    std::optional<WalkError> root_error;
    std::atomic<std::ptrdiff_t> queued{0};  // sent and not yet read, for the trace log
};

WalkReceiver::WalkReceiver(base::mpsc::Receiver<std::filesystem::path> rx,
                           std::shared_ptr<Shared> shared)
    : m_rx(std::move(rx)), m_shared(std::move(shared)) {}

// Both ways of receiving pass through here, so each path taken lowers the count once. Relaxed
// order is enough because the count only feeds a log line. A closed channel yields no path and
// changes nothing.
std::optional<std::filesystem::path> WalkReceiver::taken(base::Received<std::filesystem::path> r) {
    if (!r.ok()) return std::nullopt;
    m_shared->queued.fetch_sub(1, std::memory_order_relaxed);
    return std::move(r).value();
}

std::optional<std::filesystem::path> WalkReceiver::recv() { return taken(m_rx.recv()); }

boost::asio::awaitable<std::optional<std::filesystem::path>> WalkReceiver::async_recv() {
    auto r = co_await base::async_recv(m_rx);
    co_return taken(std::move(r));
}

// Returns a copy made under the lock. It is final once the stream has ended; before that it can
// still be empty for a walk whose root failed.
std::optional<WalkError> WalkReceiver::root_error() const {
    std::lock_guard lock(m_shared->mu);
    return m_shared->root_error;
}

WalkReceiver spawn_walk(std::filesystem::path root, base::BlockingPool& blocking,
                        const boost::asio::any_io_executor& executor) {
    TAVO_TRACE(kTarget, "starting walk along {}", root.string());
    auto [tx, rx] = base::mpsc::bounded<std::filesystem::path>(WalkReceiver::kCapacity);
    auto shared = std::make_shared<WalkReceiver::Shared>();

    auto job = [root, tx = std::move(tx), shared]() mutable {
        // The sender lives in this frame: the receiver sees the end of the stream as soon
        // as the walk stops, also when it stops by an exception.
        auto sender = std::move(tx);
        const std::string shown = root.string();
        TAVO_TRACE(kTarget, "starting synchronous walk along {}", shown);
        FolderWalker walker(root.native());
        while (auto item = walker.next()) {
            if (const auto* error = std::get_if<WalkError>(&*item)) {
                TAVO_WARN(kTarget, "walk entry erred, continuing {}: {}", shown, error->message());
                continue;
            }
            const auto& entry = std::get<WalkEntry>(*item);
            if (entry.kind == EntryKind::Directory) {
                const auto name = entry.file_name();
                // The root is exempt, so a walk started on ".shoot" is not skipped. The name is
                // tested before front(), since "/" has none.
                if (!entry.is_root() && name && name->front() == '.') {
                    TAVO_TRACE(kTarget, "ignoring dir {}", entry.path);
                    walker.skip_current_dir();
                }
                continue;
            }
            TAVO_TRACE(kTarget, "found file {}", entry.path);
            // Counted before sending, so the reader cannot lower the count for a path that was not
            // added yet. The old value gives the free slots before this path: with 3 queued,
            // kCapacity - 3. A path can be taken but not yet subtracted, so the count may pass
            // kCapacity, and the check for that keeps the unsigned subtraction from wrapping.
            const auto queued = shared->queued.fetch_add(1, std::memory_order_relaxed);
            TAVO_TRACE(kTarget, "channel capacity: {}",
                       queued >= static_cast<std::ptrdiff_t>(WalkReceiver::kCapacity)
                           ? 0
                           : WalkReceiver::kCapacity - static_cast<std::size_t>(queued));
            if (sender.send(std::filesystem::path(entry.path)) != base::SendStatus::Sent) {
                // This path did not reach the channel, so its count is taken back.
                shared->queued.fetch_sub(1, std::memory_order_relaxed);
                TAVO_TRACE(kTarget, "receiver dropped while processing {}, stopping walk of {}",
                           entry.path, shown);
                break;
            }
        }
        // Stored while sender is still alive, so a reader that sees the end of the stream also
        // sees the error.
        if (walker.root_error()) {
            std::lock_guard lock(shared->mu);
            shared->root_error = walker.root_error();
        }
        TAVO_TRACE(kTarget, "finished walk along {}", shown);
    };
    auto handle = blocking.submit(std::move(job), "walk");

    // root and handle live in the closure, which the coroutine reads while it runs, so the closure
    // itself is handed to spawn_task instead of the awaitable it makes.
    auto monitor = [root, handle = std::move(handle)]() mutable -> boost::asio::awaitable<void> {
        auto r = co_await base::async_join(handle);
        if (!r.ok())
            TAVO_ERROR(kTarget, "walk task panicked {}: {}", root.string(), r.error().chain());
        else
            TAVO_TRACE(kTarget, "walk was successful {}", root.string());
    };
    base::spawn_task(executor, std::move(monitor), "walk monitor");
    return WalkReceiver(std::move(rx), std::move(shared));
}

}  // namespace tavo::engine::scan
