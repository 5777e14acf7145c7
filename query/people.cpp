/*
 * Runs the SQL that reads, counts and changes persons. The selects tie a person to a project by
 * joining `people` through `faces` to `assets`, because project membership is tested on
 * `assets`.`project_id`. Statements are built as text with bound values, run by the shared load
 * and execute helpers, and decoded by column position, so each select list and its decoder must
 * change together. apply_identification_result combines these statements with those of `faces` to
 * replace a project's unnamed persons. It needs one transaction around all its steps, since it
 * deletes the old persons before it creates the new ones.
 */
#include "query/people.hpp"

#include <unordered_set>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "query/faces.hpp"
#include "query/sql.hpp"
#include "query/transaction.hpp"

namespace tavo::query::people {
namespace {

constexpr const char* kTarget = "tavo_ai_query::people";
// The order is a contract with decode_person, which reads these as columns 0, 1 and 2. Queries
// that append COUNT(*) rely on it landing in column 3.
constexpr const char* kPersonColumns = "`people`.`id`, `people`.`name`, `people`.`display_face_id`";
// The faces of a project, and the persons with their faces in a project.
constexpr const char* kFacesOfProject =
    "(`faces` INNER JOIN `assets` ON (`faces`.`asset_id` = `assets`.`id`))";
// Inner joins give one row per face, so a person with three faces on two photos appears three
// times, and one without faces not at all. Users of this join therefore group by person id.
constexpr const char* kPersonsWithFaces =
    "(`people` INNER JOIN (`faces` INNER JOIN `assets` ON (`faces`.`asset_id` = "
    "`assets`.`id`)) ON (`faces`.`person_id` = `people`.`id`))";

// Expects kPersonColumns at the start of the row. Name and display face may be NULL, the id may
// not.
Result<Person> decode_person(const Row& row) {
    Person p;
    TAVO_TRY(p.id, row.uuid(0));
    TAVO_TRY(p.name, row.opt_text(1));
    TAVO_TRY(p.display_face_id, row.opt_uuid(2));
    return p;
}

// The count has to follow kPersonColumns directly, as column 3.
Result<PersonWithCount> decode_person_with_count(const Row& row) {
    PersonWithCount p;
    TAVO_TRY(p.person, decode_person(row));
    TAVO_TRY(p.count, row.i64(3));
    return p;
}

Result<Uuid> decode_id(const Row& row) { return row.uuid(0); }
Result<std::int64_t> decode_count(const Row& row) { return row.i64(0); }

// Needs `assets` in the FROM clause and no WHERE so far. It returns the same statement, so the
// call can be passed straight on or followed by a GROUP BY.
Sql& where_project(Sql& sql, const Uuid& project_id) {
    sql << " WHERE (`assets`.`project_id` = ";
    sql.bind(project_id);
    return sql << ")";
}

// `name_test` goes into the text as SQL and is not bound, so it has to be a constant fragment. The
// grouping reduces the join's one row per face to one id per person. A person with faces in two
// projects is listed for both.
Result<std::vector<Uuid>> people_of_project(db::Connection& conn, const Uuid& project_id,
                                            const char* name_test) {
    Sql sql;
    sql << "SELECT `people`.`id` FROM " << kPersonsWithFaces << " WHERE ((`assets`.`project_id` = ";
    sql.bind(project_id);
    sql << ") AND (`people`.`name` " << name_test << ")) GROUP BY `people`.`id`";
    return load<Uuid>(conn, sql, decode_id);
}

// COUNT without GROUP BY yields a row even when nothing matches, so the fallback to 0 matters only
// for an empty result.
Result<std::int64_t> single_count(db::Connection& conn, const Sql& sql) {
    TAVO_TRY(auto count, load_first<std::int64_t>(conn, sql, decode_count));
    return count.value_or(0);
}

// `verb` decides what happens when the id is taken: "INSERT" fails, "INSERT OR IGNORE" skips the
// row. An absent name is stored as NULL, which is what marks the person as automatically formed.
Sql insert_person_sql(const char* verb, const Person& p) {
    Sql sql;
    sql << verb << " INTO `people` (`id`, `name`, `display_face_id`) VALUES ";
    sql.values_group({p.id, Value(p.name), Value(p.display_face_id)});
    return sql;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reads

Result<Person> get(db::Connection& conn, const Uuid& project_id, const Uuid& person_id) {
    // EXISTS tests membership without multiplying the person's row by its faces, so no grouping is
    // needed. A person known only in another project gives the same error as an unknown id. The
    // person id is bound twice because it stands in both the outer and the inner condition.
    base::log::Span span(
        base::log::Level::Info, kTarget, "get",
        {{"project_id", project_id.to_hyphenated()}, {"person_id", person_id.to_hyphenated()}});
    Sql sql;
    sql << "SELECT " << kPersonColumns << " FROM `people` WHERE ((`people`.`id` = ";
    sql.bind(person_id);
    sql << ") AND EXISTS (SELECT `faces`.`id` FROM " << kFacesOfProject
        << " WHERE ((`faces`.`person_id` = ";
    sql.bind(person_id);
    sql << ") AND (`assets`.`project_id` = ";
    sql.bind(project_id);
    sql << ")))) LIMIT ";
    sql.bind(std::int64_t{1});
    TAVO_TRY(auto person, load_first<Person>(conn, sql, decode_person));
    if (!person) return base::Error(std::string(kRecordNotFound));
    return std::move(*person);
}

Result<std::optional<PersonWithCount>> get_with_count(db::Connection& conn, const Uuid& project_id,
                                                      const Uuid& person_id) {
    // Without a matching face there is no group and so no row: the result is then empty, not a
    // count of 0. Unlike in `get`, that is no error.
    base::log::Span span(
        base::log::Level::Info, kTarget, "get_with_count",
        {{"project_id", project_id.to_hyphenated()}, {"person_id", person_id.to_hyphenated()}});
    Sql sql;
    sql << "SELECT " << kPersonColumns << ", COUNT(*) FROM " << kPersonsWithFaces
        << " WHERE ((`people`.`id` = ";
    sql.bind(person_id);
    sql << ") AND (`assets`.`project_id` = ";
    sql.bind(project_id);
    sql << ")) GROUP BY `people`.`id` LIMIT ";
    sql.bind(std::int64_t{1});
    return load_first<PersonWithCount>(conn, sql, decode_person_with_count);
}

Result<std::vector<PersonWithCount>> all_with_counts(db::Connection& conn, const Uuid& project_id) {
    base::log::Span span(base::log::Level::Info, kTarget, "all_with_counts",
                         {{"project_id", project_id.to_hyphenated()}});
    // Sets no order, so callers must not rely on one.
    Sql sql;
    sql << "SELECT " << kPersonColumns << ", COUNT(*) FROM " << kPersonsWithFaces;
    where_project(sql, project_id);
    sql << " GROUP BY `people`.`id`";
    return load<PersonWithCount>(conn, sql, decode_person_with_count);
}

Result<std::vector<PersonWithCount>> people_for_asset(db::Connection& conn, const Uuid& asset_id) {
    base::log::Span span(base::log::Level::Info, kTarget, "people_for_asset",
                         {{"asset_id", asset_id.to_hyphenated()}});
    // `faces` carries the photo id itself, so the join to `assets` is left out. The count covers
    // this photo alone, not the person's faces elsewhere.
    Sql sql;
    sql << "SELECT " << kPersonColumns
        << ", COUNT(*) FROM (`people` INNER JOIN `faces` ON (`faces`.`person_id` = "
           "`people`.`id`)) WHERE (`faces`.`asset_id` = ";
    sql.bind(asset_id);
    sql << ") GROUP BY `people`.`id`";
    return load<PersonWithCount>(conn, sql, decode_person_with_count);
}

Result<bool> is_display_face(db::Connection& conn, const Uuid& face_id) {
    base::log::Span span(base::log::Level::Info, kTarget, "is_display_face",
                         {{"face_id", face_id.to_hyphenated()}});
    // The limit applies to the single result row, not to the persons counted. Two persons naming
    // the same face give 2, hence the test for at least 1.
    Sql sql("SELECT COUNT(*) FROM `people` WHERE (`people`.`display_face_id` = ");
    sql.bind(face_id);
    sql << ") LIMIT ";
    sql.bind(std::int64_t{1});
    TAVO_TRY(const std::int64_t count, single_count(conn, sql));
    return count >= 1;
}

Result<std::vector<data::Face>> faces_for_person(db::Connection& conn, const Uuid& project_id,
                                                 const Uuid& person_id) {
    base::log::Span span(
        base::log::Level::Info, kTarget, "faces_for_person",
        {{"project_id", project_id.to_hyphenated()}, {"person_id", person_id.to_hyphenated()}});
    // Columns and decoder both come from `faces`, which keeps their order in step. An unknown
    // person, or one without faces in this project, gives an empty list and no error.
    Sql sql;
    sql << "SELECT " << faces::kFaceColumns << " FROM " << kFacesOfProject
        << " WHERE ((`faces`.`person_id` = ";
    sql.bind(person_id);
    sql << ") AND (`assets`.`project_id` = ";
    sql.bind(project_id);
    sql << "))";
    return load<data::Face>(conn, sql, faces::decode_face);
}

// This test and the one in curated_people are complementary, so each person of a project falls
// into exactly one of the two lists. apply_identification_result depends on that: it deletes the
// persons of one list and spares the faces held by the other.
Result<std::vector<Uuid>> auto_assigned_people(db::Connection& conn, const Uuid& project_id) {
    return people_of_project(conn, project_id, "IS NULL");
}

Result<std::vector<Uuid>> curated_people(db::Connection& conn, const Uuid& project_id) {
    return people_of_project(conn, project_id, "IS NOT NULL");
}

// ---------------------------------------------------------------------------------------------
// Scan summary counts

Result<std::int64_t> face_count(db::Connection& conn, const Uuid& project_id) {
    // Counts faces without a person too, so the result can exceed the sum of faces_per_person.
    Sql sql;
    sql << "SELECT COUNT(*) FROM " << kFacesOfProject;
    return single_count(conn, where_project(sql, project_id));
}

Result<std::vector<std::int64_t>> faces_per_asset(db::Connection& conn, const Uuid& project_id) {
    // Photos with 2, 0 and 3 faces give the counts 2 and 3, in no set order: the photo without
    // faces has no row in the join. The counts add up to face_count.
    Sql sql;
    sql << "SELECT COUNT(*) FROM " << kFacesOfProject;
    where_project(sql, project_id);
    sql << " GROUP BY `faces`.`asset_id`";
    return load<std::int64_t>(conn, sql, decode_count);
}

Result<std::vector<std::int64_t>> faces_per_person(db::Connection& conn, const Uuid& project_id) {
    Sql sql;
    // Without the NOT NULL test, GROUP BY would gather all unassigned faces into one group and
    // report them as one more person.
    sql << "SELECT COUNT(*) FROM " << kFacesOfProject << " WHERE ((`assets`.`project_id` = ";
    sql.bind(project_id);
    sql << ") AND (`faces`.`person_id` IS NOT NULL)) GROUP BY `faces`.`person_id`";
    return load<std::int64_t>(conn, sql, decode_count);
}

Result<std::int64_t> person_count(db::Connection& conn, const Uuid& project_id) {
    // DISTINCT counts a person with several faces once. On the same data the result equals the
    // number of entries from faces_per_person.
    Sql sql;
    sql << "SELECT COUNT(DISTINCT `faces`.`person_id`) FROM " << kFacesOfProject
        << " WHERE ((`assets`.`project_id` = ";
    sql.bind(project_id);
    sql << ") AND (`faces`.`person_id` IS NOT NULL))";
    return single_count(conn, sql);
}

// ---------------------------------------------------------------------------------------------
// Writes

Result<std::int64_t> insert_person(db::Connection& conn, const Person& person) {
    // A plain INSERT, so an id that is already there is an error here, whereas insert_multi skips
    // it.
    return execute(conn, insert_person_sql("INSERT", person));
}

Result<std::int64_t> insert_multi(db::Connection& conn, std::span<const Person> persons) {
    base::log::Span span(base::log::Level::Info, kTarget, "insert_multi");
    std::int64_t total = 0;
    // Chunks stand on their own unless the caller holds a transaction. Of 450 persons, written as
    // 200, 200 and 50, a failure in the last chunk returns the error while the first 400 stay
    // stored.
    for (const auto chunk : chunks(persons)) {
        TAVO_TRY(const std::int64_t inserted, write_rows(conn, chunk, [](const Person& p) {
                     return insert_person_sql("INSERT OR IGNORE", p);
                 }));
        total += inserted;
    }
    return total;
}

Result<std::int64_t> delete_people(db::Connection& conn, std::span<const Uuid> person_ids) {
    std::int64_t total = 0;
    // Opens no transaction, so a failing run leaves the earlier runs deleted unless the caller can
    // roll back, as apply_identification_result does. Ids that match no row add nothing to the
    // total.
    for (const auto run : chunks(person_ids)) {
        Sql sql("DELETE FROM `people` WHERE ");
        sql.in_list<Uuid>("`people`.`id`", run);
        TAVO_TRY(const std::int64_t deleted, execute(conn, sql));
        total += deleted;
    }
    return total;
}

Result<Person> update(db::Connection& conn, const Uuid& person_id,
                      const std::optional<std::string>& name) {
    base::log::Span span(
        base::log::Level::Info, kTarget, "update",
        {{"update", fmt::format("PersonUpdate {{ id: {}, name: {} }}", person_id.to_hyphenated(),
                                name ? "Some(" + base::debug_quoted(*name) + ")" : "None")}});
    // Writing a name, even an empty one, moves the person to the curated side, where later
    // identification runs leave it alone. An absent name means "no change", so this method cannot
    // turn a person back into an unnamed one.
    if (name) {
        Sql sql("UPDATE `people` SET `name` = ");
        sql.bind(Value(name));
        sql << " WHERE (`people`.`id` = ";
        sql.bind(person_id);
        sql << ")";
        TAVO_TRY_VOID(execute(conn, sql));
    }
    // An UPDATE that matches no row is not an error, so it is this read that detects an unknown
    // person, with or without a new name.
    Sql read;
    read << "SELECT " << kPersonColumns << " FROM `people` WHERE (`people`.`id` = ";
    read.bind(person_id);
    read << ") LIMIT ";
    read.bind(std::int64_t{1});
    TAVO_TRY(auto person, load_first<Person>(conn, read, decode_person));
    if (!person) return base::Error(std::string(kRecordNotFound));
    return std::move(*person);
}

Result<std::int64_t> set_display_face(db::Connection& conn, const Uuid& person_id,
                                      const Uuid& face_id) {
    // Returns the rows matched: 0 for an unknown person, and 1 even if the face was already the
    // display face.
    Sql sql("UPDATE `people` SET `display_face_id` = ");
    sql.bind(face_id);
    sql << " WHERE (`people`.`id` = ";
    sql.bind(person_id);
    sql << ")";
    return execute(conn, sql);
}

// ---------------------------------------------------------------------------------------------
// Applying an identification result

namespace {

// Over the candidates in order: the largest area among the frontal faces of at least the
// preferred area, else the largest area of all (absent counts as 0); a later candidate
// wins a tie.
std::optional<Uuid> choose_display_face(
    const std::vector<const data::Face*>& candidates,
    const std::unordered_map<Uuid, face_embeddings::AlignmentClass>& alignments) {
    // Two winners are tracked in one pass. With a frontal face of 9000, a frontal one of 12000 and
    // a non-frontal one of 50000, `preferred` ends as the second and `largest` as the third, and
    // the second is returned. Without the second, the third is.
    const data::Face* preferred = nullptr;
    const data::Face* largest = nullptr;
    for (const data::Face* face : candidates) {
        const std::int32_t area = face->area_px.value_or(0);
        // A face with no entry in the map counts as not frontal. It can still win as the largest.
        auto alignment = alignments.find(face->id);
        const bool frontal = alignment != alignments.end() &&
                             alignment->second == face_embeddings::AlignmentClass::Frontal;
        if (frontal && face->area_px && *face->area_px >= kPreferredDisplayFaceArea &&
            (preferred == nullptr || area >= preferred->area_px.value_or(0)))
            preferred = face;
        // The null test lets the first candidate in even with area 0, so any candidate at all
        // yields a display face. Using >= is what gives a tie to the later one.
        if (largest == nullptr || area >= largest->area_px.value_or(0)) largest = face;
    }
    if (preferred != nullptr) return preferred->id;
    if (largest != nullptr) return largest->id;
    // Reached only without candidates, as when none of an identity's free face ids was found in
    // the database.
    return std::nullopt;
}

}  // namespace

Result<std::vector<Uuid>> apply_identification_result(
    db::Connection& conn, const Uuid& project_id, std::span<const MatchedIdentity> identities,
    const std::unordered_map<Uuid, face_embeddings::AlignmentClass>& alignments) {
    base::log::Span span(base::log::Level::Info, kTarget, "apply_identification_result",
                         {{"project_id", project_id.to_hyphenated()},
                          {"alignments", std::to_string(alignments.size())}});
    // The new ids are drawn before the transaction opens, so nothing can leave it half done.
    std::vector<Uuid> new_ids;
    new_ids.reserve(identities.size());
    // One id per identity, so that new_ids[i] belongs to identities[i]. Ids of identities skipped
    // below simply go unused.
    for (std::size_t i = 0; i < identities.size(); ++i) new_ids.push_back(Uuid::new_v4());
    // An immediate transaction takes the write lock at its start, so no other connection can name
    // a person or reassign a face between the reads below and the writes based on them.
    return with_immediate_transaction(
               conn,
               [&]() -> Result<std::vector<Uuid>> {
                   // Persons are found through their faces, so this has to run while the old
                   // assignments still stand.
                   TAVO_TRY_CTX(const auto automatic, auto_assigned_people(conn, project_id),
                                "Failed to enumerate auto-assigned people for project");
                   TAVO_TRY_CTX(const auto curated_ids, curated_people(conn, project_id),
                                "Failed to enumerate manually curated people for project");
                   // Faces of the deleted persons lose their person. Those that no identity lists
                   // stay unassigned after the run.
                   TAVO_TRY_CTX(const auto deleted, delete_people(conn, automatic),
                                "Failed to delete auto-assigned people for project");
                   (void)deleted;
                   const std::unordered_set<Uuid> curated(curated_ids.begin(), curated_ids.end());

                   // The faces of all identities are gathered first, so they are loaded in one
                   // call and not once per identity.
                   std::vector<Uuid> all_face_ids;
                   for (const auto& identity : identities)
                       all_face_ids.insert(all_face_ids.end(), identity.face_ids.begin(),
                                           identity.face_ids.end());
                   TAVO_TRY_CTX(const auto loaded, faces::faces_by_ids(conn, all_face_ids),
                                "Failed to load faces for identification");
                   // The pointers refer to elements of `loaded`, which must stay alive and
                   // unchanged until the loop below is done.
                   std::unordered_map<Uuid, const data::Face*> by_id;
                   for (const auto& face : loaded) by_id.insert_or_assign(face.id, &face);

                   std::vector<Uuid> display_faces;
                   for (std::size_t i = 0; i < identities.size(); ++i) {
                       const MatchedIdentity& identity = identities[i];
                       std::vector<Uuid> free_faces;
                       std::vector<const data::Face*> candidates;
                       for (const Uuid& face_id : identity.face_ids) {
                           auto it = by_id.find(face_id);
                           const data::Face* face = it == by_id.end() ? nullptr : it->second;
                           // Faces the user gave to a named person stay with that person.
                           if (face != nullptr && face->person_id &&
                               curated.count(*face->person_id))
                               continue;
                           // An id with no loaded row is kept here but is no candidate for the
                           // display face. It then shows up below as a shortfall in the updated
                           // count.
                           free_faces.push_back(face_id);
                           if (face != nullptr) candidates.push_back(face);
                       }
                       // An identity whose faces all belong to curated persons, or that has none,
                       // creates no person.
                       if (free_faces.empty()) continue;

                       // The missing name marks the row as automatic, so the next run deletes and
                       // replaces it. Ids of unnamed persons thus do not last from one run to the
                       // next.
                       const Person person{new_ids[i], std::nullopt,
                                           choose_display_face(candidates, alignments)};
                       // The person is inserted before its faces are pointed at it, so `person_id`
                       // refers to a row that exists.
                       TAVO_TRY_CTX(const auto inserted, insert_person(conn, person),
                                    "Failed to insert new auto-assigned person row");
                       (void)inserted;
                       for (const auto run : chunks(std::span<const Uuid>(free_faces))) {
                           TAVO_TRY_CTX(const std::int64_t updated,
                                        faces::set_faces_person(conn, person.id, run),
                                        "Failed to update faces.person_id for new identity");
                           // A shortfall is only logged and the transaction goes on. The level is
                           // tested first so that the strings are not built when warnings are off.
                           if (updated != static_cast<std::int64_t>(run.size()) &&
                               base::log::enabled(base::log::Level::Warn, kTarget)) {
                               base::log::write(base::log::Level::Warn, kTarget,
                                                "fewer faces updated than expected — some face_ids "
                                                "may not exist",
                                                {{"identity", std::to_string(identity.index)},
                                                 {"expected", std::to_string(run.size())},
                                                 {"updated", std::to_string(updated)}});
                           }
                       }
                       // Identities that were skipped or have no display face add nothing, so
                       // positions in the result do not match positions in `identities`.
                       if (person.display_face_id) display_faces.push_back(*person.display_face_id);
                   }
                   return display_faces;
               })
        .context("Failed to apply identification result");
}

}  // namespace tavo::query::people
