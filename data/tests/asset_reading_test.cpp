/*
 * Checks how JSON:API resources are read into assets and their files, by building JSON text,
 * parsing it with `testing::resource` and comparing the record or the ResourceError that comes
 * back. Two helpers splice raw JSON fragments into a resource, so a case can send a wrong type, a
 * null or a missing member as easily as a good value. The table tests separate input that is
 * ignored from input that fails the read. The last test joins both readers through
 * `Asset::from_document`, where a file that can't be read is skipped but a bad asset is an error.
 */
#include "data/asset_reading.hpp"

#include <gtest/gtest.h>

#include "data/jsonapi_resource.hpp"
#include "test_support.hpp"

namespace tavo::data {
namespace {

using testing::at;
using testing::uuid;

// The quotes are part of the value, because `asset_resource` splices the id in as raw JSON. It is
// the same UUID as testing::kIdA, which the tests compare against.
constexpr const char* kId = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")";

// `attributes` is the inside of a JSON object without its braces, and `id` is a complete JSON
// value with its own quotes. `type` is the exception: its quotes are added here.
std::string asset_resource(const std::string& attributes, const std::string& type = "asset",
                           const std::string& id = kId) {
    return R"({"type":")" + type + R"(","id":)" + id + R"(,"attributes":{)" + attributes + "}}";
}

// The failure bit reads the same whether the status was written as its bits or, by older
// writers, as a negative number.
TEST(ParseAssetAttributesTest, AFailedStatusReadsInBothForms) {
    // Both numbers have the same low 32 bits, 0x80000007: 2147483655 is 2^31 + 7, and -2147483641
    // is -2^31 + 7.
    for (const char* status : {"2147483655", "-2147483641"}) {
        SCOPED_TRACE(status);
        const auto asset = parse_asset_attributes(testing::resource(
            asset_resource(std::string(R"("status":)") + status + R"(,"path":"/card/IMG_1")")));
        ASSERT_TRUE(asset.ok()) << asset.error().message();
        EXPECT_EQ(asset->status, AssetStatus::COMPLETED_WITH_ERROR);
    }
}

// One resource carries all the attributes, and the whole record is compared, so a member that is
// read wrongly or not at all shows up. The extra "unknown" member must not fail the read, the
// rotation is sent as the code 8 and comes back as CW270, and `tagged` is sent as false to tell a
// value that was read from an absent one.
TEST(ParseAssetAttributesTest, ReadsEveryAttribute) {
    const auto asset = parse_asset_attributes(testing::resource(asset_resource(
        R"("status":-2147483641,"path":"/card/IMG_1","capture_time":"2024-06-01T14:03:22",)"
        R"("color":"blue","rating":5,"rotation":8,"tagged":false,"hide":true,"model":"M",)"
        R"("serial":"S","lens":"L","unknown":1)")));
    ASSERT_TRUE(asset.ok()) << asset.error().message();
    IngestAsset expected;
    expected.id = uuid(testing::kIdA);
    expected.status = AssetStatus::COMPLETED_WITH_ERROR;
    expected.path = "/card/IMG_1";
    expected.capture_time = at("2024-06-01T14:03:22");
    expected.color = "blue";
    expected.rating = 5;
    expected.rotation = Rotation::CW270;
    expected.tagged = false;
    expected.hide = true;
    expected.model = "M";
    expected.serial = "S";
    expected.lens = "L";
    EXPECT_EQ(*asset, expected);
}

// A status or optional attribute that can't be used leaves its default and does not fail the read.
// The path is given in each case because its absence would be an error.
TEST(ParseAssetAttributesTest, UnusableOptionalValuesAreIgnored) {
    struct Case {
        const char* attributes;
        std::uint32_t status;
    };
    // Status must be a JSON integer, so 1.0, "7" and null all read as 0. A wide integer is cut to
    // its low 32 bits: 4294967297 is 2^32 + 1 and reads as 1. The result must still be an accepted
    // status: 7 is kept, while 33 reads as 0, and so do -1 and 18446744073709551615, whose low 32
    // bits are all ones. In the combined case, a capture_time that is a number is ignored, whereas
    // a string that doesn't parse is an error, as the Failures test shows.
    for (const Case& c : {
             Case{R"("path":"/p")", 0},
             Case{R"("path":"/p","status":7)", 7},
             Case{R"("path":"/p","status":33)", 0},
             Case{R"("path":"/p","status":1.0)", 0},
             Case{R"("path":"/p","status":"7")", 0},
             Case{R"("path":"/p","status":null)", 0},
             Case{R"("path":"/p","status":-1)", 0},
             Case{R"("path":"/p","status":4294967297)", 1},
             Case{R"("path":"/p","status":18446744073709551615)", 0},
             Case{R"("path":"/p","rotation":9,"rating":4.5,"capture_time":20240601,)"
                  R"("color":1,"tagged":"yes","hide":null,"model":false,"serial":[],"lens":{})",
                  0},
             Case{R"("path":"/p","rotation":0,"rating":"5")", 0},
         }) {
        const auto asset = parse_asset_attributes(testing::resource(asset_resource(c.attributes)));
        ASSERT_TRUE(asset.ok()) << c.attributes << ": " << asset.error().message();
        EXPECT_EQ(asset->status.bits(), c.status) << c.attributes;
        // Nine members share one assertion, so a failure prints the attributes sent but not which
        // member was set.
        EXPECT_FALSE(asset->rotation || asset->rating || asset->capture_time || asset->color ||
                     asset->tagged || asset->hide || asset->model || asset->serial || asset->lens)
            << c.attributes;
    }
    // A rating keeps its low 32 bits.
    const auto big = parse_asset_attributes(
        testing::resource(asset_resource(R"("path":"/p","rating":4294967298)")));
    // 4294967298 is 2^32 + 2, which leaves 2.
    EXPECT_EQ(big->rating, 2);
}

// Compares the message text, so a change of wording in ResourceError or in the path check shows up
// here.
TEST(ParseAssetAttributesTest, Failures) {
    struct Case {
        std::string resource;
        const char* message;
    };
    for (const Case& c : {
             Case{asset_resource(R"("path":"/p")", "assets"),
                  "Resource has invalid type, should be \"asset\""},
             Case{asset_resource(R"("path":"/p")", "file"),
                  "Resource has invalid type, should be \"asset\""},
             Case{asset_resource(R"("path":"/p")", "asset", R"("not-a-uuid")"),
                  "Failed to parse id as UUID"},
             Case{asset_resource(R"("path":"/p")", "asset", R"("")"), "Failed to parse id as UUID"},
             Case{asset_resource(R"("status":1)"), "Resource has no 'path' attribute"},
             Case{asset_resource(R"("path":null)"), "'path' attribute is not a valid value"},
             Case{asset_resource(R"("path":7)"), "'path' attribute is not a valid value"},
             Case{asset_resource(R"("path":"relative/p")"), "`path` is not an absolute path"},
             Case{asset_resource(R"("path":"/a/../b")"), "`path` has a \".\" or \"..\" component"},
             Case{asset_resource(R"("path":"/a//b")"),
                  "`path` has a doubled or trailing separator"},
             Case{asset_resource(R"("path":"/a/\u202eb")"),
                  "`path` contains a control or invisible character"},
             Case{asset_resource(R"("path":"/p","capture_time":"2024-06-01T14:03:22Z")"),
                  "'capture_time' attribute is not a valid value"},
             Case{asset_resource(R"("path":"/p","capture_time":"2024-06-01 14:03:22")"),
                  "'capture_time' attribute is not a valid value"},
             Case{asset_resource(R"("path":"/p","capture_time":"2024-06-01T14:03:22.5")"),
                  "'capture_time' attribute is not a valid value"},
             Case{asset_resource(R"("path":"/p","capture_time":"")"),
                  "'capture_time' attribute is not a valid value"},
         }) {
        const auto asset = parse_asset_attributes(testing::resource(c.resource));
        ASSERT_FALSE(asset.ok()) << c.resource;
        EXPECT_EQ(asset.error().message(), c.message) << c.resource;
    }
    // The type is checked before the id.
    const auto both = parse_asset_attributes(
        testing::resource(asset_resource(R"("path":"/p")", "file", R"("x")")));
    // The resource has a wrong type and a bad id, so the error returned tells which check ran
    // first.
    EXPECT_EQ(both.error(), ResourceError::invalid_type("asset"));
}

// A path is taken as sent or refused: tidying "//card/./DCIM//IMG_1/" into another path
// would act on a file the client never named.
TEST(ParseAssetAttributesTest, OnlyPlainPathsAreTaken) {
    const auto plain =
        parse_asset_attributes(testing::resource(asset_resource(R"("path":"/card/DCIM/IMG_1")")));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->path, "/card/DCIM/IMG_1");
    // This path has doubled separators, a "." component and a trailing separator at once. Just the
    // kind is compared, which leaves open which of these reasons is reported.
    const auto tidied = parse_asset_attributes(
        testing::resource(asset_resource(R"("path":"//card/./DCIM//IMG_1/")")));
    ASSERT_FALSE(tidied.ok());
    EXPECT_EQ(tidied.error().kind(), ResourceError::Kind::InvalidPath);
}

// `relationships` is a complete JSON object, or an empty string to leave the member out. That
// makes "" and "{}" different inputs: no relationships at all, and relationships that name
// nothing. The id is written without hyphens and must still read as testing::kIdB.
std::string file_resource(const std::string& attributes, const std::string& relationships,
                          const std::string& type = "file") {
    return R"({"type":")" + type + R"(","id":"11111111222243338444555555555555","attributes":{)" +
           attributes + "}" + (relationships.empty() ? "" : ",\"relationships\":" + relationships) +
           "}";
}

// The relationship a valid file needs; its id is the UUID of testing::kIdA, so `asset_id` is
// compared with that.
constexpr const char* kAssetRel =
    R"({"asset":{"data":{"type":"asset","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}})";

// `styled` records just whether a style id was read, since one case sends a real UUID and others
// send text or a number that must be ignored.
TEST(ParseAssetFileAttributesTest, ReadsEveryAttribute) {
    struct Case {
        const char* attributes;
        FileType type;
        std::optional<base::Timestamp> modified;
        bool styled;
    };
    // `modified` accepts a trailing "Z" or no zone, and both forms give the same timestamp, unlike
    // an asset's capture_time, which refuses the "Z". A `modified` that is a number or null is
    // ignored, and so is a style_id that is not a UUID.
    for (const Case& c : {
             Case{R"("path":"/p/a.CR3","type":"RAW")", FileType::RAW, std::nullopt, false},
             Case{R"("path":"/p/a.JPG","type":"JPEG","modified":"2024-06-01T14:03:22Z",)"
                  R"("style_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","hash":"ff")",
                  FileType::JPEG, at("2024-06-01T14:03:22"), true},
             Case{R"("path":"/p/a.xmp","type":"Sidecar","modified":"2024-06-01T14:03:22",)"
                  R"("style_id":"not a uuid")",
                  FileType::Sidecar, at("2024-06-01T14:03:22"), false},
             Case{R"("path":"/p/a.HEIC","type":"HEIF","modified":12,"style_id":5)", FileType::HEIF,
                  std::nullopt, false},
             Case{R"("path":"/p/a","type":"Unknown","modified":null,"style_id":null)",
                  FileType::Unknown, std::nullopt, false},
         }) {
        const auto file =
            parse_asset_file_attributes(testing::resource(file_resource(c.attributes, kAssetRel)));
        ASSERT_TRUE(file.ok()) << c.attributes << ": " << file.error().message();
        EXPECT_EQ(file->id, uuid(testing::kIdB));
        EXPECT_EQ(file->asset_id, uuid(testing::kIdA));
        EXPECT_EQ(file->file_type, c.type);
        EXPECT_EQ(file->modified, c.modified) << c.attributes;
        EXPECT_EQ(file->style_id.has_value(), c.styled) << c.attributes;
        // Holds for the JPEG case too, which sends a hash of "ff": the value is dropped and the
        // read still succeeds.
        EXPECT_FALSE(file->hash.has_value());
    }
}

// Compares whole ResourceError values, so the kind, the name and, for a refused path, the reason
// must all match.
TEST(ParseAssetFileAttributesTest, Failures) {
    const std::string ok_attrs = R"("path":"/p/a.JPG","type":"JPEG")";
    struct Case {
        std::string resource;
        ResourceError error;
    };
    // The id "1234" case has no relationships either, so a bad id is reported ahead of a missing
    // relationship. File types match by exact case: "jpeg" is refused where "JPEG" reads.
    // `modified` refuses a bare date and also "+00:00", though "Z" is accepted. The asset
    // relationship counts as missing when its data is absent, null or an array, even an array
    // holding one good reference. It counts as invalid when data is a single object with another
    // type or an id that doesn't parse.
    for (
        const Case& c : {
            Case{file_resource(ok_attrs, kAssetRel, "files"), ResourceError::invalid_type("file")},
            Case{R"({"type":"file","id":"1234","attributes":{"path":"/p","type":"RAW"}})",
                 ResourceError::invalid_id()},
            Case{file_resource(R"("type":"RAW")", kAssetRel),
                 ResourceError::missing_attribute("path")},
            Case{file_resource(R"("path":null,"type":"RAW")", kAssetRel),
                 ResourceError::invalid_attribute("path")},
            Case{file_resource(R"("path":"p/a.JPG","type":"RAW")", kAssetRel),
                 ResourceError::invalid_path("path", "`path` is not an absolute path")},
            Case{file_resource(R"("path":"/p/../a.JPG","type":"RAW")", kAssetRel),
                 ResourceError::invalid_path("path", "`path` has a \".\" or \"..\" component")},
            Case{file_resource(R"("path":"/p")", kAssetRel),
                 ResourceError::missing_attribute("type")},
            Case{file_resource(R"("path":"/p","type":"jpeg")", kAssetRel),
                 ResourceError::invalid_attribute("type")},
            Case{file_resource(R"("path":"/p","type":2)", kAssetRel),
                 ResourceError::invalid_attribute("type")},
            Case{file_resource(R"("path":"/p","type":null)", kAssetRel),
                 ResourceError::invalid_attribute("type")},
            Case{file_resource(ok_attrs + R"(,"modified":"2024-06-01")", kAssetRel),
                 ResourceError::invalid_attribute("modified")},
            Case{file_resource(ok_attrs + R"(,"modified":"2024-06-01T14:03:22+00:00")", kAssetRel),
                 ResourceError::invalid_attribute("modified")},
            Case{file_resource(ok_attrs, ""), ResourceError::missing_relationship("asset")},
            Case{file_resource(ok_attrs, "{}"), ResourceError::missing_relationship("asset")},
            Case{file_resource(ok_attrs, R"({"project":{"data":{"type":"asset","id":"x"}}})"),
                 ResourceError::missing_relationship("asset")},
            Case{file_resource(ok_attrs, R"({"asset":{"data":null}})"),
                 ResourceError::missing_relationship("asset")},
            Case{file_resource(ok_attrs, R"({"asset":{}})"),
                 ResourceError::missing_relationship("asset")},
            Case{
                file_resource(
                    ok_attrs,
                    R"({"asset":{"data":[{"type":"asset","id":"67e5504410b1426f9247bb680e5fe0c8"}]}})"),
                ResourceError::missing_relationship("asset")},
            Case{
                file_resource(
                    ok_attrs,
                    R"({"asset":{"data":{"type":"project","id":"67e5504410b1426f9247bb680e5fe0c8"}}})"),
                ResourceError::invalid_relationship("asset")},
            Case{file_resource(ok_attrs, R"({"asset":{"data":{"type":"asset","id":"zz"}}})"),
                 ResourceError::invalid_relationship("asset")},
        }) {
        const auto file = parse_asset_file_attributes(testing::resource(c.resource));
        ASSERT_FALSE(file.ok()) << c.resource;
        EXPECT_EQ(file.error(), c.error) << c.resource << " gave " << file.error().message();
    }
    // The table above compares values, not text, so the wording for an invalid relationship is
    // checked separately.
    EXPECT_EQ(ResourceError::invalid_relationship("asset").message(),
              "Resource 'asset' relationship is not valid");
}

// Files are matched to the asset by their `asset` relationship, not by path or position in the
// list.
TEST(AssetFromDocumentTest, AttachesTheIncludedFilesThatNameTheAsset) {
    const Resource asset = testing::resource(asset_resource(
        R"("status":0,"path":"/card/IMG_1","capture_time":"2024-06-01T14:03:22","rating":3)"));
    // Builds a file resource whose type attribute is JPEG whatever the path's extension; the .xmp
    // entry below is still accepted.
    const auto file = [](std::string_view id, std::string_view asset_id, const char* path) {
        return testing::resource(R"({"type":"file","id":")" + std::string(id) +
                                 R"(","attributes":{"path":")" + path +
                                 R"(","type":"JPEG"},"relationships":{"asset":{"data":)" +
                                 R"({"type":"asset","id":")" + std::string(asset_id) + R"("}}}})");
    };
    // Five resources go in and two come out. The .xmp file names the asset by its UUID without
    // hyphens while the asset's own id has them, so the ids must be compared as UUIDs, not as
    // text. In the last entry the relationship is good but the type "raw" is not "RAW", and that
    // costs the group this one file, not the whole read.
    const std::vector<Resource> included = {
        file(testing::kIdB, testing::kIdA, "/card/IMG_1.JPG"),
        // Another photo's file, then something that is not a file at all.
        file(testing::kIdC, testing::kIdD, "/card/IMG_2.JPG"),
        testing::resource(R"({"type":"project","id":"p"})"),
        file(testing::kIdD, "67e5504410b1426f9247bb680e5fe0c8", "/card/IMG_1.xmp"),
        // A file of this photo whose type does not read is skipped too.
        testing::resource(std::string(R"({"type":"file","id":")") + std::string(testing::kIdC) +
                          R"(","attributes":{"path":"/card/IMG_1.CR3","type":"raw"},)"
                          R"("relationships":{"asset":{"data":{"type":"asset","id":)" +
                          kId + "}}}}"),
    };
    const auto group = Asset::from_document(asset, &included);
    ASSERT_TRUE(group.ok()) << group.error().message();
    EXPECT_EQ(group->asset.id, uuid(testing::kIdA));
    EXPECT_EQ(group->asset.path, "/card/IMG_1");
    EXPECT_EQ(group->asset.capture_time, at("2024-06-01T14:03:22"));
    EXPECT_EQ(group->asset.rating, 3);
    // The document names no project for the asset, so the id stays nil.
    EXPECT_TRUE(group->asset.project_id.is_nil());
    // An ASSERT, because the lines below index into the list. The kept files stay in the order in
    // which they were included.
    ASSERT_EQ(group->files.size(), 2u);
    EXPECT_EQ(group->files[0].path, "/card/IMG_1.JPG");
    EXPECT_EQ(group->files[1].path, "/card/IMG_1.xmp");

    // A null list is accepted and gives a group without files.
    const auto bare = Asset::from_document(asset, nullptr);
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare->files.empty());

    // A failure in the asset itself is returned as the error of the whole read, even though the
    // included files are the same as before.
    const auto wrong = Asset::from_document(
        testing::resource(asset_resource(R"("path":"/a")", "file")), &included);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), ResourceError::invalid_type("asset"));
}

}  // namespace
}  // namespace tavo::data
