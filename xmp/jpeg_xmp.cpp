#include "xmp/jpeg_xmp.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "base/file_read.hpp"
#include "base/log.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/toolkit.hpp"
#include "xmp/toolkit_internal.hpp"

namespace tavo::xmp::jpeg {

namespace {

constexpr const char* kNoteNs = "http://ns.adobe.com/xmp/note/";
constexpr const char* kPhotoshopNs = "http://ns.adobe.com/photoshop/1.0/";
constexpr std::uint8_t kApp0 = 0xE0;
constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::size_t kGuidSize = 32;
constexpr std::size_t kExtendedHeader = kExtendedSignature.size() + kGuidSize + 8;

std::uint32_t be32(std::string_view s, std::size_t at) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void put_be16(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put_be32(std::string& out, std::size_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string_view payload_of(std::string_view bytes, const Segment& s) {
    return bytes.substr(s.payload, s.payload_size);
}

bool is_standard_xmp(std::string_view bytes, const Segment& s) {
    return s.marker == kApp1 && payload_of(bytes, s).starts_with(kStandardSignature);
}

bool is_extended_xmp(std::string_view bytes, const Segment& s) {
    return s.marker == kApp1 && s.payload_size >= kExtendedHeader &&
           payload_of(bytes, s).starts_with(kExtendedSignature);
}

std::string_view extended_guid(std::string_view bytes, const Segment& s) {
    return payload_of(bytes, s).substr(kExtendedSignature.size(), kGuidSize);
}

// The standard packet keeps the form the toolkit gives it inside a JPEG: compact RDF in a
// packet wrapper with room to grow, without the room when that no longer fits.
base::Result<std::string> serialize_standard(const XmpPacket& packet) {
    TAVO_TRY(auto padded, packet.serialize(0x40, 2048, "\n", " ", 0));
    if (padded.size() <= kMaxStandardPacket) return padded;
    return packet.serialize(0x40, 0, "\n", " ", 0);
}

base::Result<std::string> serialize_extended(const XmpPacket& packet) {
    return packet.serialize(0x50, 0, "\n", " ", 0);
}

std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

struct TopProperty {
    std::string ns;
    std::string path;  // with its prefix
    std::string name;  // without it
    std::size_t weight = 0;
};

base::Result<std::vector<PropertyItem>> subtree(const XmpPacket& packet, const TopProperty& p) {
    return packet.iterate(p.ns.c_str(), p.path.c_str());
}

base::Result<std::vector<TopProperty>> top_properties(const XmpPacket& packet) {
    std::vector<TopProperty> out;
    TAVO_TRY(auto schemas, packet.iterate(nullptr, nullptr, iterate_just_children));
    for (const auto& schema : schemas) {
        if (!(schema.options & prop::schema_node) || schema.schema.empty()) continue;
        TAVO_TRY(auto items, packet.iterate(schema.schema.c_str(), nullptr, iterate_just_children));
        for (const auto& item : items) {
            if (item.path.empty() || (item.options & prop::schema_node)) continue;
            auto colon = item.path.find(':');
            TopProperty p{item.schema, item.path,
                          colon == std::string::npos ? item.path : item.path.substr(colon + 1)};
            TAVO_TRY(auto tree, subtree(packet, p));
            for (const auto& node : tree) p.weight += node.path.size() + node.value.size() + 16;
            out.push_back(std::move(p));
        }
    }
    return out;
}

// What replaces the file's XMP segments.
struct NewXmp {
    std::string standard;
    std::string extended;  // empty when none is written
    std::string guid;
};

// Splits a packet too large for one segment: whole top-level properties move to the
// extended packet, Camera Raw settings and the Photoshop history first, then the largest,
// until the rest fits.
base::Result<NewXmp> split(const XmpPacket& packet) {
    TAVO_TRY(auto standard, packet.clone());
    TAVO_TRY_VOID(standard.delete_property(kNoteNs, "HasExtendedXMP"));
    TAVO_TRY(auto text, serialize_standard(standard));
    if (text.size() <= kMaxStandardPacket) return NewXmp{std::move(text), {}, {}};

    TAVO_TRY(auto candidates, top_properties(standard));
    auto rank = [](const TopProperty& p) {
        if (p.ns == ns::crs || p.ns == ns::crss) return 0;
        if (p.ns == kPhotoshopNs && p.name == "History") return 1;
        return 2;
    };
    std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return a.weight > b.weight;
    });
    std::set<std::pair<std::string, std::string>> moved;
    const std::string placeholder(kGuidSize, '0');
    bool fits = false;
    for (const auto& p : candidates) {
        TAVO_TRY_VOID(standard.delete_property(p.ns.c_str(), p.name));
        moved.emplace(p.ns, p.path);
        TAVO_TRY_VOID(standard.set_text(kNoteNs, "HasExtendedXMP", placeholder));
        TAVO_TRY(auto attempt, serialize_standard(standard));
        if (attempt.size() <= kMaxStandardPacket) {
            fits = true;
            break;
        }
    }
    if (!fits) return base::Error("XMP packet is too large for a JPEG file");

    TAVO_TRY(auto extended, packet.clone());
    TAVO_TRY(auto all, top_properties(extended));
    for (const auto& p : all) {
        if (!moved.contains({p.ns, p.path}))
            TAVO_TRY_VOID(extended.delete_property(p.ns.c_str(), p.name));
    }
    NewXmp out;
    TAVO_TRY(out.extended, serialize_extended(extended));
    out.guid = md5_hex(out.extended);
    TAVO_TRY_VOID(standard.set_text(kNoteNs, "HasExtendedXMP", out.guid));
    TAVO_TRY(out.standard, serialize_standard(standard));
    return out;
}

// The new XMP for the file. The packet given is what the file's standard packet now holds
// (the toolkit reads JPEG files without their extended XMP); a reference it keeps to the
// file's extended packet stays valid, since those segments are kept as they are. Only a
// packet too large for one segment is laid out afresh, and only when the file has no
// extended packet of its own that the new one would have to absorb.
base::Result<NewXmp> plan(std::string_view bytes, const Layout& layout, const XmpPacket& packet) {
    TAVO_TRY(auto text, serialize_standard(packet));
    if (text.size() <= kMaxStandardPacket) return NewXmp{std::move(text), {}, {}};
    for (const auto& s : layout.segments) {
        if (is_extended_xmp(bytes, s))
            return base::Error("XMP packet is too large for a JPEG file with extended XMP");
    }
    return split(packet);
}

void append_segment(std::string& out, std::string_view signature, std::string_view body,
                    std::string_view extra = {}) {
    out.push_back(static_cast<char>(0xFF));
    out.push_back(static_cast<char>(kApp1));
    put_be16(out, 2 + signature.size() + extra.size() + body.size());
    out.append(signature);
    out.append(extra);
    out.append(body);
}

void append_new_xmp(std::string& out, const NewXmp& xmp) {
    append_segment(out, kStandardSignature, xmp.standard);
    for (std::size_t at = 0; at < xmp.extended.size(); at += kMaxExtendedPortion) {
        std::string header = xmp.guid;
        put_be32(header, xmp.extended.size());
        put_be32(header, at);
        append_segment(out, kExtendedSignature,
                       std::string_view(xmp.extended).substr(at, kMaxExtendedPortion), header);
    }
}

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Error::format("Could not open {}", path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::Error::format("Could not read {}", path.string());
    return bytes;
}

}  // namespace

base::Result<Layout> walk_segments(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    if (bytes.size() < 2 || byte(0) != 0xFF || byte(1) != 0xD8)
        return base::Error("Not a JPEG file");
    Layout layout;
    std::size_t pos = 2;
    while (true) {
        if (pos >= bytes.size()) return base::Error("JPEG file has no image scan");
        if (byte(pos) != 0xFF) return base::Error::format("Bad JPEG marker at offset {}", pos);
        const std::size_t start = pos;
        while (pos < bytes.size() && byte(pos) == 0xFF) ++pos;
        if (pos >= bytes.size()) return base::Error("JPEG file has no image scan");
        const std::uint8_t marker = byte(pos++);
        if (marker == 0x00 || marker == 0xD8)
            return base::Error::format("Bad JPEG marker at offset {}", start);
        if (marker == 0xDA || marker == 0xD9) {
            layout.scan_start = start;
            return layout;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            layout.segments.push_back({marker, start, pos - start, pos, 0});
            continue;
        }
        if (bytes.size() - pos < 2)
            return base::Error::format("JPEG segment at offset {} is cut off", start);
        const std::size_t length = (std::size_t{byte(pos)} << 8) | byte(pos + 1);
        if (length < 2 || length > bytes.size() - pos)
            return base::Error::format("JPEG segment at offset {} is cut off", start);
        layout.segments.push_back({marker, start, pos + length - start, pos + 2, length - 2});
        pos += length;
    }
}

std::string_view standard_packet(std::string_view bytes, const Layout& layout) {
    for (const auto& s : layout.segments) {
        if (is_standard_xmp(bytes, s))
            return payload_of(bytes, s).substr(kStandardSignature.size());
    }
    return {};
}

std::string extended_packet(std::string_view bytes, const Layout& layout, std::string_view guid) {
    std::optional<std::size_t> full;
    std::string out;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for (const auto& s : layout.segments) {
        if (!is_extended_xmp(bytes, s) || extended_guid(bytes, s) != guid) continue;
        auto payload = payload_of(bytes, s);
        const std::size_t length = be32(payload, kExtendedSignature.size() + kGuidSize);
        const std::size_t offset = be32(payload, kExtendedSignature.size() + kGuidSize + 4);
        auto portion = payload.substr(kExtendedHeader);
        if (full && *full != length) return {};
        if (!full) {
            // A declared length the file cannot hold is not believed.
            if (length > bytes.size()) return {};
            full = length;
            out.assign(length, '\0');
        }
        if (offset > length || portion.size() > length - offset) return {};
        std::copy(portion.begin(), portion.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(offset));
        pieces.emplace_back(offset, portion.size());
    }
    if (!full) return {};
    std::sort(pieces.begin(), pieces.end());
    std::size_t covered = 0;
    for (const auto& [offset, size] : pieces) {
        if (offset != covered) return {};
        covered += size;
    }
    if (covered != *full) return {};
    return out;
}

namespace {

constexpr std::uint8_t kApp2 = 0xE2;
constexpr std::string_view kMpfSignature{"MPF\0", 4};

bool is_mpf(std::string_view bytes, const Segment& s) {
    return s.marker == kApp2 && payload_of(bytes, s).starts_with(kMpfSignature);
}

// Where the primary image ends: just past its end-of-image marker, found by walking its scans
// and the segments between them. A file cut off inside its image data ends where its bytes
// do; none when a marker there is not one of a JPEG.
std::optional<std::size_t> primary_image_end(std::string_view bytes, const Layout& layout) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t pos = layout.scan_start;
    while (pos + 1 < bytes.size()) {
        if (byte(pos) != 0xFF) return std::nullopt;
        std::size_t m = pos + 1;
        while (m < bytes.size() && byte(m) == 0xFF) ++m;
        if (m >= bytes.size()) return bytes.size();
        const std::uint8_t marker = byte(m);
        if (marker == 0xD9) return m + 1;
        if (marker == 0x00 || marker == 0xD8 || marker == 0x01 ||
            (marker >= 0xD0 && marker <= 0xD7))
            return std::nullopt;
        if (bytes.size() - (m + 1) < 2) return bytes.size();
        const std::size_t length = (std::size_t{byte(m + 1)} << 8) | byte(m + 2);
        if (length < 2) return std::nullopt;
        pos = m + 1 + length;
        if (pos >= bytes.size()) return bytes.size();
        if (marker != 0xDA) continue;
        // Entropy-coded data: a 0xFF in it is followed by a stuffed zero or a restart marker.
        for (;;) {
            const void* ff = std::memchr(bytes.data() + pos, 0xFF, bytes.size() - pos);
            if (!ff) return bytes.size();
            pos = static_cast<std::size_t>(static_cast<const char*>(ff) - bytes.data());
            if (pos + 1 >= bytes.size()) return bytes.size();
            const std::uint8_t next = byte(pos + 1);
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                pos += 2;
            } else if (next == 0xFF) {
                ++pos;
            } else {
                break;
            }
        }
    }
    return bytes.size();
}

// The extents [start, end) in the file of the images after the first that the MPF segment
// at `s` lists; none when its index cannot be read.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> mpf_images(std::string_view bytes,
                                                                           const Segment& s) {
    const auto payload = payload_of(bytes, s);
    const std::size_t tiff = kMpfSignature.size();
    if (payload.size() < tiff + 8) return std::nullopt;
    const bool little = payload.substr(tiff, 2) == "II";
    if (!little && payload.substr(tiff, 2) != "MM") return std::nullopt;
    auto u16 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 2 > payload.size() - tiff) return std::nullopt;
        const auto a = static_cast<std::uint8_t>(payload[tiff + at]);
        const auto b = static_cast<std::uint8_t>(payload[tiff + at + 1]);
        return little ? (b << 8 | a) : (a << 8 | b);
    };
    auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        auto hi = u16(little ? at + 2 : at), lo = u16(little ? at : at + 2);
        if (!hi || !lo) return std::nullopt;
        return *hi << 16 | *lo;
    };
    const auto ifd = u32(4);
    if (!ifd) return std::nullopt;
    const auto count = u16(*ifd);
    if (!count) return std::nullopt;
    const std::size_t base = s.payload + tiff;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::size_t entry = *ifd + 2 + std::size_t{i} * 12;
        const auto tag = u16(entry);
        const auto length = u32(entry + 4);
        const auto where = u32(entry + 8);
        if (!tag || !length || !where) return std::nullopt;
        if (*tag != 0xB002) continue;
        std::vector<std::pair<std::size_t, std::size_t>> images;
        for (std::size_t k = 16; k + 16 <= *length; k += 16) {
            const auto size = u32(*where + k + 4);
            const auto offset = u32(*where + k + 8);
            if (!size || !offset) return std::nullopt;
            if (*size == 0) continue;
            images.emplace_back(base + *offset, base + *offset + *size);
        }
        return images;
    }
    return std::vector<std::pair<std::size_t, std::size_t>>();
}

// Why the file's segments may not grow at the segment at `at` (the segments before it keep
// their places, those after it move): an MPF index before it, whose offsets count from
// itself, would then point beside its images; bytes after the image that an MPF index
// after it does not account for whole (a trailer that may count from the file's start)
// would move. None when growing there moves nothing any offset points at.
std::optional<std::string> why_not_grow(std::string_view bytes, const Layout& layout,
                                        std::size_t at) {
    std::optional<std::size_t> mpf_after;
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        if (!is_mpf(bytes, layout.segments[i])) continue;
        if (i < at) return "its MPF index lies before the XMP segment";
        if (!mpf_after) mpf_after = i;
    }
    const auto end = primary_image_end(bytes, layout);
    if (!end) return "its image data cannot be walked to its end";
    if (*end >= bytes.size()) return std::nullopt;
    if (!mpf_after) return "it holds bytes after its image (a trailer whose offsets would move)";
    auto images = mpf_images(bytes, layout.segments[*mpf_after]);
    if (!images) return "its MPF index cannot be read";
    std::sort(images->begin(), images->end());
    std::size_t covered = *end;
    for (const auto& [first, last] : *images) {
        if (first != covered)
            return "it holds bytes after its image that its MPF index does not list";
        covered = last;
    }
    if (covered != bytes.size())
        return "it holds bytes after its image that its MPF index does not list";
    return std::nullopt;
}

// The new standard packet in exactly the old one's bytes, its padding taking up the
// difference; none when it does not fit.
std::optional<std::string> fit_in_place(const XmpPacket& packet, std::size_t size) {
    constexpr std::uint32_t kExactPacketLength = 0x200;
    auto text =
        packet.serialize(0x40 | kExactPacketLength, static_cast<std::uint32_t>(size), "\n", " ", 0);
    if (!text.ok() || text->size() != size) return std::nullopt;
    return std::move(*text);
}

}  // namespace

base::Result<Rewrite> replace_xmp(std::string_view bytes, const XmpPacket& packet) {
    base::log::Span span("replace_jpeg_xmp");
    TAVO_TRY(auto layout, walk_segments(bytes));

    std::optional<std::size_t> standard;
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        if (is_standard_xmp(bytes, layout.segments[i])) {
            standard = i;
            break;
        }
    }
    if (standard) {
        const auto& s = layout.segments[*standard];
        const std::size_t at = s.payload + kStandardSignature.size();
        const std::size_t size = s.payload_size - kStandardSignature.size();
        if (auto text = fit_in_place(packet, size)) {
            Rewrite out;
            out.bytes.reserve(bytes.size());
            out.bytes.append(bytes.substr(0, at));
            out.bytes.append(*text);
            out.bytes.append(bytes.substr(at + size));
            return out;
        }
    }

    // Without a packet of its own the file gets one after its leading JFIF and EXIF
    // segments, where readers look first.
    std::size_t insert_after = 0;  // number of leading segments to pass
    if (!standard) {
        while (insert_after < layout.segments.size() &&
               (layout.segments[insert_after].marker == kApp0 ||
                layout.segments[insert_after].marker == kApp1))
            ++insert_after;
    }
    const std::size_t grows_at = standard ? *standard : insert_after;
    if (auto why = why_not_grow(bytes, layout, grows_at)) {
        Rewrite out;
        out.kept_because = fmt::format("its XMP packet has no room for the change and {}", *why);
        return out;
    }
    TAVO_TRY(auto xmp, plan(bytes, layout, packet));

    Rewrite result;
    std::string& out = result.bytes;
    out.reserve(bytes.size() + xmp.standard.size() + xmp.extended.size() + 64);
    out.append(bytes.substr(0, 2));
    bool written = false;
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        if (!standard && !written && i == insert_after) {
            append_new_xmp(out, xmp);
            written = true;
        }
        const auto& s = layout.segments[i];
        if (standard && i == *standard) {
            append_new_xmp(out, xmp);
            written = true;
            continue;
        }
        out.append(bytes.substr(s.offset, s.size));
    }
    if (!written) append_new_xmp(out, xmp);
    out.append(bytes.substr(layout.scan_start));
    return result;
}

base::Result<std::optional<XmpPacket>> read_standard_xmp(const std::filesystem::path& path) {
    TAVO_TRY(auto bytes, read_whole_file(path));
    TAVO_TRY(auto layout, walk_segments(bytes));
    const auto text = standard_packet(bytes, layout);
    if (text.empty()) return std::optional<XmpPacket>();
    TAVO_TRY(auto packet, XmpPacket::try_from_str(text));
    return std::optional(std::move(packet));
}

namespace {

// The file's bytes from its start up to its first scan, read in reads four times larger
// each (a camera's header fits the first); past kMaxHeaderBytes the header is not read.
constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 20;

struct Header {
    std::string bytes;
    Layout layout;
};

// A photo file open for reading, known to be a regular file.
class OpenFile {
  public:
    static base::Result<OpenFile> open(const std::filesystem::path& path, int flags = 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
        if (fd < 0)
            return base::Error::format("Could not open {}: {}", path.string(),
                                       std::strerror(errno));
        OpenFile file(fd);
        if (::fstat(fd, &file.st_) != 0) return base::Error(std::strerror(errno));
        if (!S_ISREG(file.st_.st_mode))
            return base::Error::format("{} is not a regular file", path.string());
        return file;
    }
    OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), st_(other.st_) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile& operator=(OpenFile&&) = delete;
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    const struct stat& status() const { return st_; }

    // Reads on from the end of `bytes` until it holds `want` bytes or the file ends (what
    // the file holds now counts, not its size at the open); true at the file's end.
    base::Result<bool> read_up_to(std::string& bytes, std::size_t want) const {
        const std::size_t had = bytes.size();
        if (had >= want) return false;
        bytes.resize(want);
        TAVO_TRY(const std::size_t got, base::read_at(fd_, bytes.data() + had, want - had, had));
        bytes.resize(had + got);
        return had + got < want;
    }

  private:
    explicit OpenFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    struct stat st_{};
};

// None when the bytes are no JPEG header the walker takes.
base::Result<std::optional<Header>> read_header(const std::filesystem::path& path) {
    TAVO_TRY(const auto file, OpenFile::open(path));
    Header header;
    std::size_t want = std::size_t{64} << 10;
    for (;;) {
        TAVO_TRY(const bool at_end, file.read_up_to(header.bytes, want));
        auto layout = walk_segments(header.bytes);
        if (layout.ok()) {
            header.layout = std::move(*layout);
            return std::optional(std::move(header));
        }
        if (at_end || want >= kMaxHeaderBytes) return std::optional<Header>();
        want = std::min(want * 4, kMaxHeaderBytes);
    }
}

// Takes into `into` every top-level property of `from` that it lacks, as the toolkit's
// own JPEG reader does with an extended packet.
base::Result<void> take_missing_properties(XmpPacket& into, const XmpPacket& from) {
    TAVO_TRY(const auto nodes, from.iterate());
    constexpr std::uint32_t kForm = prop::is_struct | 0x1E00;
    std::set<std::pair<std::string, std::string>> taken;
    for (const auto& node : nodes) {
        if ((node.options & prop::schema_node) || node.path.empty()) continue;
        const auto top = node.path.substr(0, node.path.find_first_of("[/"));
        const std::pair key{node.schema, top};
        if (node.path == top) {
            if (into.exists(node.schema.c_str(), top)) continue;
            taken.insert(key);
        } else if (!taken.contains(key)) {
            continue;
        }
        const bool container = (node.options & (prop::is_struct | prop::is_array)) != 0;
        const std::uint32_t options =
            container ? node.options & kForm
                      : ((node.options & prop::is_qualifier) != 0 ? 0 : node.options & 0x2);
        TAVO_TRY_VOID(
            into.set_text(node.schema.c_str(), node.path, container ? "" : node.value, options));
    }
    return {};
}

}  // namespace

base::Result<ScannedXmp> read_scan_xmp(const std::filesystem::path& path) {
    base::log::Span span("read_jpeg_scan_xmp");
    TAVO_TRY(const auto read, read_header(path));
    ScannedXmp out;
    if (!read) return out;
    const auto& header = *read;
    const auto text = standard_packet(header.bytes, header.layout);
    if (text.empty()) return out;
    auto cost = detail::check_packet_before_parse(text, "XMP packet");
    if (!cost.ok()) {
        out.not_read = fmt::format("the XMP packet of {} is not read: {}", path.string(),
                                   cost.error().message());
        return out;
    }
    TAVO_TRY(auto packet, detail::parse_checked(text));
    const auto guid = packet.get_text(kNoteNs, "HasExtendedXMP");
    if (guid && guid->size() == kGuidSize) {
        const auto extended = extended_packet(header.bytes, header.layout, *guid);
        if (!extended.empty()) {
            auto both = detail::check_packet_before_parse(
                extended, "XMP packet with its extended packet", *cost);
            if (!both.ok()) {
                out.not_read = fmt::format("the extended XMP packet of {} is not read: {}",
                                           path.string(), both.error().message());
            } else if (auto parsed = detail::parse_checked(extended); parsed.ok()) {
                TAVO_TRY_VOID(take_missing_properties(packet, *parsed));
                TAVO_TRY_VOID(packet.delete_property(kNoteNs, "HasExtendedXMP"));
            } else {
                out.not_read = fmt::format("the extended XMP packet of {} is not read: {}",
                                           path.string(), parsed.error().message());
            }
        }
    }
    out.packet = std::move(packet);
    return out;
}

base::Result<std::optional<Kept>> write_xmp(const std::filesystem::path& path,
                                            const XmpPacket& packet) {
    base::log::Span span("write_jpeg_xmp");
    using Answer = std::optional<Kept>;
    // A link stays a link: the file it names is the photo, replaced in its own folder.
    std::error_code ec;
    auto target = path;
    if (std::filesystem::is_symlink(path, ec)) {
        target = std::filesystem::canonical(path, ec);
        if (ec)
            return base::Error::format("Could not follow the link {}: {}", path.string(),
                                       ec.message());
    }
    TAVO_TRY(const auto file, OpenFile::open(target, O_NOFOLLOW));
    const struct stat& st = file.status();
    // A rename over one name would leave the photo's other names with the old bytes.
    if (st.st_nlink > 1)
        return Answer(
            Kept{KeptBecause::HardLinks, fmt::format("it has {} hard links", st.st_nlink)});
    // A photo marked read-only (a camera's protect flag) is not rewritten, whoever may.
    if ((st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return Answer(Kept{KeptBecause::ReadOnly, "the file is read-only"});
    std::string bytes;
    auto read = file.read_up_to(bytes, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
    if (!read.ok())
        return std::move(read).error().context(fmt::format("Could not read {}", path.string()));
    auto updated = replace_xmp(bytes, packet);
    if (!updated.ok())
        return std::move(updated).error().context(
            fmt::format("Could not place XMP into {}", path.string()));
    if (updated->kept_because)
        return Answer(Kept{KeptBecause::NoRoom, std::move(*updated->kept_because)});
    if (updated->bytes == bytes) return Answer();
    TAVO_TRY_VOID(write_file_atomically(target, updated->bytes));
    return Answer();
}

}  // namespace tavo::xmp::jpeg
