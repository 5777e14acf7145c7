#pragma once
// DNG conversion: the request every caller builds, the converter interface, and the one
// routine they go through, convert_with_compression, which runs the converter once and,
// when that fails, once more on the background converter.
//
// The photo editor's own converter has no Linux version. This platform's converter is
// the project's stand-in program `tavo-dng-convert` (edit/dng_convert_main.cpp), run as a
// child process by absolute path with an argument vector, never through a shell.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tavo::edit {

// kind 1: lossy JPEG XL, its distance in tenths and its effort.
struct DngCompression {
    std::uint8_t kind = 1;
    std::uint8_t distance_tenths = 20;
    std::uint8_t effort = 3;
};

struct DngConversionRequest {
    std::filesystem::path input;
    std::filesystem::path output_dir;
    std::string output_name;
    std::optional<std::uint32_t> long_side;  // none: full size
    // With a long side: the least long side the caller can use. The converter may then
    // deliver any side from this up to long_side, whichever its cheapest decode gives.
    std::optional<std::uint32_t> least_side;
    std::optional<DngCompression> compression;
    std::uint8_t lane = 1;  // 1 bulk, 0 interactive
    std::uint8_t option_a = 1;
    std::uint8_t option_b = 0;
    // XMP to embed into the output and to render the preview with (a DNG source's
    // develop settings); none: the converter takes a sidecar beside the input, else the
    // input's own packet.
    std::optional<std::string> embed_xmp;

    [[nodiscard]] std::filesystem::path output_path() const { return output_dir / output_name; }
};

class DngConverter {
  public:
    virtual ~DngConverter() = default;
    // One run. `background` asks for the background converter (the retry's).
    virtual boost::asio::awaitable<base::Result<void>> convert(const DngConversionRequest& request,
                                                               bool background) = 0;
};

// The converter that runs a program as a child process. Its run is killed after
// `timeout`, or when the awaiting task is cancelled.
class ProgramDngConverter final : public DngConverter {
  public:
    ProgramDngConverter(std::filesystem::path program, std::chrono::milliseconds timeout);
    boost::asio::awaitable<base::Result<void>> convert(const DngConversionRequest& request,
                                                       bool background) override;
    [[nodiscard]] const std::filesystem::path& program() const { return m_program; }

  private:
    std::filesystem::path m_program;
    std::chrono::milliseconds m_timeout;
};

inline constexpr std::chrono::milliseconds kDefaultConversionTimeout{std::chrono::minutes(5)};

// The argument vector of one run of the stand-in program (without the program itself).
std::vector<std::string> dng_convert_arguments(const DngConversionRequest& request,
                                               const std::filesystem::path& embed_xmp_file,
                                               bool background);

// Runs the request on `converter`; on failure once more with the background converter.
// Success means the output file exists under its name; a converter that reports success
// without it has failed. Logs "DNG conversion completed in {}" on success.
boost::asio::awaitable<base::Result<void>> convert_with_compression(
    DngConverter& converter, const DngConversionRequest& request);

}  // namespace tavo::edit
