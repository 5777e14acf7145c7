#pragma once
// The EXIF data a parse yields: the fields of a TIFF structure in reading order with their
// values, the TIFF bytes they were read from, and the caps on one walk of such a structure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavo::exif {

enum class ByteOrder { Little, Big };

// Tiff covers IFD0 and IFD1 (and any later IFD of the chain). SubIfd holds the SubIFDs of
// IFD0 (tag 330), read only when asked for.
enum class ExifGroup { Tiff, Exif, Gps, Interop, SubIfd };

std::string_view to_string(ExifGroup group);

struct URational {
    std::uint32_t num = 0;
    std::uint32_t denom = 0;
    bool operator==(const URational&) const = default;
};

struct SRational {
    std::int32_t num = 0;
    std::int32_t denom = 0;
    bool operator==(const SRational&) const = default;
};

// A field of a type code outside 1 to 12: only what its entry says, nothing decoded.
struct UnknownValue {
    std::uint16_t type_code = 0;
    std::uint32_t count = 0;
    std::uint32_t offset = 0;  // the entry's value-or-offset word
    bool operator==(const UnknownValue&) const = default;
};

// The decoded list of one field, by TIFF type.
class ExifValue {
  public:
    enum class Type : std::uint16_t {
        Unknown = 0,
        Byte = 1,
        Ascii = 2,
        Short = 3,
        Long = 4,
        Rational = 5,
        SByte = 6,
        Undefined = 7,
        SShort = 8,
        SLong = 9,
        SRational = 10,
        Float = 11,
        Double = 12,
    };

    // Ascii holds one byte string per NUL-terminated piece, terminators removed.
    using Data = std::variant<std::vector<std::uint8_t>,   // Byte, Undefined
                              std::vector<std::string>,    // Ascii
                              std::vector<std::uint16_t>,  // Short
                              std::vector<std::uint32_t>,  // Long
                              std::vector<URational>,      // Rational
                              std::vector<std::int8_t>,    // SByte
                              std::vector<std::int16_t>,   // SShort
                              std::vector<std::int32_t>,   // SLong
                              std::vector<SRational>,      // SRational
                              std::vector<float>,          // Float
                              std::vector<double>,         // Double
                              UnknownValue>;

    ExifValue() : m_type(Type::Undefined), m_data(std::vector<std::uint8_t>{}) {}
    ExifValue(Type type, Data data) : m_type(type), m_data(std::move(data)) {}

    static ExifValue byte(std::vector<std::uint8_t> v) { return {Type::Byte, std::move(v)}; }
    static ExifValue undefined(std::vector<std::uint8_t> v) {
        return {Type::Undefined, std::move(v)};
    }
    static ExifValue ascii(std::vector<std::string> v) { return {Type::Ascii, std::move(v)}; }
    static ExifValue short_(std::vector<std::uint16_t> v) { return {Type::Short, std::move(v)}; }
    static ExifValue long_(std::vector<std::uint32_t> v) { return {Type::Long, std::move(v)}; }
    static ExifValue rational(std::vector<URational> v) { return {Type::Rational, std::move(v)}; }
    static ExifValue sbyte(std::vector<std::int8_t> v) { return {Type::SByte, std::move(v)}; }
    static ExifValue sshort(std::vector<std::int16_t> v) { return {Type::SShort, std::move(v)}; }
    static ExifValue slong(std::vector<std::int32_t> v) { return {Type::SLong, std::move(v)}; }
    static ExifValue srational(std::vector<SRational> v) { return {Type::SRational, std::move(v)}; }
    static ExifValue float_(std::vector<float> v) { return {Type::Float, std::move(v)}; }
    static ExifValue double_(std::vector<double> v) { return {Type::Double, std::move(v)}; }
    static ExifValue unknown(UnknownValue v) { return {Type::Unknown, v}; }

    [[nodiscard]] Type type() const { return m_type; }
    [[nodiscard]] const Data& data() const { return m_data; }

    template <typename V>
    [[nodiscard]] const V* as() const {
        return std::get_if<V>(&m_data);
    }

    // The number of elements (pieces for Ascii, bytes for Byte/Undefined).
    [[nodiscard]] std::size_t count() const;
    // The first element as an unsigned integer for Byte, Short and Long with at least one
    // element; none for any other type or an empty list.
    [[nodiscard]] std::optional<std::uint32_t> first_uint() const;
    // The bytes the value takes in a TIFF field (Ascii: each piece plus its terminator);
    // none for Unknown.
    [[nodiscard]] std::optional<std::uint64_t> encoded_size() const;

    bool operator==(const ExifValue&) const = default;

  private:
    Type m_type;
    Data m_data;
};

struct ExifField {
    std::uint16_t tag = 0;
    ExifGroup group = ExifGroup::Tiff;
    std::uint16_t ifd = 0;  // 0: primary image, 1: thumbnail
    ExifValue value;
    // The IFD that held it, counted in reading order from 0: tells apart the IFDs of one
    // group (two SubIFDs, say).
    std::uint32_t directory = 0;
};

// Caps on one walk of a TIFF structure. The defaults are the reader's own; a reader with
// tighter rules (a quick header probe) passes its own.
struct TiffLimits {
    std::uint32_t max_directories = 0xFFFFFFFFu;  // IFDs read in all, sub-IFDs included
    std::uint32_t max_entries = 0xFFFFu;          // entries read per IFD; the rest are skipped
    std::uint32_t max_sub_ifds = 16;              // SubIFD offsets followed from IFD0
};

// The bytes of the TIFF structure, from its byte-order mark. A block taken from a JPEG,
// PNG, WebP or HEIF container is held whole. A bare TIFF file is read piecemeal instead
// of whole (a RAW file is tens of megabytes); then only the range of the IFD1 thumbnail is
// held, besides the total length.
class TiffBytes {
  public:
    TiffBytes() = default;
    static TiffBytes whole(std::vector<std::uint8_t> bytes);
    static TiffBytes window(std::uint64_t total, std::uint64_t offset,
                            std::vector<std::uint8_t> bytes);

    // The length of the whole TIFF structure.
    [[nodiscard]] std::uint64_t size() const { return m_total; }
    [[nodiscard]] bool is_whole() const { return m_offset == 0 && m_bytes.size() == m_total; }
    // The bytes [begin, end) when they are held; none otherwise (also when end > size()).
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> slice(std::uint64_t begin,
                                                                     std::uint64_t end) const;

  private:
    std::uint64_t m_total = 0;
    std::uint64_t m_offset = 0;
    std::vector<std::uint8_t> m_bytes;
};

struct ExifData {
    TiffBytes tiff;
    ByteOrder byte_order = ByteOrder::Little;
    // IFD0 entry by entry, each sub-IFD's fields where its pointer stands, then IFD1.
    std::vector<ExifField> fields;

    // The first field with this tag, group and IFD index.
    [[nodiscard]] const ExifField* get(std::uint16_t tag, ExifGroup group,
                                       std::uint16_t ifd = 0) const;
};

}  // namespace tavo::exif
