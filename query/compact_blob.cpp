/*
 * Writer appends fields to a growing buffer, and Reader takes them back by moving a position
 * through the bytes. Nothing in the bytes names a field, so reads must follow the order of the
 * writes. After an error the position may already have moved, so decoding should stop there.
 */
#include "query/compact_blob.hpp"

#include <bit>

namespace tavo::query::compact {
namespace {

base::Error truncated() { return base::Error("unexpected end of blob"); }

}  // namespace

// Low seven bits go first, with the high bit set while more follow: 300 becomes 0xac 0x02, and 0
// is a single zero byte.
Writer& Writer::varint(std::uint64_t value) {
    while (value >= 0x80) {
        bytes_.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return *this;
}

Writer& Writer::f32(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift <= 24; shift += 8)
        bytes_.push_back(static_cast<std::uint8_t>(bits >> shift));
    return *this;
}

Writer& Writer::option(bool present) {
    bytes_.push_back(present ? 1 : 0);
    return *this;
}

Writer& Writer::uuid(const base::Uuid& id) {
    varint(base::Uuid::size());
    bytes_.insert(bytes_.end(), id.bytes().begin(), id.bytes().end());
    return *this;
}

base::Result<std::uint64_t> Reader::varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
        if (at_ >= bytes_.size()) return truncated();
        const std::uint8_t byte = bytes_[at_++];
        const std::uint64_t group = byte & 0x7f;
        // The tenth byte holds bit 63 alone: anything more does not fit in 64 bits.
        if (i == kMaxVarintBytes - 1 && group > 1) {
            return base::Error("varint overflows 64 bits");
        }
        // The group is already 64 bits wide, so a shift of up to 63 keeps its bits: 0xac 0x02
        // gives 44 + (2 << 7) = 300.
        value |= group << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return base::Error("varint longer than 10 bytes");
}

base::Result<float> Reader::f32() {
    if (remaining() < 4) return truncated();
    std::uint32_t bits = 0;
    // The cast comes before the shift, so the top byte does not reach the sign bit of an int.
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
    at_ += 4;
    return std::bit_cast<float>(bits);
}

base::Result<bool> Reader::option() {
    if (at_ >= bytes_.size()) return truncated();
    const std::uint8_t byte = bytes_[at_++];
    if (byte > 1) return base::Error::format("invalid option byte {}", byte);
    return byte == 1;
}

base::Result<base::Uuid> Reader::uuid() {
    TAVO_TRY(const std::uint64_t length, varint());
    if (length != base::Uuid::size()) return base::Error::format("invalid id length {}", length);
    if (remaining() < base::Uuid::size()) return truncated();
    base::Uuid::Bytes id{};
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), id.size(), id.begin());
    at_ += id.size();
    return base::Uuid(id);
}

}  // namespace tavo::query::compact
