#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/duplicates/shared_decodes.hpp"
#include "engine/scan/asset/ml_passes.hpp"
#include "engine/scan/asset/sharpness.hpp"
#include "image/box_halve.hpp"
#include "image/resize.hpp"
#include "image/rotation.hpp"
#include "image/scratch_pool.hpp"
#include "image/util.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::engine::scan::asset {
namespace {

// The slot of a DCT scale 1/scale (1, 2, 4, 8); none for any other.
int slot_of(std::uint32_t scale) {
    switch (scale) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 4:
            return 2;
        case 8:
            return 3;
        default:
            return -1;
    }
}

bool turns(int orientation) { return orientation >= 2 && orientation <= 8; }

// A photo's decode is large (a 24-megapixel photo's 1/2 decode holds 18 MB) and lives for
// one photo: its buffer goes back to this pool when the photo's last step lets go of it,
// for the next photo's decode. Only the decodes share it, so that its buffers stay the size
// of one decode of the shoot's photos; the images derived from a decode, a quarter of its
// size and less, are allocated each time. Never destroyed: a blocking thread may still hold
// an image while the process's statics go.
constexpr std::size_t kKeptImageBytes = std::size_t{40} << 20;

using ImagePool = image::ScratchPool<std::uint8_t>;

// As many as the photos worked on at once, one a processor: a photo that waits for a
// decode waits on its processor's thread, so with fewer (there were half as many, a photo
// holding its decode for about half of its pass) a processor sat idle whenever the others'
// photos held theirs, a fifth of a 3-core scan's time.
std::size_t decodes_held() { return ImagePool::default_kept(); }

// As many buffers as decodes may be held (decode_slots): a photo that waited too long for
// a slot decodes into a buffer that is freed after it rather than kept for good.
ImagePool& image_buffers() {
    static auto* pool = new ImagePool(decodes_held(), kKeptImageBytes);
    return *pool;
}

// How many decodes may be held at once. Every worker starts its photo with a decode, so
// that without a bound the scan's peak holds one per worker (a 24-megapixel photo's 1/2
// decode is 18 MB), though each is held for only part of its photo's pass. A photo that
// finds them all held waits for one, but never long: past `kLongestWait` it decodes into
// a buffer of its own, so that no photo can wait on one whose holder waits in turn.
class DecodeSlots {
  public:
    explicit DecodeSlots(std::size_t most) : most_(std::max<std::size_t>(1, most)) {}

    // Whether a slot was taken (false: the wait ended without one).
    bool take() {
        std::unique_lock lock(mu_);
        const auto free = [&] { return held_ < most_; };
        const auto start = std::chrono::steady_clock::now();
        while (!freed_.wait_for(lock, kStep, free)) {
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited >= kLongestWait) return false;
            // The slots may be held by decodes left for the duplicate stage, which keep
            // theirs until the stage lets go of them, so that the scan runs no further
            // ahead of the stage than they allow. While no pass of the stage runs, it takes
            // none of them (it waits for the end of their scene, which this photo may be
            // part of): the one kept longest goes, and the stage decodes that photo itself.
            lock.unlock();
            duplicates::scan_decodes().drop_oldest(/*even_while_taking=*/waited >= kPatience);
            lock.lock();
        }
        ++held_;
        return true;
    }
    void give_back() {
        {
            const std::lock_guard lock(mu_);
            --held_;
        }
        freed_.notify_one();
    }

  private:
    static constexpr std::chrono::milliseconds kStep{20};
    static constexpr std::chrono::milliseconds kPatience{100};
    static constexpr std::chrono::milliseconds kLongestWait{500};
    const std::size_t most_;
    std::mutex mu_;
    std::condition_variable freed_;
    std::size_t held_ = 0;
};

// Never destroyed, like the pool.
DecodeSlots& decode_slots() {
    static auto* slots = new DecodeSlots(decodes_held());
    return *slots;
}

// A slot of decode_slots, when one was taken.
class DecodeSlot {
  public:
    explicit DecodeSlot(bool taken) : taken_(taken) {}
    DecodeSlot(const DecodeSlot&) = delete;
    DecodeSlot& operator=(const DecodeSlot&) = delete;
    ~DecodeSlot() {
        if (taken_) decode_slots().give_back();
    }

  private:
    bool taken_;
};

// An image whose buffer returns to the pool with it, and then its slot.
struct PooledImage {
    PooledImage(std::unique_ptr<DecodeSlot> held, ImagePool::Lease given, image::Rgb8Image pixels)
        : slot(std::move(held)), lease(std::move(given)), image(std::move(pixels)) {}
    PooledImage(const PooledImage&) = delete;
    PooledImage& operator=(const PooledImage&) = delete;
    ~PooledImage() { *lease = std::move(image.pixels); }

    std::unique_ptr<DecodeSlot> slot;
    ImagePool::Lease lease;
    image::Rgb8Image image;
};

std::shared_ptr<const image::Rgb8Image> pooled(std::unique_ptr<DecodeSlot> slot,
                                               ImagePool::Lease lease, image::Rgb8Image pixels) {
    auto held = std::make_shared<PooledImage>(std::move(slot), std::move(lease), std::move(pixels));
    return std::shared_ptr<const image::Rgb8Image>(held, &held->image);
}

}  // namespace

// Each image is made at most once, by whichever thread asks first; the others wait for it.
struct PassDecode::Derived {
    struct Slot {
        std::once_flag once;
        std::shared_ptr<const image::Rgb8Image> image;

        void set(std::shared_ptr<const image::Rgb8Image> given) {
            std::call_once(once, [&] { image = std::move(given); });
        }
        void release() {
            // A slot never made is closed first, so that nothing makes it later either.
            std::call_once(once, [] {});
            image.reset();
        }
    };
    std::array<Slot, 4> stored;
    std::array<Slot, 4> upright;
};

PassDecode::PassDecode(jaypeg::Dimensions stored, int orientation)
    : stored_(stored), orientation_(orientation), derived_(std::make_unique<Derived>()) {}

PassDecode::PassDecode(std::shared_ptr<const image::Rgb8Image> decoded, jaypeg::Dimensions stored,
                       std::uint32_t scale, int orientation)
    : PassDecode(stored, orientation) {
    const int slot = slot_of(scale);
    if (slot < 0) return;
    scale_ = scale;
    derived_->stored[static_cast<std::size_t>(slot)].set(std::move(decoded));
}

PassDecode::PassDecode(image::Rgb8Image decoded, jaypeg::Dimensions stored, std::uint32_t scale,
                       int orientation)
    : PassDecode(std::make_shared<const image::Rgb8Image>(std::move(decoded)), stored, scale,
                 orientation) {}

namespace {

// The sharpness luma and the halved image of a decode, made run of rows by run of rows as
// the decode writes them: each luma row as image::rgb_to_luma makes it, shrunk as
// sharpness_luma_from_luma shrinks the whole luma, its output rows made as soon as their
// source rows are in (so that the decode's whole luma, a third of its size, is never held);
// each halved row as image::halve_box does from its two rows once both are written (the last
// one alone for an odd height). So the same bytes as from the whole decode.
class RowsDerived {
  public:
    explicit RowsDerived(PassDecode::Derive derive) : derive_(derive) {}

    void add(const jaypeg::Decompressor::Rows& rows) {
        if (rows.components != 3) return;
        const std::size_t stride = std::size_t{rows.width} * 3;
        if (derive_.luma) add_luma(rows);
        if (!derive_.halved) return;
        if (halved_.width == 0) {
            halved_.width = (rows.width + 1) / 2;
            halved_.height = (rows.height + 1) / 2;
            // Grown a row at a time as the rows are made, each written while in the cache
            // rather than the whole image zeroed first.
            halved_.pixels.reserve(std::size_t{halved_.width} * halved_.height * 3);
        }
        // Row `y` of the decode is at rows.pixels + (y - first) * stride for the rows of this
        // run; the first of a pair may have come in the run before.
        const std::uint8_t* start = rows.pixels - std::size_t{rows.first} * stride;
        const std::uint32_t end = rows.first + rows.count;
        for (; 2 * next_ + 1 < end || (2 * next_ < end && end == rows.height); ++next_) {
            const std::uint8_t* above = start + std::size_t{2 * next_} * stride;
            const std::uint8_t* below = 2 * next_ + 1 < rows.height ? above + stride : nullptr;
            const std::size_t row_bytes = std::size_t{halved_.width} * 3;
            halved_.pixels.resize(halved_.pixels.size() + row_bytes);
            image::halve_box_row(above, below, rows.width,
                                 halved_.pixels.data() + std::size_t{next_} * row_bytes);
        }
    }

    // Whether every halved row was made.
    [[nodiscard]] bool halved_whole() const {
        return derive_.halved && halved_.width != 0 && next_ == halved_.height;
    }
    image::Rgb8Image take_halved() { return std::move(halved_); }
    // The sharpness luma, once every row of it is made.
    std::optional<DecodeLuma> take_luma() {
        if (shrink_ && shrink_->done()) {
            return DecodeLuma{shrink_->take(), shrink_target_.width, shrink_target_.height};
        }
        if (!shrink_ && luma_rows_ == luma_.height && luma_.width != 0) return std::move(luma_);
        return std::nullopt;
    }

  private:
    void add_luma(const jaypeg::Decompressor::Rows& rows) {
        if (luma_.width == 0 && !shrink_) {
            const auto target = luma_resize_target(rows.width, rows.height);
            if (target) {
                auto made =
                    image::GrayRowResize::make(rows.width, rows.height, target->width,
                                               target->height, image::ResizeFilter::Triangle);
                if (!made.ok()) return;
                shrink_.emplace(std::move(*made));
                shrink_target_ = *target;
            } else {
                luma_ = {std::vector<std::uint8_t>(std::size_t{rows.width} * rows.height),
                         rows.width, rows.height};
            }
        }
        const std::size_t stride = std::size_t{rows.width} * 3;
        if (!shrink_) {
            image::rgb_to_luma(rows.pixels, std::size_t{rows.width} * rows.count,
                               luma_.pixels.data() + std::size_t{rows.first} * rows.width);
            luma_rows_ = rows.first + rows.count;
            return;
        }
        if (rows.first != shrink_->rows_in()) return;  // not the rows it waits for
        for (std::uint32_t i = 0; i < rows.count; ++i) {
            std::uint8_t* row = shrink_->next_row();
            if (row == nullptr) return;
            image::rgb_to_luma(rows.pixels + i * stride, rows.width, row);
            shrink_->row_written();
        }
    }

    PassDecode::Derive derive_;
    std::optional<image::GrayRowResize> shrink_;
    jaypeg::Dimensions shrink_target_;
    DecodeLuma luma_;  // the whole luma, when it is not shrunk
    std::uint32_t luma_rows_ = 0;
    image::Rgb8Image halved_;
    std::uint32_t next_ = 0;  // the next halved row to make
};

}  // namespace

base::Result<std::shared_ptr<const PassDecode>> PassDecode::decode(
    std::span<const std::uint8_t> jpeg, jaypeg::Dimensions stored, std::uint32_t scale,
    int orientation, Derive derive) {
    auto slot = std::make_unique<DecodeSlot>(decode_slots().take());
    auto lease = image_buffers().take();
    derive.halved = derive.halved && slot_of(scale * 2) >= 0;
    RowsDerived derived(derive);
    jaypeg::Decompressor::RowsWritten on_rows;
    if (derive.luma || derive.halved) {
        on_rows = [&derived](const jaypeg::Decompressor::Rows& rows) { derived.add(rows); };
    }
    TAVO_TRY(image::Rgb8Image decoded,
             image::decode_jpeg_at_scale(jpeg, scale, std::move(*lease), on_rows));
    std::shared_ptr<PassDecode> made(new PassDecode(
        pooled(std::move(slot), std::move(lease), std::move(decoded)), stored, scale, orientation));
    if (derived.halved_whole()) {
        made->derived_->stored[static_cast<std::size_t>(slot_of(scale * 2))].set(
            std::make_shared<const image::Rgb8Image>(derived.take_halved()));
    }
    made->luma_ = derived.take_luma();
    return std::shared_ptr<const PassDecode>(std::move(made));
}

std::optional<DecodeLuma> PassDecode::take_luma() const {
    std::optional<DecodeLuma> taken = std::move(luma_);
    luma_.reset();
    return taken;
}

PassDecode::~PassDecode() = default;

std::shared_ptr<const image::Rgb8Image> PassDecode::stored_at(std::uint32_t scale) const {
    const int slot = slot_of(scale);
    if (slot < 0) return nullptr;
    Derived::Slot& s = derived_->stored[static_cast<std::size_t>(slot)];
    std::call_once(s.once, [&] {
        if (scale_ == 0 || scale <= scale_) return;
        if (auto finer = stored_at(scale / 2)) {
            s.image = std::make_shared<const image::Rgb8Image>(image::halve_box(*finer));
        }
    });
    return s.image;
}

const image::Rgb8Image* PassDecode::upright_at(std::uint32_t scale) const {
    const int slot = slot_of(scale);
    if (slot < 0) return nullptr;
    Derived::Slot& s = derived_->upright[static_cast<std::size_t>(slot)];
    std::call_once(s.once, [&] {
        auto unturned = stored_at(scale);
        if (unturned == nullptr) return;
        if (!turns(orientation_)) {
            s.image = std::move(unturned);
            return;
        }
        s.image = std::make_shared<const image::Rgb8Image>(
            image::correct_rotation(*unturned, orientation_));
    });
    return s.image.get();
}

void PassDecode::release_finer_than(std::uint32_t scale) const {
    const int keep = slot_of(scale);
    if (keep < 0 || stored_at(scale) == nullptr) return;
    for (int slot = 0; slot < keep; ++slot) {
        derived_->stored[static_cast<std::size_t>(slot)].release();
        derived_->upright[static_cast<std::size_t>(slot)].release();
    }
}

void PassDecode::release_pixels() const {
    for (auto* slots : {&derived_->stored, &derived_->upright}) {
        for (Derived::Slot& s : *slots) s.release();
    }
}

const image::Rgb8Image* PassDecode::at_target(std::uint32_t target) const {
    return upright_at(image::decode_scale(stored_, target));
}

std::shared_ptr<const PassDecode> PassDecode::kept_for(
    std::span<const std::uint32_t> targets, bool full_size, bool own_scale,
    std::shared_ptr<const image::Rgb8Image> ranking_photo) const {
    std::shared_ptr<PassDecode> kept(new PassDecode(stored_, orientation_));
    kept->ranking_photo_ = ranking_photo != nullptr ? std::move(ranking_photo) : ranking_photo_;
    for (const std::uint32_t target : targets) {
        const std::uint32_t scale = image::decode_scale(stored_, target);
        if (upright_at(scale) == nullptr) continue;
        const auto slot = static_cast<std::size_t>(slot_of(scale));
        kept->derived_->upright[slot].set(derived_->upright[slot].image);
    }
    if (full_size) {
        if (auto full = stored_at(1)) {
            kept->scale_ = 1;
            kept->derived_->stored[0].set(std::move(full));
        }
    }
    if (own_scale && scale_ != 0) {
        if (auto own = stored_at(scale_)) {
            kept->scale_ = scale_;
            kept->derived_->stored[static_cast<std::size_t>(slot_of(scale_))].set(std::move(own));
        }
    }
    return kept;
}

std::shared_ptr<const PassDecode> PassDecode::kept_upright() const {
    std::shared_ptr<PassDecode> kept(new PassDecode(stored_, orientation_));
    kept->ranking_photo_ = ranking_photo_;
    for (std::size_t slot = 0; slot < derived_->upright.size(); ++slot) {
        if (auto made = derived_->upright[slot].image)
            kept->derived_->upright[slot].set(std::move(made));
    }
    return kept;
}

}  // namespace tavo::engine::scan::asset
