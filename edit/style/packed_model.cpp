#include "edit/style/packed_model.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "style-package/style_package.hpp"
#include "xor-stream/xor_stream.hpp"

namespace tavo::edit::style {

// One bound for every reader of a style package's bytes.
static_assert(kMaxPackedModelSize == style_package::kMaxSize);
static_assert(kMaxPackedModelSize == xor_stream::kMaxPayloadSize);

namespace {

base::Result<std::unique_ptr<xor_stream::DeobfuscatedStream>> open_packed(
    const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int err = errno;
        return base::Error(fmt::format("{} (os error {})", std::strerror(err), err))
            .context(fmt::format("Failed to open packed model at {}", path.string()));
    }
    return xor_stream::open_deobfuscated(file);
}

// Reads the payload into `sink` chunk by chunk, up to `max_payload` bytes. The end of the
// file before the end marker ends the payload there: what arrived is checked as a package,
// which a cut package fails.
template <typename Sink>
base::Result<std::size_t> read_payload(xor_stream::DeobfuscatedStream& stream,
                                       std::size_t max_payload, Sink&& sink) {
    std::vector<std::uint8_t> chunk(xor_stream::kBufferSize);
    std::size_t size = 0;
    for (;;) {
        auto n = stream.read(chunk);
        if (!n.ok()) {
            if (n.error().message() == xor_stream::kTruncatedStream) break;
            return std::move(n).error().context("Failed to deobfuscate packed model");
        }
        if (*n == 0) break;
        if (*n > max_payload - size) {
            return base::Error(xor_stream::kPayloadTooLarge)
                .context("Failed to deobfuscate packed model");
        }
        sink(std::span<const std::uint8_t>(chunk.data(), *n));
        size += *n;
    }
    return size;
}

}  // namespace

base::Result<std::size_t> packed_model_payload_size(const std::filesystem::path& path,
                                                    std::size_t max_payload) {
    TAVO_TRY(auto counting, open_packed(path));
    return read_payload(*counting, max_payload, [](std::span<const std::uint8_t>) {});
}

base::Result<void> validate_packed_model(const std::filesystem::path& path,
                                         std::size_t max_payload) {
    // First the payload's size, holding none of it: a package that inflates beyond the
    // bound (a few megabytes can inflate to gigabytes) is refused without the memory to
    // hold it, and one within it is then read into a buffer of exactly its size.
    TAVO_TRY(const std::size_t size, packed_model_payload_size(path, max_payload));
    TAVO_TRY(auto stream, open_packed(path));
    std::vector<std::uint8_t> payload;
    payload.reserve(size);
    // The file may have changed between the reads: the bound holds for the second as well.
    auto kept = read_payload(*stream, size, [&](std::span<const std::uint8_t> bytes) {
        payload.insert(payload.end(), bytes.begin(), bytes.end());
    });
    if (!kept.ok()) return std::move(kept).error();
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
