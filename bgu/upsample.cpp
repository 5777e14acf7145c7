/*
 * Carries the look of a small styled render over to a larger decode of the same photo by fitting a
 * bilateral grid on a small pair of images and applying it to the larger one. render_through_grid
 * does this on pixels; upsample_jpeg and thumb_styled_via_bgu wrap it in JPEG decoding and
 * encoding, the first at full size and the second at a reduced scale. The coroutine compares the
 * header sizes first and sends upsample_jpeg to the blocking pool when the render is smaller.
 * Failures travel as Result values, with context added at each JPEG step.
 */
#include "bgu/upsample.hpp"

#include <algorithm>
#include <string>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "bgu/bilateral_grid.hpp"
#include "image/resize.hpp"
#include "image/scale_and_rotate.hpp"
#include "image/util.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::bgu {
namespace {

using base::log::Level;
using base::log::Span;

// `size` brought down so that its longer side is at most `limit`, the aspect kept.
std::pair<std::uint32_t, std::uint32_t> within(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t limit) {
    // A size within the limit is returned unchanged, which also keeps a zero size away from the
    // division. Otherwise one factor scales both sides, rounded to nearest: 4000 x 3000 at a limit
    // of 1000 gives 1000 x 750. The minimum of 1 keeps a very thin image from losing a side, as
    // 5000 x 1 would otherwise round to 1000 x 0.
    const std::uint32_t longer = std::max(width, height);
    if (longer <= limit) return {width, height};
    const double f = static_cast<double>(limit) / longer;
    return {std::max<std::uint32_t>(1, static_cast<std::uint32_t>(width * f + 0.5)),
            std::max<std::uint32_t>(1, static_cast<std::uint32_t>(height * f + 0.5))};
}

base::Result<image::Rgb8Image> resized(image::Rgb8Image img, std::uint32_t width,
                                       std::uint32_t height) {
    if (img.width == width && img.height == height) return img;
    return image::resize_cpu(img, width, height, image::ResizeFilter::Triangle);
}

// A decode at 1/denominator, as RGB.
base::Result<image::Rgb8Image> decode_at(std::span<const std::uint8_t> jpeg,
                                         std::uint32_t denominator) {
    jaypeg::Decompressor decompressor;
    auto decoded = decompressor.decompress(jpeg, denominator, false);
    if (!decoded.ok()) return decoded.error().to_error();
    // The image is handed on as three bytes a pixel, so another layout or a short buffer is
    // refused here. The product starts from std::size_t so that it is not computed in 32 bits.
    if (decoded->components != 3 ||
        decoded->pixels.size() < std::size_t{decoded->width} * decoded->height * 3)
        return base::Error("Decoded JPEG is not an RGB image");
    return image::Rgb8Image{decoded->width, decoded->height, std::move(decoded->pixels)};
}

}  // namespace

base::Result<image::Rgb8Image> render_through_grid(const image::Rgb8Image& guide,
                                                   const GuideFrame& frame,
                                                   const image::Rgb8Image& styled,
                                                   base::BlockingPool* pool) {
    // Has to precede the divisions below, because an empty render would make fit_w or fit_h zero.
    if (styled.width == 0 || styled.height == 0)
        return base::Error("The styled image to upsample is empty");
    if (!frame_fits(frame, guide)) {
        return base::Error::format("A frame of {}x{} does not fit a {}x{} guide", frame.width,
                                   frame.height, guide.width, guide.height);
    }
    // The fit pair: the render brought down to kFitMaxSide, and further when the guide's
    // frame is smaller still (a thumbnail's decode), so that the guide is never enlarged
    // to meet it. The grid's cells shrink with it: the grid keeps the detail of the render.
    auto [fit_w, fit_h] = within(styled.width, styled.height, kFitMaxSide);
    // The tighter of the two ratios serves both sides, so the aspect is kept. For a fit size of
    // 250 x 167 and a frame of 125.125 x 83.375 they are 0.5005 and 0.49925; the second wins and
    // the fit size becomes 124 x 83.
    const double room = std::min({1.0, frame.width / fit_w, frame.height / fit_h});
    FitOptions options;
    if (room < 1.0) {
        // Cut down rather than rounded, so that the fit size does not pass the frame; 124.8 gives
        // 124.
        fit_w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(fit_w * room));
        fit_h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(fit_h * room));
        options.cell_size = std::max(4.0f, static_cast<float>(options.cell_size * room));
    }
    auto small_styled = resized(styled, fit_w, fit_h);
    if (!small_styled.ok()) return std::move(small_styled).error();
    // The frame is compared as well as the guide: a guide 126 wide whose frame is 125.125 still
    // has to be resampled, or its padding would be fitted as photo.
    const bool guide_is_fit_size = guide.width == fit_w && guide.height == fit_h &&
                                   frame.width == fit_w && frame.height == fit_h;
    // The small guide lives inside the lambda, so it is released once the grid is fitted and
    // before the grid is applied to the larger guide.
    auto grid = [&]() -> base::Result<BilateralGrid> {
        if (guide_is_fit_size) return BilateralGrid::fit(guide, *small_styled, options);
        auto small_guide = resample_frame(guide, frame, fit_w, fit_h);
        if (!small_guide.ok()) return std::move(small_guide).error();
        return BilateralGrid::fit(*small_guide, *small_styled, options);
    }();
    if (!grid.ok()) return std::move(grid).error();
    // The grid is applied to the guide as given, not to the small copy used for the fit, so the
    // detail comes from the guide.
    return grid->apply(guide, frame, pool);
}

base::Result<std::vector<std::uint8_t>> upsample_jpeg(std::span<const std::uint8_t> guide,
                                                      std::span<const std::uint8_t> styled,
                                                      base::BlockingPool* pool) {
    // The guide is decoded first, so when neither input decodes the error names the original.
    auto full_guide = decode_at(guide, 1);
    if (!full_guide.ok())
        return std::move(full_guide).error().context("Failed to decode original JPEG for BGU");
    auto edited = decode_at(styled, 1);
    if (!edited.ok())
        return std::move(edited).error().context("Failed to decode edited JPEG for BGU");
    // A decode at full scale has no padding from reduction, so the whole image is the frame.
    auto result = render_through_grid(*full_guide, GuideFrame::whole(*full_guide), *edited, pool);
    if (!result.ok()) return std::move(result).error().context("Failed to apply BGU upsampling");
    auto jpeg = image::encode_jpeg(std::move(*result), kBguJpegQuality);
    if (!jpeg.ok()) return std::move(jpeg).error().context("Failed to compress BGU result to JPEG");
    return jpeg;
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> upsample_styled_if_needed(
    base::BlockingPool& blocking, std::vector<std::uint8_t> styled,
    std::vector<std::uint8_t> guide) {
    {
        // The span covers the synchronous part only: a coroutine may resume elsewhere.
        Span span(Level::Info, kEditTarget, "upsample_styled_if_needed");
        // Reading the two headers is enough to decide, so a render that needs no work costs no
        // decoding.
        auto styled_size = image::jpeg_size(styled);
        if (!styled_size.ok())
            co_return std::move(styled_size)
                .error()
                .context("Failed to get styled image dimensions");
        auto guide_size = image::jpeg_size(guide);
        if (!guide_size.ok())
            co_return std::move(guide_size)
                .error()
                .context("Failed to get original image dimensions");
        const auto [sw, sh] = std::pair{styled_size->width, styled_size->height};
        const auto [gw, gh] = std::pair{guide_size->width, guide_size->height};
        // The longer sides are compared so that a turned picture counts as the same size: 400 x
        // 300 against 300 x 400 is skipped.
        if (std::max(sw, sh) >= std::max(gw, gh)) {
            TAVO_DEBUG(kEditTarget,
                       "Styled image is already full resolution ({}x{} vs {}x{}), skipping BGU", sw,
                       sh, gw, gh);
            // The caller gets its own bytes back, with no second round of JPEG loss.
            co_return std::move(styled);
        }
        TAVO_DEBUG(kEditTarget, "Styled image is low-res ({}x{} vs {}x{}), applying BGU upsampling",
                   sw, sh, gw, gh);
    }
    // The pool's other workers help with the grid's rows: the engine's threads, none of
    // the render's own.
    auto job = [&blocking, guide = std::move(guide), styled = std::move(styled)] {
        Span span(Level::Info, kEditTarget, "bgu_upsample_on_demand");
        // Both byte vectors were moved into the job, so the spans passed here stay valid while it
        // runs. The pool is held by reference and has to outlive the work.
        return upsample_jpeg(guide, styled, &blocking);
    };
    std::string task_name = "bgu_upsample_on_demand";
    auto work = base::run_blocking(blocking, std::move(job), std::move(task_name));
    auto result = co_await std::move(work);
    co_return result;
}

base::Result<std::vector<std::uint8_t>> thumb_styled_via_bgu(std::span<const std::uint8_t> original,
                                                             std::span<const std::uint8_t> styled,
                                                             std::uint32_t min_size) {
    Span span(Level::Info, kEditTarget, "thumb_styled_via_bgu");
    // The full size is needed twice: to choose the scale before decoding, and later to work out
    // the frame, which the rounded-up size of the decode cannot give.
    auto size = image::jpeg_size(original);
    if (!size.ok())
        return std::move(size).error().context("Failed to get original image dimensions");
    // For a 1600 x 1200 photo and a min_size of 500 this gives 2, so the thumbnail is 800 x 600;
    // the result is not resized further to meet min_size exactly.
    const std::uint32_t scale = image::scale_factor_for(size->width, size->height, min_size);
    auto target = decode_at(original, scale);
    if (!target.ok())
        return std::move(target).error().context("Failed to decode original JPEG for BGU");
    auto edited = decode_at(styled, 1);
    if (!edited.ok())
        return std::move(edited).error().context("Failed to decode edited JPEG for BGU");
    // The thumbnail's own decode is the guide; at 1/scale its last row and column may be
    // only partly the photo's.
    const GuideFrame frame = GuideFrame::scaled(size->width, size->height, scale);
    auto result = render_through_grid(*target, frame, *edited);
    if (!result.ok()) return std::move(result).error().context("Failed to apply BGU upsampling");
    auto jpeg = image::encode_jpeg(std::move(*result), kBguJpegQuality);
    if (!jpeg.ok()) return std::move(jpeg).error().context("Failed to compress BGU result to JPEG");
    return jpeg;
}

}  // namespace tavo::bgu
