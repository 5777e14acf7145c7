#include "engine/duplicates/shared_decodes.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "image/scratch_pool.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::engine::duplicates {
namespace {

constexpr const char* kDecodesTarget = "tavo_revera_engin::scan::duplicates::decodes";

using PixelPool = image::ScratchPool<std::uint8_t>;

// Memory of a whole decode its readers are done with, for the next photo's decode, up to a
// 24-megapixel photo's half. One: a camera's photos mostly come from the scan's decodes, and
// the stage seldom decodes a photo itself, two at once more seldom still. Three kept 54 MB
// aside for those few, which the scan's own buffers could not use meanwhile; with one, a
// scan of a camera's bursts on four processors peaked 17-43 MB lower in five paired rounds
// of seven, for the same processor time. A second decode at once takes its memory from the
// allocator.
PixelPool& pixel_buffers() {
    // Never destroyed: a blocking thread may still let a decode go while statics go.
    static auto* pool = new PixelPool(1, std::size_t{24} << 20);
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

base::Result<SharedImage> decode_whole_photo(const base::Uuid& id,
                                             std::span<const std::uint8_t> jpeg) {
    if (SharedImage scanned = scan_decodes().take(id, jpeg)) return scanned;
    return decode_whole_photo(jpeg);
}

namespace {

std::size_t hash_of(std::span<const std::uint8_t> jpeg) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
}

}  // namespace

std::optional<ScanDecodes::Key> ScanDecodes::key_of(const base::Uuid& id,
                                                    std::span<const std::uint8_t> jpeg) {
    try {
        jaypeg::Decompressor decompressor;
        auto header = decompressor.read_header(jpeg);
        if (!header.ok()) return std::nullopt;
        return Key{id, jpeg.size(), hash_of(jpeg),
                   jaypeg::scaled_size(*header, whole_photo_scale(header->width, header->height))};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ScanDecodes::drop_old_locked(const base::Uuid& id, std::chrono::steady_clock::time_point now,
                                  std::vector<SharedImage>& dropped) {
    for (auto it = kept_.begin(); it != kept_.end();) {
        auto next = std::next(it);
        if (it->first == id || now - it->second.at > longest_) dropped.push_back(drop_locked(it));
        it = next;
    }
}

void ScanDecodes::pass_started() {
    const std::lock_guard lock(mu_);
    ++passes_;
}

void ScanDecodes::pass_ended() {
    const std::lock_guard lock(mu_);
    --passes_;
}

bool ScanDecodes::leave(const Key& key, SharedImage decoded) {
    if (!decoded) return false;
    const std::size_t size = std::size_t{decoded->width} * decoded->height * 3;
    // Only a decode of the photo at its whole-photo scale is the one the stage makes.
    if (decoded->width == 0 || decoded->height == 0 || decoded->pixels.size() < size ||
        decoded->width != key.whole.width || decoded->height != key.whole.height) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<SharedImage> dropped;  // let go outside the lock
    const std::lock_guard lock(mu_);
    drop_old_locked(key.id, now, dropped);
    if (bytes_ + size > budget_) {
        TAVO_DEBUG(kDecodesTarget, "scan decode of {} not kept: {} bytes kept already",
                   key.id.to_hyphenated(), bytes_);
        return false;
    }
    bytes_ += size;
    kept_.emplace(key.id, Kept{key.jpeg_bytes, key.jpeg_hash, size, std::move(decoded), now});
    return true;
}

bool ScanDecodes::leave(const base::Uuid& id, std::span<const std::uint8_t> jpeg,
                        const jaypeg::Rgb8Image& decoded) {
    const auto key = key_of(id, jpeg);
    if (!key) return false;
    return leave(*key, std::make_shared<const jaypeg::Rgb8Image>(decoded));
}

SharedImage ScanDecodes::take(const base::Uuid& id, std::span<const std::uint8_t> jpeg) {
    Kept kept;
    {
        const std::lock_guard lock(mu_);
        auto it = kept_.find(id);
        if (it == kept_.end()) {
            TAVO_DEBUG(kDecodesTarget, "no scan decode of {}", id.to_hyphenated());
            return nullptr;
        }
        kept = std::move(it->second);
        bytes_ -= kept.counted;
        kept_.erase(it);
    }
    if (kept.jpeg_bytes != jpeg.size() || kept.jpeg_hash != hash_of(jpeg)) {
        TAVO_DEBUG(kDecodesTarget, "the scan decode of {} is of other bytes", id.to_hyphenated());
        return nullptr;
    }
    TAVO_DEBUG(kDecodesTarget, "took the scan decode of {}", id.to_hyphenated());
    return std::move(kept.image);
}

void ScanDecodes::drop(std::span<const base::Uuid> ids) {
    std::vector<SharedImage> dropped;  // let go outside the lock
    const std::lock_guard lock(mu_);
    for (const base::Uuid& id : ids) {
        auto it = kept_.find(id);
        if (it == kept_.end()) continue;
        dropped.push_back(drop_locked(it));
    }
}

void ScanDecodes::drop_oldest(bool even_while_taking) {
    SharedImage dropped;  // let go outside the lock
    {
        const std::lock_guard lock(mu_);
        if (passes_ > 0 && !even_while_taking) return;
        const auto oldest = std::ranges::min_element(
            kept_, [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        if (oldest == kept_.end()) return;
        TAVO_DEBUG(kDecodesTarget, "the scan decode of {} goes for room",
                   oldest->first.to_hyphenated());
        dropped = drop_locked(oldest);
    }
}

SharedImage ScanDecodes::drop_locked(std::unordered_map<base::Uuid, Kept>::iterator it) {
    SharedImage image = std::move(it->second.image);
    bytes_ -= it->second.counted;
    kept_.erase(it);
    return image;
}

std::size_t ScanDecodes::kept_bytes() const {
    const std::lock_guard lock(mu_);
    return bytes_;
}

ScanDecodes& scan_decodes() {
    // Never destroyed: a blocking thread may still leave or take a decode while statics go.
    static auto* decodes = new ScanDecodes();
    return *decodes;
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
