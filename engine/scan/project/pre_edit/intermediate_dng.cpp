/*
 * Finds a photo's intermediate DNG in the cheapest way that works: the path held in the photo's
 * cell, then a file already on disk, then a conversion from the RAW. ensure_intermediate_dng
 * checks the cell and runs produce through it, so that tasks asking for the same photo share one
 * run. produce converts into a temporary file, clears its develop settings and only then renames
 * it, so that it puts nothing but finished files under the final name.
 */
#include "engine/scan/project/pre_edit/intermediate_dng.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/pipeline/render.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "image/raw_preview.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDngTarget = "tavo_revera_engin::scan::project::pre_edit";
constexpr float kDngDownscaleFactor = 8.0F;

// Tests presence only, not content. Any stat failure counts as absent, a denied access included,
// and so leads to a new conversion.
bool dng_path_exists(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// For a missing file on Linux this reads "No such file or directory (os error 2)".
base::Error dng_io_error(const std::error_code& ec) {
    return base::Error::format("{} (os error {})", ec.message(), ec.value());
}

std::string side_text(std::optional<std::uint32_t> side) {
    return side ? fmt::format("Some({})", *side) : std::string("None");
}

// Removes the temporary conversion on every way out, a cancelled task included, unless
// it was renamed into place.
class TempFile {
  public:
    explicit TempFile(fs::path p) : m_path(std::move(p)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        // The result is ignored, since the conversion may have failed before it created the file.
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    // Empties the path, which the destructor takes as nothing to remove.
    void keep() { m_path.clear(); }

  private:
    fs::path m_path;
};

// The initialiser's steps, without the outer context.
boost::asio::awaitable<base::Result<fs::path>> produce(IntermediateDngCells& cells,
                                                       const base::Uuid& project,
                                                       const base::Uuid& asset,
                                                       const std::string& phase, DngLane lane,
                                                       const fs::path& raw) {
    const auto& settings = cells.settings();
    if (!settings || !cells.blocking()) {
        co_return base::Error("the engine settings for intermediate DNGs are not set");
    }
    auto& blocking = *cells.blocking();
    // Noted before the slow work, so that a task waiting on the same cell can learn through
    // dng_lane_of which lane it depends on. It is noted even when the file turns out to be on
    // disk.
    cells.record_dng_lane(asset, lane);
    const fs::path dest =
        cache::intermediate_dng_path(settings->edit_workspace_dir, project, asset);

    // This closure and the later ones for run_blocking copy their paths, so they do not depend on
    // this coroutine's frame while they run elsewhere.
    auto probe = [dest] { return dng_path_exists(dest); };
    TAVO_CO_TRY(const bool present,
                co_await base::run_blocking(blocking, std::move(probe), "intermediate_dng_probe"));
    if (present) {
        TAVO_INFO(kDngTarget,
                  "intermediate DNG reused from disk (OnceCell miss, file present): asset={} "
                  "phase={} dest={}",
                  asset.to_hyphenated(), phase, dest.string());
        co_return dest;
    }

    // An empty side is not an error: it goes to the converter as it is and shows as "None" in the
    // log.
    auto size = [raw] { return image::downscaled_target_size(kDngDownscaleFactor, raw); };
    TAVO_CO_TRY(const std::optional<std::uint32_t> side,
                co_await base::run_blocking(blocking, std::move(size), "raw_size_for_downscale"));
    TAVO_INFO(kDngTarget,
              "intermediate DNG decoding from RAW: asset={} phase={} raw={} dest={} side={}",
              asset.to_hyphenated(), phase, raw.string(), dest.string(), side_text(side));

    const fs::path parent = dest.parent_path();
    if (parent.empty())
        co_return base::Error("Intermediate DNG destination has no parent directory");
    const std::string stem = dest.stem().string();  // "<asset>.v2"
    if (stem.empty()) co_return base::Error("Intermediate DNG destination has no file name");
    auto mkdir = [parent]() -> base::Result<void> {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return dng_io_error(ec);
        return {};
    };
    auto made = co_await base::run_blocking(blocking, std::move(mkdir), "intermediate_dng_mkdir");
    if (!made.ok())
        co_return std::move(made).error().context("Failed to create intermediate DNG directory");

    // The temporary file sits in the destination's own directory, so the rename stays within one
    // file system and replaces the name in one step. "<asset>.v2.dng" gives
    // "<asset>.v2.tmp-<random>.dng", and the random part keeps two attempts from writing to the
    // same file.
    const fs::path tmp =
        parent / fmt::format("{}.tmp-{}.dng", stem, base::Uuid::new_v4().to_simple());
    // Set up before the conversion starts, so that a half-written file is removed too.
    TempFile guard(tmp);
    const edit::ConversionContext context = settings->conversion(cells.blocking());
    auto converted = co_await edit::generate_intermediate_dng(context, raw, tmp, side, lane);
    if (!converted.ok()) {
        co_return std::move(converted).error().context("Failed to convert RAW to intermediate DNG");
    }
    // Must come before the rename: a file under the final name is reused without a look inside, so
    // settings left in it would stay.
    auto stripped = co_await edit::strip_develop_settings(context, tmp);
    if (!stripped.ok()) {
        co_return std::move(stripped).error().context(
            "Clearing develop settings from intermediate DNG failed");
    }
    auto move = [tmp, dest]() -> base::Result<void> {
        std::error_code ec;
        fs::rename(tmp, dest, ec);  // replaces a file that appeared meanwhile
        if (ec) return dng_io_error(ec);
        return {};
    };
    auto renamed =
        co_await base::run_blocking(blocking, std::move(move), "intermediate_dng_rename");
    if (!renamed.ok()) {
        co_return std::move(renamed).error().context("Renaming intermediate DNG into place failed");
    }
    guard.keep();
    co_return dest;
}

}  // namespace

boost::asio::awaitable<base::Result<fs::path>> ensure_intermediate_dng(
    IntermediateDngCells& cells, base::Uuid project_id, base::Uuid asset_id, std::string phase,
    DngLane lane, fs::path raw_path) {
    auto cell = cells.intermediate_dng_cell(project_id, asset_id);
    // A held path is trusted only while its file exists, as the file can be deleted while the cell
    // lives on.
    if (auto held = cell->get()) {
        if (dng_path_exists(*held)) {
            TAVO_DEBUG(kDngTarget,
                       "intermediate DNG reused (OnceCell hit): asset={} phase={} dest={}",
                       asset_id.to_hyphenated(), phase, held->string());
            co_return *held;
        }
        TAVO_WARN(kDngTarget, "intermediate DNG vanished, regenerating: asset={} phase={} dest={}",
                  asset_id.to_hyphenated(), phase, held->string());
        // The filled cell cannot run its initialiser again, so a fresh one has to take its place.
        cell = cells.replace_stale_intermediate_dng_cell(project_id, asset_id, cell);
    }

    const auto start = std::chrono::steady_clock::now();
    // Stays false when another task filled the cell, which is how a wait is told from own work
    // further down.
    bool initialised_here = false;
    // Capturing by reference works because the initialiser is awaited right here, while this frame
    // is alive.
    auto init = [&]() -> boost::asio::awaitable<base::Result<fs::path>> {
        initialised_here = true;
        auto made = co_await produce(cells, project_id, asset_id, phase, lane, raw_path);
        if (!made.ok()) {
            co_return std::move(made).error().context(
                fmt::format("Generating intermediate DNG for asset {}", asset_id.to_hyphenated()));
        }
        co_return made;
    };
    TAVO_CO_TRY(fs::path dng, co_await cell->get_or_try_init(init));

    // Reports an interactive request that had to wait for a conversion begun in the bulk lane,
    // whose lane does not change for the newcomer. If 900 ms of the conversion were left when it
    // asked, the line says about waited=900ms. A task that ran the initialiser itself is not
    // reported.
    if (!initialised_here && lane == DngLane::Interactive &&
        cells.dng_lane_of(asset_id) == DngLane::Bulk &&
        base::log::enabled(base::log::Level::Warn, kDngTarget)) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        TAVO_WARN(kDngTarget,
                  "interactive intermediate DNG inherited the bulk lane: asset={} phase={} "
                  "waited={}ms dest={}",
                  asset_id.to_hyphenated(), phase, waited < 0 ? 0 : waited, dng.string());
    }
    co_return dng;
}

}  // namespace tavo::engine::scan::project::pre_edit
