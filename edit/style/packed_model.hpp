#pragma once
// Checking a packed style model file: the obfuscation removed, the raw DEFLATE stream
// inflated and the package unpacked, everything discarded again. The model loader and the
// model download run it on a blocking worker before they trust a file.

#include <cstddef>
#include <filesystem>

#include "base/error.hpp"

namespace tavo::edit::style {

// The bound of a packed model, inflated, and of a model download: the 2 GiB a style
// package can be at most.
inline constexpr std::size_t kMaxPackedModelSize = (std::size_t{1} << 31) - 1;

// Errors, outermost first: "Failed to open packed model at {}", "Failed to deobfuscate
// packed model" (a read error or "corrupt deflate stream"), "Failed to unpack packed model"
// over "Failed to parse packed edit model", "Failed to unpack ONNX model" or "Failed to
// unpack pre-applied XMP". A stream that merely ends early is read as far as it goes, so a
// cut file fails as a package. A payload beyond `max_payload` (the style package's 2 GiB)
// fails under "Failed to deobfuscate packed model" with xor_stream::kPayloadTooLarge as
// soon as it passes the bound.
base::Result<void> validate_packed_model(const std::filesystem::path& path,
                                         std::size_t max_payload = kMaxPackedModelSize);

// The size of a packed model's payload, inflated through a small buffer and none of it
// kept: so a file that inflates beyond `max_payload` is refused without the memory to hold
// it. Its errors are the first two of validate_packed_model's.
base::Result<std::size_t> packed_model_payload_size(const std::filesystem::path& path,
                                                    std::size_t max_payload = kMaxPackedModelSize);

}  // namespace tavo::edit::style
