// Fuzz target: any bytes as an image list buffer. The reader ends with the images or an
// error, never reads outside the bytes, and the images it took are written into a buffer that
// reads back to the same images.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/operators/image_list_buffer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::operators;
    const auto images = read_image_list_buffer(std::span<const std::uint8_t>(data, size));
    if (!images.ok()) {
        if (images.error().message().empty()) std::abort();
        return 0;
    }
    const std::string written = write_image_list_buffer(*images);
    const auto again = read_image_list_buffer(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
    if (!again.ok() || *again != *images) std::abort();
    return 0;
}
