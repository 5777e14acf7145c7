/*
 * Checks that the accepted spellings of a UUID parse to the same sixteen bytes, that malformed
 * text and wrong blob lengths are refused, and that generated ids carry their version and variant
 * bits.
 */
#include "base/uuid.hpp"

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

namespace tavo::base {
namespace {

TEST(UuidTest, ParsesEveryAcceptedForm) {
    const std::string simple = "67e5504410b1426f9247bb680e5fe0c8";
    for (const char* text :
         {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
          "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
          "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
          "URN:UUID:67e5504410b1426f9247bb680e5fe0c8"}) {
        auto id = Uuid::parse(text);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a good result.
        ASSERT_TRUE(id.ok()) << text << ": " << id.error().chain();
        EXPECT_EQ(id->to_simple(), simple) << text;
        EXPECT_EQ(id->to_hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
}

TEST(UuidTest, RejectsMalformedText) {
    // The entry before "urn:uuid:" has the right length of 36, but position 23 holds 'b' instead
    // of a hyphen.
    for (const char* text :
         {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0c",
          "67e55044-10b1-426f-9247-bb680e5fe0c8a", "67e55044_10b1_426f_9247_bb680e5fe0c8",
          "g7e5504410b1426f9247bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8",
          "67e55044-10b1-426f-9247bb680e5fe0c8-", "urn:uuid:"}) {
        EXPECT_FALSE(Uuid::parse(text).ok()) << text;
    }
}

TEST(UuidTest, BlobRoundTripAndLength) {
    const Uuid id = Uuid::new_v4();
    auto back = Uuid::from_slice(id.data(), 16);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, id);
    EXPECT_FALSE(Uuid::from_slice(id.data(), 15).ok());
    EXPECT_TRUE(Uuid().is_nil());
}

TEST(UuidTest, NewIdsAreVersion4AndDistinct) {
    // Relies on the std::hash specialisation and equality of Uuid; a repeated id would leave the
    // set short of 1000.
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = Uuid::new_v4();
        EXPECT_EQ(id.version(), 4);
        // The top two bits of byte 8 must read 10, the variant.
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tavo::base
