// The JSON a catalog listing answers with: keys in a fixed order, an edit time only when there
// is one (null when it is not finite), and an empty 500 for a path that is not UTF-8.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/handlers/lrcat_browse.hpp"

namespace tavo::engine::handlers {
namespace {

using rurerizivo::LrcatCollectionSummary;
using rurerizivo::LrcatFolderSummary;

TEST(LrcatBrowseReply, EntriesAreWrittenInTheirKeyOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<LrcatFolderSummary> folders;
        std::string body;
    };
    // The bodies are compared as whole text, because a parsed comparison would hide a change in
    // key order. The cases separate the two ways of having no usable edit time: std::nullopt
    // leaves the last_edit_cf_absolute_time key out, while NaN keeps the key and writes null. The
    // quote and newline in the second path come out as JSON escapes, and the é stays as raw UTF-8.
    const std::vector<Case> cases = {
        {{}, "[]"},
        {{{600002000.5, "/P/a/", 10, 2, true}},
         R"([{"id":10,"absolute_path":"/P/a/","number_of_filtered_images":2,"last_edit_cf_absolute_time":600002000.5,"exists":true}])"},
        {{{std::nullopt, "/P/\"b\"\n/", -3, 0, false}},
         R"([{"id":-3,"absolute_path":"/P/\"b\"\n/","number_of_filtered_images":0,"exists":false}])"},
        {{{nan, "/P/é/", 1, 1, true}},
         R"([{"id":1,"absolute_path":"/P/é/","number_of_filtered_images":1,"last_edit_cf_absolute_time":null,"exists":true}])"},
    };
    for (const auto& c : cases) {
        const auto reply = reply_lrcat_folders(c.folders);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, c.body);
    }
    // A plain list answers with an array, and a collection has a name key where a folder has
    // absolute_path.
    EXPECT_EQ(reply_lrcat_collections({{std::nullopt, "Fav", 20, 1, true}}).body,
              R"([{"id":20,"name":"Fav","number_of_filtered_images":1,"exists":true}])");
    // The type is spelled out to pick the overload that takes a map by catalog path. That form
    // answers with an object, so no catalogs gives {} and not [].
    EXPECT_EQ(reply_lrcat_folders(std::map<std::string, std::vector<LrcatFolderSummary>>{}).body,
              "{}");
    // A catalog with no entries keeps its key with an empty array. The whole number 1.0 keeps its
    // decimal point in the text.
    EXPECT_EQ(
        reply_lrcat_collections(std::map<std::string, std::vector<LrcatCollectionSummary>>{
                                    {"/a.lrcat", {}}, {"/b.lrcat", {{1.0, "C", 4, 2, true}}}})
            .body,
        R"({"/a.lrcat":[],"/b.lrcat":[{"id":4,"name":"C","number_of_filtered_images":2,"last_edit_cf_absolute_time":1.0,"exists":true}]})");
}

TEST(LrcatBrowseReply, APathThatIsNotUtf8FailsTheWholeReply) {
    base::log::ScopedCapture capture;
    // The byte 0xff cannot occur in UTF-8. The first folder is valid, yet nothing of it is sent:
    // one bad path costs the whole list.
    const auto folders = reply_lrcat_folders(
        {{std::nullopt, "/ok/", 1, 1, true}, {std::nullopt, "/bad\xff/", 2, 1, true}});
    EXPECT_EQ(folders.status, 500u);
    EXPECT_TRUE(folders.body.empty());
    const auto keys = reply_lrcat_folders(
        std::map<std::string, std::vector<LrcatFolderSummary>>{{"/bad\xff.lrcat", {}}});
    EXPECT_EQ(keys.status, 500u);
    EXPECT_TRUE(keys.body.empty());
    // One error is logged for each failed reply, whether the bad text was a value or a map key.
    EXPECT_EQ(capture->count(base::log::Level::Error), 2u);
    EXPECT_TRUE(capture->contains(base::log::Level::Error,
                                  "reply::json error: path contains invalid UTF-8 characters"));
}

}  // namespace
}  // namespace tavo::engine::handlers
