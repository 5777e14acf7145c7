#pragma once
// The namespaces the engine reads and writes, and their registration in the XMP
// Toolkit's process-wide registry with the prefixes the engine expects.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::xmp {

struct SupportedNamespace {
    std::string uri;
    std::string prefix;  // without the trailing colon
};

// xmp, exif, aux, tiff, crs, crss, rdf, tavo_core, photomechanic, in this order.
std::span<const SupportedNamespace> supported_namespaces();

// Registers one namespace. Fails when the toolkit raises an error, or when the
// registry answers with another prefix than the one asked for.
base::Result<void> register_namespace(const SupportedNamespace& ns);

// Registers the given table in order and stops at the first failure.
base::Result<void> register_namespaces(std::span<const SupportedNamespace> table);

// Registers the supported namespaces in table order; the first failure is returned
// and the namespaces after it are not attempted. Registering twice is harmless.
base::Result<void> register_supported_namespaces();

// The toolkit keeps every namespace that text it parses declares, for the whole process,
// and its work to register one grows with those kept under the same prefix. So a packet
// may bring at most kMaxNewNamespacesPerPacket namespaces the registry does not hold yet,
// and the process takes at most kMaxNewNamespaces of them in all (real packets declare a
// few dozen namespaces, nearly all of them long known); past either the packet is not
// read. Both keep the registry within a few megabytes and each registration's work fixed.
inline constexpr std::size_t kMaxNewNamespacesPerPacket = 256;
inline constexpr std::size_t kMaxNewNamespaces = 4096;

// Takes room in the registry for those of `uris` it does not hold yet (a namespace given
// room once is not counted again), or fails naming the bound ("{what} declares more than 256
// namespaces the reader does not know", "{what} declares namespaces the reader has no more room for
// (4096 taken)").
base::Result<void> reserve_namespaces(std::span<const std::string> uris, std::string_view what);

// Start-up form: never fails. A failure is wrapped as "Failed to register XMP
// namespaces", handed to `report` (the crash reporter) and logged with its cause chain.
void register_xmp_namespaces_at_startup(
    const std::function<void(const base::Error&)>& report = nullptr);

}  // namespace tavo::xmp
