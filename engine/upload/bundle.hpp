#pragma once
// The rebuild of a project package's database from its upload document: one project, its
// people, one asset per image, a file row per photo on disk, and every image's faces,
// face assessments and scene. The package layer asks for it each time it attaches a
// package and then opens the finished database.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/package/package.hpp"

namespace tavo::engine::upload {

// The log target of the rebuild.
inline constexpr const char* kBundleTarget = "tavo_revera_engin::upload::bundle";

// The file name of every rebuilt database; the rebuild refuses any other, because it
// removes the files beside it ("embeddings.db" and the backups) first.
inline constexpr const char* kPackageDatabaseName = "package.db";

struct RebuildSummary {
    std::filesystem::path database_path;
    std::vector<std::string> skipped_images;  // "image '{}': {}" per image id that is no UUID
    base::Uuid project_id;
    std::size_t assets = 0;
    std::size_t assets_without_image = 0;  // images with no JPEG in the package
    std::size_t files = 0;
    std::size_t people = 0;
    std::size_t faces = 0;
    std::size_t scenes = 0;
};

// Writes a fresh project database at `database_path`, a file named "package.db" (whatever
// an earlier attachment left there is removed first), from the package's upload document
// and photos. Blocking: file
// work, waits for locked files, database work on a pool of its own. Errors name the step
// that failed ("Failed to parse '{}'", "Failed to insert assets", ...) over their cause;
// rows written before a failure may stay in the file, which the next rebuild removes.
base::Result<RebuildSummary> rebuild_project_from_document(
    const package::PackageContents& contents, const std::filesystem::path& database_path);

// The rebuild as the package layer calls it: the project id of the rebuilt database.
package::RebuildProject rebuild_project();

// ---- stale files

// How stale files are removed and how the wait between attempts passes; the defaults
// are the file system and the thread's sleep.
struct FileRemover {
    // Removes one file; the error of the attempt (empty on success).
    std::function<std::error_code(const std::filesystem::path&)> remove;
    std::function<void(std::chrono::milliseconds)> sleep;

    static FileRemover system();
};

// Attempts at removing a locked file, and the pause before each new attempt.
inline constexpr int kRemoveAttempts = 100;
inline constexpr std::chrono::milliseconds kRemoveRetryPause{100};

// The database file, its backup ("<stem>.bakv2.db") and "embeddings.db" next to it, each
// with its "-wal" and "-shm" companions, in the order they are removed.
std::vector<std::filesystem::path> stale_database_files(const std::filesystem::path& database_path);

// Removes each of `paths` that is a regular file; directories and missing paths are left
// alone. A file that is already gone is fine. A file that cannot be removed is taken to
// be held open by someone else: one warning, then new attempts after a pause, up to
// kRemoveAttempts in all, before "Failed to remove '{}'" over the last error.
base::Result<void> remove_stale_files(const std::vector<std::filesystem::path>& paths,
                                      const FileRemover& remover);

}  // namespace tavo::engine::upload
