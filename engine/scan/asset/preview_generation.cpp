#include "engine/scan/asset/preview_generation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/disk_preview_cache.hpp"
#include "engine/cache/mini_thumb_cache.hpp"
#include "engine/cache/thumbnail_cache.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/sse/asset_events.hpp"
#include "image/raw_preview.hpp"
#include "image/raw_render.hpp"
#include "query/asset_groups.hpp"
#include "query/files.hpp"

namespace tavo::engine::scan::asset {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

base::Error os_error(int err) {
    return base::Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

// The render's own result, kept apart from the blocking task's: a failed task is a crash
// of the render, a failed result an error the render reported.
struct Rendered {
    base::Result<std::vector<std::uint8_t>> jpeg;
};

// Writes a new file at `output` that appears whole or not at all, and never in place of
// a file already there: the bytes go to a temporary file in the same folder, are synced,
// and are renamed into place only while nothing has that name.
base::Result<void> write_new_file(const fs::path& output, std::span<const std::uint8_t> bytes) {
    const fs::path folder = output.parent_path();
    std::string temp = (folder / ("." + output.filename().native() + ".XXXXXX")).native();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return os_error(errno);
    const auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return os_error(err);
    };
    if (::fchmod(fd, 0644) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_error(err);
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // File systems without the no-replace rename (memory cards among them): a hard
            // link fails on an existing name as well.
            err = ::link(temp.c_str(), output.c_str()) == 0 ? 0 : errno;
            if (err == EPERM || err == EOPNOTSUPP) {
                // Nor links: check, then rename.
                struct stat st{};
                err = ::lstat(output.c_str(), &st) == 0             ? EEXIST
                      : ::rename(temp.c_str(), output.c_str()) == 0 ? 0
                                                                    : errno;
            }
        }
        ::unlink(temp.c_str());
        if (err != 0) return os_error(err);
    }
    return {};
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::shared_ptr<const PreviewEnv> PreviewEnv::with_defaults(PreviewEnv env) {
    if (env.previews == nullptr) env.previews = &cache::AssetDataCache::shared();
    if (env.thumbnails == nullptr) env.thumbnails = &cache::ThumbnailCache::shared();
    if (env.mini_thumbs == nullptr) env.mini_thumbs = &cache::MiniThumbCache::shared();
    if (!env.has_large_jpeg_preview)
        env.has_large_jpeg_preview = [](const fs::path& p) {
            return image::has_large_jpeg_preview(p);
        };
    if (!env.render_raw) env.render_raw = [](const fs::path& p) { return image::render_raw(p); };
    if (!env.database) env.database = std::make_shared<const db::EngineDatabase>(env.pool);
    if (!env.blocking) env.blocking = std::make_shared<base::BlockingPool>("preview", 2);
    return std::make_shared<const PreviewEnv>(std::move(env));
}

fs::path preview_output_path(const data::Asset& asset, const cache::DiskPreviewCache* cache) {
    if (cache != nullptr) return cache->folder() / fmt::format("{}.jpg", asset.id.to_hyphenated());
    // The path is already the file name without its extension; what dots remain belong to
    // the name ("party.final" of party.final.NEF), so the extension is appended.
    return fs::path(asset.path + ".jpg");
}

asio::awaitable<base::Result<void>> generate(std::shared_ptr<const PreviewEnv> env,
                                             data::AssetGroup group) {
    base::log::Span span("generate");
    // 1. The RAW file.
    const data::File* raw = nullptr;
    for (const auto& file : group.files) {
        if (file.file_type == data::FileType::RAW) {
            raw = &file;
            break;
        }
    }
    if (raw == nullptr) {
        TAVO_DEBUG(kPreviewTarget,
                   "Skipping preview generation, the given asset does not contain a RAW file.");
        co_return base::Result<void>();
    }
    const std::string raw_path = raw->path;

    // 2. A large embedded preview makes a render needless.
    // The jobs hold copies of what they use, never the environment: the last hold on it
    // must not be dropped on a thread of the pool it owns. Each job is a named local, since
    // GCC 12 destroys a lambda temporary inside a co_await expression twice.
    auto checked_job = [check = env->has_large_jpeg_preview, raw_path] {
        return check(fs::path(raw_path));
    };
    auto checked = co_await base::run_blocking(*env->blocking, std::move(checked_job),
                                               "has_large_jpeg_preview");
    if (!checked.ok()) co_return std::move(checked).error();
    if (*checked) {
        TAVO_DEBUG(kPreviewTarget,
                   "Skipping preview generation, a large JPEG preview is embedded in '{}'.",
                   raw->path);
        co_return base::Result<void>();
    }

    // 3. The photo as it is now.
    const base::Uuid asset_id = group.asset.id;
    auto reloaded_job = [pool = env->pool, asset_id]() mutable -> base::Result<data::AssetGroup> {
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("Failed to get database connection");
        return query::asset_groups::load_asset_group(**conn, asset_id);
    };
    auto reloaded =
        co_await base::run_blocking(*env->blocking, std::move(reloaded_job), "load_asset_group");
    if (!reloaded.ok()) co_return std::move(reloaded).error();
    const data::AssetGroup fresh = std::move(*reloaded);
    const std::string display = meta::asset_display(fresh.asset);

    // 4. A companion JPEG on disk makes a render needless; a registered one that is gone
    // does not. A styled render is not the photo's own JPEG, so it does not count.
    std::vector<std::string> companions;
    for (const auto& file : fresh.files)
        if (file.file_type == data::FileType::JPEG && !file.style_id)
            companions.push_back(file.path);
    auto existing_job = [companions]() -> std::optional<std::string> {
        for (const auto& path : companions)
            if (exists(path)) return path;
        return std::nullopt;
    };
    auto existing =
        co_await base::run_blocking(*env->blocking, std::move(existing_job), "companion_check");
    if (existing.ok() && *existing) {
        TAVO_DEBUG(kPreviewTarget,
                   "Skipping preview generation, a companion JPEG file already exist: '{}'.",
                   **existing);
        co_return base::Result<void>();
    }

    // 5. Where the preview goes.
    const Clock::time_point started = Clock::now();
    const std::string output = preview_output_path(fresh.asset, env->preview_cache.get()).native();
    if (!base::is_valid_utf8(output))
        co_return base::Error("Couldn't convert asset path to string");
    TAVO_INFO(kPreviewTarget, "generating preview for asset {}, the preview will be saved to '{}'",
              display, output);

    // 6. The render.
    auto rendered_job = [render = env->render_raw, raw_path] {
        return Rendered{render(fs::path(raw_path))};
    };
    auto rendered =
        co_await base::run_blocking(*env->blocking, std::move(rendered_job), "render_raw");
    if (!rendered.ok())
        co_return std::move(rendered).error().context(
            fmt::format("Preview generation of {} panicked", display));
    if (!rendered->jpeg.ok()) co_return std::move(rendered->jpeg).error();
    std::vector<std::uint8_t> jpeg = std::move(*rendered->jpeg);

    // 7. The file.
    if (env->preview_cache) {
        auto stored_job = [cache = env->preview_cache, database = env->database, output,
                           jpeg = std::move(jpeg), name = fresh.asset.path] {
            return cache->write_image_blocking(output, jpeg, name, *database);
        };
        auto stored =
            co_await base::run_blocking(*env->blocking, std::move(stored_job), "write_image");
        if (!stored.ok()) co_return std::move(stored).error();
    } else {
        auto written_job = [output, jpeg = std::move(jpeg)] {
            return write_new_file(fs::path(output), jpeg);
        };
        auto written =
            co_await base::run_blocking(*env->blocking, std::move(written_job), "write_preview");
        if (!written.ok())
            co_return std::move(written).error().context(
                fmt::format("Failed to save generated preview JPEG of {}", display));
    }

    // 8. The time it took.
    const auto now = Clock::now();
    const auto elapsed = now > started ? now - started : Clock::duration::zero();

    // 9. The file row.
    auto registered_job = [pool = env->pool, asset_id, output]() mutable -> base::Result<void> {
        const auto times = meta::file_times(fs::path(output));
        data::File row{
            base::Uuid::new_v4(), asset_id,     output,
            data::FileType::JPEG, std::nullopt, times.ok() ? times->modified : std::nullopt,
            std::nullopt};
        auto conn = pool.get();
        if (!conn.ok()) return std::move(conn).error().context("Failed to get database connection");
        auto inserted = query::files::insert_file_query(**conn, row);
        if (!inserted.ok()) return std::move(inserted).error();
        return {};
    };
    auto registered =
        co_await base::run_blocking(*env->blocking, std::move(registered_job), "insert_asset_file");
    if (!registered.ok()) {
        if (registered.error().message() == "Failed to get database connection")
            co_return std::move(registered).error();
        co_return std::move(registered)
            .error()
            .context(
                fmt::format("Failed to save generated preview JPEG of {} to database", display));
    }

    // 10. The in-memory copies of the old images.
    co_await env->previews->purge(fresh.asset);
    co_await env->thumbnails->purge(asset_id);
    co_await env->mini_thumbs->purge(asset_id);

    // 11. The announcement.
    if (env->events)
        sse::notify_asset_preview_generated(
            *env->events, fresh.asset,
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    co_return base::Result<void>();
}

}  // namespace tavo::engine::scan::asset
