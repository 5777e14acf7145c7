// Fuzz target: any bytes as a RAW photo. Opening it through LibRaw (with the tag callback
// that reads the IFD records and shooting tags), building its metadata record and reading
// the correction metadata must end with a value or an error. The record built with the
// handle left open is the record built when it closes, and its texts are UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "base/fuzz/scratch_dir.hpp"
#include "base/utf8.hpp"
#include "libraw/correction_metadata.hpp"
#include "libraw/raw_handle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::libraw;
    const auto path = tavo::base::fuzz::scratch_dir() / "IMG_0001.DNG";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    (void)correction_raw_metadata(path);
    auto handle = open_libraw(path);
    if (!handle.ok()) return 0;
    std::int64_t offset = 0;
    (void)preview_offset(handle->data(), &offset);
    const RawMetadata open = describe_libraw(*handle, std::nullopt);
    const RawMetadata closed = read_libraw_metadata(std::move(*handle), std::nullopt);
    if (!(open == closed)) std::abort();
    for (const auto* text : {&open.make, &open.model, &open.software, &open.lens, &open.lens_make,
                             &open.body_serial, &open.firmware}) {
        if (!tavo::base::is_valid_utf8(*text)) std::abort();
    }
    return 0;
}
