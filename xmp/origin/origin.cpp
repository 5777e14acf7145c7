#include "xmp/origin/origin.hpp"

#include <algorithm>
#include <array>

namespace tavo::xmp {

namespace {

// The namespaces this system's writers put in a sidecar: the engine's pick flag and
// snapshots among them, so that its own file is never taken for another program's.
constexpr std::array<std::string_view, 13> kOwnWritersNamespaces = {
    "adobe:ns:meta/",
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
    "http://ns.adobe.com/xap/1.0/",
    "http://ns.adobe.com/camera-raw-settings/1.0/",
    "http://purl.org/dc/elements/1.1/",
    "http://ns.adobe.com/photoshop/1.0/",
    "http://ns.adobe.com/exif/1.0/",
    "http://cipa.jp/exif/1.0/",
    "http://ns.adobe.com/tiff/1.0/",
    "http://ns.adobe.com/exif/1.0/aux/",
    "http://ns.adobe.com/xmp/1.0/DynamicMedia/",
    "http://ns.adobe.com/camera-raw-saved-settings/1.0/",
    kOwnNamespace,
};

}  // namespace

std::optional<std::string_view> packet_toolkit(std::string_view text) {
    const std::size_t meta = text.find(":xmpmeta");
    if (meta == std::string_view::npos) return std::nullopt;
    const std::size_t open = text.rfind('<', meta);
    const std::size_t close = text.find('>', meta);
    if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    const std::string_view tag = text.substr(open, close - open);
    const std::size_t name = tag.find(":xmptk=");
    if (name == std::string_view::npos || name + 8 >= tag.size()) return std::nullopt;
    const char quote = tag[name + 7];
    if (quote != '"' && quote != '\'') return std::nullopt;
    const std::size_t from = name + 8;
    const std::size_t to = tag.find(quote, from);
    if (to == std::string_view::npos) return std::nullopt;
    return tag.substr(from, to - from);
}

bool declares_foreign_namespace(std::string_view text) {
    for (std::size_t at = text.find("xmlns:"); at != std::string_view::npos;
         at = text.find("xmlns:", at + 6)) {
        const std::size_t eq = text.find('=', at);
        if (eq == std::string_view::npos || eq + 1 >= text.size()) break;
        const char quote = text[eq + 1];
        if (quote != '"' && quote != '\'') continue;
        const std::size_t end = text.find(quote, eq + 2);
        if (end == std::string_view::npos) break;
        const std::string_view uri = text.substr(eq + 2, end - eq - 2);
        if (std::find(kOwnWritersNamespaces.begin(), kOwnWritersNamespaces.end(), uri) ==
            kOwnWritersNamespaces.end())
            return true;
    }
    return false;
}

// Whether this system's engine or desktop wrote the sidecar and no other program had it:
// only another program's sidecar is kept aside before the first rewrite, since ours holds
// nothing the rewrite does not keep. Another program's rewrite gives the file that
// program's toolkit. The engine's library puts its own toolkit on any file it rewrites, an
// editor's too: its file is ours only without develop settings that none of our edits made
// (they carry our namespace) and without another program's namespaces. A packet without a
// toolkit is ours when it holds our namespace. The desktop's toolkit name is an editor's
// name too, so it is ours only in the form the desktop writes: no packet wrapper (the
// desktop writes none, and keeps another program's as it found it) and no namespace none of
// our writers uses.
bool written_by_this_system(std::string_view text) {
    const bool own_namespace = text.find(kOwnNamespace) != std::string_view::npos;
    const auto toolkit = packet_toolkit(text);
    if (!toolkit) return own_namespace;
    if (*toolkit == kDesktopToolkit)
        return text.find("<?xpacket") == std::string_view::npos &&
               !declares_foreign_namespace(text);
    if (!toolkit->starts_with(kEngineToolkitPrefix)) return false;
    if (declares_foreign_namespace(text)) return false;
    return own_namespace || text.find("crs:") == std::string_view::npos;
}

}  // namespace tavo::xmp
