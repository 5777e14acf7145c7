// Fuzz target: any bytes as a photo file the window is asked about. The first byte picks the
// file's extension among those the window lists (files of other names are refused before
// any byte is read); the rest is the file. Probing must end with the metadata it could read
// or an error, whatever the container claims, and a preview place inside the file. The EXIF
// details read the same header.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fuzz/scratch_dir.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/photos/photo_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::desktop;
    if (size == 0) return 0;
    const auto& ext = kSupportedPhotoExtensions[data[0] % kSupportedPhotoExtensions.size()];
    const auto path = tavo::base::fuzz::scratch_dir() / ("photo." + std::string(ext));
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const auto probed = probe_photo_file(path);
    // A preview place always lies inside the file.
    if (probed.ok() && probed->preview_offset != 0 &&
        (probed->preview_offset >= size || probed->preview_length > size - probed->preview_offset))
        std::abort();
    (void)exif_details_for_file(path, path.native());
    std::filesystem::remove(path);
    return 0;
}
