#pragma once
// The edit image pipeline's renders through the DNG converter: the intermediate DNG of a
// photo, the clearing of its develop settings, and the renders that stage a source file
// in a private workspace, attach develop settings, convert, and take the preview the
// converter embedded (styled JPEGs, BGU references, the edit models' input images).

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/semaphore.hpp"
#include "base/error.hpp"
#include "edit/dng_convert.hpp"
#include "edit/pipeline/workspace.hpp"

namespace tavo::edit {

// Which kind of caller asks for a conversion: the user waiting now, or background work.
enum class RenderLane : std::uint8_t { Interactive = 0, Bulk = 1 };

// What a conversion runs with: the converter, the XMP semaphore (one permit per XMP read,
// copy, write or develop-settings clearing), and the pool for blocking file work.
// What a conversion fails with on a system without the DNG converter.
inline constexpr std::string_view kNoConverter =
    "the DNG converter is not available on this system";

struct ConversionContext {
    std::shared_ptr<DngConverter> converter;  // none: every conversion fails with kNoConverter
    std::shared_ptr<base::AsyncSemaphore> xmp_semaphore;
    std::shared_ptr<base::BlockingPool> blocking;
};

// Develop settings for a render: none, an XMP file, or XMP text.
struct XmpFile {
    std::filesystem::path path;
};
using XmpSource = std::variant<std::monostate, XmpFile, std::string>;

// The exact neutral Camera Raw settings packet of a BGU reference (382 bytes).
std::string_view neutral_develop_settings_packet();

// Converts `raw` into `destination` (a temporary name the caller renames) at the long
// side, with the pre-edit's compression (lossy JPEG XL, distance 2.0, effort 3).
boost::asio::awaitable<base::Result<void>> generate_intermediate_dng(
    const ConversionContext& context, const std::filesystem::path& raw,
    const std::filesystem::path& destination, std::optional<std::uint32_t> long_side,
    RenderLane lane);

// Clears the DNG's develop settings under one XMP permit, on the blocking pool.
boost::asio::awaitable<base::Result<void>> strip_develop_settings(const ConversionContext& context,
                                                                  const std::filesystem::path& dng);

// Converts a staged file into "<stem>_generated.dng" in the workspace; the time it took.
boost::asio::awaitable<base::Result<std::chrono::steady_clock::duration>> inference_convert(
    const ConversionContext& context, const std::filesystem::path& staged,
    const std::filesystem::path& workspace, std::optional<std::uint32_t> long_side,
    std::optional<std::string> embed_xmp, RenderLane lane);

struct RenderedPreview {
    std::vector<std::uint8_t> jpeg;
    EditWorkspace workspace;
    std::filesystem::path generated_dng;
};

// Stages the source in a new workspace, attaches the XMP (embedded for a DNG source,
// "<stem>.xmp" beside any other), converts, and returns the embedded JPEG preview. The
// workspace is gone again on every failure.
boost::asio::awaitable<base::Result<RenderedPreview>> render_with_xmp(
    const ConversionContext& context, const std::filesystem::path& source, XmpSource xmp,
    std::optional<std::uint32_t> long_side, RenderLane lane);

// An unstyled full-size render of the RAW with the neutral packet: JPEG bytes.
boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> generate_bgu_reference(
    const ConversionContext& context, const std::filesystem::path& raw, RenderLane lane);

// The edit model's input image rendered at `size` (long side) from the source, with the
// XMP applied when given; kept in its workspace until the result is dropped. With
// `least_size` (at most `size`) the caller can use any long side from it up to `size`, and
// the converter takes the cheapest decode of the source that gives one.
struct InferenceImages {
    EditWorkspace workspace;
    std::filesystem::path image;  // JPEG in the workspace
    std::filesystem::path dng;    // the converted DNG the JPEG was taken from, in the workspace
};
boost::asio::awaitable<base::Result<InferenceImages>> generate_inference_images(
    const ConversionContext& context, std::uint32_t size, std::optional<std::uint32_t> least_size,
    const std::filesystem::path& source, std::optional<std::string> xmp, RenderLane lane);

}  // namespace tavo::edit
