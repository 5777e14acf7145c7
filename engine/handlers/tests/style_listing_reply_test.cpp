// The style list as JSON: the fixed key order, which keys are always there (null when unset),
// which only when they say something, the author texts and the time forms.

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "engine/handlers/style_listing_reply.hpp"

namespace tavo::engine::handlers {
namespace {

using edit::style::PresetType;
using edit::style::StyleAuthor;
using edit::style::StyleStatus;
using operators::edit::StyleSummary;
using namespace std::chrono_literals;

// The usual hyphenated lower-case form. base_style() parses the same id from 32 upper-case digits
// without hyphens, so the expected texts also check that an id is written in this form however it
// was read.
const std::string ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Serves as the model id of a listing entry and as the version id of a record.
const std::string MODEL = "00000000-0000-4000-8000-000000000002";

// Sets only the id, the creation time and the name. The other values in BASE (false, "Unknown",
// null) are therefore the defaults of StyleSummary, and changing a default there breaks these
// tests.
StyleSummary base_style() {
    StyleSummary s;
    s.id = *base::Uuid::parse("67E5504410B1426F9247BB680E5FE0C8");
    s.created_at = *base::parse_timestamp("2024-05-01T12:30:45Z");
    s.name = "Warm \"film\"\nlook é";
    return s;
}

// Left without its closing brace so that a case can add the keys it expects and close the object.
// That works only for keys that come after "purchased"; a case that changes a key already in here
// has to spell out the whole text. In the raw strings \" and \n are two characters each, the JSON
// escapes of the name.
const std::string BASE =
    R"({"id":")" + ID +
    R"(","created_at":"2024-05-01T12:30:45Z","name":"Warm \"film\"\nlook é",)"
    R"("locked":false,"allow_corrections":false,"status":"Unknown","preset_type":null,)"
    R"("purchased_preset_slug":null,"purchased":null)";

// The entries are compared as dumped text and not as parsed JSON, so a key that moves fails the
// test just as a wrong value does.
TEST(StyleListingEntry, KeysInOrderAndOnlyWhenTheySaySomething) {
    // `change` is applied to a fresh base_style(), and `body` is the whole text expected after it.
    struct Case {
        const char* name;
        std::function<void(StyleSummary&)> change;
        std::string body;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"the user's bare style", [](StyleSummary&) {}, BASE + "}"},
        {"every key set",
         [](StyleSummary& s) {
             s.locked = true;
             s.allow_corrections = true;
             s.status = StyleStatus::Complete;
             s.preset_type = PresetType::Bw;
             s.purchased_preset_slug = "golden-hour";
             s.purchased = false;
             s.image_count = 120;
             // A count of zero that was set is still written; only an unset count, as in the bare
             // style, leaves its key out.
             s.correction_count = 0;
             // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 250ms gives
             // .250, while 1500us further down gives .001500 and 7ns gives .000000007. A whole
             // second, like created_at, has no fraction at all.
             s.updated_at = s.created_at + 250ms;
             s.model_id = *base::Uuid::parse(MODEL);
             s.active_sharelink_count = 3;
             s.bundled = true;
             s.immutable = true;
             s.author = StyleAuthor::tavo_core();
             s.description = "d";
             s.links = {"https://a", "https://b"};
             s.model_downloaded = true;
             // A quarter is exact in binary, so the text is 0.25 with no rounding digits.
             s.cluster_score = 0.25;
         },
         R"({"id":")" + ID +
             R"(","created_at":"2024-05-01T12:30:45Z","name":"Warm \"film\"\nlook é",)"
             R"("locked":true,"allow_corrections":true,"status":"Complete","preset_type":"bw",)"
             R"("purchased_preset_slug":"golden-hour","purchased":false,"image_count":120,)"
             R"("correction_count":0,"updated_at":"2024-05-01T12:30:45.250Z","model_id":")" +
             MODEL +
             R"(","revision":3,"bundled":true,"immutable":true,"author":"TavoCore",)"
             R"("description":"d","links":["https://a","https://b"],"model_downloaded":true,)"
             R"("cluster_score":0.25})"},
        {"a named author and a colour preset",
         [](StyleSummary& s) {
             s.author = StyleAuthor::named("Ana Lima");
             s.preset_type = PresetType::Colour;
             // Status and preset type stand in the middle of BASE, which is why this case writes
             // out its full text.
             s.status = StyleStatus::Preprocessing;
         },
         R"({"id":")" + ID +
             R"(","created_at":"2024-05-01T12:30:45Z","name":"Warm \"film\"\nlook é",)"
             R"("locked":false,"allow_corrections":false,"status":"Preprocessing",)"
             R"("preset_type":"colour","purchased_preset_slug":null,"purchased":null,)"
             R"("author":"Ana Lima"})"},
        {"the user named as author, no links, false flags",
         [](StyleSummary& s) {
             // The user as author gives no "author" key, the same as a style whose author was
             // never set.
             s.author = StyleAuthor::user();
             s.links = {};
             // False is left out for this flag, whereas "locked" and "allow_corrections" are
             // written even when false.
             s.bundled = false;
             // Here false does say something: the key appears once the value is set, true or
             // false, and is missing only when it is unset.
             s.model_downloaded = false;
         },
         BASE + R"(,"model_downloaded":false})"},
        {"a score that is not finite", [nan](StyleSummary& s) { s.cluster_score = nan; },
         BASE + R"(,"cluster_score":null})"},
        {"fractions of 3, 6 and 9 digits",
         [](StyleSummary& s) { s.updated_at = s.created_at + 1500us; },
         BASE + R"(,"updated_at":"2024-05-01T12:30:45.001500Z"})"},
        {"nine digits", [](StyleSummary& s) { s.updated_at = s.created_at + 7ns; },
         BASE + R"(,"updated_at":"2024-05-01T12:30:45.000000007Z"})"},
    };
    for (const auto& c : cases) {
        StyleSummary s = base_style();
        c.change(s);
        EXPECT_EQ(style_listing_entry(s).dump(), c.body) << c.name;
    }
    // In the order of the enumerators, since the loop turns each index into a StyleStatus: 0 must
    // be Unknown and 6 Complete. A status added in the middle of the enum shifts the names after
    // it, and this list must follow.
    const std::vector<std::string> statuses = {
        "Unknown", "Failed", "Incomplete", "Preprocessing", "Uploading", "Training", "Complete"};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        StyleSummary s = base_style();
        s.status = static_cast<StyleStatus>(i);
        EXPECT_EQ(style_listing_entry(s)["status"], statuses[i]);
    }
}

TEST(StyleListingEntry, TheListInItsOrder) {
    // No styles give an empty array, not null.
    EXPECT_EQ(reply_style_list({}).body, "[]");
    StyleSummary second = base_style();
    second.name = "B";
    const auto reply = reply_style_list({base_style(), second});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // The second entry's text comes from style_listing_entry itself, as its form is checked above.
    // What counts here is the order, the comma and the brackets.
    EXPECT_EQ(reply.body, "[" + BASE + "}," + style_listing_entry(second).dump() + "]");
}

// The counterpart of base_style() for the single-style record. The status is set to something
// other than the listing's "Unknown".
edit::style::StyleInfo base_record() {
    edit::style::StyleInfo s;
    s.id = *base::Uuid::parse(ID);
    s.version_id = *base::Uuid::parse(MODEL);
    s.created_at = *base::parse_timestamp("2024-05-01T12:30:45Z");
    s.name = "Wedding";
    s.status = StyleStatus::Incomplete;
    return s;
}

// Ends before "status", because "select_info" and "project_info" go between "allow_corrections"
// and it. Each body therefore adds the status itself, even when its case doesn't change it.
const std::string RECORD =
    R"({"id":")" + ID + R"(","version_id":")" + MODEL +
    R"(","created_at":"2024-05-01T12:30:45Z","name":"Wedding","locked":false,"purchased":null,)"
    R"("allow_corrections":false)";

TEST(StyleRecord, KeysInOrderWithTheInfoObjectsAndFlagsOnlyWhenThere) {
    using edit::style::StyleInfo;
    // Same scheme as in the listing test, with base_record() as the starting point.
    struct Case {
        const char* name;
        std::function<void(StyleInfo&)> change;
        std::string body;
    };
    // One id stands for the cluster and both share links, so the expected text tells them apart by
    // key alone. The case that uses it captures by reference, which holds because the cases run
    // inside this function.
    const std::string SHARE = "00000000-0000-4000-8000-000000000003";
    const std::vector<Case> cases = {
        {"a new style", [](StyleInfo& s) { s.active_sharelink_count = 0; },
         RECORD + R"(,"status":"Incomplete","active_sharelink_count":0})"},
        {"empty info objects",
         [](StyleInfo& s) {
             // An info object that is present but has nothing set is written as {}. When it is
             // absent, as in the case before, the key is missing.
             s.select_info = edit::style::PresetSelectInfo{};
             s.project_info = edit::style::PresetProjectInfo{};
         },
         RECORD + R"(,"select_info":{},"project_info":{},"status":"Incomplete"})"},
        {"every key set",
         [&](StyleInfo& s) {
             s.locked = true;
             s.purchased = true;
             s.allow_corrections = true;
             s.select_info = edit::style::PresetSelectInfo{edit::style::TrainingType::Correction,
                                                           *base::Uuid::parse(SHARE)};
             // Filled by position: preset type, slug, then preset id.
             s.project_info =
                 edit::style::PresetProjectInfo{PresetType::Colour, "golden-hour", "p-17"};
             s.status = StyleStatus::Complete;
             s.image_count = 120;
             s.correction_count = 3;
             // Padded to three digits: 5ms is written .005.
             s.updated_at = s.created_at + 5ms;
             s.model_sharelink_id = *base::Uuid::parse(SHARE);
             s.editable_sharelink_id = *base::Uuid::parse(SHARE);
             s.active_sharelink_count = 2;
             s.bundled = true;
             s.immutable = true;
             s.placeholder = true;
             s.author = StyleAuthor::tavo_core();
             s.description = "Soft";
             s.links = {"a", "b"};
             s.cluster_score = 0.25;
         },
         R"({"id":")" + ID + R"(","version_id":")" + MODEL +
             R"(","created_at":"2024-05-01T12:30:45Z","name":"Wedding","locked":true,)"
             R"("purchased":true,"allow_corrections":true,"select_info":{"training_type":)"
             R"("correction","cluster_id":")" +
             SHARE +
             R"("},"project_info":{"preset_type":"colour","purchased_preset_slug":"golden-hour",)"
             R"("purchased_preset_id":"p-17"},"status":"Complete","image_count":120,)"
             R"("correction_count":3,"updated_at":"2024-05-01T12:30:45.005Z",)"
             R"("model_sharelink_id":")" +
             SHARE + R"(","editable_sharelink_id":")" + SHARE +
             R"(","active_sharelink_count":2,"bundled":true,"immutable":true,)"
             R"("placeholder":true,"author":"TavoCore","description":"Soft","links":["a","b"],)"
             R"("cluster_score":0.25})"},
        {"an artist's name as it is, a score that is no number as null",
         [](StyleInfo& s) {
             // The spaces around the name must survive, so the author text is not trimmed.
             s.author = StyleAuthor::named(" Ana ");
             // JSON has no infinity, so the key stays and its value is null, as for the NaN in the
             // listing.
             s.cluster_score = std::numeric_limits<double>::infinity();
         },
         RECORD + R"(,"status":"Incomplete","author":" Ana ","cluster_score":null})"},
        {"a microsecond", [](StyleInfo& s) { s.updated_at = s.created_at + 1us; },
         RECORD + R"(,"status":"Incomplete","updated_at":"2024-05-01T12:30:45.000001Z"})"},
    };
    for (const auto& c : cases) {
        StyleInfo s = base_record();
        c.change(s);
        EXPECT_EQ(style_record(s).dump(), c.body) << c.name;
    }
    // The reply for one style is the bare object, without the array that the list reply puts
    // around its entries.
    const auto reply = reply_style_record(base_record());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, RECORD + R"(,"status":"Incomplete"})");
}

}  // namespace
}  // namespace tavo::engine::handlers
