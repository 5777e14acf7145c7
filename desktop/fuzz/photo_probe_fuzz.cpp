// Fuzz target: any bytes as a photo file the window is asked about. Probing must end with
// the metadata it could read or an error, whatever the container claims.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fuzz/scratch_dir.hpp"
#include "desktop/photo_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = tavo::base::fuzz::scratch_dir() / "photo";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)tavo::desktop::probe_photo_file(path);
    return 0;
}
