/*
 * Reads JPEG bytes with one libjpeg object that is reused from read to read: the header alone, the
 * whole image, or one rectangle of it. The reads share begin_read; those that produce pixels go on
 * through read_icc, start, a row loop and finish. State::run turns a library failure into a
 * FatalError, while refusals made here call abort_quietly once the library has been given the
 * input, so that the object is idle for the next read. Scale and colour space are set between
 * header and start, because reading the header fills in their defaults.
 */
#include "jaypeg/decompressor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "jaypeg/guarded.hpp"

namespace tavo::jaypeg {

using detail::guarded;

// Lives on the heap so that cinfo, and the error manager it points to, stay at fixed addresses
// when a Decompressor is moved.
struct Decompressor::State {
    std::unique_ptr<jpeg_error_mgr> err;
    jpeg_decompress_struct cinfo;

    // libjpeg lays out the leading fields of its compress and decompress structs alike, which is
    // what makes this cast to the common view work.
    j_common_ptr common() { return reinterpret_cast<j_common_ptr>(&cinfo); }

    // Runs one libjpeg call under the guard; the callable is copied into this frame.
    template <typename F>
    std::optional<FatalError> run(F f) {
        return guarded(common(), f);
    }

    // Back to idle after an early return; a failure here changes nothing for the caller.
    void abort_quietly() {
        (void)run([this] { jpeg_abort_decompress(&cinfo); });
    }
};

namespace {

// APP2, the marker type that carries ICC profiles. A large profile is split over several of them.
constexpr int kIccMarker = JPEG_APP0 + 2;

// Runs before the library is touched, so a refusal here needs no abort. The two bytes compared are
// the start-of-image marker that opens every JPEG.
std::optional<DecompressError> input_check(std::span<const std::uint8_t> jpeg) {
    if (jpeg.empty()) return DecompressError::Kind::EmptyJpegData;
    if (jpeg.size() == 1) return DecompressError::Kind::TruncatedJpegData;
    if (jpeg[0] != 0xFF || jpeg[1] != 0xD8) return DecompressError::invalid_soi(jpeg[0], jpeg[1]);
    return std::nullopt;
}

DecompressError fatal(FatalError failure) { return DecompressError::fatal(std::move(failure)); }

}  // namespace

Decompressor::Decompressor() : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.err = detail::make_error_manager();
    std::memset(&s.cinfo, 0, sizeof s.cinfo);
    // Creation reports its own errors through this pointer, so it is set first.
    s.cinfo.err = s.err.get();
    if (auto failure = s.run([&s] {
            jpeg_CreateDecompress(&s.cinfo, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
        })) {
        throw std::runtime_error("libjpeg failed to create a decompressor: " + failure->debug());
    }
    // Kept across reads: jpeg_abort_decompress leaves the memory manager's limit alone.
    s.cinfo.mem->max_memory_to_use = kMaxJpegWorkingMemory;
}

Decompressor::~Decompressor() {
    if (!m_state) return;
    State& s = *m_state;
    (void)s.run([&s] { jpeg_destroy_decompress(&s.cinfo); });
}

Decompressor::Decompressor(Decompressor&&) noexcept = default;

Decompressor& Decompressor::operator=(Decompressor&& other) noexcept {
    if (this != &other) {
        // The old libjpeg object is destroyed with this local at the end of the block, before the
        // function returns.
        Decompressor dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

namespace {

// The shared opening of every read: input check, memory source, (APP2 markers), header.
// `decoding`: pixels follow, so a frame above the pixel budget is refused here, before
// the library allocates anything for it.
template <typename State>
std::optional<DecompressError> begin_read(State& s, std::span<const std::uint8_t> jpeg,
                                          bool keep_icc_markers, bool decoding = true) {
    if (auto bad = input_check(jpeg)) return bad;
    jpeg_decompress_struct& c = s.cinfo;
    // The library keeps a pointer to these bytes and does not copy them, so they must stay alive
    // and unchanged until the read is over.
    if (auto f = s.run([&] { jpeg_mem_src(&c, jpeg.data(), jpeg.size()); })) return fatal(*f);
    if (keep_icc_markers) {
        // Markers are kept only if this is asked for before the header is read. The limit of
        // 0xFFFF covers the longest marker there can be, so no profile chunk is cut short.
        if (auto f = s.run([&] { jpeg_save_markers(&c, kIccMarker, 0xFFFF); })) return fatal(*f);
    }
    int code = 0;
    if (auto f = s.run([&] { code = jpeg_read_header(&c, TRUE); })) return fatal(*f);
    if (code != JPEG_HEADER_OK) {
        s.abort_quietly();
        return DecompressError::Kind::InvalidHeader;
    }
    // read_header passes decoding = false and can therefore report the size of an image that the
    // decoding reads refuse.
    if (decoding && !within_pixel_budget(c.image_width, c.image_height)) {
        const auto refused = DecompressError::too_many_pixels(c.image_width, c.image_height);
        s.abort_quietly();
        return refused;
    }
    return std::nullopt;
}

// Joins the saved APP2 chunks into one profile. It needs the markers begin_read kept, so it runs
// after the header and before any abort, which drops them. No usable profile gives an empty
// optional, which is not an error.
template <typename State>
Expected<std::optional<std::vector<std::uint8_t>>, DecompressError> read_icc(State& s) {
    JOCTET* data = nullptr;
    unsigned int len = 0;
    boolean found = FALSE;
    if (auto f = s.run([&] { found = jpeg_read_icc_profile(&s.cinfo, &data, &len); })) {
        // The library allocates the joined profile with malloc and leaves it to the caller, so it
        // is freed on both paths; free accepts the null of a read that found none.
        std::free(data);
        return fatal(*f);
    }
    std::optional<std::vector<std::uint8_t>> profile;
    if (found && data != nullptr) profile.emplace(data, data + len);
    std::free(data);
    return profile;
}

// Starts decompression and checks the output colour space the library settled on.
template <typename State>
std::optional<DecompressError> start(State& s, J_COLOR_SPACE wanted) {
    jpeg_decompress_struct& c = s.cinfo;
    c.out_color_space = wanted;
    boolean started = FALSE;
    if (auto f = s.run([&] { started = jpeg_start_decompress(&c); })) return fatal(*f);
    if (!started) {
        s.abort_quietly();
        return DecompressError::Kind::StartFail;
    }
    if (c.out_color_space != wanted) {
        s.abort_quietly();
        return DecompressError::Kind::InvalidColorSpace;
    }
    return std::nullopt;
}

// Expects every output row to have been read or skipped: jpeg_finish_decompress raises an error
// when rows are left over. This is how a row loop that stopped early comes to light.
template <typename State>
std::optional<DecompressError> finish(State& s) {
    jpeg_decompress_struct& c = s.cinfo;
    boolean done = FALSE;
    if (auto f = s.run([&] { done = jpeg_finish_decompress(&c); })) return fatal(*f);
    if (!done) {
        s.abort_quietly();
        return DecompressError::Kind::StopFail;
    }
    if (auto f = s.run([&] { jpeg_abort_decompress(&c); })) return fatal(*f);
    return std::nullopt;
}

}  // namespace

Expected<Dimensions, DecompressError> Decompressor::read_header(
    std::span<const std::uint8_t> jpeg) {
    State& s = *m_state;
    if (auto bad = begin_read(s, jpeg, false, false)) return *bad;
    const Dimensions size{s.cinfo.image_width, s.cinfo.image_height};
    // Only the header was consumed, so the read is dropped with an abort; finishing is for a
    // decompression that was started.
    if (auto f = s.run([&s] { jpeg_abort_decompress(&s.cinfo); })) return fatal(*f);
    return size;
}

Expected<PixelImage, DecompressError> Decompressor::decompress(std::span<const std::uint8_t> jpeg,
                                                               std::uint32_t scale_denom,
                                                               bool grayscale,
                                                               std::vector<std::uint8_t> storage,
                                                               const RowsWritten& on_rows) {
    State& s = *m_state;
    jpeg_decompress_struct& c = s.cinfo;
    if (auto bad = begin_read(s, jpeg, true)) return *bad;
    auto icc = read_icc(s);
    if (!icc.ok()) return std::move(icc).error();

    // The library derives output_width and output_height from this ratio during the start, so the
    // buffer can be sized only after it.
    c.scale_num = 1;
    c.scale_denom = scale_denom == 0 ? 1 : scale_denom;
    if (auto bad = start(s, grayscale ? JCS_GRAYSCALE : JCS_RGB)) return *bad;

    const std::size_t row_len =
        static_cast<std::size_t>(c.output_width) * static_cast<std::size_t>(c.output_components);
    PixelImage image;
    image.pixels = std::move(storage);
    // Every row is written below, so a reused buffer is not cleared first (a 24-megapixel
    // photo's half-size decode is 18 MB of writes); only a buffer that grows is.
    image.pixels.resize(row_len * c.output_height);
    std::vector<JSAMPROW> rows(c.output_height);
    // These pointers go into image.pixels, so they are taken after the resize and the vector must
    // not grow again while rows are being read.
    for (JDIMENSION y = 0; y < c.output_height; ++y) rows[y] = image.pixels.data() + y * row_len;

    while (c.output_scanline < c.output_height) {
        JDIMENSION got = 0;
        if (auto f = s.run([&] {
                got = jpeg_read_scanlines(&c, rows.data() + c.output_scanline,
                                          c.output_height - c.output_scanline);
            })) {
            return fatal(*f);
        }
        if (got == 0) break;  // cannot happen with a memory source; finish reports it
        if (on_rows) {
            // output_scanline has already moved past the new rows: at 16 after a run of 4, the run
            // began at row 12. The rows lie back to back in image.pixels, so a pointer to the
            // first one reaches them all.
            const JDIMENSION first = c.output_scanline - got;
            on_rows(Rows{rows[first], c.output_width, c.output_height,
                         static_cast<std::uint32_t>(c.output_components), first, got});
        }
    }
    // Rows never written hold no earlier photo's pixels either.
    std::fill(image.pixels.begin() + static_cast<std::ptrdiff_t>(
                                         row_len * std::min(c.output_scanline, c.output_height)),
              image.pixels.end(), std::uint8_t{0});
    image.width = c.output_width;
    image.height = c.output_height;
    image.components = static_cast<std::uint32_t>(c.output_components);
    if (auto bad = finish(s)) return *bad;
    image.icc_profile = std::move(*icc);
    return image;
}

// Rounds up, as libjpeg does, so a partial block at the edge still gives a pixel: 1001 at 1/8 is
// (1001 + 7) / 8 = 126. The sum is made in 64 bits so that a width near the 32-bit limit cannot
// wrap. A denominator of 0 counts as 1.
Dimensions scaled_size(Dimensions full, std::uint32_t scale_denom) {
    const std::uint64_t d = scale_denom == 0 ? 1 : scale_denom;
    return {static_cast<std::uint32_t>((std::uint64_t{full.width} + d - 1) / d),
            static_cast<std::uint32_t>((std::uint64_t{full.height} + d - 1) / d)};
}

// Decodes only the rectangle, given in pixels of the scaled image. Columns are narrowed with
// jpeg_crop_scanline, rows above and below are skipped, and the rest passes through a small
// scratch buffer from which the exact columns are copied.
base::Result<Rgb8Image> decode_jpeg_region(Decompressor& decompressor,
                                           std::span<const std::uint8_t> jpeg, const Region& region,
                                           std::uint32_t scale_denom) {
    using State = Decompressor::State;
    State& s = *decompressor.m_state;
    jpeg_decompress_struct& c = s.cinfo;
    // The header is checked against the pixel budget before anything is allocated, and
    // the region against the image below: what a hostile header can make this hold is the
    // region's pixels within that budget.
    if (scale_denom != 1 && scale_denom != 2 && scale_denom != 4 && scale_denom != 8) {
        return base::Error::format("A region is decoded at scale 1/1, 1/2, 1/4 or 1/8, not 1/{}",
                                   scale_denom);
    }
    if (auto bad = begin_read(s, jpeg, true)) return bad->to_error();

    const Dimensions out = scaled_size({c.image_width, c.image_height}, scale_denom);
    // Summed in 64 bits so that x + width cannot wrap round and pass the check. A 4000 x 3000
    // photo at 1/4 is 1000 x 750: x 900 with width 100 ends at 1000 and fits, width 101 is
    // refused.
    const std::uint64_t right = std::uint64_t{region.x} + region.width;
    const std::uint64_t bottom = std::uint64_t{region.y} + region.height;
    if (right > out.width || bottom > out.height) {
        s.abort_quietly();
        return DecompressError(DecompressError::Kind::InvalidCrop).to_error();
    }
    auto icc = read_icc(s);  // read so the markers are consumed; the profile is not needed
    if (!icc.ok()) return icc.error().to_error();
    c.scale_num = 1;
    c.scale_denom = scale_denom;
    if (auto bad = start(s, JCS_RGB)) return bad->to_error();
    // The region was checked against a computed size, so the library must have settled on the same
    // one. This has to come before the crop, which changes output_width.
    if (c.output_width != out.width || c.output_height != out.height) {
        s.abort_quietly();
        return DecompressError(DecompressError::Kind::InvalidCrop).to_error();
    }

    JDIMENSION crop_x = region.x;
    JDIMENSION crop_width = region.width;
    // The library can start a crop only at a block boundary, so it moves crop_x left and widens
    // crop_width to match. With 16-pixel blocks, x 100 and width 50 become 96 and 54. It must be
    // called after the start and before any row is read or skipped.
    if (auto f = s.run([&] { jpeg_crop_scanline(&c, &crop_x, &crop_width); })) {
        return fatal(*f).to_error();
    }

    const std::size_t comps = static_cast<std::size_t>(c.output_components);
    const std::size_t out_row = std::size_t{region.width} * comps;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(out_row * region.height);

    // Decoded rows can be wider than the region, so they land here first and not in the result.
    // Memory beyond the region's own pixels is then a handful of rows, however tall the region is.
    constexpr JDIMENSION kScratchRows = 5;
    const std::size_t scratch_row = std::size_t{crop_width} * comps;
    std::vector<std::uint8_t> scratch(scratch_row * kScratchRows, 0);
    JSAMPROW scratch_rows[kScratchRows];
    for (JDIMENSION i = 0; i < kScratchRows; ++i)
        scratch_rows[i] = scratch.data() + i * scratch_row;

    // Skipped rows still count in output_scanline, so the loop below can compare it with bottom in
    // whole-image rows.
    JDIMENSION skipped = 0;
    if (auto f = s.run([&] { skipped = jpeg_skip_scanlines(&c, region.y); })) {
        return fatal(*f).to_error();
    }
    if (skipped != region.y) {
        s.abort_quietly();
        return DecompressError(DecompressError::Kind::InvalidCrop).to_error();
    }

    // Bytes to drop at the left of each scratch row: for x 100 moved to 96 in RGB, (100 - 96) * 3
    // = 12.
    const std::size_t column_offset = std::size_t{region.x - crop_x} * comps;
    std::uint32_t taken = 0;
    while (c.output_scanline < bottom) {
        JDIMENSION got = 0;
        if (auto f = s.run([&] { got = jpeg_read_scanlines(&c, scratch_rows, kScratchRows); })) {
            return fatal(*f).to_error();
        }
        if (got == 0) break;
        // The last batch may run past the region's bottom edge. With 7 rows wanted and full
        // batches of 5, the first gives 5 and the second only 2.
        const std::uint32_t use = std::min<std::uint32_t>(got, region.height - taken);
        for (std::uint32_t i = 0; i < use; ++i) {
            const std::uint8_t* from = scratch_rows[i] + column_offset;
            bytes.insert(bytes.end(), from, from + out_row);
        }
        taken += use;
    }

    // Passes over the rows below the region, without which finish would fail for unread rows.
    if (auto f =
            s.run([&] { (void)jpeg_skip_scanlines(&c, c.output_height - c.output_scanline); })) {
        return fatal(*f).to_error();
    }
    if (auto bad = finish(s)) return bad->to_error();

    // A loop that ended on got == 0 leaves too few bytes, and this keeps a short buffer out of the
    // returned image.
    const std::uint64_t need = std::uint64_t{region.width} * 3 * region.height;
    if (bytes.size() < need) {
        return base::Error("Failed to convert raw image data to image buffer");
    }
    return Rgb8Image{region.width, region.height, std::move(bytes)};
}

}  // namespace tavo::jaypeg
