// The ingestion request document the front-end posts to start an import: which photos and
// files each ingestion takes, which documents are refused, and the handler's refusals
// before anything is started.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/file_resource.hpp"
#include "engine/handlers/ingest.hpp"
#include "engine/http/tests/run_sync.hpp"

namespace tavo::engine::handlers::ingest {
namespace {

using nlohmann::json;

// Builds ingestion requests as JSON:API documents and checks what `read_ingest_body` and the
// `ingest` handler make of them. The small builders give single resources, which the tests join
// under "data" and "included". Reading has two layers: the outer result tells whether the text is
// a document at all, and the `request` inside it holds the parsed ingestions or the reason they
// were refused. `read` joins the two layers for tests that care only about the request, while the
// handler test passes the whole body on, with the refusal still inside it.
const std::string kProject = "7a1c2f0e-0b7e-4d1c-9a3e-6f1d2c3b4a50";
// Serves twice as the wrong project: as an included one that the request does not name, and as the
// one a second ingestion names in conflict with the first.
const std::string kOtherProject = "0f4b2a9c-8d3e-4c1b-a2f0-1e2d3c4b5a69";

// The photo is written by the engine's own serializer, so these tests follow its field names; only
// the id and path are set here, and the rest keeps its defaults.
json asset(const base::Uuid& id, const std::string& path) {
    data::IngestAsset a;
    a.id = id;
    a.path = path;
    return data::ingest_asset_json(a).to_json();
}

// The link to the photo is `asset_id`, not the path or the place in the list. The file's own id is
// new on each call, so the tests tell files apart by path.
json file(const base::Uuid& asset_id, const std::string& path) {
    data::File f;
    f.id = base::Uuid::new_v4();
    f.asset_id = asset_id;
    f.path = path;
    f.file_type = data::FileType::JPEG;
    return data::file_resource(f).to_json();
}

// The order of `assets` becomes the order of the relationship, which is the order the parsed
// ingestion must keep. An empty vector still writes the relationship with an empty list; a test
// that wants it absent erases it afterwards.
json ingest_resource(const std::string& project, const std::vector<base::Uuid>& assets,
                     json attributes = json::object()) {
    // Made an array explicitly, because a default `json` is null and would stay null when `assets`
    // is empty. Null data is a refused document, while an empty list is one that reads.
    json ids = json::array();
    for (const auto& a : assets) ids.push_back({{"type", "asset"}, {"id", a.to_simple()}});
    json attrs = {{"source", "/media/card"}, {"copy_duplicates", false}, {"flatten", false}};
    // Given attributes win over the defaults: {"flatten", "yes"} replaces the false above, while
    // {"status", "Copying"} is simply added.
    attrs.update(attributes);
    return {{"type", "ingest"},
            {"id", base::Uuid::new_v4().to_hyphenated()},
            {"attributes", attrs},
            {"relationships",
             {{"project", {{"data", {{"type", "project"}, {"id", project}}}}},
              {"assets", {{"data", ids}}}}}};
}

using engine::ingest::IngestBody;
using engine::ingest::IngestRequest;
using engine::ingest::read_ingest_body;

// The deepest nesting the reader is told to accept; the last test goes past it with 200 nested
// arrays.
constexpr std::size_t kDepth = 128;

// For documents that must at least read as a body. A refusal expected through this function
// therefore has to come from the request: if the body itself failed, the EXPECT below would fail
// the test even though an error is returned.
base::Result<IngestRequest> read(const json& document) {
    // `dump` writes object members sorted by name, so "data" precedes "included" in this text
    // however the test listed them. Tests of member order have to join their text by hand.
    auto body = read_ingest_body(document.dump(), kDepth);
    EXPECT_TRUE(body.ok()) << document.dump();
    // EXPECT does not stop the function, so this return is what keeps the next line from reaching
    // into a failed result.
    if (!body.ok()) return std::move(body).error();
    return std::move(body->request);
}

TEST(IngestRequestDocument, EachIngestionTakesItsPhotosWithTheirFilesInOrder) {
    const auto a = base::Uuid::new_v4();
    const auto b = base::Uuid::new_v4();
    const auto c = base::Uuid::new_v4();
    // The first ingestion names b before a, while the included list has a before b, so the result
    // shows which of the two orders is followed. Photo a is also listed twice, with one of its
    // files ahead of both entries and one after them.
    const json doc = {
        {"data",
         {ingest_resource(kProject, {b, a}, {{"status", "Scanning"}, {"destination", ""}}),
          ingest_resource(kProject, {c})}},
        {"included",
         {// a file placed before its asset is still its file
          file(a, "/media/card/A.JPG"),
          asset(a, "/media/card/old"),
          asset(b, "/media/card/B"),
          asset(a, "/media/card/A"),
          file(a, "/media/card/A.xmp"),
          file(b, "/media/card/B.JPG"),
          asset(c, "/media/card/C"),
          // a file of a photo that was not picked is dropped
          file(base::Uuid::new_v4(), "/media/card/X.JPG"),
          {{"type", "project"},
           {"id", kOtherProject},
           {"attributes",
            {{"name", "Other"}, {"path", "/photos/other"}, {"generate_previews", false}}}},
          {{"type", "project"},
           {"id", kProject},
           {"attributes",
            {{"name", "Wedding"}, {"path", "/photos/wedding"}, {"generate_previews", false}}}},
          {{"type", "comment"}, {"id", "1"}}}}};
    auto request = read(doc);
    ASSERT_TRUE(request.ok()) << request.error().message();
    ASSERT_EQ(request->ingestions.size(), 2u);
    const auto& first = request->ingestions[0];
    EXPECT_EQ(first.ingestion.status, data::IngestStatus::Copying);  // "Scanning"
    EXPECT_EQ(first.ingestion.destination, std::nullopt);
    ASSERT_EQ(first.assets.size(), 2u);
    // The order is that of the relationship, {b, a}, not that of the included list.
    EXPECT_EQ(first.assets[0].asset.id, b);
    EXPECT_EQ(first.assets[1].asset.id, a);
    EXPECT_EQ(first.assets[1].asset.path, "/media/card/A");  // the later one replaced it
    // Replacing the photo's entry does not lose its files: A.JPG was read before either entry of
    // a, and A.xmp after the second.
    ASSERT_EQ(first.assets[1].files.size(), 2u);
    EXPECT_EQ(first.assets[1].files[0].path, "/media/card/A.JPG");
    EXPECT_EQ(first.assets[1].files[1].path, "/media/card/A.xmp");
    ASSERT_EQ(request->ingestions[1].assets.size(), 1u);
    // A photo without files stays in its ingestion with an empty list; it is not dropped.
    EXPECT_TRUE(request->ingestions[1].assets[0].files.empty());
    ASSERT_TRUE(request->project);
    // The project is chosen by the id the ingestions name. "Other" comes first in the list, so
    // taking the first project found would fail here.
    EXPECT_EQ(request->project->name, "Wedding");

    // Without an included project of its id, the project must already exist.
    const json bare = {{"data", ingest_resource(kProject, {a})},
                       {"included", json::array({asset(a, "/media/card/A")})}};
    // Here "data" is one resource instead of an array; both forms give a list of ingestions.
    auto without = read(bare);
    ASSERT_TRUE(without.ok()) << without.error().message();
    EXPECT_FALSE(without->project);
}

TEST(IngestRequestDocument, RefusedDocuments) {
    const auto a = base::Uuid::new_v4();
    const json included = json::array({asset(a, "/media/card/A")});
    json null_assets = ingest_resource(kProject, {a});
    // Null is not the same as absent: without the relationship the document reads with no photos,
    // but with null data it is refused.
    null_assets["relationships"]["assets"]["data"] = nullptr;
    json no_project = ingest_resource(kProject, {a});
    no_project["relationships"].erase("project");
    json wrong_type = ingest_resource(kProject, {a});
    wrong_type["type"] = "upload";
    // The order of the cases matters, since the first two are read again by index below for their
    // messages. In the first, the second ingestion names no photo, so the projects are the only
    // thing in conflict.
    const struct {
        const char* what;
        json document;
    } cases[] = {
        {"two projects",
         {{"data", {ingest_resource(kProject, {a}), ingest_resource(kOtherProject, {})}},
          {"included", included}}},
        {"assets of null data", {{"data", null_assets}, {"included", included}}},
        {"no project", {{"data", no_project}, {"included", included}}},
        {"another type", {{"data", wrong_type}, {"included", included}}},
        {"status by its served name",
         {{"data", ingest_resource(kProject, {a}, {{"status", "Copying"}})},
          {"included", included}}},
        {"a flag as text",
         {{"data", ingest_resource(kProject, {a}, {{"flatten", "yes"}})}, {"included", included}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(read(c.document).ok()) << c.what;

    auto mixed = read(cases[0].document);
    EXPECT_EQ(
        mixed.error().message(),
        "The ingestions of one request name different projects (the first names " + kProject + ")");
    // The message has to name the relationship at fault, not only say that the document is bad.
    EXPECT_NE(read(cases[1].document).error().message().find("\"assets\""), std::string::npos);
}

// A document whose ingestions name photos it does not carry (an id that is no UUID, one not
// included, one named twice) or that holds no ingestion at all fails as a document; an
// ingestion that names no photo reads, and the handler refuses it below.
TEST(IngestRequestDocument, AssetsThatCannotBeResolvedFailTheDocument) {
    const auto a = base::Uuid::new_v4();
    const auto b = base::Uuid::new_v4();
    const json included = json::array({asset(a, "/media/card/A"), asset(b, "/media/card/B")});
    // A good id comes before the bad one, so this shows that one unreadable id fails the whole
    // document and is not skipped.
    json bad_id = ingest_resource(kProject, {b});
    bad_id["relationships"]["assets"]["data"].push_back({{"type", "asset"}, {"id", "nope"}});
    json no_assets = ingest_resource(kProject, {});
    no_assets["relationships"].erase("assets");
    const struct {
        const char* what;
        json document;
        bool reads;
    } cases[] = {
        {"no data", {{"included", included}}, false},
        {"null data", {{"data", nullptr}, {"included", included}}, false},
        {"an empty array", {{"data", json::array()}, {"included", included}}, false},
        {"three ids, one not included",
         {{"data", ingest_resource(kProject, {a, base::Uuid::new_v4(), b})},
          {"included", included}},
         false},
        {"an asset id that is not a UUID", {{"data", bad_id}, {"included", included}}, false},
        {"one id twice",
         {{"data", ingest_resource(kProject, {a, a})}, {"included", included}},
         false},
        {"no relationship", {{"data", no_assets}, {"included", included}}, true},
        {"an empty list", {{"data", ingest_resource(kProject, {})}, {"included", included}}, true},
    };
    // In the three-id case the first and last photos are included and only the middle one is
    // missing; the request is still refused, not shortened to two photos.
    for (const auto& c : cases) {
        auto request = read(c.document);
        EXPECT_EQ(request.ok(), c.reads) << c.what;
        if (request.ok()) {
            ASSERT_EQ(request->ingestions.size(), 1u) << c.what;
            // The ingestion is kept with its empty list, which is what lets the handler refuse it
            // later with a message of its own.
            EXPECT_TRUE(request->ingestions[0].assets.empty()) << c.what;
        }
    }
    // One photo named by two ingestions would go two ways, or leave the second without its
    // other photos: that request means nothing clear and is refused.
    const json twice{{"data", {ingest_resource(kProject, {a}), ingest_resource(kProject, {a, b})}},
                     {"included", included}};
    const auto refused = read(twice);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("is named by the ingestions"), std::string::npos)
        << refused.error().message();
}

// The new project's folder is made where the request says, so its path passes the same
// check as the card's and the photos' paths, and a bad one answers 400 naming the member.
TEST(IngestRequestDocument, TheNewProjectsPathIsCheckedAsItStands) {
    const auto a = base::Uuid::new_v4();
    // One relative path and one absolute path with a ".." component. The second could be resolved
    // to "/home/Wedding", but it is refused as written.
    for (const auto* path : {"Wedding", "/home/me/../Wedding"}) {
        const json project{{"type", "project"},
                           {"id", kProject},
                           {"attributes", {{"name", "Wedding"}, {"path", path}}}};
        const json document{{"data", ingest_resource(kProject, {a})},
                            {"included", json::array({asset(a, "/media/card/A"), project})}};
        auto request = read(document);
        ASSERT_FALSE(request.ok()) << path;
        EXPECT_EQ(request.error().status(), 400) << path;
        // The index is the place in the included list, counted from zero: the photo is 0 and the
        // project is 1.
        EXPECT_NE(request.error().message().find("`included[1].attributes.path`"),
                  std::string::npos)
            << request.error().message();
    }
}

// The handler refuses what names no photo, or does not read, before it starts anything.
TEST(IngestRequestDocument, TheHandlerRefusesBeforeStarting) {
    const auto a = base::Uuid::new_v4();
    json no_assets = ingest_resource(kProject, {});
    no_assets["relationships"].erase("assets");
    json unread = ingest_resource(kProject, {a});
    unread["type"] = "upload";
    // The titles fall into two groups. The first two documents read but name no photo; the other
    // three fail to read, and the handler answers them with one general title in place of the
    // reader's own message.
    const struct {
        const char* what;
        json document;
        const char* title;
    } cases[] = {
        {"no relationship",
         {{"data", no_assets}},
         "Expected ingestion request to contain a list of files to be ingested"},
        {"empty lists",
         {{"data", {ingest_resource(kProject, {}), ingest_resource(kProject, {})}}},
         "Expected ingestion request to contain a list of files to be ingested"},
        {"no ingestion", {{"data", json::array()}}, "Failed to parse ingest request from json"},
        {"photos that are not included",
         {{"data", ingest_resource(kProject, {a})}},
         "Failed to parse ingest request from json"},
        {"an unread document", {{"data", unread}}, "Failed to parse ingest request from json"},
    };
    const filters::IngestContext context;  // never reached: nothing is started
    for (const auto& c : cases) {
        auto body = read_ingest_body(c.document.dump(), kDepth);
        // Holds even for the documents that do not read: their error travels inside the body, and
        // it is the handler that turns it into the answer.
        ASSERT_TRUE(body.ok());
        auto result = http::testing::run_sync(ingest(context, std::move(*body), {}));
        ASSERT_FALSE(result.ok()) << c.what;
        // The handler's error wraps another one, and the inner one carries the status and the
        // message.
        EXPECT_EQ(result.error().error().status(), 400) << c.what;
        EXPECT_EQ(result.error().error().message(), c.title) << c.what;
    }
}

// The body is read as it streams, so the document's members may come in any order and the
// request is the same; what is no JSON:API document at all fails the body itself, before
// any request is looked for, as every route's body does.
TEST(IngestRequestDocument, TheBodyReadsInAnyMemberOrderAndRefusesWhatIsNoDocument) {
    const auto a = base::Uuid::new_v4();
    // Dumped once, so the same ingestion with the same ids appears in each arrangement below.
    const std::string ingestion = ingest_resource(kProject, {a}).dump();
    const std::string included =
        json::array({file(a, "/media/card/A.JPG"), asset(a, "/media/card/A")}).dump();
    // The three texts have data first as a single resource, data last as an array, and data
    // between other members. In the last two the photos arrive before the ingestion that names
    // them.
    for (const auto& text : {"{\"data\":" + ingestion + ",\"included\":" + included + "}",
                             "{\"included\":" + included + ",\"data\":[" + ingestion + "]}",
                             "{\"meta\":{},\"included\":" + included + ",\"data\":" + ingestion +
                                 ",\"jsonapi\":{\"version\":\"1.0\"}}"}) {
        auto body = read_ingest_body(text, kDepth);
        ASSERT_TRUE(body.ok()) << text;
        ASSERT_TRUE(body->request.ok()) << body->request.error().message();
        ASSERT_EQ(body->request->ingestions.size(), 1u);
        const auto& assets = body->request->ingestions[0].assets;
        ASSERT_EQ(assets.size(), 1u);
        EXPECT_EQ(assets[0].asset.path, "/media/card/A");
        ASSERT_EQ(assets[0].files.size(), 1u);
        EXPECT_EQ(assets[0].files[0].path, "/media/card/A.JPG");
    }

    // The brackets balance, so this is well-formed JSON, but its 200 levels exceed the limit of
    // 128.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // These fail the outer result, unlike an empty "data" array, which passes as a body and fails
    // only as a request. The first two entries are made `std::string` by hand because a braced
    // list in a range `for` needs one common type.
    for (const std::string& text : {
             std::string("[]"),
             std::string("{\"data\":") + ingestion + ",\"included\":" + included,
             "{\"data\":" + ingestion + ",\"data\":" + ingestion + "}",
             "{\"data\":[" + ingestion + ",7]}",
             "{\"data\":" + ingestion + ",\"included\":[{\"type\":\"file\"}]}",
             "{\"data\":" + ingestion + ",\"included\":{}}",
             "{\"data\":" + ingestion + ",\"included\":[" + deep + "]}",
             "{\"data\":" + ingestion + ",\"links\":[]}",
             "{\"data\":" + ingestion + ",\"jsonapi\":{\"version\":1}}",
             // a member named twice inside one listed photo
             "{\"data\":" + ingestion +
                 ",\"included\":[{\"type\":\"asset\",\"id\":\"1\",\"id\":\"2\"}]}",
         }) {
        EXPECT_FALSE(read_ingest_body(text, kDepth).ok()) << text.substr(0, 120);
    }

    // A bad path of an ingestion is named before one of a listed photo, wherever each lies.
    json bad_source = ingest_resource(kProject, {a}, {{"source", "/media/../card"}});
    // The bad photo is second in the list and no ingestion names it, yet its path is still
    // checked.
    const std::string bad_photo =
        json::array({asset(a, "/media/card/A"), asset(base::Uuid::new_v4(), "/media/../B")}).dump();
    // In the first text the photo's bad path is met before the ingestion has been read, so its
    // error has to wait until the ingestion's own paths are known.
    for (const auto& text :
         {"{\"included\":" + bad_photo + ",\"data\":" + bad_source.dump() + "}",
          "{\"data\":" + bad_source.dump() + ",\"included\":" + bad_photo + "}"}) {
        auto body = read_ingest_body(text, kDepth);
        ASSERT_TRUE(body.ok());
        ASSERT_FALSE(body->request.ok());
        EXPECT_EQ(body->request.error().status(), 400);
        // No index appears in the name because "data" is a single resource here.
        EXPECT_NE(body->request.error().message().find("`data.attributes.source`"),
                  std::string::npos)
            << body->request.error().message();
    }
    // With a good source the photo's error does come out, so it was only ranked behind the
    // ingestion's and not lost.
    auto photo_only =
        read_ingest_body("{\"data\":" + ingestion + ",\"included\":" + bad_photo + "}", kDepth);
    ASSERT_TRUE(photo_only.ok());
    ASSERT_FALSE(photo_only->request.ok());
    EXPECT_NE(photo_only->request.error().message().find("`included[1].attributes.path`"),
              std::string::npos)
        << photo_only->request.error().message();
}

}  // namespace
}  // namespace tavo::engine::handlers::ingest
