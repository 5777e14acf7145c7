#include "vision-cull/platform/landmark_model_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo::vision_cull {

namespace {

// The file read front to back through one buffer.
class Reader {
  public:
    Reader(int fd, std::uint64_t size) : fd_(fd), size_(size), buffer_(1 << 20) {}

    std::uint64_t offset() const { return base_ + pos_; }
    std::uint64_t left() const { return size_ - offset(); }

    // One integer as the format writes it: a control byte whose low four bits give the
    // number of little-endian bytes that follow and whose top bit marks a negative value
    // (three bits in between are zero). False when it is not that.
    bool integer(bool is_signed, std::uint64_t* magnitude) {
        // Most numbers lie inside the buffer, with room for the largest one.
        if (n_ - pos_ < 9 && !have(1)) return false;
        const std::uint8_t control = buffer_[pos_];
        const unsigned size = control & 0x0F;
        if ((control & 0x70) != 0 || size == 0 || size > 8) return false;
        if (!is_signed && (control & 0x80) != 0) return false;
        if (n_ - pos_ < 1 + size && !have(1 + size)) return false;
        std::uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            value |= static_cast<std::uint64_t>(buffer_[pos_ + 1 + i]) << (8 * i);
        }
        pos_ += 1 + size;
        if (magnitude != nullptr) *magnitude = value;
        return true;
    }

    // A real number: its mantissa and its exponent, two signed integers, stepped over.
    bool real() {
        if (n_ - pos_ >= 18) {
            const unsigned first = skippable(buffer_[pos_]);
            if (first == 0) return false;
            const unsigned second = skippable(buffer_[pos_ + first]);
            if (second == 0) return false;
            pos_ += first + second;
            return true;
        }
        return integer(true, nullptr) && integer(true, nullptr);
    }

    // A column of real numbers: its rows and columns (either written negative), then the
    // numbers.
    bool real_matrix() {
        std::uint64_t rows = 0;
        std::uint64_t columns = 0;
        if (!integer(true, &rows) || !integer(true, &columns)) return false;
        // Each number takes at least four bytes.
        if (rows > left() / 4 || columns > left() / 4) return false;
        if (columns != 0 && rows > left() / 4 / columns) return false;
        for (std::uint64_t i = 0; i < rows * columns; ++i) {
            if (!real()) return false;
        }
        return true;
    }

    // A count of elements that each take at least `least_bytes`.
    bool count(std::uint64_t least_bytes, std::uint64_t* n) {
        return integer(false, n) && *n <= left() / least_bytes;
    }

  private:
    // The bytes a signed integer takes from its control byte, 0 when it is not one.
    static unsigned skippable(std::uint8_t control) {
        const unsigned size = control & 0x0F;
        return (control & 0x70) != 0 || size == 0 || size > 8 ? 0 : 1 + size;
    }

    bool have(std::size_t n) {
        if (n_ - pos_ >= n) return true;
        std::memmove(buffer_.data(), buffer_.data() + pos_, n_ - pos_);
        base_ += pos_;
        n_ -= pos_;
        pos_ = 0;
        while (n_ < n) {
            const ssize_t got = pread(fd_, buffer_.data() + n_, buffer_.size() - n_,
                                      static_cast<off_t>(base_ + n_));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            n_ += static_cast<std::size_t>(got);
        }
        return true;
    }

    const int fd_;
    const std::uint64_t size_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t base_ = 0;  // the file offset of buffer_[0]
    std::size_t pos_ = 0;
    std::size_t n_ = 0;
};

std::optional<LandmarkModelLayout> layout_of(Reader& in, std::uint64_t file_size) {
    LandmarkModelLayout layout;
    layout.file_size = file_size;
    std::uint64_t version = 0;
    if (!in.integer(true, &version) || !in.real_matrix()) return std::nullopt;
    // A tree takes at least two bytes (its two counts), a cascade at least one.
    std::uint64_t cascades = 0;
    if (!in.count(1, &cascades)) return std::nullopt;
    layout.cascades_begin = in.offset();
    layout.cascades.reserve(cascades);
    for (std::uint64_t c = 0; c < cascades; ++c) {
        LandmarkModelLayout::Range range;
        range.begin = in.offset();
        std::uint64_t trees = 0;
        if (!in.count(2, &trees)) return std::nullopt;
        for (std::uint64_t t = 0; t < trees; ++t) {
            // The splits: two indices and a threshold, at least eight bytes.
            std::uint64_t splits = 0;
            if (!in.count(8, &splits)) return std::nullopt;
            for (std::uint64_t s = 0; s < splits; ++s) {
                if (!in.integer(false, nullptr) || !in.integer(false, nullptr) || !in.real()) {
                    return std::nullopt;
                }
            }
            // The leaves: a matrix each, at least four bytes.
            std::uint64_t leaves = 0;
            if (!in.count(4, &leaves)) return std::nullopt;
            for (std::uint64_t l = 0; l < leaves; ++l) {
                if (!in.real_matrix()) return std::nullopt;
            }
        }
        range.end = in.offset();
        layout.cascades.push_back(range);
    }
    layout.rest_begin = in.offset();
    return layout;
}

}  // namespace

std::optional<LandmarkModelLayout> landmark_model_layout(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<LandmarkModelLayout> layout;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        Reader in(fd, size);
        layout = layout_of(in, size);
    }
    close(fd);
    return layout;
}

}  // namespace tavo::vision_cull
