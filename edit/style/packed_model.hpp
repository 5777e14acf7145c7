#pragma once
// Checking a packed style model file: the obfuscation removed, the raw DEFLATE stream
// inflated and the package unpacked, everything discarded again. The model loader and the
// model download run it on a blocking worker before they trust a file.

#include <filesystem>

#include "base/error.hpp"

namespace tavo::edit::style {

// Errors, outermost first: "Failed to open packed model at {}", "Failed to deobfuscate
// packed model" (a read error or "corrupt deflate stream"), "Failed to unpack packed model"
// over "Failed to parse packed edit model", "Failed to unpack ONNX model" or "Failed to
// unpack pre-applied XMP". A stream that merely ends early is read as far as it goes, so a
// cut file fails as a package.
base::Result<void> validate_packed_model(const std::filesystem::path& path);

}  // namespace tavo::edit::style
