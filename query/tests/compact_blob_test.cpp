// The compact form of the cached model blobs: varints, floats, option bytes and ids, and
// what the reader refuses.

#include "query/compact_blob.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace tavo::query::compact {
namespace {

// Each byte holds seven bits, lowest group first, and its top bit says that more follow. For 300
// the low group is 0x2c, which becomes 0xac with the top bit, and 300 >> 7 leaves 0x02.
TEST(CompactBlobTest, VarintsAreLittleEndianGroupsOfSevenBits) {
    struct Case {
        std::uint64_t value;
        Blob bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7f}},
        {128, {0x80, 0x01}},
        {300, {0xac, 0x02}},
        {16384, {0x80, 0x80, 0x01}},
        {std::numeric_limits<std::uint64_t>::max(),
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Writer out;
        out.varint(c.value);
        EXPECT_EQ(out.bytes(), c.bytes);
        Reader in(c.bytes);
        auto back = in.varint();
        ASSERT_TRUE(back.ok()) << back.error().chain();
        EXPECT_EQ(*back, c.value);
        EXPECT_EQ(in.remaining(), 0u);
    }
    // A longer form than needed still reads.
    const Blob padded{0x81, 0x80, 0x00};
    // The groups are 1, 0 and 0, so the extra bytes add nothing to the value. Equal values can
    // thus have different bytes.
    EXPECT_EQ(*Reader(padded).varint(), 1u);
}

TEST(CompactBlobTest, TheReaderRefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        Blob bytes;
        const char* error;
    };
    const Blob eleven(11, 0x80);
    // Nine bytes carry 63 bits, so the tenth has room for one more. There 0x01 is bit 63, the
    // largest value above, and 0x02 would be bit 64.
    const Case cases[] = {
        {"empty", {}, "unexpected end of blob"},
        {"cut varint", {0x80, 0x80}, "unexpected end of blob"},
        {"eleven bytes", eleven, "varint longer than 10 bytes"},
        {"bit 64",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
         "varint overflows 64 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Reader(c.bytes).varint();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), c.error);
    }

    const Blob three{1, 2, 3};
    EXPECT_EQ(Reader(three).f32().error().chain(), "unexpected end of blob");
    const Blob two{2};
    EXPECT_EQ(Reader(two).option().error().chain(), "invalid option byte 2");
    EXPECT_EQ(Reader(Blob{}).option().error().chain(), "unexpected end of blob");
    // Braces make a blob of one byte with the value 15, whereas eleven(11, 0x80) above is eleven
    // bytes. After the resize 15 id bytes do follow, so the refusal comes from the length itself
    // and not from missing data.
    Blob short_id{15};
    short_id.resize(16, 0xab);
    EXPECT_EQ(Reader(short_id).uuid().error().chain(), "invalid id length 15");
    Blob cut_id{16};
    cut_id.resize(16, 0xab);  // 15 of the 16 bytes
    EXPECT_EQ(Reader(cut_id).uuid().error().chain(), "unexpected end of blob");
}

TEST(CompactBlobTest, ValuesRoundTripBitForBit) {
    base::Uuid::Bytes raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xf0 + i);
    const base::Uuid id(raw);
    // NaN never equals itself and -0.0 equals 0.0, so a plain comparison could not prove these
    // two. The checks below look at the sign and the raw bits instead.
    const float nan_with_payload = std::bit_cast<float>(0x7fc00123U);
    Writer out;
    out.f32(1.0F).f32(-0.0F).f32(nan_with_payload).option(true).option(false).uuid(id);
    const Blob& bytes = out.bytes();
    // 1.0 is 0000803F little-endian; the id is its length 16, then its bytes.
    EXPECT_EQ((Blob(bytes.begin(), bytes.begin() + 4)), (Blob{0x00, 0x00, 0x80, 0x3f}));
    // Offset 14 is three floats of 4 bytes plus two option bytes of 1 byte.
    EXPECT_EQ(bytes[14], 0x10);
    EXPECT_EQ(bytes.size(), 4u * 3 + 2 + 1 + 16);

    // The blob holds no field names or types, so the reads must follow the order of the writes
    // exactly.
    Reader in(bytes);
    EXPECT_EQ(*in.f32(), 1.0F);
    EXPECT_TRUE(std::signbit(*in.f32()));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*in.f32()), 0x7fc00123U);
    EXPECT_TRUE(*in.option());
    EXPECT_FALSE(*in.option());
    EXPECT_EQ(*in.uuid(), id);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(CompactBlobTest, ACountFromABlobReservesAtMostOneMebibyte) {
    EXPECT_EQ(capped_reserve(10, 40), 10u);
    // The cap is in bytes: 1048576 / 40 gives room for 26214 elements. Ten elements need 400 bytes
    // and pass unchanged.
    EXPECT_EQ(capped_reserve(1'000'000, 40), (std::size_t{1} << 20) / 40);
    EXPECT_EQ(capped_reserve(std::numeric_limits<std::uint64_t>::max(), 1), std::size_t{1} << 20);
}

}  // namespace
}  // namespace tavo::query::compact
