#include "xmp/property_changes.hpp"

#include "xmp/jpeg_xmp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "os/sidecar_lock.hpp"
#include "xmp/file_io.hpp"
#include "xmp/origin/origin.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

constexpr const char* kTarget = "tavo_revera_engin::meta";

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Stem and extension of a file name by the usual rules: the extension follows the last
// dot; a name whose only dot is its first character has none.
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

base::Result<void> apply_asset_property_changes(XmpPacket& packet,
                                                std::span<const AssetPropertyChange> changes) {
    const AssetPropertyChange::Tagged* tagged = nullptr;
    const AssetPropertyChange::Hide* hide = nullptr;
    for (const auto& c : changes) {
        if (auto* t = std::get_if<AssetPropertyChange::Tagged>(&c.change)) tagged = t;
        if (auto* h = std::get_if<AssetPropertyChange::Hide>(&c.change)) hide = h;
    }
    if (tagged || hide) {
        base::Result<void> r;
        if (tagged && tagged->value == true)
            r = packet.set_bool(ns::xmp_dm, "good", true);
        else if (hide && hide->value == true)
            r = packet.set_bool(ns::xmp_dm, "good", false);
        else
            r = packet.delete_property(ns::xmp_dm, "good");
        if (!r.ok())
            return base::Error::format("Error while writing tag/reject XMP property: {}",
                                       r.error().message());
    }
    TAVO_INFO(kTarget, "Writing XMP properties");
    for (const auto& c : changes) {
        auto r = std::visit(
            Overloaded{
                [&](const AssetPropertyChange::Color& v) { return write_label(packet, v.value); },
                [&](const AssetPropertyChange::Rating& v) { return write_rating(packet, v.value); },
                [&](const AssetPropertyChange::Rotation& v) {
                    return write_orientation(packet, v.value);
                },
                [&](const AssetPropertyChange::CaptureTime& v) {
                    return write_capture_time(packet, v.value);
                },
                [&](const AssetPropertyChange::CropChange& v) {
                    return write_crop_to_xmp(packet, v.value);
                },
                [](const AssetPropertyChange::Tagged&) { return base::Result<void>(); },
                [](const AssetPropertyChange::Hide&) { return base::Result<void>(); },
            },
            c.change);
        if (!r.ok()) return r;
    }
    return {};
}

std::optional<std::filesystem::path> find_sidecar_case_insensitive(
    const std::filesystem::path& candidate) {
    auto folder = candidate.parent_path();
    if (folder.empty()) folder = ".";
    const auto [stem, ext] = split_name(candidate.filename().native());
    if (!ext || !is_valid_utf8(stem) || !is_valid_utf8(*ext)) return std::nullopt;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::optional<std::filesystem::path> found;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
        const auto [entry_stem, entry_ext] = split_name(name);
        if (entry_stem == stem && entry_ext && equal_ignoring_ascii_case(*entry_ext, *ext)) {
            found = folder / name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::filesystem::path sidecar_path_for(const std::filesystem::path& photo) {
    auto sidecar = photo;
    sidecar.replace_extension("xmp");
    // The usual case needs no listing of the folder, which would make a shoot's sidecars
    // cost the square of its size.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(sidecar, ec))) return sidecar;
    if (auto existing = find_sidecar_case_insensitive(sidecar)) return *existing;
    return sidecar;
}

namespace {

// The sidecar text in the form the file had: simple values as attributes of the
// Description when the desktop (or another program) wrote them so, else as elements.
base::Result<std::string> sidecar_text_as_found(const XmpPacket& packet, bool attributes) {
    constexpr std::uint32_t kOmitPacketWrapper = 0x10;
    constexpr std::uint32_t kUseCompactFormat = 0x40;
    TAVO_TRY(auto body, packet.serialize(kOmitPacketWrapper | (attributes ? kUseCompactFormat : 0),
                                         0, "\n", "\t", 0));
    return std::string(kSidecarDeclaration) + body;
}

// Whether a sidecar's text holds the values the writers change as attributes.
bool holds_values_as_attributes(const std::filesystem::path& sidecar) {
    auto text = read_utf8_file(sidecar);
    if (!text.ok()) return false;
    return text->find("xmp:Rating=") != std::string::npos ||
           text->find("xmp:Label=") != std::string::npos;
}

// Another program's sidecar, as that program left it, once, as "<name>.xmp.bak" before
// the first rewrite: the rewrite keeps its values, but not always its form, and the
// desktop, which keeps the same backup, finds nothing left to keep when the engine wrote
// first. A backup already there is never refreshed.
base::Result<void> keep_foreign_sidecar_aside(const std::filesystem::path& sidecar) {
    TAVO_TRY(const auto existing, read_utf8_file(sidecar));
    if (written_by_this_system(existing)) return {};
    auto backup = sidecar;
    backup.replace_extension("xmp.bak");
    struct stat st{};
    if (::lstat(backup.c_str(), &st) == 0) return {};
    if (errno != ENOENT)
        return base::Error::format("Failed to look for the sidecar backup {}: {}", backup.string(),
                                   std::strerror(errno));
    auto kept = write_file_atomically(backup, existing);
    if (!kept.ok())
        return std::move(kept).error().context(fmt::format(
            "Failed to keep the sidecar {} aside before rewriting it", sidecar.string()));
    return {};
}

}  // namespace

base::Result<void> write_xmp_sidecar(const std::filesystem::path& photo,
                                     std::span<const AssetPropertyChange> changes) {
    const auto sidecar = sidecar_path_for(photo);
    // The desktop writes sidecars too: neither reads a sidecar the other is replacing.
    TAVO_TRY(auto held, os::lock_sidecar(sidecar));
    // An existing sidecar that cannot be read or parsed may hold another application's
    // settings: fail rather than replace it with the new properties alone.
    TAVO_TRY(auto packet, read_sidecar_for_update(sidecar));
    std::error_code ec;
    const bool existed = std::filesystem::is_regular_file(sidecar, ec);
    const bool attributes = existed && holds_values_as_attributes(sidecar);
    std::optional<std::string> before;
    if (existed) {
        if (auto t = sidecar_text_as_found(packet, attributes); t.ok()) before = std::move(*t);
    }
    TAVO_TRY_VOID(apply_asset_property_changes(packet, changes));
    auto text = sidecar_text_as_found(packet, attributes);
    if (!text.ok())
        return base::Error::format("Error serializing XMP data for file {}: {}", photo.string(),
                                   text.error().message());
    // No value changed: the sidecar keeps its bytes, and the form another writer gave it.
    if (before && *before == *text) {
        TAVO_DEBUG(kTarget, "XMP metadata sidecar for file {} already holds these values",
                   photo.string());
        return {};
    }
    // The reader refuses a sidecar past its bounds: one is never written, and the file
    // stays as it was.
    if (auto within = check_sidecar_bounds(*text); !within.ok())
        return std::move(within).error().context(
            fmt::format("Error while writing XMP data to file {}", photo.string()));
    if (existed) TAVO_TRY_VOID(keep_foreign_sidecar_aside(sidecar));
    TAVO_INFO(kTarget, "Writing XMP metadata sidecar for file {}", photo.string());
    auto written = write_file_atomically(sidecar, *text);
    if (!written.ok())
        return std::move(written).error().context(
            fmt::format("Error while writing XMP data to file {}", photo.string()));
    return {};
}

base::Result<void> write_embedded_xmp(const std::filesystem::path& jpeg,
                                      std::span<const AssetPropertyChange> changes) {
    // The desktop writes a lone JPEG's packet too: neither reads the file while the other
    // is replacing it, so neither puts back what the other has just changed.
    if (const int fd = ::open(jpeg.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        ::close(fd);
    } else {
        return base::Error(std::strerror(errno))
            .context(fmt::format("Error opening file {} for writing", jpeg.string()));
    }
    std::optional<os::SidecarLock> held;
    {
        TAVO_TRY(auto lock, os::lock_sidecar(jpeg));
        held.emplace(std::move(lock));
    }
    // Only the file's own packet is read and replaced: its EXIF, IPTC and every other byte
    // stay as they are. The packet is read from the file's own XMP segment: the toolkit
    // gives none for a JPEG whose other metadata it cannot parse, and replacing the packet
    // then would lose it.
    auto read = jpeg::read_standard_xmp(jpeg);
    if (!read.ok())
        return std::move(read).error().context(
            fmt::format("Error writing XMP metadata to file {}", jpeg.string()));
    auto packet = std::move(*read);
    std::optional<std::string> before;
    if (packet) {
        if (auto t = packet->to_string(); t.ok()) before = std::move(*t);
    } else {
        packet = XmpPacket();
    }
    // On failure the file stays as it was.
    TAVO_TRY_VOID(apply_asset_property_changes(*packet, changes));
    // No value changed: the photo file keeps its bytes and its time.
    if (before) {
        if (auto after = packet->to_string(); after.ok() && *after == *before) {
            TAVO_DEBUG(kTarget, "XMP metadata of file {} already holds these values",
                       jpeg.string());
            return {};
        }
    }
    TAVO_INFO(kTarget, "Writing XMP metadata to file {}", jpeg.string());
    auto written = jpeg::write_xmp(jpeg, *packet);
    if (!written.ok())
        return std::move(written).error().context(
            fmt::format("Error writing XMP metadata to file {}", jpeg.string()));
    if (!*written) return {};
    // The photo keeps every byte; the change goes where a RAW's goes.
    const auto kept = std::move(**written);
    const auto& reason = kept.reason;
    TAVO_WARN(kTarget, "{} is not rewritten ({}); its XMP changes go to {}", jpeg.string(), reason,
              sidecar_path_for(jpeg).string());
    held.reset();
    auto sidecar = write_xmp_sidecar(jpeg, changes);
    if (!sidecar.ok())
        return std::move(sidecar)
            .error()
            .context(fmt::format(
                "The photo file {} does not hold the change ({}), nor does a sidecar beside it",
                jpeg.string(), reason))
            .with_kind(ChangeNotHeld{kept.why});
    return {};
}

}  // namespace tavo::xmp
