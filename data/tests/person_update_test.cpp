// Reading a person rename from a request resource: the checks in their order, the
// trimming of the name and its byte limit.

#include "data/person_update.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavo::data {
namespace {

using nlohmann::json;

const std::string kPersonId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

// Builds the Resource directly instead of parsing JSON, so a case can carry a wrong type or id
// straight to PersonUpdate. The defaults let it state only what differs from a valid person.
Resource person(json attributes, std::string type = "person", std::string id = kPersonId) {
    Resource r;
    r.type = std::move(type);
    r.id = std::move(id);
    r.attributes = std::move(attributes);
    return r;
}

TEST(PersonUpdateTest, ReadsIdInEveryFormAndTrimsTheName) {
    const auto expected_id = *base::Uuid::parse(kPersonId);
    // The literal before "Bao" is split on purpose: B and a are hex digits, so in one literal they
    // would be read as part of the \xA0 escape. The last case is 202 bytes as sent and 200 after
    // trimming, which shows that the limit applies to the trimmed name. A missing name reads as
    // nullopt, and the unknown age is ignored.
    struct Case {
        std::string id;
        json attributes;
        std::optional<std::string> name;
    } cases[] = {
        {kPersonId, json::object(), std::nullopt},
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", {{"name", "  Anna  "}}, "Anna"},
        {"0A1B2C3D4E5F60718293A4B5C6D7E8F9",
         {{"name",
           "\xC2\xA0"
           "Bao\xE3\x80\x80"}},
         "Bao"},
        {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", {{"name", "\tC\n"}}, "C"},
        {"urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", {{"name", "D"}, {"age", 3}}, "D"},
        {kPersonId, {{"name", std::string(200, 'x')}}, std::string(200, 'x')},
        {kPersonId, {{"name", " " + std::string(200, 'y') + " "}}, std::string(200, 'y')},
    };
    for (const auto& c : cases) {
        auto read = PersonUpdate::from_resource(person(c.attributes, "person", c.id));
        ASSERT_TRUE(read.ok()) << c.id << " " << c.attributes.dump();
        EXPECT_EQ(read->id, expected_id);
        EXPECT_EQ(read->name, c.name) << c.attributes.dump();
    }
}

TEST(PersonUpdateTest, RefusesWithTheFirstFailureInOrder) {
    std::string two_byte;
    // Counted in characters this name would fit the limit of 200, so its refusal proves that bytes
    // are counted.
    for (int i = 0; i < 101; ++i) two_byte += "\xC3\xA9";  // 202 bytes, 101 characters
    // The first case is wrong in type, id and name and must report the type; the third has a bad
    // id and name and must report the id. A null name is refused here, whereas ProjectUpdate
    // treats it as not sent.
    struct Case {
        Resource resource;
        std::string message;
    } cases[] = {
        {person({{"name", 5}}, "people", "bad"), "Resource has invalid type, should be \"person\""},
        {person({}, "Person"), "Resource has invalid type, should be \"person\""},
        {person({{"name", 5}}, "person", "not-a-uuid"), "Failed to parse id as UUID"},
        {person({{"name", ""}}), "'name' attribute is not a valid value"},
        {person({{"name", "   "}}), "'name' attribute is not a valid value"},
        {person({{"name", nullptr}}), "'name' attribute is not a valid value"},
        {person({{"name", 7}}), "'name' attribute is not a valid value"},
        {person({{"name", json::array({"a"})}}), "'name' attribute is not a valid value"},
        {person({{"name", std::string(201, 'x')}}), "'name' attribute is not a valid value"},
        {person({{"name", two_byte}}), "'name' attribute is not a valid value"},
    };
    for (const auto& c : cases) {
        auto read = PersonUpdate::from_resource(c.resource);
        ASSERT_FALSE(read.ok()) << c.resource.type << " " << c.resource.attributes.dump();
        EXPECT_EQ(read.error().message(), c.message) << c.resource.attributes.dump();
    }
    // The kind is checked apart from the message, so code can branch on it without comparing text.
    EXPECT_EQ(PersonUpdate::from_resource(person({}, "persons")).error().kind(),
              ResourceError::Kind::InvalidType);
}

}  // namespace
}  // namespace tavo::data
