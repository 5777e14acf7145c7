#pragma once
// Test fixtures: a writer of EXIF TIFF structures in either byte order, the containers
// that carry them (JPEG APP1, PNG eXIf, WebP EXIF, HEIF Exif item, Fujifilm RAF) and ISO
// boxes for hand-built CR3 files. Shared with the tests of the components above.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::exif::testing {

using Bytes = std::vector<std::uint8_t>;

enum class Order { Little, Big };

class TiffBuilder {
  public:
    // Sub: one SubIFD of IFD0, pointed to by tag 330.
    enum class Ifd { Ifd0, Ifd1, Exif, Gps, Interop, Sub };

    explicit TiffBuilder(Order order = Order::Little) : m_order(order) {}

    // Adds an entry with raw, already encoded value bytes (in this builder's byte order).
    TiffBuilder& raw(Ifd ifd, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                     Bytes data);
    TiffBuilder& ascii(Ifd ifd, std::uint16_t tag, std::string_view text);  // adds the NUL
    TiffBuilder& ascii_bytes(Ifd ifd, std::uint16_t tag, Bytes bytes);      // exactly these bytes
    TiffBuilder& byte(Ifd ifd, std::uint16_t tag, Bytes values);
    TiffBuilder& undefined(Ifd ifd, std::uint16_t tag, Bytes values);
    TiffBuilder& short_(Ifd ifd, std::uint16_t tag, std::vector<std::uint16_t> values);
    TiffBuilder& long_(Ifd ifd, std::uint16_t tag, std::vector<std::uint32_t> values);
    TiffBuilder& rational(Ifd ifd, std::uint16_t tag,
                          std::vector<std::pair<std::uint32_t, std::uint32_t>> values);
    TiffBuilder& srational(Ifd ifd, std::uint16_t tag,
                           std::vector<std::pair<std::int32_t, std::int32_t>> values);
    TiffBuilder& sbyte(Ifd ifd, std::uint16_t tag, std::vector<std::int8_t> values);
    TiffBuilder& sshort(Ifd ifd, std::uint16_t tag, std::vector<std::int16_t> values);
    TiffBuilder& slong(Ifd ifd, std::uint16_t tag, std::vector<std::int32_t> values);
    TiffBuilder& float_(Ifd ifd, std::uint16_t tag, std::vector<float> values);
    TiffBuilder& double_(Ifd ifd, std::uint16_t tag, std::vector<double> values);

    // IFD1 gets tags 513/514 pointing at these bytes, stored after all IFDs.
    TiffBuilder& thumbnail(Bytes jpeg);
    // Places the pointer entry to a sub-IFD here instead of at the end of its parent.
    TiffBuilder& pointer(Ifd sub);
    // IFD1's next-IFD offset points back at IFD0 (a loop).
    TiffBuilder& loop_back() {
        m_loop = true;
        return *this;
    }

    [[nodiscard]] Bytes build() const;
    [[nodiscard]] Order order() const { return m_order; }

    void put16(Bytes& out, std::uint16_t v) const;
    void put32(Bytes& out, std::uint32_t v) const;
    void put64(Bytes& out, std::uint64_t v) const;

  private:
    struct Entry {
        std::uint16_t tag = 0;
        std::uint16_t type = 0;
        std::uint32_t count = 0;
        Bytes data;
        std::optional<Ifd> points_to;  // a sub-IFD pointer, filled at build time
        bool thumb_offset = false;     // tag 513, filled at build time
    };
    std::vector<Entry>& list(Ifd ifd);
    const std::vector<Entry>& list(Ifd ifd) const;

    Order m_order;
    std::vector<Entry> m_ifd0, m_ifd1, m_exif, m_gps, m_interop, m_sub;
    Bytes m_thumbnail;
    bool m_has_thumbnail = false;
    bool m_loop = false;
};

// FF D8, an APP0 JFIF segment, APP1 "Exif\0\0" + tiff, then `rest` (the remainder of a
// real JPEG after its SOI) or just FF D9.
Bytes jpeg_with_exif(const Bytes& tiff, const Bytes& rest = {});
// The same APP1 inserted after the SOI of a complete JPEG.
Bytes insert_exif_into_jpeg(const Bytes& jpeg, const Bytes& tiff);
Bytes png_with_exif(const Bytes& tiff, bool after_idat = false);
Bytes webp_with_exif(const Bytes& tiff);
// An ftyp (heic, with mif1), a meta box with an Exif item and the item's bytes in mdat
// (construction method 0) or idat (method 1).
Bytes heif_with_exif(const Bytes& tiff, bool in_idat = false, std::string_view brand = "mif1");
// "FUJIFILM" "CCD-RAW " header; the JPEG offset and length fields as given.
Bytes raf_with_jpeg(const Bytes& jpeg, std::optional<std::uint32_t> offset = std::nullopt,
                    std::optional<std::uint32_t> length = std::nullopt);

// ISO base media boxes.
Bytes box(std::string_view type, const Bytes& payload);
Bytes uuid_box(const std::uint8_t (&uuid)[16], const Bytes& payload);
Bytes concat(std::initializer_list<Bytes> parts);
// A THMB payload: version, flags, 160 x 120, the JPEG length field and the data.
Bytes thmb_payload(const Bytes& jpeg, std::uint8_t version = 0,
                   std::optional<std::uint32_t> length_field = std::nullopt);
// A CR3-like file: ftyp crx, a leading top-level uuid box, moov with a foreign uuid box
// and the metadata box holding THMB, then a large mdat.
// A CR3-like file: ftyp, foreign uuid boxes, moov with the metadata box (CNCV, CMT1 and THMB).
Bytes cr3_file(const Bytes& jpeg, const Bytes& cmt1 = Bytes(64, 1));

// A small byte string that starts FF D8 and ends FF D9, `size` bytes long.
Bytes fake_jpeg(std::size_t size, std::uint8_t fill = 0x11);

void write_file(const std::string& path, const Bytes& bytes);

}  // namespace tavo::exif::testing
