/*
 * Checks both directions of the JSON:API document code: text parsed into typed resources, and
 * documents written back as compact text. A table of bodies first fixes what the parser accepts,
 * including the nesting limit. Further tests then look inside a parsed document, where optionals
 * and variants keep absent, null, single and list data apart. The writing tests compare whole
 * strings, so member order and left-out members count as part of the result.
 */
#include <gtest/gtest.h>

#include "engine/http/jsonapi.hpp"

namespace tavo::engine::http {
namespace {

// Builds a body nested exactly the given number of levels deep. The document and the meta object
// take two of them, so nested(128) holds 126 arrays and nested(4) gives {"meta":{"deep":[[]]}}.
// Levels must be at least 3: with 2 the deep member would have no value, and a smaller number
// would turn into a huge size in the cast.
std::string nested(int levels) {
    // The document object is the first level; the rest are arrays inside "meta".
    std::string inner(static_cast<std::size_t>(levels - 2), '[');
    inner += std::string(static_cast<std::size_t>(levels - 2), ']');
    return R"({"meta":{"deep":)" + inner + "}}";
}

struct BodyCase {
    std::string name;
    std::string body;
    bool accepted;
};

// Unknown members are tolerated, but a repeated member is refused at the top level, in a resource
// and among attributes alike. Data may be missing or null, while each resource given needs both
// type and id. The last two cases pin the depth limit from both sides, 128 in and 129 out.
TEST(JsonApiBody, AcceptsDocumentsAndRejectsEverythingElse) {
    const std::vector<BodyCase> cases = {
        {"empty body", "", false},
        {"only whitespace", "  \n", false},
        {"missing id", R"({"data":{"type":"projects","attributes":{"name":"x"}}})", false},
        {"missing type", R"({"data":{"id":"1"}})", false},
        {"id not a string", R"({"data":{"type":"projects","id":1}})", false},
        {"missing id in included", R"({"data":null,"included":[{"type":"a"}]})", false},
        {"missing id in an array", R"({"data":[{"type":"a","id":"1"},{"type":"a"}]})", false},
        {"null data", R"({"data":null})", true},
        {"empty object", "{}", true},
        {"unknown members ignored", R"({"data":[],"meta":{"k":1},"extra":true})", true},
        {"unknown resource members ignored", R"({"data":{"type":"a","id":"1","x":[1,2]}})", true},
        {"trailing second value", R"({"data":null} {})", false},
        {"trailing text", R"({"data":null}x)", false},
        {"trailing whitespace", "{\"data\":null} \r\n\t ", true},
        {"duplicate top-level member", R"({"data":null,"data":null})", false},
        {"duplicate resource member", R"({"data":{"type":"a","id":"1","id":"2"}})", false},
        {"duplicate attribute", R"({"data":{"type":"a","id":"1","attributes":{"k":1,"k":2}}})",
         false},
        {"malformed JSON", R"({"data":)", false},
        {"not an object", "[]", false},
        {"meta not an object", R"({"meta":[1]})", false},
        {"attributes not an object", R"({"data":{"type":"a","id":"1","attributes":3}})", false},
        {"relationship to one",
         R"({"data":{"type":"a","id":"1","relationships":{"asset":{"data":{"type":"asset","id":"2"}}}}})",
         true},
        {"relationship identifier without id",
         R"({"data":{"type":"a","id":"1","relationships":{"asset":{"data":{"type":"asset"}}}}})",
         false},
        {"jsonapi version", R"({"jsonapi":{"version":"1.0","meta":{}}})", true},
        {"jsonapi version not a string", R"({"jsonapi":{"version":1}})", false},
        {"128 levels", nested(128), true},
        {"129 levels", nested(129), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = parse_jsonapi_document(c.body);
        // The message is read only after a failed parse, since a parsed document carries no error.
        EXPECT_EQ(doc.ok(), c.accepted) << (doc.ok() ? "" : doc.error().message());
    }
}

TEST(JsonApiBody, ReadsResourcesRelationshipsAndMembers) {
    const auto doc = parse_jsonapi_document(
        R"({"data":{"type":"projects","id":"p1","attributes":{"name":"Wedding","n":null},)"
        R"("relationships":{"cover":{"data":{"type":"asset","id":"a1"}},)"
        R"("faces":{"data":[{"type":"face","id":"f1"},{"type":"face","id":"f2"}]},"none":{"data":null}}},)"
        R"("included":[{"type":"asset","id":"a1"}],"meta":{"k":1},"links":{"self":"/x"}})");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // std::get throws if data holds another alternative, so this line also checks that an object
    // under data became a single resource and not a list.
    const auto& r = std::get<Resource>(doc->data);
    EXPECT_EQ(r.type, "projects");
    EXPECT_EQ(r.id, "p1");
    ASSERT_NE(r.attribute("name"), nullptr);
    EXPECT_EQ(*r.attribute("name"), "Wedding");
    // An attribute set to null and one that is missing differ: the first gives a pointer to a null
    // value, the second a null pointer. The assertion has to come before the pointer is followed.
    ASSERT_NE(r.attribute("n"), nullptr);
    EXPECT_TRUE(r.attribute("n")->is_null());
    EXPECT_EQ(r.attribute("missing"), nullptr);
    EXPECT_EQ(std::get<ResourceIdentifier>(r.relationships.at("cover").data),
              (ResourceIdentifier{"asset", "a1"}));
    EXPECT_EQ(std::get<std::vector<ResourceIdentifier>>(r.relationships.at("faces").data).size(),
              2u);
    // A relationship with null data stays in the map and holds the first alternative of the
    // variant, so it is still told apart from one that was not sent.
    EXPECT_EQ(r.relationships.at("none").data.index(), 0u);
    ASSERT_TRUE(doc->included.has_value());
    EXPECT_EQ(doc->included->size(), 1u);
    EXPECT_EQ((*doc->meta)["k"], 1);

    const auto empty = parse_jsonapi_document(R"({"data":null})");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_data());
    const auto bare = parse_jsonapi_document(R"({"data":{"type":"a","id":"1"}})");
    ASSERT_TRUE(bare.ok());
    // A resource sent without attributes gets an empty object, not a null value.
    EXPECT_TRUE(std::get<Resource>(bare->data).attributes.is_object());
    EXPECT_TRUE(std::get<Resource>(bare->data).attributes.empty());
}

// The members are set below in nearly the reverse of the expected output, which shows that the
// order is fixed by the writer: data, included, links, meta, jsonapi. Members that are not set are
// left out, so a default document becomes {}.
TEST(JsonApiBody, WritesMembersInOrderAndCompactly) {
    EXPECT_EQ(serialize_jsonapi_document({}), "{}");

    JsonApiDocument doc;
    doc.jsonapi = JsonApiInfo{"1.0", std::nullopt};
    doc.meta = Json{{"took", 3}};
    doc.links = Json{{"self", "/projects"}};
    Resource r;
    r.type = "projects";
    r.id = "p1";
    // This is a real line break in the value. The expected text is a raw string, so there it
    // appears as a backslash and an n, the JSON escape.
    r.attributes = nlohmann::json{{"name", "line\nbreak"}};
    doc.included = std::vector<Resource>{r};
    doc.data = r;
    EXPECT_EQ(serialize_jsonapi_document(doc),
              R"({"data":{"type":"projects","id":"p1","attributes":{"name":"line\nbreak"}},)"
              R"("included":[{"type":"projects","id":"p1","attributes":{"name":"line\nbreak"}}],)"
              R"("links":{"self":"/projects"},"meta":{"took":3},"jsonapi":{"version":"1.0"}})");

    // Attributes are written even when empty, as {}, while the unset relationships leave no trace.
    JsonApiDocument only_data;
    Resource empty;
    empty.type = "asset";
    empty.id = "a";
    only_data.data = empty;
    EXPECT_EQ(serialize_jsonapi_document(only_data),
              R"({"data":{"type":"asset","id":"a","attributes":{}}})");

    // Texts that are not valid UTF-8 are written with replacement characters, never fail.
    EXPECT_EQ(dump_compact(Json("bad\xff")), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tavo::engine::http
