#pragma once
// Reader of the obfuscated payloads that model files, packed edit models and style
// packages are stored in: a raw deflate stream whose bytes are XOR-ed with a short
// repeating key. The file is read in fixed-size pieces and de-obfuscated in place, so
// the obfuscated bytes are never held whole in memory; only the payload accumulates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/error.hpp"

namespace tavo::xor_stream {

// A format constant, the same for every payload kind; not a secret.
inline constexpr std::array<std::uint8_t, 13> kKey = {0x5a, 0xc3, 0x17, 0x8e, 0x21, 0xf4, 0x6b,
                                                      0x90, 0x3d, 0xa7, 0x4c, 0xe2, 0x09};

inline constexpr std::size_t kBufferSize = 32768;

// Reads a file through the key, one buffer at a time. The key position carries over
// between reads, so the file's byte i is always XOR-ed with key[i mod 13].
class XorReader {
  public:
    // Takes ownership of `file` and closes it when dropped.
    explicit XorReader(std::FILE* file);
    ~XorReader();
    XorReader(const XorReader&) = delete;
    XorReader& operator=(const XorReader&) = delete;

    // The unconsumed de-obfuscated bytes, refilling from the file first when none are
    // left; empty at the end of the file.
    base::Result<std::pair<const std::uint8_t*, std::size_t>> fill_buf();
    void consume(std::size_t n);

  private:
    std::FILE* file_;
    std::size_t key_pos_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t valid_ = 0;
    std::size_t consumed_ = 0;
};

// The whole payload of an obfuscated file. The payload ends at the deflate stream's end
// marker; a file cut off before it yields what was decoded so far, without an error.
// A malformed stream is "corrupt deflate stream"; a read failure is the system's error.
// Closes `file` in every case.
base::Result<std::vector<std::uint8_t>> read_deobfuscated(std::FILE* file);

}  // namespace tavo::xor_stream
