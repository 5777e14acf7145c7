#include "engine/edit/inference/sidecar_output.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/edit/inference/inference_xmp.hpp"
#include "xmp/sidecar.hpp"

namespace tavo::engine::edit_inference {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

fs::path standard_sidecar_path(const fs::path& photo) {
    fs::path sidecar = photo;
    return sidecar.replace_extension("xmp");
}

fs::path backup_sidecar_path(const fs::path& sidecar) {
    fs::path backup = sidecar;
    return backup.replace_extension("backup.xmp");
}

fs::path free_backup_path(const fs::path& sidecar) {
    fs::path backup = backup_sidecar_path(sidecar);
    for (int n = 2; path_exists(backup); ++n) {
        fs::path numbered = sidecar;
        backup = numbered.replace_extension(fmt::format("backup-{}.xmp", n));
    }
    return backup;
}

base::Result<xmp::XmpPacket> read_xmp_from_path(const fs::path& path) {
    base::log::Span span(base::log::Level::Info, kInferenceTarget, "read_xmp_from_path");
    TAVO_TRY(auto text, xmp::read_utf8_file(path));
    return xmp::try_from_str(text);
}

SidecarReading read_sidecar_for_inference(const fs::path& photo) {
    SidecarReading reading;
    const fs::path sidecar = standard_sidecar_path(photo);
    struct stat st {};
    if (::stat(sidecar.c_str(), &st) == 0) {
        auto packet = read_xmp_from_path(sidecar);
        if (packet.ok()) {
            TAVO_TRACE(kInferenceTarget, "read xmp from path '{}'", photo.string());
            reading.summary = xmp::read_xmp_summary(*packet);
        } else {
            auto error = std::move(packet).error().context(
                "Failed to read sidecar XMP during edit inference");
            TAVO_WARN(kInferenceTarget,
                      "XMP exists at {} but it can't be opened, supported settings will not be "
                      "migrated, error: {}",
                      sidecar.string(), error.message());
        }
    }
    reading.image_id = base::Uuid::new_v4();
    if (reading.summary && reading.summary->image_id) {
        if (auto id = base::Uuid::parse(*reading.summary->image_id); id.ok())
            reading.image_id = *id;
    }
    return reading;
}

base::Result<SidecarCarryOver> carry_over_existing_sidecar(
    xmp::XmpPacket& xmp, const std::optional<xmp::XmpSummary>& summary, const fs::path& sidecar) {
    struct stat st {};
    if (::stat(sidecar.c_str(), &st) != 0) return SidecarCarryOver{};
    if (summary) {
        TAVO_TRY_VOID(xmp::set_image_and_style_ids(*summary, xmp));
        if (summary->has_tool_build_version) return SidecarCarryOver{};
    }
    return SidecarCarryOver{.back_up_existing = true};
}

base::Result<void> write_inference_sidecar(const fs::path& sidecar, std::string_view text,
                                           SidecarCarryOver carry_over, const os::FsOps& ops) {
    std::optional<fs::path> backup;
    auto move_aside = [&]() -> base::Result<void> {
        if (!carry_over.back_up_existing || !path_exists(sidecar)) return {};
        fs::path target = free_backup_path(sidecar);
        TAVO_TRY_VOID(os::move_file(sidecar, target, ops));
        backup = std::move(target);
        return {};
    };
    auto written = xmp::write_file_atomically(sidecar, text, move_aside);
    if (!written.ok() && backup && !path_exists(sidecar)) {
        // The new file could not take the path: the user's file goes back where it was.
        if (auto restored = os::move_file(*backup, sidecar, ops); !restored.ok()) {
            TAVO_WARN(kInferenceTarget, "Could not put the sidecar {} back from {}: {}",
                      sidecar.string(), backup->string(), restored.error().chain());
        }
    }
    return written;
}

}  // namespace tavo::engine::edit_inference
