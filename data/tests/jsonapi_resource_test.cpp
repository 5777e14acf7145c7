/*
 * Checks how a JSON:API resource object is read from JSON, looked up in memory and written back.
 * Text enters through Resource::from_json, or through the testing::resource helper where the test
 * needs a ready Resource. The lookups attribute, relationship and single return pointers, so the
 * tests assert that these are not null before following them. The writers to_json and
 * to_ordered_json carry the same content and differ in member order alone, so output from either
 * must read back as an equal Resource.
 */
#include "data/jsonapi_resource.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavo::data {
namespace {

using nlohmann::json;

TEST(ResourceTest, ReadsEveryAcceptedForm) {
    // The four relationships take four shapes: one identifier, a list, an explicit null and an
    // object without data. The unknown member "extra" must not make the read fail.
    const Resource r = testing::resource(R"({
        "type": "file", "id": "f1", "extra": 1,
        "attributes": {"path": "/a", "gone": null},
        "relationships": {
            "asset": {"data": {"type": "asset", "id": "a1"}, "links": {"self": "/x"}},
            "tags": {"data": [{"type": "tag", "id": "t1"}, {"type": "tag", "id": "t2"}]},
            "owner": {"data": null},
            "empty": {}
        },
        "links": {"self": "/files/f1"},
        "meta": {"k": 1}
    })");
    EXPECT_EQ(r.type, "file");
    EXPECT_EQ(r.id, "f1");
    ASSERT_NE(r.attribute("path"), nullptr);
    EXPECT_EQ(*r.attribute("path"), "/a");
    // A null attribute is present; a missing one is not.
    ASSERT_NE(r.attribute("gone"), nullptr);
    EXPECT_TRUE(r.attribute("gone")->is_null());
    EXPECT_EQ(r.attribute("missing"), nullptr);

    ASSERT_NE(r.relationship("asset"), nullptr);
    ASSERT_NE(r.relationship("asset")->single(), nullptr);
    EXPECT_EQ(*r.relationship("asset")->single(), (ResourceIdentifier{"asset", "a1"}));
    // A null from single() only says that there is not exactly one identifier stored as such. A
    // list, a null and absent data all give it, so code that must tell them apart has to look at
    // the variant in data.
    EXPECT_EQ(r.relationship("tags")->single(), nullptr);
    // std::get throws if the variant holds another alternative, so this line also checks that a
    // JSON array was stored as a vector.
    EXPECT_EQ(std::get<std::vector<ResourceIdentifier>>(r.relationship("tags")->data).size(), 2u);
    EXPECT_EQ(r.relationship("owner")->single(), nullptr);
    EXPECT_EQ(r.relationship("empty")->single(), nullptr);
    EXPECT_EQ(r.relationship("none"), nullptr);
    EXPECT_EQ(r.links, json({{"self", "/files/f1"}}));
    EXPECT_EQ(r.meta, json({{"k", 1}}));
}

TEST(ResourceTest, MissingAttributesReadAsEmpty) {
    // An empty id passes here because reading asks for a string and does not judge its content.
    // UUID checks come later, in the from_resource functions of the typed records.
    const Resource r = testing::resource(R"({"type": "asset", "id": ""})");
    // A null JSON value also reports empty(), so this check is what separates a real {} from an
    // unset value.
    EXPECT_TRUE(r.attributes.is_object());
    EXPECT_TRUE(r.attributes.empty());
    EXPECT_TRUE(r.relationships.empty());
    EXPECT_EQ(r.attribute("path"), nullptr);
}

TEST(ResourceTest, RejectsMalformedResources) {
    for (const char* text : {
             R"([])",
             R"({"id": "x"})",
             R"({"type": "asset"})",
             R"({"type": 1, "id": "x"})",
             R"({"type": "asset", "id": 7})",
             R"({"type": "asset", "id": "x", "attributes": []})",
             R"({"type": "asset", "id": "x", "relationships": []})",
             R"({"type": "asset", "id": "x", "relationships": {"a": 1}})",
             R"({"type": "asset", "id": "x", "relationships": {"a": {"data": 1}}})",
             R"({"type": "asset", "id": "x", "relationships": {"a": {"data": {"type": "t"}}}})",
             R"({"type": "asset", "id": "x", "relationships": {"a": {"data": [{"id": "1"}]}}})",
             R"({"type": "asset", "id": "x", "links": "self"})",
             R"({"type": "asset", "id": "x", "meta": [1]})",
         }) {
        // Most inputs are valid apart from one member, so a case shows which rule refused it; the
        // streamed text names the case on failure.
        EXPECT_FALSE(Resource::from_json(json::parse(text)).ok()) << text;
    }
}

TEST(ResourceTest, WritesAndReadsBackTheSameResource) {
    Resource r;
    r.type = "asset";
    r.id = "abc";
    r.attributes["b"] = 1;
    // Keys go in as b before a and y before x, while the expected text has them sorted. The
    // ordered writer rearranges type, id and identifier members but leaves the attributes sorted.
    r.attributes["a"] = json::object({{"y", 1}, {"x", 2}});
    r.set_relationship("project", "project", "p1");
    r.relationships.emplace(
        "people", Relationship{std::vector<ResourceIdentifier>{{"person", "1"}}, std::nullopt});
    EXPECT_EQ(r.to_json().dump(),
              R"({"attributes":{"a":{"x":2,"y":1},"b":1},"id":"abc","relationships":{"people":)"
              R"({"data":[{"id":"1","type":"person"}]},"project":{"data":{"id":"p1",)"
              R"("type":"project"}}},"type":"asset"})");
    auto back = Resource::from_json(r.to_json());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);

    // Documents that keep member order get the resource members in reading order.
    EXPECT_EQ(r.to_ordered_json().dump(),
              R"({"type":"asset","id":"abc","attributes":{"a":{"x":2,"y":1},"b":1},)"
              R"("relationships":{"people":{"data":[{"type":"person","id":"1"}]},"project":)"
              R"({"data":{"type":"project","id":"p1"}}}})");
    auto from_ordered = Resource::from_json(r.to_ordered_json());
    ASSERT_TRUE(from_ordered.ok());
    EXPECT_EQ(*from_ordered, r);

    // No relationships: the member is left out.
    Resource bare{"metadata", "m", json::object(), {}, std::nullopt, std::nullopt};
    // Attributes are written as {} even when empty, whereas unset links and meta are left out like
    // the relationships.
    EXPECT_EQ(bare.to_json().dump(), R"({"attributes":{},"id":"m","type":"metadata"})");
}

}  // namespace
}  // namespace tavo::data
