#pragma once
// The two machine-learning passes of a photo's scan, as the stage driver calls them: the
// subject-and-scene pass (faces and bodies, foreground, saliency, hot points, scene
// identity, sharpness, semantic embedding and tags, stored in one transaction) and the
// face-assessment pass (every face that is not background, with the main subject and the
// learn-to-rank score). The driver owns the order, the status bits and the failure
// handling; the passes own their work and their storage.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/face.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::ml {
class InferenceEngine;
}

namespace tavo::engine::scan {
struct ScanContext;
}

namespace tavo::engine::scan::asset {

// A face the subject-and-scene pass found, with its main-subject data (keyed by the
// face's id); the face-assessment pass assesses the faces that are not background.
struct DetectedFace {
    data::Face face;
    data::MainSubjectAssessment main_subject;
    // The face's crop for its assessments, when the subject-and-scene pass cut it from its
    // own reduced decode as soon as the faces were found (the pixels crop_face cuts there,
    // in the stored orientation): the decode's large pixels and the preview's bytes can then
    // go long before the assessments run.
    std::shared_ptr<const image::Rgb8Image> crop;
};

// The photo's preview JPEG, read-only; the subject-and-scene pass hands it on to the face
// pass only when that pass reads it.
using PreviewJpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

// What the decode also makes from each run of rows while it is in the cache, rather
// than from the whole decode read back afterwards (a 24-megapixel photo's half-size
// decode is 18 MB): the sharpness luma (the JFIF luma of its pixels, image::rgb_to_luma,
// shrunk as sharpness_luma_from_luma shrinks it), and the next coarser scale's stored pixels
// (image::halve_box), each the same bytes.
struct DecodeDerive {
    bool luma = false;
    bool halved = false;
};

// The sharpness luma a decode made (DecodeDerive::luma): width x height bytes.
struct DecodeLuma {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The preview as the subject-and-scene pass decoded it, once for every whole-image step of
// the photo's scan: at the finest DCT scale any of them needs, in the stored orientation.
// The coarser scales are derived from it by 2 x 2 box averaging, and each upright image by
// turning that, each at most once and only when a step asks for it. The object is shared
// read-only across threads.
class PassDecode {
  public:
    // `decoded`: the preview of `stored` size decoded at DCT scale 1/`scale` (1, 2, 4 or 8),
    // unturned; `orientation` turns it upright.
    PassDecode(image::Rgb8Image decoded, jaypeg::Dimensions stored, std::uint32_t scale,
               int orientation);
    PassDecode(const PassDecode&) = delete;
    PassDecode& operator=(const PassDecode&) = delete;
    ~PassDecode();

    using Derive = DecodeDerive;

    // Decodes `jpeg`, of `stored` size, at DCT scale 1/`scale`, into a buffer reused from
    // photo to photo.
    static base::Result<std::shared_ptr<const PassDecode>> decode(
        std::span<const std::uint8_t> jpeg, jaypeg::Dimensions stored, std::uint32_t scale,
        int orientation, Derive derive = {});

    // The sharpness luma made at decode (Derive::luma), in the stored orientation: the
    // bytes sharpness_luma_from_luma gives from the luma of the decode's pixels, handed over
    // once; none when none was made or it was taken. For the one thread that works on the
    // decode while no other reads it.
    [[nodiscard]] std::optional<DecodeLuma> take_luma() const;

    [[nodiscard]] const jaypeg::Dimensions& stored() const { return stored_; }
    // The scale of the decode itself; 0 for a decode kept with only some images.
    [[nodiscard]] std::uint32_t scale() const { return scale_; }

    // The upright pixels of a decode for `target` (decode_jpeg_scaled's scale for it);
    // null when that scale is finer than this decode's.
    [[nodiscard]] const image::Rgb8Image* at_target(std::uint32_t target) const;
    // The upright pixels at DCT scale 1/`scale`; null when finer than this decode.
    [[nodiscard]] const image::Rgb8Image* upright_at(std::uint32_t scale) const;
    // The stored (unturned) pixels at DCT scale 1/`scale`; null when finer than this decode.
    [[nodiscard]] std::shared_ptr<const image::Rgb8Image> stored_at(std::uint32_t scale) const;

    // Lets go of the pixels finer than DCT scale 1/`scale`, stored and upright, once those
    // at that scale are made (the coarser ones derive from them): asked for afterwards, the
    // finer ones are null. For the one thread that works on the decode while no other reads
    // it; the pixels of `upright_at` and `at_target` at `scale` and coarser stay valid.
    void release_finer_than(std::uint32_t scale) const;
    // Lets go of every pixel of the decode, stored and upright, at every scale: asked for
    // afterwards, each is null. The ranking photo stays. For the one thread that works on the
    // decode while no other reads it.
    void release_pixels() const;

    // A decode holding only what the steps after the pass read: the upright pixels for
    // each of `targets`, with `full_size` the stored pixels at full size (when this decode
    // has them), and with `own_scale` the stored pixels of this decode at its own scale.
    // The images are shared, not copied.
    // `ranking_photo`, when given, is kept as the decode's ranking_photo.
    [[nodiscard]] std::shared_ptr<const PassDecode> kept_for(
        std::span<const std::uint32_t> targets, bool full_size, bool own_scale = false,
        std::shared_ptr<const image::Rgb8Image> ranking_photo = nullptr) const;

    // The photo as the learn-to-rank step reads it, already shrunk to its place on the
    // model's canvas: kept instead of the far larger pixels it was made from (a quarter of a
    // 24-megapixel photo is 4.5 MB, this 0.5 MB); null when none was made.
    [[nodiscard]] const image::Rgb8Image* ranking_photo() const { return ranking_photo_.get(); }

    // A decode holding only the upright pixels this one has made so far, shared: what is
    // left to read once the steps that take the stored pixels are done. For the one thread
    // that works on the decode while no other makes its pixels.
    [[nodiscard]] std::shared_ptr<const PassDecode> kept_upright() const;

  private:
    struct Derived;
    PassDecode(jaypeg::Dimensions stored, int orientation);
    PassDecode(std::shared_ptr<const image::Rgb8Image> decoded, jaypeg::Dimensions stored,
               std::uint32_t scale, int orientation);

    jaypeg::Dimensions stored_;
    mutable std::optional<DecodeLuma> luma_;
    std::shared_ptr<const image::Rgb8Image> ranking_photo_;
    std::uint32_t scale_ = 0;
    int orientation_ = 1;
    std::unique_ptr<Derived> derived_;
};
using SharedPassDecode = std::shared_ptr<const PassDecode>;

// Both passes are asynchronous and decide themselves what runs on blocking threads. An
// error they return is classified by the driver (a permanent image fault or a passing
// one); what they throw is a panic of the photo's scan.
class MlPasses {
  public:
    virtual ~MlPasses() = default;

    // The model without which the subject-and-scene pass cannot run on `engine`, as a
    // "model unavailable" error, or nothing when the pass can run. The driver asks before
    // reading the photo's preview, so that a build without the model reads nothing.
    virtual std::optional<base::Error> missing_model(const ml::InferenceEngine& engine) const {
        (void)engine;
        return std::nullopt;
    }

    // The faces found, in the detector's order (none is a success). After its results are
    // stored the pass refreshes `asset` (hot point, sharpness), which the caller keeps
    // alive until the pass has finished. `decode`, when given, receives the pass's decode
    // of the preview when the face-assessment pass can use it (else null). `kept_preview`,
    // when given, is where the caller, holding no reference of its own to `preview`, gets
    // it back for the face-assessment pass: null when that pass reads none of it, and the
    // preview's bytes (a large photo's file) went as soon as the faces were found.
    virtual boost::asio::awaitable<base::Result<std::vector<DetectedFace>>> find_subjects_and_scene(
        std::shared_ptr<const ScanContext> context, std::shared_ptr<ml::InferenceEngine> engine,
        data::Asset& asset, PreviewJpeg preview, bool semantic_embedding,
        SharedPassDecode* decode = nullptr, PreviewJpeg* kept_preview = nullptr) = 0;

    // `preview` is null when the first pass handed none back (the faces' crops are cut
    // already and nothing else reads it).
    virtual boost::asio::awaitable<base::Result<void>> assess_faces_and_main_subject(
        std::shared_ptr<const ScanContext> context, std::shared_ptr<ml::InferenceEngine> engine,
        data::Asset asset, PreviewJpeg preview, std::vector<DetectedFace> faces,
        SharedPassDecode decode = nullptr) = 0;
};

// The passes of this build over the engine's models; their blocking work runs on
// `blocking`.
std::shared_ptr<MlPasses> build_ml_passes(std::shared_ptr<base::BlockingPool> blocking);

}  // namespace tavo::engine::scan::asset
