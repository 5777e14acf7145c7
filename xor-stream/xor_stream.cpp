#include "xor-stream/xor_stream.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tavo::xor_stream {

XorReader::XorReader(std::FILE* file) : file_(file), buffer_(kBufferSize, 0) {}

XorReader::~XorReader() {
    if (file_ != nullptr) std::fclose(file_);
}

base::Result<std::pair<const std::uint8_t*, std::size_t>> XorReader::fill_buf() {
    if (consumed_ >= valid_) {
        std::size_t n = 0;
        for (;;) {
            n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
            if (n == 0 && std::ferror(file_)) {
                const int err = errno;
                if (err == EINTR) {
                    std::clearerr(file_);
                    continue;
                }
                return base::Error::format("{} (os error {})", std::strerror(err), err);
            }
            break;
        }
        for (std::size_t i = 0; i < n; ++i) {
            buffer_[i] ^= kKey[(key_pos_ + i) % kKey.size()];
        }
        key_pos_ = (key_pos_ + n) % kKey.size();
        valid_ = n;
        consumed_ = 0;
    }
    return std::pair<const std::uint8_t*, std::size_t>{buffer_.data() + consumed_,
                                                       valid_ - consumed_};
}

void XorReader::consume(std::size_t n) { consumed_ = std::min(valid_, consumed_ + n); }

base::Result<std::vector<std::uint8_t>> read_deobfuscated(std::FILE* file) {
    XorReader reader(file);
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return base::Error("failed to set up the deflate decoder");
    }
    std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });

    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, kBufferSize> chunk{};
    for (;;) {
        auto input = reader.fill_buf();
        if (!input.ok()) return std::move(input).error();
        const auto [data, size] = *input;
        if (size == 0) break;  // the file ended before the stream's end marker
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        int rc = Z_OK;
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR ||
                rc == Z_STREAM_ERROR) {
                return base::Error("corrupt deflate stream");
            }
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
        } while (rc != Z_STREAM_END && z.avail_out == 0);
        reader.consume(size - z.avail_in);
        if (rc == Z_STREAM_END) break;  // bytes after the end marker are never used
    }
    return out;
}

}  // namespace tavo::xor_stream
