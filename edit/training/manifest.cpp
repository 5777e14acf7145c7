/*
 * Updates a style's manifest database to a new selection of catalogs and turns its rows into a
 * list of training files. A build takes the manifest's lock, reads the recorded selection, applies
 * the difference to the requested one and then reads the files back through a second connection. A
 * manifest that cannot be read is replaced and read once more before the build gives up. The plain
 * read skips all of this and lists what is recorded. The locks are shared by the whole process and
 * are the only state kept between calls.
 */
#include "edit/training/manifest.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "os/remove_tree.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::edit::training {
namespace {

namespace fs = std::filesystem;
namespace lq = rurerizivo::lrcat_query;
using base::Error;
using base::Result;

// One writer per manifest: a second job on the same file (a resubmission while the first
// still runs) waits instead of interleaving its transactions with the first one's.
class ManifestLocks {
  public:
    // The map holds weak pointers, so the caller must keep the returned pointer for as long as it
    // holds the mutex. Paths are compared as normalised text: "a/./b" and "a/b" share a mutex.
    std::shared_ptr<std::mutex> lock_for(const fs::path& manifest) {
        std::lock_guard guard(mu_);
        // Sweeps out entries whose mutex nobody holds any more, so the map does not grow with
        // every manifest ever used.
        for (auto it = locks_.begin(); it != locks_.end();) {
            it = it->second.expired() ? locks_.erase(it) : std::next(it);
        }
        auto& slot = locks_[manifest.lexically_normal().native()];
        // A new entry is an empty weak pointer, and a holder may let go between the sweep and this
        // line. Both give null here and get a new mutex.
        auto lock = slot.lock();
        if (!lock) {
            lock = std::make_shared<std::mutex>();
            slot = lock;
        }
        return lock;
    }

  private:
    std::mutex mu_;
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

ManifestLocks& manifest_locks() {
    static ManifestLocks locks;
    return locks;
}

// "assets.db.corrupt-20261228T205212Z" beside the manifest, never one already there.
fs::path aside_path(const fs::path& manifest) {
    // The first 19 characters are the date and time down to the second. Dropping their two hyphens
    // and two colons leaves 15, which suit a file name.
    const std::string stamp = base::format_iso_z(base::now_utc());
    std::string compact;
    for (const char c : stamp.substr(0, 19)) {
        if (c != '-' && c != ':') compact += c;
    }
    fs::path aside = manifest;
    aside += ".corrupt-" + compact + "Z";
    std::error_code ec;
    // Looks at the name itself without following links, so a dangling link also counts as taken.
    // The first retry ends in "-2". A free name matters because a rename may replace a file
    // already there.
    for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) {
        aside = manifest;
        aside += fmt::format(".corrupt-{}Z-{}", compact, n);
    }
    return aside;
}

// A fresh, empty manifest in place of one that could not be read.
Result<void> recreate_manifest(const fs::path& manifest) {
    const fs::path folder = manifest.parent_path();
    std::error_code ec;
    // A file that is simply missing gives the type not_found; none means that the look itself
    // failed.
    const fs::file_status status = fs::symlink_status(manifest, ec);
    if (status.type() == fs::file_type::none) {
        // Whether anything is there cannot be told: nothing is touched.
        return Error::format("Failed to look at manifest {}: {}", manifest.native(), ec.message())
            .context("Failed to create manifest database");
    }
    if (fs::exists(status)) {
        // Unreadable, not absent: a transient failure must not cost the recorded training
        // data or the upload failures, so the file is kept aside.
        const fs::path aside = aside_path(manifest);
        // The new name is in the same folder, so this is a rename within one file system and
        // copies no data. If it fails, the function returns before a new database is opened over
        // the old one.
        fs::rename(manifest, aside, ec);
        if (ec) {
            return Error::format("Failed to move unreadable manifest {} aside: {}",
                                 manifest.native(), ec.message());
        }
        TAVO_WARN(kStyleTarget, "Kept the unreadable training assets manifest {} as {}",
                  manifest.native(), aside.native());
        // Its journal belongs to the old file only.
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            // The suffix goes after the whole new name, so SQLite still finds the journal beside
            // the database set aside. Left under the old name, it could be taken for the new
            // database's journal.
            fs::path side = manifest;
            side += suffix;
            if (!fs::exists(fs::symlink_status(side, ec))) continue;
            fs::path side_aside = aside;
            side_aside += suffix;
            fs::rename(side, side_aside, ec);
        }
    } else {
        // Nothing recorded: the style's folder starts afresh.
        (void)os::remove_tree(folder);
    }
    fs::create_directories(folder, ec);

    // The connection lives inside this lambda and is closed when it returns, before the caller
    // reads the new manifest. The lambda also gives both failures one outer context.
    auto created = [&]() -> Result<void> {
        auto opened = lq::LrcatConnection::open_read_write(manifest.native());
        if (!opened.ok()) {
            return std::move(opened).error().context(
                "Failed to open training assets manifest database");
        }
        if (auto schema = lq::create_manifest_schema(*opened); !schema.ok()) {
            return std::move(schema).error().context(
                "Failed to create training assets manifest database schema");
        }
        return {};
    }();
    if (!created.ok())
        return std::move(created).error().context("Failed to create manifest database");
    return {};
}

// A style's first training comes this way too, since a manifest that does not exist cannot be read
// either. recreate_manifest tells the two cases apart. The second read is the last: there is no
// further attempt.
Result<std::vector<TrainingData>> saved_training_dataset(const fs::path& manifest) {
    auto saved = lq::read_saved_training_data(manifest);
    if (saved.ok()) return saved;
    TAVO_INFO(kStyleTarget,
              "Unable to read saved training dataset at {}, creating a new manifest database",
              manifest.native());
    TAVO_DEBUG(kStyleTarget, "Underlying error when reading {}: {}", manifest.native(),
               saved.error().chain());
    // The early returns inside end the lambda, not the function, so each of them gets the context
    // added below.
    auto again = [&]() -> Result<std::vector<TrainingData>> {
        TAVO_TRY_VOID(recreate_manifest(manifest));
        auto reread = lq::read_saved_training_data(manifest);
        if (!reread.ok()) {
            return std::move(reread).error().context("Failed to get saved training dataset");
        }
        return std::move(reread).value();
    }();
    if (!again.ok())
        return std::move(again).error().context("Failed to get current training dataset");
    return again;
}

Result<std::vector<lq::LrcatSourceFiles>> list_source_files(const fs::path& manifest) {
    auto reader = lq::LrcatConnection::open_own_read_only(manifest);
    if (!reader.ok()) {
        return std::move(reader).error().context("Failed to open style assets manifest");
    }
    return lq::get_source_files_by_lrcat(*reader);
}

}  // namespace

CatalogPathMap<CurrentLrcat> training_catalog_map(const std::vector<TrainingData>& requested,
                                                  const fs::path& derived_data_dir) {
    CatalogPathMap<CurrentLrcat> catalogs;
    for (const TrainingData& data : requested) {
        CurrentLrcat entry{
            data, rurerizivo::lrcat_index_folder(derived_data_dir, data.lrcat_path) / "index.db"};
        catalogs.insert_or_assign(data.lrcat_path, std::move(entry));
    }
    return catalogs;
}

fs::path training_assets_manifest_path(const fs::path& workspace, const base::Uuid& style_id) {
    return rurerizivo::style_assets_manifest_path(workspace, style_id);
}

Result<std::vector<TrainingFile>> build_training_assets_manifest(
    const fs::path& manifest, const base::Uuid& style_id,
    const std::vector<TrainingData>& requested, const CatalogPathMap<CurrentLrcat>& catalogs) {
    // The pointer is declared before the guard, so the guard unlocks first and the mutex cannot be
    // freed while it is locked.
    const auto lock = manifest_locks().lock_for(manifest);
    std::lock_guard guard(*lock);

    TAVO_TRY(const std::vector<TrainingData> saved, saved_training_dataset(manifest));
    const lq::TrainingAssetsDiff diff = lq::compute_training_assets_diff(saved, requested);
    TAVO_INFO(kStyleTarget, "Applying training data diff to style {}: {}", style_id.to_hyphenated(),
              lq::debug_text(diff));

    {
        auto applied = [&]() -> Result<void> {
            // The connection belongs to the lambda, so it is gone on success and on failure alike.
            auto writer = lq::LrcatConnection::open_read_write(manifest.native());
            if (!writer.ok()) {
                return std::move(writer).error().context(
                    "Failed to open training assets manifest database");
            }
            return lq::apply_training_assets_diff(*writer, diff, catalogs);
        }();
        if (!applied.ok()) {
            return std::move(applied).error().context(
                "Failed to update style assets manifest for style");
        }
    }  // the writer is closed before the reader opens

    // Lists what the manifest now records, not what was requested. A catalog whose change could
    // not be applied therefore still appears with its earlier files.
    TAVO_TRY(const std::vector<lq::LrcatSourceFiles> listed, list_source_files(manifest));
    std::vector<TrainingFile> files;
    for (const auto& catalog : listed) {
        for (const auto& file : catalog.files) {
            std::error_code ec;
            // A path that cannot be checked counts as missing. The row stays in the manifest and
            // is left out of this list alone, so a photo on a drive that is attached again later
            // returns with the next build.
            if (!fs::exists(file.file_path, ec)) {
                TAVO_INFO(kStyleTarget, "Skipping training file {} as it is not available on disk",
                          file.file_path.native());
                continue;
            }
            files.push_back(TrainingFile{catalog.lrcat_path, file});
        }
    }
    return files;
}

// Takes no lock and repairs nothing: a manifest that cannot be opened is an error here, not a
// reason to make a new one.
Result<std::vector<TrainingFile>> read_manifest_training_files(const fs::path& manifest) {
    TAVO_TRY(const std::vector<lq::LrcatSourceFiles> listed, list_source_files(manifest));
    std::vector<TrainingFile> files;
    for (const auto& catalog : listed) {
        for (const auto& file : catalog.files)
            files.push_back(TrainingFile{catalog.lrcat_path, file});
    }
    return files;
}

}  // namespace tavo::edit::training
