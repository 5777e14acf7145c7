// Fuzz target: any bytes as a HEIF file whose embedded XMP is read. Reading must end with
// the packet, no packet, or an error; a packet comes whole from the file's metadata blocks,
// so it is never longer than the file, and its NUL padding is gone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>

#include "base/fuzz/scratch_dir.hpp"
#include "heif/heif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::heif;
    if (size >= 12) (void)is_heif_container(std::span<const std::uint8_t>(data, 12));
    const auto path = tavo::base::fuzz::scratch_dir() / "photo.heic";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto xmp = read_heif_xmp(path.string());
    if (!xmp.ok()) {
        if (xmp.error().message().empty()) std::abort();
        return 0;
    }
    if (*xmp && ((*xmp)->size() > size || (!(*xmp)->empty() && (*xmp)->back() == '\0')))
        std::abort();
    return 0;
}
