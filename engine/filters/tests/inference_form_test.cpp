// The edit-inference request body read as the front-end writes it: the request's own keys,
// the two style forms tried in turn, and the refusals the client shows.

#include <gtest/gtest.h>

#include "engine/filters/inference_form.hpp"
#include "engine/http/json_reader.hpp"

namespace tavo::engine::filters::inference_form_test {
namespace {

const std::string A = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string B = "0f4b2a9c-8d3e-4c1b-a2f0-1e2d3c4b5a69";

base::Result<EditInferenceForm> read(const std::string& body) {
    auto json = http::read_plain_json(body);
    if (!json.ok()) return std::move(json).error();
    return EditInferenceForm::from_json(*json);
}

TEST(EditInferenceForm, TheTwoStyleFormsAndTheRequestDefaults) {
    // Multiple wins over a top-level style; the list's elements may be arrays of four.
    auto multiple =
        read(R"({"files":["/a.CR3","/b.CR3"],"online":true,"style_id":")" + B +
             R"(","styles":[{"style_id":")" + A + R"(","camera_raw":true,"extra":1},[")" + B +
             R"(",null,["Wedding"],null]],"project_id":"x"})");
    ASSERT_TRUE(multiple.ok()) << multiple.error().chain();
    const auto& list =
        std::get<std::vector<operators::edit::EditInferenceStyle>>(multiple->parameters.styles);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].style_id.to_hyphenated(), A);
    EXPECT_EQ(list[0].camera_raw, true);
    EXPECT_EQ(list[1].style_id.to_hyphenated(), B);
    ASSERT_TRUE(list[1].snapshot_info);
    EXPECT_EQ(list[1].snapshot_info->name, "Wedding");
    EXPECT_EQ(list[1].camera_raw, std::nullopt);
    EXPECT_EQ(multiple->parameters.files.size(), 2u);
    EXPECT_TRUE(multiple->parameters.online);
    EXPECT_TRUE(multiple->parameters.should_perform_auto_rotation);  // absent: true
    EXPECT_EQ(multiple->parameters.force_model_download, std::nullopt);

    // Single: the style's keys in the body; a snapshot object with another key is fine.
    auto single =
        read(R"({"files":[],"online":false,"style_id":")" + A + R"(","sharelink_id":")" + B +
             R"(","snapshot_info":{"name":"Wedding","other":2},)"
             R"("force_model_download":null,"should_perform_auto_rotation":false})");
    ASSERT_TRUE(single.ok()) << single.error().chain();
    const auto& one = std::get<operators::edit::EditInferenceStyle>(single->parameters.styles);
    EXPECT_EQ(one.sharelink_id->to_hyphenated(), B);
    EXPECT_EQ(one.snapshot_info->name, "Wedding");
    EXPECT_FALSE(single->parameters.should_perform_auto_rotation);
    EXPECT_EQ(single->parameters.force_model_download, std::nullopt);

    // A malformed list next to a valid top-level style: Single.
    auto fallback = read(R"({"files":[],"online":false,"style_id":")" + A +
                         R"(","force_model_download":true,"styles":[{"style_id":"nope"}]})");
    ASSERT_TRUE(fallback.ok()) << fallback.error().chain();
    EXPECT_TRUE(
        std::holds_alternative<operators::edit::EditInferenceStyle>(fallback->parameters.styles));
    EXPECT_EQ(fallback->parameters.force_model_download, true);

    // An empty list is a form that fits; the operator refuses it.
    auto empty = read(R"({"files":[],"online":false,"styles":[]})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(std::get<std::vector<operators::edit::EditInferenceStyle>>(empty->parameters.styles)
                    .empty());
}

TEST(EditInferenceForm, Refusals) {
    const std::string untagged = "data did not match any variant of untagged enum StyleSpec";
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {R"({"files":[],"online":true})", untagged},
        {R"({"online":true,"style_id":"nope"})", "missing field `files`"},
        {R"({"files":[],"style_id":")" + A + R"("})", "missing field `online`"},
        {R"({"files":[],"online":true,"styles":[{"style_id":"nope"}]})", untagged},
        {R"({"files":[],"online":true,"styles":[[")" + A + R"(",null,null]]})", untagged},
        {R"({"files":[],"online":true,"style_id":")" + A + R"(","camera_raw":"yes"})", untagged},
        {R"({"files":[],"online":true,"style_id":")" + A + R"(","snapshot_info":{}})", untagged},
        {R"({"files":[],"online":true,"files":[],"style_id":")" + A + R"("})",
         "duplicate field `files`"},
    };
    for (const auto& c : cases) {
        auto r = read(c.body);
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_EQ(r.error().message(), c.message) << c.body;
    }
    for (const char* body :
         {R"([])", R"("text")", "null", R"({"files":null,"online":true,"style_id":"x"})",
          R"({"files":[],"online":null,"style_id":"x"})",
          R"({"files":[],"online":true,"should_perform_auto_rotation":null})"}) {
        EXPECT_FALSE(read(body).ok()) << body;
    }
}

TEST(EditInferenceForm, EveryFileIsAPlainAbsolutePath) {
    // A client that sends whatever it finds: each refusal names the list item, before the
    // operator stages anything.
    const struct {
        std::string files;
        std::string message;
    } cases[] = {
        {R"(["/p/A.DNG","../bad-photos/DSC_0001.DNG"])", "`files[1]` is not an absolute path"},
        {R"(["/p/A.DNG\u0000.DNG"])", "`files[0]` contains a control or invisible character"},
        {R"(["/p/x/../A.DNG"])", "`files[0]` has a \".\" or \"..\" component"},
        {R"(["/p//A.DNG"])", "`files[0]` has a doubled or trailing separator"},
        {R"(["/p/A.DNG",""])", "`files[1]` is empty"},
    };
    for (const auto& c : cases) {
        auto r = read(R"({"online":false,"style_id":")" + A + R"(","files":)" + c.files + "}");
        ASSERT_FALSE(r.ok()) << c.files;
        EXPECT_EQ(r.error().message(), c.message) << c.files;
    }
    auto fine = read(R"({"online":false,"style_id":")" + A + R"(","files":["/p/Ảnh/A.DNG"]})");
    ASSERT_TRUE(fine.ok()) << fine.error().chain();
    EXPECT_EQ(fine->parameters.files.at(0).str(), "/p/Ảnh/A.DNG");
}

}  // namespace
}  // namespace tavo::engine::filters::inference_form_test
