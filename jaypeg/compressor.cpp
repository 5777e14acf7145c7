/*
 * Turns raw pixel rows into JPEG bytes by driving one libjpeg compress object that lives as long
 * as its owner. Each compress call hooks a destination on its own stack to that object; the
 * library fills a staging block and calls back to have it appended to the output vector. Library
 * calls go through State::run, which hands a failure back as a FatalError, and compress returns on
 * the first one. The steps keep libjpeg's order: image description, defaults, quality, start, ICC
 * profile, rows, finish.
 */
#include "jaypeg/compressor.hpp"

#include <cstring>
#include <stdexcept>

#include <jerror.h>

#include "jaypeg/guarded.hpp"

namespace tavo::jaypeg {

using detail::guarded;

// Held through a unique_ptr, so cinfo and the error manager it points to keep their addresses when
// a Compressor is moved.
struct Compressor::State {
    std::unique_ptr<jpeg_error_mgr> err;
    jpeg_compress_struct cinfo;

    j_common_ptr common() { return reinterpret_cast<j_common_ptr>(&cinfo); }

    template <typename F>
    std::optional<FatalError> run(F f) {
        return guarded(common(), f);
    }
};

namespace {

// Output staged in blocks of this size, so the output vector grows once per block.
constexpr std::size_t kStagingSize = 0x40000;

// What the library reaches through client_data during one compress call.
struct MemoryDestination {
    jpeg_destination_mgr mgr{};
    std::vector<std::uint8_t> output;
    std::vector<std::uint8_t> staging = std::vector<std::uint8_t>(kStagingSize, 0);
};

MemoryDestination& destination_of(j_compress_ptr cinfo) {
    return *static_cast<MemoryDestination*>(cinfo->client_data);
}

// An exception must not travel through the C library's frames, so a failed allocation comes back
// as false and the callback raises it the library's way.
bool append(MemoryDestination& d, std::size_t count) noexcept {
    try {
        d.output.insert(d.output.end(), d.staging.data(), d.staging.data() + count);
        return true;
    } catch (...) {
        return false;
    }
}

void reset(MemoryDestination& d) {
    d.mgr.next_output_byte = d.staging.data();
    d.mgr.free_in_buffer = kStagingSize;
}

void init_destination(j_compress_ptr cinfo) { reset(destination_of(cinfo)); }

// Called by the library when the staging block is full. An allocation failure is raised
// as the library's own out-of-memory error; nothing with a destructor is alive in this
// frame when error_exit jumps out of it.
boolean empty_output_buffer(j_compress_ptr cinfo) {
    MemoryDestination& d = destination_of(cinfo);
    // The library expects the whole block to be taken here, whatever free_in_buffer says at this
    // moment, hence the full kStagingSize.
    if (!append(d, kStagingSize)) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 0;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    reset(d);
    return TRUE;
}

// Runs from jpeg_finish_compress and appends the part-filled last block. For 600,000 bytes of
// JPEG, two full blocks (524,288 bytes) have gone out before; free_in_buffer is then 186,432, so
// 262,144 - 186,432 = 75,712 bytes are appended.
void term_destination(j_compress_ptr cinfo) {
    MemoryDestination& d = destination_of(cinfo);
    if (!append(d, kStagingSize - d.mgr.free_in_buffer)) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 0;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    reset(d);
}

CompressError compress_fatal(FatalError failure) {
    return CompressError::fatal(std::move(failure));
}

}  // namespace

Compressor::Compressor() : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.err = detail::make_error_manager();
    std::memset(&s.cinfo, 0, sizeof s.cinfo);
    // The error manager has to be in place before jpeg_CreateCompress, which already reports its
    // failures through it.
    s.cinfo.err = s.err.get();
    if (auto failure = s.run([&s] {
            jpeg_CreateCompress(&s.cinfo, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
        })) {
        throw std::runtime_error("libjpeg failed to create a compressor: " + failure->debug());
    }
}

Compressor::~Compressor() {
    if (!m_state) return;
    State& s = *m_state;
    (void)s.run([&s] { jpeg_destroy_compress(&s.cinfo); });
}

Compressor::Compressor(Compressor&&) noexcept = default;

Compressor& Compressor::operator=(Compressor&& other) noexcept {
    if (this != &other) {
        // The old state moves into a local, whose destructor releases the libjpeg object at the
        // end of this block. A moved-from compressor has a null m_state, which the destructor
        // skips.
        Compressor dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

Expected<std::vector<std::uint8_t>, CompressError> Compressor::compress(const PixelImage& image,
                                                                        std::uint8_t quality) {
    if (quality > 99) return CompressError(CompressError::Kind::InvalidQuality);
    // A short buffer would let the library read past its end: refuse it up front.
    const std::uint64_t row_len = std::uint64_t{image.width} * image.components;
    // Dividing avoids the overflow that row_len * height could run into. A 100 x 50 RGB image has
    // 300-byte rows: 15,000 bytes give 50 rows and pass, 14,999 give 49 and are refused.
    if (row_len == 0 || image.pixels.size() / row_len < image.height) {
        return CompressError(CompressError::Kind::InvalidImage);
    }

    State& s = *m_state;
    jpeg_compress_struct& c = s.cinfo;
    MemoryDestination dest;
    dest.mgr.init_destination = init_destination;
    dest.mgr.empty_output_buffer = empty_output_buffer;
    dest.mgr.term_destination = term_destination;
    c.client_data = &dest;
    c.dest = &dest.mgr;
    // cinfo outlives this call but dest does not, so both pointers are cleared on every way out.
    struct Detach {
        jpeg_compress_struct& c;
        ~Detach() {
            c.client_data = nullptr;
            c.dest = nullptr;
        }
    } detach{c};

    c.image_width = image.width;
    c.image_height = image.height;
    c.input_components = static_cast<int>(image.components);
    c.in_color_space = image.components == 1   ? JCS_GRAYSCALE
                       : image.components == 3 ? JCS_RGB
                                               : JCS_UNKNOWN;

    // jpeg_set_defaults chooses the file's colour space from in_color_space, so that is set first;
    // it also resets the quantisation tables, so the quality comes after it.
    if (auto f = s.run([&] { jpeg_set_defaults(&c); })) return compress_fatal(*f);
    const int q = quality;
    if (auto f = s.run([&] { jpeg_set_quality(&c, q, TRUE); })) return compress_fatal(*f);
    if (auto f = s.run([&] { jpeg_start_compress(&c, TRUE); })) return compress_fatal(*f);
    // The profile goes into APP2 markers, which libjpeg accepts only after the start and before
    // the first row.
    if (image.icc_profile) {
        const auto& icc = *image.icc_profile;
        const auto len = static_cast<unsigned int>(icc.size());
        if (auto f = s.run([&] { jpeg_write_icc_profile(&c, icc.data(), len); })) {
            return compress_fatal(*f);
        }
    }

    std::vector<JSAMPROW> rows(image.height);
    auto* base = const_cast<std::uint8_t*>(image.pixels.data());  // the library only reads
    for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = base + y * row_len;

    while (c.next_scanline < c.image_height) {
        JDIMENSION written = 0;
        if (auto f = s.run([&] {
                written = jpeg_write_scanlines(&c, rows.data() + c.next_scanline,
                                               c.image_height - c.next_scanline);
            })) {
            return compress_fatal(*f);
        }
        if (written == 0) break;  // cannot happen with this destination; finish reports it
    }
    // Finishing flushes the last block through term_destination, so dest.output is complete only
    // from here on.
    if (auto f = s.run([&] { jpeg_finish_compress(&c); })) return compress_fatal(*f);
    if (auto f = s.run([&] { jpeg_abort_compress(&c); })) return compress_fatal(*f);
    return std::move(dest.output);
}

}  // namespace tavo::jaypeg
