// Fuzz target: any bytes as the JPEG preview embedded in a photo file. Scanning for its end
// through a buffer that grows in steps must agree with one scan of the whole, end on an
// end-of-image marker inside the bytes, and reading the preview from a file gives the
// bytes up to that end (or all of them when no end is found).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>

#include "base/fuzz/scratch_dir.hpp"
#include "desktop/embedded_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data, size);

    JpegEndScanner whole;
    const auto end = whole.feed(bytes);
    if (end && (*end < 4 || *end > size || data[*end - 2] != 0xFF || data[*end - 1] != 0xD9))
        std::abort();
    if (end && whole.lost()) std::abort();

    // The first byte sets the step the buffer grows by.
    const std::size_t step = 1 + data[0] % 64;
    JpegEndScanner stepped;
    std::optional<std::size_t> found;
    for (std::size_t n = std::min(step, size);; n = std::min(n + step, size)) {
        found = stepped.feed(bytes.first(n));
        if (found || stepped.lost() || n == size) break;
    }
    if (found != end || stepped.lost() != whole.lost()) std::abort();

    // The preview sits one byte into the file, as previews never start at offset 0.
    const auto path = tavo::base::fuzz::scratch_dir() / "photo.raw";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.put('\0');
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto read = read_embedded_jpeg(path, 1, size);
    if (!read.ok() || !*read) std::abort();
    const std::string_view expected(reinterpret_cast<const char*>(data), end.value_or(size));
    if (**read != expected) std::abort();
    return 0;
}
