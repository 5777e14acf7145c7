// Decoding flags from command-line texts and parsed JSON, and the payload rules.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "feature-flags/detail/json_tree.hpp"
#include "feature-flags/feature_flag.hpp"
#include "feature-flags/feature_flag_json.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::feature_flags {
namespace {

using Kind = FeatureFlagKind;

// Why a JSON text is not a known flag ("" when it is one).
std::string failure_of(std::string_view json_text) {
    // Calls try_decode_flag directly to get at the message, which a flag of kind Unknown does not
    // show in these tests.
    auto tree = detail::parse_json_tree(json_text);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; the early
    // return then keeps the empty optional from being read.
    EXPECT_TRUE(tree.has_value()) << json_text;
    if (!tree) return "not json";
    auto decoded = detail::try_decode_flag(*tree);
    return decoded.ok() ? "" : decoded.error().message();
}

struct ParseCase {
    std::string text;
    Kind kind;  // Unknown when the text names no flag
};

TEST(FeatureFlagParse, CommandLineTexts) {
    // The table covers bare names, quoted names and objects. Names are case-sensitive, but
    // Learn2Rank has three accepted spellings. A flag without configuration takes null as its
    // payload, a configured one does not, and an object must have exactly one member, repeats
    // included.
    const std::vector<ParseCase> cases = {
        {"faceEmbeddingV2", Kind::FaceEmbeddingV2},
        {"\"faceEmbeddingV2\"", Kind::FaceEmbeddingV2},
        {"  \"faceEmbeddingV2\"\r\n\t", Kind::FaceEmbeddingV2},
        {"{\"faceEmbeddingV2\":null}", Kind::FaceEmbeddingV2},
        {"presetAssembly", Kind::PresetAssembly},
        {"{\"presetAssembly\":null}", Kind::PresetAssembly},
        {"duplicateDetection", Kind::DuplicateDetection},
        {"autoPreEdit", Kind::AutoPreEdit},
        {"useCoreMlForEdit", Kind::Unknown},  // its payload must be an array of strings
        {"{\"useCoreMlForEdit\":[\"M1\",\"\"]}", Kind::UseCoreMlForEdit},
        {"{\"learn2rank\":{\"primarySubjectMidblinkPenalty\":0.2}}", Kind::Learn2Rank},
        {"{\"Learn2Rank\":{}}", Kind::Learn2Rank},
        {"{\"learn2Rank\":{}}", Kind::Learn2Rank},
        {"{\"LEARN2RANK\":{}}", Kind::Unknown},
        {"FaceEmbeddingV2", Kind::Unknown},
        {"{\"presetAssembly\":{}}", Kind::Unknown},
        {"{\"faceEmbeddingV2\":null,\"eyeModelV2\":null}", Kind::Unknown},
        {"{\"eyeModelV2\":null,\"eyeModelV2\":null}", Kind::Unknown},
        {"{}", Kind::Unknown},
        {"true", Kind::Unknown},
        {"null", Kind::Unknown},
        {"3", Kind::Unknown},
        {"[\"faceEmbeddingV2\"]", Kind::Unknown},
        {"", Kind::Unknown},
        {"\"faceEmbeddingV2\" x", Kind::Unknown},       // trailing text: not JSON, one string
        {"\xEF\xBB\xBF\"eyeModelV2\"", Kind::Unknown},  // a byte-order mark is not white space
        {"{\"duplicateDetection\":null}", Kind::Unknown},
        {"{\"duplicateDetection\":\"x\"}", Kind::Unknown},
        {"{\"duplicateDetection\":5}", Kind::Unknown},
    };
    // The text goes into the failure message because all the cases share one assertion.
    for (const auto& c : cases) {
        const auto flag = FeatureFlag::parse(c.text);
        EXPECT_EQ(flag.kind(), c.kind) << "text: " << c.text;
    }
}

TEST(FeatureFlagParse, UnknownHoldsTheValueAsCompactJson) {
    // The held value is JSON, so a bare word comes back with quotes around it, and the empty text
    // as a pair of quotes.
    EXPECT_EQ(FeatureFlag::parse("FaceEmbeddingV2").unknown_json(), "\"FaceEmbeddingV2\"");
    EXPECT_EQ(FeatureFlag::parse("").unknown_json(), "\"\"");
    // The spaces disappear because the value is written anew from its parsed form, not copied from
    // the input.
    EXPECT_EQ(FeatureFlag::parse(" { \"presetAssembly\" : { } } ").unknown_json(),
              "{\"presetAssembly\":{}}");
    // This text is valid JSON, so it is held as the boolean and gets no quotes.
    EXPECT_EQ(FeatureFlag::parse("true").unknown_json(), "true");
    // Text that is not JSON is held whole, as it was given.
    EXPECT_EQ(FeatureFlag::parse("{bad").unknown_json(), "\"{bad\"");
}

TEST(FeatureFlagParse, BareConfiguredNameGetsDefaults) {
    const auto dup = FeatureFlag::parse("duplicateDetection");
    // ASSERT stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(dup.config<DuplicateDetectionConfig>(), nullptr);
    EXPECT_EQ(*dup.config<DuplicateDetectionConfig>(), DuplicateDetectionConfig{});

    const auto pre = FeatureFlag::parse("autoPreEdit");
    ASSERT_NE(pre.config<AutoPreEditConfig>(), nullptr);
    // Both members are on by default, unlike the optional fields of the other records, which start
    // absent.
    EXPECT_TRUE(pre.config<AutoPreEditConfig>()->final_pass);
    EXPECT_TRUE(pre.config<AutoPreEditConfig>()->streaming);

    const auto l2r = FeatureFlag::parse("{\"learn2rank\":{\"primarySubjectMidblinkPenalty\":0.2}}");
    ASSERT_NE(l2r.config<Learn2RankConfig>(), nullptr);
    // The F suffix matters: the field is 32 bits wide, and 0.2F and the double 0.2 are different
    // numbers.
    EXPECT_EQ(l2r.config<Learn2RankConfig>()->primary_subject_midblink_penalty, 0.2F);
}

TEST(FeatureFlagParse, UnknownNameDiagnosticListsTheAcceptedNames) {
    const auto message = failure_of("\"FaceEmbeddingV2\"");
    // Searching backwards from position 0 can match only at the start, so this checks the
    // message's beginning without fixing the whole list of names.
    EXPECT_EQ(message.rfind("unknown variant `FaceEmbeddingV2`, expected one of `", 0), 0u)
        << message;
    for (const auto name : accepted_names())
        EXPECT_NE(message.find(fmt::format("`{}`", name)), std::string::npos) << name;
    // The count and the positions below pin the list's order. Adding a flag name means updating
    // them; the three spellings of one flag sit next to each other.
    EXPECT_EQ(accepted_names().size(), 22u);
    EXPECT_EQ(accepted_names()[16], "Learn2Rank");
    EXPECT_EQ(accepted_names()[17], "learn2Rank");
    EXPECT_EQ(accepted_names()[18], "learn2rank");
}

TEST(PayloadRules, ObjectForm) {
    // Keys of no field, snake-case member names included, are skipped with their value.
    auto f = FeatureFlag::parse(
        R"({"scenesPlusPlus":{"similarity_threshold":"anything","temporalWindowSize":3}})");
    // The kind is asserted first because the configuration pointer is used below without a null
    // check.
    ASSERT_EQ(f.kind(), Kind::ScenesPlusPlus);
    const auto* c = f.config<ScenesPlusPlusConfig>();
    EXPECT_FALSE(c->similarity_threshold.has_value());
    EXPECT_EQ(c->temporal_window_size, 3u);

    // null leaves a field absent, but it still counts as seen.
    f = FeatureFlag::parse(R"({"duplicateDetection":{"msmsSimilarityMin":null}})");
    ASSERT_EQ(f.kind(), Kind::DuplicateDetection);
    EXPECT_FALSE(f.config<DuplicateDetectionConfig>()->msms_similarity_min.has_value());

    // The first of the two values is valid on its own, so the error comes from the repeat alone.
    EXPECT_EQ(failure_of(R"({"duplicateDetection":{"isoDiffMax":1,"isoDiffMax":2}})"),
              "duplicate field `isoDiffMax`");
    EXPECT_EQ(failure_of(R"({"duplicateDetection":{"isoDiffMax":null,"isoDiffMax":2}})"),
              "duplicate field `isoDiffMax`");
    // A repeated key that is no field is skipped both times.
    EXPECT_EQ(failure_of(R"({"duplicateDetection":{"x":1,"x":2}})"), "");

    // The same rule holds for a document parsed elsewhere (it cannot repeat keys).
    const auto parsed = nlohmann::json::parse(R"({"duplicateDetection":{"isoDiffMax":5}})");
    const auto from_doc = deserialize(parsed);
    ASSERT_EQ(from_doc.kind(), Kind::DuplicateDetection);
    // An integer in the document is accepted by a float field.
    EXPECT_EQ(from_doc.config<DuplicateDetectionConfig>()->iso_diff_max, 5.0F);
}

TEST(PayloadRules, FieldConversions) {
    struct Case {
        std::string payload;  // a scenesPlusPlus payload object body
        bool accepted;
    };
    // An unsigned field accepts only a non-negative integer written as one, so 3.0 and 3e0 fail
    // although they equal 3. The largest case is 2^64 - 1, the top of the type. Float fields take
    // integers and negative numbers, because decoding checks types and not sensible ranges.
    // Booleans have no numeric or text form.
    const std::vector<Case> cases = {
        {R"("temporalWindowSize":3)", true},
        {R"("temporalWindowSize":0)", true},
        {R"("temporalWindowSize":3.0)", false},
        {R"("temporalWindowSize":3e0)", false},
        {R"("temporalWindowSize":-3)", false},
        {R"("temporalWindowSize":"3")", false},
        {R"("temporalWindowSize":18446744073709551615)", true},
        {R"("similarityThreshold":1)", true},
        {R"("similarityThreshold":0.5)", true},
        {R"("similarityThreshold":-7)", true},
        {R"("similarityThreshold":true)", false},
        {R"("similarityThreshold":[0.5])", false},
        {R"("enableFaceRefinement":false)", true},
        {R"("enableFaceRefinement":0)", false},
        {R"("enableFaceRefinement":"false")", false},
    };
    for (const auto& c : cases) {
        const auto f = FeatureFlag::parse("{\"scenesPlusPlus\":{" + c.payload + "}}");
        // A refused payload does not raise an error here; the flag simply comes back with another
        // kind.
        EXPECT_EQ(f.kind() == Kind::ScenesPlusPlus, c.accepted) << c.payload;
    }
    // The two messages differ on purpose: -3 is an integer with an unusable value, while 3.0 is of
    // the wrong type. The .0 in the second comes from float_text, as plain formatting would print
    // 3.
    EXPECT_EQ(failure_of(R"({"scenesPlusPlus":{"temporalWindowSize":-3}})"),
              "invalid value: integer `-3`, expected u64");
    EXPECT_EQ(failure_of(R"({"scenesPlusPlus":{"temporalWindowSize":3.0}})"),
              "invalid type: floating point `3.0`, expected u64");
}

TEST(PayloadRules, FloatWidthsFollowTheField) {
    // One payload mixes 32-bit and 64-bit fields to show that the field, not the number's
    // spelling, decides the precision. 16777217 is 2^24 + 1, the first whole number a 32-bit float
    // cannot hold, and 1e39 lies above the largest finite float, about 3.4e38.
    const auto f = FeatureFlag::parse(
        R"({"duplicateDetection":{"captureTimeDiffMax":12,"msmsSimilarityMin":0.1,)"
        R"("sharpLapmDiffMax":0.1,"isoDiffMax":16777217,"greyScoreDiffMax":1e39}})");
    ASSERT_EQ(f.kind(), Kind::DuplicateDetection);
    const auto* c = f.config<DuplicateDetectionConfig>();
    EXPECT_EQ(*c->capture_time_diff_max, 12.0);
    EXPECT_EQ(*c->msms_similarity_min, 0.1F);  // rounded to 32-bit precision
    EXPECT_EQ(*c->sharp_lapm_diff_max, 0.1);   // a 64-bit field keeps the double
    EXPECT_EQ(*c->iso_diff_max, 16777216.0F);  // an integer converts to the nearest float
    // Overflow to infinity is accepted when decoding, so a consumer that needs a finite value has
    // to check for itself, as shoot_highlights_settings does for its time gap.
    EXPECT_TRUE(std::isinf(*c->grey_score_diff_max));
}

TEST(PayloadRules, ArrayForm) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // Starts with one null and appends 21 more, giving 22. The record has 23 fields, so the list
    // alone is one element short, and adding `true` fills it exactly.
    std::string nulls22 = "null";
    for (int i = 1; i < 22; ++i) nulls22 += ",null";
    // Short arrays pass for shootHighlights and learn2Rank but fail for scenesPlusPlus,
    // duplicateDetection and appleVisionForeground, which want one element for each field. An
    // object may still be empty where an array may not. In the last two cases the second element
    // is a map of labels, whose values have to be numbers.
    const std::vector<Case> cases = {
        {R"({"shootHighlights":[0.5]})", true},
        {R"({"shootHighlights":[]})", true},
        {R"({"shootHighlights":[0.5,1,2,3]})", false},
        {R"({"learn2Rank":[]})", true},
        {R"({"learn2Rank":[-1,2]})", false},
        {R"({"scenesPlusPlus":[1,2]})", false},
        {R"({"scenesPlusPlus":[1,2,3,true]})", true},
        {R"({"scenesPlusPlus":[1,2,3,true,5]})", false},
        {R"({"appleVisionForeground":[]})", false},
        {R"({"appleVisionForeground":[0.5]})", true},
        {R"({"appleVisionForeground":{}})", true},
        {"{\"duplicateDetection\":[" + nulls22 + ",true]}", true},
        {"{\"duplicateDetection\":[" + nulls22 + "]}", false},
        {R"({"scenePlusPlus26":[1,2,3,4,5,6,true,7,8,false,9]})", true},
        {R"({"shootTypeDetection":[30,{"a":0.5},null]})", true},
        {R"({"shootTypeDetection":[30,{"a":"x"},null]})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!FeatureFlag::parse(c.text).is_unknown(), c.accepted) << c.text;

    const auto f = FeatureFlag::parse(R"({"shootHighlights":[0.5]})");
    // The single element lands in the first field; the positions not given stay absent, just as
    // missing keys would.
    const auto* c = f.config<ShootHighlightsClusteringConfig>();
    EXPECT_EQ(c->similarity_threshold, 0.5F);
    EXPECT_FALSE(c->partition_time_gap_seconds.has_value());
    EXPECT_FALSE(c->temporal_window_size.has_value());

    // The length errors name the record and its field count, with "element" in the singular when
    // the count is one.
    EXPECT_EQ(failure_of(R"({"scenesPlusPlus":[1,2]})"),
              "invalid length 2, expected struct ScenesPlusPlusConfig with 4 elements");
    EXPECT_EQ(failure_of(R"({"appleVisionForeground":[]})"),
              "invalid length 0, expected struct AppleVisionForegroundConfig with 1 element");
    EXPECT_EQ(failure_of("{\"duplicateDetection\":[" + nulls22 + "]}"),
              "invalid length 22, expected struct DuplicateDetectionConfig with 23 elements");
}

TEST(PayloadRules, ShootTypeMaps) {
    const auto f = FeatureFlag::parse(
        R"({"shootTypeDetection":{"perLabelThresholds":{"wedding":0.5,"a":1,"a":2}}})");
    ASSERT_EQ(f.kind(), Kind::ShootTypeDetection);
    const auto* c = f.config<ShootTypeDetectionConfig>();
    ASSERT_TRUE(c->per_label_thresholds.has_value());
    // A label repeated inside a threshold map keeps its last value, so "a" ends as 2, whereas a
    // repeated field name of the record is refused.
    EXPECT_EQ(*c->per_label_thresholds, (ThresholdMap{{"a", 2.0F}, {"wedding", 0.5F}}));
    EXPECT_FALSE(c->sample_size.has_value());
    // Null is allowed in place of a whole map but not as one of its values.
    EXPECT_TRUE(FeatureFlag::parse(R"({"shootTypeDetection":{"groupThresholds":{"a":null}}})")
                    .is_unknown());
}

TEST(PayloadRules, AutoPreEditWire) {
    // The two booleans count only for accepted payloads; the refused rows carry false as a filler
    // that is not compared.
    struct Case {
        std::string payload;
        bool accepted;
        bool final_pass;
        bool streaming;
    };
    // An array that fails as a record still succeeds with both defaults, so [false,false,false]
    // gives true and true, although [false,false] gives false and false. Objects have no such
    // second chance, which is why a null or repeated finalPass refuses the flag.
    const std::vector<Case> cases = {
        {"{}", true, true, true},
        {"[]", true, true, true},
        {"[false]", true, false, true},
        {"[false,false]", true, false, false},
        {"[true,false]", true, true, false},
        {R"([false,"x"])", true, true, true},  // record fails, any array then applies
        {"[null]", true, true, true},          // likewise
        {"[1,2,3]", true, true, true},         // likewise
        {"[false,false,false]", true, true, true},
        {R"({"streaming":false})", true, true, false},
        {R"({"finalPass":false,"other":[1]})", true, false, true},
        {R"({"finalPass":null})", false, false, false},
        {R"({"finalPass":false,"finalPass":true})", false, false, false},
        {R"("x")", false, false, false},
        {"3", false, false, false},
        {"null", false, false, false},
    };
    for (const auto& c : cases) {
        const auto f = FeatureFlag::parse("{\"autoPreEdit\":" + c.payload + "}");
        // ASSERT is needed because a wrongly refused flag would leave no configuration for the
        // lines below to read.
        ASSERT_EQ(!f.is_unknown(), c.accepted) << c.payload;
        if (!c.accepted) continue;
        const auto* config = f.config<AutoPreEditConfig>();
        EXPECT_EQ(config->final_pass, c.final_pass) << c.payload;
        EXPECT_EQ(config->streaming, c.streaming) << c.payload;
    }
    // Different causes share one message, because the record's own error is not passed on.
    EXPECT_EQ(failure_of(R"({"autoPreEdit":"x"})"),
              "data did not match any variant of untagged enum Wire");
    EXPECT_EQ(failure_of(R"({"autoPreEdit":{"finalPass":null}})"),
              "data did not match any variant of untagged enum Wire");
}

TEST(FeatureFlagParams, ListElementsAndBodyErrors) {
    // Elements that name no flag become Unknown in their own place, so the result keeps the length
    // and order of the request. Here 7 and "nope" fill the last two positions.
    const auto params = FeatureFlagParams::from_json_text(
        R"({"flags":["faceEmbeddingV2","duplicateDetection",{"learn2Rank":{}},7,"nope"]})");
    ASSERT_TRUE(params.ok()) << params.error().message();
    std::vector<Kind> kinds;
    for (const auto& f : params->flags) kinds.push_back(f.kind());
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::FaceEmbeddingV2, Kind::DuplicateDetection,
                                        Kind::Learn2Rank, Kind::Unknown, Kind::Unknown}));

    // A repeated payload key inside a request body is refused like on the command line.
    const auto dup = FeatureFlagParams::from_json_text(
        R"({"flags":[{"duplicateDetection":{"isoDiffMax":1,"isoDiffMax":2}}]})");
    // The body as a whole is still accepted; only the element with the repeated key turns unknown.
    ASSERT_TRUE(dup.ok());
    EXPECT_TRUE(dup->flags[0].is_unknown());

    // A parsed document goes through the same list-element rule.
    const auto element = deserialize_list_element(nlohmann::json("autoPreEdit"));
    EXPECT_EQ(element.kind(), Kind::AutoPreEdit);
    // The same string gives a flag through deserialize_list_element but not through deserialize,
    // which does not supply an empty payload for a bare name.
    EXPECT_TRUE(deserialize(nlohmann::json("autoPreEdit")).is_unknown());

    // The errors below concern the body itself: no `flags` member, one that is not a list, or text
    // that is not JSON. An empty list is a valid request.
    EXPECT_EQ(FeatureFlagParams::from_json_text("{}").error().message(), "missing field `flags`");
    EXPECT_FALSE(FeatureFlagParams::from_json_text(R"({"flags":{}})").ok());
    EXPECT_FALSE(FeatureFlagParams::from_json_text("[").ok());
    EXPECT_TRUE(FeatureFlagParams::from_json_text(R"({"flags":[]})")->flags.empty());
}

TEST(FeatureFlagKinds, NamesInFixedOrder) {
    EXPECT_EQ(wire_name(Kind::AppleVisionForeground), "appleVisionForeground");
    EXPECT_EQ(wire_name(Kind::Learn2Rank), "learn2Rank");
    EXPECT_EQ(display_name(Kind::Learn2Rank), "Learn2Rank");
    EXPECT_EQ(wire_name(Kind::CloudProjectsAnimalDetection), "cloudProjectsAnimalDetection");
    int configured = 0;
    // The loop casts an index to a kind, so the named kinds have to be numbered from 0 without
    // gaps and Unknown has to stay outside that range. Each kind's wire name must lead back to the
    // same kind.
    for (std::size_t i = 0; i < kNamedKindCount; ++i) {
        const auto kind = static_cast<Kind>(i);
        EXPECT_EQ(kind_from_name(wire_name(kind)), kind);
        configured += carries_config(kind) ? 1 : 0;
    }
    // Matches the nine cases of decode_payload; a new configured kind has to be added there as
    // well as here.
    EXPECT_EQ(configured, 9);
}

// What a value reads as: its kind, and for a number the kind the JSON library holds.
std::string kind_of(const detail::Node& v) {
    using Type = detail::Node::Type;
    using Number = base::json::NumberValue::Kind;
    // The switches have no default, so a compiler that warns about unhandled enumerators can point
    // out a new kind; at run time such a kind ends at "?".
    switch (v.type) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return "boolean";
        case Type::Number:
            switch (base::json::number_of(v).kind) {
                case Number::Signed:
                    return "signed";
                case Number::Unsigned:
                    return "unsigned";
                case Number::Float:
                    return "float";
                case Number::OutOfRange:
                    return "out of range";
            }
            break;
        case Type::String:
            return "string";
        case Type::Array:
            return "array";
        case Type::Object:
            return "object";
    }
    return "?";
}

TEST(FlagJsonTree, WhatReadsAsOneDocumentAndAsWhichKind) {
    struct Case {
        std::string text;
        std::optional<std::string> kind;  // none when the text is not one JSON document
    };
    // The integer cases sit on the edges of the 64-bit types: -2^63 is still signed and 2^64 - 1
    // unsigned, while one step beyond either reads as a float. Overflow such as 1e400 is refused
    // at any depth, but underflow is not. Lone surrogates, unknown escapes, raw control bytes and
    // overlong UTF-8 make a string invalid. The two nesting cases place the depth limit somewhere
    // from 200 up to below 300000.
    const std::vector<Case> cases = {
        {" {} \r\n", "object"},
        {"-0", "signed"},
        {"-9223372036854775808", "signed"},
        {"-9223372036854775809", "float"},
        {"18446744073709551615", "unsigned"},
        {"18446744073709551616", "float"},
        {"1e-400", "float"},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"[{\"a\": [1e400]}]", std::nullopt},
        {"\"\\uD83D\\uDE00\\u0000\\/\"", "string"},
        {"\"\\uDC00\"", std::nullopt},
        {"\"\\uD800x\"", std::nullopt},
        {"\"\\x\"", std::nullopt},
        {"\"a\x01\"", std::nullopt},
        {"\"\xC0\xAF\"", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"{} x", std::nullopt},
        {"[1,]", std::nullopt},
        {"01", std::nullopt},
        {"", std::nullopt},
        {std::string(200, '[') + std::string(200, ']'), "array"},
        // Nesting no flag needs is refused rather than built.
        {std::string(300000, '[') + std::string(300000, ']'), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto tree = detail::parse_json_tree(c.text);
        // Only the first 40 characters are printed, because the deepest case is 600000 bytes long.
        ASSERT_EQ(tree.has_value(), c.kind.has_value()) << c.text.substr(0, 40);
        if (tree) EXPECT_EQ(kind_of(*tree), *c.kind) << c.text.substr(0, 40);
    }
    // This message shows that the text itself read well and that the number was refused afterwards
    // by numbers_in_range.
    EXPECT_EQ(detail::read_json_tree("[1, -1e400]").error().message(), "a number is out of range");
    const auto repeated = detail::parse_json_tree(R"({"a":1,"a":{"b":2,"b":3}})");
    ASSERT_TRUE(repeated);
    // Both members survive in their original order. The check for duplicate fields in
    // decode_record depends on this, as a map would have merged them before it could look.
    ASSERT_EQ(repeated->members.size(), 2u);
    EXPECT_EQ(repeated->members[0].key, "a");
    EXPECT_EQ(repeated->members[1].key, "a");
    const auto& inner = repeated->members[1].value.members;
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].key, "b");
    EXPECT_EQ(inner[1].key, "b");
    EXPECT_EQ(base::json::number_of(inner[1].value).u, 3u);
    const auto low = detail::parse_json_tree("1e-400");
    ASSERT_TRUE(low);
    // A number too small for a double becomes zero, without an error.
    EXPECT_EQ(base::json::number_of(*low).d, 0.0);
    const auto big = detail::parse_json_tree("-9223372036854775809");
    ASSERT_TRUE(big);
    // The literal rounds to the nearest double, -2^63, just as the parsed number does, so an exact
    // comparison holds.
    EXPECT_EQ(base::json::number_of(*big).d, -9223372036854775809.0);
}

// A value made in the program reads as the text it would be written as, and describes
// itself as a value read from that text does.
TEST(FlagJsonTree, AValueOfTheProgramReadsAsItsText) {
    struct Case {
        nlohmann::json value;
        std::string compact;
        std::string described;
    };
    // Each row gives a value, its JSON text and its description. 1000.0 keeps its .0 in both,
    // which stops it from reading back as an integer. Infinity has no JSON form and is written as
    // null, yet its description still says inf. The last row shows the object's keys coming out
    // sorted.
    const std::vector<Case> cases = {
        {nlohmann::json(-3), "-3", "integer `-3`"},
        {nlohmann::json(3u), "3", "integer `3`"},
        {nlohmann::json(1000.0), "1000.0", "floating point `1000.0`"},
        {nlohmann::json(0.1), "0.1", "floating point `0.1`"},
        {nlohmann::json(std::numeric_limits<double>::infinity()), "null", "floating point `inf`"},
        {nlohmann::json("a\"b"), "\"a\\\"b\"", "string \"a\\\"b\""},
        {nlohmann::json::parse(R"({"b":[true,null],"a":{}})"), R"({"a":{},"b":[true,null]})",
         "map"},
    };
    for (const auto& c : cases) {
        const detail::Node tree = detail::from_nlohmann(c.value);
        EXPECT_EQ(detail::compact_text(tree), c.compact) << c.value.dump();
        EXPECT_EQ(detail::describe_value(tree), c.described) << c.value.dump();
        // The infinity row is left out of the round trip: its text, null, reads back as a null and
        // would be described as one.
        if (c.compact != "null") {
            const auto read = detail::parse_json_tree(c.compact);
            ASSERT_TRUE(read) << c.compact;
            EXPECT_EQ(detail::describe_value(*read), c.described);
        }
    }
}

}  // namespace
}  // namespace tavo::feature_flags
