#include "edit/pipeline/steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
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

base::Error os_error(int err) {
    return base::Error::format("{} (os error {})", std::strerror(err), err);
}
base::Error io_error(const std::error_code& ec) {
    return base::Error::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

base::Result<fs::path> stage_source_file(const fs::path& source, const fs::path& workspace) {
    const fs::path staged = workspace / source.filename();
    std::error_code ec;
    fs::create_hard_link(source, staged, ec);
    if (!ec) return staged;
    // Another file system, or links refused: copy beside, then move into place.
    TAVO_INFO(kTarget, "Linking {} into the workspace failed ({}), copying", source.string(),
              ec.message());
    const fs::path staging = workspace / fmt::format("{}-staging", source.filename().string());
    fs::create_directory(staging, ec);
    if (ec) {
        return io_error(ec).context(
            fmt::format("Failed to create staging directory {}", staging.string()));
    }
    const fs::path copy = staging / source.filename();
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return io_error(ec).context(
            fmt::format("Failed to copy {} into the workspace", source.string()));
    }
    fs::rename(copy, staged, ec);
    if (ec) {
        return io_error(ec).context(
            fmt::format("Failed to move staged copy into {}", staged.string()));
    }
    fs::remove(staging, ec);
    return staged;
}

fs::path source_xmp_path(const fs::path& staged) {
    return staged.parent_path() / (staged.stem().string() + ".xmp");
}

base::Result<void> copy_source_xmp(const fs::path& xmp_file, const fs::path& staged) {
    std::error_code ec;
    fs::copy_file(xmp_file, source_xmp_path(staged), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return io_error(ec).context(fmt::format("Failed to copy XMP {}", xmp_file.string()));
    }
    return {};
}

base::Result<void> write_source_xmp(std::string_view xmp_text, const fs::path& staged) {
    const fs::path target = source_xmp_path(staged);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(xmp_text.data(), static_cast<std::streamsize>(xmp_text.size()));
    out.close();
    if (!out) return base::Error::format("Failed to write XMP {}", target.string());
    return {};
}

bool is_dng_path(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() != 4 || ext[0] != '.') return false;
    std::string lower = ext.substr(1);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "dng";
}

base::Result<ExtractedPreview> extract_preview(const fs::path& path) {
    auto read = [&]() -> base::Result<ExtractedPreview> {
        TAVO_TRY(libraw::RawHandle handle, libraw::open_libraw(path));
        libraw_data_t* data = handle.data();
        if (const int code = libraw_unpack_thumb(data); code != LIBRAW_SUCCESS) {
            return libraw::LibRawError::code(code).to_error();
        }
        const auto& t = data->thumbnail;
        if (t.thumb == nullptr || t.tlength == 0) return base::Error("the file holds no preview");
        ExtractedPreview preview;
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
        return {};
    }
    if (auto deleted = packet->delete_camera_raw_settings(); !deleted.ok()) {
        return std::move(deleted).error().context("Failed to delete camera raw settings");
    }
    if (auto written = xmp::file_io::write_xmp(std::move(*opened), *packet); !written.ok()) {
        return std::move(written).error().context("Failed to write DNG XMP");
    }
    return {};
}

base::Result<void> write_file_atomically(std::span<const std::uint8_t> bytes,
                                         const fs::path& destination) {
    const fs::path parent = destination.parent_path();
    if (parent.empty()) {
        return base::Error::format("{} has no parent directory", destination.string());
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return io_error(ec).context(fmt::format("Creating {} failed", parent.string()));

    const fs::path tmp =
        parent / fmt::format("{}.{}.tmp", destination.stem().string(), base::Uuid::new_v4());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return os_error(errno).context(fmt::format("Writing {} failed", tmp.string()));
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return os_error(err).context(fmt::format("Writing {} failed", tmp.string()));
    }
    if (::rename(tmp.c_str(), destination.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return os_error(err).context(
            fmt::format("Renaming {} to {} failed", tmp.string(), destination.string()));
    }
    return {};
}

}  // namespace tavo::edit
