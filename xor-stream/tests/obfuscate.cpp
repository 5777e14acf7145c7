#include "xor-stream/tests/obfuscate.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "xor-stream/xor_stream.hpp"

namespace tavo::xor_stream::testing {

std::vector<std::uint8_t> obfuscate(const std::vector<std::uint8_t>& payload) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::vector<std::uint8_t> out(deflateBound(&z, payload.size()) + 16);
    z.next_in = const_cast<Bytef*>(payload.data());
    z.avail_in = static_cast<uInt>(payload.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    // Trimmed by erasing rather than resizing: the compiler cannot see that the
    // unused tail is never larger than the buffer and warns about a growing resize.
    out.erase(out.end() - z.avail_out, out.end());
    deflateEnd(&z);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= kKey[i % kKey.size()];
    return out;
}

std::vector<std::uint8_t> obfuscated_zeros(std::uint64_t count) {
    // Deflating gigabytes takes seconds, so one block of zeros is deflated and ended with a
    // full flush, which forgets the history: the same block deflated again gives the same
    // bytes, and the stream is that block over and over, then the rest and the end.
    constexpr std::size_t kBlock = std::size_t{8} << 20;
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    const std::vector<std::uint8_t> zeros(kBlock, 0);
    const auto deflate_some = [&](std::size_t size, int flush) {
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> piece(std::size_t{1} << 16);
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(size);
        do {
            z.next_out = piece.data();
            z.avail_out = static_cast<uInt>(piece.size());
            if (deflate(&z, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate");
            out.insert(out.end(), piece.begin(), piece.end() - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in > 0);
        return out;
    };
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> block;
    std::uint64_t left = count;
    while (left >= kBlock) {
        if (block.empty()) {
            block = deflate_some(kBlock, Z_FULL_FLUSH);
        } else if (out.size() == block.size()) {
            // The second block proves the first one's bytes can stand for every block.
            if (deflate_some(kBlock, Z_FULL_FLUSH) != block) throw std::runtime_error("flush");
        }
        out.insert(out.end(), block.begin(), block.end());
        left -= kBlock;
    }
    const auto tail = deflate_some(static_cast<std::size_t>(left), Z_FINISH);
    out.insert(out.end(), tail.begin(), tail.end());
    deflateEnd(&z);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= kKey[i % kKey.size()];
    return out;
}

void write_obfuscated(const std::filesystem::path& path, const std::vector<std::uint8_t>& payload) {
    const auto bytes = obfuscate(payload);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace tavo::xor_stream::testing
