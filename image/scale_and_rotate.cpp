/*
 * Picks a decode scale from the JPEG's header, then hands the bytes to a blocking worker that
 * decodes, turns and encodes them. The header is read first because the scale depends on the
 * photo's size, and only afterwards are the bytes moved into the job. A header that can't be read
 * ends the coroutine before anything is queued.
 */
#include "image/scale_and_rotate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "image/rotation.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::image {
namespace {

constexpr const char* kTarget = "tavo_ai_image::util";

}  // namespace

std::uint32_t scale_factor_for(std::uint32_t width, std::uint32_t height,
                               std::optional<std::uint32_t> min_size) {
    if (!min_size || *min_size == 0) return 1;
    const float m = static_cast<float>(std::max(width, height));
    // The whole part of k is the power of two. For 4000 x 3000 and a minimum of 1100, k is about
    // 1.86, so the result is 2: the longer side becomes 2000, where 4 would leave only 1000.
    const float k = std::log2(m / static_cast<float>(*min_size));
    // An image of size 0 gives minus infinity and ends here too, before the cast to an unsigned
    // integer, which is undefined for such values.
    if (std::isnan(k) || k < 1.0f) return 1;
    if (k >= 3.0f) return 8;
    return std::uint32_t{1} << static_cast<std::uint32_t>(k);
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> scale_and_rotate_jpeg(
    base::BlockingPool& blocking, std::vector<std::uint8_t> jpeg,
    std::optional<std::uint32_t> min_size, int rotation, std::uint8_t quality) {
    std::uint32_t scale = 1;
    {
        // The span covers the synchronous part only: a coroutine may resume elsewhere.
        base::log::Span span("scale_and_rotate_jpeg");
        jaypeg::Dimensions size;
        {
            jaypeg::Decompressor decompressor;
            auto header = decompressor.read_header(jpeg);
            if (!header.ok()) {
                co_return header.error().to_error().context(
                    "Failed to get JPEG size for conversion to BMP");
            }
            size = *header;
        }
        TAVO_DEBUG(kTarget, "Determined width and height to be ({}, {})", size.width, size.height);
        scale = scale_factor_for(size.width, size.height, min_size);
        TAVO_DEBUG(kTarget, "Calculated scale factor {}", scale);
    }
    // Named locals rather than temporaries inside the co_await expression: some optimising
    // compilers may destroy such temporaries twice.
    auto job = [bytes = std::move(jpeg), rotation, scale, quality] {
        return scale_rotate_jpeg_blocking(bytes, rotation, scale, quality);
    };
    std::string task_name = "scale_and_rotate_jpeg";
    auto work = base::run_blocking(blocking, std::move(job), std::move(task_name));
    auto result = co_await std::move(work);
    co_return result;
}

}  // namespace tavo::image
