/*
 * Stores property changes of one photo in two places, first its row in the library and then its
 * files as XMP. Requests and the replay at start run through the same steps: the project is
 * checked, the changes are turned into column values, the journal records them, the row is
 * updated, the files are written and a new sidecar gets its row. The journal entry spans the
 * database and file writes, so a crash between them leaves something to replay. Each step takes
 * its own database connection, and none is held while the photo's files are written.
 */
#include "engine/meta/asset_properties.hpp"

#include <sys/stat.h>

#include <variant>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/db/project_store.hpp"
#include "engine/meta/photo_files.hpp"
#include "query/assets.hpp"
#include "query/files.hpp"
#include "query/projects.hpp"

namespace tavo::engine::meta {

namespace {

using base::Uuid;
using data::FileType;

// Joins several lambdas into one callable whose overloads std::visit chooses from by the type a
// change holds. A kind of change that no lambda accepts does not compile, so a new kind has to be
// handled in database_changes.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces the lambdas' types from the braces, as they have no names to write out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Builds the column values without touching the database. Each field has two levels: one that is
// not engaged was not part of the request, and one engaged with nothing inside is a value taken
// away. Where the same property comes twice the later change wins, so ratings "3" and then "5"
// leave 5.
base::Result<query::assets::AssetChanges> database_changes(
    const Uuid& asset_id, std::span<const AssetPropertyChange> changes) {
    query::assets::AssetChanges set;
    set.id = asset_id;
    for (const auto& c : changes) {
        base::Result<void> step = std::visit(
            Overloaded{
                [&](const AssetPropertyChange::Color& v) -> base::Result<void> {
                    set.color.emplace(v.value);
                    return {};
                },
                [&](const AssetPropertyChange::Rating& v) -> base::Result<void> {
                    if (!v.value) {
                        // Engaged but empty: the rating is taken away, which differs from leaving
                        // the field alone.
                        set.rating.emplace();
                        return {};
                    }
                    auto parsed = parse_rating_text(*v.value);
                    // Status 400 marks the value sent as the cause, not the engine.
                    if (!parsed.ok())
                        return std::move(parsed)
                            .error()
                            .context(
                                fmt::format("Failed to parse rating value {} as integer", *v.value))
                            .with_status(400);
                    set.rating.emplace(*parsed);
                    return {};
                },
                [&](const AssetPropertyChange::Rotation& v) -> base::Result<void> {
                    if (!v.value) {
                        set.rotation.emplace();
                        return {};
                    }
                    // The change carries the rotation as XMP has it, while the row takes the
                    // converted value; one that does not convert is refused here, before the row
                    // or a file sees it.
                    auto rotation = rotation_from_xmp(*v.value);
                    if (!rotation.ok())
                        return std::move(rotation)
                            .error()
                            .context("Rotation value is not a valid EXIF rotation")
                            .with_status(400);
                    set.rotation.emplace(*rotation);
                    return {};
                },
                [&](const AssetPropertyChange::Tagged& v) -> base::Result<void> {
                    set.tagged.emplace(v.value);
                    return {};
                },
                [&](const AssetPropertyChange::Hide& v) -> base::Result<void> {
                    set.hide.emplace(v.value);
                    return {};
                },
                [&](const AssetPropertyChange::CaptureTime& v) -> base::Result<void> {
                    if (v.value)
                        set.capture_time.emplace(timestamp_of(*v.value));
                    else
                        set.capture_time.emplace();
                    return {};
                },
                [&](const AssetPropertyChange::CropChange& v) -> base::Result<void> {
                    // One crop change covers five columns. The member pointer picks the part; with
                    // no crop, all five fields are engaged and empty, so no edge or angle of the
                    // old crop stays behind.
                    auto part = [&](float xmp::Crop::* field) {
                        return v.value ? std::optional((*v.value).*field) : std::optional<float>();
                    };
                    set.crop_left.emplace(part(&xmp::Crop::left));
                    set.crop_top.emplace(part(&xmp::Crop::top));
                    set.crop_right.emplace(part(&xmp::Crop::right));
                    set.crop_bottom.emplace(part(&xmp::Crop::bottom));
                    set.crop_angle.emplace(part(&xmp::Crop::angle));
                    return {};
                },
            },
            c.change);
        // The first bad change refuses the whole request: a good color sent with a bad rating is
        // not stored either.
        if (!step.ok()) return std::move(step).error();
    }
    return set;
}

// The file's modification time, as the files table keeps it.
std::optional<base::Timestamp> modified_time(const std::string& path) {
    // Empty when stat fails; the sidecar's row is then stored without a time.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return timestamp_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

namespace {

// Declared ahead because both public functions call it and its body comes after them.
base::Result<void> store_asset_properties(const db::EngineDatabase& database,
                                          const RescanAsset& rescan, const Uuid& project_id,
                                          const Uuid& asset_id,
                                          std::span<const AssetPropertyChange> changes,
                                          const XmpJournal* journal);

}  // namespace

// `journal` may be null and `rescan` empty: the change is then stored without a crash record, or
// without asking for a rescan after a rotation.
base::Result<void> update_asset_properties(const db::EngineDatabase& database,
                                           const RescanAsset& rescan, const Uuid& project_id,
                                           const Uuid& asset_id,
                                           std::span<const AssetPropertyChange> changes,
                                           const XmpJournal* journal) {
    return store_asset_properties(database, rescan, project_id, asset_id, changes, journal);
}

// Meant for the start, with the journal entries a crashed run left. Returns how many were applied,
// not how many were pending.
std::size_t replay_pending_xmp_writes(const db::EngineDatabase& database,
                                      const XmpJournal& journal) {
    std::size_t applied = 0;
    for (const auto& write : journal.pending()) {
        // No journal is passed, since the change already has its entry and would get a second one.
        // The empty rescan callback means that a replayed rotation asks for no rescan here.
        auto done = store_asset_properties(database, RescanAsset(), write.project_id,
                                           write.asset_id, write.changes, nullptr);
        if (done.ok()) {
            ++applied;
        } else {
            TAVO_WARN(kMetaTarget,
                      "Could not apply again the metadata change of asset {} that the last run "
                      "left half-written: {}",
                      write.asset_id, done.error().chain());
        }
        // Forgotten only after the attempt, so a crash during the replay leaves the entry for
        // another start. A failed change is forgotten too, or it would come back at every start.
        journal.forget(write.mark);
    }
    if (applied > 0)
        TAVO_INFO(kMetaTarget,
                  "Applied again {} metadata change(s) that the last run left half-written",
                  applied);
    return applied;
}

namespace {

// Returns at the first failure up to and including the row's update, with nothing stored. After
// that the row keeps the new values whatever happens to the files, so an error from the later
// steps does not mean that the library is unchanged.
base::Result<void> store_asset_properties(const db::EngineDatabase& database,
                                          const RescanAsset& rescan, const Uuid& project_id,
                                          const Uuid& asset_id,
                                          std::span<const AssetPropertyChange> changes,
                                          const XmpJournal* journal) {
    {
        auto conn = db::db_conn_for_project(database, project_id);
        if (!conn.ok())
            return std::move(conn).error().context(
                "Failed to get DB connection in assets operator");
        // Comes before the test for an empty list, so a request without changes still fails on a
        // project that cannot be written.
        TAVO_TRY_VOID(db::load_writable_project(**conn, project_id));
    }
    if (changes.empty()) return {};

    // Every change is checked before anything is stored.
    TAVO_TRY(const auto set, database_changes(asset_id, changes));
    // Recorded before the database sees it, forgotten on every way out: only a crash
    // between the database and the files leaves it for the next start.
    std::optional<std::filesystem::path> mark;
    if (journal != nullptr) {
        // If the entry cannot be recorded the call ends here, before the row or a file has
        // changed.
        TAVO_TRY(mark, journal->record(project_id, asset_id, changes));
    }
    // The destructor runs on every return below, errors included: a caller who got an error knows
    // of it, and the change must not come back at the next start. `mark` is held by reference and
    // declared earlier, so it outlives this guard.
    struct Forget {
        const XmpJournal* journal;
        const std::optional<std::filesystem::path>& mark;
        ~Forget() {
            if (journal != nullptr && mark) journal->forget(*mark);
        }
    } forget{journal, mark};
    {
        auto conn = db::db_conn_for_project(database, project_id);
        if (!conn.ok())
            return std::move(conn).error().context(
                "Failed to get DB connection in assets operator");
        // On the disk before the files are written and the journal forgets the change: a
        // power cut after the files would otherwise leave the library with the old value
        // and nothing left to say the file's is the newer one.
        const ::tavo::db::DurableCommits durable(**conn);
        // The braces around this step end the durable setting and give the connection back before
        // the rescan and the file writes.
        auto updated = query::assets::execute_single_asset_update(**conn, set);
        if (!updated.ok())
            return std::move(updated).error().context(
                fmt::format("Couldn't update asset properties in database for asset {}", asset_id));
    }
    // A rotation taken away also engages the field, so it asks for a rescan as well. The call
    // comes after the update, when the row already holds the new rotation.
    if (set.rotation && rescan) rescan(project_id, asset_id);
    // An optional hook at the very point the journal exists for: the row is stored and the files
    // are not yet written.
    if (journal != nullptr && journal->after_database_write) journal->after_database_write();

    data::Asset asset;
    std::vector<data::File> files;
    {
        const auto not_found = fmt::format("Couldn't retrieve data for asset {}", asset_id);
        auto conn = db::db_conn_for_project(database, asset_id);
        if (!conn.ok())
            return std::move(conn).error().context(
                "Failed to get DB connection in assets operator");
        auto found = query::assets::asset_by_id(**conn, asset_id);
        if (!found.ok()) return std::move(found).error().context(not_found).with_status(404);
        // A query that fails and a photo that is not there both end in status 404 with the same
        // message.
        if (!*found) return base::Error(not_found, 404);
        asset = std::move(**found);
        const Uuid ids[] = {asset_id};
        auto loaded = query::assets::files_for_asset_ids_chunked(**conn, ids);
        if (!loaded.ok()) return std::move(loaded).error().context(not_found).with_status(404);
        files = std::move(*loaded);
    }

    // These point into `files`, which must not be changed or moved while they are in use.
    const data::File* sidecar_or_raw = nullptr;
    const data::File* jpeg = nullptr;
    const data::File* heif = nullptr;
    bool has_sidecar = false;
    for (const auto& f : files) {
        // A JPEG or HEIF is written to only when its path begins with the asset's path:
        // "/shoot/IMG_1.JPG" does for the asset "/shoot/IMG_1". A RAW or sidecar is taken without
        // this test.
        const bool under_asset = f.path.starts_with(asset.path);
        if (f.file_type == FileType::Sidecar) has_sidecar = true;
        // The first RAW or sidecar in the list will do, since the sidecar writer takes either path
        // and works out the sidecar's name from a RAW's.
        if (!sidecar_or_raw && (f.file_type == FileType::RAW || f.file_type == FileType::Sidecar))
            sidecar_or_raw = &f;
        if (!jpeg && f.file_type == FileType::JPEG && under_asset) jpeg = &f;
        if (!heif && f.file_type == FileType::HEIF && under_asset) heif = &f;
    }
    // The row has been updated by now, so this error says only that no file could take the change.
    if (!sidecar_or_raw && !jpeg && !heif) {
        const auto message =
            fmt::format("No associated image for asset {}, can't write metadata", asset_id);
        TAVO_WARN(kMetaTarget, "{}", message);
        return base::Error(message).context("Failed to write metadata to file");
    }

    std::optional<base::Error> first_failure;
    // Keeps the first failure and drops later ones, so the caller hears of one cause even when
    // several targets failed.
    auto note = [&](base::Result<void> r) {
        if (!r.ok() && !first_failure) first_failure = std::move(r).error();
    };
    // Each target is attempted even when an earlier one failed.
    if (sidecar_or_raw) note(xmp::write_xmp_sidecar(sidecar_or_raw->path, changes));
    // A JPEG takes the change into its own packet, while a HEIF gets a sidecar. A photo with a RAW
    // and a JPEG has both written, so that the two agree.
    if (jpeg) note(xmp::write_embedded_xmp(jpeg->path, changes));
    if (heif) note(xmp::write_xmp_sidecar(heif->path, changes));
    // Ends before a new sidecar gets its row, even if the sidecar itself was written and only the
    // JPEG failed.
    if (first_failure)
        return std::move(*first_failure)
            .context("Failed to write metadata to at least one location")
            .context("Failed to write metadata to file");

    // The sidecar already has its row. Past this point the write above may have made the photo's
    // first one, which the library does not know yet.
    if (has_sidecar) return {};
    // The asset's path is its photo path without the extension; its stem may itself hold
    // dots ("Wed.2023.IMG_1"), so the extension is added, never put in place of a part of
    // the stem. This is the name the sidecar writer gives "Wed.2023.IMG_1.CR2".
    auto candidate = std::filesystem::path(asset.path + ".xmp");
    // Finds "IMG_1.XMP" as well as "IMG_1.xmp", and the row takes the name as it is on the disk.
    auto found = xmp::find_sidecar_case_insensitive(candidate);
    // Normal for a photo that is only a JPEG: its change went into the file itself and there is no
    // sidecar to record.
    if (!found) return {};
    const std::string& path = found->native();
    // A path that is not UTF-8 cannot be stored as text without colliding with other
    // such paths; the sidecar stays on disk, unrecorded.
    if (!base::is_valid_utf8(path)) {
        TAVO_WARN(kMetaTarget, "Not recording sidecar of asset {}: its path is not UTF-8",
                  asset_id);
        return {};
    }
    data::File row;
    row.id = Uuid::new_v4();
    row.asset_id = asset_id;
    row.path = path;
    row.file_type = FileType::Sidecar;
    // Read after the write, so the row holds the time of the engine's own change and a later
    // comparison does not take that change for a newer one.
    row.modified = modified_time(path);
    const auto failure = fmt::format("Couldn't add new sidecar file to the database {}", asset_id);
    auto conn = db::db_conn_for_project(database, asset_id);
    if (!conn.ok()) return std::move(conn).error().context(failure);
    auto inserted = query::files::insert_file_query(**conn, row);
    // Reported as a failure although the photo's row and files already hold the change; only the
    // sidecar's own row was not added.
    if (!inserted.ok()) return std::move(inserted).error().context(failure);
    return {};
}

}  // namespace

}  // namespace tavo::engine::meta
