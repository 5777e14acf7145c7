/*
 * Reads and writes face rows and the per-face assessment tables around them in SQLite. A read
 * joins a column-list constant with bound values into an Sql text, and a decoder then takes the
 * columns by position, so list, decoder and column count must change together. Reads by face id
 * come in two forms, one lined up with the caller's list and one that returns whatever rows exist,
 * while project reads use joins instead of id lists. Replacing a photo's faces runs in one
 * transaction that settles which named persons carry over before it deletes, inserts and tidies
 * up. Failures travel back as Result values through the TAVO_TRY macros.
 */
#include "query/faces.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/log.hpp"
#include "query/asset_outputs.hpp"
#include "query/sql.hpp"
#include "query/transaction.hpp"

namespace tavo::query::faces {
namespace {

constexpr const char* kTarget = "tavo_ai_query::faces";

// The functions that call this keep the result in a local variable, so that the span object lives
// until they return, early error returns included.
base::log::Span span_of(const char* name) {
    return base::log::Span(base::log::Level::Info, kTarget, name);
}

// A NULL column is a valid "no label" and gives an empty optional. A code that from_code rejects
// is an error instead, and through TAVO_TRY it fails the decoding of the whole row.
template <typename E>
Result<std::optional<E>> read_label(const Row& row, int i) {
    TAVO_TRY(std::optional<std::int64_t> code, row.opt_i64(i));
    if (!code) return std::optional<E>{};
    TAVO_TRY(E value, data::from_code<E>(*code));
    return std::optional<E>(value);
}

// The write side of read_label. An absent label becomes a null Value, which insert_face_sql takes
// as the sign to leave the column out of its statement.
template <typename E>
Value label_value(const std::optional<E>& label) {
    if (!label) return Value();
    return Value(data::code_of(*label));
}

// Ends right after the table name, so each condition a caller appends has to start with a space,
// as in " WHERE ".
Sql select_faces() {
    Sql sql;
    sql << "SELECT " << kFaceColumns << " FROM `faces`";
    return sql;
}

// The faces of a list of ids or photos, 200 to a statement.
Result<std::vector<data::Face>> faces_where_in(db::Connection& conn, std::string_view column,
                                               std::span<const Uuid> ids) {
    std::vector<data::Face> out;
    // Rows come back run by run and in the database's order within a run, not in the order of
    // `ids`. An id without a row simply adds nothing, so callers must match faces by id and not by
    // position.
    for (const auto run : chunks(ids)) {
        Sql sql = select_faces();
        sql << " WHERE ";
        sql.in_list<Uuid>(column, run);
        TAVO_TRY(auto rows, load<data::Face>(conn, sql, decode_face));
        for (auto& f : rows) out.push_back(std::move(f));
    }
    return out;
}

// Reads the rows of one assessment table for the listed faces and lines them up with the
// list. `Decode` reads a row into (face id, record).
template <typename T, typename Decode>
Result<std::vector<std::optional<T>>> aligned(db::Connection& conn, std::string_view table,
                                              std::string_view columns,
                                              std::span<const Uuid> face_ids, bool required,
                                              Decode&& decode) {
    // On success `out` has exactly one element per listed id, so out[i] belongs to face_ids[i].
    // With ids A, B, C and rows for C and A, an optional kind gives A's record, an empty slot, C's
    // record; a required kind fails at B.
    std::vector<std::optional<T>> out;
    out.reserve(face_ids.size());
    for (const auto run : chunks(face_ids)) {
        Sql sql;
        sql << "SELECT " << columns << " FROM `" << table << "` WHERE ";
        const std::string face_id_column = fmt::format("`{}`.`face_id`", table);
        sql.in_list<Uuid>(face_id_column, run);
        using Pair = std::pair<Uuid, T>;
        // `decode` is passed on as an lvalue and not forwarded, because the same decoder is used
        // again for the next run.
        TAVO_TRY(auto rows, load<Pair>(conn, sql, decode));
        // A later row of the same face replaces an earlier one.
        std::unordered_map<Uuid, T> by_face;
        by_face.reserve(rows.size());
        for (auto& [face_id, record] : rows) by_face.insert_or_assign(face_id, std::move(record));
        // Walking the run and not the rows is what restores the caller's order, since an IN list
        // promises no order of its results.
        for (const Uuid& face_id : run) {
            auto it = by_face.find(face_id);
            if (it == by_face.end()) {
                if (required) return base::Error(std::string(kRecordNotFound));
                out.emplace_back();
                continue;
            }
            // The record is moved out, so its entry is erased at once and a moved-from record can
            // never be handed out. It follows that ids must be distinct within a run: a second
            // occurrence finds no entry and counts as a face without a row.
            out.emplace_back(std::move(it->second));
            by_face.erase(it);
        }
    }
    return out;
}

// Requires that every element holds a value, since each one is dereferenced unchecked. The callers
// ensure this by reading through `aligned` with `required` set, which fails before it would leave
// an empty slot.
template <typename T>
std::vector<T> unwrap(std::vector<std::optional<T>>&& rows) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(*r));
    return out;
}

// decode_eye_at reads these by position: id, face id, then nine floats, 11 columns in all.
// Swapping two names here would swap two measurements without any error, since both are floats.
constexpr const char* kEyeColumns =
    "`eye_assessments`.`id`, `eye_assessments`.`face_id`, `eye_assessments`.`closed_eye`, "
    "`eye_assessments`.`glasses`, `eye_assessments`.`mid_blink`, `eye_assessments`.`open_eye`, "
    "`eye_assessments`.`partially_open_eye`, `eye_assessments`.`not_in_view`, "
    "`eye_assessments`.`barely_open`, `eye_assessments`.`appears_closed_side_face`, "
    "`eye_assessments`.`appears_open_side_face`";
// The last two columns may be NULL and are read apart from the six floats before them, so they
// have to stay at the end, at offsets 8 and 9.
constexpr const char* kFocusColumns =
    "`focus_assessments`.`id`, `focus_assessments`.`face_id`, `focus_assessments`.`terrible`, "
    "`focus_assessments`.`bad`, `focus_assessments`.`soft`, `focus_assessments`.`ok`, "
    "`focus_assessments`.`good`, `focus_assessments`.`perfect`, `focus_assessments`.`score`, "
    "`focus_assessments`.`user_facing_score`";
// Two ids and then 17 floats, in the same order as the member list in decode_mouth_at.
constexpr const char* kMouthColumns =
    "`mouth_assessments`.`id`, `mouth_assessments`.`face_id`, "
    "`mouth_assessments`.`closed_smile`, `mouth_assessments`.`mouth_angled_down`, "
    "`mouth_assessments`.`neutral_closed`, `mouth_assessments`.`open_smile`, "
    "`mouth_assessments`.`open_wide_smile`, `mouth_assessments`.`open_smile_with_tongue`, "
    "`mouth_assessments`.`open_wide_smile_with_tongue`, `mouth_assessments`.`neutral_open`, "
    "`mouth_assessments`.`open_not_smiling`, `mouth_assessments`.`pursed_lips`, "
    "`mouth_assessments`.`tongue_out`, `mouth_assessments`.`kissing`, "
    "`mouth_assessments`.`obscured_by_something`, `mouth_assessments`.`one_kissing`, "
    "`mouth_assessments`.`almost_kissing`, `mouth_assessments`.`obscured_kissing`, "
    "`mouth_assessments`.`intention_to_kiss`";
constexpr const char* kHeadColumns =
    "`head_directions`.`id`, `head_directions`.`face_id`, `head_directions`.`pitch`, "
    "`head_directions`.`yaw`";
constexpr const char* kLookingDownColumns =
    "`looking_down_assessments`.`id`, `looking_down_assessments`.`face_id`, "
    "`looking_down_assessments`.`looking_down`";
// This list has no id column. It starts with the face id, so the floats begin at offset 1 and not
// at offset 2 as in the eye, focus and mouth lists.
constexpr const char* kMainSubjectColumns =
    "`main_subject_assessments`.`face_id`, `main_subject_assessments`.`main`, "
    "`main_subject_assessments`.`secondary`, `main_subject_assessments`.`not_important`, "
    "`main_subject_assessments`.`prob_main`, `main_subject_assessments`.`prob_secondary`, "
    "`main_subject_assessments`.`prob_unimportant`";

// Reads `count` single-precision columns from `first` on into the listed members.
template <typename T, typename... Members>
Result<void> read_floats(const Row& row, int first, T& record, Members... members) {
    // The comma fold below runs from left to right, so the n-th listed member gets column first +
    // n, counting from 0. With first = 2, the third member is read from column 4.
    int i = first;
    Result<void> result;
    auto one = [&](float T::* member) {
        // A fold cannot be left early, so after the first failure the remaining calls do nothing
        // and that first error is the one returned.
        if (!result.ok()) return;
        auto v = row.f32(i++);
        if (!v.ok()) {
            result = std::move(v).error();
            return;
        }
        record.*member = *v;
    };
    (one(members), ...);
    return result;
}

}  // namespace

// The names carry their table because some statements join `assets` or `people`, which have an
// `id` of their own; a bare name would be ambiguous there. decode_face depends on the order, and
// walk_project_faces on the count of 18.
const char* const kFaceColumns =
    "`faces`.`id`, `faces`.`asset_id`, `faces`.`xmin`, `faces`.`xmax`, `faces`.`ymin`, "
    "`faces`.`ymax`, `faces`.`objness`, `faces`.`class`, `faces`.`background`, "
    "`faces`.`tracking_id`, `faces`.`body_id`, `faces`.`context`, `faces`.`description`, "
    "`faces`.`eye_icon`, `faces`.`eye_icon_color`, `faces`.`assessment_rating`, "
    "`faces`.`person_id`, `faces`.`area_px`";

// Expects the face columns at 0 to 17. Statements may select more after them, as the project walk
// does, but nothing in front. The first column that cannot be read ends the decoding with its
// error, and no partly filled face is returned.
Result<data::Face> decode_face(const Row& row) {
    data::Face f;
    TAVO_TRY(f.id, row.uuid(0));
    TAVO_TRY(f.asset_id, row.uuid(1));
    TAVO_TRY(f.xmin, row.f32(2));
    TAVO_TRY(f.xmax, row.f32(3));
    TAVO_TRY(f.ymin, row.f32(4));
    TAVO_TRY(f.ymax, row.f32(5));
    TAVO_TRY(f.objness, row.f32(6));
    TAVO_TRY(f.class_, row.f32(7));
    TAVO_TRY(f.background, row.boolean(8));
    // From here on the columns may be NULL and are read with the optional readers; the nine before
    // this one must hold a value or the row fails.
    TAVO_TRY(f.tracking_id, row.opt_i32(9));
    TAVO_TRY(f.body_id, row.opt_uuid(10));
    TAVO_TRY(f.context, read_label<data::FaceContext>(row, 11));
    TAVO_TRY(f.description, read_label<data::Description>(row, 12));
    TAVO_TRY(f.eye_icon, read_label<data::Icon>(row, 13));
    TAVO_TRY(f.eye_icon_color, read_label<data::Color>(row, 14));
    TAVO_TRY(f.assessment_rating, read_label<data::FaceAssessmentRating>(row, 15));
    TAVO_TRY(f.person_id, row.opt_uuid(16));
    TAVO_TRY(f.area_px, row.opt_i32(17));
    return f;
}

// ---------------------------------------------------------------------------------------------
// Reads of whole faces

Result<std::vector<data::Face>> faces(db::Connection& conn, const Uuid& asset_id) {
    auto span = span_of("faces");
    Sql sql = select_faces();
    sql << " WHERE (`faces`.`asset_id` = ";
    sql.bind(asset_id);
    sql << ")";
    return load<data::Face>(conn, sql, decode_face);
}

Result<std::vector<data::Face>> faces_for_assets(db::Connection& conn,
                                                 std::span<const Uuid> asset_ids) {
    auto span = span_of("faces_for_assets");
    return faces_where_in(conn, "`faces`.`asset_id`", asset_ids);
}

// Background faces are included here, unlike in the assessment reads of a project further down,
// which leave them out. Photos without faces add no row because the join is an inner one.
Result<std::vector<data::Face>> faces_of_project(db::Connection& conn, const Uuid& project_id) {
    auto span = span_of("faces_of_project");
    Sql sql;
    sql << "SELECT " << kFaceColumns
        << " FROM `assets` JOIN `faces` ON `faces`.`asset_id` = `assets`.`id` WHERE "
           "`assets`.`project_id` = ";
    sql.bind(project_id);
    return load<data::Face>(conn, sql, decode_face);
}

Result<std::optional<data::Face>> face_by_id(db::Connection& conn, const Uuid& face_id) {
    Sql sql = select_faces();
    sql << " WHERE (`faces`.`id` = ";
    sql.bind(face_id);
    sql << ") LIMIT ";
    sql.bind(std::int64_t{1});
    return load_first<data::Face>(conn, sql, decode_face);
}

// Like faces_for_assets, this gives no position-by-position match with the list: asking for two
// ids of which one is gone returns a single face and no error.
Result<std::vector<data::Face>> faces_by_ids(db::Connection& conn, std::span<const Uuid> face_ids) {
    return faces_where_in(conn, "`faces`.`id`", face_ids);
}

Result<std::vector<bodies::Body>> bodies(db::Connection& conn, const Uuid& asset_id) {
    auto span = span_of("bodies");
    // Before `::` the name lookup skips functions, so `bodies` here means the namespace and not
    // the function being defined, and the call does not recurse.
    return bodies::bodies(conn, asset_id);
}

// ---------------------------------------------------------------------------------------------
// Assessments

namespace {

using EyePair = std::pair<Uuid, data::EyeAssessment>;
using FocusPair = std::pair<Uuid, data::FocusAssessment>;
using MouthPair = std::pair<Uuid, data::MouthAssessment>;
using HeadPair = std::pair<Uuid, data::HeadDirection>;
using LookingDownPair = std::pair<Uuid, data::LookingDownAssessment>;
using MainSubjectPair = std::pair<Uuid, data::MainSubjectAssessment>;

// Each decoder reads its record from the columns at `at` on, as its columns are listed
// above; at 0 for a statement of its table alone.
Result<EyePair> decode_eye_at(const Row& row, int at) {
    using R = data::EyeAssessment;
    R r;
    TAVO_TRY(r.id, row.uuid(at));
    TAVO_TRY(r.face_id, row.uuid(at + 1));
    // Nine floats at offsets 2 to 10. Together with the two ids they fill the 11 columns that
    // kEyeColumnCount promises to the walk.
    TAVO_TRY_VOID(read_floats(row, at + 2, r, &R::closed_eye, &R::glasses, &R::mid_blink,
                              &R::open_eye, &R::partially_open_eye, &R::not_in_view,
                              &R::barely_open, &R::appears_closed_side_face,
                              &R::appears_open_side_face));
    return EyePair{r.face_id, r};
}

Result<FocusPair> decode_focus_at(const Row& row, int at) {
    using R = data::FocusAssessment;
    R r;
    TAVO_TRY(r.id, row.uuid(at));
    TAVO_TRY(r.face_id, row.uuid(at + 1));
    TAVO_TRY_VOID(read_floats(row, at + 2, r, &R::terrible, &R::bad, &R::soft, &R::ok, &R::good,
                              &R::perfect));
    // A NULL in either of these columns is kept as an empty optional, so "not scored" stays
    // distinct from a score of 0.
    TAVO_TRY(r.score, row.opt_f32(at + 8));
    TAVO_TRY(r.user_facing_score, row.opt_i32(at + 9));
    return FocusPair{r.face_id, r};
}

Result<MouthPair> decode_mouth_at(const Row& row, int at) {
    using R = data::MouthAssessment;
    R r;
    TAVO_TRY(r.id, row.uuid(at));
    TAVO_TRY(r.face_id, row.uuid(at + 1));
    TAVO_TRY_VOID(read_floats(
        row, at + 2, r, &R::closed_smile, &R::mouth_angled_down, &R::neutral_closed, &R::open_smile,
        &R::open_wide_smile, &R::open_smile_with_tongue, &R::open_wide_smile_with_tongue,
        &R::neutral_open, &R::open_not_smiling, &R::pursed_lips, &R::tongue_out, &R::kissing,
        &R::obscured_by_something, &R::one_kissing, &R::almost_kissing, &R::obscured_kissing,
        &R::intention_to_kiss));
    return MouthPair{r.face_id, r};
}

// Reads from column 0 only, as the walk over a project's faces does not take head directions and
// no other statement puts these columns further back.
Result<HeadPair> decode_head(const Row& row) {
    data::HeadDirection r;
    TAVO_TRY(r.id, row.uuid(0));
    TAVO_TRY(r.face_id, row.uuid(1));
    TAVO_TRY(r.pitch, row.f32(2));
    TAVO_TRY(r.yaw, row.f32(3));
    return HeadPair{r.face_id, r};
}

Result<LookingDownPair> decode_looking_down_at(const Row& row, int at) {
    data::LookingDownAssessment r;
    TAVO_TRY(r.id, row.uuid(at));
    TAVO_TRY(r.face_id, row.uuid(at + 1));
    TAVO_TRY(r.looking_down, row.boolean(at + 2));
    return LookingDownPair{r.face_id, r};
}

Result<MainSubjectPair> decode_main_subject_at(const Row& row, int at) {
    using R = data::MainSubjectAssessment;
    R r;
    // The face id is the first column and no row id is read, so the six floats sit at offsets 1 to
    // 6.
    TAVO_TRY(r.face_id, row.uuid(at));
    TAVO_TRY_VOID(read_floats(row, at + 1, r, &R::main, &R::secondary, &R::not_important,
                              &R::prob_main, &R::prob_secondary, &R::prob_unimportant));
    return MainSubjectPair{r.face_id, r};
}

// These wrappers bind the offset to 0, which gives `aligned`, rows_for_faces and rows_of_project a
// decoder that takes just a row. The walk calls the offset forms directly.
Result<EyePair> decode_eye(const Row& row) { return decode_eye_at(row, 0); }
Result<FocusPair> decode_focus(const Row& row) { return decode_focus_at(row, 0); }
Result<MouthPair> decode_mouth(const Row& row) { return decode_mouth_at(row, 0); }
Result<LookingDownPair> decode_looking_down(const Row& row) {
    return decode_looking_down_at(row, 0);
}
Result<MainSubjectPair> decode_main_subject(const Row& row) {
    return decode_main_subject_at(row, 0);
}

// Every row of one assessment table for the listed faces, in the database's order within
// each run of 200 faces, runs in order.
template <typename T, typename Decode>
Result<std::vector<T>> rows_for_faces(db::Connection& conn, std::string_view table,
                                      std::string_view columns, std::span<const Uuid> face_ids,
                                      Decode&& decode) {
    // Unlike `aligned`, this keeps every row of a face that has several and skips faces that have
    // none. The result may therefore be longer or shorter than the list and must be matched
    // through each record's face_id.
    std::vector<T> out;
    for (const auto run : chunks(face_ids)) {
        Sql sql;
        sql << "SELECT " << columns << " FROM `" << table << "` WHERE ";
        const std::string face_id_column = fmt::format("`{}`.`face_id`", table);
        sql.in_list<Uuid>(face_id_column, run);
        using Pair = std::pair<Uuid, T>;
        TAVO_TRY(auto rows, load<Pair>(conn, sql, decode));
        for (auto& row : rows) out.push_back(std::move(row.second));
    }
    return out;
}

// Every row of one assessment table for the foreground faces of a project's photos. One
// statement whatever the size of the project, with the same text each time, so that it is
// prepared once per connection; each face's rows come in the order of the table's face
// index, as a read by face id gives them.
template <typename T, typename Decode>
Result<std::vector<T>> rows_of_project(db::Connection& conn, std::string_view table,
                                       std::string_view columns, const Uuid& project_id,
                                       Decode&& decode) {
    // The project id is a bound value and the table and column names are constants from this file,
    // so the text differs only from one kind to another.
    Sql sql;
    sql << "SELECT " << columns
        << " FROM `assets` JOIN `faces` ON `faces`.`asset_id` = `assets`.`id` JOIN `" << table
        << "` ON `" << table << "`.`face_id` = `faces`.`id` WHERE `assets`.`project_id` = ";
    sql.bind(project_id);
    // The database does the filtering, so a caller gets no assessment of a background face even
    // when such a row is stored.
    sql << " AND NOT `faces`.`background`";
    using Pair = std::pair<Uuid, T>;
    TAVO_TRY(auto rows, load<Pair>(conn, sql, decode));
    std::vector<T> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(std::move(row.second));
    return out;
}

}  // namespace

// Gives one record per listed face, in list order. A single face without a row fails the whole
// call with kRecordNotFound, so callers must first drop the faces that may lack one.
Result<std::vector<data::EyeAssessment>> eye_assessments(db::Connection& conn,
                                                         std::span<const Uuid> face_ids) {
    auto span = span_of("eye_assessments");
    TAVO_TRY(auto rows, aligned<data::EyeAssessment>(conn, "eye_assessments", kEyeColumns, face_ids,
                                                     true, decode_eye));
    return unwrap(std::move(rows));
}

Result<std::vector<data::FocusAssessment>> focus_assessments(db::Connection& conn,
                                                             std::span<const Uuid> face_ids) {
    auto span = span_of("focus_assessments");
    TAVO_TRY(auto rows, aligned<data::FocusAssessment>(conn, "focus_assessments", kFocusColumns,
                                                       face_ids, true, decode_focus));
    return unwrap(std::move(rows));
}

Result<std::vector<data::MouthAssessment>> mouth_assessments(db::Connection& conn,
                                                             std::span<const Uuid> face_ids) {
    auto span = span_of("mouth_assessments");
    TAVO_TRY(auto rows, aligned<data::MouthAssessment>(conn, "mouth_assessments", kMouthColumns,
                                                       face_ids, true, decode_mouth));
    return unwrap(std::move(rows));
}

// Head directions, looking-down and main-subject assessments are optional: a face without a row
// gets an empty slot at its position instead of failing the call, so the result is still as long
// as the list.
Result<std::vector<std::optional<data::HeadDirection>>> head_directions(
    db::Connection& conn, std::span<const Uuid> face_ids) {
    auto span = span_of("head_directions");
    return aligned<data::HeadDirection>(conn, "head_directions", kHeadColumns, face_ids, false,
                                        decode_head);
}

Result<std::vector<std::optional<data::LookingDownAssessment>>> looking_down_assessments(
    db::Connection& conn, std::span<const Uuid> face_ids) {
    auto span = span_of("looking_down_assessments");
    return aligned<data::LookingDownAssessment>(conn, "looking_down_assessments",
                                                kLookingDownColumns, face_ids, false,
                                                decode_looking_down);
}

Result<std::vector<std::optional<data::MainSubjectAssessment>>> main_subject_assessments(
    db::Connection& conn, std::span<const Uuid> face_ids) {
    auto span = span_of("main_subject_assessments");
    return aligned<data::MainSubjectAssessment>(conn, "main_subject_assessments",
                                                kMainSubjectColumns, face_ids, false,
                                                decode_main_subject);
}

// Joins a photo's foreground faces with their six assessment kinds by position. It works because
// each of the six reads returns exactly one element per id, in the order of `ids`.
Result<std::vector<data::FaceUploadElement>> get_complete(db::Connection& conn,
                                                          const Uuid& asset_id) {
    auto span = span_of("get_complete");
    TAVO_TRY(auto all, faces(conn, asset_id));
    std::vector<data::Face> foreground;
    foreground.reserve(all.size());
    for (auto& face : all) {
        // Dropping the background faces must come before the assessment reads: eye, focus and
        // mouth rows are required there, and one background face without them would fail the whole
        // photo.
        if (!face.background) foreground.push_back(std::move(face));
    }
    // Built from `foreground` after the filter, so index i means the same face in both lists and
    // in every result below. Reordering one of them would attach assessments to the wrong face.
    std::vector<Uuid> ids;
    ids.reserve(foreground.size());
    for (const auto& face : foreground) ids.push_back(face.id);
    TAVO_TRY(auto eyes, eye_assessments(conn, ids));
    TAVO_TRY(auto focus, focus_assessments(conn, ids));
    TAVO_TRY(auto mouths, mouth_assessments(conn, ids));
    TAVO_TRY(auto heads, head_directions(conn, ids));
    TAVO_TRY(auto looking_down, looking_down_assessments(conn, ids));
    TAVO_TRY(auto main_subjects, main_subject_assessments(conn, ids));
    std::vector<data::FaceUploadElement> out;
    out.reserve(foreground.size());
    for (std::size_t i = 0; i < foreground.size(); ++i) {
        data::FaceUploadElement e;
        e.face = std::move(foreground[i]);
        e.eyes = eyes[i];
        e.focus = focus[i];
        e.mouth = mouths[i];
        e.head_direction = heads[i];
        e.looking_down = looking_down[i];
        e.subject_significance = main_subjects[i];
        out.push_back(std::move(e));
    }
    return out;
}

// The lenient counterpart of eye_assessments: missing rows are no error and several rows of one
// face all come back. The span name is the same for both, so it does not tell the two reads apart.
Result<std::vector<data::EyeAssessment>> eye_assessment_rows(db::Connection& conn,
                                                             std::span<const Uuid> face_ids) {
    auto span = span_of("eye_assessments");
    return rows_for_faces<data::EyeAssessment>(conn, "eye_assessments", kEyeColumns, face_ids,
                                               decode_eye);
}

Result<std::vector<data::FocusAssessment>> focus_assessment_rows(db::Connection& conn,
                                                                 std::span<const Uuid> face_ids) {
    auto span = span_of("focus_assessments");
    return rows_for_faces<data::FocusAssessment>(conn, "focus_assessments", kFocusColumns, face_ids,
                                                 decode_focus);
}

Result<std::vector<data::MouthAssessment>> mouth_assessment_rows(db::Connection& conn,
                                                                 std::span<const Uuid> face_ids) {
    auto span = span_of("mouth_assessments");
    return rows_for_faces<data::MouthAssessment>(conn, "mouth_assessments", kMouthColumns, face_ids,
                                                 decode_mouth);
}

Result<std::vector<data::LookingDownAssessment>> looking_down_assessment_rows(
    db::Connection& conn, std::span<const Uuid> face_ids) {
    auto span = span_of("looking_down_assessments");
    return rows_for_faces<data::LookingDownAssessment>(
        conn, "looking_down_assessments", kLookingDownColumns, face_ids, decode_looking_down);
}

Result<std::vector<data::MainSubjectAssessment>> main_subject_assessment_rows(
    db::Connection& conn, std::span<const Uuid> face_ids) {
    auto span = span_of("main_subject_assessments");
    return rows_for_faces<data::MainSubjectAssessment>(
        conn, "main_subject_assessments", kMainSubjectColumns, face_ids, decode_main_subject);
}

// Replaces a read by a list of face ids when a whole project is wanted: the join finds the faces
// itself, so no ids have to be loaded, split into runs and bound.
Result<std::vector<data::EyeAssessment>> eye_assessment_rows_of_project(db::Connection& conn,
                                                                        const Uuid& project_id) {
    auto span = span_of("eye_assessments_of_project");
    return rows_of_project<data::EyeAssessment>(conn, "eye_assessments", kEyeColumns, project_id,
                                                decode_eye);
}

Result<std::vector<data::FocusAssessment>> focus_assessment_rows_of_project(
    db::Connection& conn, const Uuid& project_id) {
    auto span = span_of("focus_assessments_of_project");
    return rows_of_project<data::FocusAssessment>(conn, "focus_assessments", kFocusColumns,
                                                  project_id, decode_focus);
}

Result<std::vector<data::MouthAssessment>> mouth_assessment_rows_of_project(
    db::Connection& conn, const Uuid& project_id) {
    auto span = span_of("mouth_assessments_of_project");
    return rows_of_project<data::MouthAssessment>(conn, "mouth_assessments", kMouthColumns,
                                                  project_id, decode_mouth);
}

Result<std::vector<data::LookingDownAssessment>> looking_down_assessment_rows_of_project(
    db::Connection& conn, const Uuid& project_id) {
    auto span = span_of("looking_down_assessments_of_project");
    return rows_of_project<data::LookingDownAssessment>(
        conn, "looking_down_assessments", kLookingDownColumns, project_id, decode_looking_down);
}

Result<std::vector<data::MainSubjectAssessment>> main_subject_assessment_rows_of_project(
    db::Connection& conn, const Uuid& project_id) {
    auto span = span_of("main_subject_assessments_of_project");
    return rows_of_project<data::MainSubjectAssessment>(
        conn, "main_subject_assessments", kMainSubjectColumns, project_id, decode_main_subject);
}

namespace {

// The rows of one kind that a walk takes: each row of the kind's table once, however many
// combinations with the other kinds' rows of its face the walk meets it in, and at the end
// face after face, each face's rows by rowid (the order of the table's face index).
template <typename T>
class KindOfWalk {
  public:
    // The kind's rowid is the column at `at`, its record the columns after it.
    KindOfWalk(bool asked, int at) : asked_(asked), at_(at) {}

    [[nodiscard]] bool asked() const { return asked_; }

    // Marks where the current face's rows start in `taken_`, so that `take` searches just these
    // few and not all rows taken so far. It must be called on each change of face, before the
    // first `take` for the new one.
    void begin_face() { face_begin_ = taken_.size(); }

    // Takes the kind's row in the walk's current row for face `face`, if it has one that
    // is not taken yet.
    template <typename Decode>
    Result<void> take(const Row& row, std::uint32_t face, Decode&& decode) {
        // A kind that was not asked for has -1 as its column, so this return has to come before
        // any column is read.
        if (!asked_) return {};
        TAVO_TRY(const std::optional<std::int64_t> rowid, row.opt_i64(at_));
        // A stored row always has a rowid, so NULL here means that the LEFT JOIN found no row of
        // this kind for the face.
        if (!rowid) return {};
        // Joining several kinds multiplies the rows: a face with 2 eye rows and 3 mouth rows is
        // met in 6 combinations. The search by rowid lets each eye row in once and each mouth row
        // in once, and skips the costlier decoding for the repeats.
        for (std::size_t i = face_begin_; i < taken_.size(); ++i) {
            if (taken_[i].face == face && taken_[i].rowid == *rowid) return {};
        }
        TAVO_TRY(auto pair, decode(row, at_ + 1));
        taken_.push_back({face, *rowid, std::move(pair.second)});
        return {};
    }

    // The rows in order. The walk meets each face's rows together and in index order, so
    // that the sort runs only when a plan gave them otherwise (or met a face twice).
    std::vector<T> finish() {
        // Orders by face index first and rowid second. The face index is the position in
        // ProjectFaces::faces, so the assessments follow the order of the faces and not that of
        // their ids.
        const auto before = [](const Taken& a, const Taken& b) {
            return a.face != b.face ? a.face < b.face : a.rowid < b.rowid;
        };
        // True for a neighbour that is equal as well as for one that is out of order, so a single
        // pass finds both repeats and disorder.
        const auto not_before = [&](const Taken& a, const Taken& b) { return !before(a, b); };
        if (std::adjacent_find(taken_.begin(), taken_.end(), not_before) != taken_.end()) {
            // Sorting brings equal entries together, which std::unique needs. If (face 0, rowid
            // 5), (1, 7), (0, 5) were taken, the sort gives (0, 5), (0, 5), (1, 7), and two
            // entries remain.
            std::stable_sort(taken_.begin(), taken_.end(), before);
            const auto same = [](const Taken& a, const Taken& b) {
                return a.face == b.face && a.rowid == b.rowid;
            };
            taken_.erase(std::unique(taken_.begin(), taken_.end(), same), taken_.end());
        }
        std::vector<T> out;
        out.reserve(taken_.size());
        // Moves the records out of `taken_`, so this can be called once, after the last row of the
        // walk.
        for (auto& t : taken_) out.push_back(std::move(t.record));
        return out;
    }

  private:
    struct Taken {
        // The index of the face in the walk's face list. It stands in for the 16-byte id and also
        // gives the sort order.
        std::uint32_t face;
        std::int64_t rowid;
        T record;
    };
    bool asked_;
    // The column of this kind's rowid in the joined statement, or -1 when the kind was not asked
    // for.
    int at_;
    std::size_t face_begin_ = 0;
    std::vector<Taken> taken_;
};

// The number of columns each kind's record takes after its rowid.
constexpr int kEyeColumnCount = 11;
// Each count must equal the number of names in the matching column list. One that is off by one
// would shift the columns of every kind that follows it in the walk.
constexpr int kFocusColumnCount = 10;
constexpr int kMouthColumnCount = 19;
constexpr int kLookingDownColumnCount = 3;
constexpr int kMainSubjectColumnCount = 7;
constexpr int kFaceColumnCount = 18;

}  // namespace

// Loads a project's faces and the asked kinds of assessments with one statement and one pass over
// its rows. Faces come in the order they are first met, background ones included; assessments come
// as separate lists that refer to their face by id.
Result<ProjectFaces> walk_project_faces(db::Connection& conn, const Uuid& project_id,
                                        WalkKinds kinds) {
    auto span = span_of("walk_project_faces");
    Sql sql;
    sql << "SELECT " << kFaceColumns;
    // Collected apart from `sql`, because the joins belong after FROM while columns are still
    // being added to the select list. Both are put together once all kinds are known.
    std::string joins;
    int next = kFaceColumnCount;
    // Each asked kind adds its rowid and columns, and its join: background faces join no
    // rows, as none of their assessments are read.
    auto join = [&](bool asked, std::string_view table, std::string_view columns, int count) {
        // An unasked kind takes no columns and does not move `next`, so the kinds after it close
        // up.
        if (!asked) return -1;
        const int at = next;
        // The rowid goes first and the record after it, which is why `take` decodes from at_ + 1.
        sql << ", `" << table << "`.`rowid`, " << columns;
        // The background test stands in the ON clause on purpose. In WHERE it would remove the
        // background faces themselves; here they stay in the result with NULLs for the
        // assessments.
        joins += fmt::format(
            " LEFT JOIN `{0}` ON `{0}`.`face_id` = `faces`.`id` AND NOT "
            "`faces`.`background`",
            table);
        // One rowid plus the record. With all kinds asked, the rowids are at columns 18, 30, 41,
        // 61 and 65: the eyes start at 18 and take 1 + 11, so focus starts at 30.
        next += 1 + count;
        return at;
    };
    // Constructing these objects also builds the statement, since each `join` call appends to the
    // select list. All five must therefore stand before the FROM text is added, and their order
    // sets the column positions.
    KindOfWalk<data::EyeAssessment> eyes(
        kinds.eyes, join(kinds.eyes, "eye_assessments", kEyeColumns, kEyeColumnCount));
    KindOfWalk<data::FocusAssessment> focus(
        kinds.focus, join(kinds.focus, "focus_assessments", kFocusColumns, kFocusColumnCount));
    KindOfWalk<data::MouthAssessment> mouths(
        kinds.mouths, join(kinds.mouths, "mouth_assessments", kMouthColumns, kMouthColumnCount));
    KindOfWalk<data::LookingDownAssessment> looking_down(
        kinds.looking_down, join(kinds.looking_down, "looking_down_assessments",
                                 kLookingDownColumns, kLookingDownColumnCount));
    KindOfWalk<data::MainSubjectAssessment> main_subjects(
        kinds.main_subjects, join(kinds.main_subjects, "main_subject_assessments",
                                  kMainSubjectColumns, kMainSubjectColumnCount));
    sql << " FROM `assets` JOIN `faces` ON `faces`.`asset_id` = `assets`.`id`" << joins
        << " WHERE `assets`.`project_id` = ";
    sql.bind(project_id);

    TAVO_TRY(db::Statement stmt, prepare(conn, sql));
    ProjectFaces out;
    // A face's index by its id, for a plan that meets a face again after others.
    std::unordered_map<Uuid, std::uint32_t> index_of;
    // The position in `out.faces` of the face the walk is at. It has no meaning until the first
    // row is read, so the test below looks at `empty()` first.
    std::uint32_t current = 0;
    while (true) {
        TAVO_TRY(const bool has_row, stmt.step());
        if (!has_row) break;
        const Row row(stmt);
        TAVO_TRY(const Uuid face_id, row.uuid(0));
        // Rows of one face normally follow each other, so comparing with the current face spares a
        // map lookup for each further combination.
        if (out.faces.empty() || out.faces[current].id != face_id) {
            // The index offered is the present size of the list, which is where the push_back
            // below puts a new face. For an id that is already known try_emplace changes nothing
            // and gives back the old index.
            const auto [at, added] =
                index_of.try_emplace(face_id, static_cast<std::uint32_t>(out.faces.size()));
            // The face columns repeat in every combination row, so they are decoded just once, the
            // first time the face is met.
            if (added) {
                TAVO_TRY(auto face, decode_face(row));
                out.faces.push_back(std::move(face));
            }
            current = at->second;
            // Also runs when an earlier face is met again. Its older rows then lie before the new
            // start and may be taken a second time; `finish` removes those repeats.
            eyes.begin_face();
            focus.begin_face();
            mouths.begin_face();
            looking_down.begin_face();
            main_subjects.begin_face();
        }
        // Kinds that were not asked for return at once, so the same five calls serve every choice
        // of kinds.
        TAVO_TRY_VOID(eyes.take(row, current, decode_eye_at));
        TAVO_TRY_VOID(focus.take(row, current, decode_focus_at));
        TAVO_TRY_VOID(mouths.take(row, current, decode_mouth_at));
        TAVO_TRY_VOID(looking_down.take(row, current, decode_looking_down_at));
        TAVO_TRY_VOID(main_subjects.take(row, current, decode_main_subject_at));
    }
    // Sorting and removing repeats has to wait until the last row is read, as a later row may
    // still belong to an earlier face.
    out.eyes = eyes.finish();
    out.focus = focus.finish();
    out.mouths = mouths.finish();
    out.looking_down = looking_down.finish();
    out.main_subjects = main_subjects.finish();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writes

namespace {

Sql insert_face_sql(const data::Face& f) {
    std::string columns =
        "`id`, `asset_id`, `xmin`, `xmax`, `ymin`, `ymax`, `objness`, `class`, `background`";
    // The values must stand in the order of the names in `columns`; the two are matched by
    // position alone. The helper below extends both together to keep them the same length.
    std::vector<Value> values{f.id,   f.asset_id, f.xmin,   f.xmax,      f.ymin,
                              f.ymax, f.objness,  f.class_, f.background};
    auto optional = [&](std::string_view column, Value value) {
        // An absent value leaves its column out of the INSERT, so the table's default applies, or
        // NULL when it has none. The statement text thus depends on which optional members are
        // set.
        if (value.is_null()) return;
        columns += ", ";
        columns += column;
        values.push_back(std::move(value));
    };
    optional("`tracking_id`", Value(f.tracking_id));
    optional("`body_id`", Value(f.body_id));
    optional("`context`", label_value(f.context));
    optional("`description`", label_value(f.description));
    optional("`eye_icon`", label_value(f.eye_icon));
    optional("`eye_icon_color`", label_value(f.eye_icon_color));
    optional("`assessment_rating`", label_value(f.assessment_rating));
    optional("`person_id`", Value(f.person_id));
    optional("`area_px`", Value(f.area_px));
    return write_row("INSERT", "faces", columns, std::move(values));
}

// Names and values are two parallel lists of 11 entries. A new measurement has to be added here as
// well as in kEyeColumns, the member list of the decoder and the column count.
Sql insert_eye_sql(const data::EyeAssessment& a) {
    return write_row(
        "INSERT", "eye_assessments",
        "`id`, `face_id`, `closed_eye`, `glasses`, `mid_blink`, `open_eye`, "
        "`partially_open_eye`, `not_in_view`, `barely_open`, "
        "`appears_closed_side_face`, `appears_open_side_face`",
        {a.id, a.face_id, a.closed_eye, a.glasses, a.mid_blink, a.open_eye, a.partially_open_eye,
         a.not_in_view, a.barely_open, a.appears_closed_side_face, a.appears_open_side_face});
}

Sql insert_focus_sql(const data::FocusAssessment& a) {
    std::string columns = "`id`, `face_id`, `terrible`, `bad`, `soft`, `ok`, `good`, `perfect`";
    std::vector<Value> values{a.id, a.face_id, a.terrible, a.bad, a.soft, a.ok, a.good, a.perfect};
    // Like the optional columns of a face, an absent score is left out of the statement, and on
    // reading a NULL comes back as an empty optional.
    if (a.score) {
        columns += ", `score`";
        values.emplace_back(*a.score);
    }
    if (a.user_facing_score) {
        columns += ", `user_facing_score`";
        values.emplace_back(*a.user_facing_score);
    }
    return write_row("INSERT", "focus_assessments", columns, std::move(values));
}

Sql insert_mouth_sql(const data::MouthAssessment& a) {
    return write_row(
        "INSERT", "mouth_assessments",
        "`id`, `face_id`, `closed_smile`, `mouth_angled_down`, `neutral_closed`, `open_smile`, "
        "`open_wide_smile`, `open_smile_with_tongue`, `open_wide_smile_with_tongue`, "
        "`neutral_open`, `open_not_smiling`, `pursed_lips`, `tongue_out`, `kissing`, "
        "`obscured_by_something`, `one_kissing`, `almost_kissing`, `obscured_kissing`, "
        "`intention_to_kiss`",
        {a.id, a.face_id, a.closed_smile, a.mouth_angled_down, a.neutral_closed, a.open_smile,
         a.open_wide_smile, a.open_smile_with_tongue, a.open_wide_smile_with_tongue, a.neutral_open,
         a.open_not_smiling, a.pursed_lips, a.tongue_out, a.kissing, a.obscured_by_something,
         a.one_kissing, a.almost_kissing, a.obscured_kissing, a.intention_to_kiss});
}

Sql insert_head_sql(const data::HeadDirection& a) {
    return write_row("INSERT", "head_directions", "`id`, `face_id`, `pitch`, `yaw`",
                     {a.id, a.face_id, a.pitch, a.yaw});
}

Sql insert_looking_down_sql(const data::LookingDownAssessment& a) {
    return write_row("INSERT", "looking_down_assessments", "`id`, `face_id`, `looking_down`",
                     {a.id, a.face_id, a.looking_down});
}

}  // namespace

Result<std::int64_t> insert_face(db::Connection& conn, const data::Face& face) {
    return execute(conn, insert_face_sql(face));
}

// insert_face_sql builds the statement for each row. The faces are written as given, person ids
// included, so any carrying over of persons must be done before this call.
Result<std::int64_t> insert_faces(db::Connection& conn, std::span<const data::Face> rows) {
    return write_rows(conn, rows, insert_face_sql);
}

// Removes background faces as well as foreground ones. People whose last face goes with them are
// not touched here; replace_for_asset looks after those.
Result<std::int64_t> delete_faces_for_asset(db::Connection& conn, const Uuid& asset_id) {
    Sql sql("DELETE FROM `faces` WHERE (`faces`.`asset_id` = ");
    sql.bind(asset_id);
    return execute(conn, sql << ")");
}

namespace {

// Intersection over union of two face boxes; a box with a NaN or inverted edge overlaps
// nothing.
float box_iou(const data::Face& a, const data::Face& b) {
    // The width shared by both boxes, negative when they lie apart. Boxes of 10 by 10 shifted by 2
    // along x share 8 by 10 = 80 of a union of 100 + 100 - 80 = 120, an IoU of about 0.67; shifted
    // by 5 they reach 50 / 150, about 0.33.
    const float ix = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
    const float iy = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
    // Written as "not greater" so that NaN fails the test too; `ix <= 0` would let it through.
    if (!(ix > 0.0f) || !(iy > 0.0f)) return 0.0f;
    const float inter = ix * iy;
    const float area_a = (a.xmax - a.xmin) * (a.ymax - a.ymin);
    const float area_b = (b.xmax - b.xmin) * (b.ymax - b.ymin);
    const float uni = area_a + area_b - inter;
    // Needed besides the test above: when an edge of `b` is NaN, std::min and std::max return the
    // edge of `a`, and the NaN first shows in area_b and so in the union.
    if (!(uni > 0.0f)) return 0.0f;
    return inter / uni;
}

// The photo's faces that belong to a person the user named.
Result<std::vector<data::Face>> named_person_faces(db::Connection& conn, const Uuid& asset_id) {
    Sql sql;
    sql << "SELECT " << kFaceColumns
        << " FROM `faces` JOIN `people` ON `people`.`id` = `faces`.`person_id`"
           " WHERE (`faces`.`asset_id` = ";
    sql.bind(asset_id);
    // The inner join already drops faces without a person, so each face returned has a person_id.
    // carry_named_persons relies on that when it reads the id unchecked.
    sql << ") AND `people`.`name` IS NOT NULL";
    return load<data::Face>(conn, sql, decode_face);
}

// One match: the named person, the face that is about to be deleted, and the position of the new
// face that takes its place.
struct Carry {
    Uuid person_id;
    Uuid old_face_id;
    // An index into the new faces as the caller passed them, so a copy used with it must keep
    // their order.
    std::size_t new_index = 0;
};

// A named person's face on this photo is the same face as the new face it overlaps best, at
// an IoU of at least one half; each old and each new face is matched at most once, the best
// overlaps first. New faces that already name a person keep it.
std::vector<Carry> carry_named_persons(std::span<const data::Face> old_faces,
                                       std::span<const data::Face> new_faces) {
    struct Pair {
        float iou;
        std::size_t old_index;
        std::size_t new_index;
    };
    std::vector<Pair> pairs;
    for (std::size_t o = 0; o < old_faces.size(); ++o) {
        for (std::size_t n = 0; n < new_faces.size(); ++n) {
            // Skipping these faces here, before any pairing, also keeps them from using up an old
            // face that another new face could take.
            if (new_faces[n].person_id) continue;
            const float iou = box_iou(old_faces[o], new_faces[n]);
            if (iou >= 0.5f) pairs.push_back({iou, o, n});
        }
    }
    // Best overlap first is what makes the greedy choice below work. On a tie the stable sort
    // keeps the order of the loops, lower old index and then lower new index, so equal input gives
    // equal matches.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.iou > b.iou; });
    std::vector<bool> old_taken(old_faces.size(), false);
    std::vector<bool> new_taken(new_faces.size(), false);
    std::vector<Carry> out;
    for (const Pair& p : pairs) {
        // Say old 0 overlaps new 0 at 0.8 and new 1 at 0.6, and old 1 overlaps new 0 at 0.7. Old 0
        // takes new 0; the other two pairs then fail here, and old 1 carries nothing over.
        if (old_taken[p.old_index] || new_taken[p.new_index]) continue;
        old_taken[p.old_index] = true;
        new_taken[p.new_index] = true;
        out.push_back({*old_faces[p.old_index].person_id, old_faces[p.old_index].id, p.new_index});
    }
    return out;
}

// The persons the photo's faces belong to.
Result<std::vector<Uuid>> persons_of_asset(db::Connection& conn, const Uuid& asset_id) {
    // Must run before the photo's faces are deleted, because afterwards nothing links these
    // persons to the photo.
    Sql sql("SELECT DISTINCT `person_id` FROM `faces` WHERE `asset_id` = ");
    sql.bind(asset_id);
    sql << " AND `person_id` IS NOT NULL";
    return load<Uuid>(conn, sql, [](const Row& row) { return row.uuid(0); });
}

// Of `persons`, the ones formed automatically (no name) that no face belongs to any more: a
// person the user named stays, with or without faces.
Result<void> delete_persons_without_faces(db::Connection& conn, std::span<const Uuid> persons) {
    for (const auto run : chunks(persons)) {
        Sql sql("DELETE FROM `people` WHERE ");
        sql.in_list<Uuid>("`people`.`id`", run);
        // The faces of all photos count, not just those of the photo being replaced, so an unnamed
        // person who appears elsewhere is kept.
        sql << " AND `people`.`name` IS NULL AND NOT EXISTS (SELECT 1 FROM `faces` WHERE "
               "`faces`.`person_id` = `people`.`id`)";
        TAVO_TRY_VOID(execute(conn, sql));
    }
    return {};
}

}  // namespace

// Swaps all faces of a photo for `rows` in one transaction, so a failing step leaves the old faces
// in place. The order inside matters: what depends on the old faces is read first, and what
// depends on the new ones is done after the insert.
Result<void> replace_for_asset(db::Connection& conn, const Uuid& asset_id,
                               std::span<const data::Face> rows) {
    auto span = span_of("replace_for_asset");
    return with_transaction(conn,
                            [&]() -> Result<void> {
                                // Assessing a photo again gives its faces new ids; a person the
                                // user named must not lose the face on this photo because of that.
                                TAVO_TRY(const auto named, named_person_faces(conn, asset_id));
                                const auto carries = carry_named_persons(named, rows);
                                // `rows` is read-only, so the carried person ids are set on a
                                // copy. It has the same order, which keeps each new_index valid.
                                std::vector<data::Face> fresh(rows.begin(), rows.end());
                                for (const Carry& c : carries)
                                    fresh[c.new_index].person_id = c.person_id;

                                // Collects named and unnamed persons alike; the later delete skips
                                // the named ones by itself.
                                TAVO_TRY(const auto persons, persons_of_asset(conn, asset_id));
                                TAVO_TRY_VOID(delete_faces_for_asset(conn, asset_id));
                                TAVO_TRY_VOID(insert_faces(conn, fresh));
                                // Has to follow the insert. Run before it, the check would also
                                // remove an unnamed person whom one of the new faces refers to.
                                TAVO_TRY_VOID(delete_persons_without_faces(conn, persons));
                                for (const Carry& c : carries) {
                                    Sql sql("UPDATE `people` SET `display_face_id` = ");
                                    sql.bind(fresh[c.new_index].id);
                                    sql << " WHERE `id` = ";
                                    sql.bind(c.person_id);
                                    // Changes the display face only if it was the very face that
                                    // has been replaced. A display face on another photo, or
                                    // another one chosen for the person, stays as it is.
                                    sql << " AND `display_face_id` = ";
                                    sql.bind(c.old_face_id);
                                    TAVO_TRY_VOID(execute(conn, sql));
                                }
                                return {};
                            })
        .context("Failed to serialize faces");
}

// Overwrites whatever person the faces had and returns the rows changed, added up over the runs.
// Ids without a face row change nothing, so a total below the length of the list shows that some
// were not found. People left without faces are not removed here.
Result<std::int64_t> set_faces_person(db::Connection& conn, const Uuid& person_id,
                                      std::span<const Uuid> face_ids) {
    std::int64_t total = 0;
    for (const auto run : chunks(face_ids)) {
        Sql sql("UPDATE `faces` SET `person_id` = ");
        sql.bind(person_id);
        sql << " WHERE ";
        sql.in_list<Uuid>("`faces`.`id`", run);
        TAVO_TRY(const std::int64_t changed, execute(conn, sql));
        total += changed;
    }
    return total;
}

Result<std::int64_t> insert_eye_assessments(db::Connection& conn,
                                            std::span<const data::EyeAssessment> rows) {
    return write_rows(conn, rows, insert_eye_sql);
}

// Rows may differ in which scores they carry, so insert_focus_sql does not give the same statement
// text for each of them.
Result<std::int64_t> insert_focus_assessments(db::Connection& conn,
                                              std::span<const data::FocusAssessment> rows) {
    return write_rows(conn, rows, insert_focus_sql);
}

Result<std::int64_t> insert_mouth_assessments(db::Connection& conn,
                                              std::span<const data::MouthAssessment> rows) {
    return write_rows(conn, rows, insert_mouth_sql);
}

Result<std::int64_t> insert_head_directions(db::Connection& conn,
                                            std::span<const data::HeadDirection> rows) {
    return write_rows(conn, rows, insert_head_sql);
}

Result<std::int64_t> insert_looking_down_assessments(
    db::Connection& conn, std::span<const data::LookingDownAssessment> rows) {
    return write_rows(conn, rows, insert_looking_down_sql);
}

// Regroups the sets from one entry per face to one list per kind and writes the kinds one after
// another, stopping at the first failure with a context that names the kind. No transaction is
// opened around the whole, so a caller that needs all or nothing must hold one.
Result<void> batch_insert_assessments(db::Connection& conn,
                                      std::span<const FaceAssessmentSet> sets) {
    auto span = span_of("batch_insert_assessments");
    std::vector<data::EyeAssessment> eyes;
    std::vector<data::FocusAssessment> focus;
    std::vector<data::MouthAssessment> mouths;
    std::vector<data::HeadDirection> heads;
    std::vector<data::LookingDownAssessment> looking_down;
    std::vector<std::pair<Uuid, face_embeddings::FaceEmbeddingData>> embeddings;
    std::vector<asset_outputs::MainSubjectAssessment> main_subjects;
    for (const auto& s : sets) {
        eyes.push_back(s.eye);
        focus.push_back(s.focus);
        mouths.push_back(s.mouth);
        // Optional kinds add an entry only when present, so these lists may be shorter than
        // `sets`. That does no harm, as each record carries its own face id and is not matched by
        // position.
        if (s.head_direction) heads.push_back(*s.head_direction);
        if (s.looking_down) looking_down.push_back(*s.looking_down);
        if (s.embedding) embeddings.push_back(*s.embedding);
        if (const auto& m = s.main_subject) {
            // Filled by position into the record type of asset_outputs, so the order here must
            // follow that type's members.
            main_subjects.push_back({m->face_id, m->main, m->secondary, m->not_important,
                                     m->prob_main, m->prob_secondary, m->prob_unimportant});
        }
    }
    TAVO_TRY_VOID(
        insert_eye_assessments(conn, eyes).context("Failed to serialize eye assessments"));
    TAVO_TRY_VOID(
        insert_focus_assessments(conn, focus).context("Failed to serialize focus assessments"));
    TAVO_TRY_VOID(
        insert_mouth_assessments(conn, mouths).context("Failed to serialize mouth assessments"));
    TAVO_TRY_VOID(
        insert_head_directions(conn, heads).context("Failed to serialize head directions"));
    TAVO_TRY_VOID(insert_looking_down_assessments(conn, looking_down)
                      .context("Failed to serialize looking down assessments"));
    // Opens its own transaction, or a savepoint when the caller already has one open. A single
    // embedding that cannot be stored is logged and skipped, so success here does not mean that
    // every face has one.
    TAVO_TRY_VOID(face_embeddings::batch_upsert(conn, embeddings)
                      .context("Failed to serialize face embeddings"));
    TAVO_TRY_VOID(asset_outputs::insert_main_subject_assessments(conn, main_subjects)
                      .context("Failed to serialize main subject assessments"));
    return {};
}

}  // namespace tavo::query::faces
