/*
 * Turns the bytes of a TIFF structure into a flat list of fields, each tagged with its group, IFD
 * index and directory number. Parser::run reads the header to fix the byte order, then follows the
 * IFD chain. parse_ifd handles one entry table: pointer entries recurse into child IFDs, while
 * other entries go through decode and to_value. One set of visited offsets, one directory counter
 * and one byte budget are shared by the whole run, so loops and repeated references stay bounded.
 * Bytes arrive through a TiffSource, backed here by a memory span or by a seekable reader.
 */
#include "exif/tiff_parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "exif/bytes.hpp"

namespace tavo::exif::detail {

namespace {

// IFDs of the main chain that are read (IFD0, IFD1 and a few more in odd files).
constexpr std::uint16_t kMaxChainedIfds = 16;
// The decoded out-of-line values of one structure stay below this many bytes in total, so
// that entries pointing many times at the same large range cannot multiply memory use.
constexpr std::uint64_t kValueBudget = 128ull * 1024 * 1024;

constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;
constexpr std::uint16_t kInteropPointer = 0xA005;
constexpr std::uint16_t kSubIfdsPointer = 330;
// Type code of a pointer stored with the dedicated IFD type.
constexpr std::uint16_t kTypeIfd = 13;

// Gives the bytes per element, with 0 marking a type code that decode keeps as an unknown value.
// Type 13 has a size here, but decode treats it as unknown too.
std::uint64_t type_size(std::uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 0;
    }
}

// Meant for one run per instance: the visited set, directory counter and spent budget accumulate
// and are not reset. The source is held by reference and must outlive the parser.
class Parser {
  public:
    // The limits are copied, and a null pointer selects the defaults of TiffLimits. Whether a
    // pointer was given also decides how a truncated entry table is treated, which is why
    // m_partial is kept apart from the values.
    Parser(TiffSource& source, bool sub_ifds, const TiffLimits* limits)
        : m_src(source),
          m_sub_ifds(sub_ifds),
          m_limits(limits ? *limits : TiffLimits{}),
          m_partial(limits != nullptr) {}

    // The byte order must be settled before the first u32 call, because the IFD0 offset in bytes 4
    // to 7 is already stored in that order. An IFD0 offset of 0 skips the loop and gives a result
    // without fields, not an error.
    base::Result<ExifData> run() {
        if (m_src.size() < 8) return base::Error("TIFF header is truncated");
        std::array<std::uint8_t, 8> head{};
        if (auto r = m_src.read(0, head); !r.ok()) return std::move(r).error();
        if (head[0] == 'I' && head[1] == 'I' && head[2] == 0x2A && head[3] == 0) {
            m_little = true;
        } else if (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 0x2A) {
            m_little = false;
        } else {
            return base::Error("invalid TIFF byte order mark");
        }
        ExifData data;
        data.byte_order = m_little ? ByteOrder::Little : ByteOrder::Big;

        std::uint64_t offset = u32(head.data() + 4);
        for (std::uint16_t index = 0; offset != 0 && index < kMaxChainedIfds; ++index) {
            // The set also holds offsets reached through pointer entries, so a chain link to an
            // IFD already read as a child ends the chain as well.
            if (!m_visited.insert(offset).second) break;  // a loop back to a read IFD
            auto next = parse_ifd(offset, ExifGroup::Tiff, index, data.fields);
            if (!next.ok()) {
                // Without a readable IFD0 there is no EXIF; a damaged later IFD ends the chain.
                if (index == 0) return std::move(next).error();
                break;
            }
            offset = *next;
        }
        return data;
    }

  private:
    std::uint16_t u16(const std::uint8_t* p) const {
        return m_little ? load_le16(p) : load_be16(p);
    }
    std::uint32_t u32(const std::uint8_t* p) const {
        return m_little ? load_le32(p) : load_be32(p);
    }
    std::uint64_t u64(const std::uint8_t* p) const {
        return m_little ? load_le64(p) : load_be64(p);
    }

    // Subtracting after the first test avoids the overflow that offset + length could have. With
    // size 100 and offset 90, a length of 10 passes and 11 fails; offset 100 passes only with
    // length 0.
    bool in_range(std::uint64_t offset, std::uint64_t length) const {
        return offset <= m_src.size() && length <= m_src.size() - offset;
    }

    // Reads one IFD and returns the offset of the next IFD of its chain (0 for none).
    base::Result<std::uint64_t> parse_ifd(std::uint64_t offset, ExifGroup group, std::uint16_t ifd,
                                          std::vector<ExifField>& out) {
        // All failing returns of this method come before the entry loop, so an IFD that fails adds
        // no fields to out.
        if (!in_range(offset, 2))
            return base::Error::format("IFD offset {} is outside the data", offset);
        if (m_directories >= m_limits.max_directories)
            return base::Error::format("IFD at offset {} is past the IFD limit", offset);
        // The number is taken before the table is read, so an IFD that then fails still uses one
        // up and counts towards the limit. Directory numbers can therefore have gaps.
        const std::uint32_t directory = m_directories++;
        std::array<std::uint8_t, 2> count_bytes{};
        TAVO_TRY_VOID(m_src.read(offset, count_bytes));
        const std::uint64_t count = u16(count_bytes.data());
        std::uint64_t examined = std::min<std::uint64_t>(count, m_limits.max_entries);
        // Entries are 12 bytes each, after a 2-byte count. In partial mode only the whole entries
        // that fit are kept: with 100 bytes, an IFD at 70 and 5 entries to examine, 60 bytes are
        // needed but 28 remain, so 28 / 12 gives 2 entries.
        if (!in_range(offset + 2, examined * 12)) {
            if (!m_partial) return base::Error::format("IFD at offset {} is truncated", offset);
            examined = (m_src.size() - offset - 2) / 12;
        }
        std::vector<std::uint8_t> table(static_cast<std::size_t>(examined * 12));
        TAVO_TRY_VOID(m_src.read(offset + 2, table));

        std::uint64_t next = 0;
        // The link follows the declared entries, not the examined ones, so the entry cap does not
        // move it. For an IFD at 8 with 3 entries it lies at 8 + 2 + 36 = 46. If it falls outside
        // the data, next stays 0 and the chain ends here.
        if (in_range(offset + 2 + count * 12, 4)) {
            std::array<std::uint8_t, 4> next_bytes{};
            TAVO_TRY_VOID(m_src.read(offset + 2 + count * 12, next_bytes));
            next = u32(next_bytes.data());
        }

        for (std::uint64_t i = 0; i < examined; ++i) {
            const std::uint8_t* entry = table.data() + i * 12;
            const std::uint16_t tag = u16(entry);
            const std::uint16_t type = u16(entry + 2);
            const std::uint32_t n = u32(entry + 4);
            // The last four bytes hold either the value itself or the offset of the value, so they
            // stay raw until the type and count are known.
            const std::uint8_t* word = entry + 8;

            // A pointer entry never becomes a field, even when its target cannot be read. The
            // fields of the child take its place in the output, ahead of those from later entries.
            if (const auto child = child_group(group, tag)) {
                parse_child(*child, type, n, word, ifd, out);
                continue;
            }
            // Without m_sub_ifds, or outside IFD0, this tag falls through to decode and is kept as
            // an ordinary field.
            if (m_sub_ifds && group == ExifGroup::Tiff && ifd == 0 && tag == kSubIfdsPointer) {
                parse_sub_ifds(type, n, word, out);
                continue;
            }
            auto value = decode(type, n, word);
            if (!value) continue;  // lies outside the data: the field is left out
            out.push_back(ExifField{tag, group, ifd, std::move(*value), directory});
        }
        return next;
    }

    // Allowing each pointer only in its parent group bounds the recursion: the deepest path is
    // Tiff, Exif, Interop. IFDs in the SubIfd group match nothing here, so pointer tags inside
    // them are kept as plain fields.
    static std::optional<ExifGroup> child_group(ExifGroup group, std::uint16_t tag) {
        if (group == ExifGroup::Tiff && tag == kExifPointer) return ExifGroup::Exif;
        if (group == ExifGroup::Tiff && tag == kGpsPointer) return ExifGroup::Gps;
        if (group == ExifGroup::Exif && tag == kInteropPointer) return ExifGroup::Interop;
        return std::nullopt;
    }

    void parse_child(ExifGroup group, std::uint16_t type, std::uint32_t count,
                     const std::uint8_t* word, std::uint16_t ifd, std::vector<ExifField>& out) {
        std::uint64_t offset;
        if ((type == 4 || type == kTypeIfd) && count >= 1) {
            offset = u32(word);
        } else if (type == 3 && count >= 1) {
            // A short occupies the first two bytes of the word in either byte order, so reading
            // all four would give a wrong offset in big-endian data.
            offset = u16(word);
        } else {
            return;  // not a usable pointer
        }
        // The offset is recorded before parsing, so a child that points back to an ancestor stops
        // here, and a damaged IFD is not tried again through another pointer.
        if (offset == 0 || !m_visited.insert(offset).second) return;
        // A damaged sub-IFD loses only its own fields.
        std::vector<ExifField> fields;
        if (parse_ifd(offset, group, ifd, fields).ok()) {
            std::move(fields.begin(), fields.end(), std::back_inserter(out));
        }
    }

    void parse_sub_ifds(std::uint16_t type, std::uint32_t count, const std::uint8_t* word,
                        std::vector<ExifField>& out) {
        if ((type != 4 && type != kTypeIfd) || count == 0) return;
        const std::uint32_t n = std::min(count, m_limits.max_sub_ifds);
        std::vector<std::uint8_t> offsets(std::size_t{n} * 4);
        if (count == 1) {
            std::copy(word, word + 4, offsets.begin());
        } else {
            // Two or more offsets do not fit in the word, so it points to an array of them. Only
            // the first n are range-checked and read, and these bytes are not charged to the value
            // budget.
            const std::uint64_t at = u32(word);
            if (!in_range(at, std::uint64_t{n} * 4) || !m_src.read(at, offsets).ok()) return;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t offset = u32(offsets.data() + i * 4);
            if (offset == 0 || !m_visited.insert(offset).second) continue;
            std::vector<ExifField> fields;
            // Every SubIFD reports IFD index 0, so the directory number is what tells the fields
            // of two of them apart.
            if (parse_ifd(offset, ExifGroup::SubIfd, 0, fields).ok()) {
                std::move(fields.begin(), fields.end(), std::back_inserter(out));
            }
        }
    }

    // Returns nullopt for a value that cannot be fetched, which makes parse_ifd skip that entry.
    // An unrecognised type still gives a field, holding its type, count and raw word.
    std::optional<ExifValue> decode(std::uint16_t type, std::uint32_t count,
                                    const std::uint8_t* word) {
        const std::uint64_t size = type_size(type);
        if (size == 0 || type == kTypeIfd) {
            return ExifValue::unknown(UnknownValue{type, count, u32(word)});
        }
        // The product is formed in 64 bits: a 32-bit count times 8 stays below 2^35 and cannot
        // wrap.
        const std::uint64_t total = size * count;
        std::vector<std::uint8_t> raw;
        // Up to four bytes are stored in the entry itself. Two shorts take 4 bytes and are inline,
        // while three take 6 and are read from an offset. A count of 0 gives an empty inline
        // value.
        if (total <= 4) {
            raw.assign(word, word + total);
        } else {
            const std::uint64_t offset = u32(word);
            // The subtraction cannot wrap, because m_spent only grows by totals that passed this
            // test and so never exceeds the budget. The range test comes first, so a huge count is
            // rejected before anything is allocated.
            if (!in_range(offset, total) || total > kValueBudget - m_spent) return std::nullopt;
            m_spent += total;
            raw.resize(static_cast<std::size_t>(total));
            if (!m_src.read(offset, raw).ok()) return std::nullopt;
        }
        return to_value(type, count, raw);
    }

    // Expects raw to hold exactly count elements of the size given by type_size, since the loaders
    // do no bounds checks of their own. Byte and undefined values take over the buffer, and the
    // others are rebuilt in host byte order.
    ExifValue to_value(std::uint16_t type, std::uint32_t count,
                       std::vector<std::uint8_t> raw) const {
        const std::uint8_t* p = raw.data();
        switch (type) {
            case 1:
                return ExifValue::byte(std::move(raw));
            case 2:
                return ExifValue::ascii(split_ascii(raw));
            case 3:
                return ExifValue::short_(collect<std::uint16_t>(
                    count, 2, [&](const std::uint8_t* q) { return u16(q); }, p));
            case 4:
                return ExifValue::long_(collect<std::uint32_t>(
                    count, 4, [&](const std::uint8_t* q) { return u32(q); }, p));
            case 5:
                return ExifValue::rational(collect<URational>(
                    count, 8, [&](const std::uint8_t* q) { return URational{u32(q), u32(q + 4)}; },
                    p));
            case 6:
                return ExifValue::sbyte(collect<std::int8_t>(
                    count, 1, [](const std::uint8_t* q) { return static_cast<std::int8_t>(*q); },
                    p));
            case 7:
                return ExifValue::undefined(std::move(raw));
            case 8:
                return ExifValue::sshort(collect<std::int16_t>(
                    count, 2,
                    [&](const std::uint8_t* q) { return static_cast<std::int16_t>(u16(q)); }, p));
            case 9:
                // Signed integers and floats are loaded as unsigned words first, so that the byte
                // order is handled in one place, and then reinterpreted bit for bit.
                return ExifValue::slong(collect<std::int32_t>(
                    count, 4,
                    [&](const std::uint8_t* q) { return static_cast<std::int32_t>(u32(q)); }, p));
            case 10:
                return ExifValue::srational(collect<SRational>(
                    count, 8,
                    [&](const std::uint8_t* q) {
                        return SRational{static_cast<std::int32_t>(u32(q)),
                                         static_cast<std::int32_t>(u32(q + 4))};
                    },
                    p));
            case 11:
                return ExifValue::float_(collect<float>(
                    count, 4, [&](const std::uint8_t* q) { return std::bit_cast<float>(u32(q)); },
                    p));
            case 12:
                return ExifValue::double_(collect<double>(
                    count, 8, [&](const std::uint8_t* q) { return std::bit_cast<double>(u64(q)); },
                    p));
            // Not reached from decode, which answers unknown types before any bytes are collected.
            default:
                return ExifValue::unknown(UnknownValue{type, count, 0});
        }
    }

    // The step is the element width in the file, passed separately because it need not equal
    // sizeof(T). The caller guarantees count * step readable bytes at p.
    template <typename T, typename F>
    static std::vector<T> collect(std::uint32_t count, std::size_t step, F&& load,
                                  const std::uint8_t* p) {
        std::vector<T> out;
        out.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) out.push_back(load(p + i * step));
        return out;
    }

    TiffSource& m_src;
    bool m_sub_ifds = false;
    TiffLimits m_limits;
    bool m_partial = false;
    std::uint32_t m_directories = 0;
    bool m_little = true;
    // Offsets of all IFDs attempted so far, from the chain and from pointers alike.
    std::set<std::uint64_t> m_visited;
    // Bytes of out-of-line values charged so far. The charge is made before the read, so a failed
    // read still counts.
    std::uint64_t m_spent = 0;
};

}  // namespace

base::Result<void> BufferSource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > m_bytes.size() || out.size() > m_bytes.size() - offset) {
        return base::Error("read outside the TIFF data");
    }
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), m_bytes.data() + offset, out.size());
    return {};
}

base::Result<void> StreamSource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > m_size || out.size() > m_size - offset)
        return base::Error("read outside the TIFF data");
    // Seeks on every call, so reads may come in any order and do not depend on where the shared
    // reader was left. Offsets count from the byte-order mark, hence the added base.
    if (auto r = m_reader.seek(m_base + offset); !r.ok()) return r.error().to_error();
    if (auto r = m_reader.read_exact(out); !r.ok()) return r.error().to_error();
    return {};
}

base::Result<ExifData> parse_tiff_structure(TiffSource& source, bool sub_ifds,
                                            const TiffLimits* limits) {
    return Parser(source, sub_ifds, limits).run();
}

// The bytes "A", NUL, "B", NUL split into "A", "B" and an empty tail, which is dropped. "A", NUL,
// NUL keeps one empty piece after "A", text without a NUL is kept whole, and empty input gives no
// pieces.
std::vector<std::string> split_ascii(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> pieces;
    auto begin = bytes.begin();
    for (;;) {
        const auto nul = std::find(begin, bytes.end(), std::uint8_t{0});
        pieces.emplace_back(begin, nul);
        if (nul == bytes.end()) break;
        begin = nul + 1;
    }
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    return pieces;
}

}  // namespace tavo::exif::detail
