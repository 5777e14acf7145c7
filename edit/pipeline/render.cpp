/*
 * Turns a source photo into a converted DNG and the JPEG preview embedded in it, through
 * coroutines that push their file work onto the blocking pool. The render functions share one
 * route: a new workspace, the source staged into it, develop settings attached, the conversion,
 * then the preview read from the result. Settings have to be in place before the conversion
 * starts, because the converter picks them up there. The workspace moves along with the result, so
 * paths returned beside it are good only while it is held. References passed in must outlive the
 * awaited call.
 */
#include "edit/pipeline/render.hpp"

#include <fstream>
#include <iterator>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/pipeline/steps.hpp"

namespace tavo::edit {
namespace fs = std::filesystem;
namespace {

// A view of a string literal, which has static storage, so the view handed out by
// neutral_develop_settings_packet never dangles.
constexpr std::string_view kNeutralPacket =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 6.0.0\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
    "   crs:Version=\"17.4\"\n"
    "   crs:ProcessVersion=\"15.4\"\n"
    "   crs:HasCrop=\"False\"\n"
    "   crs:LensProfileEnable=\"0\"\n"
    "   crs:AlreadyApplied=\"False\"/>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n";
// Pins the byte length at compile time: an edit that adds or drops a character stops the build. An
// edit of equal length still passes, so it needs checking by eye.
static_assert(kNeutralPacket.size() == 382);

// Splits the output path into folder and file name, as the request takes them:
// "/w/source_generated.dng" becomes "/w" and "source_generated.dng". Both the intermediate DNG and
// the staged renders build their request here, so a change to the compression reaches both.
DngConversionRequest request_for(const fs::path& input, const fs::path& output,
                                 std::optional<std::uint32_t> long_side, RenderLane lane) {
    DngConversionRequest r;
    r.input = input;
    r.output_dir = output.parent_path();
    r.output_name = output.filename().string();
    r.long_side = long_side;
    // The 20 is the distance in tenths, 2.0, and the 3 is the effort.
    r.compression = DngCompression{1, 20, 3};
    r.lane = static_cast<std::uint8_t>(lane);
    r.option_a = 1;
    r.option_b = 0;
    return r;
}

// Binary mode keeps the bytes as stored, with no newline translation. An empty file gives an empty
// string, not an error.
base::Result<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Error::format("Failed to open {}", path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::Error::format("Failed to read {}", path.string());
    return text;
}

}  // namespace

std::string_view neutral_develop_settings_packet() { return kNeutralPacket; }

// Converts straight from the given path, with no workspace and no staged copy. The request is a
// local of the coroutine, so it stays alive while the conversion is suspended.
boost::asio::awaitable<base::Result<void>> generate_intermediate_dng(
    const ConversionContext& context, const fs::path& raw, const fs::path& destination,
    std::optional<std::uint32_t> long_side, RenderLane lane) {
    if (!context.converter) co_return base::Error(std::string(kNoConverter));
    const auto request = request_for(raw, destination, long_side, lane);
    co_return co_await convert_with_compression(*context.converter, request);
}

boost::asio::awaitable<base::Result<void>> strip_develop_settings(const ConversionContext& context,
                                                                  const fs::path& dng) {
    // The permit is a local and so is held until the pool job has finished. The job captures its
    // own copy of the path, because it runs on another thread.
    auto permit = co_await context.xmp_semaphore->acquire();
    auto job = [dng] {
        base::log::Span span("strip_develop_settings");
        return clear_dng_develop_settings(dng);
    };
    co_return co_await base::run_blocking(*context.blocking, std::move(job),
                                          "strip_develop_settings");
}

namespace {

// The converter may stop at `least_side` (see DngConversionRequest::least_side).
boost::asio::awaitable<base::Result<std::chrono::steady_clock::duration>> convert_staged(
    const ConversionContext& context, const fs::path& staged, const fs::path& workspace,
    std::optional<std::uint32_t> long_side, std::optional<std::uint32_t> least_side,
    std::optional<std::string> embed_xmp, RenderLane lane) {
    if (!context.converter) co_return base::Error(std::string(kNoConverter));
    // The name comes from the staged stem, "source.cr2" giving "source_generated.dng".
    // render_staged builds the same path again to find the result, so the two expressions must
    // change together.
    const fs::path output = workspace / (staged.stem().string() + "_generated.dng");
    auto request = request_for(staged, output, long_side, lane);
    // The lower bound only means something below a requested long side; without one it is dropped
    // and a full-size conversion is asked for.
    if (long_side) request.least_side = least_side;
    request.embed_xmp = std::move(embed_xmp);
    // The clock covers the conversion alone, not staging or the XMP work done before it. A failed
    // conversion returns its error and no duration.
    const auto start = std::chrono::steady_clock::now();
    TAVO_CO_TRY_VOID(co_await convert_with_compression(*context.converter, request));
    co_return std::chrono::steady_clock::now() - start;
}

// Does the work behind render_with_xmp and generate_inference_images, which differ here only in
// whether a least side is given. The workspace is a local until the last line, so an early return
// on any error destroys it.
boost::asio::awaitable<base::Result<RenderedPreview>> render_staged(
    const ConversionContext& context, const fs::path& source, XmpSource xmp,
    std::optional<std::uint32_t> long_side, std::optional<std::uint32_t> least_side,
    RenderLane lane) {
    auto created = EditWorkspace::create();
    if (!created.ok())
        co_return std::move(created).error().context("Failed to create temporary workspace");
    EditWorkspace workspace = std::move(*created);
    const fs::path dir = workspace.path();

    auto stage = [source, dir] { return stage_source_file(source, dir); };
    TAVO_CO_TRY(fs::path staged, co_await base::run_blocking(*context.blocking, std::move(stage),
                                                             "stage_source_file"));

    std::optional<std::string> embed;
    // Three outcomes: no settings leaves `embed` empty and takes no permit; a DNG gets its
    // settings as text in the request; any other source gets a file beside the staged copy. The
    // permit ends with this block, so it is not held during the conversion, which would keep other
    // renders from their XMP work.
    if (!std::holds_alternative<std::monostate>(xmp)) {
        auto permit = co_await context.xmp_semaphore->acquire();
        // Tested on the staged path, which keeps the source's extension, so "photo.DNG" staged as
        // "source.DNG" still takes the embedded route.
        if (is_dng_path(staged)) {
            if (const auto* file = std::get_if<XmpFile>(&xmp)) {
                auto read = [path = file->path] { return read_text_file(path); };
                auto text = co_await base::run_blocking(*context.blocking, std::move(read),
                                                        "read_source_xmp");
                if (!text.ok()) {
                    co_return std::move(text).error().context(
                        "Failed to read XMP to embed into DNG");
                }
                embed = std::move(*text);
            } else {
                // Cannot throw: the empty alternative was ruled out above and XmpFile just before,
                // which leaves the string.
                embed = std::get<std::string>(xmp);
            }
        } else if (const auto* file = std::get_if<XmpFile>(&xmp)) {
            auto copy = [from = file->path, staged] { return copy_source_xmp(from, staged); };
            TAVO_CO_TRY_VOID(
                co_await base::run_blocking(*context.blocking, std::move(copy), "copy_source_xmp"));
        } else {
            auto write = [text = std::get<std::string>(xmp), staged] {
                return write_source_xmp(text, staged);
            };
            TAVO_CO_TRY_VOID(co_await base::run_blocking(*context.blocking, std::move(write),
                                                         "write_source_xmp"));
        }
    }

    TAVO_CO_TRY_VOID(co_await convert_staged(context, staged, dir, long_side, least_side,
                                             std::move(embed), lane));
    const fs::path generated = dir / (staged.stem().string() + "_generated.dng");
    auto extract = [generated] { return extract_preview(generated); };
    TAVO_CO_TRY(
        ExtractedPreview preview,
        co_await base::run_blocking(*context.blocking, std::move(extract), "extract_preview"));
    // Callers treat the bytes as JPEG, and generate_inference_images saves them under a .jpg name,
    // so a preview of another kind is refused instead of being passed on.
    if (preview.format.kind != libraw::PreviewFormat::Kind::Jpeg) {
        co_return base::Error::format("Unsupported preview format: {}", preview.format.debug());
    }
    co_return RenderedPreview{std::move(preview.bytes), std::move(workspace), generated};
}

}  // namespace

// Expects a file that is already staged and does no XMP file work itself: settings go in only
// through `embed_xmp`. Leaving out the least side keeps the converter to the long side asked for.
boost::asio::awaitable<base::Result<std::chrono::steady_clock::duration>> inference_convert(
    const ConversionContext& context, const fs::path& staged, const fs::path& workspace,
    std::optional<std::uint32_t> long_side, std::optional<std::string> embed_xmp, RenderLane lane) {
    co_return co_await convert_staged(context, staged, workspace, long_side, std::nullopt,
                                      std::move(embed_xmp), lane);
}

boost::asio::awaitable<base::Result<RenderedPreview>> render_with_xmp(
    const ConversionContext& context, const fs::path& source, XmpSource xmp,
    std::optional<std::uint32_t> long_side, RenderLane lane) {
    co_return co_await render_staged(context, source, std::move(xmp), long_side, std::nullopt,
                                     lane);
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> generate_bgu_reference(
    const ConversionContext& context, const fs::path& raw, RenderLane lane) {
    // A fresh copy for every render.
    std::string packet(kNeutralPacket);
    TAVO_CO_TRY(RenderedPreview rendered,
                co_await render_with_xmp(context, raw, std::move(packet), std::nullopt, lane));
    // Only the bytes leave; the workspace and the converted DNG go away with `rendered`.
    co_return std::move(rendered.jpeg);
}

boost::asio::awaitable<base::Result<InferenceImages>> generate_inference_images(
    const ConversionContext& context, std::uint32_t size, std::optional<std::uint32_t> least_size,
    const fs::path& source, std::optional<std::string> xmp, RenderLane lane) {
    // Text that is present goes in as the string alternative, so it is embedded or written
    // depending on the source. An absent value becomes monostate and skips the XMP step.
    XmpSource settings = xmp ? XmpSource(std::move(*xmp)) : XmpSource(std::monostate{});
    TAVO_CO_TRY(
        RenderedPreview rendered,
        co_await render_staged(context, source, std::move(settings), size, least_size, lane));
    const fs::path image = rendered.workspace.path() / "inference_input.jpg";
    // Moves the JPEG bytes into the job to avoid a copy, so `rendered.jpeg` must not be used after
    // this. The workspace stays in `rendered` until the write is done, and a failed write destroys
    // it with the rest.
    auto write = [bytes = std::move(rendered.jpeg), image] {
        return write_file_atomically(bytes, image);
    };
    TAVO_CO_TRY_VOID(
        co_await base::run_blocking(*context.blocking, std::move(write), "write_inference_image"));
    co_return InferenceImages{std::move(rendered.workspace), image,
                              std::move(rendered.generated_dng)};
}

}  // namespace tavo::edit
