#pragma once
// Boxes of the ISO base media file format (CR3, HEIF): reading one box header and
// finding a box among its siblings by skipping the payloads of the others.

#include <array>
#include <cstdint>
#include <optional>

#include "exif/io.hpp"

namespace tavo::exif {

using FourCc = std::array<std::uint8_t, 4>;
using BoxUuid = std::array<std::uint8_t, 16>;

constexpr FourCc fourcc(const char (&text)[5]) {
    return {static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
            static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])};
}

struct BoxHeader {
    std::uint32_t size = 0;  // 0: to the end of the file; 1: large_size holds it
    FourCc type{};
    std::optional<std::uint64_t> large_size;
    std::optional<BoxUuid> uuid;  // only for boxes of type "uuid"

    // 8, plus 8 for a 64-bit size, plus 16 for a uuid box.
    [[nodiscard]] std::uint64_t header_length() const;
    // The box size less its header; none for a box that runs to the end of the file.
    [[nodiscard]] std::optional<std::uint64_t> payload_length() const;
};

// Reads one header at the current position. A declared size smaller than the header
// itself fails with "Box size was less than header size".
IoResult<BoxHeader> read_box_header(ByteReader& reader);

// From the current position, the first box of `type` (and, when given, of `uuid`; when
// not given, the box must carry no uuid), with the reader left at the start of its
// payload. Stops, not found, at `end` (the end of the parent's payload) or at a box that
// runs to the end of the file.
IoResult<std::optional<BoxHeader>> find_box(ByteReader& reader, const FourCc& type,
                                            const std::optional<BoxUuid>& uuid,
                                            std::optional<std::uint64_t> end);

}  // namespace tavo::exif
