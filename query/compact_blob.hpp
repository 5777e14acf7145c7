#pragma once
// The compact binary form of the blobs kept per photo in the model-output tables: unsigned
// integers and lengths as varints (unsigned LEB128, at most 10 bytes), 32-bit floats as
// their 4 bytes little-endian, an optional value as a byte 0 (absent) or 1 (present, then
// the value), a sequence as its length then its elements, and an id as a byte string (the
// length 16 as a varint, then the 16 bytes). Bytes after the last field are ignored.
//
// Blobs are read back from the database, so the reader trusts nothing it reads: every read
// checks what is left, and a count read from the blob never reserves more than
// kMaxPreallocationBytes worth of elements up front.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::query::compact {

using Blob = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxVarintBytes = 10;
inline constexpr std::size_t kMaxPreallocationBytes = std::size_t{1} << 20;

// How many elements of `element_size` bytes to reserve for a count read from a blob.
inline std::size_t capped_reserve(std::uint64_t count, std::size_t element_size) {
    const std::size_t cap = kMaxPreallocationBytes / std::max<std::size_t>(element_size, 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

class Writer {
  public:
    Writer& varint(std::uint64_t value);
    Writer& f32(float value);
    // The option byte: 1 when a value follows, 0 when none does.
    Writer& option(bool present);
    Writer& uuid(const base::Uuid& id);

    [[nodiscard]] const Blob& bytes() const { return bytes_; }
    Blob take() { return std::move(bytes_); }
    void reserve(std::size_t n) { bytes_.reserve(n); }

  private:
    Blob bytes_;
};

// Errors: "unexpected end of blob", "varint longer than 10 bytes", "varint overflows 64
// bits", "invalid option byte {}", "invalid id length {}".
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    base::Result<std::uint64_t> varint();
    base::Result<float> f32();
    // True when a value follows.
    base::Result<bool> option();
    base::Result<base::Uuid> uuid();

    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - at_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

}  // namespace tavo::query::compact
