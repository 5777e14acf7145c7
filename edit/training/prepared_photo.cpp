/*
 * Takes one catalog photo through a chain of blocking-pool jobs: make its workspace, stage the
 * source, read its develop settings as XMP text, then either embed that text or convert the file
 * to a DNG. The staged path and the XMP text are the state handed from step to step, and both are
 * copied into the lambdas that run on the pool. A smart preview that passes the LibRaw check ends
 * at the embedding; everything else goes on to the converter. The first step that fails ends the
 * chain with its own context on the error.
 */
#include "edit/training/prepared_photo.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/corrections/catalog_xmp.hpp"
#include "edit/pipeline/steps.hpp"
#include "edit/training/local_data.hpp"
#include "libraw/raw_handle.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "xmp/file_io.hpp"

namespace tavo::edit::training {
namespace fs = std::filesystem;
namespace lq = rurerizivo::lrcat_query;
using base::Error;
using base::Result;

namespace {

Error io_error(const std::error_code& ec) {
    return Error::format("{} (os error {})", ec.message(), ec.value());
}

// An already existing directory is no error for create_directories, so photos that share one
// training id can each call this on the same folder and get a workspace inside it.
Result<EditWorkspace> create_photo_workspace(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return io_error(ec).context(fmt::format("Failed to create {}", folder.string()));
    }
    return EditWorkspace::create_in(folder);
}

// The connection lives just for this call, and the result is plain text, so nothing tied to the
// catalog outlives the job on the pool.
Result<std::string> catalog_develop_xmp(const fs::path& lrcat_path, std::int64_t image_id) {
    TAVO_TRY(lq::LrcatConnection catalog, lq::LrcatConnection::open(lrcat_path));
    TAVO_TRY(xmp::XmpPacket packet, corrections::generate_xmp_for_lrcat_image(catalog, image_id));
    return packet.to_string();
}

// The staged smart preview as a file of its own, so that embedding the settings never
// reaches the catalog's file through a hard link.
Result<void> make_private_copy(const fs::path& staged) {
    std::error_code ec;
    // A count of 1 means the file is already on its own and stays as it is; 2 means another name
    // shares its data, so a copy is made. If the count can't be read, the copy is made as well.
    if (fs::hard_link_count(staged, ec) <= 1 && !ec) return {};
    const fs::path copy = staged.parent_path() / (staged.filename().string() + ".private");
    // The copy is written beside the staged file, then renamed over it. The rename swaps the
    // workspace's name to the new data and leaves the data behind the other link unchanged.
    fs::copy_file(staged, copy, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(copy, staged, ec);
    if (ec) {
        // The clean-up has an error code of its own, since reusing ec would overwrite the failure
        // reported below.
        std::error_code ignored;
        fs::remove(copy, ignored);
        return io_error(ec).context(fmt::format("Failed to copy {}", staged.string()));
    }
    return {};
}

Result<void> embed_develop_xmp(const fs::path& dng, const std::string& text) {
    // This has to come before the file is opened for update: writing through a shared link would
    // change the catalog's preview too.
    TAVO_TRY_VOID(make_private_copy(dng));
    TAVO_TRY(xmp::XmpPacket packet, xmp::XmpPacket::try_from_str(text));
    auto file = xmp::file_io::open(dng, xmp::file_io::kForUpdateOnlyXmp);
    if (!file.ok()) return std::move(file).error().context("Failed to open DNG for file I/O");
    auto written = xmp::file_io::write_xmp(std::move(*file), packet);
    if (!written.ok()) return std::move(written).error().context("Failed to embed XMP to DNG");
    return {};
}

}  // namespace

// Opens the file when it is a DNG, so the coroutine below runs it on the blocking pool.
bool is_unsupported_smart_preview(const fs::path& path) {
    if (!is_dng_path(path)) return true;
    return !libraw::open_libraw(path).ok();
}

// The arguments are references that are read after suspension points, so the caller must keep them
// alive until the coroutine has finished.
boost::asio::awaitable<Result<PreparedTrainingPhoto>> prepare_training_data(
    const ConversionContext& context, const fs::path& edit_workspace_dir,
    const base::Uuid& training_id, const lq::LrcatSourceFile& photo, const fs::path& lrcat_path) {
    const base::log::Span span("prepare_training_data");
    auto& blocking = *context.blocking;

    auto create = [folder = style_training_data_dir(edit_workspace_dir, training_id)] {
        return create_photo_workspace(folder);
    };
    auto created = co_await base::run_blocking(blocking, std::move(create), "create_workspace");
    if (!created.ok()) {
        co_return std::move(created).error().context("Failed to create workspace for source file");
    }
    // From here on the workspace belongs to this local value, so each early error return drops it
    // together with the files staged so far.
    PreparedTrainingPhoto prepared{std::move(*created), {}};
    const fs::path dir = prepared.workspace.path();

    auto stage = [source = photo.file_path, dir] { return stage_source_file(source, dir); };
    auto staged_or = co_await base::run_blocking(blocking, std::move(stage), "stage_source_file");
    if (!staged_or.ok())
        co_return std::move(staged_or).error().context("Failed to copy source file");
    const fs::path staged = std::move(*staged_or);

    auto generate = [lrcat_path, image_id = photo.image_id] {
        return catalog_develop_xmp(lrcat_path, image_id);
    };
    auto xmp_or = co_await base::run_blocking(blocking, std::move(generate), "generate_xmp");
    if (!xmp_or.ok()) co_return std::move(xmp_or).error().context("Failed to generate XMP");
    const std::string xmp_text = std::move(*xmp_or);

    const bool smart_preview = photo.file_type == lq::LrcatSourceFileType::SmartPreview;
    bool convert = !smart_preview;
    if (smart_preview) {
        auto check = [staged] { return is_unsupported_smart_preview(staged); };
        auto checked =
            co_await base::run_blocking(blocking, std::move(check), "check_smart_preview");
        // When the check itself fails to run, the preview counts as unsupported and is converted
        // instead of being uploaded unchecked.
        convert = checked.value_or(true);
    }

    {
        // The permit covers the XMP writing alone. The enclosing block ends before the conversion,
        // so a long conversion does not hold up other photos waiting to write their settings.
        auto permit = co_await context.xmp_semaphore->acquire();
        if (!convert) {
            // Kept as it is, with the settings in it: the upload reads them from the file,
            // under the catalog preview's own name (a rename in the workspace, no write).
            const fs::path named = dir / photo.file_path.filename();
            if (named != staged) {
                std::error_code ec;
                fs::rename(staged, named, ec);
                if (ec) {
                    co_return Error::format("{} (os error {})", ec.message(), ec.value())
                        .context("Failed to copy source file");
                }
            }
            auto embed = [named, xmp_text] { return embed_develop_xmp(named, xmp_text); };
            auto embedded = co_await base::run_blocking(blocking, std::move(embed), "embed_xmp");
            if (!embedded.ok())
                co_return std::move(embedded).error().context("Failed to generate XMP");
            prepared.training_file = named;
            co_return prepared;
        }
        // The converter takes a sidecar beside a RAW file and the embedded packet of a DNG.
        auto write = [staged, xmp_text] { return write_source_xmp(xmp_text, staged); };
        auto written = co_await base::run_blocking(blocking, std::move(write), "write_source_xmp");
        if (!written.ok()) co_return std::move(written).error().context("Failed to generate XMP");
    }

    // Names the cause for both failures below, a missing converter and a failed conversion.
    const char* const failure = smart_preview ? "Failed to convert unsupported smart preview to DNG"
                                              : "Failed to convert RAW file to DNG";
    // Tested this late because a supported smart preview has already returned and needs no
    // converter.
    if (!context.converter) co_return Error(std::string(kNoConverter)).context(failure);
    DngConversionRequest request;
    request.input = staged;
    request.output_dir = dir;
    request.output_name = photo.image_uuid.to_hyphenated() + ".dng";
    request.compression = DngCompression{};
    request.lane = static_cast<std::uint8_t>(RenderLane::Bulk);
    // For a RAW file this field stays unset, as its settings are in the sidecar written above.
    if (is_dng_path(staged)) request.embed_xmp = xmp_text;
    auto converted = co_await convert_with_compression(*context.converter, request);
    if (!converted.ok()) co_return std::move(converted).error().context(failure);
    prepared.training_file = request.output_path();
    co_return prepared;
}

}  // namespace tavo::edit::training
