#pragma once
// Reader of the obfuscated payloads that model files, packed edit models and style
// packages are stored in: a raw deflate stream whose bytes are XOR-ed with a short
// repeating key. The file is read in fixed-size pieces and de-obfuscated in place, so
// the obfuscated bytes are never held whole in memory; only the payload accumulates.
//
//   auto stream = open_deobfuscated(std::fopen(path, "rb"));   // streaming
//   auto bytes = read_deobfuscated(std::fopen(path, "rb"));    // the whole payload
//
// Errors: "corrupt deflate stream" for malformed compressed data (also what a file
// written with another key gives), "truncated deflate stream" for a file that ends
// before the stream's end marker, and the system's error for a failed read. A
// zero-length file is an empty payload; bytes after the end marker are never used.

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavo::xor_stream {

// A format constant, the same for every payload kind; not a secret.
inline constexpr std::array<std::uint8_t, 13> kKey = {0x5a, 0xc3, 0x17, 0x8e, 0x21, 0xf4, 0x6b,
                                                      0x90, 0x3d, 0xa7, 0x4c, 0xe2, 0x09};

inline constexpr std::size_t kBufferSize = 32768;

// The largest payload a reader takes whole: what a style package (a FlatBuffers buffer)
// can be at most. A few kilobytes of deflated zeros would otherwise grow without end.
inline constexpr std::size_t kMaxPayloadSize = (std::size_t{1} << 31) - 1;

inline constexpr const char* kCorruptStream = "corrupt deflate stream";
inline constexpr const char* kPayloadTooLarge = "payload too large";
inline constexpr const char* kTruncatedStream = "truncated deflate stream";

// Where the obfuscated bytes come from. One call is one read of at most `buffer.size()`
// bytes; it may return fewer, and 0 only at the end.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual base::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// An open file as a source; the file is closed when the source is dropped. A read
// interrupted by a signal is repeated.
class FileSource final : public ByteSource {
  public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

  private:
    std::FILE* file_;
};

// Bytes in memory as a source; the bytes must outlive it.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Reads a source through the key, one buffer at a time. The key position carries over
// between reads, so byte i of the source is always XOR-ed with key[i mod 13].
class XorReader {
  public:
    explicit XorReader(std::unique_ptr<ByteSource> source);

    // The unconsumed de-obfuscated bytes, refilling with one read of the source first
    // when none are left; empty at the end of the source. A read error is returned
    // unchanged and changes nothing.
    base::Result<std::span<const std::uint8_t>> fill_buf();
    void consume(std::size_t n);

    // The key index the next byte read from the source is XOR-ed with.
    [[nodiscard]] std::size_t key_position() const { return key_pos_; }

  private:
    std::unique_ptr<ByteSource> source_;
    std::size_t key_pos_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t valid_ = 0;
    std::size_t consumed_ = 0;
};

// The payload as a byte stream: a raw-deflate decoder over a fresh XorReader.
class DeobfuscatedStream {
  public:
    explicit DeobfuscatedStream(std::unique_ptr<ByteSource> source);
    ~DeobfuscatedStream();
    DeobfuscatedStream(const DeobfuscatedStream&) = delete;
    DeobfuscatedStream& operator=(const DeobfuscatedStream&) = delete;

    // Up to `out.size()` payload bytes, at least one when `out` is not empty and the
    // payload goes on; 0 once it has ended.
    base::Result<std::size_t> read(std::span<std::uint8_t> out);

  private:
    XorReader reader_;
    z_stream z_{};
    bool ready_ = false;      // the inflater was set up
    bool finished_ = false;   // the end marker was reached
    bool saw_input_ = false;  // at least one source byte was read
};

std::unique_ptr<DeobfuscatedStream> open_deobfuscated(std::FILE* file);

// The whole payload of an obfuscated file. Closes `file` in every case. A payload longer
// than `max_size` fails with kPayloadTooLarge as soon as its first byte beyond the bound
// is decoded; no more than that is ever held.
base::Result<std::vector<std::uint8_t>> read_deobfuscated(std::FILE* file,
                                                          std::size_t max_size = kMaxPayloadSize);
base::Result<std::vector<std::uint8_t>> read_deobfuscated(std::unique_ptr<ByteSource> source,
                                                          std::size_t max_size = kMaxPayloadSize);

}  // namespace tavo::xor_stream
