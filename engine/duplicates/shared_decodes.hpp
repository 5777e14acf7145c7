#pragma once
// The whole-photo decodes of a pass's photos that three stages make of the same JPEG: pose
// and segmentation decode every photo they infer at one scale, the photo's whole-photo
// scale (its own size unless it is very large), and gaze, which crops a photo's faces at
// full size, decodes a small photo whole. Whichever stage decodes a photo first leaves it
// here for the stages that may still ask for it, and they take it, so that each photo is
// decoded once. All of them only read a decode, so the one left is the decoder's own,
// shared rather than copied. What is left is kept within a budget of bytes, and goes once
// every stage it was left for has taken it (or with the pass); a photo beyond the budget is
// decoded by each stage, as are those another stage never asks for. Safe to use from the
// stages' lanes at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::engine::duplicates {

// A decode one stage made and others may read beside it.
using SharedImage = std::shared_ptr<const jaypeg::Rgb8Image>;

// The DCT scale (1, 2, 4 or 8: a decode of 1/scale of the photo's sides) at which the pass
// decodes the whole of a photo of `width` x `height`: the smallest decode whose longer side
// stays at 2048 or more, and the photo's own size below that. Segmentation's mask and
// masked sharpness read that much; it is more than pose needs (the body detector sees 640
// on the longer side, and a body a quarter of the frame tall still fills the pose model's
// 384 rows). Gaze cuts faces at full size and reads a whole decode only at scale 1.
std::uint32_t whole_photo_scale(std::uint32_t width, std::uint32_t height);

// The three-channel image of a decode, its pixels taken over; an error when the decode did
// not give three channels of the size it names.
base::Result<jaypeg::Rgb8Image> rgb_of_decode(jaypeg::PixelImage&& image);

// The photo decoded whole at its whole_photo_scale. Its pixels are written into memory an
// earlier photo's decode gave back once its last reader let go, so that photo after photo
// of a camera's size does not fault in tens of megabytes anew.
base::Result<SharedImage> decode_whole_photo(std::span<const std::uint8_t> jpeg);
// The same for the photo `id`: the scan's own decode of these very bytes when it left one
// (ScanDecodes), else decoded here.
base::Result<SharedImage> decode_whole_photo(const base::Uuid& id,
                                             std::span<const std::uint8_t> jpeg);

// The whole decodes the scan made of the photos it assessed, for the duplicate stage that
// follows it over each scene. The scan of a camera's photos decodes them at half their
// sides for its face crops (the DCT's own 1/2, the same library call with the same
// arguments as decode_whole_photo), which is exactly each photo's whole-photo scale here:
// the stage, which decodes every photo of a burst whole once more, takes the scan's decode
// instead, the same bytes to the bit, shared rather than copied. A decode is kept only for
// the bytes it was made from (their size and hash, checked again when it is taken), within
// a budget of bytes; beyond it a decode is not kept and the stage decodes the photo itself,
// as it does every photo the scan left nothing for. A decode left keeps its place among the
// decodes the scan holds at once until the stage lets go of it, which keeps the scan in step
// with the stage; the scan, short of places, has the oldest dropped (drop_oldest). What the
// stage never asks for goes with the pass over the photo's scene, or after kLongestKept. Safe
// to use from any thread.
class ScanDecodes {
  public:
    // A burst of five of a camera's 24 megapixels at half their sides (18 MB each): the
    // stage takes a scene's photos shortly after the scan assessed them.
    static constexpr std::size_t kDefaultBudget = std::size_t{96} << 20;
    static constexpr std::chrono::seconds kLongestKept{60};

    explicit ScanDecodes(std::size_t budget = kDefaultBudget,
                         std::chrono::steady_clock::duration longest = kLongestKept)
        : budget_(budget), longest_(longest) {}
    ScanDecodes(const ScanDecodes&) = delete;
    ScanDecodes& operator=(const ScanDecodes&) = delete;

    // What a decode of photo `id` is left under: the bytes of its JPEG, known before the
    // decode's pixels are let go, and the size of its decode at its whole-photo scale. None
    // when the JPEG's header does not read.
    struct Key {
        base::Uuid id;
        std::size_t jpeg_bytes = 0;
        std::size_t jpeg_hash = 0;
        jaypeg::Dimensions whole;
    };
    static std::optional<Key> key_of(const base::Uuid& id, std::span<const std::uint8_t> jpeg);

    // Told by a pass of the stage as it begins and ends: while none runs, the stage takes
    // nothing kept (drop_oldest).
    void pass_started();
    void pass_ended();

    // Keeps `decoded`, the decode of the key's JPEG at its whole-photo scale, for the stage
    // (the decoder's own, which nobody writes to); nothing when it would pass the budget or
    // `decoded` is not that decode's size. True when kept.
    bool leave(const Key& key, SharedImage decoded);
    // The same with a copy of `decoded`.
    bool leave(const base::Uuid& id, std::span<const std::uint8_t> jpeg,
               const jaypeg::Rgb8Image& decoded);
    // The decode kept for `id`, when it was made from the same bytes as `jpeg`; it is kept
    // no longer either way.
    SharedImage take(const base::Uuid& id, std::span<const std::uint8_t> jpeg);
    // Lets go of the decodes kept for `ids` (a pass over their scene ended).
    void drop(std::span<const base::Uuid> ids);
    // Lets go of the decode kept longest, when one is kept and no pass of the stage runs
    // (or `even_while_taking`): the scan needs its place.
    void drop_oldest(bool even_while_taking);
    // The bytes of the decodes kept now.
    [[nodiscard]] std::size_t kept_bytes() const;

  private:
    struct Kept {
        std::size_t jpeg_bytes = 0;
        std::size_t jpeg_hash = 0;
        std::size_t counted = 0;  // its bytes in the budget
        SharedImage image;
        std::chrono::steady_clock::time_point at;
    };
    SharedImage drop_locked(std::unordered_map<base::Uuid, Kept>::iterator it);
    void drop_old_locked(const base::Uuid& id, std::chrono::steady_clock::time_point now,
                         std::vector<SharedImage>& dropped);

    const std::size_t budget_;
    const std::chrono::steady_clock::duration longest_;
    mutable std::mutex mu_;
    std::unordered_map<base::Uuid, Kept> kept_;
    std::size_t bytes_ = 0;   // kept
    std::size_t passes_ = 0;  // passes of the stage running
};

// The process's one ScanDecodes, which the scan fills and the duplicate stage empties.
ScanDecodes& scan_decodes();

// A pass of the stage over a scene, taking from scan_decodes() while it lives.
class TakingPass {
  public:
    TakingPass() { scan_decodes().pass_started(); }
    ~TakingPass() { scan_decodes().pass_ended(); }
    TakingPass(const TakingPass&) = delete;
    TakingPass& operator=(const TakingPass&) = delete;
};

// The stages that hand each other their decodes, as bits of a set.
enum class DecodeStage : std::uint8_t { Gaze = 1, Pose = 2, Segmentation = 4 };
using DecodeStages = std::uint8_t;

constexpr DecodeStages stages_of(DecodeStage stage) { return static_cast<DecodeStages>(stage); }
constexpr DecodeStages operator|(DecodeStage a, DecodeStage b) {
    return static_cast<DecodeStages>(stages_of(a) | stages_of(b));
}

class SharedDecodes {
  public:
    // Room for a scene of a burst's photos beside the lanes, which gaze decodes before pose
    // and segmentation get to them: eleven of 1200 x 800 (2.9 MB each), three of a camera's
    // 24 megapixels (18 MB each at their whole-photo scale). A camera's photos mostly come
    // from the scan's decodes, which its slots bound (ScanDecodes); with room for five, the
    // stage's own decodes took a scan of a camera's bursts on four cores 60 MB higher at its
    // peak and made it no quicker.
    static constexpr std::size_t kDefaultBudget = std::size_t{54} << 20;
    static constexpr std::size_t kDefaultPhotos = 11;

    explicit SharedDecodes(std::size_t budget = kDefaultBudget,
                           std::size_t max_photos = kDefaultPhotos)
        : budget_(budget), max_photos_(max_photos) {}
    SharedDecodes(const SharedDecodes&) = delete;
    SharedDecodes& operator=(const SharedDecodes&) = delete;

    // The decode of `id` another stage left, or none. `stage` has had the photo from now on:
    // when the decode was left for it, it is no longer kept for it.
    SharedImage take(const base::Uuid& id, DecodeStage stage);
    // As take, but while another stage is decoding the photo (its lanes start beside this
    // one's on the same photos) it waits for that decode instead of making its own. With no
    // decode to take, the photo is this stage's to decode: `claimed` is set, and the stage
    // ends its claim with leave, with its decode or with none when it has none.
    SharedImage take_or_claim(const base::Uuid& id, DecodeStage stage, bool& claimed);
    // Called by `stage` after it decoded `id` itself whole at its whole-photo scale: the
    // decode is kept for those of `wanted_by` that have not had the photo yet, unless another
    // decode of it is kept already or it would exceed the budget (a stage waiting for it gets
    // it nonetheless). Ends the stage's claim of the photo.
    void leave(const base::Uuid& id, DecodeStage stage, SharedImage image, DecodeStages wanted_by);
    // Told by a stage that will not read the decode of `id` in this pass (its result is
    // cached, or the photo is no longer its): no decode is kept for it, and one kept for it
    // alone goes. Otherwise a decode left for it would be kept to the pass's end and held
    // against the room the others wait for.
    void pass_over(const base::Uuid& id, DecodeStage stage);
    // Whether a decode of `bytes` would be kept now, within both the bytes and the photos.
    [[nodiscard]] bool has_room(std::size_t bytes) const;
    // Waits, at most `longest`, until fewer than `photos` decodes are kept or no lane that
    // takes them runs: a stage that runs ahead of the others' lanes lets them take what it
    // left before it decodes more. False when it waited all of `longest` in vain.
    bool wait_for_room(std::size_t photos, std::chrono::milliseconds longest);
    // Told by each lane of another stage that takes decodes beside the waiting one, as it
    // begins and as it ends: with none running, nothing is waited for.
    void lane_started();
    void lane_ended();

    // The bytes of the decodes kept now.
    [[nodiscard]] std::size_t kept_bytes() const;

  private:
    struct Photo {
        SharedImage image;
        DecodeStages had = 0;      // the stages that have had the photo
        DecodeStages wanted = 0;   // those the kept decode waits for
        bool decoding = false;     // a stage claimed it and is decoding it
        DecodeStages waiting = 0;  // the stages waiting for that decode
    };
    void drop(Photo& photo);
    SharedImage take_locked(Photo& photo, DecodeStage stage);

    const std::size_t budget_;
    const std::size_t max_photos_;
    mutable std::mutex mu_;
    std::condition_variable decoded_;
    std::condition_variable room_;  // a kept decode went
    std::unordered_map<base::Uuid, Photo> photos_;
    std::size_t bytes_ = 0;
    std::size_t kept_ = 0;   // photos whose decode is kept
    std::size_t lanes_ = 0;  // lanes taking decodes now
};

// A stage's turn at one photo's whole decode: the decode another stage left or made
// meanwhile, or else the claim to decode the photo, which `leave` ends (as does the turn's
// end, as a decode that failed) so that the stages waiting for it go on. Without decodes to
// share (none), nothing is found and nothing is left.
class DecodeTurn {
  public:
    DecodeTurn(SharedDecodes* decodes, const base::Uuid& id, DecodeStage stage)
        : decodes_(decodes), id_(id), stage_(stage) {
        if (decodes_ != nullptr) found_ = decodes_->take_or_claim(id_, stage_, claimed_);
    }
    DecodeTurn(const DecodeTurn&) = delete;
    DecodeTurn& operator=(const DecodeTurn&) = delete;
    ~DecodeTurn() { leave(nullptr, 0); }

    // The decode found; none: the stage decodes the photo itself.
    [[nodiscard]] const SharedImage& found() const { return found_; }
    // The stage's own decode, kept for those of `wanted_by` that still want it.
    void leave(SharedImage image, DecodeStages wanted_by) {
        if (!claimed_) return;
        claimed_ = false;
        decodes_->leave(id_, stage_, std::move(image), wanted_by);
    }

  private:
    SharedDecodes* decodes_;
    base::Uuid id_;
    DecodeStage stage_;
    SharedImage found_;
    bool claimed_ = false;
};

}  // namespace tavo::engine::duplicates
