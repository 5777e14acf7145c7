#pragma once
// 16-byte identifiers, stored as blobs and written as 32 lower-case hex digits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::base {

class Uuid {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil id
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A new random (version 4) id from the operating system's secure source.
    static Uuid new_v4();
    static constexpr Uuid nil() { return Uuid(); }

    // Accepts "67e55044-10b1-426f-9247-bb680e5fe0c8", the 32-hex form, the braced
    // form "{...}" and "urn:uuid:...", in either case.
    static Result<Uuid> parse(std::string_view text);
    // 16 raw bytes, as stored in a blob column.
    static Result<Uuid> from_slice(std::span<const std::uint8_t> bytes);
    static Result<Uuid> from_slice(const void* data, std::size_t size);

    [[nodiscard]] std::string to_simple() const;      // 32 lower-case hex digits
    [[nodiscard]] std::string to_hyphenated() const;  // 8-4-4-4-12
    [[nodiscard]] const Bytes& bytes() const { return bytes_; }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] static constexpr std::size_t size() { return 16; }
    [[nodiscard]] bool is_nil() const;
    [[nodiscard]] int version() const { return bytes_[6] >> 4; }

    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    Bytes bytes_{};
};

}  // namespace tavo::base

template <>
struct std::hash<tavo::base::Uuid> {
    std::size_t operator()(const tavo::base::Uuid& id) const noexcept;
};

template <>
struct fmt::formatter<tavo::base::Uuid> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavo::base::Uuid& id, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_simple(), ctx);
    }
};
