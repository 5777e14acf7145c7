// Fuzz target: any bytes as the disk-image tool's property-list answer to `attach` and to
// `info`. Each must end with the entities or an error; every entity and image stands for a
// dictionary of the answer, so there are never more of them than `<dict/>`s fit in it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/disk_image_tool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::os;
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    const std::size_t most = size / std::string_view("<dict/>").size();
    if (const auto entities = parse_attach_plist(xml); entities.ok() && entities->size() > most)
        std::abort();
    if (const auto images = parse_info_plist(xml); images.ok()) {
        std::size_t count = images->size();
        for (const auto& image : *images) count += image.entities.size();
        if (count > most) std::abort();
    }
    return 0;
}
