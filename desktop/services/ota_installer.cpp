/*
 * Replaces the running installation with the package chosen from a manifest that the shared state
 * already holds. install_update decides whether an install may start, makes a working folder
 * beside the installation and hands it to install_into. That function runs its steps in a fixed
 * order: download and digest, a read-only pass over the archive, unpacking, link resolution,
 * layout check, then two renames. Each step relies on what the earlier ones established, and the
 * first error ends the sequence. install_update removes the working folder after a failure, unless
 * keep_work says that it must stay.
 */
#include "desktop/services/ota_installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/app_shell.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/services/app_bundle.hpp"
#include "desktop/services/ota_commands.hpp"
#include "desktop/services/update_http.hpp"
#include "desktop/session/app_exit.hpp"

// POSIX leaves this declaration to the program; relaunch_detached passes it on so that the new
// copy inherits the current environment.
extern char** environ;

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// Takes an errno value, which the caller must read before any other call can overwrite it.
std::string installer_os_text(int error_number) {
    return std::error_code(error_number, std::generic_category()).message();
}

// One entry name as the archive gives it, `shown` being the text for messages.
base::Result<void> check_entry_name(std::string_view name, std::string_view shown) {
    std::string_view entry = name;
    // The prefix goes first so that ".//etc" is seen as "/etc" and refused as absolute. Only one
    // "./" is dropped: "././tavo-raw" fails the root test below.
    if (entry.starts_with("./")) entry.remove_prefix(2);
    if (entry.starts_with('/') || entry.starts_with('\\'))
        return base::Error(fmt::format("archive contains absolute path: {}", shown));
    std::size_t start = 0;
    // The bound includes size() so that a trailing slash yields one last empty part: "tavo-raw/"
    // gives "tavo-raw" and "", and substr at the end position is still valid.
    while (start <= entry.size()) {
        const std::size_t slash = entry.find('/', start);
        const std::string_view part = entry.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..")
            return base::Error(fmt::format("archive contains parent traversal: {}", shown));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The slash belongs to the prefix: without it "tavo-raw-other/x" would count as lying under
    // the root. An empty name fails here too.
    if (entry != kUpdatePackageRoot && !entry.starts_with(fmt::format("{}/", kUpdatePackageRoot)))
        return base::Error(fmt::format("archive contains unexpected root entry: {}", shown));
    return base::ok();
}

// A link's target, read from the link's own folder, must stay inside the package root.
bool symlink_stays_inside(std::string_view entry, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    if (entry.starts_with("./")) entry.remove_prefix(2);
    std::vector<std::string_view> parts;
    const auto push_parts = [&parts](std::string_view path) {
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t slash = path.find('/', start);
            const std::string_view part = path.substr(
                start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (part == "..") {
                // A ".." with nothing left to pop climbs above the folder that holds the package
                // root, so it fails even if later parts would lead back.
                if (parts.empty()) return false;
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        return true;
    };
    const std::size_t last = entry.rfind('/');
    if (last == std::string_view::npos) return false;  // a link as the root itself
    if (!push_parts(entry.substr(0, last))) return false;
    if (!push_parts(target)) return false;
    // The stack may have emptied and refilled on the way, so only the final first part decides. An
    // empty stack means the folder above the root, which is outside.
    return !parts.empty() && parts.front() == kUpdatePackageRoot;
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Returns null on failure, which both callers test before use. Only gzip and tar are enabled, so
// libarchive does not try its other formats on the file. Each call starts a new pass from the
// first entry, because a reader cannot be rewound.
std::unique_ptr<archive, ArchiveCloser> open_package(const fs::path& path) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a) return a;
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) a.reset();
    return a;
}

base::Result<void> check_entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    // A missing name becomes an empty one, which the name check refuses; later code can therefore
    // rely on a non-null pathname once this function succeeds.
    const std::string name = raw != nullptr ? raw : "";
    TAVO_TRY_VOID(check_entry_name(name, name));
    const mode_t type = archive_entry_filetype(entry);
    // Tested before the file type, since a hard link is known by its target and not by a type of
    // its own. The target is written from the archive's root, like an entry name, so the name
    // rules apply to it directly; a symlink's target is relative to its folder and needs the other
    // check.
    if (const char* hard = archive_entry_hardlink(entry)) {
        if (!check_entry_name(hard, hard).ok())
            return base::Error(fmt::format("archive contains a link leaving its root: {}", name));
    } else if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !symlink_stays_inside(name, target))
            return base::Error(fmt::format("archive contains a link leaving its root: {}", name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        // Devices, FIFOs and sockets end here: only files, folders and links may be unpacked.
        return base::Error(fmt::format("archive contains an unsupported entry: {}", name));
    }
    return base::ok();
}

base::Error damaged() {
    return base::Error(
        std::string(ui_text("The update package is damaged", "Gói nén cập nhật bị hỏng")));
}
base::Error cannot_unpack() {
    return base::Error(
        std::string(ui_text("Could not unpack the update", "Không giải nén được bản cập nhật")));
}

// Every entry's name, kind and link target; the first fault ends the check.
base::Result<void> check_package_entries(const fs::path& package) {
    auto a = open_package(package);
    if (!a) return damaged();
    std::string listing;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still delivers a usable header, so it is let through; the entry then has to
        // pass the same checks as the others.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return damaged();
        TAVO_TRY_VOID(check_entry(entry));
        const char* name = archive_entry_pathname(entry);
        listing += name != nullptr ? name : "";
        listing += '\n';
        if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return damaged();
    }
    // The second look works line by line, which also covers a name with a newline in it:
    // "tavo-raw/a\n/etc/x" passes as one name, but its second line is absolute and is refused. It
    // is also what reports an archive without entries.
    return validate_update_archive_listing(listing);
}

// Unpacks below `into` (a real path, no link in it): names were checked, and the writer
// refuses to follow any link made by an earlier entry or to leave through "..".
base::Result<void> unpack_package(const fs::path& package, const fs::path& into) {
    auto a = open_package(package);
    if (!a) return cannot_unpack();
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                                &archive_write_free);
    if (!out) return cannot_unpack();
    // PERM restores the modes of the archive, including the execute bit that
    // has_installation_layout looks for later. The two SECURE options make the writer refuse an
    // entry whose path runs through a symlink or contains "..".
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return cannot_unpack();
        // The package is opened afresh for this pass, so each entry is checked again right before
        // it is written. Success also means that the pathname read next is not null.
        if (!check_entry(entry).ok()) return cannot_unpack();
        std::string name = archive_entry_pathname(entry);
        if (name.starts_with("./")) name.erase(0, 2);
        // Makes the path absolute, since the writer would otherwise resolve it against the
        // process's current directory. The hard link target below needs the same treatment, or it
        // would be looked up outside the unpacked tree.
        archive_entry_set_pathname(entry, (into / name).c_str());
        if (const char* hard = archive_entry_hardlink(entry)) {
            std::string target = hard;
            if (target.starts_with("./")) target.erase(0, 2);
            archive_entry_set_hardlink(entry, (into / target).c_str());
        }
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return cannot_unpack();
        // Folders, links and empty files have no data to copy; for them the header alone creates
        // the entry.
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(a.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) return cannot_unpack();
                // The offset is passed on because blocks of a sparse file need not be adjacent;
                // the writer leaves the gaps between them as holes.
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return cannot_unpack();
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return cannot_unpack();
    }
    // Closing is a step that can fail: libarchive puts off some folder modes and times until here,
    // so that a read-only folder can still be filled.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return cannot_unpack();
    return base::ok();
}

// Where an absolute path leads with every link on its way followed as the kernel follows
// them, a link that points at nothing included (what a later write through it would create);
// none for a loop of links.
std::optional<fs::path> resolve_links(const fs::path& path) {
    std::vector<fs::path> pending(path.begin(), path.end());
    std::reverse(pending.begin(), pending.end());
    fs::path at = "/";
    int hops = 0;
    while (!pending.empty()) {
        const fs::path part = pending.back();
        pending.pop_back();
        if (part == "/" || part.empty() || part == ".") continue;
        if (part == "..") {
            // Applied after the links before it were followed, which is why the path must not be
            // normalised as text first. The parent of "/" is "/" again, as in the kernel.
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        std::error_code ec;
        // A path that does not exist is not a symlink either, so it is appended as it stands. This
        // is how a dangling link gets a full destination that can be compared.
        if (!fs::is_symlink(fs::symlink_status(next, ec))) {
            at = next;
            continue;
        }
        // Bounds a loop such as "a" → "b", "b" → "a": the 41st link gives up, and resolves_inside
        // counts that as outside.
        if (++hops > 40) return std::nullopt;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return std::nullopt;
        // A relative target continues from the link's own folder, because `at` has not moved on to
        // the link; an absolute one starts again at "/".
        if (target.is_absolute()) at = "/";
        for (auto p = target.end(); p != target.begin();) pending.push_back(*--p);
    }
    return at;
}

// Whether `path` leads inside `root` (itself a real path) once its links are followed.
bool resolves_inside(const fs::path& path, const fs::path& root) {
    const std::optional<fs::path> resolved = resolve_links(path);
    if (!resolved) return false;
    const fs::path& real = *resolved;
    auto r = root.begin();
    auto p = real.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == real.end() || *p != *r) return false;
    return true;
}

// The names of the archive were checked one by one, but a link's target is read through the
// links made before it: a chain ("d1" → ".", "d2" → "d1/..") leaves the root although each
// text stays inside. Every link of the unpacked tree is therefore resolved against the real
// file system, and the package is refused as the other hostile entries are.
base::Result<void> check_unpacked_links(const fs::path& extract, const fs::path& root) {
    std::error_code ec;
    // The root must be free of links as well, since resolve_links returns a link-free path and the
    // two are compared part by part.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return base::ok();  // no root: the layout check refuses the package
    std::vector<fs::path> links;
    // With these options the walk lists a link to a folder but does not enter it, so it cannot
    // circle or wander out of the tree.
    fs::recursive_directory_iterator it(real_root, fs::directory_options::none, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec))
        if (it->is_symlink(ec)) links.push_back(it->path());
    if (ec) return cannot_unpack();
    // Directory order is unspecified; sorting makes the same package name the same link in its
    // error each time.
    std::sort(links.begin(), links.end());
    for (const fs::path& link : links)
        if (!resolves_inside(link, real_root))
            return base::Error(
                fmt::format("archive contains a link leaving its root: {}",
                            link.lexically_relative(fs::canonical(extract, ec)).string()));
    return base::ok();
}

// Stands in for a code signature: a new installation must have the marker and an
// executable program of its own (not a link).
bool has_installation_layout(const fs::path& root) {
    struct stat st{};
    // lstat describes the entry itself, so a symlink fails S_ISREG even if it points at a regular
    // file. The second call reuses `st`, which leaves the program's mode there for the last test.
    if (::lstat((root / kBundleMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::lstat((root / kBundleExecutable).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & S_IXUSR) != 0;
}

void relaunch_detached(const fs::path& executable) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return;
    // The new process gets its own session, so it does not share the terminal or the signals sent
    // to the group of the copy that is about to quit.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const std::string program = executable.string();
    std::array<char*, 2> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
}

// The download into `file`: size and digest checked, flushed to the disk.
base::Result<void> download_package(AppHandle& app, const OtaPackage& package, const fs::path& file,
                                    const OtaSettings& settings) {
    HttpRequest request;
    request.url = package.url;
    request.total_limit = settings.download_limit;

    std::optional<base::Error> fault;
    int fd = -1;
    std::uint64_t received = 0;
    crypto_hash_sha256_state digest;
    crypto_hash_sha256_init(&digest);
    auto last_event = std::chrono::steady_clock::now();

    HttpStream stream;
    // Opens the file only for a 2xx answer, so the body of an error page is never stored. The
    // chunk callback depends on the descriptor set here.
    stream.on_status = [&](long status) {
        if (status < 200 || status > 299) {
            fault = base::Error(ui_format("The update download failed with HTTP {}",
                                          "Tải gói cập nhật lỗi HTTP {}", status));
            return false;
        }
        // O_EXCL and O_NOFOLLOW make an existing name, link or not, an error instead of a file to
        // write through.
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            fault = base::Error(installer_os_text(errno));
            return false;
        }
        last_event = std::chrono::steady_clock::now();
        emit_ota_progress(app, "downloading", 0, package.size);
        return true;
    };
    stream.on_chunk = [&](std::string_view chunk) {
        // Stops at the maximum instead of wrapping: a wrapped sum would be small and slip under
        // the size limit below.
        received = received > UINT64_MAX - chunk.size() ? UINT64_MAX : received + chunk.size();
        // Tested before the write, so the file never grows past the declared size: with 100
        // declared and 90 received, a chunk of 20 makes 110 and ends the download. A download that
        // is too short is caught by the final comparison.
        if (received > package.size) {
            fault = base::Error(std::string(ui_text("The download is larger than the update said",
                                                    "Gói tải về vượt quá kích thước khai báo")));
            return false;
        }
        crypto_hash_sha256_update(&digest, reinterpret_cast<const unsigned char*>(chunk.data()),
                                  chunk.size());
        std::size_t written = 0;
        // write may take only part of the chunk or be interrupted by a signal, so the loop
        // continues from the bytes already stored.
        while (written < chunk.size()) {
            const ssize_t n = ::write(fd, chunk.data() + written, chunk.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                fault = base::Error(installer_os_text(errno));
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_event >= settings.progress_interval) {
            emit_ota_progress(app, "downloading", received, package.size);
            last_event = now;
        }
        return true;
    };
    const HttpOutcome outcome = http_exchange(request, stream);
    const auto close_file = [&fd] {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    // A fault set by a callback comes first, because it names the real cause; the transport's
    // outcome would only reflect that the transfer was cut off.
    if (fault) {
        close_file();
        return *fault;
    }
    if (outcome.failure == HttpFailure::Send) {
        close_file();
        return base::Error(ui_format("The update download failed: {}",
                                     "Tải gói cập nhật thất bại: {}", outcome.error));
    }
    if (outcome.failure != HttpFailure::None) {
        close_file();
        return base::Error(ui_format("The connection was lost during the download: {}",
                                     "Mất kết nối khi tải: {}", outcome.error));
    }
    // Brings out write errors that the system had put off. If no file was opened, the descriptor
    // is still -1 and fsync fails, so the function cannot go on without a file.
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Saved before closing, since close may change errno.
        const int e = errno;
        close_file();
        return base::Error(installer_os_text(e));
    }
    close_file();
    emit_ota_progress(app, "verifying", received, package.size);
    std::array<unsigned char, crypto_hash_sha256_BYTES> sum{};
    crypto_hash_sha256_final(&digest, sum.data());
    std::string hex(64, '0');
    // The buffer size counts the terminating zero: 32 bytes give 64 digits, and the zero lands on
    // the string's own terminator.
    sodium_bin2hex(hex.data(), hex.size() + 1, sum.data(), sum.size());
    if (received != package.size || !equals_ascii_icase(hex, package.sha256))
        return base::Error(
            std::string(ui_text("The update package's SHA-256 checksum does not match",
                                "Mã kiểm tra SHA-256 gói cập nhật không khớp")));
    return base::ok();
}

// Steps after the working folder exists; `keep_work` is set once the folder holds the
// only copy of the previous installation.
base::Result<void> install_into(AppHandle& app, const fs::path& bundle, const fs::path& work,
                                const std::string& kind, const OtaPackage& package,
                                const OtaSettings& settings, bool& keep_work) {
    const fs::path archive_path = work / "update.tar.gz";
    // The archive is not parsed until this has returned success, that is, until its size and
    // digest match the manifest.
    TAVO_TRY_VOID(download_package(app, package, archive_path, settings));
    TAVO_TRY_VOID(check_package_entries(archive_path));

    emit_ota_progress(app, "installing", package.size, package.size);
    const fs::path extract = work / "extract";
    if (::mkdir(extract.c_str(), 0700) != 0) return base::Error(installer_os_text(errno));
    TAVO_TRY_VOID(unpack_package(archive_path, extract));
    const fs::path fresh = extract / kUpdatePackageRoot;
    // Has to come before the engine is copied in, because creating folders and copying files below
    // would follow a link inside the unpacked tree.
    TAVO_TRY_VOID(check_unpacked_links(extract, fresh));

    if (kind == "thin") {
        // A thin package carries no engine: the running one is copied in, modes and links
        // kept, so the engine the manifest named is the one that runs.
        std::error_code ec;
        const fs::path target = bundle_engine_folder(fresh);
        fs::create_directories(target, ec);
        if (!ec)
            fs::copy(bundle_engine_folder(bundle), target,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                         fs::copy_options::overwrite_existing,
                     ec);
        if (ec)
            return base::Error(
                std::string(ui_text("Could not add the Revera Engine to the update",
                                    "Không ghép được bộ Revera Engine vào bản cập nhật")));
    }
    // Comes after the engine copy, so it judges the tree that will really be moved into place,
    // thin or full.
    if (!has_installation_layout(fresh))
        return base::Error(std::string(
            ui_text("The update's signature is not valid", "Chữ ký bản cập nhật không hợp lệ")));

    // Returns 0 or an errno value, whichever way the rename is done. A plain rename cannot cross
    // file systems, which is one reason the working folder lies next to the installation.
    const auto move = [&settings](const fs::path& from, const fs::path& to) {
        if (settings.rename_folder) return settings.rename_folder(from, to);
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    const fs::path previous = work / "previous.app";
    // The old folder has to leave first, since rename does not replace a folder that has content.
    // If this move fails, nothing has changed yet.
    if (const int e = move(bundle, previous); e != 0)
        return base::Error(ui_format("Could not swap the application: {}",
                                     "Không thể tráo ứng dụng: {}", installer_os_text(e)));
    if (const int e = move(fresh, bundle); e != 0) {
        const std::string why = installer_os_text(e);
        // The old copy goes back to its place. When that works, the working folder holds only the
        // rejected new copy and may be deleted by the caller.
        if (move(previous, bundle) != 0) {
            // The working folder now holds the only copy of the previous installation.
            keep_work = true;
            return base::Error(ui_format(
                "Could not finish the installation: {}. The previous installation is kept at {}",
                "Không thể hoàn tất cài đặt: {}. Bản cài đặt cũ được giữ tại {}", why,
                previous.string()));
        }
        return base::Error(ui_format("Could not finish the installation: {}",
                                     "Không thể hoàn tất cài đặt: {}", why));
    }
    return base::ok();
}

}  // namespace

void emit_ota_progress(AppHandle& app, std::string_view phase, std::uint64_t downloaded,
                       std::uint64_t total) {
    try {
        app.emit("tavo:ota:progress",
                 nlohmann::json{{"phase", phase}, {"downloaded", downloaded}, {"total", total}});
    } catch (...) {
        // A window that cannot take the event changes nothing about the install.
    }
}

base::Result<void> validate_update_archive_listing(std::string_view listing) {
    bool any = false;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view line = listing.substr(start, end - start);
        start = end + 1;
        const auto space = [](char c) {
            return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
        };
        while (!line.empty() && space(line.front())) line.remove_prefix(1);
        while (!line.empty() && space(line.back())) line.remove_suffix(1);
        // Blank lines are skipped and do not count as entries, so a listing of nothing but spaces
        // and newlines is still reported as empty.
        if (line.empty()) continue;
        any = true;
        TAVO_TRY_VOID(check_entry_name(line, line));
    }
    if (!any) return base::Error("archive is empty");
    return base::ok();
}

base::Result<void> install_update(AppHandle& app, OtaState& state, const OtaSettings& settings) {
    std::optional<OtaManifest> manifest;
    {
        // Copied under the lock, which is then released: the download can take long, and a
        // manifest stored meanwhile does not alter this install.
        std::lock_guard lock(state.mutex);
        manifest = state.manifest;
    }
    if (!manifest)
        return base::Error(
            std::string(ui_text("Check for the update before installing it.",
                                "Vui lòng kiểm tra bản cập nhật trước khi cài đặt.")));
    const auto current = parse_version_triple(settings.current_version);
    const auto offered = parse_version_triple(manifest->version);
    // Strictly greater, so the same version and a downgrade are both refused: 1.4.0 over 1.4.0
    // stops here. A version that cannot be parsed gets the same answer.
    if (!current || !offered || !(*offered > *current))
        return base::Error(std::string(ui_text("The application is already the newest version.",
                                               "Ứng dụng đã ở phiên bản mới nhất.")));
    const auto bundle = find_app_bundle(settings.executable);
    if (!bundle)
        return base::Error(
            std::string(ui_text("Updates run only in an installed Tavo Raw.",
                                "Cập nhật OTA chỉ chạy trên bản Tavo Raw đã cài đặt.")));
    const auto package = select_ota_package(*manifest, bundle);
    if (!package)
        return base::Error(
            std::string(ui_text("No update package fits this computer.",
                                "Không tìm thấy gói cập nhật tương thích cho máy này.")));
    // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
    // only one goes on. The guard below must come after this test, or the refused caller would
    // clear the flag of the running install.
    if (state.installing.exchange(true))
        return base::Error(std::string(ui_text("The update is being installed, please wait.",
                                               "Đang cài đặt bản cập nhật, vui lòng chờ.")));
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
    } release{state.installing};

    if (probe_install_location(*bundle))
        return base::Error(std::string(ui_text(
            "Tavo Raw's installation folder cannot be written: install Tavo Raw in a folder you "
            "can write to before updating.",
            "Thư mục cài đặt Tavo Raw không ghi được: hãy cài Tavo Raw vào một thư mục bạn có "
            "quyền ghi trước khi cập nhật.")));
    const fs::path parent = bundle->parent_path();
    // A root path is its own parent, and then there would be no folder beside the installation to
    // work in.
    if (parent.empty() || parent == *bundle)
        return base::Error("App bundle has no parent directory");

    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    fs::path work = parent / fmt::format(".tavo-raw-ota-{}-{}", ::getpid(), secs < 0 ? 0 : secs);
    // A folder of this process's own: a name someone prepared is refused, not reused.
    if (::mkdir(work.c_str(), 0700) != 0)
        return base::Error(ui_format("Could not make the update's temporary folder: {}",
                                     "Không tạo được thư mục tạm OTA: {}",
                                     installer_os_text(errno)));
    std::error_code ec;
    // unpack_package needs a folder path without links, because its writer refuses to pass through
    // one.
    const fs::path real_work = fs::canonical(work, ec);
    if (ec) {
        fs::remove_all(work, ec);
        return base::Error(ui_format("Could not make the update's temporary folder: {}",
                                     "Không tạo được thư mục tạm OTA: {}", ec.message()));
    }

    bool keep_work = false;
    auto installed =
        install_into(app, *bundle, real_work, package->first, package->second, settings, keep_work);
    if (!installed.ok()) {
        // Skipped when neither rename back nor forward succeeded, as deletion would then destroy
        // the previous installation.
        if (!keep_work) fs::remove_all(real_work, ec);
        return installed;
    }

    // The same path as before the swap, but it now leads to the new copy, so it must not be
    // started any earlier.
    const fs::path executable = *bundle / kBundleExecutable;
    if (settings.relaunch) {
        settings.relaunch(executable);
    } else {
        relaunch_detached(executable);
    }
    quit_application(app);
    return base::ok();
}

}  // namespace tavo::desktop
