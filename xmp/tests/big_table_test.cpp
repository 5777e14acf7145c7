/*
 * Tests how big tables are recognised by path, encoded as base-85 text, and filled into a packet
 * from a lookup callback. The first tests check pure functions against fixed values; the last two
 * run resolve_big_tables on a real packet and check both its properties and the log.
 */
#include "xmp/big_table_encoding.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using base::log::Level;

// The table must be the last segment of the path, under crs, with at least one hex digit and no
// lower-case ones. The result drops the prefix and any path before it.
TEST(BigTablePropertyName, RecognisesOnlyCrsTablesWithUpperCaseHex) {
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"crs:Table_0A1B", "Table_0A1B"},
        {"crss:SavedSettings[1]/crss:Parameters/crs:Table_FF", "Table_FF"},
        {"crs:Table_0123456789ABCDEF0123456789ABCDEF", "Table_0123456789ABCDEF0123456789ABCDEF"},
        {"crs:Table_0a1b", std::nullopt},
        {"crss:Table_0A1B", std::nullopt},
        {"crs:Table_", std::nullopt},
        {"crs:Table_0A1B/crs:Name", std::nullopt},
        {"crs:Table_0A1B ", std::nullopt},
        {"crs:Tables_0A1B", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(big_table_property_name(c.path), c.expected) << c.path;
}

// Four bytes give five characters, and a shorter tail of n bytes gives n + 1. The lowest base-85
// digit comes first: {1} is 1 + 0 * 85, hence "10", and 4294967295 divides by 85, hence the
// leading 0.
TEST(Base85, KnownVectors) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{0, 0, 0, 0}, "00000"},
        {{1}, "10"},
        {{255, 255, 255, 255}, "0cSn%"},
        {{'a', 'b', 'c'}, "DFPa"},
        {{0, 0, 0, 0, 1}, "0000010"},
    };
    for (const auto& c : cases) EXPECT_EQ(xmp_base85_encode(c.bytes), c.expected);
}

TEST(Base85, OutputOnlyUsesTheXmlSafeAlphabetAndStaysWithinItsBound) {
    std::vector<std::uint8_t> bytes(1003);
    // 37 is odd, so every run of 256 bytes holds each byte value once.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto text = xmp_base85_encode(bytes);
    // 1003 bytes are 250 full groups and a tail of three: 1250 + 4 = 1254 characters, within the
    // bound of 1003 + 250 + 15 + 16 = 1284.
    EXPECT_EQ(text.size(), 250u * 5 + 4);
    EXPECT_LE(text.size(), bytes.size() + bytes.size() / 4 + bytes.size() / 64 + 16);
    EXPECT_EQ(text.find_first_of("&<>\"\\ "), std::string::npos);
}

TEST(ResolveBigTables, FoundMissingAndFailingTables) {
    XmpPacket packet;
    packet.set_referenced_big_tables(std::set<std::string>{"AAAA", "BBBB", "CCCC"});
    // The capture has to exist before the call whose log lines it checks.
    base::log::ScopedCapture capture;
    resolve_big_tables(
        packet,
        [](const std::string& id) -> base::Result<std::optional<std::vector<std::uint8_t>>> {
            if (id == "AAAA") return std::optional(std::vector<std::uint8_t>{'a', 'b', 'c'});
            // A success holding nothing means that the lookup worked and found no table, which is
            // logged at debug level; the error below is a warning. Neither stops the call.
            if (id == "BBBB") return std::optional<std::vector<std::uint8_t>>();
            return base::Error("store is closed");
        });
    EXPECT_EQ(packet.get_text(ns::crs, "Table_AAAA"), "DFPa");
    EXPECT_FALSE(packet.exists(ns::crs, "Table_BBBB"));
    EXPECT_FALSE(packet.exists(ns::crs, "Table_CCCC"));
    EXPECT_TRUE(capture->contains(Level::Debug, "Resolved big table for id: 'AAAA'"));
    EXPECT_TRUE(capture->contains(Level::Debug, "Big table not found for id: 'BBBB'"));
    EXPECT_TRUE(
        capture->contains(Level::Warn, "Failed to resolve big table for 'CCCC': store is closed"));
}

TEST(ResolveBigTables, PacketWithoutReferencedSetIsUnchanged) {
    XmpPacket packet;
    ASSERT_TRUE(packet.set_text(ns::xmp, "Rating", "1").ok());
    const auto before = packet.to_string().value();
    int lookups = 0;
    resolve_big_tables(
        packet, [&](const std::string&) -> base::Result<std::optional<std::vector<std::uint8_t>>> {
            // This callback would supply a table for any id, so a single lookup would show in the
            // count.
            ++lookups;
            return std::optional(std::vector<std::uint8_t>{1});
        });
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(packet.to_string().value(), before);
}

}  // namespace
}  // namespace tavo::xmp
