#pragma once
// The journal of users' metadata changes whose XMP is still being written. A change is
// stored in the database first and in the photo's files after; an engine killed between
// the two would leave the database and the file disagreeing for good, and the next rescan
// would settle it either way. So each change is recorded here (synced) before the
// database sees it and forgotten once its files are written; at start-up every change
// still recorded is applied again, database and files, so the user's last change wins.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "xmp/property_changes.hpp"

namespace tavo::engine::meta {

// One change still recorded: whose, and what.
struct PendingXmpWrite {
    std::filesystem::path mark;
    base::Uuid project_id;
    base::Uuid asset_id;
    std::vector<xmp::AssetPropertyChange> changes;
};

class XmpJournal {
  public:
    // The marks live in `folder` (created when missing), one small file each.
    explicit XmpJournal(std::filesystem::path folder);

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    // Records the changes, synced to disk; the mark's path is handed back to `forget`.
    // Errors: "Failed to record pending XMP write for asset {}: {}".
    [[nodiscard]] base::Result<std::filesystem::path> record(
        const base::Uuid& project_id, const base::Uuid& asset_id,
        std::span<const xmp::AssetPropertyChange> changes) const;
    // Removes a mark; a failure only warns (the change is then applied once more).
    void forget(const std::filesystem::path& mark) const;

    // The recorded changes in the order they were recorded. A mark that cannot be read is
    // named in a warning and removed.
    [[nodiscard]] std::vector<PendingXmpWrite> pending() const;

    // For tests: runs between the database write and the file writes.
    std::function<void()> after_database_write;

  private:
    std::filesystem::path folder_;
};

// The text form of a list of changes, and back: nothing for a text that is not a list; an
// entry of the list that cannot be read is left out (with a warning), never the others.
std::string changes_to_text(std::span<const xmp::AssetPropertyChange> changes);
std::optional<std::vector<xmp::AssetPropertyChange>> changes_from_text(const std::string& text);

}  // namespace tavo::engine::meta
