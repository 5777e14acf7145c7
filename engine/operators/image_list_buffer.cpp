/*
 * Packs a list of images into one FlatBuffers buffer and unpacks it again. The writer builds from
 * the inside out, bytes, then tables, then the list, while the reader verifies the whole buffer
 * before it follows an offset and returns copies that do not depend on the input.
 */
#include "engine/operators/image_list_buffer.hpp"

#include <cstddef>

#include <flatbuffers/flatbuffers.h>

#include "image_list_buffer_generated.h"

namespace tavo::engine::operators {

std::string write_image_list_buffer(const std::vector<std::vector<std::uint8_t>>& images) {
    // Only a starting size, as the builder grows when needed. Two images of 100 bytes give 64 + 2
    // * 116 = 296.
    std::size_t total = 64;
    for (const auto& image : images) total += image.size() + 16;
    flatbuffers::FlatBufferBuilder builder(total);
    std::vector<flatbuffers::Offset<fb::Image>> elements;
    elements.reserve(images.size());
    for (const auto& image : images) {
        // The byte vector must be complete before its table is started; FlatBuffers does not allow
        // nested building.
        const auto data = builder.CreateVector(image);
        elements.push_back(fb::CreateImage(builder, data));
    }
    const auto list = builder.CreateVector(elements);
    builder.Finish(fb::CreateImageListBuffer(builder, list));
    const auto* begin = reinterpret_cast<const char*>(builder.GetBufferPointer());
    return std::string(begin, begin + builder.GetSize());
}

base::Result<std::vector<std::vector<std::uint8_t>>> read_image_list_buffer(
    std::span<const std::uint8_t> bytes) {
    // The verifier checks alignment from the buffer's start, so the start itself is aligned.
    std::vector<std::uint8_t> aligned;
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::max_align_t) != 0) {
        // The copy lives until the function returns, which is long enough because the images are
        // copied out below.
        aligned.assign(bytes.begin(), bytes.end());
        bytes = aligned;
    }
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    if (!fb::VerifyImageListBufferBuffer(verifier)) {
        return base::Error("Invalid image list buffer");
    }
    const fb::ImageListBuffer* root = fb::GetImageListBuffer(bytes.data());
    std::vector<std::vector<std::uint8_t>> images;
    // An absent list passes the verifier and reads as no images; an image without data, below,
    // stays as an empty entry so that the positions hold.
    if (root->images() == nullptr) return images;
    images.reserve(root->images()->size());
    for (const fb::Image* image : *root->images()) {
        if (image->data() == nullptr) {
            images.emplace_back();
        } else {
            images.emplace_back(image->data()->begin(), image->data()->end());
        }
    }
    return images;
}

}  // namespace tavo::engine::operators
