#pragma once
// Walking folder trees: a depth-first walker that never follows a symbolic link below its
// root and keeps only a few folders open however deep the tree goes, and `spawn_walk`,
// which runs such a walk on a blocking worker and streams the path of every entry that
// is not a folder through a bounded channel, so that memory stays flat on a whole drive.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"

namespace tavo::engine::scan {

// An entry's own type: a link is a link, whatever it points at.
enum class EntryKind { Directory, File, Symlink, Other };

struct WalkEntry {
    std::string path;  // the root, or its parent's path joined with the entry's name
    EntryKind kind = EntryKind::Other;
    std::size_t depth = 0;  // 0 for the root
    // The root is a link that leads to a folder: it is walked as that folder.
    bool root_link_to_folder = false;

    [[nodiscard]] bool is_root() const { return depth == 0; }
    // The final component of the path; nothing when the path has none ("/", "..").
    [[nodiscard]] std::optional<std::string_view> file_name() const;
};

// A folder that could not be read or an entry that vanished while the walk ran.
struct WalkError {
    std::string path;
    int os_error = 0;       // errno
    std::string operation;  // what failed: "read metadata of", "open folder", "read folder"
    bool at_root = false;   // the root itself could not be read
    // "failed to open folder '/a/b': Permission denied"
    [[nodiscard]] std::string message() const;
    [[nodiscard]] base::Error to_error() const;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

// Depth-first pre-order walk: the root first, then each folder's entries in the order
// the file system returns them (no sorting), every sub-folder entered as soon as it is
// reached. Only the root is followed when it is a link to a folder. At most `max_open`
// folders are held open: before a deeper one is opened, the rest of the oldest open one
// is read into memory and closed, so a deep tree never runs out of file descriptors.
class FolderWalker {
  public:
    static constexpr std::size_t kDefaultMaxOpen = 10;

    explicit FolderWalker(std::string root, std::size_t max_open = kDefaultMaxOpen);
    ~FolderWalker();
    FolderWalker(const FolderWalker&) = delete;
    FolderWalker& operator=(const FolderWalker&) = delete;

    // The next entry or error; nothing once the tree is exhausted. Errors never end the
    // walk. A folder returned here is entered by the following call unless
    // skip_current_dir() is called first.
    std::optional<WalkItem> next();

    // Do not enter the folder that next() returned last.
    void skip_current_dir();

    // The error that kept the root from being read at all, once next() has met it.
    [[nodiscard]] const std::optional<WalkError>& root_error() const { return m_root_error; }

    // The most folders held open at once so far.
    [[nodiscard]] std::size_t max_open_seen() const { return m_max_open_seen; }

  private:
    struct Frame;

    std::optional<WalkItem> start();
    std::optional<WalkError> enter(const std::string& path, std::size_t depth, bool is_root);
    std::optional<WalkItem> step(Frame& frame);
    void make_room();

    std::string m_root;
    std::size_t m_max_open;
    bool m_started = false;
    std::optional<WalkEntry> m_pending_dir;  // returned, not yet entered
    std::vector<std::unique_ptr<Frame>> m_stack;
    std::size_t m_open = 0;
    std::size_t m_max_open_seen = 0;
    std::optional<WalkError> m_root_error;
};

// The receiving end of a spawned walk. Dropping it stops the walk at the next path the
// walker would send.
class WalkReceiver {
  public:
    static constexpr std::size_t kCapacity = 100;

    // Blocks until a path arrives; nothing once the walk has ended and every path sent
    // was read.
    std::optional<std::filesystem::path> recv();
    // The same for coroutines.
    boost::asio::awaitable<std::optional<std::filesystem::path>> async_recv();

    // After the end of the stream: why the root could not be walked (a missing or
    // unreadable folder), so that callers can tell a failed walk from an empty tree.
    [[nodiscard]] std::optional<WalkError> root_error() const;

  private:
    struct Shared;
    friend WalkReceiver spawn_walk(std::filesystem::path, base::BlockingPool&,
                                   const boost::asio::any_io_executor&);

    WalkReceiver(base::mpsc::Receiver<std::filesystem::path> rx, std::shared_ptr<Shared> shared);
    std::optional<std::filesystem::path> taken(base::Received<std::filesystem::path> r);

    base::mpsc::Receiver<std::filesystem::path> m_rx;
    std::shared_ptr<Shared> m_shared;
};

// Starts a walk of `root` on `blocking` and a task on `executor` that logs how the walk
// ended; returns at once. The receiver yields the full path of every entry that is not a
// folder (files, links, devices; hidden names included), in walk order. Folders below the
// root whose name begins with "." are not entered. At most kCapacity paths wait unread:
// the walker blocks while the caller is busy.
WalkReceiver spawn_walk(std::filesystem::path root, base::BlockingPool& blocking,
                        const boost::asio::any_io_executor& executor);

}  // namespace tavo::engine::scan
