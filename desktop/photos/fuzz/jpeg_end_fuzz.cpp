// Fuzz target: any bytes as the head of a RAW file without a located preview, and as a
// whole photo file. The JPEG found in a head starts at its first FF D8 FF, lies inside the
// bytes and ends on FF D9 or at their end; reading the file gives exactly that, and reading
// the same bytes under a JPEG name gives them whole exactly when their header is known.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string_view>

#include "base/fuzz/scratch_dir.hpp"
#include "desktop/photos/embedded_preview.hpp"

namespace {

void write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto jpeg = find_jpeg_in_raw_head(bytes);
    if (jpeg) {
        const auto start = static_cast<std::size_t>(jpeg->data() - data);
        if (jpeg->size() < 3 || start + jpeg->size() > size) std::abort();
        if (std::memcmp(jpeg->data(), "\xFF\xD8\xFF", 3) != 0) std::abort();
        for (std::size_t i = 0; i + 3 <= start + 2; ++i)
            if (std::memcmp(data + i, "\xFF\xD8\xFF", 3) == 0) std::abort();
        // The end pair may begin on the start's third byte: FF D8 FF D9 ends there.
        const bool ends_marked = jpeg->size() >= 4 && (*jpeg)[jpeg->size() - 2] == 0xFF &&
                                 (*jpeg)[jpeg->size() - 1] == 0xD9;
        if (!ends_marked && start + jpeg->size() != size) std::abort();
    }

    const auto dir = tavo::base::fuzz::scratch_dir();
    write(dir / "photo.NEF", data, size);
    const auto raw = read_embedded_jpeg(dir / "photo.NEF", 0, 0);
    if (raw.ok() != jpeg.has_value()) std::abort();
    if (raw.ok() && std::string_view(*raw) !=
                        std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()))
        std::abort();

    write(dir / "photo.jpg", data, size);
    const auto whole = read_embedded_jpeg(dir / "photo.jpg", 0, 0);
    if (whole.ok() != is_valid_image_header(text)) std::abort();
    if (whole.ok() && *whole != text) std::abort();
    // A slice is bounded by the file, whatever size is asked for.
    if (const auto slice = read_embedded_jpeg(dir / "photo.NEF", 1, ~0ull);
        slice.ok() && slice->size() != size - 1)
        std::abort();
    return 0;
}
