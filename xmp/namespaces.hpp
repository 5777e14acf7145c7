#pragma once
// The namespaces the engine reads and writes, and their registration in the XMP
// Toolkit's process-wide registry with the prefixes the engine expects.

#include <functional>
#include <span>
#include <string>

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

// Start-up form: never fails. A failure is wrapped as "Failed to register XMP
// namespaces", handed to `report` (the crash reporter) and logged with its cause chain.
void register_xmp_namespaces_at_startup(
    const std::function<void(const base::Error&)>& report = nullptr);

}  // namespace tavo::xmp
