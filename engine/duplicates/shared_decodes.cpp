#include "engine/duplicates/shared_decodes.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "image/scratch_pool.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::engine::duplicates {
namespace {

using PixelPool = image::ScratchPool<std::uint8_t>;

// Memory of whole decodes their readers are done with, for the next photos' decodes: a few,
// as many photos are decoded at one moment, each up to a 24-megapixel photo's half.
PixelPool& pixel_buffers() {
    // Never destroyed: a blocking thread may still let a decode go while statics go.
    static auto* pool = new PixelPool(3, std::size_t{24} << 20);
    return *pool;
}

// A decode whose memory goes back to the pool with its last reader.
struct PooledImage {
    PooledImage(PixelPool::Lease held, jaypeg::Rgb8Image decoded)
        : lease(std::move(held)), image(std::move(decoded)) {}
    PooledImage(const PooledImage&) = delete;
    PooledImage& operator=(const PooledImage&) = delete;
    ~PooledImage() { *lease = std::move(image.pixels); }

    PixelPool::Lease lease;
    jaypeg::Rgb8Image image;
};

base::Result<SharedImage> decode_pooled(std::span<const std::uint8_t> jpeg) {
    jaypeg::Decompressor decompressor;
    auto header = decompressor.read_header(jpeg);
    if (!header.ok())
        return header.error().to_error().context("Failed to get JPEG size for scaled decode");
    const std::uint32_t scale = whole_photo_scale(header->width, header->height);
    auto lease = pixel_buffers().take();
    auto decoded = decompressor.decompress(jpeg, scale, /*grayscale=*/false, std::move(*lease));
    if (!decoded.ok()) {
        return decoded.error().to_error().context(
            fmt::format("Failed to decompress JPEG at scale 1/{}", scale));
    }
    auto image = rgb_of_decode(std::move(*decoded));
    if (!image.ok()) return std::move(image).error();
    auto held = std::make_shared<PooledImage>(std::move(lease), std::move(*image));
    return SharedImage(held, &held->image);
}

}  // namespace

base::Result<jaypeg::Rgb8Image> rgb_of_decode(jaypeg::PixelImage&& image) {
    const std::uint64_t w = image.width;
    const std::uint64_t h = image.height;
    // Neither product can overflow 64 bits from 32-bit sides; both must fit the buffer.
    if (image.components != 3 || w == 0 || h == 0 ||
        w * h > std::numeric_limits<std::size_t>::max() / 3 || image.pixels.size() < w * h * 3) {
        return base::Error("Failed to create RGB image from scaled-decoded JPEG");
    }
    image.pixels.resize(w * h * 3);
    return jaypeg::Rgb8Image{image.width, image.height, std::move(image.pixels)};
}

std::uint32_t whole_photo_scale(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    const float octaves = std::log2(static_cast<float>(longer) / 2048.0F);
    // Below one octave (and for an empty photo, whose logarithm is -inf) nothing is saved.
    if (!(octaves >= 1.0F)) return 1;
    const auto k = static_cast<std::uint32_t>(std::min(octaves, 3.0F));
    return 1U << k;
}

base::Result<SharedImage> decode_whole_photo(std::span<const std::uint8_t> jpeg) {
    // The decompressor throws only when the library itself is unusable; that counts as a
    // decode failure of this photo.
    try {
        return decode_pooled(jpeg);
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
}

void SharedDecodes::drop(Photo& photo) {
    if (photo.image) {
        bytes_ -= photo.image->pixels.size();
        --kept_;
        room_.notify_all();
    }
    photo.image.reset();
    photo.wanted = 0;
}

SharedImage SharedDecodes::take_locked(Photo& photo, DecodeStage stage) {
    photo.had |= stages_of(stage);
    SharedImage image = photo.image;
    photo.wanted &= static_cast<DecodeStages>(~stages_of(stage));
    if (photo.wanted == 0) drop(photo);
    return image;
}

SharedImage SharedDecodes::take(const base::Uuid& id, DecodeStage stage) {
    const std::lock_guard lock(mu_);
    return take_locked(photos_[id], stage);
}

SharedImage SharedDecodes::take_or_claim(const base::Uuid& id, DecodeStage stage, bool& claimed) {
    std::unique_lock lock(mu_);
    // The map's elements stay where they are while others are added.
    Photo& photo = photos_[id];
    if (photo.decoding) {
        photo.waiting |= stages_of(stage);
        decoded_.wait(lock, [&photo] { return !photo.decoding; });
        photo.waiting &= static_cast<DecodeStages>(~stages_of(stage));
    }
    claimed = !photo.image;
    if (claimed) {
        photo.had |= stages_of(stage);
        photo.decoding = true;
        return nullptr;
    }
    return take_locked(photo, stage);
}

void SharedDecodes::leave(const base::Uuid& id, DecodeStage stage, SharedImage image,
                          DecodeStages wanted_by) {
    {
        const std::lock_guard lock(mu_);
        Photo& photo = photos_[id];
        const bool ended_claim = std::exchange(photo.decoding, false);
        photo.had |= stages_of(stage);
        // A stage that decoded the photo while another's decode was kept no longer waits for
        // it.
        photo.wanted &= static_cast<DecodeStages>(~photo.had);
        if (photo.image) {
            if (photo.wanted == 0) drop(photo);
        } else {
            // Kept for the stages waiting for it too; beyond the budget for them alone, who
            // take it at once.
            const bool fits =
                image && bytes_ + image->pixels.size() <= budget_ && kept_ < max_photos_;
            const auto wanted = static_cast<DecodeStages>(
                ((fits ? wanted_by : DecodeStages{0}) | photo.waiting) & ~photo.had);
            if (image && wanted != 0) {
                bytes_ += image->pixels.size();
                ++kept_;
                photo.image = std::move(image);
                photo.wanted = wanted;
            }
        }
        if (!ended_claim) return;
    }
    decoded_.notify_all();
}

bool SharedDecodes::has_room(std::size_t bytes) const {
    const std::lock_guard lock(mu_);
    return bytes_ + bytes <= budget_ && kept_ < max_photos_;
}

void SharedDecodes::pass_over(const base::Uuid& id, DecodeStage stage) {
    const std::lock_guard lock(mu_);
    Photo& photo = photos_[id];
    photo.had |= stages_of(stage);
    photo.wanted &= static_cast<DecodeStages>(~stages_of(stage));
    if (photo.image && photo.wanted == 0) drop(photo);
}

bool SharedDecodes::wait_for_room(std::size_t photos, std::chrono::milliseconds longest) {
    std::unique_lock lock(mu_);
    return room_.wait_for(lock, longest, [&] { return kept_ < photos || lanes_ == 0; });
}

void SharedDecodes::lane_started() {
    const std::lock_guard lock(mu_);
    ++lanes_;
}

void SharedDecodes::lane_ended() {
    {
        const std::lock_guard lock(mu_);
        --lanes_;
    }
    room_.notify_all();
}

std::size_t SharedDecodes::kept_bytes() const {
    const std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace tavo::engine::duplicates
