#pragma once
// Error values of the JPEG codec, with the texts they display.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tavo::jaypeg {

// A libjpeg failure: the library's formatted message and its message code.
struct FatalError {
    std::string message;
    std::int32_t code = 0;

    // "FatalError { message: \"...\", code: N }"
    [[nodiscard]] std::string debug() const;
    bool operator==(const FatalError&) const = default;
};

class DecompressError {
  public:
    enum class Kind {
        InvalidHeader,
        StartFail,
        StopFail,
        InvalidCrop,
        InvalidColorSpace,
        EmptyJpegData,
        InvalidJpegSoi,
        TruncatedJpegData,
        // The header claims more pixels than any decode may allocate for.
        TooManyPixels,
        Fatal,
    };

    DecompressError(Kind kind) : m_kind(kind) {}  // NOLINT(google-explicit-constructor)
    static DecompressError invalid_soi(std::uint8_t first, std::uint8_t second);
    static DecompressError too_many_pixels(std::uint32_t width, std::uint32_t height);
    static DecompressError fatal(FatalError error);

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The first two input bytes of an InvalidJpegSoi error.
    [[nodiscard]] const std::array<std::uint8_t, 2>& soi() const { return m_soi; }
    // The library failure of a Fatal error, else null.
    [[nodiscard]] const FatalError* fatal_error() const { return m_fatal ? &*m_fatal : nullptr; }

    // The display text, e.g. "Invalid JPEG SOI marker: Some([137, 80])".
    [[nodiscard]] std::string to_string() const;
    // The variant's name (with the library failure for Fatal).
    [[nodiscard]] std::string debug() const;
    // The display text, with this error as the kind.
    [[nodiscard]] base::Error to_error() const { return base::Error(to_string()).with_kind(*this); }

  private:
    Kind m_kind;
    std::array<std::uint8_t, 2> m_soi{};
    std::uint32_t m_width = 0;  // of a TooManyPixels error
    std::uint32_t m_height = 0;
    std::optional<FatalError> m_fatal;
};

class CompressError {
  public:
    enum class Kind {
        InvalidQuality,
        // The pixel buffer does not hold `height` rows of `width` x `components` bytes,
        // or a row would be empty: refused before the library reads past the buffer.
        InvalidImage,
        Fatal,
    };

    CompressError(Kind kind) : m_kind(kind) {}  // NOLINT(google-explicit-constructor)
    static CompressError fatal(FatalError error);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const FatalError* fatal_error() const { return m_fatal ? &*m_fatal : nullptr; }
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] base::Error to_error() const { return base::Error(to_string()).with_kind(*this); }

  private:
    Kind m_kind;
    std::optional<FatalError> m_fatal;
};

}  // namespace tavo::jaypeg
