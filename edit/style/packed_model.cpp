#include "edit/style/packed_model.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "style-package/style_package.hpp"
#include "xor-stream/xor_stream.hpp"

namespace tavo::edit::style {

// One bound for every reader of a style package's bytes.
static_assert(kMaxPackedModelSize == style_package::kMaxSize);
static_assert(kMaxPackedModelSize == xor_stream::kMaxPayloadSize);

base::Result<void> validate_packed_model(const std::filesystem::path& path,
                                         std::size_t max_payload) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int err = errno;
        return base::Error(fmt::format("{} (os error {})", std::strerror(err), err))
            .context(fmt::format("Failed to open packed model at {}", path.string()));
    }
    auto stream = xor_stream::open_deobfuscated(file);
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> chunk(xor_stream::kBufferSize);
    for (;;) {
        auto n = stream->read(chunk);
        if (!n.ok()) {
            // The end of the file before the end marker: what arrived is checked as a
            // package, which a cut package fails.
            if (n.error().message() == xor_stream::kTruncatedStream) break;
            return std::move(n).error().context("Failed to deobfuscate packed model");
        }
        if (*n == 0) break;
        if (*n > max_payload - payload.size()) {
            return base::Error(xor_stream::kPayloadTooLarge)
                .context("Failed to deobfuscate packed model");
        }
        payload.insert(payload.end(), chunk.begin(), chunk.begin() + static_cast<long>(*n));
    }
    auto package = style_package::unpack_style_package(payload);
    if (!package.ok()) {
        auto error = std::move(package).error();
        const auto& m = error.message();
        if (m != style_package::kMissingOnnxModel && m != style_package::kMissingPreAppliedXmp) {
            error = std::move(error).context("Failed to parse packed edit model");
        }
        return std::move(error).context("Failed to unpack packed model");
    }
    return base::ok();
}

}  // namespace tavo::edit::style
