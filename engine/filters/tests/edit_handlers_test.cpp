// What every handler of the /edit routes shares, as a client's request meets it: the span the
// handler runs in, held across its awaited work, and the caller's credential kept out of
// every log record and span, whether the request is served or refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "engine/filters/edit_replies.hpp"
#include "engine/filters/edit_routes.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"

namespace tavo::engine::filters::edit_handlers {
namespace {

using base::log::Record;

const std::string ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// A credential no other text of a request or of the engine contains.
const std::string TOKEN = "tk-5a1b9c77e0d24f31";

// A handler that runs the way the built handlers do: it opens its span with what it was
// given (the credential under a field named for it), awaits work that resumes it from the
// executor's queue, and logs from there.
auto spanned(const char* name) {
    return [name](const EditContext&, std::string auth, auto...) -> Task {
        auto span = edit_handler_span(name, {{"authorization", auth}, {"route", name}});
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
        TAVO_INFO(kEditHandlersTarget, "handled after the awaited call");
        co_return edit_empty_reply(202);
    };
}

EditHandlers credential_handlers() {
    EditHandlers h;
    h.infer_edit = spanned("infer_edit");
    h.update_style = spanned("update_style");
    h.delete_style = spanned("delete_style");
    h.download_model = spanned("download_model");
    h.list_styles = spanned("list_styles");
    h.create_style = spanned("create_style");
    h.submit_edit_corrections = spanned("submit_edit_corrections");
    h.resume_style = spanned("resume_style");
    h.resume_interrupted_styles = spanned("resume_interrupted_styles");
    h.submit_training_data = spanned("submit_training_data");
    return h;
}

struct Call {
    std::string method;
    std::string target;
    bool account = false;
    std::string body;  // sent with no content type when not empty
    std::string span;  // the handler reached, empty for a refusal
    unsigned status = 202;
    std::string content_type = {};
};

bool holds(const base::log::Fields& fields, const std::string& text) {
    for (const auto& [name, value] : fields) {
        if (name.find(text) != std::string::npos || value.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Where in a record the text shows: its message, a field, or a field of an open span.
std::string where_shown(const Record& r, const std::string& text) {
    if (r.message.find(text) != std::string::npos) return "message: " + r.message;
    if (holds(r.fields, text)) return "a field of: " + r.message;
    for (const auto& span : r.spans) {
        if (holds(span->fields, text)) return "span " + span->name + " of: " + r.message;
    }
    return {};
}

TEST(EditHandlers, RunInTheirSpanAndNeverShowTheCredential) {
    base::log::ScopedCapture capture(base::log::Level::Trace);
    http::testing::TestServer server(http::wrap_route_tree(
        edit_routes({}, credential_handlers()), http::build_cors_config({"tavo://app"})));

    const std::string q = "?style_id=" + ID;
    const std::vector<Call> calls = {
        {"POST", "/edit/infer", false, R"({"files":[],"online":true,"style_id":")" + ID + R"("})",
         "infer_edit"},
        {"PATCH", "/edit/style", false, R"({"style_id":")" + ID + R"("})", "update_style"},
        {"DELETE", "/edit/style" + q, false, "", "delete_style"},
        {"POST", "/edit/style/download_model" + q, false, "", "download_model"},
        {"GET", "/edit/style", true, "", "list_styles"},
        {"POST", "/edit/style?name=Wedding", true, "", "create_style"},
        {"POST", "/edit/correction/submit", true, "", "submit_edit_corrections"},
        {"POST", "/edit/resume_upload" + q, true, "", "resume_style"},
        {"POST", "/edit/resume_interrupted_uploads", true, "", "resume_interrupted_styles"},
        {"POST", "/edit/lrcat/submit", true, R"({"style_id":")" + ID + R"(","lrcats":[]})",
         "submit_training_data"},
        // Refused before any handler: each refusal's reason is logged, never the credential.
        {"POST", "/edit/infer", false, "{}", "", 415, "text/plain"},
        {"POST", "/edit/infer", false, R"({"a":1,"a":2})", "", 400},
        {"POST", "/edit/lrcat/submit", false, "{}", "", 400},
        {"DELETE", "/edit/style?style_id=nope", false, "", "", 400},
        {"GET", "/edit/infer", false, "", "", 405},
    };
    for (const auto& c : calls) {
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Authorization", "Bearer " + TOKEN}};
        if (c.account) headers.emplace_back("TavoCore-Account-Id", ID);
        if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
        http::testing::Client client(server.port());
        const auto r = client.request(c.method, c.target, headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    }
    // A missing account goes by name; a wrong one is refused as that header.
    {
        http::testing::Client client(server.port());
        const auto r =
            client.request("POST", "/edit/correction/submit",
                           {{"Authorization", "Bearer " + TOKEN}, {"TavoCore-Account-Id", TOKEN}});
        EXPECT_EQ(r.status, 400u) << r.body;
        EXPECT_EQ(r.body, "Invalid request header \"TavoCore-Account-Id\"");
    }

    const auto records = capture->records();
    for (const auto& c : calls) {
        if (c.span.empty()) continue;
        bool found = false;
        for (const auto& r : records) {
            if (r.message != "handled after the awaited call" || r.spans.empty()) continue;
            const auto& span = *r.spans.back();
            if (span.name != c.span) continue;
            found = true;
            EXPECT_EQ(span.target, kEditHandlersTarget);
            EXPECT_EQ(span.level, base::log::Level::Info);
            ASSERT_EQ(span.fields.size(), 2u);
            EXPECT_EQ(span.fields[0], (std::pair<std::string, std::string>{
                                          "authorization", std::string(base::log::kRedacted)}));
            EXPECT_EQ(span.fields[1].second, c.span);
        }
        EXPECT_TRUE(found) << "no record inside the span " << c.span;
    }
    // The layers logged what they log (the refusals' reasons among them), so the check below
    // looks at real records.
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "request json body error: "));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "failed to decode query string '"));
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Request rejected: "));
    for (const auto& r : records) {
        const auto shown = where_shown(r, TOKEN);
        EXPECT_TRUE(shown.empty()) << "the credential was logged in " << shown;
    }
}

}  // namespace
}  // namespace tavo::engine::filters::edit_handlers
