/*
 * Loads a HEIF file into memory, decodes its primary image to packed RGB, and scales and encodes
 * such images as JPEG. Parsing happens once, when a source is built; the size and pixel methods
 * then work from the primary handle that parse() leaves in the shared State, and give nothing
 * without it. Failing source steps leave their reason in State, where failure() reads it, while
 * scale_down and encode_jpeg return theirs as errors. Thumbnails and JPEG output take their size
 * from limit_pixel_size, so they shrink by one rule and never enlarge.
 */
#include "heif/image_io_linux.hpp"

#include <libheif/heif.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/imgproc.hpp>

#include "base/log.hpp"
#include "jaypeg/compressor.hpp"
#include "jaypeg/image_types.hpp"

namespace tavo::heif {

namespace {

constexpr std::uint8_t kJpegQuality = 83;  // lossy compression quality 0.83

// These deleters let unique_ptr own libheif's C objects, so every early return frees what was
// already acquired.
struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

}  // namespace

// Member order matters. Destruction runs in reverse, so the handle goes first, then the context,
// then the bytes that the context reads in place.
struct ImageSource::State {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<heif_context, ContextDeleter> context;
    std::unique_ptr<heif_image_handle, HandleDeleter> primary;
    // Why the last step gave nothing, in words a user can act on.
    mutable std::string failure;

    // Parses the held bytes; leaves `primary` empty when they are not a readable HEIF.
    void parse() {
        // Caught before libheif is called, so an empty file gets a plain reason.
        if (bytes.empty()) {
            failure = "the file is empty";
            return;
        }
        context.reset(heif_context_alloc());
        if (!context) {
            failure = "out of memory";
            return;
        }
        // The context keeps pointing into `bytes`, so the vector must not be changed or freed
        // while the context lives. Moving an ImageSource is fine, because State stays at its heap
        // address.
        heif_error err = heif_context_read_from_memory_without_copy(context.get(), bytes.data(),
                                                                    bytes.size(), nullptr);
        if (err.code != heif_error_Ok) {
            failure = libheif_failure(err);
            context.reset();
            return;
        }
        heif_image_handle* handle = nullptr;
        err = heif_context_get_primary_image_handle(context.get(), &handle);
        // A null handle is refused even when the call reports success, so a set `primary` is a
        // usable one.
        if (err.code != heif_error_Ok || handle == nullptr) {
            failure =
                err.code != heif_error_Ok ? libheif_failure(err) : "it holds no primary image";
            context.reset();
            return;
        }
        // From here `primary` owns the handle, and its being set is the sign that parsing
        // succeeded.
        primary.reset(handle);
    }

    static std::string libheif_failure(const heif_error& err) {
        return err.message != nullptr && *err.message != '\0'
                   ? std::string("not a readable HEIF file (") + err.message + ")"
                   : std::string("not a readable HEIF file");
    }
};

ImageSource::ImageSource(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ImageSource::ImageSource(ImageSource&&) noexcept = default;
ImageSource& ImageSource::operator=(ImageSource&&) noexcept = default;
// The moves and the destructor are defaulted here and not in the class, because unique_ptr needs
// the complete State to delete it. A moved-from source holds no State, which is why the methods
// test m_state first.
ImageSource::~ImageSource() = default;

// An error here means the path could not be opened or read. Bytes that are not HEIF still give a
// source, whose failure() says why and whose other methods return nothing.
base::Result<ImageSource> ImageSource::from_file(const std::string& path) {
    // An embedded NUL would cut the name short at the system call and could open a different file.
    if (path.empty() || path.find('\0') != std::string::npos) {
        return base::Error::format("CFURL::from_file_path failed for {}", path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Error::format("CGImageSourceCreateWithURL returned null for {}", path);
    auto state = std::make_unique<State>();
    // Stream-buffer iterators copy the raw bytes; formatted extraction would skip whitespace.
    state->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return base::Error::format("CGImageSourceCreateWithURL returned null for {}", path);
    }
    state->parse();
    return ImageSource(std::move(state));
}

std::optional<ImageSource> ImageSource::from_bytes(std::span<const std::uint8_t> bytes) {
    auto state = std::make_unique<State>();
    state->bytes.assign(bytes.begin(), bytes.end());
    state->parse();
    // Unlike from_file, unreadable bytes give no source at all, and the recorded reason goes with
    // the discarded State.
    if (!state->primary) return std::nullopt;
    return ImageSource(std::move(state));
}

const std::string& ImageSource::failure() const {
    // Static, so that the returned reference stays valid when there is no State to refer to.
    static const std::string none;
    return m_state ? m_state->failure : none;
}

std::optional<ImageProperties> ImageSource::copy_properties() const {
    if (!m_state || !m_state->primary) return std::nullopt;
    ImageProperties props;
    // The stored size, as the pixels are decoded here (orientation not applied).
    const int w = heif_image_handle_get_ispe_width(m_state->primary.get());
    const int h = heif_image_handle_get_ispe_height(m_state->primary.get());
    // A size that isn't positive is left unset, which pixel_size_from_properties reports as a
    // missing width or height.
    if (w > 0) props.pixel_width = w;
    if (h > 0) props.pixel_height = h;
    return props;
}

std::optional<Rgb8Image> ImageSource::create_image() const {
    if (!m_state || !m_state->primary) return std::nullopt;
    // Refused before the decoder allocates the frame a damaged header claims.
    const int claimed_width = heif_image_handle_get_width(m_state->primary.get());
    const int claimed_height = heif_image_handle_get_height(m_state->primary.get());
    // Negative sizes are tested before the casts, which would turn -1 into a huge unsigned number.
    if (claimed_width < 0 || claimed_height < 0 ||
        !jaypeg::within_pixel_budget(static_cast<std::uint64_t>(claimed_width),
                                     static_cast<std::uint64_t>(claimed_height))) {
        m_state->failure =
            fmt::format("its frame of {}x{} pixels is more than the limit of {} megapixels",
                        claimed_width, claimed_height, jaypeg::kMaxDecodePixels / 1'000'000);
        return std::nullopt;
    }
    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    if (!options) {
        m_state->failure = "out of memory";
        return std::nullopt;
    }
    // Rotation, mirroring and cropping stored in the file are skipped, so the pixels keep the
    // stored layout and the orientation can be reported separately.
    options->ignore_transformations = 1;
    heif_image* raw = nullptr;
    const heif_error err = heif_decode_image(m_state->primary.get(), &raw, heif_colorspace_RGB,
                                             heif_chroma_interleaved_RGB, options.get());
    // Takes ownership before the error check, so that a frame handed back along with an error is
    // released too.
    std::unique_ptr<heif_image, ImageDeleter> decoded(raw);
    if (err.code != heif_error_Ok || !decoded) {
        m_state->failure = err.code != heif_error_Ok && err.message != nullptr && *err.message
                               ? std::string("its image could not be decoded (") + err.message + ")"
                               : std::string("its image could not be decoded");
        return std::nullopt;
    }

    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    // The copy below reads width * 3 bytes from each row, so a shorter stride would run past the
    // row's end.
    if (plane == nullptr || width <= 0 || height <= 0 || stride < width * 3) {
        m_state->failure = "its decoded image has no pixels";
        return std::nullopt;
    }

    Rgb8Image out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    out.pixels.resize(row * static_cast<std::size_t>(height));
    // Copied row by row because the decoder may pad its rows. With width 100 a packed row is 300
    // bytes; if the stride is 304, row 2 starts at byte 608 in the plane but at 600 in the output.
    for (int y = 0; y < height; ++y) {
        std::memcpy(out.pixels.data() + row * static_cast<std::size_t>(y),
                    plane + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y), row);
    }
    return out;
}

// Decodes the full frame and then shrinks it, so it costs at least as much as create_image. An
// image already within the limit is returned as decoded.
std::optional<Rgb8Image> ImageSource::create_thumbnail(std::uint32_t max_pixel_size) const {
    auto full = create_image();
    if (!full) return std::nullopt;
    const auto size = limit_pixel_size(full->width, full->height, max_pixel_size);
    if (size.width == full->width && size.height == full->height) return full;
    auto scaled = scale_down(*full, size.width, size.height);
    if (!scaled.ok()) {
        // Copied into State so that callers find the scaling reason through failure(), as with a
        // failed decode.
        m_state->failure = scaled.error().message();
        return std::nullopt;
    }
    return std::move(*scaled);
}

// Scales both sides by limit / longer side: 4000x3000 with limit 320 has factor 0.08 and gives
// 320x240. A 0x0 image meets any limit and returns at once, so the division never sees zero.
jaypeg::Dimensions limit_pixel_size(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t max_pixel_size) {
    const std::uint32_t larger = std::max(width, height);
    if (max_pixel_size >= larger) return {width, height};
    const double factor = static_cast<double>(max_pixel_size) / static_cast<double>(larger);
    auto side = [&](std::uint32_t v) {
        const double scaled = std::round(factor * static_cast<double>(v));  // half away from 0
        // A very thin image would otherwise lose a side: 10000x10 with limit 320 scales the 10 to
        // 0.32, which rounds to 0 and is raised to 1.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
    };
    return {side(width), side(height)};
}

base::Result<Rgb8Image> scale_down(const Rgb8Image& image, std::uint32_t width,
                                   std::uint32_t height) {
    // Widened before multiplying, so the product is not cut to 32 bits.
    const std::size_t need = static_cast<std::size_t>(image.width) * image.height * 3;
    if (image.width == 0 || image.height == 0 || image.pixels.size() < need) {
        return base::Error::format("cannot scale a {}x{} image with {} bytes of pixels",
                                   image.width, image.height, image.pixels.size());
    }
    if (width == 0 || height == 0) {
        return base::Error::format("cannot scale an image to {}x{}", width, height);
    }
    try {
        // This Mat only views the caller's pixels. The constructor takes a non-const pointer,
        // hence the cast, and resize only reads its source. Rows come first, so height precedes
        // width.
        const cv::Mat src(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                          const_cast<std::uint8_t*>(image.pixels.data()));
        Rgb8Image out;
        out.width = width;
        out.height = height;
        out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
        // Wraps the output buffer. As its size and type already match what resize produces, the
        // result is written straight into out.pixels and no new buffer is allocated.
        cv::Mat dst(static_cast<int>(height), static_cast<int>(width), CV_8UC3, out.pixels.data());
        // Area interpolation averages the source pixels that each output pixel covers, which
        // avoids moiré when shrinking.
        cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
        return out;
    } catch (const cv::Exception& e) {
        return base::Error::format("scaling the image failed: {}", e.what());
    }
}

base::Result<std::vector<std::uint8_t>> encode_jpeg(const Rgb8Image& image,
                                                    std::optional<std::uint32_t> max_pixel_size) {
    // Points at the caller's image, or at `scaled` when the limit applies; `scaled` is declared
    // outside the block so that it lives until the encoding ends.
    const Rgb8Image* source = &image;
    Rgb8Image scaled;
    if (max_pixel_size) {
        const auto size = limit_pixel_size(image.width, image.height, *max_pixel_size);
        if (size.width != image.width || size.height != image.height) {
            auto r = scale_down(image, size.width, size.height);
            if (!r.ok()) return r.error().context("CGImageDestinationFinalize returned false");
            scaled = std::move(*r);
            source = &scaled;
        }
    }
    jaypeg::PixelImage pixels;
    pixels.width = source->width;
    pixels.height = source->height;
    pixels.components = 3;
    pixels.pixels = source->pixels;
    // Exceptions from the compressor's constructor or from compress become an error with the same
    // context as a returned failure.
    try {
        jaypeg::Compressor compressor;
        auto encoded = compressor.compress(pixels, kJpegQuality);
        if (!encoded.ok()) {
            return encoded.error().to_error().context("CGImageDestinationFinalize returned false");
        }
        return std::move(*encoded);
    } catch (const std::exception& e) {
        return base::Error(e.what()).context("CGImageDestinationFinalize returned false");
    }
}

}  // namespace tavo::heif
