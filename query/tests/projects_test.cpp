/*
 * Checks how projects are written, read back and listed, and how their settings, shoot type and
 * last access change. Rows go in through the insert query or as raw SQL; the raw path plants
 * values the typed functions would not write, so that decoding errors can be seen. Where the
 * number, order or text of statements matters, a StatementLog records them, and it has to be
 * created after the setup whose statements should not count. Several results are nested optionals,
 * in which the outer level says whether the project exists.
 */
#include "query/projects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "query/stored_json.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::projects {
namespace {

using namespace std::chrono;
using query::testing::lit;
using query::testing::StatementLog;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// Without a model the style keeps an empty model_id, so both shapes of a style can be stored and
// compared.
data::PreEditStyle style(int n, std::optional<int> model = std::nullopt) {
    data::PreEditStyle s{uid(n), std::nullopt};
    if (model) s.model_id = uid(*model);
    return s;
}

// The values are picked to show losses on the way through the database: a time with a fraction of
// 250 ms, and warm styles with and without a model. The primary style stays unset for the tests to
// fill in.
data::Project new_project(int n) {
    data::Project p;
    p.id = uid(n);
    p.status = data::ProjectStatus::DISCOVERED.to_i32();
    p.created_at = sys_days{2024y / 5 / 1} + hours{9} + milliseconds{250};
    p.name = "Wedding " + std::to_string(n);
    p.path = "/photos/wedding-" + std::to_string(n);
    p.generate_previews = true;
    p.project_type = data::ProjectType::Local;
    p.warm_styles = {style(40, 41), style(42)};
    return p;
}

TEST(Projects, AreStoredAndReadBackWhole) {
    TestDb db;
    data::Project p = new_project(1);
    p.primary_style = style(40, 41);
    auto inserted = insert_project_query(*db.conn(), p);
    ASSERT_TRUE(inserted.ok()) << inserted.error().chain();
    // The result is the number of rows written.
    EXPECT_EQ(*inserted, 1);
    // Times are stored as text with a space between date and time and three digits of
    // milliseconds.
    EXPECT_EQ(db.text("SELECT created_at FROM projects"), "2024-05-01 09:00:00.250");
    EXPECT_EQ(db.text("SELECT warm_styles FROM projects"), styles_to_stored(p.warm_styles));

    // Four setters write to the same row one after another. The comparison of the whole project
    // further down would show if one of them disturbed a column that is not its own.
    ASSERT_TRUE(set_cloud_project_id_query(*db.conn(), p.id, uid(77)).ok());
    ASSERT_TRUE(set_project_submitted_query(*db.conn(), p.id).ok());
    const data::Provenance provenance{"ml_upload", "2024-05-02", std::nullopt, "8.1", "user"};
    ASSERT_TRUE(set_project_provenance_query(*db.conn(), p.id, provenance).ok());
    ASSERT_TRUE(update_project_status_query(*db.conn(), p.id, data::ProjectStatus::COMPLETE).ok());
    // The number is written out because it is what stored rows hold: renumbering the status would
    // make existing databases read differently.
    EXPECT_EQ(db.integer("SELECT status FROM projects"), 0x16f);

    auto row = select_project_by_id(*db.conn(), p.id);
    ASSERT_TRUE(row.ok()) << row.error().chain();
    ASSERT_TRUE(row->has_value());
    // The cloud id and the submitted flag are not part of the project but stand beside it in the
    // row, so they are checked separately.
    data::Project want = p;
    want.status = data::ProjectStatus::COMPLETE.to_i32();
    want.provenance = provenance;
    EXPECT_EQ((*row)->project, want);
    EXPECT_TRUE((*row)->submitted);
    EXPECT_EQ((*row)->cloud_project_id, uid(77));

    auto missing = select_project_by_id(*db.conn(), uid(2));
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
}

TEST(Projects, WithoutPrimaryStyleStoreNull) {
    TestDb db;
    ASSERT_TRUE(insert_project_query(*db.conn(), new_project(1)).ok());
    EXPECT_EQ(db.text("SELECT typeof(primary_style) FROM projects"), "null");
    // Three answers have to stay apart: an existing project without a style gives a filled outer
    // and an empty inner optional, an unknown project an empty outer one, and a failed read an
    // error.
    auto primary = select_project_primary_style(*db.conn(), uid(1));
    ASSERT_TRUE(primary.ok());
    ASSERT_TRUE(primary->has_value());
    EXPECT_FALSE(primary->value().has_value());
    auto none = select_project_primary_style(*db.conn(), uid(2));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

// Each stored value is written into one column of an otherwise valid row; the read
// either gives the expected field or fails with the expected message.
TEST(Projects, StoredValuesDecodeOrFailTheRead) {
    const std::string s40 = style_to_stored(style(40));
    // The stored values are SQL expressions, so texts carry their own quotes and NULL does not.
    // The pairs sit at the edges of what is accepted: status 511 reads and 512 fails, a source of
    // 1 reads and 2 fails. A time may use 'T', omit the seconds or carry an offset, but a date
    // with slashes fails. A provenance source may be an unknown text but not a number.
    const struct {
        std::string column;
        std::string stored;
        std::string error;  // empty: decodes
    } cases[] = {
        {"status", "511", ""},
        {"status", "512", "Unknown (Project) ScanStatus value 512"},
        {"status", "-1", "Unknown (Project) ScanStatus value -1"},
        {"project_type", "2", ""},
        {"project_type", "3", "Unknown ProjectType value 3"},
        {"shoot_type_source", "NULL", ""},
        {"shoot_type_source", "1", ""},
        {"shoot_type_source", "2", "Unknown ShootTypeSource value 2"},
        {"created_at", "'2024-05-01T09:00'", ""},
        {"created_at", "'01/05/2024'", "Invalid datetime 01/05/2024"},
        {"last_accessed", "'2024-05-01 09:00:00+02:00'", ""},
        {"primary_style", "'" + s40 + "'", ""},
        {"primary_style", "'" + s40 + " x'", "trailing characters"},
        {"primary_style", "'not json'", "expected value at line 1 column 1"},
        {"warm_styles", "'[]'", ""},
        {"warm_styles", "'{}'", "invalid type: map, expected a sequence"},
        {"provenance", R"('{"source":"other"}')", ""},
        {"provenance", R"('{"source":7}')",
         "data did not match any variant of untagged enum ProvenanceSource"},
        {"cloud_project_id", "x'0011'", "invalid length: expected 16 bytes, found 2"},
    };
    TestDb db;
    db.project(1);
    for (const auto& c : cases) {
        // Each case starts from the same valid row. Without the rollback the first bad value would
        // stay in place and make the later cases fail for the wrong reason.
        db.exec("SAVEPOINT c");
        db.exec("UPDATE projects SET " + c.column + " = " + c.stored);
        auto row = select_project_by_id(*db.conn(), uid(1));
        if (c.error.empty()) {
            ASSERT_TRUE(row.ok()) << c.column << " " << c.stored << ": " << row.error().chain();
            EXPECT_TRUE(row->has_value());
        } else {
            ASSERT_FALSE(row.ok()) << c.column << " " << c.stored;
            // A part of the message is enough, since a JSON error may also name the position at
            // which it arose.
            EXPECT_THAT(row.error().message(), HasSubstr(c.error)) << c.column;
        }
        // The listing reads the same columns (but for cloud_project_id) the same way.
        if (c.column != "cloud_project_id") {
            auto listed = list_projects(*db.conn());
            EXPECT_EQ(listed.ok(), c.error.empty()) << c.column << " " << c.stored;
        }
        // ROLLBACK TO undoes the update but keeps the savepoint open, so it also needs the
        // RELEASE.
        db.exec("ROLLBACK TO c; RELEASE c");
    }
}

TEST(Projects, AProjectIdThatIsNotSixteenBytesFailsTheListing) {
    TestDb db;
    db.project(1);
    // The id is a blob of two bytes beside the valid project 1. One unreadable row fails the
    // listing as a whole; no shorter list is returned.
    db.exec(
        "INSERT INTO projects (id, status, created_at, name, path) VALUES "
        "(x'0102', 0, '2024-01-01 10:00:00', 'bad', '/bad')");
    auto listed = list_projects(*db.conn());
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(), "invalid length: expected 16 bytes, found 2");
}

TEST(Projects, ListingCountsPhotosAndGivesZeroForNone) {
    TestDb db;
    // The extra arguments are pieces of SQL added to the column list and to the values, which is
    // why both begin with a comma. The final 0 is the stored form of Inferred.
    db.project(1, ", shoot_type, shoot_type_confidence, shoot_type_source", ", 'wedding', 0.75, 0");
    db.project(2);
    for (int n = 10; n < 13; ++n) db.asset(n, 1);
    StatementLog log(*db.conn());
    auto listed = list_projects(*db.conn());
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    ASSERT_EQ(listed->size(), 2u);
    // The statement's text is fixed, line breaks and indentation included.
    const std::vector<std::string> want = {
        "\n"
        "            SELECT projects.*,IFNULL(asset_count_null,0) as asset_count\n"
        "            FROM projects\n"
        "            LEFT JOIN\n"
        "                (SELECT project_id, COUNT(*) as asset_count_null FROM assets GROUP BY "
        "project_id)\n"
        "            ON id = project_id\n"
        "        "};
    // Comparing the whole log also proves that one statement serves all projects, with no count
    // query per project. The LEFT JOIN keeps project 2, which has no photos, and IFNULL turns its
    // missing count into 0.
    EXPECT_EQ(log.statements(), want);
    // The statement has no ORDER BY, so rows are told apart by id and not by position.
    for (const auto& p : *listed) {
        if (p.id == uid(1)) {
            EXPECT_EQ(p.asset_count, 3);
            EXPECT_EQ(p.shoot_type, "wedding");
            // 0.75 has an exact binary form, so it survives the way through the database and can
            // be compared with ==.
            EXPECT_EQ(p.shoot_type_confidence, 0.75f);
            EXPECT_EQ(p.shoot_type_source, data::ShootTypeSource::Inferred);
        } else {
            EXPECT_EQ(p.asset_count, 0);
            EXPECT_EQ(p.shoot_type, std::nullopt);
            EXPECT_TRUE(p.warm_styles.empty());
        }
    }
}

TEST(Projects, SettingsUpdateWritesOnlyTheGivenMembers) {
    TestDb db;
    data::Project p = new_project(1);
    p.primary_style = style(40);
    ASSERT_TRUE(insert_project_query(*db.conn(), p).ok());

    {
        StatementLog log(*db.conn());
        // An empty member means that its column is left alone. With all four empty there is
        // nothing to put after SET, so the call fails before a statement is sent.
        data::ProjectUpdate nothing{uid(1), {}, {}, {}, {}};
        auto r = update_project_settings_query(*db.conn(), nothing);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "There are no changes to save. This query cannot be built");
        EXPECT_TRUE(log.statements().empty());
    }

    StatementLog log(*db.conn());
    // For the primary style there are two levels: this argument is a filled outer optional around
    // an empty style, which writes NULL. A plain {} in the same place, as for the path, would
    // leave the column as it is.
    data::ProjectUpdate rename{uid(1), "Renamed", {}, std::optional<data::PreEditStyle>{}, {}};
    auto r = update_project_settings_query(*db.conn(), rename);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1);
    ASSERT_EQ(log.statements().size(), 1u);
    EXPECT_THAT(log.statements()[0],
                HasSubstr("SET `name` = ?, `primary_style` = ? WHERE (`projects`.`id` = ?)"));
    auto row = select_project_by_id(*db.conn(), uid(1));
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->project.name, "Renamed");
    EXPECT_EQ((*row)->project.path, p.path);
    EXPECT_EQ((*row)->project.primary_style, std::nullopt);
    // The columns that were not named in the SET list keep their values from the insert.
    EXPECT_EQ((*row)->project.warm_styles, p.warm_styles);

    // An empty list of warm styles is a value and is written, unlike the {} in the update before
    // it.
    data::ProjectUpdate all{uid(1), "N", "/p", style(41, 42), std::vector<data::PreEditStyle>{}};
    ASSERT_TRUE(update_project_settings_query(*db.conn(), all).ok());
    // This has to come before the next select, which would become the last statement in the log.
    EXPECT_THAT(log.statements().back(),
                HasSubstr("SET `name` = ?, `path` = ?, `primary_style` = ?, `warm_styles` = ?"));
    auto styles = select_project_styles(*db.conn(), uid(1));
    ASSERT_TRUE(styles.ok() && styles->has_value());
    EXPECT_EQ((*styles)->primary_style, style(41, 42));
    EXPECT_TRUE((*styles)->warm_styles.empty());
}

TEST(ShootTypes, ClearingWritesNullIntoAllThreeColumns) {
    TestDb db;
    db.project(1, ", shoot_type, shoot_type_confidence, shoot_type_source", ", 'sport', 0.5, 0");
    // The row starts with all three columns filled, so a column left out of the update would still
    // hold its old value and bring the count to 0.
    auto r =
        set_project_shoot_type_query(*db.conn(), uid(1), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM projects WHERE shoot_type IS NULL AND "
                         "shoot_type_confidence IS NULL AND shoot_type_source IS NULL"),
              1);
}

TEST(ShootTypes, TheUsersChoiceIsManualAndNeedsAProject) {
    TestDb db;
    db.project(1);
    // The user gives no confidence, so that column is NULL and prints as 'none'; the 1 at the end
    // is the stored form of a manual choice.
    ASSERT_TRUE(set_manual_shoot_type(*db.conn(), uid(1), std::string("portrait")).ok());
    EXPECT_EQ(db.text("SELECT shoot_type || '/' || IFNULL(shoot_type_confidence, 'none') || '/' "
                      "|| shoot_type_source FROM projects"),
              "portrait/none/1");
    // Clearing the type also clears the source, so the row no longer counts as a manual choice.
    ASSERT_TRUE(set_manual_shoot_type(*db.conn(), uid(1), std::nullopt).ok());
    EXPECT_EQ(db.integer("SELECT shoot_type_source IS NULL FROM projects"), 1);

    // The touch of an unknown project further down is no error, but here it is one and carries
    // status 404, with the id in hyphenated form.
    auto unknown = set_manual_shoot_type(*db.conn(), uid(9), std::string("portrait"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().status(), 404);
    EXPECT_EQ(unknown.error().message(),
              fmt::format("Project {} not found in the database", uid(9).to_hyphenated()));
}

TEST(ShootTypes, AnInferenceNeverReplacesTheUsersChoice) {
    TestDb db;
    db.project(1);
    // The value of the result tells whether the type was written. A skip because of the user's
    // choice is therefore a success holding false, and errors are left for failures.
    auto written = persist_inferred_shoot_type(*db.conn(), uid(1), "wedding", 0.9f);
    ASSERT_TRUE(written.ok());
    EXPECT_TRUE(*written);
    EXPECT_EQ(db.text("SELECT shoot_type || '/' || shoot_type_source FROM projects"), "wedding/0");

    ASSERT_TRUE(set_manual_shoot_type(*db.conn(), uid(1), std::string("family")).ok());
    // Started after the first two writes, so the message found below can come from the skipped
    // inference alone.
    base::log::ScopedCapture capture;
    auto skipped = persist_inferred_shoot_type(*db.conn(), uid(1), "wedding", 0.9f);
    ASSERT_TRUE(skipped.ok());
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(db.text("SELECT shoot_type || '/' || shoot_type_source FROM projects"), "family/1");
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        fmt::format("Skipping inferred shoot type for project {}: a manual override is set",
                    uid(1))));
}

TEST(ShootTypes, AnInferenceReadsAndWritesUnderTheWriteLock) {
    TestDb db;
    db.project(1);
    {
        StatementLog log(*db.conn());
        ASSERT_TRUE(persist_inferred_shoot_type(*db.conn(), uid(1), "event", 0.5f).ok());
        // This guards the fixed positions read below: the transaction's start, the read, the
        // update and the commit.
        ASSERT_GE(log.statements().size(), 4u);
        // BEGIN IMMEDIATE takes the write lock before the read. With a plain BEGIN another
        // connection could store a manual choice between the check and the update, and the
        // inference would overwrite it.
        EXPECT_EQ(log.statements().front(), "BEGIN IMMEDIATE");
        EXPECT_THAT(log.statements()[1], HasSubstr("SELECT"));
        EXPECT_THAT(log.statements()[2], HasSubstr("UPDATE `projects`"));
        EXPECT_EQ(log.statements().back(), "COMMIT");
    }
    {
        // The user's choice is checked inside the same transaction, which then ends
        // without a write.
        ASSERT_TRUE(set_manual_shoot_type(*db.conn(), uid(1), std::string("family")).ok());
        // Created after the manual choice was stored, whose own UPDATE would otherwise be found by
        // the check below.
        StatementLog log(*db.conn());
        auto skipped = persist_inferred_shoot_type(*db.conn(), uid(1), "event", 0.5f);
        ASSERT_TRUE(skipped.ok());
        EXPECT_FALSE(*skipped);
        EXPECT_EQ(log.statements().front(), "BEGIN IMMEDIATE");
        EXPECT_TRUE(log.starting_with("UPDATE").empty());
    }
}

TEST(ShootTypes, AnInferenceForAMissingProjectFailsAndWritesNothing) {
    TestDb db;
    db.project(1);
    auto missing = persist_inferred_shoot_type(*db.conn(), uid(9), "event", 0.5f);
    ASSERT_FALSE(missing.ok());
    // message() gives the outer context, while the reason with the project id is found in the
    // chain.
    EXPECT_EQ(missing.error().message(), "Failed to read project before persisting shoot type");
    EXPECT_THAT(missing.error().chain(),
                HasSubstr(fmt::format("Project {} not found", uid(9).to_hyphenated())));
    EXPECT_EQ(db.integer("SELECT shoot_type IS NULL FROM projects"), 1);
}

TEST(Projects, TouchingSetsLastAccessedFromTheDatabaseClock) {
    TestDb db;
    db.project(1);
    ASSERT_TRUE(touch_project_last_accessed_query(*db.conn(), uid(1)).ok());
    // An unknown project changes nothing and is no error.
    ASSERT_TRUE(touch_project_last_accessed_query(*db.conn(), uid(2)).ok());
    auto row = select_project_by_id(*db.conn(), uid(1));
    ASSERT_TRUE(row.ok() && row->has_value());
    ASSERT_TRUE((*row)->project.last_accessed.has_value());
    // The stamp comes from the database's clock and now from the program's, and the stamp may be
    // cut to whole seconds, so the difference may have either sign and a minute is allowed.
    const auto age = base::now_utc() - *(*row)->project.last_accessed;
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));
}

TEST(Projects, TouchingWritesOnlyAStampThatIsNotThisSecondsAlready) {
    TestDb db;
    db.project(1);
    // Sets the stamp, then refuses every later write to the project: a touch that writes
    // fails.
    auto stamp_then_refuse = [&](const std::string& stamp) {
        // The old trigger has to go first, or it would refuse the UPDATE that sets the next stamp.
        // The stamp is pasted in as an SQL expression, so a literal time brings its own quotes.
        db.exec("DROP TRIGGER IF EXISTS refuse_touch");
        db.exec("UPDATE projects SET last_accessed = " + stamp);
        db.exec(
            "CREATE TRIGGER refuse_touch BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, "
            "'refused'); END");
    };
    // A stamp of this second is left as it is; the second may turn between the two
    // statements, so a refused touch is tried again when the stamp went stale meanwhile.
    bool skipped = false;
    // For example, a stamp set at the end of second 10 and touched in second 11 is rightly written
    // and refused; the next round sets a new stamp. Five rounds keep a touch that writes every
    // time from looping forever.
    for (int attempt = 0; attempt < 5 && !skipped; ++attempt) {
        stamp_then_refuse("CURRENT_TIMESTAMP");
        skipped = touch_project_last_accessed_query(*db.conn(), uid(1)).ok();
        // A refused touch is acceptable if the second has turned by now. If the stamp still equals
        // the current second, the touch wrote without need and the test stops here.
        if (!skipped)
            ASSERT_EQ(db.integer("SELECT last_accessed IS CURRENT_TIMESTAMP FROM projects"), 0);
    }
    EXPECT_TRUE(skipped);
    // A stamp of an earlier second, of the future, or none at all is written.
    for (const char* stamp : {"'2020-01-01 00:00:00'", "'2999-01-01 00:00:00'", "NULL"}) {
        // The stamp in 2999 shows that the condition is a difference from the current second and
        // not merely being older than it.
        stamp_then_refuse(stamp);
        auto refused = touch_project_last_accessed_query(*db.conn(), uid(1));
        ASSERT_FALSE(refused.ok()) << stamp;
        // The trigger's own word must appear, which proves that the touch tried to write and did
        // not fail for some other reason.
        EXPECT_THAT(refused.error().chain(), HasSubstr("refused")) << stamp;
    }
}

TEST(Projects, DeletingReportsWhetherTheProjectExistedAndTakesItsPhotos) {
    TestDb db;
    db.project(1);
    db.asset(10, 1);
    auto deleted = delete_project_query(*db.conn(), uid(1));
    ASSERT_TRUE(deleted.ok());
    // The result is the number of projects deleted, so a second call gives 0 and no error. The
    // photo goes with the project, without a call of its own.
    EXPECT_EQ(*deleted, 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 0);
    auto again = delete_project_query(*db.conn(), uid(1));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0);
}

TEST(Projects, PrimaryStylesOfEveryProject) {
    TestDb db;
    data::Project a = new_project(1);
    a.primary_style = style(40);
    ASSERT_TRUE(insert_project_query(*db.conn(), a).ok());
    ASSERT_TRUE(insert_project_query(*db.conn(), new_project(2)).ok());
    auto all = select_project_primary_styles(*db.conn());
    ASSERT_TRUE(all.ok());
    // A project without a primary style is listed too, with an empty optional, so the result has
    // one entry per project.
    ASSERT_EQ(all->size(), 2u);
    for (const auto& p : *all) {
        // The status arrives here as the decoded enum, whereas a Project holds it as its stored
        // number.
        EXPECT_EQ(p.status, data::ProjectStatus::DISCOVERED);
        EXPECT_EQ(p.primary_style, p.id == uid(1) ? std::optional(style(40)) : std::nullopt);
    }
}

}  // namespace
}  // namespace tavo::query::projects
