// The catalog thumbnail reply: the image list buffer (read back, and compared with what the
// FlatBuffers compiler itself encodes for the schema), its content type, and the 404 that
// every failure to make thumbnails becomes.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/handlers/lrcat_thumbnail.hpp"
#include "engine/http/handlers.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/image_list_buffer.hpp"

namespace tavo::engine::handlers {
namespace {

using Images = std::vector<std::vector<std::uint8_t>>;
using operators::read_image_list_buffer;

// Views the body without copying it, so the string must outlive the span. Reply bodies are char
// and the reader wants bytes, hence the cast.
std::span<const std::uint8_t> bytes_of(const std::string& body) {
    return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

TEST(ImageListBuffer, EveryImageByteForByteInItsOrder) {
    // The last case mixes lengths 3, 0, 1 and 70000. The empty image must keep its place in the
    // list, the odd lengths need padding between the vectors, and 70000 is more than 16 bits can
    // count.
    const std::vector<Images> cases = {
        {},
        {{0xFF, 0xD8, 0xFF, 0xD9}},
        {{1, 2, 3}, {}, {9}, std::vector<std::uint8_t>(70000, 7)},
    };
    for (const auto& images : cases) {
        const auto reply = reply_lrcat_thumbnails(images);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
        const auto read = read_image_list_buffer(bytes_of(reply.body));
        ASSERT_TRUE(read.ok()) << read.error().chain();
        EXPECT_EQ(*read, images);
        // The root offset comes first and no file identifier follows it.
        ASSERT_GE(reply.body.size(), 8u);
        // The bytes are read as unsigned, since a signed char of 0x80 or more would spread its
        // sign over the higher bits. FlatBuffers stores offsets with the lowest byte first, and
        // the root table it points to lies on a 4-byte boundary inside the buffer.
        const auto* b = reinterpret_cast<const std::uint8_t*>(reply.body.data());
        const std::uint32_t root = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
        EXPECT_EQ(root % 4, 0u);
        EXPECT_LT(root, reply.body.size());
    }
}

TEST(ImageListBuffer, ReadsWhatTheSchemaCompilerEncodes) {
    // `flatc -b image_list_buffer.fbs` of {"images":[{"data":[255,216,255,217]}]}.
    const std::vector<std::uint8_t> flatc = {
        0x04, 0x00, 0x00, 0x00, 0xee, 0xff, 0xff, 0xff, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
        0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x08, 0x00, 0x04, 0x00, 0x06, 0x00,
        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xff, 0xd8, 0xff, 0xd9};
    // The round trip above would still pass if writer and reader shared a mistake. Bytes from the
    // schema compiler check the reader on its own.
    const auto read = read_image_list_buffer(flatc);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(*read, (Images{{0xFF, 0xD8, 0xFF, 0xD9}}));

    // The third buffer has a root offset of 0x7fffffff, far past its 8 bytes. Its length is passed
    // explicitly because the string would otherwise end at the first zero byte.
    for (const std::string& bad :
         {std::string(), std::string("not a buffer"), std::string("\xff\xff\xff\x7f\0\0\0\0", 8)}) {
        const auto refused = read_image_list_buffer(bytes_of(bad));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "Invalid image list buffer");
    }
}

TEST(LrcatThumbnailHandler, AFailureIsANotFoundOverItsCause) {
    // The request itself is well formed, so the missing operator in the context is what fails.
    const auto handler = get_lrcat_thumbnail();
    filters::EditContext context;  // no operator
    filters::LrcatThumbnailRequest request{
        base::parse_request_path("lrcat_path", "/a.lrcat").value(),
        {operators::edit::LrcatContainerId::folder(1)},
        {}};
    auto outcome = http::testing::run_sync(handler(context, request));
    ASSERT_FALSE(outcome.ok());
    // The errors are listed from the outside in: the general message first, then its cause. The
    // 404 belongs to the outer one.
    const auto reply = http::reply_jsonapi_result(std::move(outcome));
    EXPECT_EQ(reply.status, 404u);
    const auto doc = http::Json::parse(reply.body);
    ASSERT_EQ(doc["errors"].size(), 2u) << reply.body;
    EXPECT_EQ(doc["errors"][0]["detail"], "No suitable catalog thumbnails found") << reply.body;
    EXPECT_EQ(doc["errors"][1]["detail"], "the edit operator is not running") << reply.body;
}

}  // namespace
}  // namespace tavo::engine::handlers
