/*
 * Keeps snapshots of a folder's ratings so that an earlier state can be brought back. Each
 * snapshot is a payload file of its own, and an index beside them lists the summaries, newest
 * first. The files live inside the photo folder or, when that cannot be written, in an application
 * folder; reads follow whichever index is newer. Creating, listing and deleting hold a per-folder
 * lock throughout, so that reading the index, changing it and writing it back form one step.
 * Payload text is built by hand, and its keys must match those the readers look up.
 */
#include "desktop/ratings/folder_history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/strict_json.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Its modification time also decides which of the two history folders is read.
constexpr std::string_view kIndexName = "index.json";

// Every snapshot of this run takes the next number, so two made in one millisecond differ.
std::atomic<std::uint64_t> g_snapshot_sequence{0};

// The id goes into the path as it is. Ids taken from an index or a request must pass
// `is_valid_snapshot_id` first, since one such as "../x" would name a file outside the folder.
fs::path snapshot_file(const fs::path& history_folder, std::string_view id) {
    return history_folder / fmt::format("{}.json", id);
}

// ---- reading ---------------------------------------------------------------------------

std::optional<std::string> read_summary(const json& record, HistorySnapshotSummary& s) {
    namespace f = json_field;
    if (!record.is_object()) return f::invalid_type(record, "a snapshot summary");
    if (auto e = f::text(record, "id", true, s.id)) return e;
    if (auto e = f::integer(record, "created_ms", INT64_MIN, INT64_MAX, true, s.created_ms))
        return e;
    if (auto e = f::text(record, "kind", true, s.kind)) return e;
    if (auto e = f::text(record, "label", true, s.label)) return e;
    if (auto e = f::unsigned_integer(record, "rated_count", UINT64_MAX, true, s.rated_count))
        return e;
    const auto counts = record.find("star_counts");
    if (counts == record.end()) return std::string("missing field `star_counts`");
    if (!counts->is_array())
        return f::invalid_type(*counts, "an array of 6 integers for `star_counts`");
    // The position is the star rating, 0 to 5, so a shorter or longer array has no meaning and is
    // refused rather than padded or cut.
    if (counts->size() != s.star_counts.size())
        return fmt::format("invalid length {}, expected an array of 6 integers for `star_counts`",
                           counts->size());
    for (std::size_t i = 0; i < s.star_counts.size(); ++i) {
        const json& v = (*counts)[i];
        // The parser stores non-negative integers as unsigned; the second test also admits a
        // signed value that is not negative. Both -1 and 2.0 are refused.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
            return f::invalid_type(v, "an integer from 0 to 18446744073709551615 in `star_counts`");
        s.star_counts[i] = v.get<std::uint64_t>();
    }
    if (auto e = f::unsigned_integer(record, "recipe_count", UINT64_MAX, true, s.recipe_count))
        return e;
    if (auto e = f::flag(record, "has_ratings", true, s.has_ratings)) return e;
    if (auto e = f::flag(record, "has_recipes", true, s.has_recipes)) return e;
    return std::nullopt;
}

// Faults carry the place they were found, for example "`summary`: missing field `star_counts`". On
// a fault the payload may be partly filled and must not be used.
std::optional<std::string> read_payload(const json& record, HistorySnapshotPayload& p) {
    const auto summary = record.find("summary");
    if (summary == record.end()) return std::string("missing field `summary`");
    if (auto e = read_summary(*summary, p.summary)) return "`summary`: " + *e;

    const auto ratings = record.find("ratings");
    if (ratings == record.end()) return std::string("missing field `ratings`");
    if (!ratings->is_object())
        return json_field::invalid_type(*ratings, "a map of ratings for `ratings`");
    // `emplace` does not replace an existing key, so ratings left from an earlier use of the
    // payload would win over the file's.
    p.ratings.clear();
    for (const auto& [id, value] : ratings->items()) {
        SavedPhotoRating r;
        if (!value.is_object())
            return fmt::format("`ratings`.`{}`: {}", id,
                               json_field::invalid_type(value, "a rating"));
        if (auto e = read_saved_photo_rating(value, r))
            return fmt::format("`ratings`.`{}`: {}", id, *e);
        p.ratings.emplace(id, std::move(r));
    }

    p.recipes.reset();
    if (const auto recipes = record.find("recipes"); recipes != record.end()) {
        // A number beyond a double's range reads as infinity and writes as null.
        std::string text = recipes->dump();
        // A missing key and an explicit null both mean no recipes. Anything else is kept as JSON
        // text without looking inside, and is written back unchanged later.
        if (text != "null") p.recipes = std::move(text);
    }
    return std::nullopt;
}

// The file's text, or none when it is missing or cannot be read as text.
std::optional<std::string> history_read_text(const fs::path& path) {
    // Passing false leaves a bad file where it is. Missing and unreadable look the same to the
    // callers, which then go on without it.
    auto text = read_state_file_text(path, false);
    if (!text.ok() || !*text) return std::nullopt;
    return std::move(**text);
}

struct HistoryFileTime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
};

std::optional<HistoryFileTime> history_modification_time(const fs::path& path) {
    // `stat` follows symbolic links, so the time is that of the file linked to.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return HistoryFileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool regular_file_exists(const fs::path& path) {
    struct stat st{};
    // A directory that happens to bear the index's name does not count as an index.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- writing ---------------------------------------------------------------------------

void append_text(std::string& out, std::string_view text) {
    // Bytes that are not valid UTF-8 become the replacement character instead of throwing, so one
    // odd photo name cannot stop a snapshot.
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Doubled braces in the format strings print as single ones. The keys must stay in step with
// `read_summary`, which requires each of them, and with `to_json`, which writes the same summary
// into the index.
void append_summary(std::string& out, const HistorySnapshotSummary& s) {
    out += R"({"id":)";
    append_text(out, s.id);
    fmt::format_to(std::back_inserter(out), R"(,"created_ms":{},"kind":)", s.created_ms);
    append_text(out, s.kind);
    out += R"(,"label":)";
    append_text(out, s.label);
    fmt::format_to(std::back_inserter(out),
                   R"(,"rated_count":{},"star_counts":[{}],"recipe_count":{},)"
                   R"("has_ratings":{},"has_recipes":{}}})",
                   s.rated_count, fmt::join(s.star_counts, ","), s.recipe_count, s.has_ratings,
                   s.has_recipes);
}

// One attempt of `write_history_files` in one history folder.
base::Result<void> write_in(const fs::path& history_folder, const std::string& index_text,
                            const std::string* payload_text, std::string_view payload_id,
                            const std::vector<std::string>& remove) {
    // The order matters: payload, then index, then removals. If a step fails, the index on disk
    // does not yet name a payload that was never written, and old payloads go only once the new
    // index has stopped listing them.
    if (payload_text != nullptr) {
        TAVO_TRY_VOID(
            write_state_file(snapshot_file(history_folder, payload_id), *payload_text, false));
    }
    TAVO_TRY_VOID(write_state_file(history_folder / kIndexName, index_text, false));
    for (const std::string& id : remove) {
        // These ids can come from an index file, whose reader checks only that they are text, so
        // one that could not be a snapshot's name is skipped.
        if (!is_valid_snapshot_id(id)) continue;
        std::error_code ignored;
        // A failed removal is ignored: the index no longer lists the file, so it only takes up
        // space.
        fs::remove(snapshot_file(history_folder, id), ignored);
    }
    return {};
}

// Whether the snapshot's ratings say what the folder's table says, timestamps and the
// spelling of labels aside.
bool same_ratings(const FolderCullState& saved, const FolderCullState& current) {
    // With equal sizes, finding every saved id in the current table proves that both hold the same
    // ids; no second pass the other way is needed.
    if (saved.size() != current.size()) return false;
    for (const auto& [id, r] : saved) {
        const auto it = current.find(id);
        if (it == current.end()) return false;
        const SavedPhotoRating& c = it->second;
        if (r.stars != c.stars || r.pick_flag != c.pick_flag || r.quick_bin != c.quick_bin ||
            r.rating_source != c.rating_source ||
            normalize_color_label(r.color_label) != normalize_color_label(c.color_label))
            return false;
    }
    return true;
}

bool unchanged_since(const fs::path& history_folder, const HistorySnapshotSummary& newest,
                     const FolderCullState& current) {
    // Every doubt answers false: a bad id, or a payload that is missing or damaged. The caller
    // then makes a new snapshot, which costs a file but loses nothing.
    if (!is_valid_snapshot_id(newest.id)) return false;
    const auto text = history_read_text(snapshot_file(history_folder, newest.id));
    if (!text) return false;
    const auto saved = parse_history_snapshot_payload(*text);
    // A snapshot that carries recipes never counts as unchanged, because only ratings are compared
    // here.
    return saved.ok() && !saved->recipes && same_ratings(saved->ratings, current);
}

}  // namespace

ordered_json to_json(const HistorySnapshotSummary& s) {
    ordered_json j;
    j["id"] = s.id;
    j["created_ms"] = s.created_ms;
    j["kind"] = s.kind;
    j["label"] = s.label;
    j["rated_count"] = s.rated_count;
    j["star_counts"] = s.star_counts;
    j["recipe_count"] = s.recipe_count;
    j["has_ratings"] = s.has_ratings;
    j["has_recipes"] = s.has_recipes;
    return j;
}

// Letters, digits, '-' and '_' only, so an id can hold no dot or slash and stays a plain file
// name. Ids made here, such as "snap_1718000000000_0" with 20 characters, fit well within 64.
bool is_valid_snapshot_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

FolderLockTable& folder_history_locks() {
    // A function-local static is created once, on first use and safely across threads, so the
    // whole process shares one table.
    static FolderLockTable table;
    return table;
}

// The lock lasts as long as the returned object, so callers must keep it in a named variable. The
// mutex is not recursive: code holding it must not call the create, list or delete functions for
// the same folder.
std::unique_lock<std::mutex> lock_history_folder(const FolderPath& folder) {
    return std::unique_lock(folder_history_locks().lock_for(folder));
}

fs::path own_history_folder(std::string_view folder) {
    return own_history_folder(FolderPath::from_text(folder));
}

fs::path own_history_folder(const FolderPath& folder) {
    return fs::path(folder.text()) / ".tavo_cache" / "history";
}

fs::path app_history_folder(std::string_view folder) {
    return app_history_folder(FolderPath::from_text(folder));
}

fs::path app_history_folder(const FolderPath& folder) {
    return app_home_dir() / "history" / fmt::format("hist_{}", folder_key(folder));
}

fs::path resolve_history_folder(std::string_view folder) {
    return resolve_history_folder(FolderPath::from_text(folder));
}

// The application's copy wins only when its index is strictly newer. With own at 100 s 5 ns and
// app at 100 s 7 ns the app folder is read; with equal times, the photo folder is. Once a write to
// the photo folder succeeds again, its index becomes the newer one and reads return to it.
fs::path resolve_history_folder(const FolderPath& folder) {
    const fs::path own = own_history_folder(folder);
    const fs::path app = app_history_folder(folder);
    if (!regular_file_exists(app / kIndexName)) return own;
    const auto app_time = history_modification_time(app / kIndexName);
    if (!app_time) return own;
    const auto own_time = history_modification_time(own / kIndexName);
    if (!own_time || own_time->sec < app_time->sec ||
        (own_time->sec == app_time->sec && own_time->nsec < app_time->nsec))
        return app;
    return own;
}

// All or nothing: a missing file, broken JSON or a single bad summary gives an empty list, never a
// partial one.
std::vector<HistorySnapshotSummary> read_history_index(const fs::path& history_folder) {
    const auto text = history_read_text(history_folder / kIndexName);
    if (!text) return {};
    const JsonRecordCheck check = [](const json& record) -> std::optional<std::string> {
        HistorySnapshotSummary s;
        // This pass only checks, with a summary that is thrown away; the loop below fills the real
        // ones from the parsed array.
        return read_summary(record, s);
    };
    const auto parsed = parse_state_json(*text, JsonTopLevel::Array, check);
    if (!parsed.ok()) return {};
    std::vector<HistorySnapshotSummary> index;
    index.reserve(parsed->size());
    for (const json& record : *parsed) {
        HistorySnapshotSummary s;
        if (read_summary(record, s)) return {};
        index.push_back(std::move(s));
    }
    return index;
}

base::Result<HistorySnapshotPayload> parse_history_snapshot_payload(std::string_view text) {
    HistorySnapshotPayload payload;
    // The whole file is one record; its parts are read as soon as it closes.
    const JsonRecordCheck check = [&payload](const json& record) -> std::optional<std::string> {
        // The check fills `payload` through the reference as a side effect, so it is complete once
        // parsing has succeeded. On failure the error is returned instead and the partial payload
        // is dropped.
        return read_payload(record, payload);
    };
    TAVO_TRY_VOID(parse_state_json(text, JsonTopLevel::Record, check));
    return payload;
}

base::Result<std::string> serialize_history_snapshot_payload(const HistorySnapshotPayload& p) {
    std::string out;
    try {
        // An estimate to avoid repeated growth: 5000 ratings reserve 256 + 5000 * 128 = 640256
        // bytes. A longer text still fits, since the string grows as needed.
        out.reserve(256 + p.ratings.size() * 128);
        out += R"({"summary":)";
        append_summary(out, p.summary);
        out += R"(,"ratings":{)";
        bool first = true;
        for (const auto& [id, r] : p.ratings) {
            if (!first) out += ',';
            first = false;
            append_text(out, id);
            fmt::format_to(std::back_inserter(out),
                           R"(:{{"stars":{},"pick_flag":{},"color_label":)", r.stars, r.pick_flag);
            append_text(out, r.color_label);
            fmt::format_to(std::back_inserter(out), R"(,"quick_bin":{},"rating_source":)",
                           r.quick_bin);
            append_text(out, r.rating_source);
            fmt::format_to(std::back_inserter(out), R"(,"updated_ms":{}}})", r.updated_ms);
        }
        out += R"(},"recipes":)";
        // Inserted without quoting or checking, so `recipes` must already be valid JSON text, as
        // `read_payload` leaves it; anything else would make the whole payload unreadable.
        out += p.recipes ? *p.recipes : std::string("null");
        out += '}';
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
    return out;
}

std::string serialize_history_index(const std::vector<HistorySnapshotSummary>& index) {
    ordered_json list = ordered_json::array();
    for (const auto& s : index) list.push_back(to_json(s));
    // Indented by two spaces, unlike the compact payloads, and with invalid UTF-8 replaced rather
    // than thrown.
    return list.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// The caller must hold the folder's lock and pass the complete new index, since it replaces the
// old one. A null `payload` means only the index changes, as in a deletion.
base::Result<void> write_history_files(const FolderPath& folder,
                                       const std::vector<HistorySnapshotSummary>& index,
                                       const HistorySnapshotPayload* payload,
                                       const std::vector<std::string>& remove) {
    std::optional<std::string> payload_text;
    if (payload != nullptr) {
        TAVO_TRY(payload_text, serialize_history_snapshot_payload(*payload));
    }
    const std::string index_text = serialize_history_index(index);
    // Points into `payload_text`, which therefore has to outlive both write attempts.
    const std::string* bytes = payload_text ? &*payload_text : nullptr;
    const std::string_view id = payload != nullptr ? std::string_view(payload->summary.id) : "";
    if (write_in(own_history_folder(folder), index_text, bytes, id, remove).ok()) return {};
    // The folder cannot take the write (a read-only card, a full disk): the application's
    // own copy takes it, and reads follow it while its index is the newer one.
    return write_in(app_history_folder(folder), index_text, bytes, id, remove);
}

base::Result<std::optional<HistorySnapshotSummary>> create_history_snapshot(
    std::string_view folder, std::string_view kind, std::string_view label) {
    return create_history_snapshot(FolderPath::from_text(folder), kind, label);
}

base::Result<std::optional<HistorySnapshotSummary>> create_history_snapshot(
    const FolderPath& folder, std::string_view kind, std::string_view label) {
    if (folder.empty())
        return base::Error(
            std::string(ui_text("The folder path is empty", "Đường dẫn thư mục trống")));
    // Taken before the ratings and the index are read and kept until the files are written;
    // otherwise two snapshots made at once could start from the same index and the later write
    // would drop the other's entry.
    const auto held = lock_history_folder(folder);

    const FolderCullState ratings = try_load_folder_cull_state(folder);
    const bool manual = kind == kManualSnapshotKind;
    // A success without a value means there was nothing to save. A manual snapshot is made even of
    // an empty folder, because the user asked for it.
    if (ratings.empty() && !manual) return std::optional<HistorySnapshotSummary>();

    const fs::path history = resolve_history_folder(folder);
    std::vector<HistorySnapshotSummary> index = read_history_index(history);
    // Only the newest entry is compared, so going back to an older state still earns a new
    // snapshot.
    if (!manual && !index.empty() && unchanged_since(history, index.front(), ratings))
        return std::optional<HistorySnapshotSummary>();

    HistorySnapshotPayload payload;
    HistorySnapshotSummary& s = payload.summary;
    s.created_ms = wall_clock_ms();
    // Relaxed order is enough: the counter only has to give each caller a different number and
    // guards no other data.
    const std::uint64_t sequence = g_snapshot_sequence.fetch_add(1, std::memory_order_relaxed);
    s.id = fmt::format("snap_{}_{}", s.created_ms, sequence);
    s.kind = std::string(kind);
    s.label = std::string(trim_unicode_white_space(label));
    s.rated_count = ratings.size();
    // Ratings above 5 count in the last slot, so a stored 7 raises `star_counts[5]` instead of
    // writing past the array.
    for (const auto& [id, r] : ratings) ++s.star_counts[std::min<std::size_t>(r.stars, 5)];
    s.has_ratings = s.rated_count > 0;
    payload.ratings = ratings;

    // Placed at the front, which keeps the index newest first. Both the check against the newest
    // entry and the trimming below depend on that order.
    index.insert(index.begin(), s);
    std::vector<std::string> remove;
    std::size_t manual_seen = 0;
    std::size_t other_seen = 0;
    std::erase_if(index, [&](const HistorySnapshotSummary& entry) {
        const bool is_manual = entry.kind == kManualSnapshotKind;
        // Manual and other snapshots are counted apart, so a run of automatic ones cannot push out
        // those the user made. With a cap of 2, the first two entries of a kind stay and the
        // third, being older, is removed.
        const std::size_t seen = is_manual ? ++manual_seen : ++other_seen;
        if (seen <= (is_manual ? kManualSnapshotCap : kOtherSnapshotCap)) return false;
        remove.push_back(entry.id);
        return true;
    });

    TAVO_TRY_VOID(write_history_files(folder, index, &payload, remove));
    return std::optional<HistorySnapshotSummary>(std::move(payload.summary));
}

std::vector<HistorySnapshotSummary> list_history_snapshots(std::string_view folder) {
    return list_history_snapshots(FolderPath::from_text(folder));
}

std::vector<HistorySnapshotSummary> list_history_snapshots(const FolderPath& folder) {
    if (folder.empty()) return {};
    const auto held = lock_history_folder(folder);
    // Read under the lock, so the choice of folder and the index read from it are not split by a
    // write from this process.
    return read_history_index(resolve_history_folder(folder));
}

base::Result<void> delete_history_snapshot(const FolderPath& folder, std::string_view id) {
    if (!is_valid_snapshot_id(id))
        return base::Error(
            std::string(ui_text("The snapshot id is not valid", "Mã mốc lịch sử không hợp lệ")));
    const auto held = lock_history_folder(folder);
    std::vector<HistorySnapshotSummary> index = read_history_index(resolve_history_folder(folder));
    const auto removed =
        std::erase_if(index, [&](const HistorySnapshotSummary& entry) { return entry.id == id; });
    // An unknown id is an error and nothing is written, so both indexes keep their times and the
    // choice between them does not change.
    if (removed == 0)
        return base::Error(std::string(
            ui_text("The snapshot to delete was not found", "Không tìm thấy mốc lịch sử để xoá")));
    // Removes the entry from the index first and the payload file after. If the photo folder
    // refuses the write, the shortened index goes to the application's folder and, being newer,
    // hides the entry from then on.
    return write_history_files(folder, index, nullptr, {std::string(id)});
}

}  // namespace tavo::desktop
