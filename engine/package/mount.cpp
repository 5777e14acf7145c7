/*
 * Turns a disk image into an open package and undoes that again. attach_package_image drives the
 * path: mount_image attaches the image and hands back a PackageMount, open_package_dir reads the
 * volume, the caller's rebuild function writes package.db into the session folder, and a pool is
 * opened on that file last. The PackageMount owns the attachment through armed_, so an early
 * return at a later step detaches the image. When the tool refuses an image, attach_failure turns
 * its output into a message for the user, with the help of find_existing_mount.
 */
#include "engine/package/mount.hpp"

#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::package {
namespace {

namespace fs = std::filesystem;

constexpr int kUnprocessable = 422;

// Strips white space at both ends, so that the tool's trailing newline does not end up inside a
// quoted message. Text of nothing but white space yields an empty string; without that return,
// substr would be called with npos and throw.
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// The name the user knows the image by: its last path component.
std::string display_name(const fs::path& image) {
    // A path that ends in a slash has an empty last component; the whole path is shown then.
    const fs::path name = image.filename();
    return lossy_utf8(name.empty() ? image.string() : name.string());
}

bool same_file_path(const fs::path& a, const fs::path& b) {
    return a.native() == b.native() || a.compare(b) == 0;
}

// The user's words for a failed attach.
Error attach_failure(const os::DiskImageTool& tool, const fs::path& image,
                     const std::string& stderr_bytes) {
    // The checks run from the most helpful answer to the least. The mount point of an image
    // already open comes first, as the user can act on it, and the tool's raw text is shown if no
    // other case fits.
    const std::string name = display_name(image);
    if (auto mounted = find_existing_mount(tool, image))
        return Error::format("'{}' is already open at '{}'. Eject and try again.", name, *mounted);
    const std::string err = trimmed(lossy_utf8(stderr_bytes));
    if (err.find("Resource busy") != std::string::npos)
        return Error::format("'{}' is already open. Eject and try again.", name);
    // The image is looked at again after the failure, so a file that vanished between the caller's
    // check and the attach is reported as not found and not as damaged.
    std::error_code ec;
    (void)fs::status(image, ec);
    if (ec) return Error::format("'{}' not found.", name);
    if (err.find("no mountable file systems") != std::string::npos ||
        err.find("not recognized") != std::string::npos)
        return Error::format("'{}' is damaged.", name);
    return Error::format("Couldn't open '{}'. ({})", name, err);
}

// There are two ways to fail: the tool could not be run at all, or it ran and reported failure.
// The second carries the tool's own error text.
Result<void> detach(const os::DiskImageTool& tool, const std::string& dev_entry) {
    auto out = tool.detach(dev_entry);
    if (!out.ok()) return std::move(out).error().context("Failed to run hdiutil detach");
    if (!out->success())
        return Error::format("hdiutil detach failed for '{}': {}", dev_entry,
                             trimmed(lossy_utf8(out->err)));
    return {};
}

// Steps up to the mount: their errors reach the user as their own message, 422.
Result<PackageMount> mount_image(const os::DiskImageTool& tool, const fs::path& working_folder,
                                 const fs::path& image) {
    const fs::path mounts = working_folder / "mounts";
    std::error_code ec;
    fs::create_directories(mounts, ec);
    if (ec)
        return Error(ec.message()).context(fmt::format("Failed to create '{}'", mounts.string()));
    auto out = tool.attach(mounts, image);
    if (!out.ok()) return std::move(out).error().context("Failed to run hdiutil attach");
    if (!out->success()) return attach_failure(tool, image, out->err);
    auto entities = os::parse_attach_plist(out->out);
    if (!entities.ok())
        return std::move(entities).error().context("Failed to parse the hdiutil attach output");
    // An attached image can list several entities, such as partitions without a file system. The
    // first with both a device and a mount point becomes the mount; its strings are moved out,
    // which is fine because the loop returns at once.
    for (auto& entity : *entities) {
        if (entity.dev_entry && entity.mount_point) {
            TAVO_INFO(kTarget, "Mounted '{}' at '{}'", image.string(), *entity.mount_point);
            return PackageMount(tool, std::move(*entity.dev_entry), std::move(*entity.mount_point));
        }
    }
    // Device nodes made for an image without a volume would stay attached until the next
    // start-up; detach them now.
    for (const auto& entity : *entities) {
        if (!entity.dev_entry) continue;
        // A failed detach is logged and the loop goes on, so one stuck device does not keep the
        // others attached. The caller still gets the error about the missing volume.
        if (auto r = detach(tool, *entity.dev_entry); !r.ok())
            TAVO_WARN(kTarget, "Failed to detach '{}': {}", *entity.dev_entry, r.error().chain());
    }
    return Error::format("'{}' attached but mounted no volume", image.string());
}

}  // namespace

// Valid text is copied as it is. Otherwise the bytes are walked one character at a time: "a",
// 0xFF, "b" gives "a", U+FFFD, "b", and a character cut off after E2 82 gives two U+FFFD, one for
// each byte.
std::string lossy_utf8(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the length to try. A stray continuation byte (0x80 to 0xBF) falls
        // into the two-byte case, where validation rejects it, so it needs no case of its own.
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (i + len <= bytes.size() && base::is_valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Moves on by one byte and not by len: the bytes after a broken lead may start a valid
            // character, which would be lost otherwise.
            ++i;
        }
    }
    return out;
}

PackageMount::PackageMount(os::DiskImageTool tool, std::string dev_entry, std::string mount_point)
    : tool_(std::move(tool)),
      dev_entry_(std::move(dev_entry)),
      mount_point_(std::move(mount_point)) {}

// The exchange disarms the source, so of the two objects just one detaches. A moved-from mount is
// destroyed without running the tool.
PackageMount::PackageMount(PackageMount&& other) noexcept
    : tool_(std::move(other.tool_)),
      dev_entry_(std::move(other.dev_entry_)),
      mount_point_(std::move(other.mount_point_)),
      armed_(std::exchange(other.armed_, false)) {}

PackageMount& PackageMount::operator=(PackageMount&& other) noexcept {
    if (this != &other) {
        // The image held so far is detached before its device entry is overwritten; afterwards
        // nothing would know how to detach it. The self-check above keeps a self-assignment from
        // detaching the live image.
        release();
        tool_ = std::move(other.tool_);
        dev_entry_ = std::move(other.dev_entry_);
        mount_point_ = std::move(other.mount_point_);
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

PackageMount::~PackageMount() { release(); }

void PackageMount::release() noexcept {
    // Cleared before the attempt, so the tool is asked at most once per attachment, even if the
    // detach fails.
    if (!std::exchange(armed_, false)) return;
    // This runs in the destructor and is noexcept, so an exception leaving it would end the
    // process.
    try {
        if (auto r = detach(tool_, dev_entry_); !r.ok())
            TAVO_WARN(kTarget, "Failed to detach '{}': {}", mount_point_, r.error().chain());
    } catch (const std::exception& e) {
        TAVO_WARN(kTarget, "Failed to detach '{}': {}", mount_point_, e.what());
    }
}

std::optional<std::string> find_existing_mount(const os::DiskImageTool& tool,
                                               const fs::path& image) {
    auto out = tool.info();
    if (!out.ok()) {
        TAVO_WARN(kTarget, "Failed to run hdiutil info: {}", out.error().chain());
        return std::nullopt;
    }
    auto images = os::parse_info_plist(out->out);
    if (!images.ok()) {
        TAVO_WARN(kTarget, "Failed to parse the hdiutil info output: {}", images.error().chain());
        return std::nullopt;
    }
    std::error_code ec;
    // Both sides are made canonical before they are compared, so an image attached through a
    // symbolic link or a path with ".." is still recognised.
    const fs::path wanted = fs::canonical(image, ec);
    if (ec) return std::nullopt;
    for (const auto& attached : *images) {
        if (!attached.image_path) continue;
        const fs::path path = fs::canonical(*attached.image_path, ec);
        // An attached image whose file can no longer be resolved is skipped; the search goes on
        // with the next one.
        if (ec || !same_file_path(path, wanted)) continue;
        for (const auto& entity : attached.entities)
            if (entity.mount_point) return entity.mount_point;
        // The image is attached but none of its entities has a mount point, so there is no place
        // to name.
        return std::nullopt;
    }
    return std::nullopt;
}

Result<OpenedPackage> attach_package_image(const os::DiskImageTool& tool,
                                           const RebuildProject& rebuild,
                                           const fs::path& working_folder, const fs::path& image,
                                           const fs::path& session_folder) {
    auto mounted = mount_image(tool, working_folder, image);
    if (!mounted.ok()) return Error(mounted.error().message(), kUnprocessable);
    // From here on, returning drops the mount, which detaches the image.
    PackageMount mount = std::move(*mounted);

    auto contents = open_package_dir(mount.mount_point(), image);
    if (!contents.ok())
        return Error(fmt::format("'{}' is not a readable package: {}", image.string(),
                                 contents.error().message()),
                     kUnprocessable);
    const fs::path database_path = session_folder / "package.db";
    // Holds an error until the rebuild has given its result. The catch below turns exceptions from
    // the supplied function into the same kind of error; calling an empty std::function also lands
    // there, as std::bad_function_call.
    Result<Uuid> project_id = Error("no project database rebuilder");
    try {
        project_id = rebuild(*contents, database_path);
    } catch (const std::exception& e) {
        project_id = Error(e.what());
    }
    if (!project_id.ok())
        return Error(
            fmt::format("Failed to read '{}': {}", image.string(), project_id.error().message()),
            kUnprocessable);
    const std::string database_text = database_path.string();
    if (!base::is_valid_utf8(database_text))
        return Error("package database path is not valid UTF-8");
    // Opened after the rebuild, which creates the file. Failures from here on carry no 422, unlike
    // those of the steps before.
    auto pool = ::tavo::db::build_db_pool(database_text);
    if (!pool.ok())
        return std::move(pool).error().context("Failed to open the rebuilt package database");
    // The duty to detach moves into the result; the local mount is disarmed and its destructor
    // does nothing.
    return OpenedPackage{std::move(mount), *project_id, std::move(*pool)};
}

}  // namespace tavo::engine::package
