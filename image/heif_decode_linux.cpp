/*
 * Decodes the primary image of a HEIF container into tightly packed RGB rows. The steps depend on
 * each other in order: the context parses the container, the handle names its image, the claimed
 * size is checked, and only then is the frame decoded and copied out. Each libheif object is owned
 * by a unique_ptr, so an early error return releases what was made so far.
 */
#include "image/heif_decode_linux.hpp"

#include <cstring>
#include <memory>

#include <libheif/heif.h>

#include "jaypeg/image_types.hpp"

namespace tavo::image {
namespace {

struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// libheif reports errors as a struct with a C string; a null message is printed as empty text.
base::Error heif_failure(const char* step, const heif_error& e) {
    return base::Error::format("{}: {}", step, e.message != nullptr ? e.message : "");
}

}  // namespace

base::Result<Rgb8Image> decode_heif_container(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
    if (!ctx) return base::Error("heif_context_alloc failed");
    // The context refers to the caller's bytes instead of copying them, so they must stay alive
    // and unchanged until `ctx` is destroyed at the end of this call.
    heif_error e =
        heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
    if (e.code != heif_error_Ok) return heif_failure("Not a HEIF container", e);
    heif_image_handle* raw_handle = nullptr;
    e = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
    if (e.code != heif_error_Ok) return heif_failure("No image in the HEIF container", e);
    std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
    // Refused before the decoder allocates the frame a damaged header claims.
    const int claimed_width = heif_image_handle_get_width(handle.get());
    const int claimed_height = heif_image_handle_get_height(handle.get());
    // Negative sizes are refused before the casts, which would turn -1 into 18446744073709551615.
    if (claimed_width < 0 || claimed_height < 0 ||
        !jaypeg::within_pixel_budget(static_cast<std::uint64_t>(claimed_width),
                                     static_cast<std::uint64_t>(claimed_height)))
        return base::Error::format(
            "HEIF frame of {}x{} pixels is more than the limit of {} megapixels", claimed_width,
            claimed_height, jaypeg::kMaxDecodePixels / 1'000'000);

    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    options->ignore_transformations = 1;  // orientation is applied by the caller
    heif_image* raw_image = nullptr;
    e = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          heif_chroma_interleaved_RGB, options.get());
    if (e.code != heif_error_Ok) return heif_failure("Failed to decode the HEIF image", e);
    std::unique_ptr<heif_image, ImageFree> image(raw_image);

    // The size is read again from the decoded image, because the copy below must match the plane
    // that exists and not the header's claim.
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (plane == nullptr || width <= 0 || height <= 0) {
        return base::Error("HEIF image has no interleaved RGB plane");
    }
    Rgb8Image out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    // Rows in the plane start `stride` bytes apart and may be padded, while the output has no
    // gaps, so they are copied one by one. With width 5 and stride 16, 15 bytes are copied per
    // row, and row 2 goes from plane offset 32 to output offset 30.
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    out.pixels.resize(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        std::memcpy(out.pixels.data() + row * y, plane + static_cast<std::size_t>(stride) * y, row);
    }
    return out;
}

}  // namespace tavo::image
