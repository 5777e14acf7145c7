// The filter record's JSON form: what reads (in both forms), what is refused and why, what is
// written, and that what is written reads back.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rurerizivo/lrcat_query/filtering_options.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

using ::testing::HasSubstr;
using C = LrcatColorLabel;
using S = LrcatStarRating;
using P = LrcatPickedStatus;

// Drives LrcatFilteringOptions through its JSON form with tables of texts: those that must read,
// with the record they give, those that must be refused, with part of the message, and records
// with the text they are written as. Reading takes an object with named members or an array in
// which position decides the member; the written text is in the object form. It is read back and
// compared, which ties both directions together, and a last test covers the separate log text.
LrcatFilteringOptions full_record() {
    LrcatFilteringOptions options;
    // star_ratings is left empty on purpose of comparison: it is [] in the array form and no
    // member at all when written.
    options.color_labels = {C::Red};
    options.picked_status = {P::Rejected};
    options.history_steps = LrcatHistoryStepFilter::EditedAndExported;
    options.file_or_smart_preview_exists = true;
    options.colour_type = LrcatColourType::Colour;
    return options;
}

TEST(FilteringOptionsRead, AcceptedTexts) {
    LrcatFilteringOptions red_twice;
    // Lists keep repeats: two Reds read as two and are written as two.
    red_twice.color_labels = {C::Red, C::Red};
    LrcatFilteringOptions bw;
    bw.colour_type = LrcatColourType::BW;
    LrcatFilteringOptions stars;
    stars.star_ratings = {S::OneStar, S::NoStar, S::FiveStars};
    LrcatFilteringOptions no_file;
    // False is a value of its own and differs from unset: it is written out again, while null
    // reads as unset.
    no_file.file_or_smart_preview_exists = false;
    LrcatFilteringOptions every;
    // Holds names that the other records here do not use, so that each gets read at least once.
    every.color_labels = {C::NoColor, C::Yellow, C::Green, C::Blue, C::Purple};
    every.star_ratings = {S::TwoStars, S::ThreeStars, S::FourStars};
    every.picked_status = {P::Unflagged, P::Flagged};
    every.history_steps = LrcatHistoryStepFilter::Edited;

    // In the array form the positions are colour labels, stars, picked status, history steps, file
    // presence and colour type. It may stop early, and what is left out stays unset:
    // [[],[],[],null,false] sets the fifth and has no colour type. An enum value may be a string
    // or an object with a single null member, and both kinds may mix in one list.
    const std::vector<std::pair<std::string, LrcatFilteringOptions>> cases = {
        {"{}", {}},
        {" \n\t[] \r\n", {}},
        {R"({"history_steps":null,"file_or_smart_preview_exists":null,"colour_type":null})", {}},
        {R"({"color_labels":["Red","Red"]})", red_twice},
        {R"({"colour_type":"bw"})", bw},
        {R"({"colour_type":{"bw":null}})", bw},
        {R"({"star_ratings":["OneStar",{"NoStar":null},"FiveStars"]})", stars},
        {R"({"file_or_smart_preview_exists":false})", no_file},
        {R"([["Red"],[],["Rejected"],"EditedAndExported",true,"colour"])", full_record()},
        {R"([[],[],[],null,false])", no_file},
        {R"({"colour_type":"colour","file_or_smart_preview_exists":true,)"
         R"("history_steps":"EditedAndExported","picked_status":["Rejected"],)"
         R"("color_labels":[{"Red":null}]})",
         full_record()},
        // Members of other names are skipped whatever they hold.
        {R"({"extra":{"a":[1,{"b":[true,null,"x\"]"]}],"c":-1.5e3},"star_ratings":[]})", {}},
        {R"({"color_labels":["\u0052ed","Red"]})", red_twice},
        {R"({"color_labels":["NoColor","Yellow","Green","Blue","Purple"],)"
         R"("star_ratings":["TwoStars","ThreeStars","FourStars"],)"
         R"("picked_status":["Unflagged","Flagged"],"history_steps":"Edited"})",
         every},
    };
    for (const auto& [text, expected] : cases) {
        auto read = LrcatFilteringOptions::deserialize(text);
        ASSERT_TRUE(read.ok()) << text << ": " << read.error().message();
        EXPECT_EQ(*read, expected) << text;
    }
}

TEST(FilteringOptionsRead, RefusedTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"Red\"", "invalid type: string \"Red\", expected struct LrcatFilteringOptions"},
        {"5", "invalid type: integer `5`, expected struct LrcatFilteringOptions"},
        {"null", "invalid type: null, expected struct LrcatFilteringOptions"},
        {"", "EOF while parsing a value"},
        {R"({"colour_type":"BW"})", "unknown variant `BW`, expected `bw` or `colour`"},
        {R"({"star_ratings":["OneStars"]})",
         "unknown variant `OneStars`, expected one of "
         "`NoStar`, `OneStar`, `TwoStars`"},
        {R"(["Red"])", "invalid type: string \"Red\", expected a sequence"},
        {R"({"color_labels":"Red"})", "invalid type: string \"Red\", expected a sequence"},
        {R"({"color_labels":[{"Red":1}]})", "invalid type: integer `1`, expected unit variant"},
        {R"({"color_labels":[{"Red":null,"Blue":null}]})", "expected `}`"},
        {R"({"color_labels":[5]})", "invalid type: integer `5`, expected enum LrcatColorLabel"},
        {R"({"color_labels":[],"color_labels":["Red"]})", "duplicate field `color_labels`"},
        {R"({"file_or_smart_preview_exists":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"([[],[],[],null,null,null,null])", "trailing characters"},
        {R"([[],[],[],null,null,null,])", "trailing comma"},
        {R"([[],[]],)", "trailing characters"},
        {R"({"color_labels":["Red",]})", "trailing comma"},
        {R"({} {})", "trailing characters at line 1 column 4"},
        {"{\n\"colour_type\":\n\"grey\"}",
         "unknown variant `grey`, expected `bw` or `colour` at "
         "line 3 column 7"},
        {R"({"color_labels":["Red")", "EOF while parsing a list"},
        {R"({"x":[[[[)" + std::string(200, '[') + "]", "recursion limit exceeded"},
        {"{\"color_labels\":[\"R\xff\"]}", "invalid UTF-8"},
        {R"({"history_steps":["Edited"]})",
         "invalid type: sequence, expected enum LrcatHistoryStepFilter"},
    };
    for (const auto& [text, message] : cases) {
        auto read = LrcatFilteringOptions::deserialize(text);
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_THAT(read.error().message(), HasSubstr(message)) << text;
    }
}

TEST(FilteringOptionsRead, TextLevelFaultsAndBounds) {
    // The arrays go into a member the record does not know, so it is the skipping of a value that
    // meets the depth limit. The object around them adds one level: nested(128) is 129 deep.
    auto nested = [](std::size_t levels) {
        return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Escapes: each refused with its own reason, at the byte that broke it.
        {R"({"colour_type":"b\w"})", "invalid escape at line 1 column 19"},
        {R"({"colour_type":"\u00g0"})", "invalid escape at line 1 column 21"},
        {R"({"colour_type":"\uD800"})", "unexpected end of hex escape at line 1 column 22"},
        {R"({"colour_type":"\uD800\u0041"})",
         "lone leading surrogate in hex escape at line 1 column 28"},
        {R"({"colour_type":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 22"},
        {"{\"colour_type\":\"b\nw\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"colour_type":"\u0062w"})", ""},
        // Members of other names may repeat and hold numbers no type can.
        {R"({"x":1,"x":1e400,"x":-99999999999999999999999,"colour_type":null})", ""},
        {R"({"color_labels":99999999999999999999999})",
         "invalid type: integer `99999999999999999999999`, expected a sequence at line 1 column "
         "40"},
        {R"({"file_or_smart_preview_exists":1e400})",
         "invalid type: floating point `1e400`, expected a boolean at line 1 column 38"},
        // A known member given twice is named at the byte after its second colon.
        {"{\"colour_type\":null,\n \"colour_type\": null}",
         "duplicate field `colour_type` at line 2 column 16"},
        // Nesting: 129 levels of the skipped member's arrays read, 131 do not.
        {nested(128), ""},
        {nested(131), "recursion limit exceeded"},
        {nested(5000), "recursion limit exceeded"},
    };
    for (const auto& [text, message] : cases) {
        auto read = LrcatFilteringOptions::deserialize(text);
        if (message.empty()) {
            EXPECT_TRUE(read.ok()) << text << ": " << read.error().message();
            continue;
        }
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_THAT(read.error().message(), HasSubstr(message)) << text;
    }
}

TEST(FilteringOptionsWrite, CompactMembersInOrderAndReadBack) {
    LrcatFilteringOptions example;
    example.color_labels = {C::Red, C::Blue};
    example.picked_status = {P::Flagged};
    example.colour_type = LrcatColourType::Colour;
    LrcatFilteringOptions no_file;
    no_file.file_or_smart_preview_exists = false;
    LrcatFilteringOptions red_twice;
    red_twice.color_labels = {C::Red, C::Red};

    // Unset options and empty lists are left out, so an untouched record is {}; false is a set
    // value and therefore written.
    const std::vector<std::pair<LrcatFilteringOptions, std::string>> cases = {
        {{}, "{}"},
        {example,
         R"({"color_labels":["Red","Blue"],"picked_status":["Flagged"],"colour_type":"colour"})"},
        {no_file, R"({"file_or_smart_preview_exists":false})"},
        {red_twice, R"({"color_labels":["Red","Red"]})"},
        {full_record(),
         R"({"color_labels":["Red"],"picked_status":["Rejected"],)"
         R"("history_steps":"EditedAndExported","file_or_smart_preview_exists":true,)"
         R"("colour_type":"colour"})"},
    };
    for (const auto& [record, text] : cases) {
        EXPECT_EQ(record.serialize(), text);
        // What was left out must read as its default, or the comparison would fail: the empty
        // star_ratings of full_record comes back as an empty list.
        auto back = LrcatFilteringOptions::deserialize(record.serialize());
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, record) << text;
    }
}

// Unlike the JSON, the log text shows unset members as None and empty lists as [], and it spells
// the colour type BW and not bw.
TEST(FilteringOptionsText, LogLinesNameEveryMember) {
    LrcatFilteringOptions options;
    options.color_labels = {C::Red, C::NoColor};
    options.file_or_smart_preview_exists = true;
    options.colour_type = LrcatColourType::BW;
    EXPECT_EQ(debug_text(options),
              "LrcatFilteringOptions { color_labels: [Red, NoColor], star_ratings: [], "
              "picked_status: [], history_steps: None, file_or_smart_preview_exists: Some(true), "
              "colour_type: Some(BW) }");

    LrcatIndexRequest request;
    request.lrcat_path = "/Volumes/Work/Main.lrcat";
    request.index_batch_id = "batch-1";
    request.index_id = "index-7";
    request.requested_at = 1700000000.0;
    // The expected piece stops inside the nested filter record, whose untouched options begin with
    // an empty list. It also fixes that a whole number of seconds keeps its .0 in the text.
    EXPECT_THAT(debug_text(request),
                HasSubstr("LrcatIndexRequest { lrcat_path: \"/Volumes/Work/Main.lrcat\", "
                          "index_batch_id: \"batch-1\", index_id: \"index-7\", "
                          "requested_at: 1700000000.0, catalogs_image_count_filter_options: "
                          "LrcatFilteringOptions { color_labels: []"));
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
