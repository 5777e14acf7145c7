// Fuzz target: any bytes as a CR3 file. The box walk to the THMB thumbnail must end with
// the thumbnail or an error, and a thumbnail is never larger than the limit or the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crthree/cr3.hpp"
#include "crthree/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::crthree;
    MemoryReader reader(std::span<const std::uint8_t>(data, size));
    auto thumbnail = extract_cr3_thumbnail(reader);
    if (thumbnail.ok() && (thumbnail->size() > kMaxCr3ThumbnailLength || thumbnail->size() > size))
        std::abort();
    return 0;
}
