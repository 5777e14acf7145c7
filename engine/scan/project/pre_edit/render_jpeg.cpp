/*
 * Produces one styled JPEG from a photo's intermediate DNG and takes it through storing, recording
 * and announcing. render_pre_edit_jpeg runs the whole path in a fixed order, with file, database
 * and stat work sent to the blocking pool, and the smaller functions are its steps. Each step
 * needs the one before it: the row points at a written file, and the event follows the row.
 * LiveRequests settles the lane of a render at its start, and BguReferenceLocks hands out the
 * per-photo locks for the settling that comes last. Both are shared between tasks and guard their
 * maps with a mutex of their own.
 */
#include "engine/scan/project/pre_edit/render_jpeg.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/pipeline/render.hpp"
#include "edit/pipeline/steps.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/cache/thumbnail_cache.hpp"
#include "engine/scan/project/pre_edit/bgu_reference.hpp"
#include "engine/sse/asset_events.hpp"
#include "engine/sse/notifier.hpp"
#include "image/raw_preview.hpp"
#include "query/files.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace fs = std::filesystem;
namespace {

constexpr const char* kJpegTarget = "tavo_revera_engin::scan::project::pre_edit";
constexpr float kJpegDownscaleFactor = 8.0F;
// RFC 4122's URL namespace.
constexpr base::Uuid::Bytes kUrlNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Seconds and nanoseconds are added up, so 10 s and 500000000 ns give 10.5 s after the epoch. A
// failed stat answers none, and the styled row is then stored without a time.
std::optional<base::Timestamp> modification_time(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return base::Timestamp(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

// A set holds the pairs, so marking a pair twice leaves one mark, and one clear removes it.
void LiveRequests::mark_live_request(const base::Uuid& asset, const base::Uuid& style) {
    std::lock_guard lock(m_mu);
    m_pairs.emplace(asset, style);
}

bool LiveRequests::is_bulk_lane(const base::Uuid& asset, const base::Uuid& style,
                                bool ahead) const {
    std::lock_guard lock(m_mu);
    // A render that does not run ahead is never bulk, marked or not. The emptiness test only
    // spares the lookup; the answer would be the same without it.
    return ahead && (m_pairs.empty() || !m_pairs.contains({asset, style}));
}

void LiveRequests::clear_live_request(const base::Uuid& asset, const base::Uuid& style) {
    std::lock_guard lock(m_mu);
    m_pairs.erase({asset, style});
}

std::size_t LiveRequests::size() const {
    std::lock_guard lock(m_mu);
    return m_pairs.size();
}

// Looking up and creating happen under one lock, so two callers for the same photo get the same
// semaphore. Its single permit is what makes their work run one after the other. The caller shares
// ownership, so the semaphore outlives its map entry if that is purged.
std::shared_ptr<base::AsyncSemaphore> BguReferenceLocks::bgu_reference_lock(
    const base::Uuid& project, const base::Uuid& asset) {
    std::lock_guard lock(m_mu);
    auto& entry = m_locks[{project, asset}];
    if (!entry) entry = base::AsyncSemaphore::make(1);
    return entry;
}

void BguReferenceLocks::purge_idle_reference_locks(const base::Uuid& project) {
    std::lock_guard lock(m_mu);
    // A use count below 2 means the map holds the only reference. New references are handed out
    // under the same mutex, so nobody can pick the entry up between this test and the erase.
    // Dropping a lock still in use would let the next caller create a second one for the same
    // photo and run beside the first.
    std::erase_if(m_locks, [&](const auto& entry) {
        return entry.first.first == project && entry.second.use_count() < 2 &&
               entry.second->available() == 1;
    });
}

std::size_t BguReferenceLocks::size() const {
    std::lock_guard lock(m_mu);
    return m_locks.size();
}

fs::path styled_jpeg_path(const fs::path& edit_workspace_dir, const base::Uuid& project_id,
                          const base::Uuid& style_id, const base::Uuid& asset_id) {
    return cache::auto_pre_edit_asset_dir(edit_workspace_dir, project_id, style_id) /
           (asset_id.to_simple() + ".jpg");
}

// The digest has 20 bytes and the id keeps the first 16. Two of them are then overwritten in part:
// a byte 6 of 0xa7 becomes 0x57 (version 5), and a byte 8 of 0xff becomes 0xbf (the variant bits).
// The same pair therefore gives the same id in every run.
base::Uuid styled_file_id(const base::Uuid& asset_id, const base::Uuid& style_id) {
    const std::string name =
        fmt::format("pre-edit:{}:{}", asset_id.to_hyphenated(), style_id.to_hyphenated());
    // The namespace goes in before the name. Changing this order, or the text of the name, changes
    // every id, and a re-render would then add a second row instead of replacing the first.
    std::vector<unsigned char> input(kUrlNamespace.begin(), kUrlNamespace.end());
    input.insert(input.end(), name.begin(), name.end());
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(input.data(), input.size(), digest);
    base::Uuid::Bytes bytes{};
    std::copy(digest, digest + 16, bytes.begin());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return base::Uuid(bytes);
}

base::Result<void> upsert_styled_file(::tavo::db::Connection& conn, const base::Uuid& asset_id,
                                      const base::Uuid& style_id, const std::string& path_text,
                                      std::optional<base::Timestamp> modified) {
    data::File file{styled_file_id(asset_id, style_id),
                    asset_id,
                    path_text,
                    data::FileType::JPEG,
                    std::nullopt,
                    modified,
                    style_id};
    auto replaced = query::files::replace_file_query(conn, file);
    if (!replaced.ok()) return std::move(replaced).error();
    return {};
}

// The caches are emptied before the event goes out, since a client that reloads on the event could
// otherwise be served the old picture. Each of the three parts may be absent and is then skipped.
boost::asio::awaitable<void> announce_new_preview(const PreEditJpegContext& context,
                                                  const data::Asset& asset,
                                                  std::optional<base::Uuid> style_id) {
    if (context.previews) co_await context.previews->purge(asset);
    if (context.thumbnails) co_await context.thumbnails->purge(asset.id);
    if (context.notifier) {
        sse::notify_asset_preview_generated(*context.notifier, asset, std::chrono::nanoseconds(0),
                                            style_id);
    }
}

// An error before the announcement ends the call and undoes nothing: after a failed upsert the new
// JPEG stays on disk without its row being updated. The arguments are taken by value because the
// coroutine may be suspended long after its caller's variables are gone.
boost::asio::awaitable<base::Result<void>> render_pre_edit_jpeg(
    std::shared_ptr<const PreEditJpegContext> context, fs::path xmp_path, data::Asset asset,
    fs::path raw_path, base::Uuid style_id, bool ahead) {
    // The reference stays valid across suspensions because the frame owns the shared pointer.
    const auto& ctx = *context;
    auto& blocking = *ctx.blocking;
    const fs::path& edit_dir = ctx.settings->edit_workspace_dir;
    TAVO_DEBUG(kJpegTarget, "Processing auto pre-edit JPEG for asset {} at raw path {}",
               asset.id.to_simple(), raw_path.string());

    auto size = [raw_path] {
        return image::downscaled_target_size(kJpegDownscaleFactor, raw_path);
    };
    TAVO_CO_TRY(const std::optional<std::uint32_t> side,
                co_await base::run_blocking(blocking, std::move(size), "raw_size_for_downscale"));
    const fs::path source = cache::intermediate_dng_path(edit_dir, ctx.project_id, asset.id);
    // The mark is read before it is cleared; the other way round, a render running ahead would
    // lose the user's request and go to the bulk lane. The lane chosen here holds for the
    // conversion and for the settling of the reference.
    const bool bulk = ctx.live_requests->is_bulk_lane(asset.id, style_id, ahead);
    ctx.live_requests->clear_live_request(asset.id, style_id);
    const DngLane lane = bulk ? DngLane::Bulk : DngLane::Interactive;

    std::vector<std::uint8_t> jpeg;
    {
        // The call's temporaries are named: some optimising compilers destroy a temporary of a
        // co_await's full-expression twice (a double free here under the final pass).
        const edit::ConversionContext conversion = ctx.settings->conversion(ctx.blocking);
        edit::XmpSource xmp = edit::XmpFile{xmp_path};
        auto rendering = edit::render_with_xmp(conversion, source, std::move(xmp), side, lane);
        auto rendered = co_await std::move(rendering);
        if (!rendered.ok()) {
            co_return std::move(rendered).error().context(
                "Converting auto pre-edit image to JPEG failed");
        }
        jpeg = std::move(rendered->jpeg);
    }  // the workspace goes here

    const fs::path dest = styled_jpeg_path(edit_dir, ctx.project_id, style_id, asset.id);
    TAVO_DEBUG(kJpegTarget, "Creating auto pre-edit JPEG at {}", dest.string());
    // The job owns the bytes while it writes them (a cancelled pre-edit does not wait for
    // it) and hands them back for the reference below.
    auto write = [jpeg = std::move(jpeg),
                  dest]() mutable -> base::Result<std::vector<std::uint8_t>> {
        TAVO_TRY_VOID(edit::write_file_atomically(jpeg, dest));
        return std::move(jpeg);
    };
    auto written = co_await base::run_blocking(blocking, std::move(write), "write_pre_edit_jpeg");
    if (!written.ok())
        co_return std::move(written).error().context("Writing auto pre-edit JPEG failed");
    jpeg = std::move(written).value();

    auto stat = [dest] { return modification_time(dest); };
    auto modified = co_await base::run_blocking(blocking, std::move(stat), "pre_edit_jpeg_mtime");
    // A failed worker and a failed stat both come down to no time. The JPEG is already stored, so
    // this does not fail the render.
    const std::optional<base::Timestamp> mtime = modified.ok() ? *modified : std::nullopt;

    // The row is written only once the file is in place, so a failed conversion or write records
    // nothing. The job carries copies of all it needs, as it may run on after the coroutine is
    // cancelled.
    auto upsert = [db = ctx.db, asset_id = asset.id, style_id, path = dest.string(),
                   mtime]() mutable -> base::Result<void> {
        auto conn = db.get();
        if (!conn.ok()) {
            return std::move(conn).error().context(
                "Failed to get DB connection for styled file insert");
        }
        auto done = upsert_styled_file(**conn, asset_id, style_id, path, mtime);
        if (!done.ok())
            return std::move(done).error().context("Failed to upsert styled file record");
        return {};
    };
    TAVO_CO_TRY_VOID(
        co_await base::run_blocking(blocking, std::move(upsert), "upsert_styled_file"));

    co_await announce_new_preview(ctx, asset, style_id);

    // The job takes shared ownership of the context, because in a task of its own it can outlast
    // this coroutine. The JPEG bytes are moved in and are gone from here on.
    BguSettleJob job{context, asset, raw_path, std::move(jpeg), lane};
    // Waiting lets the collector have this photo's counts before the render returns. In either
    // case the outcome of the settling does not change the result of the render, which has
    // succeeded by now.
    if (ctx.bgu_stats) {
        co_await settle_bgu_reference(std::move(job));
    } else {
        auto ex = co_await boost::asio::this_coro::executor;
        (void)base::spawn_task(ex, settle_bgu_reference(std::move(job)), "settle_bgu_reference");
    }
    co_return base::Result<void>{};
}

}  // namespace tavo::engine::scan::project::pre_edit
