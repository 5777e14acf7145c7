/*
 * Parses box headers from a ByteReader and steps over sibling boxes until the wanted one turns up.
 * The reader's position is the shared state: once read_box_header returns, it sits at the first
 * payload byte. find_box relies on that to skip from one header to the next, and to leave a match
 * ready for reading or for a nested search.
 */
#include "exif/boxes.hpp"

#include "exif/bytes.hpp"

namespace tavo::exif {

std::uint64_t BoxHeader::header_length() const {
    return 8 + (large_size ? 8 : 0) + (uuid ? 16 : 0);
}

std::optional<std::uint64_t> BoxHeader::payload_length() const {
    if (size == 0) return std::nullopt;
    const std::uint64_t total = large_size ? *large_size : size;
    return total - header_length();  // read_box_header refused totals below the header
}

IoResult<BoxHeader> read_box_header(ByteReader& reader) {
    std::array<std::uint8_t, 8> head{};
    if (auto r = reader.read_exact(head); !r.ok()) return std::move(r).error();
    BoxHeader box;
    box.size = load_be32(head.data());
    std::copy(head.begin() + 4, head.end(), box.type.begin());
    if (box.size == 1) {
        std::array<std::uint8_t, 8> large{};
        if (auto r = reader.read_exact(large); !r.ok()) return std::move(r).error();
        box.large_size = load_be64(large.data());
    }
    if (box.type == fourcc("uuid")) {
        BoxUuid id{};
        if (auto r = reader.read_exact(id); !r.ok()) return std::move(r).error();
        box.uuid = id;
    }
    // A size of 0 is exempt because it means unbounded. A uuid box declaring 20 fails here, since
    // its header alone takes 8 + 16 = 24.
    const std::uint64_t total = box.large_size ? *box.large_size : box.size;
    if (box.size != 0 && total < box.header_length()) {
        return IoError::other("Box size was less than header size");
    }
    return box;
}

IoResult<std::optional<BoxHeader>> find_box(ByteReader& reader, const FourCc& type,
                                            const std::optional<BoxUuid>& uuid,
                                            std::optional<std::uint64_t> end) {
    for (;;) {
        // Tested before reading, so that a box lying behind the parent is not taken for one of its
        // children.
        if (end && reader.position() >= *end) return std::optional<BoxHeader>{};
        auto header = read_box_header(reader);
        if (!header.ok()) return std::move(header).error();
        if (header->type == type && header->uuid == uuid) return std::optional<BoxHeader>(*header);
        const auto payload = header->payload_length();
        if (!payload) return std::optional<BoxHeader>{};
        if (auto r = reader.skip(*payload); !r.ok()) return std::move(r).error();
    }
}

}  // namespace tavo::exif
