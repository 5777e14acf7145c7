/*
 * Builds the codec's error values and renders each as two texts, a display sentence and a debug
 * form that names the variant. The static factories set the kind first and then fill the fields
 * that belong to it; the text methods switch on that kind to decide which fields to read. A bare
 * Kind also converts to an error, so those fields may still hold their defaults when a text is
 * made.
 */
#include "jaypeg/errors.hpp"

#include <fmt/format.h>

#include "jaypeg/image_types.hpp"

namespace tavo::jaypeg {
namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Escaping quotes and backslashes keeps the end of the message unambiguous: a"b comes out
        // as "a\"b". Other characters, line breaks included, pass through unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string FatalError::debug() const {
    // Doubled braces are fmt's escape for literal ones; only the two single pairs take arguments.
    return fmt::format("FatalError {{ message: {}, code: {} }}", quoted(message), code);
}

DecompressError DecompressError::invalid_soi(std::uint8_t first, std::uint8_t second) {
    DecompressError e(Kind::InvalidJpegSoi);
    e.m_soi = {first, second};
    return e;
}

DecompressError DecompressError::too_many_pixels(std::uint32_t width, std::uint32_t height) {
    DecompressError e(Kind::TooManyPixels);
    e.m_width = width;
    e.m_height = height;
    return e;
}

DecompressError DecompressError::fatal(FatalError error) {
    DecompressError e(Kind::Fatal);
    e.m_fatal = std::move(error);
    return e;
}

std::string DecompressError::to_string() const {
    switch (m_kind) {
        case Kind::InvalidHeader:
            return "Failed to parse header from JPEG data";
        case Kind::StartFail:
            return "Failed to start JPEG decompressor";
        case Kind::StopFail:
            return "Failed to stop JPEG decompressor";
        case Kind::InvalidCrop:
            return "Crop area outside image bounds";
        case Kind::InvalidColorSpace:
            return "Could not set output color space to RGB";
        case Kind::EmptyJpegData:
            return "Empty JPEG image";
        case Kind::InvalidJpegSoi:
            // fmt prints std::uint8_t as a decimal number, not a character, so a first byte of
            // 0xFF shows as 255.
            return fmt::format("Invalid JPEG SOI marker: Some([{}, {}])", m_soi[0], m_soi[1]);
        case Kind::TruncatedJpegData:
            return "Truncated JPEG file";
        case Kind::TooManyPixels:
            // The integer division drops any part of the limit below a whole megapixel.
            return fmt::format("JPEG frame of {}x{} pixels is more than the limit of {} megapixels",
                               m_width, m_height, kMaxDecodePixels / 1'000'000);
        case Kind::Fatal:
            // m_fatal is empty when the error was made from Kind::Fatal alone; the text then ends
            // after the prefix instead of dereferencing an empty optional.
            return "Fatal: " + (m_fatal ? m_fatal->message : std::string());
    }
    // Reached only if m_kind holds a value outside the enumerators, since each case above returns.
    return {};
}

std::string DecompressError::debug() const {
    switch (m_kind) {
        case Kind::InvalidHeader:
            return "InvalidHeader";
        case Kind::StartFail:
            return "StartFail";
        case Kind::StopFail:
            return "StopFail";
        case Kind::InvalidCrop:
            return "InvalidCrop";
        case Kind::InvalidColorSpace:
            return "InvalidColorSpace";
        case Kind::EmptyJpegData:
            return "EmptyJpegData";
        case Kind::InvalidJpegSoi:
            return fmt::format("InvalidJpegSoi(Some([{}, {}]))", m_soi[0], m_soi[1]);
        case Kind::TruncatedJpegData:
            return "TruncatedJpegData";
        case Kind::TooManyPixels:
            return fmt::format("TooManyPixels({}x{})", m_width, m_height);
        case Kind::Fatal:
            // Nests the failure's own debug form, e.g. Fatal(FatalError { message: "x", code: 5
            // }).
            return "Fatal(" + (m_fatal ? m_fatal->debug() : std::string()) + ")";
    }
    return {};
}

CompressError CompressError::fatal(FatalError error) {
    CompressError e(Kind::Fatal);
    e.m_fatal = std::move(error);
    return e;
}

std::string CompressError::to_string() const {
    switch (m_kind) {
        case Kind::InvalidQuality:
            return "Invalid quality value, must be in the range 0..100";
        case Kind::InvalidImage:
            return "Pixel buffer does not match the image size";
        case Kind::Fatal:
            // As in DecompressError, a Fatal made without a failure gives only the prefix.
            return "Fatal: " + (m_fatal ? m_fatal->message : std::string());
    }
    return {};
}

std::string CompressError::debug() const {
    switch (m_kind) {
        case Kind::InvalidQuality:
            return "InvalidQuality";
        case Kind::InvalidImage:
            return "InvalidImage";
        case Kind::Fatal:
            return "Fatal(" + (m_fatal ? m_fatal->debug() : std::string()) + ")";
    }
    return {};
}

}  // namespace tavo::jaypeg
