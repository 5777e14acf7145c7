#pragma once
// Internal to the EXIF reader: the TIFF structure parser over a random-access source.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "exif/exif_data.hpp"
#include "exif/io.hpp"

namespace tavo::exif::detail {

// Random access to the bytes of a TIFF structure, offsets from its byte-order mark.
class TiffSource {
  public:
    virtual ~TiffSource() = default;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Fills `out` from `offset`; the caller has checked the range against size().
    virtual base::Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

class BufferSource final : public TiffSource {
  public:
    explicit BufferSource(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    [[nodiscard]] std::uint64_t size() const override { return m_bytes.size(); }
    base::Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override;

  private:
    std::span<const std::uint8_t> m_bytes;
};

// A TIFF structure inside a reader, starting at `base`, running to the reader's end.
class StreamSource final : public TiffSource {
  public:
    StreamSource(ByteReader& reader, std::uint64_t base, std::uint64_t size)
        : m_reader(reader), m_base(base), m_size(size) {}
    [[nodiscard]] std::uint64_t size() const override { return m_size; }
    base::Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override;

  private:
    ByteReader& m_reader;
    std::uint64_t m_base;
    std::uint64_t m_size;
};

// Parses the header, the IFD chain and the Exif, GPS and Interoperability sub-IFDs, and
// with `sub_ifds` set the SubIFDs of IFD0. `tiff` is left empty; the caller fills it.
// With `limits`, its caps apply and a truncated entry table keeps its whole entries.
base::Result<ExifData> parse_tiff_structure(TiffSource& source, bool sub_ifds = false,
                                            const TiffLimits* limits = nullptr);

// Ascii pieces as the reader splits them: on NUL, with one empty last piece dropped.
std::vector<std::string> split_ascii(std::span<const std::uint8_t> bytes);

}  // namespace tavo::exif::detail
