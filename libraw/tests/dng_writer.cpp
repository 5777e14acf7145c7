/*
 * Builds a small DNG in memory, byte by byte, and provides the file and temporary folder helpers
 * that tests use to put it on disk. Directory entries are collected with their values already in
 * file byte order, then written as a table followed by the values too long for it. Directories
 * hold absolute positions of one another and of the pixel data, so make_dng fills them twice: once
 * with placeholder positions to measure them, and once with the real ones. The strip and JPEG
 * positions are returned with the bytes, so a test can compare them with what a reader finds.
 */
#include "libraw/tests/dng_writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace tavo::libraw::testing {
namespace {

// TIFF field type codes. The enum is unscoped so that its values convert to the 16-bit type field
// without a cast.
enum Type : std::uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    SRATIONAL = 10
};

// A growing buffer whose byte order is fixed at construction. The 32-bit write is built from two
// 16-bit writes, so halves and bytes are both ordered: 0x01020304 becomes 01 02 03 04 in a
// big-endian file and 04 03 02 01 in a little-endian one.
class Bytes {
  public:
    explicit Bytes(bool big) : m_big(big) {}
    void u8(std::uint8_t v) { m_out.push_back(v); }
    void u16(std::uint16_t v) {
        if (m_big) {
            u8(v >> 8), u8(v & 0xFF);
        } else {
            u8(v & 0xFF), u8(v >> 8);
        }
    }
    void u32(std::uint32_t v) {
        if (m_big) {
            u16(v >> 16), u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF), u16(v >> 16);
        }
    }
    // Appends without reordering, so multi-byte values must already be in file byte order.
    void raw(const std::vector<std::uint8_t>& b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
    // A mutable reference, so that callers can move the finished bytes out instead of copying
    // them.
    std::vector<std::uint8_t>& out() { return m_out; }
    [[nodiscard]] bool big() const { return m_big; }

  private:
    bool m_big;
    std::vector<std::uint8_t> m_out;
};

// The count is in elements of the type, not bytes: three SHORTs have count 3 and a 6-byte value.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::uint8_t> value;  // already in file byte order
};

// One TIFF directory under construction. What size() reports must equal what write() emits,
// because positions are assigned from the former before the latter runs.
class Ifd {
  public:
    explicit Ifd(bool big) : m_big(big) {}
    // Runs the callback at once into a fresh buffer, so lambdas may capture locals by reference.
    // The count is not checked against the bytes written; the two must agree.
    void add(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
             const std::function<void(Bytes&)>& write) {
        Bytes b(m_big);
        write(b);
        m_entries.push_back({tag, type, count, std::move(b.out())});
    }
    void short1(std::uint16_t tag, std::uint16_t v) {
        add(tag, SHORT, 1, [&](Bytes& b) { b.u16(v); });
    }
    void long1(std::uint16_t tag, std::uint32_t v) {
        add(tag, LONG, 1, [&](Bytes& b) { b.u32(v); });
    }
    // The count includes the terminating zero. "Tavo" therefore takes 5 bytes and moves out of the
    // entry, while a one-letter GPS reference takes 2 and stays inside it.
    void ascii(std::uint16_t tag, const std::string& s) {
        add(tag, ASCII, static_cast<std::uint32_t>(s.size() + 1), [&](Bytes& b) {
            for (char c : s) b.u8(static_cast<std::uint8_t>(c));
            b.u8(0);
        });
    }
    // Signed parts are cast to unsigned with their bit pattern kept, so one method serves both
    // RATIONAL and SRATIONAL.
    void rationals(std::uint16_t tag, std::uint16_t type,
                   const std::vector<std::pair<std::int32_t, std::int32_t>>& values) {
        add(tag, type, static_cast<std::uint32_t>(values.size()), [&](Bytes& b) {
            for (auto [n, d] : values) {
                b.u32(static_cast<std::uint32_t>(n));
                b.u32(static_cast<std::uint32_t>(d));
            }
        });
    }

    // Entry table, next-IFD pointer, then the values that do not fit in 4 bytes.
    [[nodiscard]] std::size_t size() const {
        // 2 bytes for the entry count, 12 per entry and 4 for the next-directory position. Longer
        // values are rounded up to an even length, as write() pads them: 5 bytes count as 6.
        std::size_t n = 2 + 12 * m_entries.size() + 4;
        for (const Entry& e : m_entries) {
            if (e.value.size() > 4) n += (e.value.size() + 1) & ~std::size_t{1};
        }
        return n;
    }

    // The argument at must be the position in the file where this directory begins, since the
    // value offsets are computed from it and not from the buffer. A next of 0 ends the directory
    // chain.
    void write(Bytes& out, std::uint32_t at, std::uint32_t next) {
        // TIFF requires entries in ascending tag order; sorting here frees callers from adding
        // them that way.
        std::sort(m_entries.begin(), m_entries.end(),
                  [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        // File position of the first value outside the table. For IFD0 at 8 with 22 entries (GPS
        // on) it is 8 + 2 + 264 + 4 = 278.
        std::uint32_t extra = at + 2 + 12 * static_cast<std::uint32_t>(m_entries.size()) + 4;
        out.u16(static_cast<std::uint16_t>(m_entries.size()));
        std::vector<std::uint8_t> tail;
        for (const Entry& e : m_entries) {
            out.u16(e.tag);
            out.u16(e.type);
            out.u32(e.count);
            if (e.value.size() <= 4) {
                // A short value sits in the entry's own 4-byte field, left-aligned in either byte
                // order. A big-endian SHORT of 21 is stored as 00 15 00 00.
                std::vector<std::uint8_t> inline_value = e.value;
                inline_value.resize(4, 0);
                out.raw(inline_value);
            } else {
                out.u32(extra + static_cast<std::uint32_t>(tail.size()));
                tail.insert(tail.end(), e.value.begin(), e.value.end());
                // Keeps the next value on an even position. size() rounds in the same way, so
                // dropping one of the two breaks the layout.
                if (tail.size() % 2 == 1) tail.push_back(0);
            }
        }
        out.u32(next);
        out.raw(tail);
    }

  private:
    bool m_big;
    std::vector<Entry> m_entries;
};

// Absolute file positions. IFD0 follows the 8-byte header; the others stay 0 until measured.
// Without a JPEG ifd1 remains 0, which is also the value that ends the chain after IFD0.
struct Layout {
    std::uint32_t ifd0 = 8, ifd1 = 0, sub = 0, exif = 0, gps = 0;
    std::uint32_t rgb = 0, jpeg = 0, raw = 0;
};

}  // namespace

Dng make_dng(const DngLayout& layout) {
    const bool big = layout.big_endian;
    // Three samples per pixel: the default 160 x 120 at 8 bits gives 57,600 bytes, and twice that
    // at 16 bits.
    const std::uint32_t rgb_len = layout.rgb_width * layout.rgb_height * 3 * (layout.rgb_bits / 8);
    const std::uint32_t raw_len = layout.raw_width * layout.raw_height * 2;
    const bool has_jpeg = !layout.jpeg_thumbnail.empty();

    // Called once to measure and once to write. Both calls must add the same entries with values
    // of the same length; the positions may differ because they are fixed 4-byte LONGs.
    auto build = [&](const Layout& L, Ifd& ifd0, Ifd& ifd1, Ifd& sub, Ifd& exif, Ifd& gps) {
        ifd0.long1(254, 1);
        ifd0.long1(256, layout.rgb_width);
        ifd0.long1(257, layout.rgb_height);
        ifd0.add(258, SHORT, 3, [&](Bytes& b) {
            for (int i = 0; i < 3; ++i) b.u16(layout.rgb_bits);
        });
        ifd0.short1(259, 1);
        ifd0.short1(262, 2);
        ifd0.ascii(271, layout.make);
        ifd0.ascii(272, layout.model);
        ifd0.long1(273, L.rgb);
        ifd0.short1(274, layout.orientation);
        ifd0.short1(277, 3);
        ifd0.long1(278, layout.rgb_height);
        ifd0.long1(279, rgb_len);
        ifd0.ascii(305, "Tavo test writer");
        ifd0.long1(330, L.sub);
        ifd0.long1(34665, L.exif);
        // Left out along with the directory itself, otherwise the entry would point at position 0.
        if (layout.gps) ifd0.long1(34853, L.gps);
        ifd0.add(50706, BYTE, 4, [](Bytes& b) { b.u8(1), b.u8(4), b.u8(0), b.u8(0); });
        ifd0.ascii(50708, layout.make + " " + layout.model);
        // A 3 x 3 identity matrix, each element a fraction over 10,000.
        ifd0.rationals(50721, SRATIONAL,
                       {{10000, 10000},
                        {0, 10000},
                        {0, 10000},
                        {0, 10000},
                        {10000, 10000},
                        {0, 10000},
                        {0, 10000},
                        {0, 10000},
                        {10000, 10000}});
        ifd0.rationals(50728, RATIONAL, {{1, 1}, {1, 1}, {1, 1}});
        ifd0.short1(50778, 21);

        if (has_jpeg) {
            // With a width of 0 the directory gives only the JPEG's position and length, so a
            // reader must manage without its dimensions.
            if (layout.jpeg_width != 0) {
                ifd1.long1(256, layout.jpeg_width);
                ifd1.long1(257, layout.jpeg_height);
            }
            ifd1.long1(513, L.jpeg);
            ifd1.long1(514, static_cast<std::uint32_t>(layout.jpeg_thumbnail.size()));
        }

        sub.long1(254, 0);
        sub.long1(256, layout.raw_width);
        sub.long1(257, layout.raw_height);
        sub.short1(258, 16);
        sub.short1(259, 1);
        sub.short1(262, 32803);
        sub.long1(273, L.raw);
        sub.short1(277, 1);
        sub.long1(278, layout.raw_height);
        sub.long1(279, raw_len);
        sub.add(33421, SHORT, 2, [](Bytes& b) { b.u16(2), b.u16(2); });
        sub.add(33422, BYTE, 4, [](Bytes& b) { b.u8(0), b.u8(1), b.u8(1), b.u8(2); });
        sub.long1(50717, 65535);

        exif.rationals(33434, RATIONAL, {{1, 125}});
        exif.rationals(33437, RATIONAL, {{28, 10}});
        exif.short1(34850, layout.exposure_program);
        exif.short1(34855, 400);
        // An empty string drops the tag altogether, so a reader meets a missing date and not an
        // empty one. The body serial is handled likewise.
        if (!layout.date_time_original.empty()) exif.ascii(36867, layout.date_time_original);
        exif.short1(37385, layout.flash);
        exif.rationals(37386, RATIONAL, {{50, 1}});
        exif.short1(41987, layout.white_balance);
        exif.short1(41992, 1);
        exif.short1(41993, 2);
        exif.short1(41994, 0);
        if (!layout.body_serial.empty()) exif.ascii(42033, layout.body_serial);
        exif.ascii(42036, layout.lens_model);

        if (layout.gps) {
            gps.add(0, BYTE, 4, [](Bytes& b) { b.u8(2), b.u8(2), b.u8(0), b.u8(0); });
            gps.ascii(1, std::string(1, layout.latitude_ref));
            // Degrees, minutes and seconds without a sign; the reference letters carry the
            // hemisphere. These are 33.865 and, below, 151.21 degrees.
            gps.rationals(2, RATIONAL, {{33, 1}, {51, 1}, {54, 1}});
            gps.ascii(3, std::string(1, layout.longitude_ref));
            gps.rationals(4, RATIONAL, {{151, 1}, {12, 1}, {36, 1}});
        }
    };

    // Measure, place, then write with the real positions.
    Layout L;
    {
        // These five are used for their sizes and then dropped, as their entries hold the
        // placeholder positions.
        Ifd a(big), b(big), c(big), d(big), e(big);
        build(L, a, b, c, d, e);
        // The order in which positions are handed out here must match the order of the writes
        // below.
        std::uint32_t at = 8 + static_cast<std::uint32_t>(a.size());
        if (has_jpeg) {
            L.ifd1 = at;
            at += static_cast<std::uint32_t>(b.size());
        }
        L.sub = at;
        at += static_cast<std::uint32_t>(c.size());
        L.exif = at;
        at += static_cast<std::uint32_t>(d.size());
        if (layout.gps) {
            L.gps = at;
            at += static_cast<std::uint32_t>(e.size());
        }
        L.rgb = at;
        at += rgb_len;
        L.jpeg = at;
        at += static_cast<std::uint32_t>(layout.jpeg_thumbnail.size());
        // Starts the 16-bit raw samples on an even position after a JPEG of odd length; the zero
        // fill before the raw data emits the extra byte.
        at += at % 2;
        L.raw = at;
    }
    Ifd ifd0(big), ifd1(big), sub(big), exif(big), gps(big);
    build(L, ifd0, ifd1, sub, exif, gps);

    Bytes out(big);
    if (big) {
        out.u8('M'), out.u8('M');
    } else {
        out.u8('I'), out.u8('I');
    }
    out.u16(42);
    out.u32(L.ifd0);
    ifd0.write(out, L.ifd0, L.ifd1);
    if (has_jpeg) ifd1.write(out, L.ifd1, 0);
    sub.write(out, L.sub, 0);
    exif.write(out, L.exif, 0);
    if (layout.gps) gps.write(out, L.gps, 0);
    // Catches any disagreement between size() and write(), which would make the recorded positions
    // wrong.
    if (out.out().size() != L.rgb) throw std::logic_error("DNG layout mismatch");
    for (std::uint32_t y = 0; y < layout.rgb_height; ++y) {
        for (std::uint32_t x = 0; x < layout.rgb_width; ++x) {
            const std::uint8_t px[3] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                        static_cast<std::uint8_t>(x ^ y)};
            for (std::uint8_t v : px) {
                if (layout.rgb_bits == 16) {
                    // 257 repeats the byte in both halves, so 0 to 255 spans 0 to 65,535 and 0x12
                    // becomes 0x1212.
                    out.u16(static_cast<std::uint16_t>(v * 257));
                } else {
                    out.u8(v);
                }
            }
        }
    }
    out.raw(layout.jpeg_thumbnail);
    while (out.out().size() < L.raw) out.u8(0);
    for (std::uint32_t y = 0; y < layout.raw_height; ++y) {
        for (std::uint32_t x = 0; x < layout.raw_width; ++x) {
            // The default ramp repeats every 64 diagonals and runs from 8,000 to 8,000 + 300 * 63
            // = 26,900, well within 16 bits.
            out.u16(layout.raw_sample ? layout.raw_sample(x, y)
                                      : static_cast<std::uint16_t>(8000 + 300 * ((x + y) % 64)));
        }
    }
    Dng dng;
    dng.bytes = std::move(out.out());
    dng.rgb_offset = L.rgb;
    dng.rgb_length = rgb_len;
    dng.jpeg_offset = L.jpeg;
    dng.jpeg_length = layout.jpeg_thumbnail.size();
    return dng;
}

// Replaces an existing file. The parent folder must exist; a failed open also leaves the stream in
// a failed state, so the one check after the write covers both.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, hence a mutable string that becomes the
    // path only after the call succeeds.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavo-raw-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a folder that cannot be removed
    // does not end the test run from a destructor.
    std::filesystem::remove_all(m_path, ec);
}

}  // namespace tavo::libraw::testing
