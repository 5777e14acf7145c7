#include "engine/edit_inference/sidecar_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/edit_inference/inference_xmp.hpp"
#include "engine/util/test_hold.hpp"
#include "xmp/sidecar.hpp"

namespace tavo::engine::edit_inference {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The top-level property a node path belongs to: "dc:subject" of "dc:subject[2]",
// "crss:SavedSettings" of "crss:SavedSettings[1]/crss:Name".
std::string_view top_level_name(std::string_view path) {
    return path.substr(0, path.find_first_of("[/"));
}

// The option bits that give a composite node its form: structure, array, ordered,
// alternative, alternative text.
constexpr std::uint32_t kCompositeForm = 0x1F00;
// An array of texts in several languages, as the toolkit marks it.
constexpr std::uint32_t kAltText = 0x1000;
// A simple value that is a URI.
constexpr std::uint32_t kValueIsUri = 0x2;
// Where a test that kills the engine in the writing pass holds it: the new sidecar is on
// disk under its temporary name and has not taken the sidecar's. Held until the kill.
void hold_with_temporary_written() {
    constexpr std::string_view kPlace = "inference_sidecar_temporary_written";
    if (!util::test_hold_named(kPlace)) return;
    TAVO_INFO(kInferenceTarget, "held at {}", kPlace);
    for (;;) ::pause();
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

base::Result<std::optional<xmp::XmpPacket>> read_sidecar_at(const fs::path& path) {
    TAVO_TRY(auto text, xmp::read_sidecar_text(path));
    if (!text) return std::optional<xmp::XmpPacket>();
    TAVO_TRY(auto packet, xmp::parse_sidecar_text(*text));
    return std::optional<xmp::XmpPacket>(std::move(packet));
}

base::Result<xmp::XmpPacket> read_xmp_from_path(const fs::path& path) {
    base::log::Span span(base::log::Level::Info, kInferenceTarget, "read_xmp_from_path");
    TAVO_TRY(auto text, xmp::read_utf8_file(path));
    return xmp::parse_sidecar_text(text);
}

SidecarReading read_sidecar_for_inference(const fs::path& photo) {
    SidecarReading reading;
    const fs::path sidecar = standard_sidecar_path(photo);
    auto packet = read_sidecar_at(sidecar);
    if (packet.ok() && *packet) {
        TAVO_TRACE(kInferenceTarget, "read xmp from path '{}'", photo.string());
        reading.summary = xmp::read_xmp_summary(**packet);
    } else if (!packet.ok()) {
        auto error =
            std::move(packet).error().context("Failed to read sidecar XMP during edit inference");
        TAVO_WARN(kInferenceTarget,
                  "XMP exists at {} but it can't be opened, supported settings will not be "
                  "migrated, error: {}",
                  sidecar.string(), error.message());
        reading.unreadable = std::move(error);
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
    if (summary && path_exists(sidecar)) TAVO_TRY_VOID(xmp::set_image_and_style_ids(*summary, xmp));
    // Whether the file is kept is decided at the write, from the file as it is then: another
    // program may replace it between the inference and the write.
    return SidecarCarryOver{.back_up_foreign = true};
}

base::Result<void> keep_unset_properties(xmp::XmpPacket from, xmp::XmpPacket& into) {
    // The rewrite starts from the file as it was read and puts each property it sets in
    // place of that property: every other node stays as the toolkit read it, whatever its
    // form (arrays of arrays, structures in alternatives, qualifiers), and in its place. The
    // work is that of the properties set, whatever the size of the file.
    TAVO_TRY(const auto nodes, into.iterate());
    std::unordered_set<std::string> replaced;
    for (const auto& node : nodes) {
        if (node.path.empty() || (node.options & xmp::prop::schema_node) != 0) continue;
        const std::string_view top = top_level_name(node.path);
        if (replaced.insert(node.schema + ' ' + std::string(top)).second) {
            auto removed = from.delete_property(node.schema.c_str(), top);
            if (!removed.ok()) {
                return std::move(removed).error().context(
                    fmt::format("Failed to replace {} of the existing sidecar", top));
            }
        }
        // Parents come before their children, so every node lands under the node it had.
        // An empty value with a composite form makes an empty structure or array; an item
        // path one past the end appends; a qualifier path adds the qualifier. Language
        // alternatives are copied the same way, item by item with its own xml:lang: the
        // toolkit's localized-text writer would copy texts between languages.
        std::uint32_t options = 0;
        std::string_view value = node.value;
        if ((node.options & xmp::prop::is_qualifier) == 0) {
            if ((node.options & kCompositeForm) != 0) {
                // A language alternative is made as a plain alternative, written the same:
                // marked as the toolkit's, each item set would make it copy the default
                // text over the one other language.
                options = node.options & kCompositeForm & ~kAltText;
                value = {};
            } else {
                options = node.options & kValueIsUri;
            }
        }
        auto set = from.set_text(node.schema.c_str(), node.path, value, options);
        if (!set.ok()) {
            return std::move(set).error().context(
                fmt::format("Failed to write {} into the existing sidecar", node.path));
        }
    }
    from.set_referenced_big_tables(into.referenced_big_tables());
    into = std::move(from);
    return {};
}

base::Result<void> check_sidecar_writable(const fs::path& sidecar) {
    struct stat st{};
    if (::lstat(sidecar.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
         (::access(sidecar.c_str(), W_OK) != 0 && errno == EACCES))) {
        // The photographer locked the file, or it is not theirs to change: a rename in
        // the folder could still replace it, which is not what they asked for.
        return base::Error::format("The sidecar {} is read-only", sidecar.string());
    }
    return {};
}

base::Result<void> write_inference_sidecar(const fs::path& sidecar, std::string_view text,
                                           SidecarCarryOver carry_over, const os::FsOps& ops) {
    TAVO_TRY_VOID(check_sidecar_writable(sidecar));
    // What the reader would refuse is never written: the photo fails, the file stays.
    TAVO_TRY_VOID(xmp::check_sidecar_bounds(text).context(
        fmt::format("The new sidecar {} is not written", sidecar.string())));
    std::optional<fs::path> backup;
    auto move_aside = [&]() -> base::Result<void> {
        hold_with_temporary_written();
        if (!carry_over.back_up_foreign) return {};
        // What is on disk now decides, just before the new file takes its place: a file
        // another program put there after the inference read is still kept.
        TAVO_TRY(auto now, read_sidecar_at(sidecar));
        if (!now || xmp::read_xmp_summary(*now).has_tool_build_version) return {};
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
