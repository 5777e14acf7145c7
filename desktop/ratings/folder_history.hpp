#pragma once
// The rating history of a photo folder: snapshots of its whole ratings table, listed in an
// index beside them, so the user can look back at earlier states of a cull and put one of
// them back. A folder's history lives in `.tavo_cache/history` inside it, or, when the
// folder cannot be written, in `history/hist_<folder key>` of the application home folder;
// reads follow whichever index is newer. Every operation is blocking file work.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "desktop/core/folder_locks.hpp"
#include "desktop/core/folder_path.hpp"
#include "desktop/cull/cull_state.hpp"

namespace tavo::desktop {

// The kind whose snapshots the user makes by hand: made even without ratings, never
// skipped as unchanged, and kept under a cap of their own.
inline constexpr std::string_view kManualSnapshotKind = "manual";
// An index keeps at most this many manual snapshots, and this many of all other kinds.
inline constexpr std::size_t kManualSnapshotCap = 25;
inline constexpr std::size_t kOtherSnapshotCap = 35;

// An index entry, and the head of its snapshot file.
struct HistorySnapshotSummary {
    std::string id;
    std::int64_t created_ms = 0;
    std::string kind;
    std::string label;
    std::uint64_t rated_count = 0;
    std::array<std::uint64_t, 6> star_counts{};  // [5] also counts stars above 5
    std::uint64_t recipe_count = 0;
    bool has_ratings = false;
    bool has_recipes = false;

    bool operator==(const HistorySnapshotSummary&) const = default;
};

// A snapshot file: its summary, the ratings table it saved, and the recipes it holds (as
// compact JSON text; none for an absent or null value). The store never looks inside the
// recipes; a restore hands them back as they are.
struct HistorySnapshotPayload {
    HistorySnapshotSummary summary;
    FolderCullState ratings;
    std::optional<std::string> recipes;

    bool operator==(const HistorySnapshotPayload&) const = default;
};

// The summary as a JSON object, members in their stored order.
nlohmann::ordered_json to_json(const HistorySnapshotSummary& summary);

// 1 to 64 characters, each an ASCII letter, digit, "-" or "_": the only ids whose files
// are ever read or deleted, so an id can never name a file outside the history folder.
bool is_valid_snapshot_id(std::string_view id);

// The process's lock table for history folders, separate from the cull-state one: a
// snapshot reads whatever cull state is on disk and never waits for a rating save.
FolderLockTable& folder_history_locks();
// Holds the folder's history lock until the guard goes.
std::unique_lock<std::mutex> lock_history_folder(const FolderPath& folder);

// The history folders of a folder. The text forms take the folder's path of the text.
// `.tavo_cache/history` inside the folder.
std::filesystem::path own_history_folder(const FolderPath& folder);
std::filesystem::path own_history_folder(std::string_view folder);
// `history/hist_<folder key>` in the application home folder (not created here).
std::filesystem::path app_history_folder(const FolderPath& folder);
std::filesystem::path app_history_folder(std::string_view folder);
// The history folder to read: the application-level one only while its `index.json` is
// a regular file strictly newer than the folder's own (or the own one has none).
std::filesystem::path resolve_history_folder(const FolderPath& folder);
std::filesystem::path resolve_history_folder(std::string_view folder);

// The index of a history folder, newest first. Missing, unreadable or damaged in any way
// (one bad entry included): the empty list, without a message.
std::vector<HistorySnapshotSummary> read_history_index(const std::filesystem::path& history_folder);

// A snapshot file's text, or the reader's fault with its line and column. Members of
// other names are skipped; a repeated member, a missing required one or a number out of
// its type's range is a fault.
base::Result<HistorySnapshotPayload> parse_history_snapshot_payload(std::string_view text);

// The written forms: a snapshot file compact, with no white space at all; the index
// indented by two spaces, "[]" when empty. Neither ends in a line break.
base::Result<std::string> serialize_history_snapshot_payload(const HistorySnapshotPayload& payload);
std::string serialize_history_index(const std::vector<HistorySnapshotSummary>& index);

// Writes the payload's file (when given), then the index, then deletes the files of the
// ids to remove (invalid ids skipped, failed deletions ignored): in the folder's own
// history folder, and when any step there fails, all over again in the application-level
// one, whose outcome is the outcome. Callers hold the folder's history lock.
base::Result<void> write_history_files(const FolderPath& folder,
                                       const std::vector<HistorySnapshotSummary>& index,
                                       const HistorySnapshotPayload* payload,
                                       const std::vector<std::string>& remove);

// Saves the folder's current ratings as a snapshot of `kind` with the trimmed `label`,
// under the folder's history lock. A kind other than "manual" makes none (and answers
// none) when the folder has no ratings or its ratings equal the newest snapshot's
// (`updated_ms` and the spelling of colour labels aside). Older snapshots beyond the
// caps leave the index and their files are deleted. Fails with "Đường dẫn thư mục trống"
// or the message of the failed write. The text form takes the folder's path of the text.
base::Result<std::optional<HistorySnapshotSummary>> create_history_snapshot(
    const FolderPath& folder, std::string_view kind, std::string_view label);
base::Result<std::optional<HistorySnapshotSummary>> create_history_snapshot(std::string_view folder,
                                                                            std::string_view kind,
                                                                            std::string_view label);

// The folder's index as read, newest first; empty for no folder. The text form takes the
// folder's path of the text.
std::vector<HistorySnapshotSummary> list_history_snapshots(const FolderPath& folder);
std::vector<HistorySnapshotSummary> list_history_snapshots(std::string_view folder);

// Drops every index entry with the id, then its file. Fails with "Mã mốc lịch sử không
// hợp lệ" (before anything is touched), "Không tìm thấy mốc lịch sử để xoá", or the
// message of the failed write.
base::Result<void> delete_history_snapshot(const FolderPath& folder, std::string_view id);

}  // namespace tavo::desktop
