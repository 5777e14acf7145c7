#pragma once
// Statements and queries over `faces` and the per-face assessment tables: the faces of a
// photo, by id and by lists of ids; the assessments of a list of faces, aligned with it;
// replacing the faces of a photo; writing the assessments of a batch of faces; pointing
// faces at a person.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "db/sqlite.hpp"
#include "query/bodies.hpp"
#include "query/face_embeddings.hpp"

namespace tavo::query {
class Row;
}

namespace tavo::query::faces {

using base::Result;
using base::Uuid;

// The 18 columns of a face row, qualified, in stored order.
extern const char* const kFaceColumns;

// Reads a face row selected with kFaceColumns; a stored label code outside its
// enumeration fails the row with that enumeration's message.
Result<data::Face> decode_face(const Row& row);

// ---- reads of whole faces

// The faces of one photo.
Result<std::vector<data::Face>> faces(db::Connection& conn, const Uuid& asset_id);
// The faces of the listed photos, 200 photos to a statement, rows appended in run order.
Result<std::vector<data::Face>> faces_for_assets(db::Connection& conn,
                                                 std::span<const Uuid> asset_ids);
// The faces of a project's photos, each photo's in the order `faces` gives them; one
// statement, prepared once per connection.
Result<std::vector<data::Face>> faces_of_project(db::Connection& conn, const Uuid& project_id);
// One face by id (the first matching row), or none.
Result<std::optional<data::Face>> face_by_id(db::Connection& conn, const Uuid& face_id);
// The faces of the listed ids that exist, 200 ids to a statement.
Result<std::vector<data::Face>> faces_by_ids(db::Connection& conn, std::span<const Uuid> face_ids);
// The bodies of one photo.
Result<std::vector<bodies::Body>> bodies(db::Connection& conn, const Uuid& asset_id);

// ---- assessments of a list of faces
//
// Each result is aligned with the given ids: same length, same order. Ids go 200 to a
// statement; an empty list runs none. When a face has several rows, the last row the
// database returns is taken; a face named twice finds its row only at its first position.
// Eye, focus and mouth assessments exist for every assessed face: a face without one fails
// the whole call with the not-found error. The others are absent where there is no row.

Result<std::vector<data::EyeAssessment>> eye_assessments(db::Connection& conn,
                                                         std::span<const Uuid> face_ids);
Result<std::vector<data::FocusAssessment>> focus_assessments(db::Connection& conn,
                                                             std::span<const Uuid> face_ids);
Result<std::vector<data::MouthAssessment>> mouth_assessments(db::Connection& conn,
                                                             std::span<const Uuid> face_ids);
Result<std::vector<std::optional<data::HeadDirection>>> head_directions(
    db::Connection& conn, std::span<const Uuid> face_ids);
Result<std::vector<std::optional<data::LookingDownAssessment>>> looking_down_assessments(
    db::Connection& conn, std::span<const Uuid> face_ids);
Result<std::vector<std::optional<data::MainSubjectAssessment>>> main_subject_assessments(
    db::Connection& conn, std::span<const Uuid> face_ids);

// The foreground faces of one photo (background faces are left out before anything else
// is read), in the order `faces` gives them, each with its six assessments: seven
// statements in all. Eye, focus and mouth assessments are required as above; the person
// name of each entry is left for the caller.
Result<std::vector<data::FaceUploadElement>> get_complete(db::Connection& conn,
                                                          const Uuid& asset_id);

// The rows that exist for the listed faces, as the database returns them (several rows of
// one face all come back; a face without a row adds nothing). Ids go 200 to a statement.
Result<std::vector<data::EyeAssessment>> eye_assessment_rows(db::Connection& conn,
                                                             std::span<const Uuid> face_ids);
Result<std::vector<data::FocusAssessment>> focus_assessment_rows(db::Connection& conn,
                                                                 std::span<const Uuid> face_ids);
Result<std::vector<data::MouthAssessment>> mouth_assessment_rows(db::Connection& conn,
                                                                 std::span<const Uuid> face_ids);
Result<std::vector<data::LookingDownAssessment>> looking_down_assessment_rows(
    db::Connection& conn, std::span<const Uuid> face_ids);
Result<std::vector<data::MainSubjectAssessment>> main_subject_assessment_rows(
    db::Connection& conn, std::span<const Uuid> face_ids);

// The rows that exist for the faces of a project's photos that are not background faces,
// each face's rows in the order of a read by face id; one statement, prepared once per
// connection.
Result<std::vector<data::EyeAssessment>> eye_assessment_rows_of_project(db::Connection& conn,
                                                                        const Uuid& project_id);
Result<std::vector<data::FocusAssessment>> focus_assessment_rows_of_project(db::Connection& conn,
                                                                            const Uuid& project_id);
Result<std::vector<data::MouthAssessment>> mouth_assessment_rows_of_project(db::Connection& conn,
                                                                            const Uuid& project_id);
Result<std::vector<data::LookingDownAssessment>> looking_down_assessment_rows_of_project(
    db::Connection& conn, const Uuid& project_id);
Result<std::vector<data::MainSubjectAssessment>> main_subject_assessment_rows_of_project(
    db::Connection& conn, const Uuid& project_id);

// ---- a project's faces with their assessments, in one walk

// The assessment kinds a walk of a project's faces reads beside them.
struct WalkKinds {
    bool eyes = false;
    bool focus = false;
    bool mouths = false;
    bool looking_down = false;
    bool main_subjects = false;
};

// What one walk of a project's faces read: the faces as `faces_of_project` gives them, and
// for each kind asked for the rows of the foreground faces, face after face in the order of
// `faces`, each face's rows in the order of a read by face id: the rows the statements
// `..._rows_of_project` give, grouped by face.
struct ProjectFaces {
    std::vector<data::Face> faces;
    std::vector<data::EyeAssessment> eyes;
    std::vector<data::FocusAssessment> focus;
    std::vector<data::MouthAssessment> mouths;
    std::vector<data::LookingDownAssessment> looking_down;
    std::vector<data::MainSubjectAssessment> main_subjects;
};

// One statement over the project's photos and their faces, each asked kind joined to its
// faces by its face index, so that the photos and faces are read once whatever the kinds.
// Its text depends only on the kinds (32 texts), each prepared once per connection. A face
// with several rows of more than one kind comes back once per combination of them; each
// row is taken once. Any row that does not decode fails the walk.
Result<ProjectFaces> walk_project_faces(db::Connection& conn, const Uuid& project_id,
                                        WalkKinds kinds);

// The error of a required assessment that has no row.
inline constexpr std::string_view kRecordNotFound = "Record not found";

// ---- writes

// INSERT of one face: its required columns and every optional one that has a value.
Result<std::int64_t> insert_face(db::Connection& conn, const data::Face& face);
// One INSERT per face inside one transaction (a savepoint inside an open one); the first
// failure rolls the batch back. Returns the rows inserted.
Result<std::int64_t> insert_faces(db::Connection& conn, std::span<const data::Face> faces);
// Deletes the faces of a photo; their assessments go with them, their embeddings stay.
Result<std::int64_t> delete_faces_for_asset(db::Connection& conn, const Uuid& asset_id);

// Replaces the faces of a photo: the old ones (and their assessments) are deleted, then the
// given ones inserted as one batch ("Failed to serialize faces"). The delete and the batch
// run in one transaction (a savepoint inside the caller's), so a failed insert leaves the
// photo's old faces in place.
Result<void> replace_for_asset(db::Connection& conn, const Uuid& asset_id,
                               std::span<const data::Face> faces);

// Points the listed faces at a person, 200 faces to a statement; returns the rows changed.
// No faces: no statement.
Result<std::int64_t> set_faces_person(db::Connection& conn, const Uuid& person_id,
                                      std::span<const Uuid> face_ids);

// Batches of assessment rows: one INSERT per row inside one transaction (a savepoint inside
// an open one); the first failure rolls the batch back. Return the rows inserted.
Result<std::int64_t> insert_eye_assessments(db::Connection& conn,
                                            std::span<const data::EyeAssessment> rows);
Result<std::int64_t> insert_focus_assessments(db::Connection& conn,
                                              std::span<const data::FocusAssessment> rows);
Result<std::int64_t> insert_mouth_assessments(db::Connection& conn,
                                              std::span<const data::MouthAssessment> rows);
Result<std::int64_t> insert_head_directions(db::Connection& conn,
                                            std::span<const data::HeadDirection> rows);
Result<std::int64_t> insert_looking_down_assessments(
    db::Connection& conn, std::span<const data::LookingDownAssessment> rows);

// Everything assessed for one face.
struct FaceAssessmentSet {
    std::optional<std::pair<Uuid, face_embeddings::FaceEmbeddingData>> embedding;
    data::EyeAssessment eye;
    data::FocusAssessment focus;
    data::MouthAssessment mouth;
    std::optional<data::HeadDirection> head_direction;
    std::optional<data::LookingDownAssessment> looking_down;
    std::optional<data::MainSubjectAssessment> main_subject;
};

// Writes the assessments of a batch of faces, one group after the other, each group its own
// transaction: eyes, focus, mouths, head directions, looking down, the embeddings (an
// immediate transaction; a single embedding that fails is only logged), main subjects. The
// first failing group ends the call with its message ("Failed to serialize eye
// assessments", ...); the groups before it stay written unless the caller rolls back.
Result<void> batch_insert_assessments(db::Connection& conn,
                                      std::span<const FaceAssessmentSet> sets);

}  // namespace tavo::query::faces
