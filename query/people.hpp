#pragma once
// Statements and queries over `people`. A person is in a project when at least one of its
// faces lies on a photo of the project; a person without a name was formed by the people
// pipeline, one with a name (even an empty one) was curated by the user.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/face.hpp"
#include "db/sqlite.hpp"
#include "query/face_embeddings.hpp"

namespace tavo::query::people {

using base::Result;
using base::Uuid;

// One row of `people`.
struct Person {
    Uuid id;
    std::optional<std::string> name;
    std::optional<Uuid> display_face_id;

    friend bool operator==(const Person&, const Person&) = default;
};

// A person with its number of faces in the statement's scope (never 0).
struct PersonWithCount {
    Person person;
    std::int64_t count = 0;

    friend bool operator==(const PersonWithCount&, const PersonWithCount&) = default;
};

// The error of a person that is not in the project.
inline constexpr std::string_view kRecordNotFound = "Record not found";

// ---- reads

// The person when it has a face in the project; otherwise the not-found error.
Result<Person> get(db::Connection& conn, const Uuid& project_id, const Uuid& person_id);
// The person with its number of faces in the project, or none.
Result<std::optional<PersonWithCount>> get_with_count(db::Connection& conn, const Uuid& project_id,
                                                      const Uuid& person_id);
// Every person of the project with its number of faces in it.
Result<std::vector<PersonWithCount>> all_with_counts(db::Connection& conn, const Uuid& project_id);
// The persons on one photo, each with its number of faces on that photo.
Result<std::vector<PersonWithCount>> people_for_asset(db::Connection& conn, const Uuid& asset_id);
// Whether any person, of any project, names the face as its display face.
Result<bool> is_display_face(db::Connection& conn, const Uuid& face_id);
// The faces of a person in a project.
Result<std::vector<data::Face>> faces_for_person(db::Connection& conn, const Uuid& project_id,
                                                 const Uuid& person_id);
// The ids of the project's persons formed automatically (name NULL) or curated (name set).
Result<std::vector<Uuid>> auto_assigned_people(db::Connection& conn, const Uuid& project_id);
Result<std::vector<Uuid>> curated_people(db::Connection& conn, const Uuid& project_id);

// ---- counts of a project's scan summary

Result<std::int64_t> face_count(db::Connection& conn, const Uuid& project_id);
// One count per photo that has at least one face.
Result<std::vector<std::int64_t>> faces_per_asset(db::Connection& conn, const Uuid& project_id);
// One count per person with faces in the project.
Result<std::vector<std::int64_t>> faces_per_person(db::Connection& conn, const Uuid& project_id);
// The number of distinct persons the project's faces are assigned to.
Result<std::int64_t> person_count(db::Connection& conn, const Uuid& project_id);

// ---- writes

Result<std::int64_t> insert_person(db::Connection& conn, const Person& person);
// INSERT OR IGNORE per person, 200 persons to a transaction (a savepoint inside an open
// one): a person whose id exists keeps its row and is not counted. Returns the rows
// inserted; no persons, no statement.
Result<std::int64_t> insert_multi(db::Connection& conn, std::span<const Person> persons);
// Deletes the listed persons, 200 to a statement; their faces lose their person.
Result<std::int64_t> delete_people(db::Connection& conn, std::span<const Uuid> person_ids);
// Renames a person (no name: nothing is written) and returns its row; the not-found error
// when there is no such person.
Result<Person> update(db::Connection& conn, const Uuid& person_id,
                      const std::optional<std::string>& name);
Result<std::int64_t> set_display_face(db::Connection& conn, const Uuid& person_id,
                                      const Uuid& face_id);

// ---- applying the people pipeline's result

// One identity that global matching found: its number and its faces, in order.
struct MatchedIdentity {
    std::uint32_t index = 0;
    std::vector<Uuid> face_ids;
};

// A face qualifies as a preferred display face from this area on (and when frontal).
inline constexpr std::int32_t kPreferredDisplayFaceArea = 10000;

// In one immediate transaction: deletes the project's automatically formed persons, then
// creates one person per identity for its faces that no curated person holds, with a
// chosen display face. Returns the display faces of the persons created, in identity order.
// Every failure rolls everything back: "Failed to apply identification result" over the
// step's own message.
Result<std::vector<Uuid>> apply_identification_result(
    db::Connection& conn, const Uuid& project_id, std::span<const MatchedIdentity> identities,
    const std::unordered_map<Uuid, face_embeddings::AlignmentClass>& alignments);

}  // namespace tavo::query::people
