// Fuzz target: any bytes as an obfuscated payload file. The reader must end with a
// payload or an error, never crash or loop; the first input byte picks the size of the
// caller's requests so that both the streaming and the whole-file paths are exercised.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "xor-stream/xor_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::xor_stream;
    if (size == 0) {
        (void)read_deobfuscated(std::make_unique<MemorySource>(std::span<const std::uint8_t>()));
        return 0;
    }
    const std::size_t request = 1 + data[0] * 257u;
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    DeobfuscatedStream stream(std::make_unique<MemorySource>(file));
    std::vector<std::uint8_t> out(request);
    std::size_t total = 0;
    for (;;) {
        auto n = stream.read(out);
        if (!n.ok() || *n == 0) break;
        total += *n;
        // Caps the work one highly compressed input can cause.
        if (total > (std::size_t{64} << 20)) break;
    }
    auto whole = read_deobfuscated(std::make_unique<MemorySource>(file));
    (void)whole;
    return 0;
}
