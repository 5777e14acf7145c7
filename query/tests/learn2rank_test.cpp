// The learn-to-rank record: its blob byte for byte, how damaged blobs and rows of another
// version read, and how a write reports its outcome.

#include "query/learn2rank.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::query::learn2rank {
namespace {

using base::log::Level;
using query::testing::TestDb;
using query::testing::uid;

// Digits come out in upper case, so the expected strings in the tests below have to be upper case
// too.
std::string hex(const Blob& blob) {
    std::string out;
    for (const std::uint8_t b : blob) out += fmt::format("{:02X}", b);
    return out;
}

// The inverse of hex() for an even number of digits. The loop condition drops a lone last digit,
// and an empty text gives an empty blob.
Blob bytes(const std::string& hex_text) {
    Blob out;
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex_text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string repeat(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// Both optional values stay unset, so the count follows a head of six bytes. The second number of
// an entry is its index over 1000, which makes neighbours differ: a lost or swapped entry shows up
// when records are compared.
Learn2RankRecord with_entries(std::size_t n) {
    Learn2RankRecord record;
    record.raw_score = 1.0F;
    for (std::size_t i = 0; i < n; ++i)
        record.closed_eye_faces.push_back({0.9F, static_cast<float>(i) / 1000.0F, 0.5F});
    return record;
}

TEST(Learn2RankBlob, EncodesByteForByteAndReadsBack) {
    // 1.0 is 0000803F, 0.5 is 0000003F, 0.25 is 0000803E.
    struct Case {
        const char* name;
        Learn2RankRecord record;
        std::string blob;
    };
    // The layout these strings fix: the score as a little-endian float of four bytes, a tag byte
    // 00 or 01 for the mid-blink value and another for the primary subject, a tag of 01 being
    // followed by its float, then the entry count and twelve bytes per entry. The last case adds
    // up to 4 + 5 + 5 + 1 + 12 = 27.
    const std::vector<Case> cases = {
        {"no faces at all: score and three zero bytes", {1.0F, {}, {}, {}}, "0000803F000000"},
        {"mid-blink only", {1.0F, 0.5F, {}, {}}, "0000803F010000003F0000"},
        {"primary subject only", {1.0F, {}, 0.25F, {}}, "0000803F00010000803E00"},
        {"both values and one entry: 27 bytes",
         {1.0F, 0.5F, 0.25F, {{0.5F, 0.25F, 1.0F}}},
         "0000803F"
         "010000003F"
         "010000803E"
         "01"
         "0000003F0000803E0000803F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions are held against the literals and not against one another, so a mistake
        // made the same way in encode and decode still fails.
        EXPECT_EQ(hex(encode(c.record)), c.blob);
        auto back = decode(bytes(c.blob));
        ASSERT_TRUE(back.ok()) << back.error().chain();
        EXPECT_EQ(*back, c.record);
    }
    EXPECT_EQ(encode(cases[3].record).size(), 27u);

    // The entry count as a varint: 127 fits one byte, 128 is 80 01, 300 is AC 02.
    for (const auto& [n, count_bytes] : std::vector<std::pair<std::size_t, std::string>>{
             {127, "7F"}, {128, "8001"}, {300, "AC02"}}) {
        SCOPED_TRACE(n);
        const Learn2RankRecord record = with_entries(n);
        const Blob blob = encode(record);
        // The count starts at offset 6: four bytes of score and two zero tags. count_bytes is hex
        // text, so half its length is the number of bytes the varint takes.
        EXPECT_EQ(hex(Blob(blob.begin() + 6, blob.begin() + 6 + count_bytes.size() / 2)),
                  count_bytes);
        EXPECT_EQ(blob.size(), 6 + count_bytes.size() / 2 + n * 12);
        auto back = decode(blob);
        ASSERT_TRUE(back.ok()) << back.error().chain();
        EXPECT_EQ(*back, record);
    }
}

TEST(Learn2RankBlob, DamagedBlobsFailWithTheDecodersReason) {
    struct Case {
        const char* name;
        std::string blob;
        std::string message;
    };
    // A varint carries seven bits per byte, lowest first. Nine bytes FF fill 63 bits, so the tenth
    // has room for one bit more and 7F overflows. Eight bytes 80 and a 40 put the single set bit
    // at 8 * 7 + 6 = 62.
    const std::vector<Case> cases = {
        {"empty", "", "unexpected end of blob"},
        {"cut inside the score", "000080", "unexpected end of blob"},
        {"no tag after the score", "0000803F", "unexpected end of blob"},
        {"tag byte 2", "0000803F02", "invalid option byte 2"},
        {"cut inside the mid-blink value", "0000803F010000", "unexpected end of blob"},
        {"second tag byte 7", "0000803F0007", "invalid option byte 7"},
        {"no count", "0000803F0000", "unexpected end of blob"},
        {"count cut after a continuation byte", "0000803F000080", "unexpected end of blob"},
        {"count longer than ten bytes", "0000803F0000" + repeat("80", 11) + "01",
         "varint longer than 10 bytes"},
        {"count above 64 bits", "0000803F0000FFFFFFFFFFFFFFFFFF7F", "varint overflows 64 bits"},
        {"one entry announced, eleven bytes given", "0000803F000001" + repeat("00", 11),
         "unexpected end of blob"},
        // A damaged count far beyond the blob fails without reserving what it announces.
        {"count of 2^62 entries", "0000803F0000" + repeat("80", 8) + "40" + "00",
         "unexpected end of blob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = decode(bytes(c.blob));
        ASSERT_FALSE(record.ok());
        EXPECT_EQ(record.error().message(), "learn2rank blob decode: " + c.message);
    }
    // Bytes after the last entry belong to no field and are left alone.
    auto trailing = decode(bytes("0000803F000000FF"));
    ASSERT_TRUE(trailing.ok());
    EXPECT_EQ(*trailing, (Learn2RankRecord{1.0F, {}, {}, {}}));
}

TEST(Learn2RankBlob, ARowOfAnotherVersionReadsAsNoRow) {
    const Blob blob = encode({0.5F, 0.25F, {}, {}});
    // Versions on both sides of the current one are tried. The blob itself is valid, so the
    // missing record can come from nothing but the version.
    for (const std::int32_t version : {0, 1, 2, 4}) {
        auto record = from_row({uid(1), blob, version});
        ASSERT_TRUE(record.ok());
        EXPECT_FALSE(record->has_value()) << version;
    }
    // Only a current row is decoded, so an old row with a blob of its own shape is no error.
    auto old = from_row({uid(1), bytes("FF"), 2});
    ASSERT_TRUE(old.ok());
    EXPECT_FALSE(old->has_value());

    auto current = from_row({uid(1), blob, kModelVersion});
    ASSERT_TRUE(current.ok() && current->has_value());
    EXPECT_EQ(**current, (Learn2RankRecord{0.5F, 0.25F, {}, {}}));
    // Once the version matches, damage is an error and not a missing row, so a caller can tell the
    // two apart.
    auto damaged = from_row({uid(1), bytes("0000803F02"), kModelVersion});
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().message(), "learn2rank blob decode: invalid option byte 2");
}

class Learn2RankStore : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1);
        db.asset(7, 1, "/shoot/IMG_0007.CR3");
    }
    // The whole table as one string, rows joined by ';'. group_concat over no rows gives NULL,
    // which COALESCE turns into an empty string. The id is lowered to match asset_hex, while the
    // blob stays in upper case.
    std::string rows() {
        return db.text(
            "SELECT COALESCE(group_concat(lower(hex(asset_id)) || ' ' || hex(scene_ranking_blob) "
            "|| ' ' "
            "|| model_version, ';'), '') FROM asset_scene_ranking");
    }
    TestDb db;
    std::string asset_hex = uid(7).to_simple();
};

TEST_F(Learn2RankStore, ReplacesThePhotosRowWithVersionThree) {
    base::log::ScopedCapture capture(Level::Debug);
    // The scores differ so that the remaining row shows which write won; a second row would appear
    // in rows() after a ';'.
    store(*db.conn(), uid(7), {2.0F, {}, {}, {}});
    store(*db.conn(), uid(7), {1.0F, {}, {}, {}});
    EXPECT_EQ(rows(), asset_hex + " 0000803F000000 3");
    EXPECT_TRUE(capture->records().empty());

    auto row = asset_outputs::select_asset_scene_ranking(*db.conn(), uid(7));
    ASSERT_TRUE(row.ok() && row->has_value());
    auto record = from_row(**row);
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ(**record, (Learn2RankRecord{1.0F, {}, {}, {}}));
}

TEST_F(Learn2RankStore, InsideATransactionItIsASavepointOfIt) {
    db.exec("BEGIN");
    // SQLite refuses a BEGIN inside an open transaction, so store has to nest here, and its row
    // must vanish when the outer transaction is rolled back.
    store(*db.conn(), uid(7), {1.0F, {}, {}, {}});
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM asset_scene_ranking"), 1);
    db.exec("ROLLBACK");
    EXPECT_EQ(rows(), "");
}

TEST_F(Learn2RankStore, FailuresAreLoggedAndLeaveNoRow) {
    {
        // The photo was deleted while it was being assessed.
        base::log::ScopedCapture capture(Level::Debug);
        // No photo 99 was ever added, which stands for one deleted meanwhile. This outcome is
        // logged at Debug and raises no warning.
        store(*db.conn(), uid(99), {1.0F, {}, {}, {}});
        EXPECT_TRUE(capture->contains(
            Level::Debug,
            fmt::format("asset_scene_ranking write skipped: asset {} no longer exists",
                        uid(99).to_simple())));
        EXPECT_EQ(capture->count(Level::Warn), 0u);
        EXPECT_EQ(rows(), "");
    }
    {
        // RAISE(ABORT) undoes the failing statement but leaves the transaction around it open, so
        // store has to end that itself; the BEGIN at the end of this block would fail otherwise.
        db.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON asset_scene_ranking BEGIN SELECT "
            "RAISE(ABORT, 'disk is full'); END");
        base::log::ScopedCapture capture(Level::Debug);
        store(*db.conn(), uid(7), {1.0F, {}, {}, {}});
        // With exactly one warning captured, the three fragments checked next must all belong to
        // it.
        ASSERT_EQ(capture->count(Level::Warn), 1u);
        EXPECT_TRUE(capture->contains(
            Level::Warn, fmt::format("Failed to persist asset_scene_ranking for {}: ", asset_hex)));
        EXPECT_TRUE(capture->contains(Level::Warn, "disk is full"));
        EXPECT_TRUE(capture->contains(
            Level::Warn, "Result still used for this scene; will re-infer on next visit."));
        EXPECT_EQ(rows(), "");
        // Nothing is left open on the connection: a new transaction begins.
        db.exec("BEGIN");
        db.exec("ROLLBACK");
    }
}

}  // namespace
}  // namespace tavo::query::learn2rank
