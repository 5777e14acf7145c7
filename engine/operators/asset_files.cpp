// Moving, copying, renaming and deleting photos. The rule everywhere: a photographer's file
// is never lost and never overwritten. Every destination is checked before the first file
// is touched, no move or copy replaces an existing file, and when a batch fails part-way
// the transfers already made are undone; what cannot be undone is named in the error.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/db/project_store.hpp"
#include "engine/ingest/transfers.hpp"
#include "engine/operators/asset_files.hpp"
#include "engine/operators/assets.hpp"
#include "engine/util/sort.hpp"
#include "query/asset_outputs.hpp"
#include "query/assets.hpp"
#include "query/faces.hpp"
#include "query/files.hpp"
#include "query/scenes.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;

// Carries out renames of many photos, the move or copy of one photo, and the removal of a photo's
// rows. A rename or transfer first works out a target for each file from the photo's new path and
// the file's extension, then refuses bad or taken targets, then touches the disk, and writes the
// database last in one transaction. Files done so far are kept in a list, so a later failure, the
// database's included, can run put_back or remove_copies over it. The photos are held from before
// their paths are read until the call returns.
constexpr const char* kTarget = "tavo_revera_engin::operators::assets";

// These come in pairs for rollback_summary: the first text when the undo left nothing behind, the
// second followed by the paths that stayed. One pair serves moves, the other copies.
constexpr std::string_view kMovedBack = "the files already moved were put back";
constexpr std::string_view kNotMovedBack = "these files could not be put back";
constexpr std::string_view kCopiesRemoved = "the copies already made were removed";
constexpr std::string_view kCopiesKept = "these copies could not be removed";

// The system calls below take a C string, which ends at the first NUL. A path holding one would be
// cut short there, and the answer would be about a different file.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Whether anything (a file, a folder, a link, even a dangling one) carries the name.
bool anything_at(const std::string& path) {
    if (has_nul(path)) return false;
    struct stat st{};
    // lstat does not follow a link, so a dangling link counts as taken. With stat the name would
    // look free although something is there.
    return ::lstat(path.c_str(), &st) == 0;
}

// Tells whether the path leads to something that exists, following links; a dangling link gives
// false. Permission to read the content is not tested.
bool readable(const std::string& path) {
    if (has_nul(path)) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// One file moved so far: where it was and where it is now.
struct MovedFile {
    std::string source;
    std::string target;
};

// Moves `source` to `target` without ever replacing a file. When the move copied across
// volumes and then could not remove the source, the copy made at the target is removed
// again, so that a failed move leaves the file where it was; a copy that cannot be
// removed is added to `stranded`.
base::Result<void> move_one(const std::string& source, const std::string& target,
                            const os::FsOps& ops, std::vector<std::string>& stranded) {
    auto moved = os::move_file(source, target, ops);
    if (moved.ok()) return moved;
    // The copy is removed only while the source can still be found. If the source were gone, the
    // file at the target could be the last one left, and unlinking it would lose the photo.
    if (os::is_fs_error(moved.error(), os::FsErrorKind::RemoveSource) && readable(source)) {
        if (::unlink(target.c_str()) != 0) {
            TAVO_WARN(kTarget, "could not remove the copy at '{}': {}", target,
                      std::strerror(errno));
            stranded.push_back(target);
        }
    }
    // The first error is handed on even when the clean-up worked; a caller learns of a left-over
    // copy only through `stranded`.
    return moved;
}

// Puts the moved files back, last first; returns the paths where files stayed.
std::vector<std::string> put_back(const std::vector<MovedFile>& moved, const os::FsOps& ops) {
    std::vector<std::string> failed;
    // One failure does not end the loop: the remaining files are still tried, so that as many as
    // possible return to their place.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        TAVO_TRACE(kTarget, "  putting {} back to {}", it->target, it->source);
        std::vector<std::string> stranded;
        auto back = move_one(it->target, it->source, ops, stranded);
        if (!back.ok()) {
            TAVO_WARN(kTarget, "could not put '{}' back to '{}': {}", it->target, it->source,
                      back.error().chain());
            failed.push_back(it->target);
        }
        for (auto& path : stranded) {
            // A move back that fails can leave a copy at the old place as well. Then both paths
            // are reported: the file's present one, added above, and the copy's. The comparison
            // keeps the present one from being named twice.
            if (path != it->target) failed.push_back(std::move(path));
        }
    }
    return failed;
}

// Removes the copies made, last first; returns the paths of the copies that stayed.
std::vector<std::string> remove_copies(const std::vector<std::string>& copies) {
    std::vector<std::string> failed;
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        TAVO_TRACE(kTarget, "  removing the copy at {}", *it);
        if (::unlink(it->c_str()) != 0) {
            TAVO_WARN(kTarget, "could not remove the copy at '{}': {}", *it, std::strerror(errno));
            failed.push_back(*it);
        }
    }
    return failed;
}

// What a rename of one photo does: its files (id, current path, target) and its new path.
struct RenameAssetUpdate {
    base::Uuid asset_id;
    // Without an extension: '/p/new' here stands beside a target such as '/p/new.jpg' in `paths`.
    std::string new_asset_path_part;
    std::vector<std::tuple<base::Uuid, std::string, std::string>> paths;

    [[nodiscard]] std::string debug() const {
        std::string out = fmt::format(
            "RenameAssetUpdate {{\n    asset_id: {},\n    new_asset_path_part: {},\n    paths: [",
            asset_id.to_hyphenated(), base::debug_quoted(new_asset_path_part));
        for (const auto& [id, from, to] : paths) {
            out += fmt::format(
                "\n        (\n            {},\n            {},\n            {},\n"
                "        ),",
                id.to_hyphenated(), base::debug_quoted(from), base::debug_quoted(to));
        }
        // An empty list closes on the line that opened it, as `paths: [],`; otherwise the bracket
        // gets a line of its own.
        out += paths.empty() ? "],\n}" : "\n    ],\n}";
        return out;
    }
};

// The changes one renamed photo brings to the database.
struct RenamedAsset {
    base::Uuid asset_id;
    std::string path;
    // Holds just the files that were really moved; one that was missing on disk gets no entry, so
    // its row keeps the old path.
    std::vector<FileChangeset> files;

    [[nodiscard]] std::string debug() const {
        std::vector<std::string> shown;
        for (const auto& f : files) {
            // Dereferences the optional path, so each entry must have one. The entries move_
            // builds do: it puts the target there.
            shown.push_back(fmt::format("FileChangeset {{ id: {}, path: Some({}) }}",
                                        f.id.to_hyphenated(), base::debug_quoted(*f.path)));
        }
        return fmt::format(
            "AssetChangeset {{\n    id: {},\n    path: Some({}),\n    files: [{}],\n}}",
            asset_id.to_hyphenated(), base::debug_quoted(path), fmt::join(shown, ", "));
    }
};

// Writes the new paths of the renamed photos and their files, all or nothing.
base::Result<void> persist_asset_renames(::tavo::db::Connection& conn,
                                         const std::vector<RenamedAsset>& renamed) {
    // An error from either update leaves the lambda at once and becomes the result of the
    // transaction, which move_ answers by putting the files back.
    return query::with_immediate_transaction(conn, [&]() -> base::Result<void> {
        for (const auto& asset : renamed) {
            query::assets::AssetChanges changes{asset.asset_id};
            changes.path = asset.path;
            TAVO_TRY_VOID(query::assets::execute_single_asset_update(conn, changes));
            TAVO_TRY_VOID(AssetsOperator::apply_file_changesets(conn, asset.files));
        }
        return base::ok();
    });
}

std::string first_three_debug(const std::vector<AssetRename>& renames) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < renames.size() && i < 3; ++i) {
        lines.push_back("  " + renames[i].debug());
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Works for a type with a `debug()` that returns text. Each line break inside an entry is followed
// by four more spaces, so a nested entry stays indented under the list's bracket.
template <typename T>
std::string first_three_pretty(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
        std::string entry = items[i].debug();
        std::string indented;
        for (const char c : entry) {
            indented += c;
            if (c == '\n') indented += "    ";
        }
        out += "\n    " + indented + ",";
    }
    out += items.empty() ? "]" : "\n]";
    return out;
}

}  // namespace

// ---- pieces without the operator

std::string AssetRename::debug() const {
    return fmt::format("AssetRename {{ id: {}, new_path: {} }}", id.to_hyphenated(),
                       base::debug_quoted(new_path));
}

// Sorts the request by new path and numbers the repeats. The sort is stable, so of several photos
// wanting one path the earliest in the request keeps it unchanged. The list leaves in the new
// order, which check_rename_order then verifies.
void dedupe_rename_targets(std::vector<AssetRename>& renames) {
    std::stable_sort(renames.begin(), renames.end(),
                     [](const AssetRename& a, const AssetRename& b) {
                         return util::natural_compare(a.new_path, b.new_path) < 0;
                     });
    std::string run_path;
    int counter = 0;
    for (std::size_t i = 0; i < renames.size(); ++i) {
        // Compared with the path the run began with, not with the previous entry, which may
        // already carry a suffix. Three times '/p/a' thus becomes '/p/a', '/p/a-1' and '/p/a-2'.
        if (i > 0 && renames[i].new_path == run_path) {
            ++counter;
            auto renamed = fmt::format("{}-{}", run_path, counter);
            TAVO_WARN(kTarget, "renamed '{}' to '{}' because of a duplicate", renames[i].new_path,
                      renamed);
            // The new name is not compared with the entries that follow. With '/p/a', '/p/a' and
            // '/p/a-1' the second becomes '/p/a-1' too, and check_rename_order turns the request
            // down before a file is touched.
            renames[i].new_path = std::move(renamed);
            continue;
        }
        run_path = renames[i].new_path;
        counter = 0;
    }
}

// Looking at neighbours is enough: when each path sorts strictly after the one before, no two are
// equal. Lists of none or one pass.
base::Result<void> check_rename_order(const std::vector<AssetRename>& renames) {
    for (std::size_t i = 1; i < renames.size(); ++i) {
        const auto order = util::natural_compare(renames[i - 1].new_path, renames[i].new_path);
        if (order > 0) return base::Error("input is unsorted");
        if (order == 0) {
            return base::Error(fmt::format("two asset rename structs have the same path: '{}'",
                                           renames[i - 1].new_path));
        }
    }
    return base::ok();
}

// The part after the last dot of the last path component: '/p/a.tar.gz' gives 'gz'. The result
// points into the caller's string and must not outlive it.
std::optional<std::string_view> file_extension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.find_last_of('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.find_last_of('.');
    // A leading dot marks a hidden file, not an extension, so '.photo' has none. A trailing dot
    // does count: 'a.' gives an empty extension, and the target built from it keeps its dot.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto extension = name.substr(dot + 1);
    if (!base::is_valid_utf8(extension)) return std::nullopt;
    return extension;
}

// Pairs each of the photo's files with its target. For a photo at '/p/IMG' with the new path
// '/q/X', '/p/IMG.jpg' goes to '/q/X.jpg'. Only the extension survives, so '/p/IMG.jpg' and
// '/p/IMG_2.jpg' would both map to '/q/X.jpg'; move_ looks for such clashes before moving
// anything.
std::vector<std::pair<data::File, std::string>> asset_file_targets(
    const data::Asset& asset, const std::vector<data::File>& files, std::string_view new_path) {
    std::vector<std::pair<data::File, std::string>> out;
    for (const auto& file : files) {
        // A file stored somewhere else than under the photo's own path is left out and stays where
        // it is.
        if (!file.path.starts_with(asset.path)) continue;
        const auto extension = file_extension(file.path);
        out.emplace_back(
            file, extension ? fmt::format("{}.{}", new_path, *extension) : std::string(new_path));
    }
    return out;
}

// An empty list means the undo was complete and gives the success text alone. With '/p/a' and
// '/p/b' left over the result is the failure text, then ': /p/a, /p/b'.
std::string rollback_summary(const std::vector<std::string>& failed, std::string_view success,
                             std::string_view failure) {
    if (failed.empty()) return std::string(success);
    return fmt::format("{}: {}", failure, fmt::join(failed, ", "));
}

namespace {

// Five items with a limit of 3 give the first three and '...and 2 more', so the result can be one
// longer than the limit. The callers below quote that last entry like the others.
std::vector<std::string> limited(const std::vector<std::string>& items, std::size_t limit) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) out.push_back(items[i]);
    if (items.size() > limit) out.push_back(fmt::format("...and {} more", items.size() - limit));
    return out;
}

}  // namespace

std::string debug_list(const std::vector<std::string>& items, std::size_t limit) {
    std::vector<std::string> quoted;
    for (const auto& item : limited(items, limit)) quoted.push_back(base::debug_quoted(item));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::string debug_list_pretty(const std::vector<std::string>& items, std::size_t limit) {
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (const auto& item : limited(items, limit)) {
        out += "    " + base::debug_quoted(item) + ",\n";
    }
    return out + "]";
}

// ---- renaming: POST /assets/move

base::Result<void> AssetsOperator::move_(std::vector<AssetRename> renames) const {
    // An error up to the scanner's pause leaves files and rows as they were. After it, errors go
    // through `undo`, except for the missing files reported at the end.
    base::log::Span span(base::log::Level::Info, kTarget, "move_");
    // 1-2. Repeated targets get numbered suffixes; the result must be strictly ordered.
    dedupe_rename_targets(renames);
    TAVO_TRY_VOID(check_rename_order(renames));

    // 3. The first photo's project must be writable.
    if (!renames.empty()) {
        // The check needs a first element, so an empty request skips it and passes through the
        // rest with nothing to do.
        TAVO_TRY(auto conn, conn_for(renames.front().id));
        TAVO_TRY_VOID(ensure_asset_project_writable(*conn, renames.front().id));
    }
    TAVO_DEBUG(kTarget, "move request for files:\n{}\n...", first_three_debug(renames));

    // 5-6. Every photo of the request, with its files and its project folder, read only
    // once no other file operation works on one of them.
    std::vector<base::Uuid> ids;
    ids.reserve(renames.size());
    for (const auto& r : renames) ids.push_back(r.id);
    const auto held = hold_photos(ids);
    // The hold taken above is a local of the whole function, not of the block below: it must last
    // through the moves and the database update, or another operation could work from paths that
    // are about to change.
    std::vector<data::Asset> assets;
    std::unordered_map<base::Uuid, std::vector<data::File>> files_of;
    std::unordered_map<base::Uuid, std::string> folder_of;
    {
        TAVO_TRY(auto conn, get_db_connection());
        auto loaded = query::assets::assets_by_ids_chunked(*conn, ids);
        if (!loaded.ok()) return std::move(loaded).error().context("failed to find all assets");
        assets = std::move(*loaded);
        auto files = query::assets::files_for_asset_ids_chunked(*conn, ids);
        if (!files.ok()) return std::move(files).error().context("failed to find all assets");
        // Sorted by photo once, so that the planning loop below needs no query per photo.
        for (auto& f : *files) files_of[f.asset_id].push_back(std::move(f));
        // Fewer rows than renames means a photo was not found. The whole request is refused, not
        // just that photo.
        if (assets.size() != renames.size()) return base::Error("failed to find all assets", 404);
        for (const auto& a : assets) {
            // Photos of one project share its folder, so the project is loaded for the first of
            // them only.
            if (folder_of.contains(a.project_id)) continue;
            auto project = engine::db::load_project_by_id(*conn, a.project_id);
            if (!project.ok()) {
                return std::move(project).error().context(fmt::format(
                    "Couldn't fetch the project owning asset {}", a.id.to_hyphenated()));
            }
            folder_of[a.project_id] = project->project.path;
        }
    }
    std::unordered_map<base::Uuid, std::string> new_path_of;
    // The loaded photos are matched to their new paths by id, since they need not come back in the
    // order of the request.
    for (const auto& r : renames) new_path_of[r.id] = r.new_path;

    std::vector<RenameAssetUpdate> plans;
    plans.reserve(assets.size());
    for (const auto& asset : assets) {
        const auto& new_path = new_path_of[asset.id];
        // A new path may not leave the photo's project folder, nor go where the next scan
        // would not find the files.
        auto valid = ingest::validate_destination(new_path, folder_of[asset.project_id]);
        // One bad destination refuses the whole request. Nothing has moved yet, so there is
        // nothing to undo.
        if (!valid.ok()) {
            return base::Error(fmt::format("{} - asset {} was not transferred",
                                           valid.error().message(), asset.id.to_hyphenated()),
                               400);
        }
        RenameAssetUpdate plan{asset.id, new_path, {}};
        for (auto& [file, target] : asset_file_targets(asset, files_of[asset.id], new_path)) {
            plan.paths.emplace_back(file.id, file.path, std::move(target));
        }
        plans.push_back(std::move(plan));
    }
    TAVO_DEBUG(kTarget, "collected renamings (debug limited to 3):\n{}", first_three_pretty(plans));

    // 8. No target may be taken, nor be claimed twice anywhere in the request.
    {
        // Maps each target to the photo that claimed it first. Targets of all the photos go into
        // one map, because two files that both move to a free name would pass the check on disk
        // and collide only during the moves.
        std::map<std::string, base::Uuid, std::less<>> claimed;
        std::optional<std::string> problem;
        for (const auto& plan : plans) {
            for (const auto& [id, current, target] : plan.paths) {
                const auto [it, fresh] = claimed.emplace(target, plan.asset_id);
                if (!fresh) {
                    // emplace keeps the first claim, so `it` shows who holds the target; the
                    // message tells a clash within one photo from one between two.
                    problem = it->second == plan.asset_id
                                  ? fmt::format("two files of the asset both map to '{}'", target)
                                  : fmt::format("two assets of the request both map a file to '{}'",
                                                target);
                } else if (anything_at(target)) {
                    // Files that this request would itself move away count as taken too. A swap of
                    // '/p/a.jpg' and '/p/b.jpg' is therefore refused, and so is a rename of a
                    // photo to the path it already has.
                    problem = fmt::format("renaming '{}' to '{}' would clobber an existing file",
                                          current, target);
                }
                if (problem) break;
            }
            if (problem) break;
        }
        if (problem) {
            TAVO_WARN(kTarget, "Some rename destinations exist: {}", *problem);
            return base::Error(*problem, 409);
        }
    }

    // 9. From here on the scan engine is held still until the guard goes, on every way out.
    if (!scanner_) return base::Error("failed to send the scan engine pause signal");
    TAVO_TRY(auto pause, scanner_->pause());
    TAVO_DEBUG(kTarget, "paused scanning, renaming files now");

    // 11. The moves, one file at a time.
    std::vector<MovedFile> moved;
    std::vector<RenamedAsset> renamed;
    std::vector<std::string> missing;
    auto undo = [&](base::Error error, std::vector<std::string> stranded = {}) -> base::Error {
        auto failed = put_back(moved, fs_ops_);
        // Paths where the failing move left a copy are added to those that could not be put back,
        // so one message names them all.
        failed.insert(failed.end(), stranded.begin(), stranded.end());
        return std::move(error).context(
            fmt::format("could not rename the files of the request - {}",
                        rollback_summary(failed, kMovedBack, kNotMovedBack)));
    };
    for (const auto& plan : plans) {
        RenamedAsset record{plan.asset_id, plan.new_asset_path_part, {}};
        for (const auto& [id, current, target] : plan.paths) {
            // The disk may have changed since the planning. A file that has gone is noted and
            // skipped, and does not stop the others.
            if (!readable(current)) {
                missing.push_back(current);
                continue;
            }
            // Checked again right before the move, as another program may have taken the name
            // since the first check. This time files may already have moved, so the way out leads
            // through `undo`.
            if (anything_at(target)) {
                auto text = fmt::format(
                    "renaming '{}' to '{}' would clobber an existing file, abort", current, target);
                TAVO_WARN(kTarget, "{}", text);
                return undo(base::Error(std::move(text), 409));
            }
            TAVO_TRACE(kTarget, "renaming '{}' to '{}'", current, target);
            std::vector<std::string> stranded;
            auto result = move_one(current, target, fs_ops_, stranded);
            if (!result.ok()) return undo(std::move(result).error(), std::move(stranded));
            // Listed only after the move succeeded; a failed one is cleaned up by move_one itself
            // and must not be put back a second time.
            moved.push_back({current, target});
            record.files.push_back(FileChangeset{id, target, std::nullopt});
        }
        renamed.push_back(std::move(record));
    }
    TAVO_DEBUG(kTarget, "renamed {} files, now updating the database: {}", renamed.size(),
               first_three_pretty(renamed));

    // 13. One transaction for every path; when it fails the files go back.
    {
        // Not taken with TAVO_TRY as elsewhere: that would return straight away and leave the
        // files moved while the rows still hold the old paths.
        auto conn = get_db_connection();
        if (!conn.ok()) return undo(std::move(conn).error());
        auto persisted = persist_asset_renames(**conn, renamed);
        if (!persisted.ok()) {
            return undo(
                std::move(persisted).error().context("failed to persist all renamed assets"));
        }
    }
    TAVO_DEBUG(kTarget, "database updated");

    // 15. Files that were gone are reported; what did move stays moved and recorded.
    if (!missing.empty()) {
        // The log names at most three files; with five missing it ends in ' and 2 other(s)'. The
        // error returned names the first one only.
        std::vector<std::string> shown(missing.begin(),
                                       missing.begin() + std::min<std::size_t>(3, missing.size()));
        const std::string others =
            missing.size() > 3 ? fmt::format(" and {} other(s)", missing.size() - 3) : "";
        TAVO_WARN(kTarget, "Could not find {} file(s): {}{}", missing.size(),
                  fmt::join(shown, ", "), others);
        return base::Error(fmt::format("Couldn't find file {}", missing.front()), 404);
    }
    pause.release();
    return base::ok();
}

// ---- moving and copying between folders: the movecopy worker

namespace {

// One file of the photo and the full path it goes to, extension included.
struct FileTransfer {
    data::File file;  // its path is the source
    std::string target;
};

// What movecopy intends, complete before the first file is touched. `destination` becomes the
// photo's path and has no file extension added; the paths on disk are in `transfers`.
struct TransferPlan {
    data::Asset asset;
    std::string destination;
    std::vector<FileTransfer> transfers;
};

}  // namespace

// Gives an empty optional after a move, where the photo keeps its id, and the id of the new photo
// after a copy.
base::Result<std::optional<base::Uuid>> AssetsOperator::movecopy(const base::Uuid& asset_id,
                                                                 const std::string& destination,
                                                                 bool is_copy) const {
    base::log::Span span(base::log::Level::Info, kTarget, "movecopy",
                         {{"asset_id", asset_id.to_hyphenated()},
                          {"destination", destination},
                          {"is_copy", is_copy ? "true" : "false"}});
    const auto id_text = asset_id.to_hyphenated();

    // ---- planning: nothing on disk or in the database changes until it has passed. The
    // photo's stored paths are read only once no other file operation works on it.
    const auto held = hold_photos(std::span(&asset_id, 1));
    TransferPlan plan;
    {
        TAVO_TRY(auto conn, conn_for(asset_id));
        TAVO_TRY_VOID(ensure_asset_project_writable(*conn, asset_id));
    }
    TAVO_TRY(plan.asset, asset(asset_id));
    std::string project_folder;
    {
        TAVO_TRY(auto conn, conn_for(asset_id));
        auto project = engine::db::load_project_by_id(*conn, plan.asset.project_id);
        if (!project.ok()) {
            return std::move(project).error().context(
                fmt::format("Couldn't fetch the project owning asset {}", id_text));
        }
        project_folder = project->project.path;
    }
    // Comes before the files are looked up, so a destination outside the rules ends the call with
    // a 400 and no further work.
    if (auto valid = ingest::validate_destination(destination, project_folder); !valid.ok()) {
        return base::Error(
            fmt::format("{} - asset {} was not transferred", valid.error().message(), id_text),
            400);
    }
    plan.destination = destination;
    TAVO_TRY(const auto files, files_for_asset(asset_id));
    for (auto& [file, target] : asset_file_targets(plan.asset, files, plan.destination)) {
        plan.transfers.push_back({std::move(file), std::move(target)});
    }
    // Without this check a photo with no file under its path would get a new path in the database
    // although nothing moved on disk.
    if (plan.transfers.empty()) {
        return base::Error(fmt::format("asset {} has no files under its own path '{}' to transfer",
                                       id_text, plan.asset.path),
                           409);
    }
    {
        TAVO_TRY(auto conn, conn_for(asset_id));
        TAVO_TRY(const bool taken, query::assets::path_taken_in_project(
                                       *conn, plan.asset.project_id, plan.destination, asset_id));
        // The database is asked as well as the disk, because a photo's row can hold the path while
        // no file is there.
        if (taken) {
            return base::Error(
                fmt::format("another asset in the project is already at '{}'", plan.destination),
                409);
        }
    }
    {
        std::vector<ingest::PlannedTransfer> planned;
        planned.reserve(plan.transfers.size());
        // Source and target of all the files are handed over together, so the transfer is judged
        // as a whole before its first file moves.
        for (const auto& t : plan.transfers) planned.push_back({t.file.path, t.target});
        TAVO_TRY_VOID(ingest::plan_file_transfers(planned, is_copy));
    }
    const fs::path parent = fs::path(plan.destination).parent_path();
    // A bare name such as 'photo' has no parent, and there would be no folder to create.
    if (parent.empty()) return base::Error("destination has no parent directory", 400);
    {
        std::error_code ec;
        // Follows all the refusals above, so a rejected request creates no folders. A folder that
        // already exists is no error here.
        fs::create_directories(parent, ec);
        if (ec) {
            return base::Error(ec.message())
                .context(fmt::format("could not create parent directory '{}'", parent.string()));
        }
    }
    const base::Uuid copy_id = base::Uuid::new_v4();

    if (!is_copy) {
        // ---- the move: one file at a time; a failure puts back what moved.
        std::vector<MovedFile> moved;
        std::vector<FileChangeset> changes;
        for (const auto& t : plan.transfers) {
            // The file is left out of `moved`, so a later failure does not try to put it back. It
            // still gets a change entry, which writes the path as the request spells it.
            if (ingest::same_file(t.file.path, t.target)) {
                // Onto itself: nothing to do on disk; the row keeps its path.
                changes.push_back(FileChangeset{t.file.id, t.target, std::nullopt});
                continue;
            }
            TAVO_TRACE(kTarget, "  moving {} to {}", t.file.path, t.target);
            std::vector<std::string> stranded;
            auto result = move_one(t.file.path, t.target, fs_ops_, stranded);
            if (!result.ok()) {
                // The failing file is not in `moved`; only the earlier ones go back. What move_one
                // could not clean up arrives in `stranded` and joins the same message.
                auto failed = put_back(moved, fs_ops_);
                failed.insert(failed.end(), stranded.begin(), stranded.end());
                return std::move(result).error().context(
                    fmt::format("could not move '{}' to '{}' - {}", t.file.path, t.target,
                                rollback_summary(failed, kMovedBack, kNotMovedBack)));
            }
            moved.push_back({t.file.path, t.target});
            changes.push_back(FileChangeset{t.file.id, t.target, std::nullopt});
        }
        // The lambda is called on the spot. Its purpose is to catch the early returns of the
        // TAVO_TRY macros: they end the lambda, not movecopy, so a failure still reaches the check
        // below and the files go back.
        auto persisted = [&]() -> base::Result<void> {
            TAVO_TRY_CTX(auto conn, get_db_connection(), "no connection");
            return query::with_immediate_transaction(*conn, [&]() -> base::Result<void> {
                query::assets::AssetChanges asset_changes{asset_id};
                asset_changes.path = plan.destination;
                TAVO_TRY_VOID(query::assets::execute_single_asset_update(*conn, asset_changes));
                return query::with_immediate_transaction(
                    *conn, [&] { return apply_file_changesets(*conn, changes); });
            });
        }();
        if (!persisted.ok()) {
            auto failed = put_back(moved, fs_ops_);
            return std::move(persisted).error().context(
                fmt::format("could not write the move of asset {} to the database - {}", id_text,
                            rollback_summary(failed, kMovedBack, kNotMovedBack)));
        }
        return std::optional<base::Uuid>();
    }

    // ---- the copy: every file first, then every row in one transaction.
    TAVO_TRY_CTX(auto conn, get_db_connection(), "no connection");
    // Starts empty after the connection is taken, so a failure to connect has no copies to clean
    // up. From here each error path must pass this list to remove_copies.
    std::vector<std::string> copies;
    std::vector<data::File> copied_files;
    for (const auto& t : plan.transfers) {
        TAVO_TRACE(kTarget, "  copying {} to {}", t.file.path, t.target);
        auto result = os::copy_file_noreplace(t.file.path, t.target);
        if (!result.ok()) {
            const auto failed = remove_copies(copies);
            return std::move(result).error().context(
                fmt::format("could not copy '{}' to '{}' - {}", t.file.path, t.target,
                            rollback_summary(failed, kCopiesRemoved, kCopiesKept)));
        }
        copies.push_back(t.target);
        // Starts as the original file's row, so whatever is not set below carries over. Id, photo
        // and path must differ, or the row would still describe the original.
        data::File copy = t.file;
        copy.id = base::Uuid::new_v4();
        copy.asset_id = copy_id;
        copy.path = t.target;
        copied_files.push_back(std::move(copy));
    }
    data::Asset copy = plan.asset;
    copy.id = copy_id;
    copy.path = plan.destination;
    // The copy has none of the per-face assessments, so the scan assesses it again.
    copy.status = data::AssetStatus::METADATAREAD;
    // Photo, files, bodies, faces, scene identity and scene are written together, so an error in
    // one of them fails the whole copy and its files are removed below.
    auto written = query::with_immediate_transaction(*conn, [&]() -> base::Result<void> {
        TAVO_TRY_VOID(query::assets::insert_asset(*conn, copy));
        TAVO_TRY_VOID(query::files::insert_files(*conn, copied_files));
        // Bodies get fresh ids (the id is the table's key), and the faces follow them.
        TAVO_TRY(auto bodies, query::bodies::bodies(*conn, asset_id));
        // From the original's body ids to the copy's. It is filled before the faces are read,
        // because a face refers to its body by id and would otherwise point at the original's.
        std::unordered_map<base::Uuid, base::Uuid> body_ids;
        for (auto& body : bodies) {
            const auto fresh = base::Uuid::new_v4();
            // The pair is stored before body.id is overwritten, as the old id is the key.
            body_ids.emplace(body.id, fresh);
            body.id = fresh;
            body.asset_id = copy_id;
        }
        TAVO_TRY_VOID(query::bodies::insert_bodies(*conn, bodies));
        TAVO_TRY(auto faces, query::faces::faces(*conn, asset_id));
        for (auto& face : faces) {
            face.id = base::Uuid::new_v4();
            face.asset_id = copy_id;
            // A face without a body stays without one; otherwise its reference is translated
            // through the map.
            if (face.body_id) {
                const auto it = body_ids.find(*face.body_id);
                if (it != body_ids.end()) face.body_id = it->second;
            }
        }
        TAVO_TRY_VOID(query::faces::insert_faces(*conn, faces));
        TAVO_TRY(const auto identity, query::scenes::load_f32_blob_rows(*conn, asset_id));
        // Not every photo has a scene identity or a scene. What the original lacks is skipped, and
        // the copy goes on.
        if (identity)
            TAVO_TRY_VOID(query::asset_outputs::store_scene_identity(*conn, copy_id, *identity));
        TAVO_TRY(auto scene, query::scenes::scene_for_asset(*conn, asset_id));
        if (scene) {
            scene->asset_id = copy_id;
            TAVO_TRY_VOID(query::scenes::replace_scene(*conn, *scene));
        }
        return base::ok();
    });
    if (!written.ok()) {
        // The files were copied before the rows were written, so they are taken away again here;
        // the original files and rows were only read.
        const auto failed = remove_copies(copies);
        return std::move(written).error().context(
            fmt::format("could not write the copy of asset {} to the database - {}", id_text,
                        rollback_summary(failed, kCopiesRemoved, kCopiesKept)));
    }
    return std::optional<base::Uuid>(copy_id);
}

// ---- deleting: DELETE /assets/{id}

base::Result<void> AssetsOperator::delete_asset_rows(const base::Uuid& asset_id) const {
    // Works on database rows; this method itself touches no file on disk. The project is checked
    // for being writable before the transaction starts.
    base::log::Span span(base::log::Level::Info, kTarget, "delete_asset_rows",
                         {{"id", asset_id.to_hyphenated()}});
    {
        TAVO_TRY(auto conn, conn_for(asset_id));
        TAVO_TRY_VOID(ensure_asset_project_writable(*conn, asset_id));
    }
    TAVO_TRY(auto conn, get_db_connection());
    auto deleted = query::with_immediate_transaction(*conn, [&]() -> base::Result<void> {
        TAVO_TRY_VOID(engine::db::delete_asset_row(*conn, asset_id));
        return base::ok();
    });
    // Only a missing row is turned into a 404 that names the photo. Other errors are returned as
    // they came, so a database failure is not mistaken for an unknown id.
    if (!deleted.ok() && query::assets::is_not_found(deleted.error())) {
        return std::move(deleted)
            .error()
            .context(fmt::format("Asset {} not found in the database", asset_id.to_hyphenated()))
            .with_status(404);
    }
    return deleted;
}

}  // namespace tavo::engine::operators
