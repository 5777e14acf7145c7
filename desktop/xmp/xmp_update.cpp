#include "desktop/xmp/xmp_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"
#include "os/sidecar_lock.hpp"
#include "xmp/origin/origin.hpp"
#include "xmp/property_changes.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Namespace {
    std::string_view prefix;  // with its colon
    std::string_view declaration;
    std::string_view uri;
    bool always;
};

constexpr std::array<Namespace, 8> kNamespaces = {{
    {"xmp:", "xmlns:xmp", "http://ns.adobe.com/xap/1.0/", true},
    {"crs:", "xmlns:crs", "http://ns.adobe.com/camera-raw-settings/1.0/", true},
    {"dc:", "xmlns:dc", "http://purl.org/dc/elements/1.1/", false},
    {"photoshop:", "xmlns:photoshop", "http://ns.adobe.com/photoshop/1.0/", false},
    {"exif:", "xmlns:exif", "http://ns.adobe.com/exif/1.0/", false},
    {"exifEX:", "xmlns:exifEX", "http://cipa.jp/exif/1.0/", false},
    {"tiff:", "xmlns:tiff", "http://ns.adobe.com/tiff/1.0/", false},
    {"aux:", "xmlns:aux", "http://ns.adobe.com/exif/1.0/aux/", false},
}};

constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

std::atomic<std::uint64_t> g_temporary_counter{0};

bool update_is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A sibling of `path` with its extension replaced: IMG_1.xmp -> IMG_1.xmp.bak.
fs::path with_extension(const fs::path& path, std::string_view extension) {
    fs::path out = path;
    out.replace_extension(extension);
    return out;
}

// The element form of a property.
std::string element_text(std::string_view name, std::string_view content) {
    return fmt::format("<{0}>{1}</{0}>", name, content);
}

// The attributes to set: the develop-settings version first when a develop setting is
// written into a sidecar that names no process version (other applications refuse
// settings without one), then the patch's own, the last value of a name winning at the
// position of its last occurrence.
Attributes attributes_to_set(const XmpPatch& patch, const std::optional<std::string>& existing) {
    Attributes out;
    auto is_develop = [](const auto& pair) { return pair.first.starts_with("crs:"); };
    const bool develop =
        std::any_of(patch.attributes.begin(), patch.attributes.end(), is_develop) ||
        std::any_of(patch.elements.begin(), patch.elements.end(), is_develop);
    if (develop && !xmp_property_present("crs:ProcessVersion", patch.attributes, existing)) {
        if (!xmp_property_present("crs:Version", patch.attributes, existing)) {
            out.emplace_back("crs:Version", "15.4");
        }
        out.emplace_back("crs:ProcessVersion", "11.0");
    }
    for (std::size_t i = 0; i < patch.attributes.size(); ++i) {
        const auto& name = patch.attributes[i].first;
        const bool later = std::any_of(
            patch.attributes.begin() + static_cast<std::ptrdiff_t>(i) + 1, patch.attributes.end(),
            [&](const auto& other) { return other.first == name; });
        if (!later) out.push_back(patch.attributes[i]);
    }
    return out;
}

std::vector<const Namespace*> needed_namespaces(const Attributes& attributes,
                                                const XmpPatch& patch) {
    std::vector<const Namespace*> out;
    for (const auto& ns : kNamespaces) {
        auto uses = [&](const auto& pair) { return pair.first.starts_with(ns.prefix); };
        if (ns.always || std::any_of(attributes.begin(), attributes.end(), uses) ||
            std::any_of(patch.elements.begin(), patch.elements.end(), uses)) {
            out.push_back(&ns);
        }
    }
    return out;
}

// Replaces the start tag of `d` in `text` by `tag`.
void put_tag_back(std::string& text, const RdfDescription& d, const std::string& tag) {
    text.replace(d.open_start, d.open_end - d.open_start, tag);
}

std::string start_tag(const std::string& text, const RdfDescription& d) {
    return text.substr(d.open_start, d.open_end - d.open_start);
}

// Removes one occurrence of `name` from the Descriptions, last Description first; false
// when none holds it. With `attributes_only`, elements of that name are left alone.
bool remove_once(std::string& text, std::string_view name, bool attributes_only = false) {
    const auto descriptions = find_rdf_descriptions(text);
    for (auto d = descriptions.rbegin(); d != descriptions.rend(); ++d) {
        std::string tag = start_tag(text, *d);
        if (const auto value = find_xml_attribute(tag, name)) {
            std::size_t cut = tag.rfind(name, value->first);
            while (cut > 0 && update_is_ascii_space(tag[cut - 1])) --cut;
            tag.erase(cut, value->second + 1 - cut);
            put_tag_back(text, *d, tag);
            return true;
        }
        if (d->self_closing || attributes_only) continue;
        for (const auto& child : list_child_elements(text, d->open_end, d->close_start)) {
            if (child.name != name) continue;
            std::size_t from = child.start;
            while (from > d->open_end && (text[from - 1] == ' ' || text[from - 1] == '\t')) {
                --from;
            }
            std::size_t to = child.end;
            if (to < text.size() && text[to] == '\r') ++to;
            if (to < text.size() && text[to] == '\n') ++to;
            text.erase(from, to - from);
            return true;
        }
    }
    return false;
}

// The patch applied to an existing sidecar's text in place; every lookup rescans the
// current text, since each change moves what follows it. None when a removal leaves no
// Description to write into (only text whose quoting fools the scan can do that).
std::optional<std::string> edit_in_place(std::string text, const XmpPatch& patch,
                                         const Attributes& attributes,
                                         const std::vector<const Namespace*>& namespaces) {
    {
        const auto d = find_rdf_descriptions(text).front();
        std::string tag = start_tag(text, d);
        for (const Namespace* ns : namespaces) {
            if (!find_xml_attribute(tag, ns->declaration)) {
                set_tag_attribute(tag, ns->declaration, ns->uri);
            }
        }
        put_tag_back(text, d, tag);
    }
    for (const auto& name : patch.removals) {
        while (remove_once(text, name)) {
        }
    }
    for (const auto& [name, value] : attributes) {
        const auto descriptions = find_rdf_descriptions(text);
        if (descriptions.empty()) return std::nullopt;
        const auto where = find_xmp_property(text, descriptions, name);
        using Kind = XmpPropertyLocation::Kind;
        // "As Shot" is what a rating sync would write for a photo nobody colour-corrected;
        // a white balance the photographer set elsewhere must win over it.
        if (name == "crs:WhiteBalance" && value == "As Shot" && where.kind != Kind::Absent) {
            continue;
        }
        switch (where.kind) {
            case Kind::Attribute:
                text.replace(where.start, where.end - where.start, value);
                break;
            case Kind::Element:
                text.replace(where.start, where.end - where.start, element_text(name, value));
                break;
            case Kind::Absent: {
                const auto& first = descriptions.front();
                std::string tag = start_tag(text, first);
                set_tag_attribute(tag, name, value);
                put_tag_back(text, first, tag);
                break;
            }
        }
    }
    for (const auto& [name, content] : patch.elements) {
        const std::string element = element_text(name, content);
        // A property written as an element must not also stand as an attribute: the XMP
        // toolkit, and so the other applications that read the sidecar, refuse a packet
        // that holds one property twice.
        while (remove_once(text, name, true)) {
        }
        const auto descriptions = find_rdf_descriptions(text);
        if (descriptions.empty()) return std::nullopt;
        if (const auto existing = find_xmp_element(text, descriptions, name)) {
            text.replace(existing->first, existing->second - existing->first, element);
            continue;
        }
        RdfDescription first = descriptions.front();
        if (first.self_closing) {
            constexpr std::string_view kOpened = ">\n  </rdf:Description>";
            text.replace(first.open_end - 2, 2, kOpened);
            first.close_start = first.open_end - 2 + kOpened.find('<');
            first.open_end -= 1;
        }
        text.insert(first.close_start, fmt::format("   {}\n  ", element));
    }
    return text;
}

std::string fresh_packet(const XmpPatch& patch, const Attributes& attributes,
                         const std::vector<const Namespace*>& namespaces) {
    std::string block;
    for (const Namespace* ns : namespaces) {
        block += fmt::format("   {}=\"{}\"\n", ns->declaration, ns->uri);
    }
    for (const auto& [name, value] : attributes)
        block += fmt::format("   {}=\"{}\"\n", name, value);
    while (!block.empty() && update_is_ascii_space(block.back())) block.pop_back();
    std::string elements;
    for (const auto& [name, content] : patch.elements) {
        elements += fmt::format("   {}\n", element_text(name, content));
    }
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 7.0-c000\">\n"
        " <rdf:RDF xmlns:rdf=\"{}\">\n"
        "  <rdf:Description rdf:about=\"\"\n"
        "{}>\n"
        "{}  </rdf:Description>\n"
        " </rdf:RDF>\n"
        "</x:xmpmeta>\n",
        kRdfNamespace, block, elements);
}

}  // namespace

std::size_t sidecar_lock_slot(const fs::path& sidecar) {
    const std::string key = unicode_lowercase(normalize_folder_path(path_text(sidecar)));
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(hash & (kSidecarLockSlots - 1));
}

std::mutex& sidecar_lock(std::size_t slot) {
    static std::array<std::mutex, kSidecarLockSlots> locks;
    return locks[slot % kSidecarLockSlots];
}

bool xmp_property_present(std::string_view name, const Attributes& attributes,
                          const std::optional<std::string>& existing) {
    for (const auto& attribute : attributes) {
        if (attribute.first == name) return true;
    }
    if (!existing) return false;
    return find_xmp_property(*existing, find_rdf_descriptions(*existing), name).kind !=
           XmpPropertyLocation::Kind::Absent;
}

void set_tag_attribute(std::string& tag, std::string_view name, std::string_view value) {
    if (const auto range = find_xml_attribute(tag, name)) {
        tag.replace(range->first, range->second - range->first, value);
        return;
    }
    const std::string added = fmt::format("\n   {}=\"{}\"", name, value);
    if (tag.ends_with("/>")) {
        tag.insert(tag.size() - 2, added);
    } else if (tag.ends_with(">")) {
        tag.insert(tag.size() - 1, added);
    }
}

base::Result<void> write_sidecar_atomically(const fs::path& target, std::string_view bytes) {
    const fs::path leaf = target.filename();
    const std::string name =
        (leaf.empty() || leaf == "." || leaf == "..") ? std::string() : path_text(leaf);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path temp =
        folder / fmt::format(".{}.tavo-tmp-{}-{}-{}", name, ::getpid(), ::gettid(),
                             g_temporary_counter.fetch_add(1, std::memory_order_relaxed));
    // A new file of our own: never one planted under the temporary name, nor a link's target.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return base::Error(os_error_text(errno));
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        return base::Error(err == 0 ? std::string("failed to write whole buffer")
                                    : os_error_text(err));
    };
    int err = -1;
    for (std::string_view rest = bytes;;) {
        if (rest.empty()) {
            err = 0;
            break;
        }
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (err != 0) {
        ::close(fd);
        return fail(err);
    }
    // fsync on Linux also asks the device to empty its own write cache.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            const int e = errno;
            ::close(fd);
            return fail(e);
        }
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    // The rename itself reaches the disk with the folder's entry.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

namespace {

// Whether the patch leaves every value as the sidecar holds it (declarations of namespaces
// aside). Removals and element values are taken as changes.
bool changes_no_value(const std::string& existing, const XmpPatch& patch,
                      const Attributes& attributes) {
    if (!patch.elements.empty() || !patch.removals.empty()) return false;
    for (const auto& [name, value] : attributes) {
        const auto held = read_xmp_text(existing, name);
        if (!held) return false;
        // Never written over a white balance that stands (see edit_in_place).
        if (name == "crs:WhiteBalance" && value == "As Shot") continue;
        if (*held != value) return false;
    }
    return true;
}

}  // namespace

base::Result<std::string> update_xmp_sidecar(const fs::path& sidecar, const XmpPatch& patch) {
    const std::lock_guard lock(sidecar_lock(sidecar_lock_slot(sidecar)));

    if (sidecar.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(sidecar.parent_path(), ec);
        if (ec) {
            return base::Error(ui_format("Could not make the folder of the XMP sidecar: {}",
                                         "Không tạo được thư mục sidecar XMP: {}",
                                         os_error_text(ec.value())));
        }
    }

    // The engine writes sidecars too: neither reads a sidecar the other is replacing.
    auto held = os::lock_sidecar(sidecar);
    if (!held.ok())
        return base::Error(ui_format("Could not write the XMP sidecar: {}",
                                     "Không ghi được sidecar XMP: {}", held.error().message()));

    std::optional<std::string> existing;
    struct stat st{};
    if (::stat(sidecar.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        int err = 0;
        existing = read_whole_file(sidecar, err);
        if (!existing || !base::is_valid_utf8(*existing)) {
            return base::Error(
                ui_format("Could not read the existing XMP sidecar: {}",
                          "Không đọc được sidecar XMP có sẵn: {}",
                          existing ? "stream did not contain valid UTF-8" : os_error_text(err)));
        }
    }

    const XmpPatch& own = patch;
    const Attributes attributes = attributes_to_set(own, existing);
    const auto namespaces = needed_namespaces(attributes, own);

    std::optional<std::string> text;
    if (existing && !find_rdf_descriptions(*existing).empty()) {
        // Nothing changes: the file stays as it is, and needs no backup.
        if (changes_no_value(*existing, own, attributes)) return path_text(sidecar);
        text = edit_in_place(*existing, own, attributes, namespaces);
        if (text && *text == *existing) return path_text(sidecar);
    }
    if (existing && !xmp::written_by_this_system(*existing)) {
        const fs::path backup = with_extension(sidecar, "xmp.bak");
        struct stat bst{};
        if (::lstat(backup.c_str(), &bst) != 0) {
            if (auto written = write_sidecar_atomically(backup, *existing); !written.ok()) {
                return base::Error(ui_format("Could not make the .xmp.bak backup: {}",
                                             "Không tạo được bản sao lưu .xmp.bak: {}",
                                             written.error().message()));
            }
        }
    }
    if (existing && !text) {
        // Kept aside before it is replaced: it may still hold something the user wants.
        if (auto kept =
                write_sidecar_atomically(with_extension(sidecar, "xmp.unreadable"), *existing);
            !kept.ok()) {
            return base::Error(ui_format("Could not keep the unreadable XMP sidecar: {}",
                                         "Không giữ được sidecar XMP không đọc được: {}",
                                         kept.error().message()));
        }
    }
    if (!text) text = fresh_packet(own, attributes, namespaces);

    if (auto written = write_sidecar_atomically(sidecar, *text); !written.ok()) {
        return base::Error(ui_format("Could not write the XMP sidecar: {}",
                                     "Không ghi được sidecar XMP: {}", written.error().message()));
    }
    return path_text(sidecar);
}

XmpPatch rating_and_label_patch(const PhotoItemMetadata& photo) {
    XmpPatch patch;
    patch.attributes = set_xmp_rating_and_label(photo);
    // Another editor reads an empty label as a colour of its own: no label is no property.
    if (!xmp_property_present("xmp:Label", patch.attributes, std::nullopt))
        patch.removals.emplace_back("xmp:Label");
    return patch;
}

bool keeps_rating_in_own_packet(const PhotoItemMetadata& owner) {
    if (owner.is_raw) return false;
    const fs::path path(owner.file_path);
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext != ".jpg" && ext != ".jpeg") return false;
    return !path.has_parent_path() || find_raw_partners(path.parent_path(), owner.stem).empty();
}

base::Result<std::string> update_rating_sidecar(const PhotoItemMetadata& photo) {
    const PhotoItemMetadata owner = resolve_sidecar_owner(photo);
    const XmpPatch patch = rating_and_label_patch(photo);
    const fs::path sidecar = xmp_sidecar_path(owner);
    if (!keeps_rating_in_own_packet(owner)) return update_xmp_sidecar(sidecar, patch);
    // A lone JPEG: the star and label go into the file's own packet, where the engine puts
    // them too. A "<stem>.xmp" beside it as well makes another editor read the rating twice
    // and take the second 1 star as clearing the first, so none is made; one that is
    // already there (another editor's, or an older release's) is kept saying the same.
    const std::string label = normalize_color_label(photo.color_label);
    const xmp::AssetPropertyChange changes[] = {
        {xmp::AssetPropertyChange::Rating{std::to_string(std::min<unsigned>(photo.stars, 5))}},
        {xmp::AssetPropertyChange::Color{
            label.empty() || label == "None" ? std::nullopt : std::optional<std::string>(label)}},
    };
    {
        const fs::path jpeg(owner.file_path);
        const std::lock_guard<std::mutex> hold(sidecar_lock(sidecar_lock_slot(jpeg)));
        if (auto written = xmp::write_embedded_xmp(jpeg, changes); !written.ok()) {
            const auto* not_held = written.error().find_kind<xmp::ChangeNotHeld>();
            if (!not_held) return std::move(written).error();
            using Why = xmp::jpeg::KeptBecause;
            const auto why =
                not_held->why == Why::ReadOnly ? ui_text("the file is read-only", "tệp chỉ đọc")
                : not_held->why == Why::HardLinks
                    ? ui_text("the file has other names (hard links)",
                              "tệp còn có tên khác (liên kết cứng)")
                    : ui_text("its XMP has no room that leaves the rest of the file in place",
                              "gói XMP không còn chỗ mà không xê dịch phần còn lại của tệp");
            return base::Error(ui_format("{}: the photo's file does not hold its rating ({}), and "
                                         "its folder takes no "
                                         "XMP sidecar; the rating is kept in Tavo Raw only",
                                         "{}: tệp ảnh không giữ được đánh giá ({}), và thư mục "
                                         "không nhận sidecar XMP; "
                                         "đánh giá chỉ được lưu trong Tavo Raw",
                                         jpeg.filename().string(), why))
                .with_kind(*not_held);
        }
    }
    std::error_code ec;
    if (fs::is_regular_file(sidecar, ec)) return update_xmp_sidecar(sidecar, patch);
    return owner.file_path;
}

bool is_sidecar_path(std::string_view path) {
    const std::string ext = fs::path(path).extension().string();
    return ext.size() == 4 && std::tolower(static_cast<unsigned char>(ext[1])) == 'x' &&
           std::tolower(static_cast<unsigned char>(ext[2])) == 'm' &&
           std::tolower(static_cast<unsigned char>(ext[3])) == 'p';
}

base::Result<bool> write_rating_sidecar(const PhotoItemMetadata& photo, bool write_xmp_sidecar,
                                        bool write_xmp_ratings) {
    if (!write_xmp_sidecar || !write_xmp_ratings ||
        trim_unicode_white_space(photo.rating_source).empty()) {
        return false;
    }
    auto written = update_rating_sidecar(photo);
    if (!written.ok()) return written.error();
    // A lone JPEG's own packet is no sidecar: the export counts only the .xmp files it wrote.
    return is_sidecar_path(*written);
}

}  // namespace tavo::desktop
