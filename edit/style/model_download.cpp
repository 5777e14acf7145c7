#include "edit/style/model_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "edit/style/packed_model.hpp"
#include "os/write_temporaries.hpp"

namespace tavo::edit::style {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDownloadTarget = "tavo_ai_edit::style::model_download";

base::Error errno_error() {
    const int err = errno;
    return base::Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

base::Error fs_error(const std::error_code& ec, const fs::path& path) {
    return base::Error(
        fmt::format("{} (os error {}) at path {}", ec.message(), ec.value(), path.string()));
}

base::Error fs_error(const std::error_code& ec, const fs::path& from, const fs::path& to) {
    return base::Error(fmt::format("{} (os error {}) from path {} to path {}", ec.message(),
                                   ec.value(), from.string(), to.string()));
}

// The name's part after its last ".", when the name has one beyond a leading ".".
std::optional<std::string> extension_of(const fs::path& p) {
    const auto name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string stem_of(const fs::path& p) {
    const auto name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The download's own folder and file, removed whatever the outcome: by clear() before the
// outcome is handed back, or by whichever holder lets go last when the download was
// abandoned half-way (its coroutine destroyed).
struct Staging {
    fs::path folder;
    fs::path file;
    std::FILE* out = nullptr;
    void clear() {
        if (out != nullptr) std::fclose(out);
        out = nullptr;
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
        folder.clear();
    }
    ~Staging() { clear(); }
};

base::Result<void> close_and_validate_staged(Staging& staging) {
    const bool flushed = std::fclose(staging.out) == 0;
    staging.out = nullptr;
    if (!flushed) return errno_error().context("Failed to write model data to destination file");
    auto valid = validate_packed_model(staging.file);
    if (!valid.ok()) {
        return std::move(valid).error().context(
            "Downloaded edit model failed validation; not caching");
    }
    return base::ok();
}

base::Result<void> move_into_place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return base::ok();
    if (ec.value() != EXDEV) return fs_error(ec, from, to);
    // Across file systems: a copy beside the destination, renamed over it, so a cut copy
    // never stands where the model should be.
    const fs::path beside = to.string() + ".tmp";
    fs::copy_file(from, beside, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(beside, ignored);
        return fs_error(ec, from, beside);
    }
    fs::rename(beside, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(beside, ignored);
        return fs_error(ec, beside, to);
    }
    fs::remove(from, ec);
    if (ec) return fs_error(ec, from);
    return base::ok();
}

// Whether a name in a model folder is a download's own folder left by a writer that is gone:
// ".tmp-<pid>-XXXXXX" (this engine's) or ".tmpXXXXXX" (earlier engines, which named no
// writer and are never running beside this one).
bool is_stale_download_folder(std::string_view name) {
    constexpr std::size_t kRandom = 6;
    if (!name.starts_with(".tmp")) return false;
    name.remove_prefix(4);
    if (name.size() == kRandom && name.find('-') == std::string_view::npos) return true;
    if (!name.starts_with('-')) return false;
    name.remove_prefix(1);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || name.size() - dash - 1 != kRandom) return false;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    if (ec != std::errc() || end != name.data() + dash || pid <= 0) return false;
    return pid != ::getpid() && !os::process_is_running(pid);
}

}  // namespace

std::size_t remove_stale_model_downloads(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!is_stale_download_folder(it->path().filename().string())) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::error_code gone;
        fs::remove_all(it->path(), gone);
        if (gone) {
            TAVO_WARN(kDownloadTarget, "Failed to remove the stale model download {}: {}",
                      it->path().string(), gone.message());
            continue;
        }
        TAVO_INFO(kDownloadTarget, "Removed the stale model download {}", it->path().string());
        ++removed;
    }
    return removed;
}

std::size_t remove_stale_model_downloads_below(const fs::path& models) {
    // A user model downloads into "<style>/", a catalogue style's into "<style>/<version>/".
    std::size_t removed = 0;
    const auto folders_in = [](const fs::path& parent) {
        std::vector<fs::path> out;
        std::error_code ec;
        fs::directory_iterator it(parent, ec);
        if (ec) return out;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            struct stat st{};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                out.push_back(it->path());
            }
        }
        return out;
    };
    for (const auto& style : folders_in(models)) {
        removed += remove_stale_model_downloads(style);
        for (const auto& version : folders_in(style))
            removed += remove_stale_model_downloads(version);
    }
    return removed;
}

void prune_old_edit_models(const fs::path& model_path, const std::vector<base::Uuid>& keep) {
    if (!model_path.has_parent_path()) return;
    const auto folder = model_path.parent_path();
    const auto extension = extension_of(model_path);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        TAVO_WARN(kDownloadTarget, "Failed to list {} to prune old edit models: {}",
                  folder.string(), fs_error(ec, folder).message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto& entry = it->path();
        if (entry == model_path || entry.lexically_normal() == model_path.lexically_normal()) {
            continue;
        }
        if (extension_of(entry) != extension) continue;
        const auto stem = stem_of(entry);
        if (base::is_valid_utf8(stem)) {
            auto id = base::Uuid::parse(stem);
            if (id.ok() && std::find(keep.begin(), keep.end(), *id) != keep.end()) continue;
        }
        std::error_code removed;
        const bool is_file = !fs::is_directory(entry, removed);
        if (is_file) fs::remove(entry, removed);
        if (!is_file || removed) {
            const auto why = removed ? fs_error(removed, entry).message()
                                     : fmt::format("Is a directory (os error {}) at path {}",
                                                   EISDIR, entry.string());
            TAVO_WARN(kDownloadTarget, "Failed to prune old edit model {}: {}", entry.string(),
                      why);
        }
    }
}

namespace {

// The download's steps into `staging`, which the caller clears.
boost::asio::awaitable<base::Result<void>> download_staged(
    ModelDownloadRequest request, std::shared_ptr<const cloud::CloudApi> cloud,
    DownloadProgress progress, std::shared_ptr<base::BlockingPool> blocking,
    std::shared_ptr<Staging> staging) {
    const fs::path destination = request.destination;
    // 1-4. The destination's folder, the download's own folder beside it and its file.
    auto prepare = [destination, staging]() -> base::Result<void> {
        std::error_code ec;
        if (destination.has_parent_path()) {
            fs::create_directories(destination.parent_path(), ec);
            if (ec) {
                return fs_error(ec, destination.parent_path())
                    .context("Model download destination couldn't be created");
            }
        }
        // Beside the destination, so that the final rename never crosses file systems.
        const auto parent =
            destination.has_parent_path() ? destination.parent_path() : fs::current_path(ec);
        // What a killed download of this style left goes first; the writer's process id in
        // this one's name lets the next start-up tell it from a download still running.
        remove_stale_model_downloads(parent);
        std::string pattern =
            (parent / fmt::format(".tmp-{}-XXXXXX", static_cast<long>(::getpid()))).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return errno_error().context("Failed to create temporary directory for model download");
        }
        staging->folder = pattern;
        const auto name = destination.filename();
        if (name.empty() || name == "." || name == "..") {
            return base::Error("Couldn't determine model name");
        }
        staging->file = staging->folder / name;
        staging->out = std::fopen(staging->file.c_str(), "wb");
        if (staging->out == nullptr) {
            return errno_error().context("Couldn't create destination file for model download");
        }
        base::make_private(::fileno(staging->out));
        return base::ok();
    };
    auto prepared = co_await base::run_blocking(*blocking, std::move(prepare), "model download");
    if (!prepared.ok()) co_return std::move(prepared).error();

    // 5-7. The body, chunk by chunk, with progress.
    auto response = co_await cloud->download_model(request.style_id, request.sharelink_id);
    if (!response.ok()) co_return std::move(response).error();
    auto download = std::move(*response);
    const auto length = download.content_length;
    const auto too_large = [&] {
        return base::Error(kReplyTooLarge)
            .context(
                fmt::format("Model download is beyond {} bytes; not caching", request.max_bytes));
    };
    if (length && *length > request.max_bytes) co_return too_large();
    const std::uint64_t total = length.value_or(kDefaultModelTotalBytes);
    std::uint64_t downloaded = 0;
    std::uint64_t last_reported = 0;
    if (progress) progress(0, total);
    for (;;) {
        auto chunk = co_await download.body.chunk();
        if (!chunk.ok())
            co_return std::move(chunk).error().context("Failed to read model download stream");
        if (!*chunk) break;
        const auto size = (**chunk).size();
        // Checked before the bytes reach the disk, so a hostile body stops at the bound.
        if (size > request.max_bytes - downloaded) co_return too_large();
        auto write = [staging, data = std::move(**chunk)]() -> base::Result<void> {
            if (std::fwrite(data.data(), 1, data.size(), staging->out) != data.size()) {
                return errno_error().context("Failed to write model data to destination file");
            }
            return base::ok();
        };
        auto written = co_await base::run_blocking(*blocking, std::move(write), "model write");
        if (!written.ok()) co_return std::move(written).error();
        downloaded += size;
        if (downloaded == total || downloaded > last_reported + kProgressStepBytes ||
            (downloaded == 0 && last_reported == 0)) {
            if (progress) progress(downloaded, total);
            last_reported = downloaded;
        }
    }
    if (length && downloaded != *length) {
        TAVO_WARN(kDownloadTarget, "Model download incomplete: received {} of {} bytes", downloaded,
                  *length);
    }

    // 8-9. Every byte on disk, then the file must open as a packed style model.
    auto close_and_validate = [staging]() -> base::Result<void> {
        try {
            return close_and_validate_staged(*staging);
        } catch (...) {
            return base::Error("Model validation task panicked");
        }
    };
    auto validated =
        co_await base::run_blocking(*blocking, std::move(close_and_validate), "model validation");
    if (!validated.ok()) co_return std::move(validated).error();

    // 10-11. Into place, then the older models beside it go.
    auto finish = [staging, destination, keep = request.keep]() -> base::Result<void> {
        auto moved = move_into_place(staging->file, destination);
        if (!moved.ok()) {
            return std::move(moved).error().context(
                "Couldn't move downloaded model into destination directory");
        }
        if (keep) prune_old_edit_models(destination, *keep);
        return base::ok();
    };
    co_return co_await base::run_blocking(*blocking, std::move(finish), "model move");
}

}  // namespace

boost::asio::awaitable<base::Result<void>> download_edit_model(
    ModelDownloadRequest request, std::shared_ptr<const cloud::CloudApi> cloud,
    DownloadProgress progress, std::shared_ptr<base::BlockingPool> blocking) {
    auto staging = std::make_shared<Staging>();
    auto outcome = co_await download_staged(std::move(request), std::move(cloud),
                                            std::move(progress), blocking, staging);
    // Each step's job holds the staging too, and a pool thread may let go of one only after
    // its result was taken: left to the last holder, the folder could outlive the outcome
    // the caller announces. It goes here, on the pool, before the outcome is handed back.
    auto clear = [staging] { staging->clear(); };
    auto cleared = co_await base::run_blocking(*blocking, std::move(clear), "model download clear");
    if (!cleared.ok())
        TAVO_WARN(kDownloadTarget, "Failed to clear the model download's folder: {}",
                  cleared.error().chain());
    co_return outcome;
}

}  // namespace tavo::edit::style
