/*
 * Decides for one photo whether the camera preview can serve as the unstyled reference, and
 * renders one to disk when it cannot. settle_bgu_reference drives it all under a lock for that
 * photo: it looks for an existing file, loads the photo's files and preview, probes them against
 * the styled JPEG, then renders and writes if needed. Blocking work goes to the context's pool, in
 * closures that own their data. The helpers return their errors as results, and the settle turns
 * these into log lines. A new file is announced only after the lock is released.
 */
#include "engine/scan/project/pre_edit/bgu_reference.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "bgu/registration_probe.hpp"
#include "edit/pipeline/render.hpp"
#include "edit/pipeline/steps.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "image/asset_jpeg.hpp"
#include "image/util.hpp"
#include "query/files.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBguTarget = "tavo_revera_engin::scan::project::pre_edit";

scan::BguProbeOutcome stats_kind(bgu::RegistrationOutcome::Kind kind) {
    switch (kind) {
        case bgu::RegistrationOutcome::Kind::Aligned:
            return scan::BguProbeOutcome::Matched;
        case bgu::RegistrationOutcome::Kind::Mismatched:
            return scan::BguProbeOutcome::Mismatched;
        case bgu::RegistrationOutcome::Kind::Indeterminate:
            break;
    }
    // Reached by Indeterminate, and equally by a value outside the three cases.
    return scan::BguProbeOutcome::Indeterminate;
}

// Text for the error message about a render that is too small: "Some((1200, 800))" for a readable
// header, "None" for an unreadable one.
std::string size_text(std::span<const std::uint8_t> jpeg) {
    auto size = image::jpeg_size(jpeg);
    if (!size.ok()) return "None";
    return fmt::format("Some(({}, {}))", size->width, size->height);
}

// Runs on the blocking pool, since both taking a connection and the query can block. Each failure
// gets its own context, so the single warning in the settle still tells which step it was.
base::Result<std::vector<data::File>> load_bgu_probe_files(::tavo::db::ConnectionPool& pool,
                                                           const base::Uuid& asset) {
    auto conn = pool.get();
    if (!conn.ok()) {
        return std::move(conn).error().context(
            "Failed to get DB connection for BGU reference probe");
    }
    auto files = query::files::files_for_asset(**conn, asset);
    if (!files.ok())
        return std::move(files).error().context("Failed to load files for BGU reference probe");
    return files;
}

// The render and write after a probe that found the camera preview unusable. True when
// the reference file was written.
boost::asio::awaitable<base::Result<void>> render_reference(const BguSettleJob& job,
                                                            const fs::path& dest) {
    // Both parameters are references into the settle's coroutine frame; they stay valid because
    // the settle awaits this call to its end.
    const auto& ctx = *job.context;
    auto rendered = co_await edit::generate_bgu_reference(ctx.settings->conversion(ctx.blocking),
                                                          job.raw_path, job.lane);
    if (!rendered.ok()) {
        co_return std::move(rendered).error().context(
            "Failed to render the unstyled BGU reference");
    }
    // Must come before the write: a later settle reuses whatever file it finds at dest without
    // looking inside, so an undersized render would otherwise stay in use.
    if (!is_full_size_jpeg(*rendered)) {
        co_return base::Error::format("The BGU reference render for {} is not full size: {}",
                                      dest.string(), size_text(*rendered));
    }
    // The closure takes over the bytes and copies the path, as it runs on a pool thread. An atomic
    // write means that the existence check of another settle cannot meet a half-written file.
    auto write = [bytes = std::move(*rendered), dest] {
        return edit::write_file_atomically(bytes, dest);
    };
    auto written =
        co_await base::run_blocking(*ctx.blocking, std::move(write), "write_bgu_reference");
    if (!written.ok())
        co_return std::move(written).error().context("Failed to write the BGU reference");
    co_return base::Result<void>{};
}

}  // namespace

// The long side counts whatever the orientation, and the limit itself passes: 1000 x 1500 is full
// size, 1499 x 1499 is not. An unreadable header gives false.
bool is_full_size_jpeg(std::span<const std::uint8_t> jpeg) {
    auto size = image::jpeg_size(jpeg);
    return size.ok() && std::max(size->width, size->height) >= kBguReferenceMinLongSide;
}

boost::asio::awaitable<void> settle_bgu_reference(BguSettleJob job) {
    const auto& ctx = *job.context;
    const std::string asset = job.asset.id.to_hyphenated();
    // The lock belongs to this project and photo, so two settles of the same photo run one after
    // the other and the second can find the first one's file.
    auto lock = ctx.reference_locks->bgu_reference_lock(ctx.project_id, job.asset.id);
    bool written = false;
    {
        auto permit = co_await lock->acquire();
        const fs::path dest = cache::bgu_reference_path(ctx.settings->edit_workspace_dir,
                                                        ctx.project_id, job.asset.id);
        struct stat st{};
        // Mere existence decides; any failure of stat counts as "no file" and leads to the probe.
        // On reuse nothing is recorded in the statistics and nothing is announced.
        if (::stat(dest.c_str(), &st) == 0) {
            TAVO_DEBUG(kBguTarget, "BGU reference reused from disk: asset={} dest={}", asset,
                       dest.string());
            co_return;
        }

        // The probe's inputs and the probe itself; a failure here leaves the decision open.
        auto probe_steps = [&]() -> boost::asio::awaitable<base::Result<bgu::RegistrationOutcome>> {
            auto load = [db = ctx.db, id = job.asset.id]() mutable {
                return load_bgu_probe_files(db, id);
            };
            TAVO_CO_TRY(std::vector<data::File> files,
                        co_await base::run_blocking(*ctx.blocking, std::move(load),
                                                    "load_bgu_probe_files"));
            data::AssetGroup group{job.asset, files};
            auto preview = co_await image::load_jpeg_data(
                *ctx.blocking, image::JpegFileSet::unstyled_files(group, files));
            if (!preview.ok()) {
                co_return std::move(preview).error().context(
                    "Failed to load the unstyled preview for the BGU registration probe");
            }
            // The styled bytes are copied and the preview is moved in, so the pool thread works on
            // buffers that the closure owns.
            auto probe = [styled = job.styled_jpeg, unstyled = std::move(*preview)] {
                return bgu::registration_probe_decode(styled, unstyled);
            };
            co_return co_await base::run_blocking(*ctx.blocking, std::move(probe),
                                                  "bgu_registration_probe");
        };
        auto outcome = co_await probe_steps();
        if (!outcome.ok()) {
            // Lets a waiting settle of this photo go on before the warning is logged. No outcome
            // is recorded and no file exists, so the next settle probes again.
            permit.reset();
            TAVO_WARN(kBguTarget, "Failed to settle BGU reference for asset {}: {}", asset,
                      outcome.error().chain());
            co_return;
        }

        // Only Aligned keeps the camera preview; Mismatched and Indeterminate both lead to a
        // render.
        if (outcome->kind == bgu::RegistrationOutcome::Kind::Aligned) {
            TAVO_DEBUG(kBguTarget, "BGU reference: asset={} using camera preview ({})", asset,
                       outcome->debug());
        } else {
            TAVO_INFO(kBguTarget,
                      "BGU reference: asset={} camera preview unusable ({}), rendering unstyled "
                      "reference to {}",
                      asset, outcome->debug(), dest.string());
            // The lock stays held during the render, so a second settle of the photo waits for the
            // file instead of rendering it again.
            auto rendered = co_await render_reference(job, dest);
            if (rendered.ok()) {
                written = true;
            } else {
                TAVO_WARN(kBguTarget,
                          "BGU reference for asset {} not rendered; keeping the camera preview "
                          "for this session: {}",
                          asset, rendered.error().chain());
            }
        }
        // Counts the probe's finding whether or not the render after it succeeded; the statistics
        // are optional.
        if (ctx.bgu_stats)
            ctx.bgu_stats->record(stats_kind(outcome->kind), outcome->edge_offset_px);
    }  // the lock goes before the announcement
    if (written) co_await announce_new_preview(ctx, job.asset, std::nullopt);
}

}  // namespace tavo::engine::scan::project::pre_edit
