/*
 * Blocking file steps that a render runs one after another on a workspace: check and stage the
 * photo, put its settings beside it, and after the conversion read the embedded preview. They
 * share no state beyond the staged path, from which the sidecar's name is derived, so staging has
 * to come first. Clearing a DNG's settings and the atomic write stand apart from that chain.
 * Failures come back as results with context added on the way out, and files that were only partly
 * written are unlinked.
 */
#include "edit/pipeline/steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <libraw/libraw.h>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "libraw/raw_handle.hpp"
#include "xmp/file_io.hpp"
#include "xmp/packet.hpp"

namespace tavo::edit {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavo_ai_edit";

// Takes the errno value as an argument so that callers can save it before a cleanup call
// overwrites it. ENOENT reads "No such file or directory (os error 2)".
base::Error os_error(int err) {
    return base::Error::format("{} (os error {})", std::strerror(err), err);
}
base::Error io_error(const std::error_code& ec) {
    return base::Error::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

namespace {

// The photo files a render takes: the camera RAW formats, JPEG and HEIF, by extension in
// any case. A sidecar, a folder or anything else is refused before it is staged.
bool is_photo_extension(std::string_view ext) {
    // Entries are upper case and without the dot, to match what the function compares. The array
    // size is spelled out, so adding a format means raising the 20 too.
    static constexpr std::array<std::string_view, 20> kPhotos = {
        "CR2", "CRW", "CR3", "NEF", "NRW", "RAF", "DNG",  "RAW", "RWL",  "ARW",
        "RW2", "ORF", "PEF", "FFF", "3FR", "JPG", "JPEG", "HIF", "HEIF", "HEIC"};
    std::string upper(ext);
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char holds for bytes above 127 where char is signed.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return std::find(kPhotos.begin(), kPhotos.end(), upper) != kPhotos.end();
}

// Writes all of `bytes` to `fd` and closes it: the errno of the first failure, or 0.
int write_all_and_close(int fd, std::string_view bytes) {
    std::size_t done = 0;
    int err = 0;
    // write may take fewer bytes than offered, so the loop goes on from `done`: 10 bytes of which
    // 4 were taken leaves 6 to offer from offset 4. An interrupted call is repeated with nothing
    // lost.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closes on the failure path too, so callers must not close `fd` again. An error from close
    // counts, since some file systems report a failed write only there, but it does not replace an
    // earlier one.
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// Creates `target` (never an existing name, never through a link) holding `bytes`.
base::Result<void> write_new_file(std::string_view bytes, const fs::path& target) {
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno).context(fmt::format("Failed to create {}", target.string()));
    int err = write_all_and_close(fd, bytes);
    // Removing the name here cannot hit somebody else's file: O_EXCL made sure this call created
    // it.
    if (err != 0) {
        ::unlink(target.c_str());
        return os_error(err).context(fmt::format("Failed to write {}", target.string()));
    }
    return {};
}

}  // namespace

base::Result<void> check_photo_source(const fs::path& source) {
    const std::string ext = source.extension().string();
    // The extension includes its dot, so a size below 2 means none at all or a bare dot. "a.cr2"
    // passes as "cr2", compared as "CR2".
    if (ext.size() < 2 || !is_photo_extension(std::string_view(ext).substr(1))) {
        return base::Error::format("{} is not a photo file (RAW, JPEG or HEIF)", source.string());
    }
    struct stat st{};
    // stat follows links, so a link to a regular photo passes, and the linkat call in
    // stage_source_file follows it in the same way. A folder named "trip.dng" gets past the
    // extension test and is stopped by the S_ISREG test below.
    if (::stat(source.c_str(), &st) != 0) {
        return os_error(errno).context(fmt::format("Failed to open {}", source.string()));
    }
    if (!S_ISREG(st.st_mode)) {
        return base::Error::format("{} is not a photo file (RAW, JPEG or HEIF)", source.string());
    }
    return {};
}

fs::path staged_source_name(const fs::path& source) {
    return fs::path("source" + source.extension().string());
}

// When the link succeeds, the staged name and the user's photo are the same inode. A later step
// must therefore never write into the staged file in place, or it would change the original.
base::Result<fs::path> stage_source_file(const fs::path& source, const fs::path& workspace) {
    TAVO_TRY_VOID(check_photo_source(source));
    // A name of the pipeline's own: whatever the photo is called, no file the pipeline
    // writes later ("source.xmp", "source_generated.dng", "inference_input.jpg") can be
    // the staged link and so reach the user's file through it.
    const fs::path staged = workspace / staged_source_name(source);
    std::error_code ec;
    // AT_SYMLINK_FOLLOW: a photo reached through a link is staged as the file it names. A
    // link of the link itself would be read from the workspace, where a relative target
    // names nothing.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, staged.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return staged;
    ec = std::error_code(errno, std::generic_category());
    // Another file system, or links refused: copy beside, then move into place.
    TAVO_INFO(kTarget, "Linking {} into the workspace failed ({}), copying", source.string(),
              ec.message());
    // The staging folder lies inside the workspace, so the final rename normally stays on one file
    // system and needs no second copy.
    const fs::path staging = workspace / "source-staging";
    fs::create_directory(staging, ec);
    if (ec) {
        return io_error(ec).context(
            fmt::format("Failed to create staging directory {}", staging.string()));
    }
    const fs::path copy = staging / staged.filename();
    fs::copy_file(source, copy, ec);
    if (ec) {
        return io_error(ec).context(
            fmt::format("Failed to copy {} into the workspace", source.string()));
    }
    fs::rename(copy, staged, ec);
    if (ec) {
        return io_error(ec).context(
            fmt::format("Failed to move staged copy into {}", staged.string()));
    }
    // The result in `ec` is ignored on purpose: the photo is already in place, and an empty folder
    // left behind does not affect the render.
    fs::remove(staging, ec);
    return staged;
}

// Replaces only the last extension: "source.cr2" gives "source.xmp" in the same folder.
fs::path source_xmp_path(const fs::path& staged) {
    return staged.parent_path() / (staged.stem().string() + ".xmp");
}

base::Result<void> copy_source_xmp(const fs::path& xmp_file, const fs::path& staged) {
    std::ifstream in(xmp_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has failbit set without eofbit, which this catches before an
    // empty sidecar is written in its place.
    if (!in.good() && !in.eof()) {
        return base::Error::format("Failed to copy XMP {}", xmp_file.string());
    }
    return write_source_xmp(text, staged)
        .context(fmt::format("Failed to copy XMP {}", xmp_file.string()));
}

base::Result<void> write_source_xmp(std::string_view xmp_text, const fs::path& staged) {
    const fs::path target = source_xmp_path(staged);
    // Only a staged file that itself ends in ".xmp" gets here. Photos placed by stage_source_file
    // never do, but this function can be called with any path.
    if (target == staged) {
        return base::Error::format("Refusing to write XMP over the staged source {}",
                                   staged.string());
    }
    return write_new_file(xmp_text, target);
}

bool is_dng_path(const fs::path& path) {
    const std::string ext = path.extension().string();
    // The four characters are the dot and three letters, so ".DNG" goes on to be lowered and
    // compared, while ".jpeg" or no extension is turned down at once.
    if (ext.size() != 4 || ext[0] != '.') return false;
    std::string lower = ext.substr(1);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "dng";
}

base::Result<ExtractedPreview> extract_preview(const fs::path& path) {
    // The lambda gathers the failures of opening, unpacking and an empty thumbnail in one place,
    // so that a single context message covers them all.
    auto read = [&]() -> base::Result<ExtractedPreview> {
        TAVO_TRY(libraw::RawHandle handle, libraw::open_libraw(path));
        libraw_data_t* data = handle.data();
        if (const int code = libraw_unpack_thumb(data); code != LIBRAW_SUCCESS) {
            return libraw::LibRawError::code(code).to_error();
        }
        const auto& t = data->thumbnail;
        if (t.thumb == nullptr || t.tlength == 0) return base::Error("the file holds no preview");
        ExtractedPreview preview;
        // Copies the bytes out, because the thumbnail buffer belongs to the LibRaw handle, which
        // is destroyed when the lambda returns.
        preview.bytes.assign(t.thumb, t.thumb + t.tlength);
        preview.format = libraw::PreviewFormat::from_libraw(t.tformat, t.twidth, t.theight);
        return preview;
    };
    auto got = read();
    if (!got.ok()) return std::move(got).error().context("Failed to extract preview from RAW file");
    return got;
}

base::Result<void> clear_dng_develop_settings(const fs::path& dng) {
    auto opened = xmp::file_io::open(dng, xmp::file_io::kForUpdateOnlyXmp);
    if (!opened.ok()) return std::move(opened).error().context("Failed to open DNG to clear XMP");
    auto packet = xmp::file_io::read_xmp(*opened);
    if (!packet) {
        TAVO_WARN(kTarget, "No XMP packet in intermediate DNG {}, leaving it as converted",
                  dng.string());
        // Counts as success: with no packet there are no settings to clear, and the file is not
        // written.
        return {};
    }
    if (auto deleted = packet->delete_camera_raw_settings(); !deleted.ok()) {
        return std::move(deleted).error().context("Failed to delete camera raw settings");
    }
    // The opened file is moved into the write, so it cannot be used afterwards. The write is
    // reached only once the settings were deleted from the packet in memory.
    if (auto written = xmp::file_io::write_xmp(std::move(*opened), *packet); !written.ok()) {
        return std::move(written).error().context("Failed to write DNG XMP");
    }
    return {};
}

base::Result<void> write_file_atomically(std::span<const std::uint8_t> bytes,
                                         const fs::path& destination) {
    const fs::path parent = destination.parent_path();
    // A bare name such as "out.jpg" has an empty parent and is refused, although it would be valid
    // relative to the working directory.
    if (parent.empty()) {
        return base::Error::format("{} has no parent directory", destination.string());
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return io_error(ec).context(fmt::format("Creating {} failed", parent.string()));

    // The temporary file sits beside the destination because rename replaces atomically only
    // within one file system. The UUID keeps two writers of the same destination from sharing a
    // temporary file; the last rename wins.
    const fs::path tmp =
        parent / fmt::format("{}.{}.tmp", destination.stem().string(), base::Uuid::new_v4());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return os_error(errno).context(fmt::format("Writing {} failed", tmp.string()));
    int err = write_all_and_close(
        fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (err != 0) {
        ::unlink(tmp.c_str());
        return os_error(err).context(fmt::format("Writing {} failed", tmp.string()));
    }
    if (::rename(tmp.c_str(), destination.c_str()) != 0) {
        // Saved before unlink, which may set errno itself and hide the reason the rename failed.
        err = errno;
        ::unlink(tmp.c_str());
        return os_error(err).context(
            fmt::format("Renaming {} to {} failed", tmp.string(), destination.string()));
    }
    return {};
}

}  // namespace tavo::edit
