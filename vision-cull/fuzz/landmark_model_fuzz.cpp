// Fuzz target: any bytes as the landmark model file. Finding where its parts lie must end
// with a layout or nothing, and a layout's parts follow one another inside the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "base/fuzz/scratch_dir.hpp"
#include "vision-cull/platform/landmark_model_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = tavo::base::fuzz::scratch_dir() / "model.dat";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto layout = tavo::vision_cull::landmark_model_layout(path);
    if (!layout) return 0;
    std::uint64_t at = layout->cascades_begin;
    for (const auto& range : layout->cascades) {
        if (range.begin != at || range.end < range.begin) std::abort();
        at = range.end;
    }
    if (layout->rest_begin != at || at > size || layout->file_size != size) std::abort();
    return 0;
}
