/*
 * Checks the layer that builds SQL, runs it and decodes the results. Sql and RowValues collect
 * text with a question mark for each bound value and keep the values in the same order; load then
 * passes the rows to a decoder that can fail, and execute returns the number of rows changed.
 * Stored times have their own parser and formatter, tested here without a database, as are the
 * text builders and the splitting into chunks. The remaining tests each open a TestDb of their
 * own.
 */
#include "query/sql.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/stored_time.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using testing::TestDb;
using testing::uid;

// What SQLite stored for one bound value: its type and its SQL literal.
std::pair<std::string, std::string> stored(db::Connection& conn, Value value) {
    // typeof and quote run inside SQLite, so they report what it received and not what the C++
    // side meant to send. The inner SELECT binds the value once and names it x, so both functions
    // can use it.
    Sql sql("SELECT typeof(x), quote(x) FROM (SELECT ");
    sql.bind(std::move(value));
    sql << " AS x)";
    auto rows = load<std::pair<std::string, std::string>>(
        conn, sql, [](const Row& row) -> Result<std::pair<std::string, std::string>> {
            TAVO_TRY(std::string type, row.text(0));
            TAVO_TRY(std::string literal, row.text(1));
            return std::pair{type, literal};
        });
    EXPECT_TRUE(rows.ok()) << rows.error().chain();
    // After a failed read this returns two empty strings. The caller's comparisons then fail, and
    // nothing indexes an empty vector.
    return rows.ok() && rows->size() == 1 ? (*rows)[0] : std::pair<std::string, std::string>{};
}

// Adds the time of day to midnight UTC of the date. ns counts nanoseconds, so 250'000'000 is a
// quarter of a second.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           nanoseconds{ns};
}

TEST(BoundValues, AreStoredInTheirColumnEncodings) {
    TestDb db;
    // Sixteen different bytes, so a change in their order would show in the stored literal.
    base::Uuid::Bytes bytes{};
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    // SQLite keeps reals as doubles, so 0.1f shows the float's own error once widened. A time is
    // written with no fraction, three digits or six, whichever its value needs. A value of 1 << 40
    // doesn't fit in 32 bits and shows that the full width is bound.
    const struct {
        Value value;
        std::string type;
        std::string literal;
    } cases[] = {
        {Value(base::Uuid(bytes)), "blob", "X'000102030405060708090A0B0C0D0E0F'"},
        {Value(true), "integer", "1"},
        {Value(false), "integer", "0"},
        {Value(std::int32_t{-7}), "integer", "-7"},
        {Value(std::int64_t{1} << 40), "integer", "1099511627776"},
        {Value(0.5f), "real", "0.5"},
        {Value(0.1f), "real", "1.00000001490116119384e-01"},
        {Value(at(2024, 5, 1, 12, 30, 45)), "text", "'2024-05-01 12:30:45'"},
        {Value(at(2024, 5, 1, 12, 30, 45, 123'000'000)), "text", "'2024-05-01 12:30:45.123'"},
        {Value(at(2024, 5, 1, 12, 30, 45, 123'456'000)), "text", "'2024-05-01 12:30:45.123456'"},
        {Value(std::optional<std::int32_t>{}), "null", "NULL"},
        {Value(std::optional<std::string>("x")), "text", "'x'"},
        {Value(Blob{}), "blob", "X''"},
        {Value(std::string("it's")), "text", "'it''s'"},
    };
    for (const auto& c : cases) {
        const auto [type, literal] = stored(*db.conn(), c.value);
        EXPECT_EQ(type, c.type) << c.literal;
        EXPECT_EQ(literal, c.literal);
    }
}

// An offset is accepted but not applied: 12:30+01:00 reads as 12:30, not as 11:30. Code that
// compares stored times therefore compares the clock time as written.
TEST(StoredTime, ReadsEveryAcceptedForm) {
    const Timestamp minute = at(2024, 5, 1, 12, 30, 0);
    const Timestamp second = at(2024, 5, 1, 12, 30, 45);
    // The digits are a decimal fraction, so .25 and .250000000 are the same time.
    const Timestamp fraction = at(2024, 5, 1, 12, 30, 45, 250'000'000);
    const struct {
        const char* text;
        Timestamp want;
    } cases[] = {
        {"2024-05-01 12:30:45.25", fraction},  {"2024-05-01 12:30:45.25+02:00", fraction},
        {"2024-05-01 12:30:45", second},       {"2024-05-01 12:30:45-05:30", second},
        {"2024-05-01 12:30", minute},          {"2024-05-01 12:30Z", minute},
        {"2024-05-01 12:30+01:00", minute},    {"2024-05-01 12:30:45Z", second},
        {"2024-05-01 12:30:45.25Z", fraction}, {"2024-05-01T12:30", minute},
        {"2024-05-01T12:30Z", minute},         {"2024-05-01T12:30+01:00", minute},
        {"2024-05-01T12:30:45", second},       {"2024-05-01T12:30:45Z", second},
        {"2024-05-01T12:30:45+00:00", second}, {"2024-05-01T12:30:45.25", fraction},
        {"2024-05-01T12:30:45.25Z", fraction}, {"2024-05-01T12:30:45.250000000+09:00", fraction},
    };
    for (const auto& c : cases) {
        auto t = parse_stored_time(c.text);
        ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().chain();
        EXPECT_EQ(*t, c.want) << c.text;
    }
}

TEST(StoredTime, RefusesOtherText) {
    // The form is strict: seconds must come before a fraction, a fraction needs digits, an offset
    // needs its colon, and nothing may follow. Dates must exist, so month 13 and 30 February fail,
    // and so does hour 24. A signed 64-bit count of nanoseconds from 1970 ends at 2262-04-11
    // 23:47:16.854775807 and begins at 1677-09-21 00:12:43.145224192; the texts here lie one
    // nanosecond past each end.
    for (const char* text :
         {"", "2024-05-01", "2024-05-01 12", "2024-05-01 12:30.5", "2024-05-01 12:30:45.",
          "2024-05-01 12:30:45 ", "2024-05-01 12:30:45+0200", "2024-13-01 12:30:45",
          "2024-02-30 12:30:45", "2024-05-01 24:00:00", "2024/05/01 12:30:45",
          "2024-05-01x12:30:45", "1714566645",
          // Past what a nanosecond time point holds: refused, never an overflow.
          "2262-04-11 23:47:16.854775808", "5265-01-05 10:53:41",
          "1677-09-21 00:12:43.145224191"}) {
        auto t = parse_stored_time(text);
        ASSERT_FALSE(t.ok()) << text;
        // The message repeats the refused text unchanged, so an empty text leaves a space at its
        // end.
        EXPECT_EQ(t.error().message(), fmt::format("Invalid datetime {}", text));
    }
}

TEST(StoredTime, WritesWhatItReads) {
    // The second time has a fraction of one nanosecond, which survives only if all nine digits are
    // written.
    for (const Timestamp t : {at(2024, 5, 1, 12, 30, 45), at(1999, 12, 31, 23, 59, 59, 1),
                              at(2024, 5, 1, 0, 0, 0, 500'000'000)}) {
        auto back = parse_stored_time(format_stored_time(t));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, t);
    }
}

TEST(SqlText, MembershipListsBindOneParameterPerValueOrMatchNothing) {
    const std::vector<base::Uuid> none;
    // With no values the condition is false for every row and binds nothing. A caller can use it
    // inside a larger WHERE without treating the empty list apart.
    Sql empty;
    empty.in_list<base::Uuid>("`assets`.`id`", none);
    EXPECT_EQ(empty.text(), "(1=0)");
    EXPECT_TRUE(empty.binds().empty());

    const std::vector<base::Uuid> two{uid(1), uid(2)};
    Sql sql;
    sql.in_list<base::Uuid>("`assets`.`id`", two);
    EXPECT_EQ(sql.text(), "(`assets`.`id` IN (?, ?))");
    ASSERT_EQ(sql.binds().size(), 2u);
    // The values keep the order of the list, which must match the order of the marks.
    EXPECT_EQ(sql.binds()[1], Value(uid(2)));
}

// In SQLite a REPLACE removes the old row, so a column left out of the statement falls back to its
// default and doesn't keep its earlier value.
TEST(SqlText, ARowWriteNamesItsColumnsInOrderAndLeavesAbsentOnesOut) {
    const struct {
        std::string name;
        std::optional<std::int32_t> rank;
        std::optional<std::string> label;
        std::string text;
        std::vector<Value> binds;
    } cases[] = {
        {"every column",
         3,
         "a",
         "REPLACE INTO `t` (`id`, `rank`, `label`) VALUES (?, ?, ?)",
         {Value(uid(1)), Value(std::int32_t{3}), Value("a")}},
        {"one absent",
         std::nullopt,
         "a",
         "REPLACE INTO `t` (`id`, `label`) VALUES (?, ?)",
         {Value(uid(1)), Value("a")}},
        {"all absent",
         std::nullopt,
         std::nullopt,
         "REPLACE INTO `t` (`id`) VALUES (?)",
         {Value(uid(1))}},
    };
    for (const auto& c : cases) {
        RowValues row;
        // A missing value drops the column, its mark and its bind together. Without a rank, the
        // label becomes the second column and "a" the second bind. Column names are passed with
        // their backticks, while write puts them round the table name itself.
        row.add("`id`", uid(1)).add_present("`rank`", c.rank).add_present("`label`", c.label);
        // write takes the builder as an rvalue, so a row is used for one statement.
        const Sql sql = std::move(row).write("REPLACE", "t");
        EXPECT_EQ(sql.text(), c.text) << c.name;
        EXPECT_EQ(sql.binds(), c.binds) << c.name;
    }
    // A column added as such is written even when its value is NULL.
    RowValues row;
    row.add("`a`", Value()).add("`b`", 2.5);
    const Sql sql = std::move(row).write("INSERT", "t");
    EXPECT_EQ(sql.text(), "INSERT INTO `t` (`a`, `b`) VALUES (?, ?)");
    EXPECT_EQ(sql.binds(), (std::vector<Value>{Value(), Value(2.5)}));
}

TEST(SqlText, ChunksAreConsecutiveRunsOfAtMost200) {
    // The sizes sit on both sides of the limit: 200 items make one run with no empty run after it,
    // 201 make two, and 0 items make none.
    const struct {
        std::size_t n;
        std::vector<std::size_t> sizes;
    } cases[] = {{0, {}}, {1, {1}}, {200, {200}}, {201, {200, 1}}, {450, {200, 200, 50}}};
    for (const auto& c : cases) {
        std::vector<int> items(c.n);
        // Each item holds its own index, so comparing with next across the runs finds a lost,
        // repeated or moved item.
        for (std::size_t i = 0; i < c.n; ++i) items[i] = static_cast<int>(i);
        const auto runs = chunks(std::span<const int>(items));
        std::vector<std::size_t> sizes;
        int next = 0;
        for (const auto run : runs) {
            sizes.push_back(run.size());
            for (int v : run) EXPECT_EQ(v, next++);
        }
        EXPECT_EQ(sizes, c.sizes) << c.n;
    }
}

TEST(Rows, FailOnValuesThatDoNotDecode) {
    TestDb db;
    // Runs a query and decodes its first column as an id, so the cases below differ only in their
    // SQL.
    auto read_uuid = [&](const std::string& select) {
        return load<base::Uuid>(*db.conn(), Sql(select),
                                [](const Row& row) { return row.uuid(0); });
    };
    auto ok = read_uuid("SELECT x'00112233445566778899aabbccddeeff'");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)[0].to_simple(), "00112233445566778899aabbccddeeff");

    // One byte short: an id must be exactly 16 bytes and is not padded.
    auto short_blob = read_uuid("SELECT x'00112233445566778899aabbccddee'");
    ASSERT_FALSE(short_blob.ok());
    EXPECT_EQ(short_blob.error().message(), "invalid length: expected 16 bytes, found 15");

    // NULL has an error of its own and is not reported as a blob of length 0.
    auto null = read_uuid("SELECT NULL");
    ASSERT_FALSE(null.ok());
    EXPECT_EQ(null.error().message(), "Unexpected null for non-null column");

    // The first bad row fails the whole read.
    auto mixed = read_uuid(
        "SELECT x'00112233445566778899aabbccddeeff' UNION ALL SELECT x'00' UNION ALL "
        "SELECT x'ffffffffffffffffffffffffffffffff'");
    EXPECT_FALSE(mixed.ok());

    // The row accessor is as strict as parse_stored_time and gives the same message, so the
    // trailing PM is refused.
    auto time = load<Timestamp>(*db.conn(), Sql("SELECT '2024-05-01 12:30:45 PM'"),
                                [](const Row& row) { return row.timestamp(0); });
    ASSERT_FALSE(time.ok());
    EXPECT_EQ(time.error().message(), "Invalid datetime 2024-05-01 12:30:45 PM");

    // The query returns a row so that the decoder runs, as the name is looked up there.
    auto by_name = load<int>(*db.conn(), Sql("SELECT 1 AS present"),
                             [](const Row& row) { return row.index_of("absent"); });
    ASSERT_FALSE(by_name.ok());
    EXPECT_EQ(by_name.error().message(), "Column `absent` was not present in query");
}

TEST(Statements, ReportTheRowsTheyChangeAndNoneForReads) {
    TestDb db;
    db.project(1);
    for (int n = 10; n < 13; ++n) db.asset(n, 1);
    auto changed = execute(*db.conn(), Sql("UPDATE `assets` SET `rating` = 3"));
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, 3);
    // SQLite's own change counter still holds 3 from the UPDATE at this point, since a SELECT
    // doesn't reset it. execute must report 0 for a read all the same.
    auto read = execute(*db.conn(), Sql("SELECT * FROM `assets`"));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, 0);

    auto bad = execute(*db.conn(), Sql("UPDATE `no_such_table` SET x = 1"));
    ASSERT_FALSE(bad.ok());
    // Only part of the message is compared, because the wording comes from SQLite.
    EXPECT_THAT(bad.error().message(), HasSubstr("no such table"));
}

// A statement of fixed text is prepared once per connection and reused; one whose text
// follows the number of values (an IN list) is prepared for each use and never kept.
TEST(Statements, FixedTextsArePreparedOncePerConnection) {
    TestDb db;
    db.project(1);
    for (int n = 10; n < 14; ++n) db.asset(n, 1);
    auto& conn = *db.conn();
    // The setup above may already have left statements in the cache, so the checks count from
    // here.
    const std::size_t kept = conn.cached_statements();
    for (int rating = 1; rating <= 3; ++rating) {
        Sql update("UPDATE `assets` SET `rating` = ");
        // The rating and the id are bound, not written into the text, so the three updates share
        // one text. Photos 11, 12 and 13 get ratings 1, 2 and 3.
        update.bind(std::int32_t{rating});
        update << " WHERE `assets`.`id` = ";
        update.bind(uid(10 + rating));
        auto changed = execute(conn, update);
        ASSERT_TRUE(changed.ok());
        EXPECT_EQ(*changed, 1);
    }
    EXPECT_EQ(conn.cached_statements(), kept + 1);
    const std::vector<base::Uuid> ids{uid(11), uid(12), uid(13)};
    // The lengths 0 to 3 give four different texts, the first with the condition (1=0).
    for (std::size_t n = 0; n <= ids.size(); ++n) {
        Sql select("SELECT `assets`.`rating` FROM `assets` WHERE ");
        select.in_list<base::Uuid>("`assets`.`id`", std::span(ids).first(n));
        select << " ORDER BY `assets`.`rating`";
        auto ratings = load<std::int32_t>(conn, select, [](const Row& row) { return row.i32(0); });
        ASSERT_TRUE(ratings.ok());
        ASSERT_EQ(ratings->size(), n);
        // The ids are taken from the front and sorted by rating, so n = 2 gives 1 and 2.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*ratings)[i], static_cast<int>(i) + 1);
    }
    // Still one more than at the start: none of the four list queries was kept, not even the one
    // with no values. Otherwise the cache could grow with each new list length.
    EXPECT_EQ(conn.cached_statements(), kept + 1);
}

}  // namespace
}  // namespace tavo::query
