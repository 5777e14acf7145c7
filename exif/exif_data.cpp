/*
 * Answers queries on parsed EXIF data: an element count, a first number, an encoded size, a range
 * of held bytes, a field by tag. A value pairs a type with a variant list, and the type decides
 * where two types share one list, as Byte and Undefined do. TIFF bytes are kept whole or as one
 * window, and both are addressed by offsets from the start of the structure.
 */
#include "exif/exif_data.hpp"

namespace tavo::exif {

std::string_view to_string(ExifGroup group) {
    switch (group) {
        case ExifGroup::Tiff:
            return "Tiff";
        case ExifGroup::Exif:
            return "Exif";
        case ExifGroup::Gps:
            return "Gps";
        case ExifGroup::Interop:
            return "Interop";
        case ExifGroup::SubIfd:
            return "SubIfd";
    }
    return {};
}

std::size_t ExifValue::count() const {
    return std::visit(
        [](const auto& v) -> std::size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, UnknownValue>) {
                return v.count;
            } else {
                return v.size();
            }
        },
        m_data);
}

// Goes by the type before the list, so an Undefined value gives none although it is stored as
// bytes just like Byte.
std::optional<std::uint32_t> ExifValue::first_uint() const {
    switch (m_type) {
        case Type::Byte:
            if (const auto* v = as<std::vector<std::uint8_t>>(); v && !v->empty())
                return v->front();
            return std::nullopt;
        case Type::Short:
            if (const auto* v = as<std::vector<std::uint16_t>>(); v && !v->empty())
                return v->front();
            return std::nullopt;
        case Type::Long:
            if (const auto* v = as<std::vector<std::uint32_t>>(); v && !v->empty())
                return v->front();
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint64_t> ExifValue::encoded_size() const {
    const std::uint64_t n = count();
    switch (m_type) {
        case Type::Byte:
        case Type::SByte:
        case Type::Undefined:
            return n;
        case Type::Short:
        case Type::SShort:
            return 2 * n;
        case Type::Long:
        case Type::SLong:
        case Type::Float:
            return 4 * n;
        case Type::Rational:
        case Type::SRational:
        case Type::Double:
            return 8 * n;
        case Type::Ascii: {
            std::uint64_t total = 0;
            // Each piece gets its NUL back: "ab" and "c" take 3 + 2 = 5 bytes, while count() gives
            // 2.
            for (const auto& piece : *as<std::vector<std::string>>()) total += piece.size() + 1;
            return total;
        }
        case Type::Unknown:
            return std::nullopt;
    }
    return std::nullopt;
}

TiffBytes TiffBytes::whole(std::vector<std::uint8_t> bytes) {
    TiffBytes t;
    t.m_total = bytes.size();
    t.m_bytes = std::move(bytes);
    return t;
}

TiffBytes TiffBytes::window(std::uint64_t total, std::uint64_t offset,
                            std::vector<std::uint8_t> bytes) {
    TiffBytes t;
    t.m_total = total;
    t.m_offset = offset;
    t.m_bytes = std::move(bytes);
    return t;
}

std::optional<std::span<const std::uint8_t>> TiffBytes::slice(std::uint64_t begin,
                                                              std::uint64_t end) const {
    if (begin > end || end > m_total) return std::nullopt;
    // With 50 bytes held from offset 200 of 1000, slice(210, 220) gives bytes 10 to 19 of the
    // buffer, and slice(240, 260) is refused.
    if (begin < m_offset || end > m_offset + m_bytes.size()) {
        // An empty range needs no held bytes, so it succeeds anywhere up to the total.
        if (begin == end) return std::span<const std::uint8_t>{};
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(m_bytes).subspan(
        static_cast<std::size_t>(begin - m_offset), static_cast<std::size_t>(end - begin));
}

// Of duplicate fields the earliest in reading order wins. The pointer aims into `fields`, so it
// must not outlive a change to that vector.
const ExifField* ExifData::get(std::uint16_t tag, ExifGroup group, std::uint16_t ifd) const {
    for (const auto& f : fields) {
        if (f.tag == tag && f.group == group && f.ifd == ifd) return &f;
    }
    return nullptr;
}

}  // namespace tavo::exif
