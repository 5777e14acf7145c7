#include "xor-stream/tests/obfuscate.hpp"

#include <zlib.h>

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
