#pragma once
// Shared by the edit tests: a generated camera RAW (a CFA DNG that LibRaw develops) with a
// JPEG preview of a chosen size, running a coroutine to its end, and small file helpers.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::edit::testing {

inline std::vector<std::uint8_t> grey_jpeg(std::uint32_t w, std::uint32_t h) {
    jaypeg::PixelImage img{std::vector<std::uint8_t>(std::size_t{w} * h * 3, 128), std::nullopt, w,
                           h, 3};
    jaypeg::Compressor c;
    return *c.compress(img, 80).into_result();
}

// A RAW whose embedded preview is `preview_w` x `preview_h` (none when 0).
inline void write_raw(const std::filesystem::path& path, std::uint32_t raw_w, std::uint32_t raw_h,
                      std::uint32_t preview_w = 0, std::uint32_t preview_h = 0) {
    libraw::testing::DngLayout layout;
    layout.raw_width = raw_w;
    layout.raw_height = raw_h;
    if (preview_w > 0) {
        layout.jpeg_thumbnail = grey_jpeg(preview_w, preview_h);
        layout.jpeg_width = preview_w;
        layout.jpeg_height = preview_h;
    }
    libraw::testing::write_file(path, libraw::testing::make_dng(layout).bytes);
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

template <typename T>
T run_coro(boost::asio::awaitable<T> body) {
    boost::asio::io_context io;
    std::optional<T> out;
    auto wrapper = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(body)); };
    boost::asio::co_spawn(io, wrapper, boost::asio::detached);
    io.run();
    return std::move(*out);
}

inline std::string develop_xmp(const std::string& crs_attributes) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/dng\" " +
           crs_attributes + "/></rdf:RDF></x:xmpmeta>";
}

}  // namespace tavo::edit::testing
