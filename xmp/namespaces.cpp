#include "xmp/namespaces.hpp"

#include <exempi/xmp.h>

#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "xmp/toolkit.hpp"
#include "xmp/toolkit_internal.hpp"

namespace tavo::xmp {

namespace {

const std::vector<SupportedNamespace>& table() {
    static const std::vector<SupportedNamespace> t = {
        {ns::xmp, "xmp"},
        {ns::exif, "exif"},
        {ns::aux, "aux"},
        {ns::tiff, "tiff"},
        {ns::crs, "crs"},
        {ns::crss, "crss"},
        {ns::rdf, "rdf"},
        {ns::tavo_core, "tavo_core"},
        {ns::photomechanic, "photomechanic"},
    };
    return t;
}

}  // namespace

std::span<const SupportedNamespace> supported_namespaces() { return table(); }

base::Result<void> register_namespace(const SupportedNamespace& ns) {
    base::log::Span span("register");
    auto context = fmt::format("Failed to register XMP namespace '{}' as '{}'", ns.uri, ns.prefix);
    if (ns.uri.find('\0') != std::string::npos || ns.prefix.find('\0') != std::string::npos)
        return base::Error("text holds a NUL byte").context(context);

    detail::init_core();

    detail::ToolkitString registered;
    if (!xmp_register_namespace(ns.uri.c_str(), ns.prefix.c_str(), registered.get())) {
        // A false answer without an error code means the registry kept another prefix.
        int code = xmp_get_error();
        if (code != 0) return toolkit_error(code).context(context);
    }
    auto answer = registered.str();
    if (answer != ns.prefix + ":")
        return base::Error(fmt::format("{}, registered prefix: '{}'", context, answer));
    return {};
}

base::Result<void> register_namespaces(std::span<const SupportedNamespace> namespaces) {
    for (const auto& ns : namespaces) TAVO_TRY_VOID(register_namespace(ns));
    return {};
}

base::Result<void> register_supported_namespaces() {
    base::log::Span span("register_supported_namespaces");
    return register_namespaces(table());
}

base::Result<void> reserve_namespaces(std::span<const std::string> uris, std::string_view what) {
    if (uris.empty()) return {};
    detail::init_core();
    detail::ToolkitString prefix;
    std::vector<const std::string*> unknown;
    for (const auto& uri : uris) {
        // A URI with a NUL never reaches the registry as written; the toolkit refuses it.
        if (uri.find('\0') != std::string::npos) continue;
        if (!xmp_namespace_prefix(uri.c_str(), prefix.get())) unknown.push_back(&uri);
        if (unknown.size() > kMaxNewNamespacesPerPacket)
            return base::Error::format(
                "{} declares more than {} namespaces the reader does not know", what,
                kMaxNewNamespacesPerPacket);
    }
    if (unknown.empty()) return {};
    // The namespaces given room so far, each once: a file read by another toolkit (Exiv2)
    // after this check leaves them out of this one's registry, and its next file of the same
    // namespaces must not count them again. At most kMaxNewNamespaces are held.
    static std::mutex lock;
    static std::unordered_set<std::string> taken;
    const std::lock_guard hold(lock);
    std::size_t fresh = 0;
    for (const auto* uri : unknown) fresh += taken.contains(*uri) ? 0 : 1;
    if (taken.size() + fresh > kMaxNewNamespaces)
        return base::Error::format(
            "{} declares namespaces the reader has no more room for ({} taken)", what,
            kMaxNewNamespaces);
    for (const auto* uri : unknown) taken.insert(*uri);
    return {};
}

void register_xmp_namespaces_at_startup(const std::function<void(const base::Error&)>& report) {
    ensure_toolkit();
    auto result = register_supported_namespaces();
    if (result.ok()) return;
    auto error = std::move(result).error().context("Failed to register XMP namespaces");
    if (report) report(error);
    TAVO_ERROR("tavo_revera_engin::meta", "{}", error.chain());
}

}  // namespace tavo::xmp
