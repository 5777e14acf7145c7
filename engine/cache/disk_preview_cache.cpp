/*
 * Keeps generated preview JPEGs in a folder on disk and holds their total size below a target
 * taken from the free space of the main disk. Opening a cache picks the target, refuses dangerous
 * folders, measures what is there and puts a marker file in it. A write then checks the path,
 * evicts the least recently used files with their database rows, and renames the finished file
 * into place. The running total m_total is guarded by m_mu, which a write holds from start to end;
 * the target is atomic and can be lowered meanwhile. Nothing is evicted from a folder without the
 * marker.
 */
#include "engine/cache/disk_preview_cache.hpp"

#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "query/files.hpp"

namespace tavo::engine::cache {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tavo_revera_engin::util::preview";

// Unsigned subtraction would wrap to a huge number, and the total can lag behind the files really
// on disk. For example 5 less 8 gives 0 here.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

base::Error os_error(int code) { return base::Error(std::strerror(code)); }

// ---- Volumes (Linux: the mount table and statvfs) ----

bool is_network_fs(std::string_view type) {
    static constexpr std::array<std::string_view, 13> kNetwork = {
        "nfs",  "nfs4", "cifs",      "smb3",  "smbfs",      "ncpfs",      "afs",
        "ceph", "9p",   "glusterfs", "davfs", "fuse.sshfs", "fuse.rclone"};
    return std::find(kNetwork.begin(), kNetwork.end(), type) != kNetwork.end();
}

bool same_path(const std::string& mount_point, const char* path) {
    return fs::path(mount_point) == fs::path(path);
}

// ---- Paths ----

// `path` lies strictly below `folder`: the folder's components first, then at least one
// more name. What follows the folder may not climb with "..", which would make a path
// that starts with the folder lead out of it.
bool lies_below(const fs::path& folder, const fs::path& path) {
    // Compares whole components, so /cachex/a is not below /cache although the text starts alike.
    // With folder /cache, the path /cache/a/../../x is refused at the first "..", and /cache/. is
    // refused because no name follows the folder.
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *f != *p) return false;
        ++p;
    }
    bool named = false;
    for (; p != path.end(); ++p) {
        if (*p == "..") return false;
        if (!p->empty() && *p != ".") named = true;
    }
    return named;
}

// "/", the home folder and the folders above it are never a cache: a mistyped option
// there would put the user's own files next to files the cache may remove.
bool refused_folder(const fs::path& folder) {
    std::error_code ec;
    // Links are resolved first, so a link that leads to the home folder is refused like the folder
    // itself. A path that cannot be resolved is refused too.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec || resolved == resolved.root_path()) return true;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return false;
    const fs::path home_path = fs::weakly_canonical(fs::path(home), ec);
    if (ec) return false;
    // With HOME=/home/user this refuses /home/user and /home, while /home/user/.cache/previews
    // passes. If HOME is unset or relative, only the root check above applies.
    return resolved == home_path || lies_below(resolved, home_path);
}

// ---- Listing ----

struct Listing {
    std::vector<CacheFileEntry> files;
    bool foreign = false;  // a file the cache did not write (hidden files aside)
};

// The time a file was last used, or why it cannot be had.
base::Result<CacheFileEntry> cache_entry(const fs::path& path) {
    struct statx st{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_ATIME | STATX_MTIME,
                &st) != 0)
        return base::Error("metadata was none");
    // The mask tells which times the file system really filled in. Access time comes first because
    // eviction goes by last use; the modification time stands in when there is none.
    const statx_timestamp* t = nullptr;
    if ((st.stx_mask & STATX_ATIME) != 0)
        t = &st.stx_atime;
    else if ((st.stx_mask & STATX_MTIME) != 0)
        t = &st.stx_mtime;
    if (t == nullptr) return base::Error("neither access time or modified time was available");
    using namespace std::chrono;
    return CacheFileEntry{path, st.stx_size,
                          base::Timestamp(seconds(t->tv_sec) + nanoseconds(t->tv_nsec))};
}

// Walks `folder` without following links. Strict: any entry that cannot be read fails
// the listing (a measurement must not come out too small). Otherwise such entries are
// skipped, as are files whose times cannot be read (with a warning).
base::Result<void> list_folder(const fs::path& folder, bool strict, Listing& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return base::Error(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        // The status is that of the entry itself: a link to a folder is not walked, so the listing
        // cannot leave the cache folder or run in a circle.
        const auto status = it->symlink_status(ec);
        if (ec) {
            if (strict) return base::Error(ec.message());
            ec.clear();
            continue;
        }
        const std::string name = path.filename().native();
        if (fs::is_directory(status)) {
            auto inner = list_folder(path, strict, out);
            if (!inner.ok() && strict) return inner;
            continue;
        }
        // Only regular files with an <id>.jpg name become entries, and only entries are ever
        // candidates for removal.
        if (fs::is_regular_file(status) && is_cache_file_name(name)) {
            auto entry = cache_entry(path);
            if (!entry.ok()) {
                if (strict) return std::move(entry).error();
                TAVO_WARN(kTarget, "issue with collecting cache file with err: `{}`",
                          entry.error().message());
                continue;
            }
            out.files.push_back(std::move(*entry));
        } else if (!name.starts_with('.')) {
            // Reached by links, and by regular files with any other name. Hidden names do not
            // count, so a temporary file that write_whole left behind in a crash does not make the
            // folder foreign.
            out.foreign = true;
        }
    }
    // A failed step ends the loop, and its error is reported here in both modes. The caller one
    // level up passes it on only when strict.
    if (ec) return base::Error(ec.message());
    return {};
}

std::uint64_t total_of(const Listing& listing) {
    std::uint64_t total = 0;
    for (const auto& f : listing.files) total += f.len;
    return total;
}

bool has_marker(const fs::path& folder) {
    // lstat with the regular-file test means that a link or a folder bearing the marker's name
    // does not count as the marker.
    struct stat st{};
    return ::lstat((folder / kCacheMarkerName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Marks the folder as the cache's own, unless it already holds files of someone else.
base::Result<void> mark_folder(const fs::path& folder, const Listing& listing) {
    // An existing marker settles the matter: files of others that arrive later do not take the
    // folder from the cache.
    if (has_marker(folder)) return {};
    if (listing.foreign)
        return base::Error::format("'{}' holds files that the cache did not write",
                                   folder.string());
    std::ofstream marker(folder / kCacheMarkerName, std::ios::trunc);
    marker << "Preview cache of Tavo Raw: the <id>.jpg files below this folder are made by the "
              "engine and removed by it when room is needed.\n";
    // Closed before the stream is tested, since buffered text may reach the disk, and fail to,
    // only at this point.
    marker.close();
    base::make_private(folder / kCacheMarkerName);
    if (!marker)
        return base::Error::format("couldn't mark folder '{}' as a cache folder", folder.string());
    return {};
}

// Writes `bytes` to a hidden temporary file beside `output`, syncs it and renames it over
// `output`: a crash never leaves a cut-off JPEG under the cache file's name.
base::Result<void> write_whole(const fs::path& output, std::span<const std::uint8_t> bytes) {
    // The temporary file lies in the same folder because a rename is atomic only within one file
    // system. The leading dot keeps it out of the listings, and mkstemp replaces the X's with a
    // unique ending.
    std::string temp = (output.parent_path() / ("." + output.filename().native() + ".XXXXXX"));
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return os_error(errno);
    int error = 0;
    std::size_t done = 0;
    // A write may take only part of the bytes or be interrupted by a signal. Both cases go round
    // again from `done`; any other error ends the loop.
    while (done < bytes.size() && error == 0) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // The previews show the user's photos: theirs alone.
    if (error == 0 && ::fchmod(fd, base::kPrivateFileMode) != 0) error = errno;
    // Synced before the rename, so that the final name does not come to stand for data that is
    // still only in memory.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The close stands first in the condition so that it runs after an error as well. Its own
    // failure counts only if nothing failed earlier.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), output.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        // Uses the saved code, as the unlink may have changed errno.
        return os_error(error);
    }
    return {};
}

}  // namespace

std::vector<CacheVolume> list_local_volumes() {
    std::vector<CacheVolume> out;
    FILE* table = ::setmntent("/proc/self/mounts", "r");
    // An unreadable mount table gives an empty list, for which cache_target_for finds no target
    // and create returns null.
    if (table == nullptr) return out;
    struct mntent entry{};
    std::array<char, 4096> buffer{};
    while (::getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) !=
           nullptr) {
        // A dead network share would hang statvfs; those are not local volumes anyway.
        if (is_network_fs(entry.mnt_type)) continue;
        struct statvfs st{};
        if (::statvfs(entry.mnt_dir, &st) != 0 || st.f_blocks == 0) continue;  // pseudo
        // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize, hence
        // the product.
        out.push_back({entry.mnt_fsname, entry.mnt_dir,
                       static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
    }
    ::endmntent(table);
    return out;
}

// The first matching volume decides. With 30 GB available the target is 10 GB, or kMaxCacheTarget
// if that is less. The free space is read once, when the list is made, so the target does not
// follow it later.
std::optional<std::uint64_t> cache_target_for(const std::vector<CacheVolume>& volumes) {
    for (const auto& v : volumes) {
        if (same_path(v.mount_point, "/") || same_path(v.mount_point, "/System/Volumes/Data"))
            return std::min(v.available / 3, kMaxCacheTarget);
    }
    std::string found = "[\n";
    for (const auto& v : volumes)
        found += fmt::format("    (\n        {},\n        {},\n    ),\n",
                             base::debug_quoted(v.name), base::debug_quoted(v.mount_point));
    found += "]";
    TAVO_WARN(kTarget, "could not find the main disk, only found:\n'{}'", found);
    return std::nullopt;
}

bool is_cache_file_name(std::string_view name) {
    constexpr std::string_view kExtension = ".jpg";
    // 36 characters of a hyphenated UUID (groups of 8, 4, 4, 4 and 12) plus 4 of the extension
    // make exactly 40. Hex digits of either case pass, but the extension must be lower case.
    if (name.size() != 36 + kExtension.size() || !name.ends_with(kExtension)) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = name[i];
        // The cast matters: isxdigit is undefined for negative values, which a plain char from a
        // non-ASCII name can have.
        if (dash ? c != '-' : std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// Null means no cache, with a warning in the log for the reason. The target and the refusal come
// before the folder is created, so a refused path is left untouched; the folder is marked only
// after the strict listing has shown what it holds.
std::unique_ptr<DiskPreviewCache> DiskPreviewCache::create(
    fs::path folder, const std::vector<CacheVolume>& volumes) {
    TAVO_INFO(kTarget, "creating new preview cache at '{}'", folder.string());
    const auto target = cache_target_for(volumes);
    if (!target) return nullptr;
    if (refused_folder(folder)) {
        TAVO_WARN(kTarget, "Failed to create preview cache, refusing to use '{}' as a cache folder",
                  folder.string());
        return nullptr;
    }
    (void)base::make_private_folder(folder);  // a failure shows below

    Listing listing;
    if (!list_folder(folder, true, listing).ok()) {
        TAVO_WARN(kTarget, "Failed to create preview cache, couldn't get size for path {}",
                  folder.string());
        return nullptr;
    }
    if (auto marked = mark_folder(folder, listing); !marked.ok()) {
        TAVO_WARN(kTarget, "Failed to create preview cache, {}", marked.error().message());
        return nullptr;
    }
    const std::uint64_t measured = total_of(listing);
    TAVO_INFO(kTarget, "Creating preview cache with target {} and current size {}", *target,
              measured);
    return std::unique_ptr<DiskPreviewCache>(
        new DiskPreviewCache(std::move(folder), *target, measured));
}

std::unique_ptr<DiskPreviewCache> DiskPreviewCache::create(fs::path folder) {
    return create(std::move(folder), list_local_volumes());
}

// Takes over a total that is already measured and does not touch the disk.
DiskPreviewCache::DiskPreviewCache(fs::path folder, std::uint64_t target_bytes,
                                   std::uint64_t measured)
    : m_folder(std::move(folder)), m_target(target_bytes), m_total(measured) {}

// The lenient way to open a cache: entries that cannot be read are skipped, and failures to list
// or mark are not reported. A folder left unmarked still takes writes, but evict fails there once
// room is needed.
DiskPreviewCache::DiskPreviewCache(fs::path folder, std::uint64_t target_bytes)
    : m_folder(std::move(folder)), m_target(target_bytes) {
    if (refused_folder(m_folder)) return;  // never marked: nothing there is ever removed
    (void)base::make_private_folder(m_folder);
    Listing listing;
    (void)list_folder(m_folder, false, listing);
    (void)mark_folder(m_folder, listing);
    m_total = total_of(listing);
}

// Waits for a write in progress, which holds the lock during its evictions and disk work too.
std::uint64_t DiskPreviewCache::total_bytes() const {
    std::lock_guard lock(m_mu);
    return m_total;
}

// Only lowers the target, never raises it, and removes nothing itself; a later write evicts down
// to the new value. A failed exchange reloads `current`, so the loop also stops when another
// thread has already set a lower limit.
void DiskPreviewCache::limit_target(std::uint64_t at_most) {
    std::uint64_t current = m_target.load();
    while (current > at_most && !m_target.compare_exchange_weak(current, at_most)) {
    }
}

base::Result<std::vector<CacheFileEntry>> DiskPreviewCache::collect_entries(
    const fs::path& folder) {
    Listing listing;
    // Not strict, so that one unreadable entry does not block all eviction.
    if (auto listed = list_folder(folder, false, listing); !listed.ok()) return listed.error();
    // evict compares this exact text to tell an empty cache from a failed listing, so the two must
    // change together.
    if (listing.files.empty())
        return base::Error("no items found in cache when some were expected");
    std::sort(listing.files.begin(), listing.files.end(),
              [](const CacheFileEntry& a, const CacheFileEntry& b) {
                  // Oldest use first, which is the order of removal. Equal times fall back to the
                  // path, so the order is the same each time.
                  if (a.time != b.time) return a.time < b.time;
                  return a.path < b.path;
              });
    return std::move(listing.files);
}

// Call with m_mu held, since it changes m_total, and with `needed` below the target: otherwise
// even a total of 0 would not end the loop. With target 100, total 90, replaced 10 and needed 25,
// the sum is 105; removing an 8-byte file brings it to 97, and the loop stops.
base::Result<void> DiskPreviewCache::evict(std::uint64_t needed, std::uint64_t replaced,
                                           const fs::path& output,
                                           const db::EngineDatabase& database) {
    const std::uint64_t target = m_target.load();
    std::optional<std::vector<CacheFileEntry>> entries;
    std::size_t next = 0;
    // The file being replaced stops counting once the new one is in place.
    while (saturating_sub(m_total, replaced) + needed >= target) {
        // The folder is walked on the first turn only, so a write that fits costs no listing, and
        // one listing serves all the removals.
        if (!entries) {
            if (!has_marker(m_folder))
                return base::Error::format(
                           "cache folder '{}' has no marker file, so nothing "
                           "in it is removed",
                           m_folder.string())
                    .context("collecting cached file list");
            auto listed = collect_entries(m_folder);
            if (listed.ok()) {
                entries = std::move(*listed);
            } else if (listed.error().message() ==
                       "no items found in cache when some were expected") {
                entries.emplace();  // emptied behind our back: the total was stale
            } else {
                return std::move(listed).error().context("collecting cached file list");
            }
        }
        // The files have run out while the total still claims too much, so the total was wrong.
        // Setting it to 0 lets the loop condition end the loop.
        if (next >= entries->size()) {
            m_total = 0;
            continue;
        }
        const CacheFileEntry& entry = (*entries)[next++];
        // Passing over it keeps its database row as well; its size is already taken off through
        // `replaced`.
        if (entry.path == output) continue;  // about to be replaced anyway
        TAVO_DEBUG(kTarget, "removing file from cache: {}", entry.path.string());
        m_total = saturating_sub(m_total, entry.len);
        if (::unlink(entry.path.c_str()) != 0) {
            // Gone already (removed by someone else): it is evicted all the same.
            if (errno != ENOENT)
                return os_error(errno).context(
                    fmt::format("removing outdated file: `{}`", entry.path.string()));
            TAVO_DEBUG(kTarget, "cache file was already gone: {}", entry.path.string());
        }
        auto pool = database.pool;  // a shared handle
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("Failed to get database connection");
        const std::string& text = entry.path.native();
        if (!base::is_valid_utf8(text)) return base::Error("path.to_str was None");
        auto deleted = query::files::delete_file_by_path_query(**conn, text);
        if (!deleted.ok()) return std::move(deleted).error();
    }
    return {};
}

base::Result<void> DiskPreviewCache::write_image_blocking(const std::string& output_path,
                                                          std::span<const std::uint8_t> jpeg,
                                                          const std::string& display_name,
                                                          const db::EngineDatabase& database) {
    // Held for the whole write, so writes run one at a time and the room made by evict cannot be
    // taken by another one.
    std::lock_guard lock(m_mu);
    const std::uint64_t size = jpeg.size();
    const std::uint64_t target = m_target.load();
    // A file must be strictly smaller than the target: with target 100, a size of 99 passes and
    // 100 does not. This comes before evict, so an oversized image does not empty the cache.
    if (size >= target)
        return base::Error::format(
            "generated image was bigger than the cache target! size: {}, target: {}", size, target);
    const fs::path output(output_path);
    const auto not_inside = [&] {
        return base::Error::format("cache path '{}' is not an ancestor of output_path '{}'",
                                   m_folder.string(), output_path);
    };
    if (!lies_below(m_folder, output)) return not_inside();
    if (!is_cache_file_name(output.filename().native()))
        return base::Error::format("cache file name '{}' is not of the form <id>.jpg",
                                   output.filename().string());

    // A file it replaces no longer counts once the write is done.
    std::uint64_t replaced = 0;
    // lstat, because the rename replaces a link itself and not what it points to; a link therefore
    // frees no counted bytes.
    if (struct stat st{}; ::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        replaced = static_cast<std::uint64_t>(st.st_size);

    TAVO_TRY_VOID(evict(size, replaced, output, database));

    const fs::path parent = output.parent_path();
    if (parent.empty()) return base::Error("unable to create cache directory structure");
    std::error_code ec = base::make_private_folder(parent);
    if (ec) return base::Error(ec.message());
    // A sub-folder that is a link must not carry the write out of the cache.
    const fs::path real_parent = fs::canonical(parent, ec);
    // The second call would clear `ec`, so it is skipped after a failure of the first. The
    // equality test below allows an image directly in the cache folder, which lies_below alone
    // would refuse.
    const fs::path real_folder = ec ? fs::path() : fs::canonical(m_folder, ec);
    if (ec || (real_parent != real_folder && !lies_below(real_folder, real_parent)))
        return not_inside();

    TAVO_DEBUG(kTarget, "writing image into cache location: {}", output_path);
    auto written = write_whole(output, jpeg);
    if (!written.ok())
        return std::move(written).error().context(
            fmt::format("Failed to save generated preview JPEG of {}", display_name));
    // Updated only after the file is in place; a failed write leaves the total as evict left it.
    m_total = saturating_sub(m_total, replaced) + size;
    return {};
}

boost::asio::awaitable<base::Result<void>> DiskPreviewCache::write_image(
    base::BlockingPool& blocking, std::string output_path, std::vector<std::uint8_t> jpeg,
    std::string display_name, const db::EngineDatabase& database) {
    // The strings and the image move into the job, but `this` and `database` are only referred to,
    // so both must outlive the awaited call. The disk and database work runs on the blocking pool
    // and does not hold up the coroutine's executor.
    auto job = [this, &database, output_path = std::move(output_path), jpeg = std::move(jpeg),
                display_name = std::move(display_name)]() {
        return write_image_blocking(output_path, jpeg, display_name, database);
    };
    auto r = co_await base::run_blocking(blocking, std::move(job), "write_image");
    co_return r;
}

}  // namespace tavo::engine::cache
