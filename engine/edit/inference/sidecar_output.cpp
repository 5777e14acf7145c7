#include "engine/edit/inference/sidecar_output.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// The top-level property a node path belongs to: "dc:subject" of "dc:subject[2]",
// "crss:SavedSettings" of "crss:SavedSettings[1]/crss:Name".
std::string_view top_level_name(std::string_view path) {
    return path.substr(0, path.find_first_of("[/"));
}

// The option bits that give a composite node its form: structure, array, ordered,
// alternative, alternative text.
constexpr std::uint32_t kCompositeForm = 0x1F00;
// A simple value that is a URI.
constexpr std::uint32_t kValueIsUri = 0x2;
// An array of texts in several languages.
constexpr std::uint32_t kAltText = 0x1000;

base::Result<void> copy_language_alternatives(const xmp::XmpPacket& from, xmp::XmpPacket& into,
                                              const std::string& schema, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> texts;  // (language, text)
    for (int i = 1;; ++i) {
        const std::string item = xmp::compose_array_item_path(path, i);
        auto value = from.get_text(schema.c_str(), item);
        if (!value) break;
        auto lang = from.get_text(schema.c_str(), item + "/?xml:lang");
        texts.emplace_back(lang.value_or("x-default"), std::move(*value));
    }
    // The default text first: setting it later would also overwrite every language whose
    // text the toolkit had copied from it when that language came first.
    std::stable_partition(texts.begin(), texts.end(),
                          [](const auto& t) { return t.first == "x-default"; });
    for (const auto& [lang, value] : texts) {
        auto set = into.set_localized_text(schema.c_str(), path, "", lang, value);
        if (!set.ok()) {
            return std::move(set).error().context(
                fmt::format("Failed to keep {} ({}) of the existing sidecar", path, lang));
        }
    }
    return {};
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
            reading.unreadable = std::move(error);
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

base::Result<void> keep_unset_properties(const xmp::XmpPacket& from, xmp::XmpPacket& into) {
    TAVO_TRY(const auto nodes, from.iterate());
    // Decided once per top-level property, before any of it is copied, so that the nodes
    // copied first do not make the rest of their own property look already held.
    std::set<std::string, std::less<>> held;
    std::set<std::string, std::less<>> copied;
    std::string skip_below;  // the items of an alternative-text array copied as a whole
    for (const auto& node : nodes) {
        if (node.path.empty() || (node.options & xmp::prop::schema_node) != 0) continue;
        const std::string_view top = top_level_name(node.path);
        const std::string key = node.schema + ' ' + std::string(top);
        if (held.contains(key)) continue;
        if (!copied.contains(key)) {
            if (into.exists(node.schema.c_str(), top)) {
                held.insert(key);
                continue;
            }
            copied.insert(key);
        }
        if (!skip_below.empty() && node.path.starts_with(skip_below)) continue;
        skip_below.clear();
        if ((node.options & kAltText) != 0 && (node.options & xmp::prop::is_qualifier) == 0) {
            // Language alternatives go through the toolkit's own writer, which keeps each
            // text with its language.
            TAVO_TRY_VOID(copy_language_alternatives(from, into, node.schema, node.path));
            skip_below = node.path + "[";
            continue;
        }
        // Parents come before their children, so every node lands under the node it had.
        // An empty value with a composite form makes an empty structure or array; an item
        // path one past the end appends; a qualifier path adds the qualifier.
        std::uint32_t options = 0;
        std::string_view value = node.value;
        if ((node.options & xmp::prop::is_qualifier) == 0) {
            if ((node.options & kCompositeForm) != 0) {
                options = node.options & kCompositeForm;
                value = {};
            } else {
                options = node.options & kValueIsUri;
            }
        }
        auto set = into.set_text(node.schema.c_str(), node.path, value, options);
        if (!set.ok()) {
            return std::move(set).error().context(
                fmt::format("Failed to keep {} of the existing sidecar", node.path));
        }
    }
    return {};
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
