// The plain request forms of the /edit routes: the style query, the catalog filter inside a
// body and the bulk catalog body, each with the error texts clients show; then the same
// refusals as a client meets them over HTTP.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/filters/edit_forms.hpp"
#include "engine/filters/edit_replies.hpp"
#include "engine/filters/edit_routes.hpp"
#include "engine/http/json_reader.hpp"
#include "engine/http/plain_form.hpp"
#include "engine/http/tests/test_client.hpp"

namespace tavo::engine::filters::edit_forms {
namespace {

using rurerizivo::lrcat_query::LrcatColorLabel;
using rurerizivo::lrcat_query::LrcatColourType;
using rurerizivo::lrcat_query::LrcatHistoryStepFilter;
using rurerizivo::lrcat_query::LrcatStarRating;

// The expected values compare to_hyphenated() output with this string, so it has to stay in lower
// case with hyphens. Some cases spell the same id out by hand, in upper case without hyphens or
// inside percent-encoded braces; change those together with it.
const std::string ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// "" when the text was read, else the error's text.
template <typename R>
std::string outcome(const R& r) {
    // The error is read only on the failed branch. Since success maps to "", a table whose rows
    // hold complete texts can compare this result directly with its error column, accepted rows
    // included.
    return r.ok() ? std::string() : r.error().message();
}

// One query string with its expected result. The error is compared as a prefix, so a row may stop
// where the UUID parser's own detail starts.
struct QueryCase {
    std::string query;
    std::string error;  // empty: accepted
    // Hyphenated form of the expected share link, or nullopt when the key is absent. It is not
    // looked at in rows that expect an error.
    std::optional<std::string> sharelink;
};

// Pins how keys are matched: exactly and by case. `Style_id=x` counts as an unknown key, so it is
// neither a repeat of `style_id` nor parsed as a UUID. A real repeat is refused even when both
// values are equal.
TEST(StyleQuery, KeysValuesAndTheirTexts) {
    // The first five rows are spellings of one id: plain, beside unknown keys, upper case without
    // hyphens, in percent-encoded braces, and as a urn. The remaining rows are refusals.
    const std::vector<QueryCase> cases = {
        {"style_id=" + ID, "", std::nullopt},
        {"style_id=" + ID + "&other=1&Style_id=x", "", std::nullopt},
        {"style_id=67E5504410B1426F9247BB680E5FE0C8", "", std::nullopt},
        {"style_id=%7B" + ID + "%7D", "", std::nullopt},
        {"style_id=urn:uuid:" + ID + "&sharelink_id=" + ID, "", ID},
        {"", "missing field `style_id`", std::nullopt},
        {"sharelink_id=" + ID, "missing field `style_id`", std::nullopt},
        {"style_id=" + ID + "&style_id=" + ID, "duplicate field `style_id`", std::nullopt},
        {"style_id=" + ID + "&sharelink_id=" + ID + "&sharelink_id=" + ID,
         "duplicate field `sharelink_id`", std::nullopt},
        {"style_id=nope", "UUID parsing failed: ", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto q = StyleQuery::from_query(http::QueryParams::parse(c.query));
        const auto text = outcome(q);
        if (c.error.empty()) {
            // ASSERT rather than EXPECT, because the next checks dereference q. A failure here
            // ends the whole test, so later rows are not tried.
            ASSERT_EQ(text, "") << c.query;
            EXPECT_EQ(q->style_id.to_hyphenated(), ID) << c.query;
            // Both sides are optional strings, so a link that was lost, one that was invented and
            // one with the wrong value all fail the same comparison.
            EXPECT_EQ(
                q->sharelink_id ? std::optional(q->sharelink_id->to_hyphenated()) : std::nullopt,
                c.sharelink)
                << c.query;
        } else {
            // substr clamps to the length of the text, so a shorter message is compared whole and
            // fails. An accepted query gives "", which cannot match a non-empty expected error.
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.query;
        }
    }
}

// Turns a test body into the Json the from_json readers take. Repeated keys are refused in this
// step, so bodies in the tables must not contain any. A bad body is recorded as a failure and a
// default Json is returned; ASSERT cannot be used in a function that returns a value.
http::Json parse(const std::string& text) {
    auto v = http::read_plain_json(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : http::Json();
}

// Shared by the body tables below. Whether the error is a prefix or the complete text depends on
// the loop that reads the table: those using substr compare a prefix, those comparing outcome()
// directly need the full message.
struct BodyCase {
    std::string body;
    std::string error;  // empty: accepted
};

// The switches accept exactly `true` and `false` in lower case. `TRUE`, `1` and an empty value are
// refused, while a switch that is absent reads as false.
TEST(StyleListingAndCreationQueries, SwitchesAndTheName) {
    struct Case {
        std::string query;
        std::string error;  // empty: accepted
        bool download = false;
        bool reap = false;
    };
    // The second row sets only one switch, to its default, next to an unknown key; the fourth sets
    // the other switch alone, which shows that the two do not influence each other.
    const std::vector<Case> cases = {
        {"", "", false, false},
        {"foo=bar&download_models=false", "", false, false},
        {"download_models=true&reap_style_covers=true", "", true, true},
        {"reap_style_covers=true", "", false, true},
        {"download_models=TRUE", "invalid", false, false},
        {"download_models=", "invalid", false, false},
        {"download_models=1", "invalid", false, false},
        {"reap_style_covers=true&reap_style_covers=false", "duplicate field `reap_style_covers`",
         false, false},
    };
    for (const auto& c : cases) {
        const auto q = ListStylesQuery::from_query(http::QueryParams::parse(c.query));
        if (c.error.empty()) {
            // The streamed part of a gtest assertion is evaluated only when it fails, so error()
            // is not called on a result that holds a value.
            ASSERT_TRUE(q.ok()) << c.query << ": " << q.error().message();
            EXPECT_EQ(q->download_models, c.download) << c.query;
            EXPECT_EQ(q->reap_style_covers, c.reap) << c.query;
        } else {
            ASSERT_FALSE(q.ok()) << c.query;
            // Searches anywhere in the message, unlike the prefix checks elsewhere, because the
            // rows give just the word `invalid` without fixing where it stands.
            EXPECT_NE(q.error().message().find(c.error), std::string::npos)
                << c.query << ": " << q.error().message();
        }
    }
    // Returns the result by value. Reading `->name` from the temporary is fine below because it
    // lives until the end of the full expression.
    const auto named = [](const std::string& query) {
        return CreateStyleParameters::from_query(http::QueryParams::parse(query));
    };
    // Form decoding applies to the value: `+` becomes a space and `%21` becomes `!`. The unknown
    // key `x` is ignored.
    EXPECT_EQ(named("name=Golden+hour%21&x=1")->name, "Golden hour!");
    EXPECT_EQ(named("name=")->name, "");  // an empty name is a name
    // An absent key is an error, in contrast to the present but empty value above.
    EXPECT_EQ(outcome(named("")), "missing field `name`");
    EXPECT_EQ(outcome(named("name=a&name=b")), "duplicate field `name`");
}

// The array form is positional: style_id, name, locked, allow_corrections. An object may leave out
// the last three, but an array must carry a place for them, with null standing for absent; an
// array holding just the id is refused with length 1.
TEST(UpdateStyleForm, ObjectAndArrayFormsWithNullAsAbsent) {
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
        std::optional<std::string> name;
        std::optional<bool> locked;
        std::optional<bool> allow_corrections;
    };
    // The id with its JSON quotes included, so the same piece can be joined into both object and
    // array bodies.
    const std::string id = R"(")" + ID + R"(")";
    const auto none = std::nullopt;
    // Reading the first array row by position: `[id,null,true,null]` gives no name, locked true
    // and no allow_corrections. The row after it fills all four places.
    const std::vector<Case> cases = {
        {R"({"style_id":)" + id + "}", "", none, none, none},
        {R"({"style_id":)" + id + R"(,"locked":null,"extra":[1]})", "", none, none, none},
        {R"({"name":"W","style_id":)" + id + R"(,"allow_corrections":false})", "", "W", none,
         false},
        {"[" + id + ",null,true,null]", "", none, true, none},
        {"[" + id + R"(,"N",false,true])", "", "N", false, true},
        {"[" + id + "]", "invalid length 1, expected struct UpdateStyleParameters with 4 elements",
         none, none, none},
        {R"({"locked":true})", "missing field `style_id`", none, none, none},
        {R"({"style_id":)" + id + R"(,"locked":"yes"})", "invalid type", none, none, none},
        {R"({"style_id":"nope"})", "invalid", none, none, none},
    };
    for (const auto& c : cases) {
        const auto f = UpdateStyleForm::from_json(parse(c.body));
        if (c.error.empty()) {
            ASSERT_TRUE(f.ok()) << c.body << ": " << f.error().message();
            EXPECT_EQ(f->style_id.to_hyphenated(), ID) << c.body;
            // These compare optionals, so an explicit false differs from absent. In the third row
            // allow_corrections must hold false, while locked must hold nothing.
            EXPECT_EQ(f->name, c.name) << c.body;
            EXPECT_EQ(f->locked, c.locked) << c.body;
            EXPECT_EQ(f->allow_corrections, c.allow_corrections) << c.body;
        } else {
            ASSERT_FALSE(f.ok()) << c.body;
            // A substring match, so the rows that say only `invalid` or `invalid type` leave the
            // rest of the message open.
            EXPECT_NE(f.error().message().find(c.error), std::string::npos)
                << c.body << ": " << f.error().message();
        }
    }
}

// Array order is lrcat_paths, filters, style_id. The last one may be left off, so two elements
// pass although the length error speaks of 3; one element or none is too short, and a fourth is
// refused with a different text. Keys of an object may come in any order.
TEST(BulkFetchLrcatContainerIdsParameters, ObjectAndArrayFormsWithTheirTexts) {
    // A filter with one member set. It is placed in the last row to show that the other filter
    // members may be absent.
    const std::string bw = R"({"colour_type":"bw"})";
    // Null is treated per field: it means absent for style_id, but it is a type error for
    // lrcat_paths and for the filter's color_labels.
    const std::vector<BodyCase> cases = {
        {R"({"lrcat_paths":[],"filters":{}})", ""},
        {R"({"filters":{},"style_id":null,"unknown":[1,{"x":2}],"lrcat_paths":["/a.lrcat"]})", ""},
        {R"([[],{}])", ""},
        {R"([["/a.lrcat"],{},")" + ID + R"("])", ""},
        {R"({"lrcat_paths":[]})", "missing field `filters`"},
        {R"({"filters":{}})", "missing field `lrcat_paths`"},
        {R"([[]])",
         "invalid length 1, expected struct BulkFetchLrcatContainerIdsParameters with 3 "
         "elements"},
        {R"([])",
         "invalid length 0, expected struct BulkFetchLrcatContainerIdsParameters with 3 "
         "elements"},
        {R"([[],{},null,1])", "invalid length 4, expected fewer elements in array"},
        {R"("x")",
         "invalid type: string \"x\", expected struct BulkFetchLrcatContainerIdsParameters"},
        {R"(7)", "invalid type: integer `7`, expected struct BulkFetchLrcatContainerIdsParameters"},
        {R"({"lrcat_paths":null,"filters":{}})", "invalid type: null, expected a sequence"},
        {R"({"lrcat_paths":[3],"filters":{}})",
         "invalid type: integer `3`, expected a path string"},
        {R"({"lrcat_paths":[],"filters":{},"style_id":"x"})", "UUID parsing failed: "},
        {R"({"lrcat_paths":[],"filters":{},"style_id":5})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        // The filter's own texts come through whole, without a place in a re-written text.
        {R"({"lrcat_paths":[],"filters":{"color_labels":null}})", "invalid type: null"},
        {R"({"lrcat_paths":[],"filters":{"star_ratings":["OneStars"]}})",
         "unknown variant `OneStars`, expected one of `NoStar`, `OneStar`, `TwoStars`"},
        {R"({"lrcat_paths":[],"filters":{"colour_type":"Colour"}})",
         "unknown variant `Colour`, expected `bw` or `colour`"},
        {R"({"lrcat_paths":[],"filters":{"history_steps":["Edited"]}})", "invalid type: "},
        {R"({"lrcat_paths":[],"filters":)" + bw + "}", ""},
    };
    for (const auto& c : cases) {
        const auto r = BulkFetchLrcatContainerIdsParameters::from_json(parse(c.body));
        const auto text = outcome(r);
        if (c.error.empty()) {
            EXPECT_EQ(text, "") << c.body;
        } else {
            // Compared as a prefix because some rows end early, such as the one that lists three
            // star variants and leaves out the rest of the list.
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.body;
            // The prefix check would not notice something added at the end of a message, so a
            // trailing position is ruled out separately.
            EXPECT_EQ(text.find(" at line "), std::string::npos) << text;
        }
    }
}

// Both levels have two forms. The parameters are an object with `items` or an array of one
// element, and an item is an object or the pair file, snapshot_names. In `[[{...}]]` the outer
// array is therefore the parameters and the inner one is the item list.
TEST(ReshipRequest, ObjectAndArrayFormsWithTheirTexts) {
    // Neither member of an item is optional: leaving out `snapshot_names` is a missing field and
    // null is a type error, while an empty list is accepted.
    const std::vector<BodyCase> cases = {
        {R"({"items":[]})", ""},
        {R"({"items":[{"file":"/a.CR3","snapshot_names":[]}],"unknown":1})", ""},
        {R"({"items":[["/a.CR3",["A","B"]]]})", ""},
        {R"([[{"snapshot_names":["A"],"file":"/a.CR3","x":null}]])", ""},
        {R"({})", "missing field `items`"},
        {R"({"items":null})", "invalid type: null, expected a sequence"},
        {R"({"items":{}})", "invalid type: map, expected a sequence"},
        {R"({"items":[{"file":"/a.CR3"}]})", "missing field `snapshot_names`"},
        {R"({"items":[{"snapshot_names":[]}]})", "missing field `file`"},
        {R"({"items":[{"file":null,"snapshot_names":[]}]})", "invalid type: null"},
        {R"({"items":[{"file":"/a.CR3","snapshot_names":null}]})", "invalid type: null"},
        {R"({"items":[{"file":"/a.CR3","snapshot_names":"A"}]})",
         "invalid type: string \"A\", expected a sequence"},
        {R"({"items":[["/a.CR3"]]})",
         "invalid length 1, expected struct ReshipItem with 2 elements"},
        {R"([])", "invalid length 0, expected struct ReshipParameters with 1 element"},
        {R"("x")", "invalid type: string \"x\", expected struct ReshipParameters"},
    };
    for (const auto& c : cases) {
        const auto r = ReshipRequest::from_json(parse(c.body));
        const auto text = outcome(r);
        if (c.error.empty()) {
            EXPECT_EQ(text, "") << c.body;
        } else {
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.body << ": " << text;
        }
    }
    // One list mixes an object item with an array item, and the first repeats a snapshot name. The
    // comparison below expects both items in order and the repeated name kept.
    const auto both = ReshipRequest::from_json(
        parse(R"({"items":[{"file":"/a.CR3","snapshot_names":["A","A"]},["/b",[]]]})"));
    ASSERT_TRUE(both.ok());
    // Compares the whole parameters value, so a member added to the type takes part as soon as its
    // equality covers it. The expected paths are built with parse_request_path and dereferenced,
    // which needs literals that it accepts.
    EXPECT_EQ(
        both->parameters,
        (operators::edit::ReshipParameters{{{*base::parse_request_path("f", "/a.CR3"), {"A", "A"}},
                                            {*base::parse_request_path("f", "/b"), {}}}}));
}

// Array order is snapshot_name, styles, project_id, files, catalog_path, timeout, wait_for_import.
// Only the last may be left off: six elements pass and five give `invalid length 5`. In object
// form just snapshot_name, files and catalog_path are required.
TEST(ApplySnapshotsRequest, ObjectAndArrayFormsWithTheirTexts) {
    const std::string style = "8a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
    // timeout is an unsigned 64-bit integer, and its two refusals differ in kind: -1 is an integer
    // with an invalid value, whereas 1.5 already has the wrong type.
    const std::vector<BodyCase> cases = {
        {R"({"snapshot_name":"W","files":[],"catalog_path":"/c.lrcat"})", ""},
        {R"({"snapshot_name":"W","files":["/a"],"catalog_path":"/c","project_id":null,)"
         R"("timeout":null,"wait_for_import":null,"styles":[],"x":1})",
         ""},
        {R"(["W",[],null,["/a"],"/c",5])", ""},
        {R"(["W",[],null,["/a"],"/c",null,false])", ""},
        {R"(["W",[["8a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","S"]],null,[],"/c",null])", ""},
        {R"({"files":[],"catalog_path":"/c"})", "missing field `snapshot_name`"},
        {R"({"snapshot_name":"W","catalog_path":"/c"})", "missing field `files`"},
        {R"({"snapshot_name":"W","files":[]})", "missing field `catalog_path`"},
        {R"({"snapshot_name":"W","files":[],"catalog_path":"/c","timeout":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"snapshot_name":"W","files":[],"catalog_path":"/c","timeout":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"snapshot_name":"W","files":[],"catalog_path":"/c","project_id":"x"})", "UUID"},
        {R"({"snapshot_name":"W","files":[],"catalog_path":"/c","styles":[{"style_id":")" + style +
             R"("}]})",
         "missing field `snapshot_name`"},
        {R"(["W",[],null,[],"/c"])",
         "invalid length 5, expected struct ApplySnapshotParameters with 7 elements"},
    };
    for (const auto& c : cases) {
        const auto r = ApplySnapshotsRequest::from_json(parse(c.body));
        const auto text = outcome(r);
        if (c.error.empty()) {
            EXPECT_EQ(text, "") << c.body;
        } else {
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.body << ": " << text;
        }
    }
    // Values are checked on a separate body because the table above only looks at whether a body
    // is read and at the error text.
    const auto full = ApplySnapshotsRequest::from_json(
        parse(R"({"snapshot_name":"W","styles":[{"style_id":")" + style +
              R"(","snapshot_name":"S"}],"files":["/b","/a","/b"],"catalog_path":"/c",)"
              R"("timeout":5,"wait_for_import":false})"));
    ASSERT_TRUE(full.ok()) << full.error().chain();
    // The files keep their order and repeats: the analytics report them as sent.
    std::vector<std::string> files;
    // Converted to plain strings so that the expected list can be written as literals.
    for (const auto& file : full->parameters.files) files.push_back(file.str());
    EXPECT_EQ(files, (std::vector<std::string>{"/b", "/a", "/b"}));
    EXPECT_EQ(full->parameters.timeout, 5u);
    EXPECT_EQ(full->parameters.wait_for_import, false);
    // The size must be asserted before element 0 is read; with a mere EXPECT an empty list would
    // be indexed.
    ASSERT_EQ(full->parameters.styles.size(), 1u);
    EXPECT_EQ(full->parameters.styles[0].snapshot_name, "S");
}

// The rows here hold complete messages, compared with no substr. The text in backquotes is the
// route to the value, with a zero-based index for list elements.
TEST(EditPathFields, EveryPathIsCheckedWhereTheBodyIsRead) {
    // Reship, apply-snapshots and the training submissions name the refused member.
    const std::string cover_base = R"({"style_id":")" + ID + R"(","lrcats":[],"style_cover":)";
    // In the second row the first item passes, so the error carries index 1. That item is in array
    // form, yet the message still uses the member name `file`.
    const std::vector<BodyCase> reship = {
        {R"({"items":[{"file":"x.DNG","snapshot_names":[]}]})",
         "`items[0].file` is not an absolute path"},
        {R"({"items":[["/a.CR3",[]],["/p/A.DNG\u0000.DNG",[]]]})",
         "`items[1].file` contains a control or invisible character"},
        {R"({"items":[["/p/../../../etc/passwd",[]]]})",
         "`items[0].file` has a \".\" or \"..\" component"},
    };
    for (const auto& c : reship) {
        EXPECT_EQ(outcome(ReshipRequest::from_json(parse(c.body))), c.error) << c.body;
    }
    // `c.lrcat?mode=rwc` is refused simply for not starting at the root. U+202E, which changes
    // text direction without being visible, falls under the same refusal as control characters.
    const std::vector<BodyCase> apply = {
        {R"({"snapshot_name":"W","files":["/a","x.DNG"],"catalog_path":"/c.lrcat"})",
         "`files[1]` is not an absolute path"},
        {R"({"snapshot_name":"W","files":[],"catalog_path":"c.lrcat?mode=rwc"})",
         "`catalog_path` is not an absolute path"},
        {R"({"snapshot_name":"W","files":[],"catalog_path":"/p/./c.lrcat"})",
         "`catalog_path` has a \".\" or \"..\" component"},
        {R"({"snapshot_name":"W","files":["/p/A.DNG\u202e"],"catalog_path":"/c.lrcat"})",
         "`files[0]` contains a control or invisible character"},
    };
    for (const auto& c : apply) {
        EXPECT_EQ(outcome(ApplySnapshotsRequest::from_json(parse(c.body))), c.error) << c.body;
    }
    // `["/a.lrcat"]` is a complete training entry in array form, so the first row gets past index
    // 0 and fails on the object at index 1.
    const std::vector<BodyCase> training = {
        {R"({"lrcats":[["/a.lrcat"],{"lrcat_path":"a.lrcat"}]})",
         "`lrcats[1].lrcat_path` is not an absolute path"},
        {R"({"lrcats":[["/p/c.lrcat/"]]})",
         "`lrcats[0].lrcat_path` has a doubled or trailing separator"},
    };
    for (const auto& c : training) {
        EXPECT_EQ(outcome(SubmitTrainingDataDryRunParameters::from_json(parse(c.body))), c.error)
            << c.body;
    }
    // `../a.lrcat` breaks two rules, and the expected text shows that the absolute-path check is
    // reported ahead of the one for dot components. cover_base leaves the outer object open, so
    // the appended piece closes both the cover and the body.
    EXPECT_EQ(outcome(SubmitTrainingDataParameters::from_json(parse(
                  cover_base + R"({"lrcat":"../a.lrcat","item_type":"Folder","item_id":1}})"))),
              "`style_cover.lrcat` is not an absolute path");
    // The catalog paths of the full submission are checked too; the table above covers only the
    // dry-run form.
    EXPECT_EQ(outcome(SubmitTrainingDataParameters::from_json(
                  parse(R"({"style_id":")" + ID + R"(","lrcats":[["rel.lrcat"]]})"))),
              "`lrcats[0].lrcat_path` is not an absolute path");
}

// Array order is lrcat_path, filters, style_id. An object needs only lrcat_path, but an array with
// just the path is refused as too short.
TEST(GetLrcatFilesParameters, OneCatalogWithAnOptionalFilterAndStyle) {
    const std::vector<BodyCase> cases = {
        {R"({"lrcat_path":"/a.lrcat"})", ""},
        {R"({"lrcat_path":"/a.lrcat","filters":{},"style_id":null,"extra":{"x":[1]}})", ""},
        {R"(["/a.lrcat",{},null])", ""},
        {R"(["/a.lrcat"])",
         "invalid length 1, expected struct GetLrcatFilesParameters with 3 elements"},
        {R"({"filters":{}})", "missing field `lrcat_path`"},
        {R"({"lrcat_path":7})", "invalid type: integer `7`, expected a path string"},
        {R"({"lrcat_path":"/a.lrcat","style_id":"x"})", "UUID parsing failed: "},
        {R"({"lrcat_path":"/a.lrcat","filters":{"colour_type":"Colour"}})",
         "unknown variant `Colour`, expected `bw` or `colour`"},
    };
    for (const auto& c : cases) {
        const auto text = outcome(GetLrcatFilesParameters::from_json(parse(c.body)));
        if (c.error.empty()) {
            EXPECT_EQ(text, "") << c.body;
        } else {
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.body;
        }
    }
    // style_id comes first here, in a different order from the array form, to show that object
    // members are matched by name. The path contains a space, which is allowed.
    const auto r = GetLrcatFilesParameters::from_json(
        parse(R"({"style_id":")" + ID +
              R"(","lrcat_path":"/b c.lrcat","filters":{"colour_type":"bw"}})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->lrcat_path.str(), "/b c.lrcat");
    EXPECT_EQ(r->filters.colour_type, LrcatColourType::BW);
    EXPECT_EQ(r->style_id, base::Uuid::parse(ID).value());
}

// Array order is style_id, lrcats, style_cover for a submission, and lrcats, style_id for a dry
// run. The dry run may go without a style id, the submission may not.
TEST(TrainingSubmissionForms, ObjectAndArrayFormsWithTheirTexts) {
    // A cover in object form that ends up in the accepted submission and in the value checks
    // below. Its negative item_id is deliberate input: container ids are signed.
    const std::string cover = R"({"lrcat":"/a.lrcat","item_type":"Folder","item_id":-1})";
    // Submission bodies.
    const std::vector<BodyCase> submissions = {
        {R"({"style_id":")" + ID + R"(","lrcats":[]})", ""},
        {R"({"style_id":")" + ID + R"(","lrcats":[],"style_cover":null})", ""},
        {R"({"style_id":")" + ID + R"(","lrcats":[["/a.lrcat"]],"style_cover":)" + cover + "}", ""},
        {R"([")" + ID + R"(",[],[ "/a.lrcat",{"Collection":null},3]])", ""},
        {R"([")" + ID + R"("])",
         "invalid length 1, expected struct SubmitTrainingDataParameters with 3 elements"},
        {R"({"lrcats":[]})", "missing field `style_id`"},
        {R"({"style_id":")" + ID + R"("})", "missing field `lrcats`"},
        {R"({"style_id":"x","lrcats":[]})", "UUID parsing failed: "},
        {R"({"style_id":")" + ID +
             R"(","lrcats":[],"style_cover":{"lrcat":"/a","item_type":"folder","item_id":1}})",
         "unknown variant `folder`, expected `Folder` or `Collection`"},
        {R"({"style_id":")" + ID + R"(","lrcats":[],"style_cover":["/a","Folder"]})",
         "invalid length 2, expected struct StyleCover with 3 elements"},
        {R"({"style_id":")" + ID + R"(","lrcats":[{"lrcat_path":"/a","folder_ids":[1.0]}]})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"style_id":")" + ID + R"(","lrcats":[[]]})",
         "invalid length 0, expected struct TrainingData with 4 elements"},
    };
    for (const auto& c : submissions) {
        const auto text = outcome(SubmitTrainingDataParameters::from_json(parse(c.body)));
        if (c.error.empty()) {
            EXPECT_EQ(text, "") << c.body;
        } else {
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.body;
        }
    }
    // Dry-run bodies.
    const std::vector<BodyCase> dry_runs = {
        {R"({"lrcats":[]})", ""},
        {R"({"lrcats":[],"style_id":null})", ""},
        {R"([[],")" + ID + R"("])", ""},
        {R"([])",
         "invalid length 0, expected struct SubmitTrainingDataDryRunParameters with 2 "
         "elements"},
        {R"({"style_id":")" + ID + R"("})", "missing field `lrcats`"},
        {R"({"lrcats":[{"lrcat_path":"/a","collection_ids":[9223372036854775808]}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
    };
    for (const auto& c : dry_runs) {
        const auto text = outcome(SubmitTrainingDataDryRunParameters::from_json(parse(c.body)));
        if (c.error.empty()) {
            EXPECT_EQ(text, "") << c.body;
        } else {
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.body;
        }
    }
    // The values reach the form: absent and null lists are "none given", [-1] is an id.
    const auto r = SubmitTrainingDataParameters::from_json(
        parse(R"({"lrcats":[{"lrcat_path":"/b.lrcat","folder_ids":[-1],"collection_ids":null,)"
              R"("filters":{"colour_type":"bw"}},["/c.lrcat"]],"style_cover":)" +
              cover + R"(,"style_id":")" + ID + R"("})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->style_id, base::Uuid::parse(ID).value());
    // Asserted because both elements are indexed below.
    ASSERT_EQ(r->lrcats.size(), 2u);
    EXPECT_EQ(r->lrcats[0].lrcat_path.str(), "/b.lrcat");
    // The one-element list must arrive as an engaged optional holding -1; it must not be mistaken
    // for an absent list.
    EXPECT_EQ(r->lrcats[0].folder_ids, std::vector<std::int64_t>{-1});
    EXPECT_FALSE(r->lrcats[0].collection_ids.has_value());
    EXPECT_EQ(r->lrcats[0].filters.colour_type, LrcatColourType::BW);
    EXPECT_EQ(r->lrcats[1].lrcat_path.str(), "/c.lrcat");
    EXPECT_FALSE(r->lrcats[1].folder_ids.has_value());
    ASSERT_TRUE(r->style_cover.has_value());
    EXPECT_EQ(r->style_cover->lrcat.str(), "/a.lrcat");
    // The two body members item_type and item_id are combined into a single container id in the
    // form.
    EXPECT_EQ(r->style_cover->item.kind, LrcatContainerId::Kind::Folder);
    EXPECT_EQ(r->style_cover->item.id, -1);
}

// Reads the array form at two levels. In the filter array the first place is color_labels and the
// fourth is history_steps; colour_type is not given and must stay unset.
TEST(BulkFetchLrcatContainerIdsParameters, ValuesReachTheForm) {
    const auto r = BulkFetchLrcatContainerIdsParameters::from_json(
        parse(R"([["/a.lrcat","/b c.lrcat"],[["NoColor"],[],[],"Edited"],")" + ID + R"("])"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Guards the two indexed reads that follow.
    ASSERT_EQ(r->lrcat_paths.size(), 2u);
    EXPECT_EQ(r->lrcat_paths[0].str(), "/a.lrcat");
    EXPECT_EQ(r->lrcat_paths[1].str(), "/b c.lrcat");
    EXPECT_EQ(r->filters.color_labels, std::vector{LrcatColorLabel::NoColor});
    EXPECT_EQ(r->filters.history_steps, LrcatHistoryStepFilter::Edited);
    EXPECT_TRUE(r->filters.star_ratings.empty());
    EXPECT_FALSE(r->filters.colour_type.has_value());
    ASSERT_TRUE(r->style_id.has_value());
    EXPECT_EQ(r->style_id->to_hyphenated(), ID);

    // Reads a filter on its own, without a body around it. The star list mixes a plain name with
    // the one-key object form, and both must give the variant in the order sent. A null
    // colour_type means none, unlike a null color_labels, which is refused.
    const auto named = read_filtering_options(
        parse(R"({"star_ratings":["OneStar",{"TwoStars":null}],"colour_type":null,"x":1})"));
    ASSERT_TRUE(named.ok()) << named.error().message();
    EXPECT_EQ(named->star_ratings,
              (std::vector{LrcatStarRating::OneStar, LrcatStarRating::TwoStars}));
    EXPECT_EQ(named->colour_type, std::nullopt);
    // `colour` in lower case is the accepted spelling; the tables above refuse `Colour`.
    const auto colour = read_filtering_options(parse(R"({"colour_type":"colour"})"));
    ASSERT_TRUE(colour.ok());
    EXPECT_EQ(colour->colour_type, LrcatColourType::Colour);
}

// Both ends of the signed 64-bit range are accepted and one above the top is refused. A number
// written with a fraction or an exponent is floating point even when its value is whole, so `1.0`
// and `1e3` are refused, the latter shown as `1000.0`.
TEST(LrcatContainerIds, SignedSixtyFourBitIntegersOnly) {
    const std::vector<BodyCase> cases = {
        {"[]", ""},
        {"[1,-2,9223372036854775807,-9223372036854775808]", ""},
        {"[9223372036854775808]", "invalid value: integer `9223372036854775808`, expected i64"},
        {"[1.5]", "invalid type: floating point `1.5`, expected i64"},
        {"[1.0]", "invalid type: floating point `1.0`, expected i64"},
        {"[1e3]", "invalid type: floating point `1000.0`, expected i64"},
        {"[\"1\"]", "invalid type: string \"1\", expected i64"},
        {"null", "invalid type: null, expected a sequence"},
    };
    // Complete texts are compared, and accepted rows match because outcome() gives "".
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(read_lrcat_container_ids(parse(c.body))), c.error) << c.body;
    }
    const auto ids = read_lrcat_container_ids(parse("[9223372036854775807,-1]"));
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), -1}));
}

// One thumbnail body with its expected request. The defaults let a refusal row stop after the
// error and let an accepted row leave out the spec.
struct ThumbnailCase {
    std::string body;
    std::string error;            // empty: accepted
    // Written in the notation of containers_text: `f` or `c` followed by the signed id, separated
    // by single spaces in request order.
    std::string containers = {};  // "f3 f-1" / "c7"
    // When a row gives none, the request must equal a default-built LrcatThumbnailSpec, which is
    // how the tables check the value used for a body without `spec`.
    LrcatThumbnailSpec spec = {};
};

// Flattens the containers into one string so that kind, id, order and repeats are checked
// together. Folders 3, -1 and 3 give `f3 f-1 f3`; an empty list gives "". A kind other than Folder
// is written as `c`.
std::string containers_text(const std::vector<LrcatContainerId>& containers) {
    std::string out;
    for (const auto& c : containers) {
        if (!out.empty()) out += " ";
        out += (c.kind == LrcatContainerId::Kind::Folder ? "f" : "c") + std::to_string(c.id);
    }
    return out;
}

// Shared by the folder and the collection form, which differ in their fields but both convert to
// LrcatThumbnailRequest. It must return void because it uses ASSERT.
template <typename Parameters>
void check_thumbnail_bodies(const std::vector<ThumbnailCase>& cases) {
    for (const auto& c : cases) {
        const auto r = Parameters::from_json(parse(c.body));
        const auto text = outcome(r);
        if (!c.error.empty()) {
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.body << " gave " << text;
            // A refused body has no value, so the checks on the request below must be skipped.
            continue;
        }
        // A failure leaves only this helper, not the test that called it; the remaining rows of
        // the table are not tried.
        ASSERT_EQ(text, "") << c.body;
        // The conversion to the common request is part of what is tested: the folder list, or the
        // single collection id, has to arrive in `containers`.
        const LrcatThumbnailRequest request = *r;
        // The path is fixed, so an accepted row has to use /a.lrcat.
        EXPECT_EQ(request.lrcat_path.str(), "/a.lrcat") << c.body;
        EXPECT_EQ(containers_text(request.containers), c.containers) << c.body;
        EXPECT_EQ(request.spec, c.spec) << c.body;
    }
}

// SPEC is the JSON text and SPEC_VALUE below is what it must read as, so the two are changed
// together. All three numbers differ, so swapped members would be noticed.
const std::string SPEC = R"({"large_size":512,"small_size":128,"multi_item_threshold":4})";
const LrcatThumbnailSpec SPEC_VALUE{512, 128, 4};

// Array order is lrcat_path, folder_ids, spec, and the spec may be left off. If present it must be
// whole: null, a missing member or a short array is refused, and nothing is filled in from the
// default.
TEST(ThumbnailBodies, FoldersInOrderWithTheDefaultOrAWholeSpec) {
    // In the third row the unknown member `x` contains a key called `spec`. It has to be skipped
    // with its contents, so that only the outer `spec` counts.
    check_thumbnail_bodies<GetLrcatFolderThumbnailParameters>({
        {R"({"lrcat_path":"/a.lrcat","folder_ids":[1,2]})", "", "f1 f2"},
        {R"({"lrcat_path":"/a.lrcat","folder_ids":[]})", ""},
        {R"({"folder_ids":[3,-1,3],"x":{"spec":1},"lrcat_path":"/a.lrcat","spec":)" + SPEC + "}",
         "", "f3 f-1 f3", SPEC_VALUE},
        {R"(["/a.lrcat",[5]])", "", "f5"},
        {R"(["/a.lrcat",[5],[512,128,4]])", "", "f5", SPEC_VALUE},
        {R"(["/a.lrcat"])",
         "invalid length 1, expected struct GetLrcatFolderThumbnailParameters with 3 elements"},
        {R"({"lrcat_path":"/a.lrcat"})", "missing field `folder_ids`"},
        {R"({"folder_ids":[]})", "missing field `lrcat_path`"},
        {R"({"lrcat_path":"/a.lrcat","folder_ids":[1.5]})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"lrcat_path":"/a.lrcat","folder_ids":[],"spec":null})",
         "invalid type: null, expected struct LrcatThumbnailSpec"},
        {R"({"lrcat_path":"/a.lrcat","folder_ids":[],"spec":{"large_size":512}})",
         "missing field `small_size`"},
        {R"({"lrcat_path":"/a.lrcat","folder_ids":[],"spec":[512,128]})",
         "invalid length 2, expected struct LrcatThumbnailSpec with 3 elements"},
    });
}

// Here the array form starts with collection_id, then the path, the reverse of the folder form.
// The two sizes are unsigned 32-bit and the threshold is unsigned 64-bit.
TEST(ThumbnailBodies, OneCollectionAndTheSizesInRange) {
    // 4294967295 is 2^32 - 1 and is accepted as large_size, while 4294967296 is refused. The
    // threshold is accepted at 2^64 - 1, and a small_size of 0 passes as well.
    check_thumbnail_bodies<GetLrcatCollectionThumbnailParameters>({
        {R"({"collection_id":-7,"lrcat_path":"/a.lrcat"})", "", "c-7"},
        {R"({"lrcat_path":"/a.lrcat","collection_id":7,"spec":)" + SPEC + "}", "", "c7",
         SPEC_VALUE},
        {R"([7,"/a.lrcat"])", "", "c7"},
        {R"({"lrcat_path":"/a.lrcat"})", "missing field `collection_id`"},
        {R"({"collection_id":"7","lrcat_path":"/a.lrcat"})",
         "invalid type: string \"7\", expected i64"},
        {R"({"collection_id":7,"lrcat_path":"/a.lrcat","spec":{"large_size":-1,"small_size":1,)"
         R"("multi_item_threshold":1}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"collection_id":7,"lrcat_path":"/a.lrcat","spec":{"large_size":4294967296,)"
         R"("small_size":1,"multi_item_threshold":1}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"collection_id":7,"lrcat_path":"/a.lrcat","spec":{"large_size":4294967295,)"
         R"("small_size":0,"multi_item_threshold":18446744073709551615}})",
         "", "c7", LrcatThumbnailSpec{4294967295u, 0, 18446744073709551615ull}},
        {R"({"collection_id":7,"lrcat_path":"/a.lrcat","spec":{"large_size":1,"small_size":1,)"
         R"("multi_item_threshold":-4}})",
         "invalid value: integer `-4`, expected u64"},
        {R"({"collection_id":7,"lrcat_path":"/a.lrcat","spec":{"large_size":1.0,"small_size":1,)"
         R"("multi_item_threshold":1}})",
         "invalid type: floating point `1.0`, expected u32"},
    });
}

// The wording depends on how many names there are: one stands alone, two are joined with `or`,
// three are listed after `one of`, and an empty list has a sentence of its own.
TEST(PlainForm, VariantTextsListNamesInDeclarationOrder) {
    static constexpr std::array<std::string_view, 1> one = {"a"};
    static constexpr std::array<std::string_view, 2> two = {"a", "b"};
    static constexpr std::array<std::string_view, 3> three = {"a", "b", "c"};
    EXPECT_EQ(http::plain::unknown_variant("z", one).message(),
              "unknown variant `z`, expected `a`");
    EXPECT_EQ(http::plain::unknown_variant("z", two).message(),
              "unknown variant `z`, expected `a` or `b`");
    EXPECT_EQ(http::plain::unknown_variant("z", three).message(),
              "unknown variant `z`, expected one of `a`, `b`, `c`");
    // With no names there is nothing to expect, so the usual `expected` part is replaced.
    EXPECT_EQ(http::plain::unknown_variant("z", {}).message(),
              "unknown variant `z`, there are no variants");
    // A value that is not UTF-8 is still named, never a failure of its own.
    EXPECT_EQ(http::plain::invalid_type(http::Json(std::string("a\xff")), "i64").message(),
              "invalid type: string \"a\xef\xbf\xbd\", expected i64");
    // The repeat lies in a nested object and is still found, with the error giving the bare key
    // and no path to it.
    EXPECT_EQ(outcome(http::read_plain_json(R"({"a":{"b":1,"b":2}})")), "duplicate field `b`");
    // Keys of different objects are not repeats of each other.
    EXPECT_EQ(outcome(http::read_plain_json(R"([{"b":1},{"b":2}])")), "");
}

TEST(EditReplies, BareStatusJsonAndTheValueThatCannotBeWritten) {
    // The caller picks the status. No headers are set, so an empty answer does not claim a content
    // type.
    const auto empty = edit_empty_reply(202);
    EXPECT_EQ(empty.status, 202u);
    EXPECT_TRUE(empty.body.empty());
    EXPECT_TRUE(empty.headers.empty());

    // The keys are deliberately out of alphabetical order: the body must keep the order in which
    // they were added.
    const auto json = edit_json_reply(http::Json{{"b", 1}, {"a", "x"}});
    EXPECT_EQ(json.status, 200u);
    EXPECT_EQ(json.body, R"({"b":1,"a":"x"})");
    EXPECT_EQ(json.header("content-type"), "application/json");

    // A name read from a catalog that is not UTF-8 must not leave half a document.
    const auto broken = edit_json_reply(http::Json{{"name", std::string("\xff\xfe")}});
    // The failure shows as a status of 500 with an empty body, so a client does not receive partly
    // written JSON under a 200.
    EXPECT_EQ(broken.status, 500u);
    EXPECT_TRUE(broken.body.empty());

    // Image bytes are passed on as they are. They are not valid UTF-8 either, but this reply is
    // not written as JSON, so the status stays 200.
    const auto image = edit_image_reply("image/jpeg", std::string("\xff\xd8\xff", 3));
    EXPECT_EQ(image.status, 200u);
    EXPECT_EQ(image.body.size(), 3u);
    EXPECT_EQ(image.header("content-type"), "image/jpeg");
}

// The refusals of the edit routes as a client meets them: a real loopback server carrying
// the edit routes, whose operations are not built here (501 once a request gets through).
class EditRoutesOverHttp : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so each one gets its own server and no state
    // passes between tests. The empty argument supplies no operations, which makes 501 the sign
    // that a request was read and accepted.
    http::testing::TestServer server{edit_routes({})};

    // Opens a new client for each call, so one request does not depend on the connection left by
    // the previous one. Without headers given, none are passed, and the body tests use this to
    // send JSON with no content type.
    http::testing::Response send(const std::string& method, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 const std::string& body = {}) {
        http::testing::Client client(server.port());
        return client.request(method, target, std::move(headers), body);
    }
};

TEST_F(EditRoutesOverHttp, StyleQueryRefusals) {
    // The reason of a refused query goes to the debug log; the answer is the invalid query.
    base::log::ScopedCapture capture(base::log::Level::Debug);
    // No query string at all is decoded as an empty one, so the refusal is the missing field and
    // the logged text shows ''.
    auto r = send("POST", "/edit/cancel_upload");
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_NE(r.body.find("Invalid query string"), std::string::npos) << r.body;
    // The answer only says that the query is invalid, so the log is the place where the precise
    // reason can be checked.
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "failed to decode query string '': missing field `style_id`"));

    // The logged query is the raw text as sent, with both copies of the key.
    r = send("POST", "/edit/cancel_upload?style_id=" + ID + "&style_id=" + ID);
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "failed to decode query string 'style_id=" + ID +
                                      "&style_id=" + ID + "': duplicate field `style_id`"));
    r = send("DELETE", "/edit/style?style_id=nope", {{"Authorization", "Bearer t"}});
    EXPECT_EQ(r.status, 400u) << r.body;

    // The braces are percent-encoded and the id is in upper case. The 501 shows that the query was
    // decoded and accepted and the request went on to the operation.
    r = send("POST", "/edit/cancel_upload?style_id=%7B67E55044-10B1-426F-9247-BB680E5FE0C8%7D");
    EXPECT_EQ(r.status, 501u) << r.body;
    // An unknown key is ignored over HTTP just as in the direct query tests.
    r = send("GET", "/edit/get_style_cover?style_id=" + ID + "&unknown=1");
    EXPECT_EQ(r.status, 501u) << r.body;
}

TEST_F(EditRoutesOverHttp, BodyFilterContentTypesAndRepeatedKeys) {
    // Both values are equal and each would be fine alone, so the repeated key is the only reason
    // to refuse this body.
    const std::string twice = R"({"items":[],"items":[]})";
    auto r = send("POST", "/edit/reship", {{"Content-Type", "application/json"}}, twice);
    EXPECT_EQ(r.status, 400u) << r.body;
    // Which refusal of several routes is shown is the rejection handling's; the body filter's
    // own refusal carries the repeated key.
    http::Request request("POST", "/edit/reship", {{"content-type", "application/json"}});
    // This request goes straight to the body filter without the server, which makes the rejection
    // and its cause visible.
    request.set_body(twice);
    http::Json value;
    // A starting value that the filter is expected to replace; the checks below look at the cause
    // it leaves there.
    http::Rejection rejection = http::Rejection::not_found();
    EXPECT_EQ(http::read_json_body(request, value, rejection, http::kPlainFormBody),
              http::FilterStatus::Reject);
    // Exactly one cause is expected, and the count is asserted before it is read.
    ASSERT_EQ(rejection.causes().size(), 1u);
    EXPECT_EQ(rejection.causes()[0].detail, "duplicate field `items`");

    const std::string once = R"({"items":[]})";
    // Content types with a `+json` suffix under `application/` are accepted, also with a charset
    // parameter, and so is a request with no content type.
    r = send("POST", "/edit/reship", {{"Content-Type", "application/vnd.api+json"}}, once);
    EXPECT_EQ(r.status, 501u) << r.body;
    r = send("POST", "/edit/reship", {{"Content-Type", "application/problem+json; charset=utf-8"}},
             once);
    EXPECT_EQ(r.status, 501u) << r.body;
    r = send("POST", "/edit/reship", {}, once);
    EXPECT_EQ(r.status, 501u) << r.body;
    // Refused types: not JSON, an empty name before `+json`, a `+json` suffix outside
    // `application/`, and a word without a slash. The body is valid, so only the type can cause
    // the 415.
    for (const std::string type : {"text/plain", "application/+json", "text/x+json", "json"}) {
        r = send("POST", "/edit/reship", {{"Content-Type", type}}, once);
        EXPECT_EQ(r.status, 415u) << type << ": " << r.body;
    }
}

TEST_F(EditRoutesOverHttp, BulkBodyIsReadBeforeTheHandler) {
    // The operation is not built, so a 400 rather than a 501 shows that the body was read first.
    auto r = send("POST", "/edit/lrcat/folders/bulk", {}, R"({"lrcat_paths":[]})");
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_NE(r.body.find("missing field `filters`"), std::string::npos) << r.body;
    // The complete body passes the reader and reaches the missing operation. Both `filters` and
    // `lrcat_paths` may be empty.
    r = send("POST", "/edit/lrcat/collections/bulk", {}, R"({"lrcat_paths":[],"filters":{}})");
    EXPECT_EQ(r.status, 501u) << r.body;
}

}  // namespace
}  // namespace tavo::engine::filters::edit_forms
