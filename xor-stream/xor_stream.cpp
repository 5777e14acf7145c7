/*
 * Turns an XOR-masked raw deflate stream back into its payload by pulling: each request for output
 * fetches input only as it is needed. A byte source fills the reader's buffer, the reader unmasks
 * it in place, and the inflater takes what it can and reports how much it used. The reader's
 * buffer and positions and the zlib state persist between calls, so a stream is read once, front
 * to back. The whole-payload functions loop over that stream until it returns 0.
 */
#include "xor-stream/xor_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tavo::xor_stream {

FileSource::~FileSource() {
    if (file_ != nullptr) std::fclose(file_);
}

base::Result<std::size_t> FileSource::read(std::span<std::uint8_t> buffer) {
    // A null handle, such as a failed fopen passed straight in, surfaces here as an error on the
    // first read.
    if (file_ == nullptr) return base::Error("Bad file descriptor (os error 9)");
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file_);
        // Bytes that arrived before an error are returned first; only a count of 0 needs ferror to
        // tell failure from the end.
        if (n == 0 && std::ferror(file_)) {
            const int err = errno;
            if (err == EINTR) {
                // The error flag is sticky: left set, it would make a later normal end of file
                // look like a failure.
                std::clearerr(file_);
                continue;
            }
            return base::Error::format("{} (os error {})", std::strerror(err), err);
        }
        return n;
    }
}

base::Result<std::size_t> MemorySource::read(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
}

XorReader::XorReader(std::unique_ptr<ByteSource> source)
    : source_(std::move(source)), buffer_(kBufferSize, 0) {}

base::Result<std::span<const std::uint8_t>> XorReader::fill_buf() {
    // A refill overwrites the buffer, so a span handed out earlier must not be used after it.
    if (consumed_ >= valid_) {
        TAVO_TRY(const std::size_t n, source_->read(buffer_));
        // Applying the key from the current position keeps byte i of the source paired
        // with key[i mod 13] however the reads are cut.
        std::size_t k = key_pos_;
        for (std::size_t i = 0; i < n; ++i) {
            buffer_[i] ^= kKey[k];
            if (++k == kKey.size()) k = 0;
        }
        key_pos_ = k;
        valid_ = n;
        consumed_ = 0;
    }
    return std::span<const std::uint8_t>(buffer_.data() + consumed_, valid_ - consumed_);
}

void XorReader::consume(std::size_t n) { consumed_ = std::min(valid_, consumed_ + n); }

DeobfuscatedStream::DeobfuscatedStream(std::unique_ptr<ByteSource> source)
    : reader_(std::move(source)) {
    // Negative window bits select raw deflate, with no zlib header or checksum. A constructor
    // cannot return an error, so failure is kept in ready_ and reported by read.
    ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
}

DeobfuscatedStream::~DeobfuscatedStream() {
    if (ready_) inflateEnd(&z_);
}

base::Result<std::size_t> DeobfuscatedStream::read(std::span<std::uint8_t> out) {
    if (!ready_) return base::Error("failed to set up the deflate decoder");
    if (finished_ || out.empty()) return std::size_t{0};
    // zlib counts in 32-bit units; a larger request is simply served in part.
    const auto space =
        static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
    for (;;) {
        TAVO_TRY(auto input, reader_.fill_buf());
        const bool input_ended = input.empty();
        if (input_ended && !saw_input_) {
            finished_ = true;  // a zero-length file is an empty payload
            return std::size_t{0};
        }
        saw_input_ = true;
        z_.next_in = const_cast<Bytef*>(input.data());
        z_.avail_in = static_cast<uInt>(input.size());
        z_.next_out = out.data();
        z_.avail_out = space;
        const int rc = inflate(&z_, input_ended ? Z_FINISH : Z_NO_FLUSH);
        // Input that inflate left over is offered again next time: with 32768 bytes given and 1000
        // left, 31768 are consumed.
        reader_.consume(input.size() - z_.avail_in);
        const std::size_t produced = space - z_.avail_out;
        // Z_BUF_ERROR is not listed because it only means no progress was possible; the checks
        // below decide what that means.
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
            return base::Error(kCorruptStream);
        }
        if (rc == Z_STREAM_END) finished_ = true;
        // Output still pending inside the inflater is delivered even after the source has ended,
        // so truncation is reported only once nothing more comes out.
        if (produced > 0 || finished_) return produced;
        // Nothing came out: either more input is needed, or the file ended before the
        // end marker, which would otherwise pass off a cut-off payload as whole.
        if (input_ended) return base::Error(kTruncatedStream);
    }
}

std::unique_ptr<DeobfuscatedStream> open_deobfuscated(std::FILE* file) {
    return std::make_unique<DeobfuscatedStream>(std::make_unique<FileSource>(file));
}

base::Result<std::vector<std::uint8_t>> read_deobfuscated(std::unique_ptr<ByteSource> source,
                                                          std::size_t max_size) {
    DeobfuscatedStream stream(std::move(source));
    std::vector<std::uint8_t> out;
    std::size_t size = 0;
    // One byte of room beyond the bound tells a payload of exactly `max_size` from a
    // longer one.
    const std::size_t cap = max_size + 1;
    for (;;) {
        // The span passed to read must not be empty, since its 0 would pass for the end. Room
        // doubles from 32768 until it reaches cap; with max_size 100 the buffer is 101 bytes at
        // once.
        if (out.size() - size < kBufferSize && out.size() < cap) {
            out.resize(std::min(std::max(out.size() * 2, kBufferSize), cap));
        }
        TAVO_TRY(const std::size_t n,
                 stream.read(std::span<std::uint8_t>(out).subspan(size, out.size() - size)));
        if (n == 0) break;
        size += n;
        if (size > max_size) return base::Error(kPayloadTooLarge);
    }
    out.resize(size);
    return out;
}

base::Result<std::vector<std::uint8_t>> read_deobfuscated(std::FILE* file, std::size_t max_size) {
    return read_deobfuscated(std::make_unique<FileSource>(file), max_size);
}

}  // namespace tavo::xor_stream
