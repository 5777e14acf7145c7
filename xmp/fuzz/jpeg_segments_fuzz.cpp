// Fuzz target: any bytes as a JPEG file whose XMP is read or replaced. The scan's bounded
// reader and the file check (a JPEG's packets, a TIFF's XMP tag, packets in other bytes) end
// with a packet, a reason or an error. The segment walk must
// end with a layout that tiles the file up to its first scan, or an error; an extended packet
// is put together whole or not at all; and the file is rewritten with its own packet (or a
// new one when it has none) so that every other segment and the image data stay byte for byte, and
// the packet read back from the new file is the text that was written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz/scratch_dir.hpp"
#include "xmp/file_io.hpp"
#include "xmp/jpeg_xmp.hpp"
#include "xmp/packet.hpp"

namespace {

using namespace tavo::xmp;
using namespace tavo::xmp::jpeg;

constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::size_t kGuidSize = 32;
constexpr std::string_view kRatingPacket =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/></rdf:RDF></x:xmpmeta>";

std::string_view payload(std::string_view bytes, const Segment& s) {
    return bytes.substr(s.payload, s.payload_size);
}

bool is_standard(std::string_view bytes, const Segment& s) {
    return s.marker == kApp1 && payload(bytes, s).starts_with(kStandardSignature);
}

bool is_extended(std::string_view bytes, const Segment& s) {
    return s.marker == kApp1 && s.payload_size >= kExtendedSignature.size() + kGuidSize + 8 &&
           payload(bytes, s).starts_with(kExtendedSignature);
}

std::string_view guid_of(std::string_view bytes, const Segment& s) {
    return payload(bytes, s).substr(kExtendedSignature.size(), kGuidSize);
}

std::uint32_t declared_length(std::string_view bytes, const Segment& s) {
    const auto p = payload(bytes, s).substr(kExtendedSignature.size() + kGuidSize, 4);
    std::uint32_t v = 0;
    for (char c : p) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

// The segments lie end to end from just after the start-of-image marker to the scan, each
// with its payload inside it.
void check_layout(std::string_view bytes, const Layout& layout) {
    std::size_t at = 2;
    for (const auto& s : layout.segments) {
        if (s.offset != at || s.size < 2 || s.offset + s.size > bytes.size()) std::abort();
        if (s.payload_size > 0 &&
            (s.payload < s.offset || s.payload + s.payload_size != s.offset + s.size))
            std::abort();
        at = s.offset + s.size;
    }
    if (layout.scan_start != at || layout.scan_start + 2 > bytes.size()) std::abort();
}

void check_extended(std::string_view bytes, const Layout& layout) {
    for (const auto& s : layout.segments) {
        if (!is_extended(bytes, s)) continue;
        const auto whole = extended_packet(bytes, layout, guid_of(bytes, s));
        if (!whole.empty() && whole.size() != declared_length(bytes, s)) std::abort();
    }
}

void check_rewrite(std::string_view bytes, const Layout& layout, std::string_view text) {
    auto packet = XmpPacket::try_from_str(text);
    if (!packet.ok()) return;
    auto rewritten = replace_xmp(bytes, *packet);
    if (!rewritten.ok()) return;
    // A file kept as it is for the offsets after its packet keeps every byte.
    if (rewritten->kept_because) {
        if (!rewritten->bytes.empty()) std::abort();
        return;
    }
    const std::string_view out = rewritten->bytes;

    auto again = walk_segments(out);
    if (!again.ok()) std::abort();
    check_layout(out, *again);
    if (out.substr(again->scan_start) != bytes.substr(layout.scan_start)) std::abort();

    // The written standard packet is the one read back.
    const auto written = standard_packet(out, *again);
    if (written.empty() || !XmpPacket::try_from_str(written).ok()) std::abort();
    // Either in the old packet's bytes, every other byte where it was, or laid out afresh.
    const auto old = standard_packet(bytes, layout);
    const bool in_place =
        !old.empty() && out.size() == bytes.size() && written.size() == old.size() &&
        out.substr(0, written.data() - out.data()) == bytes.substr(0, old.data() - bytes.data()) &&
        out.substr(written.data() - out.data() + written.size()) ==
            bytes.substr(old.data() - bytes.data() + old.size());
    if (in_place) return;
    auto expected = packet->serialize(0x40, 2048, "\n", " ", 0);
    if (expected.ok() && expected->size() <= kMaxStandardPacket && written != *expected)
        std::abort();

    // Every segment but the replaced packet (and the extended portions written with it)
    // is kept, in order.
    bool had_extended = false;
    for (const auto& s : layout.segments) had_extended = had_extended || is_extended(bytes, s);
    std::vector<std::string_view> before;
    bool skipped = false;
    for (const auto& s : layout.segments) {
        if (!skipped && is_standard(bytes, s)) {
            skipped = true;
            continue;
        }
        before.push_back(bytes.substr(s.offset, s.size));
    }
    std::vector<std::string_view> after;
    bool seen_new = false;
    bool in_new = false;
    for (const auto& s : again->segments) {
        if (!seen_new && is_standard(out, s)) {
            seen_new = true;
            in_new = true;
            continue;
        }
        if (in_new && !had_extended && is_extended(out, s)) continue;
        in_new = false;
        after.push_back(out.substr(s.offset, s.size));
    }
    if (before != after) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The scan's reader and the file check before another toolkit reads the file end with a
    // packet, a reason or an error.
    {
        const auto path = tavo::base::fuzz::scratch_dir() / "photo.jpg";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        auto scanned = read_scan_xmp(path);
        if (scanned.ok() && scanned->packet && scanned->not_read && scanned->not_read->empty())
            std::abort();
        (void)file_io::check_file_xmp_bounds(path);
    }
    auto layout = walk_segments(bytes);
    if (!layout.ok()) {
        if (layout.error().message().empty()) std::abort();
        return 0;
    }
    check_layout(bytes, *layout);
    check_extended(bytes, *layout);
    // A file without a packet gets a new one, as a first rating does.
    const auto text = standard_packet(bytes, *layout);
    check_rewrite(bytes, *layout, text.empty() ? kRatingPacket : text);
    return 0;
}
