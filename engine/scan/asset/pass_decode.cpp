#include <array>
#include <mutex>

#include "engine/scan/asset/ml_passes.hpp"
#include "image/box_halve.hpp"
#include "image/rotation.hpp"
#include "image/util.hpp"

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

}  // namespace

// Each image is made at most once, by whichever thread asks first; the others wait for it.
struct PassDecode::Derived {
    struct Slot {
        std::once_flag once;
        std::shared_ptr<const image::Rgb8Image> image;

        void set(std::shared_ptr<const image::Rgb8Image> given) {
            std::call_once(once, [&] { image = std::move(given); });
        }
    };
    std::array<Slot, 4> stored;
    std::array<Slot, 4> upright;
};

PassDecode::PassDecode(jaypeg::Dimensions stored, int orientation)
    : stored_(stored), orientation_(orientation), derived_(std::make_unique<Derived>()) {}

PassDecode::PassDecode(image::Rgb8Image decoded, jaypeg::Dimensions stored, std::uint32_t scale,
                       int orientation)
    : PassDecode(stored, orientation) {
    const int slot = slot_of(scale);
    if (slot < 0) return;
    scale_ = scale;
    derived_->stored[static_cast<std::size_t>(slot)].set(
        std::make_shared<const image::Rgb8Image>(std::move(decoded)));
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

const image::Rgb8Image* PassDecode::at_target(std::uint32_t target) const {
    return upright_at(image::decode_scale(stored_, target));
}

std::shared_ptr<const PassDecode> PassDecode::kept_for(std::span<const std::uint32_t> targets,
                                                       bool full_size) const {
    std::shared_ptr<PassDecode> kept(new PassDecode(stored_, orientation_));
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
    return kept;
}

}  // namespace tavo::engine::scan::asset
