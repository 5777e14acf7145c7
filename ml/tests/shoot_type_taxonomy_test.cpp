// The shoot-type taxonomy: the built-in artifact, and every check of the loader.

#include <gtest/gtest.h>

#include "ml/shoot_type/taxonomy.hpp"
#include "ml/tests/shoot_type_fixtures.hpp"

namespace tavo::ml::shoot_type {
namespace {

using Json = nlohmann::ordered_json;
using testing::packed_matrix;
using testing::sidecar_with;

// The build carries the calibrated sidecar but not the prompt matrix calibrated with it:
// the built-in taxonomy refuses to load rather than score against made-up prompts, and the
// sidecar is ready for the matrix once it ships.
TEST(ShootTypeTaxonomy, TheBuiltInSidecarLoadsOnlyWithACalibratedMatrix) {
    // The premise for the next check. Once a matrix is embedded, this expectation fails and the
    // refusal asserted below no longer applies.
    EXPECT_TRUE(embedded_prompt_matrix().empty());
    const auto builtin = load_embedded_prompts();
    // An assertion rather than an expectation, because the next line reads error(), which only a
    // failed load has.
    ASSERT_FALSE(builtin.ok());
    EXPECT_EQ(builtin.error().message(), "the calibrated prompt matrix is not part of this build");

    // Pairing the real sidecar with synthetic unit rows gets past the missing matrix, so
    // everything below tests how the sidecar itself is read.
    const auto taxonomy = load_prompts(embedded_prompt_sidecar(), testing::unit_rows());
    ASSERT_TRUE(taxonomy.ok()) << taxonomy.error().chain();
    const auto& t = *taxonomy;
    // The matrix needs one row per label plus one per group: 11 + 4 = 15. Its values are stored
    // flat without the 8-byte header, giving 15 * 768 = 11520 floats.
    EXPECT_EQ(t.num_labels, 11u);
    EXPECT_EQ(t.num_rows, 15u);
    EXPECT_EQ(t.embedding_dim, 768u);
    EXPECT_EQ(t.matrix.size(), 15u * 768u);
    ASSERT_TRUE(t.groups.has_value());
    EXPECT_EQ(*t.groups, (std::vector<std::string>{"eventish", "person", "pet", "unknown"}));
    EXPECT_EQ(t.unknown_group, "unknown");
    EXPECT_FALSE(t.per_label_thresholds.has_value());
    // These are compared exactly, without tolerance, so changing a threshold in the sidecar means
    // changing its literal here too. The group "unknown" has no threshold, as the loader refuses
    // one for the rejector.
    EXPECT_EQ(t.group_thresholds->at("eventish"), 0.44550982117652893f);
    EXPECT_EQ(t.group_thresholds->at("person"), 0.15229374170303345f);
    EXPECT_EQ(t.group_thresholds->at("pet"), 0.39924356341362f);
    EXPECT_EQ(t.aliases->at("senior"), "portrait");
    EXPECT_EQ(t.group_of("wedding"), "eventish");
    EXPECT_EQ(t.group_of("pet"), "pet");
}

// Each case makes one legal change to the built-in sidecar and must still load. Only acceptance is
// checked, not the resulting taxonomy.
TEST(ShootTypeTaxonomy, AcceptedVariants) {
    struct Case {
        const char* what;
        std::string sidecar;
        // Must equal labels plus groups, or the shape check refuses the artifact: 11 + 4 = 15 with
        // groups, 11 when flat.
        std::uint32_t rows;
    };
    const Case cases[] = {
        {"null optional fields", sidecar_with([](Json& d) {
             // An explicit null in an optional field is accepted just as a missing field is.
             d["aliases"] = nullptr;
             d["per_label_thresholds"] = nullptr;
         }),
         15},
        {"unknown keys", sidecar_with([](Json& d) { d["notes"] = {{"a", 1}}; }), 15},
        {"integer thresholds", sidecar_with([](Json& d) { d["group_thresholds"]["pet"] = 1; }), 15},
        {"flat", sidecar_with([](Json& d) {
             // The four other fields depend on `groups`, and any of them left behind would be
             // refused, so they are all dropped together. The row count falls to the 11 labels.
             for (const char* k :
                  {"groups", "group_thresholds", "label_group", "unknown_group", "aliases"})
                 d.erase(k);
         }),
         11},
        {"no rejector", sidecar_with([](Json& d) {
             // The group "other" takes the place of "unknown", which keeps the count at four
             // groups and the matrix at 15 rows. It has no threshold and no labels, which is
             // allowed: only a gated group must have labels.
             d.erase("unknown_group");
             d["groups"] = {"eventish", "person", "pet", "other"};
         }),
         15},
    };
    for (const auto& c : cases) {
        // Every value is 0.25, so the rows are identical and not of unit length. The loader
        // accepts that, since it checks the shape and finiteness of the matrix.
        const auto t = load_prompts(c.sidecar, packed_matrix(c.rows));
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a successful load.
        EXPECT_TRUE(t.ok()) << c.what << ": " << t.error().chain();
    }
}

// Each case breaks one rule and pins the complete error text. Where an artifact breaks several
// rules at once, the expected text also fixes which check comes first.
TEST(ShootTypeTaxonomy, RefusedArtifacts) {
    // Parse and matrix-reading failures carry an outer context, which chain() joins to the cause
    // with ": ". Violations of the taxonomy's own rules have no such prefix.
    const std::string parse = "Failed to parse embedded prompt metadata: ";
    const std::string read = "Failed to read embedded prompt embeddings: ";
    const std::string groups = R"(["eventish", "person", "pet", "unknown"])";
    // Builds a valid flat sidecar, then lets `more` add the one field under test. Mere presence of
    // a group-dependent field is enough for refusal: even an empty `aliases` object fails without
    // `groups`.
    auto flat = [](const std::function<void(Json&)>& more) {
        return sidecar_with([&](Json& d) {
            for (const char* k :
                 {"groups", "group_thresholds", "label_group", "unknown_group", "aliases"})
                d.erase(k);
            // Must run after the erasing loop, which would otherwise remove the very field that
            // the case puts back.
            more(d);
        });
    };
    // A twelfth label raises the expected rows to 12 + 4 = 16, so the usual 15-row matrix no
    // longer fits.
    const auto twelve_labels = sidecar_with([](Json& d) { d["labels"].push_back("party"); });
    struct Case {
        const char* what;
        std::string sidecar;
        // Sized to pass the shape check unless the shape itself is under test, so that the
        // intended later check is reached. With no labels, for example, it has 0 + 4 = 4 rows, and
        // with empty `groups` it has 11 + 0 = 11.
        std::vector<std::uint8_t> matrix;
        std::string expected;
    };
    // The repeated-key cases are raw text because a parsed JSON object cannot hold the same key
    // twice. The threshold 1e39 fits a double but not a float, so it parses, becomes infinite and
    // is refused by the finiteness check. When only the rejector is gated, the complaint that
    // nothing can be elected comes before the one about gating the rejector.
    const Case cases[] = {
        {"missing labels", sidecar_with([](Json& d) { d.erase("labels"); }), packed_matrix(15),
         parse + "missing field `labels`"},
        {"missing dim", sidecar_with([](Json& d) { d.erase("embedding_dim"); }), packed_matrix(15),
         parse + "missing field `embedding_dim`"},
        {"labels of the wrong type", sidecar_with([](Json& d) { d["labels"] = {{"a", 1}}; }),
         packed_matrix(15), parse + "field `labels`: invalid type: map, expected a sequence"},
        {"a label that is not a string", sidecar_with([](Json& d) { d["labels"][3] = 7; }),
         packed_matrix(15), parse + "field `labels`: invalid type: integer `7`, expected a string"},
        {"negative dim", sidecar_with([](Json& d) { d["embedding_dim"] = -768; }),
         packed_matrix(15),
         parse + "field `embedding_dim`: invalid value: integer `-768`, expected an unsigned "
                 "integer"},
        {"repeated key", R"({"embedding_dim": 768, "labels": ["a"], "labels": ["b"]})",
         packed_matrix(1), parse + "the sidecar repeats a field: duplicate key `labels`"},
        {"repeated threshold",
         R"({"embedding_dim": 768, "labels": ["a"], "per_label_thresholds": {"a": 1, "a": 2}})",
         packed_matrix(1), parse + "field `per_label_thresholds`: duplicate key `a`"},
        {"threshold of the wrong type",
         sidecar_with([](Json& d) { d["group_thresholds"]["pet"] = "high"; }), packed_matrix(15),
         parse + "field `group_thresholds`: invalid type: string \"high\", expected f32"},
        {"a label with 12 labels", twelve_labels, packed_matrix(15),
         read + "Packed matrix shape (15x768) does not match metadata (16x768)"},
        {"another dim", sidecar_with([](Json& d) { d["embedding_dim"] = 512; }), packed_matrix(15),
         read + "Packed matrix shape (15x768) does not match metadata (15x512)"},
        {"short header",
         sidecar_with([](Json&) {}),
         {1, 2, 3},
         read + "packed matrix is 3 bytes, shorter than its 8-byte header"},
        {"cut-off values", sidecar_with([](Json&) {}),
         [] {
             // The header still promises 15 x 768, so the shape matches, but one float is cut off
             // the end: 15 * 768 * 4 = 46080 bytes of values become 46076.
             auto bytes = packed_matrix(15);
             bytes.erase(bytes.end() - 4, bytes.end());
             return bytes;
         }(),
         read + "packed matrix holds 46076 bytes of values, expected 46080"},
        {"no labels", sidecar_with([](Json& d) { d["labels"] = Json::array(); }), packed_matrix(4),
         "Shoot-type taxonomy is empty"},
        {"a NaN in the matrix", sidecar_with([](Json&) {}),
         packed_matrix(15, 768,
                       [](std::uint32_t r, std::uint32_t c) {
                           // The error reports a flat, row-major index: 1 * 768 + 2 = 770. In the
                           // infinity case after this one the whole last row is bad, and the first
                           // offender is reported: 14 * 768 = 10752.
                           return r == 1 && c == 2 ? std::nanf("") : 0.5f;
                       }),
         "Prompt embedding matrix has a non-finite value (NaN) at index 770"},
        {"an infinity in the matrix", sidecar_with([](Json&) {}),
         packed_matrix(15, 768,
                       [](std::uint32_t r, std::uint32_t) { return r == 14 ? -INFINITY : 0.5f; }),
         "Prompt embedding matrix has a non-finite value (-inf) at index 10752"},
        {"a repeated label", sidecar_with([](Json& d) { d["labels"][1] = "couples"; }),
         packed_matrix(15), "Shoot-type taxonomy has a duplicate label: couples"},
        {"empty label thresholds",
         sidecar_with([](Json& d) { d["per_label_thresholds"] = Json::object(); }),
         packed_matrix(15),
         "sidecar per_label_thresholds is empty; this would label every project \"unknown\""},
        {"a label threshold for no label",
         flat([](Json& d) { d["per_label_thresholds"] = {{"party", 0.3}}; }), packed_matrix(11),
         "sidecar per_label_thresholds names party, which is not one of: [\"couples\", "
         "\"event\", \"family\", \"maternity\", \"newborn\", \"pet\", \"portrait\", \"school\", "
         "\"senior\", \"sports\", \"wedding\"]"},
        {"flat with group thresholds",
         flat([](Json& d) { d["group_thresholds"] = {{"pet", 0.3}}; }), packed_matrix(11),
         "sidecar sets group_thresholds without `groups`; group-first needs both"},
        {"flat with label groups", flat([](Json& d) { d["label_group"] = {{"pet", "pet"}}; }),
         packed_matrix(11), "sidecar sets label_group without `groups`; group-first needs both"},
        {"flat with a rejector", flat([](Json& d) { d["unknown_group"] = "unknown"; }),
         packed_matrix(11), "sidecar sets unknown_group without `groups`; group-first needs both"},
        {"flat with empty aliases", flat([](Json& d) { d["aliases"] = Json::object(); }),
         packed_matrix(11),
         "sidecar sets aliases without `groups`; the flat rule races an aliased leaf against its "
         "own target"},
        {"empty groups", sidecar_with([](Json& d) { d["groups"] = Json::array(); }),
         packed_matrix(11), "sidecar `groups` is empty; omit it for a flat artifact"},
        {"a repeated group",
         sidecar_with([](Json& d) { d["groups"] = {"eventish", "person", "pet", "pet"}; }),
         packed_matrix(15), "sidecar `groups` has a duplicate: pet"},
        {"groups without thresholds",
         sidecar_with([](Json& d) { d["group_thresholds"] = nullptr; }), packed_matrix(15),
         "sidecar has `groups` but no `group_thresholds`; every group would be inactive"},
        {"a threshold beyond the float range",
         sidecar_with([](Json& d) { d["group_thresholds"]["eventish"] = 1e39; }), packed_matrix(15),
         "group_thresholds[eventish] must be finite, got inf"},
        {"a threshold for no group",
         sidecar_with([](Json& d) { d["group_thresholds"]["party"] = 0.3; }), packed_matrix(15),
         "group_thresholds names party, which is not in `groups`: " + groups},
        {"a label group for no label",
         sidecar_with([](Json& d) { d["label_group"]["party"] = "person"; }), packed_matrix(15),
         "label_group names label party, which is not in the taxonomy"},
        {"a label group naming no group",
         sidecar_with([](Json& d) { d["label_group"]["event"] = "party"; }), packed_matrix(15),
         "label_group maps event to party, which is not in `groups`"},
        {"a rejector that is no group",
         sidecar_with([](Json& d) { d["unknown_group"] = "nobody"; }), packed_matrix(15),
         "unknown_group nobody is not in `groups`"},
        {"an alias of no label", sidecar_with([](Json& d) { d["aliases"]["party"] = "portrait"; }),
         packed_matrix(15), "aliases names label party, which is not in the taxonomy"},
        {"an alias to no label", sidecar_with([](Json& d) { d["aliases"]["senior"] = "party"; }),
         packed_matrix(15), "aliases maps senior to party, which is not in the taxonomy"},
        {"an alias chain", sidecar_with([](Json& d) {
             // Both entries name known labels, so the name checks pass and only the chain rule can
             // object: the target of "senior" is itself aliased. An alias has to reach a reported
             // label in one step.
             d["aliases"] = {{"senior", "school"}, {"school", "portrait"}};
         }),
         packed_matrix(15), "aliases chains senior -> school -> ...; alias to a reported label"},
        {"only the rejector gated",
         sidecar_with([](Json& d) { d["group_thresholds"] = {{"unknown", 0.5}}; }),
         packed_matrix(15),
         "sidecar gates no group except `unknown_group`; round one can elect nothing"},
        {"the rejector gated",
         sidecar_with([](Json& d) { d["group_thresholds"]["unknown"] = 0.5; }), packed_matrix(15),
         "sidecar gates the rejector group unknown, which never competes in round one; remove "
         "the entry"},
        {"a gated group without labels",
         sidecar_with([](Json& d) { d["label_group"]["pet"] = "person"; }), packed_matrix(15),
         "group pet is gated but has no labels; it could fire and resolve to nothing"},
    };
    for (const auto& c : cases) {
        const auto t = load_prompts(c.sidecar, c.matrix);
        // A case that loads by mistake ends the whole test here, so the cases after it do not run.
        ASSERT_FALSE(t.ok()) << c.what;
        // The whole chain is compared, not a fragment, so rewording any loader message means
        // updating the table.
        EXPECT_EQ(t.error().chain(), c.expected) << c.what;
    }
}

TEST(ShootTypeTaxonomy, TextThatIsNotJson) {
    // The texts are empty input, an unclosed object, valid JSON that is not an object, and a
    // number too large for a double. Unlike the threshold 1e39 above, 1e999 already fails while
    // parsing.
    for (const char* text : {"", "{", "[1, 2]", "{\"embedding_dim\": 1e999, \"labels\": []}"}) {
        const auto t = load_prompts(text, packed_matrix(15));
        ASSERT_FALSE(t.ok()) << text;
        EXPECT_EQ(t.error().message(), "Failed to parse embedded prompt metadata") << text;
        // The root cause only has to say something. Its wording is left open, while the outer
        // message is fixed.
        EXPECT_FALSE(t.error().root_cause().message().empty()) << text;
    }
}

// Calls the validator directly, without a sidecar or matrix, to pin its order of checks: empty
// map, then finite values, then known names.
TEST(ValidateThresholdMap, Checks) {
    const std::vector<std::string> names = {"a", "b"};
    struct Case {
        const char* what;
        std::vector<std::string> names;
        ThresholdMap map;
        std::string expected;  // empty: accepted
    };
    // A negative threshold such as -2 is accepted, since values need only be finite. The entry "z"
    // is both unknown and infinite, and the value is reported. With "c" and "d" both unknown, the
    // error names "c", the first in key order.
    const Case cases[] = {
        {"valid", names, {{"a", 0.1f}, {"b", -2.0f}}, ""},
        {"empty map before names",
         {},
         {},
         "m is empty; this would label every project \"unknown\""},
        {"NaN", names, {{"a", std::nanf("")}}, "m[a] must be finite, got NaN"},
        {"value before name", names, {{"z", INFINITY}}, "m[z] must be finite, got inf"},
        {"names in key order",
         names,
         {{"c", 1}, {"d", 1}},
         "m names c, which is not one of: [\"a\", \"b\"]"},
        {"no names allowed", {}, {{"a", 1}}, "m names a, which is not one of: []"},
    };
    for (const auto& c : cases) {
        // The last argument is the name that the messages use for the map, hence "m is empty" and
        // "m[a]" in the expected texts.
        const auto r = validate_threshold_map(c.names, c.map, "m");
        if (c.expected.empty()) {
            EXPECT_TRUE(r.ok()) << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            // The validator adds no outer context, so the chain is just its own message.
            EXPECT_EQ(r.error().chain(), c.expected) << c.what;
        }
    }
}

}  // namespace
}  // namespace tavo::ml::shoot_type
