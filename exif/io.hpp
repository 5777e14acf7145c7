#pragma once
// Seekable byte readers for the container parsers: one over a byte buffer in memory and
// one over a file with an 8 KiB buffer. Reads report an early end of the data apart from
// other input and output errors, because callers treat the two differently.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tavo::exif {

class IoError {
  public:
    enum class Kind { UnexpectedEof, Other };

    static IoError unexpected_eof() {
        return IoError(Kind::UnexpectedEof, "failed to fill whole buffer");
    }
    static IoError other(std::string message) { return IoError(Kind::Other, std::move(message)); }
    // The error of the last failed system call: "{strerror} (os error {errno})".
    static IoError from_errno(int err);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool is_unexpected_eof() const { return m_kind == Kind::UnexpectedEof; }
    [[nodiscard]] const std::string& message() const { return m_message; }
    [[nodiscard]] base::Error to_error() const { return base::Error(m_message); }

  private:
    IoError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    std::string m_message;
};

// A value or an error of type E; Expected<void, E> carries only success or the error.
template <typename T, typename E>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    Expected(E error) : m_v(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return m_v.index() == 0; }
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const& { return std::get<1>(m_v); }
    E&& error() && { return std::get<1>(std::move(m_v)); }

  private:
    std::variant<T, E> m_v;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
  public:
    Expected() = default;
    Expected(E error) : m_error(std::move(error)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return !m_error.has_value(); }
    const E& error() const& { return *m_error; }
    E&& error() && { return std::move(*m_error); }

  private:
    std::optional<E> m_error;
};

template <typename T>
using IoResult = Expected<T, IoError>;

// A readable, seekable source of bytes. Positions count from the start of the source.
class ByteReader {
  public:
    virtual ~ByteReader() = default;

    // Reads up to out.size() bytes; 0 means the end of the source.
    virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
    virtual IoResult<void> seek(std::uint64_t position) = 0;
    [[nodiscard]] virtual std::uint64_t position() const = 0;
    // The total length of the source in bytes.
    virtual IoResult<std::uint64_t> length() = 0;

    // Fills `out` completely, else fails (UnexpectedEof when the source ends first).
    IoResult<void> read_exact(std::span<std::uint8_t> out);
    // Moves forward by `count` bytes.
    IoResult<void> skip(std::uint64_t count);
};

// A reader over bytes that the caller keeps alive.
class MemoryReader final : public ByteReader {
  public:
    explicit MemoryReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
    IoResult<void> seek(std::uint64_t position) override;
    [[nodiscard]] std::uint64_t position() const override { return m_pos; }
    IoResult<std::uint64_t> length() override { return static_cast<std::uint64_t>(m_bytes.size()); }

  private:
    std::span<const std::uint8_t> m_bytes;
    std::uint64_t m_pos = 0;
};

// A read-only file with a read buffer. The file is closed when the reader goes away.
class BufferedFileReader final : public ByteReader {
  public:
    static constexpr std::size_t kDefaultCapacity = 8192;

    static IoResult<BufferedFileReader> open(const std::filesystem::path& path,
                                             std::size_t capacity = kDefaultCapacity);

    BufferedFileReader(BufferedFileReader&& other) noexcept;
    BufferedFileReader& operator=(BufferedFileReader&& other) noexcept;
    BufferedFileReader(const BufferedFileReader&) = delete;
    BufferedFileReader& operator=(const BufferedFileReader&) = delete;
    ~BufferedFileReader() override;

    IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
    IoResult<void> seek(std::uint64_t position) override;
    [[nodiscard]] std::uint64_t position() const override { return m_pos; }
    IoResult<std::uint64_t> length() override;

  private:
    BufferedFileReader(int fd, std::size_t capacity);
    void close();

    int m_fd = -1;
    std::vector<std::uint8_t> m_buffer;
    std::uint64_t m_buffer_start = 0;  // file offset of m_buffer[0]
    std::size_t m_buffer_len = 0;      // valid bytes in m_buffer
    std::uint64_t m_pos = 0;           // logical position
};

// Reads exactly `count` bytes after checking that the source holds that many from the
// current position, so that a length read from a damaged file never sizes a buffer larger
// than the file.
IoResult<std::vector<std::uint8_t>> read_bounded(ByteReader& reader, std::uint64_t count);

}  // namespace tavo::exif
