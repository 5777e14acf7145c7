/*
 * Drives the code that turns failures into HTTP answers and checks the status, body, headers, log
 * records and crash reports it leaves. Handler results go through reply_jsonapi_result, which
 * writes an error chain as a JSON:API document and lets a finished reply through. Rejections go to
 * handle_rejection, which answers the JSON:API body error itself and hands the other kinds tried
 * here back; standard_reply gives such rejections a plain text answer. Log captures and the crash
 * client must be in place before the call under test, since they see only what happens while
 * installed.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/http/error.hpp"
#include "engine/http/handlers.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::http {
namespace {

using base::log::Level;

// Stands in for the crash reporter and keeps the text of each reported chain, so a test can check
// the number of reports as well as what they say.
class CountingCrashClient : public sentry_util::CrashReportClient {
  public:
    bool enabled() const override { return true; }
    base::Uuid capture_error(const base::Error& chain) override {
        reports.push_back(chain.chain());
        return base::Uuid::new_v4();
    }
    std::vector<std::string> reports;
};

// The crash client is set outside the fixture and would outlive it, so it is removed after each
// test; otherwise later tests would go on reporting into this one. Google Test builds a new
// fixture for each test, which gives each a fresh client with no reports.
class ReplyTest : public ::testing::Test {
  protected:
    void SetUp() override { sentry_util::set_crash_report_client(crash_); }
    void TearDown() override { sentry_util::set_crash_report_client(nullptr); }
    std::shared_ptr<CountingCrashClient> crash_ = std::make_shared<CountingCrashClient>();
};

struct ChainCase {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. The error is
    // built only when its case runs.
    RouteResult (*make)();
    unsigned status;
    std::string body;  // empty: no body
    Level level;
    std::string log;
    std::size_t reports;
};

// The status comes from the HttpError wherever it sits in the chain, and is 500 if there is none.
// Of the statuses tried, only 500 is reported as a crash; 503 is not. The 2xx codes log at Debug
// and the rest at Warn. A base::Error carrying code 404 gives the same answer as HttpError 404.
TEST_F(ReplyTest, ErrorChainsBecomeJsonApiErrorDocuments) {
    const std::vector<ChainCase> cases = {
        {"http error alone", [] { return RouteResult(HttpError(404, "Project not found")); }, 404,
         R"({"errors":[{"status":"404","detail":"Project not found"}]})", Level::Warn,
         "Returning Error: Project not found", 0},
        {"context over http error",
         [] {
             // The document lists the chain from the outside in, one entry a link. The status of
             // the reply is taken from the inner link, and only that link's entry shows it.
             return RouteResult(
                 RouteError(HttpError(404, "Project not found")).context("Failed to load project"));
         },
         404,
         R"({"errors":[{"detail":"Failed to load project"},{"status":"404","detail":"Project not found"}]})",
         Level::Warn, "Returning Error: Failed to load project: Project not found", 0},
        {"http error as context over a database error",
         [] {
             // Here the HttpError is the outer link: it still sets the reply to 409, but no entry
             // carries a status member, because that member appears only where the HttpError is
             // the innermost link.
             return RouteResult(RouteError(base::Error("database is locked"))
                                    .context(HttpError(409, "Project is being scanned")));
         },
         409,
         R"({"errors":[{"detail":"Project is being scanned"},{"detail":"database is locked"}]})",
         Level::Warn, "Returning Error: Project is being scanned: database is locked", 0},
        {"no http error",
         [] {
             // With no HttpError in the chain the reply falls back to 500 and one crash report is
             // made. The entries hold details only, so the 500 shows in the reply's status and not
             // in the document.
             return RouteResult(
                 base::Error("database is locked").context("Failed to load project"));
         },
         500, R"({"errors":[{"detail":"Failed to load project"},{"detail":"database is locked"}]})",
         Level::Warn, "Returning Error: Failed to load project: database is locked", 1},
        {"http error 500", [] { return RouteResult(HttpError(500, "Inference failed")); }, 500,
         R"({"errors":[{"status":"500","detail":"Inference failed"}]})", Level::Warn,
         "Returning Error: Inference failed", 1},
        {"http error 503", [] { return RouteResult(HttpError(503, "Engine not ready")); }, 503,
         R"({"errors":[{"status":"503","detail":"Engine not ready"}]})", Level::Warn,
         "Returning Error: Engine not ready", 0},
        {"http error 204 carries no body",
         [] { return RouteResult(HttpError(204, "Nothing to do")); }, 204, "", Level::Debug,
         "Returning 204 No Content: Nothing to do", 0},
        {"http error 201 keeps its document", [] { return RouteResult(HttpError(201, "Queued")); },
         201, R"({"errors":[{"status":"201","detail":"Queued"}]})", Level::Debug,
         "Returning 201 Created: Queued", 0},
        {"a code without a reason phrase", [] { return RouteResult(HttpError(299, "Odd")); }, 299,
         R"({"errors":[{"status":"299","detail":"Odd"}]})", Level::Debug, "Returning 299 : Odd", 0},
        {"meta follows detail",
         [] { return RouteResult(HttpError(422, "Asset is offline", Meta{{"asset_id", "x"}})); },
         422,
         R"({"errors":[{"status":"422","detail":"Asset is offline","meta":{"asset_id":"x"}}]})",
         Level::Warn, "Returning Error: Asset is offline", 0},
        {"meta stays on the innermost link",
         [] {
             return RouteResult(RouteError(HttpError(422, "Asset is offline", Meta{{"n", 1}}))
                                    .context("Failed to move"));
         },
         422,
         R"({"errors":[{"detail":"Failed to move"},{"status":"422","detail":"Asset is offline","meta":{"n":1}}]})",
         Level::Warn, "Returning Error: Failed to move: Asset is offline", 0},
        {"a failed base::Result",
         [] { return RouteResult(base::Result<Reply>(base::Error("Project not found", 404))); },
         404, R"({"errors":[{"status":"404","detail":"Project not found"}]})", Level::Warn,
         "Returning Error: Project not found", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client is shared by all cases of this loop, so reports of an earlier case would be
        // counted again without this.
        crash_->reports.clear();
        // A new capture for each case, opened before the call, so that the single record expected
        // below can only come from this case.
        base::log::ScopedCapture capture;
        const Reply reply = reply_jsonapi_result(c.make());
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // A reply without a body must not name a content type either; in this table that is the
        // 204 case.
        if (c.body.empty()) {
            EXPECT_FALSE(reply.header("content-type").has_value());
        } else {
            EXPECT_EQ(reply.header("content-type"), "application/vnd.api+json");
        }
        const auto records = capture->records();
        // Must stop the test here, since the checks below index the first record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].message, c.log);
        EXPECT_EQ(records[0].target, "tavo_revera_engin::handlers");
        EXPECT_EQ(crash_->reports.size(), c.reports);
    }
}

// What triggers a log line and a crash report is an error result, not the status: a reply the
// handler finished itself passes quietly even with 500, and keeps its extra header.
TEST_F(ReplyTest, FinishedRepliesPassUnchangedWithoutLogsOrReports) {
    base::log::ScopedCapture capture;
    Reply handler_reply = Reply::text(500, "handler built this");
    handler_reply.headers.emplace_back("x-extra", "1");
    const Reply reply = reply_jsonapi_result(RouteResult(handler_reply));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "handler built this");
    EXPECT_EQ(reply.header("x-extra"), "1");
    EXPECT_TRUE(capture->records().empty());
    EXPECT_TRUE(crash_->reports.empty());
}

TEST_F(ReplyTest, ReportedChainsCarryEveryLink) {
    (void)reply_jsonapi_result(RouteResult(base::Error("disk full").context("Failed to write")));
    // One report for the whole chain, not one for each link; the text joins the links from the
    // outermost to the cause.
    ASSERT_EQ(crash_->reports.size(), 1u);
    EXPECT_EQ(crash_->reports[0], "Failed to write: disk full");
}

// The form is code, space, reason, line break, tab, message. The space stays when a code has no
// known reason phrase, so 299 is followed by a space and then the line break.
TEST(HttpErrorTest, DebugFormShowsCodeReasonAndMessage) {
    EXPECT_EQ(HttpError(404, "Project not found").debug(), "404 Not Found\n\tProject not found");
    EXPECT_EQ(HttpError(299, "Odd").debug(), "299 \n\tOdd");
}

TEST(RejectionHandlerTest, AnswersOnlyJsonApiBodyErrors) {
    {
        base::log::ScopedCapture capture;
        // The body error is placed between two other causes, to show that it is found anywhere in
        // a combined rejection. It decides the answer, 400 with a JSON:API document, although a
        // wrong method came first.
        Rejection combined = Rejection::method_not_allowed();
        combined.combine(Rejection::custom(std::string(kJsonApiBodyError)));
        combined.combine(Rejection::invalid_header("content-type"));
        auto outcome = handle_rejection(std::move(combined));
        ASSERT_TRUE(outcome.is_reply());
        EXPECT_EQ(outcome.reply().status, 400);
        EXPECT_EQ(outcome.reply().header("content-type"), "application/vnd.api+json");
        EXPECT_EQ(
            outcome.reply().body,
            R"({"errors":[{"status":"400","detail":"Failed to parse body as a JSON:API document"}]})");
        // A rejection that is answered here is not logged as rejected; the warning belongs to
        // those handed on.
        EXPECT_FALSE(capture->contains("Request rejected"));
    }
    {
        base::log::ScopedCapture capture;
        // Not found is handed back as a rejection, so something further out can still reply. It
        // leaves exactly one warning, logged within the span named rejection.
        auto outcome = handle_rejection(Rejection::not_found());
        ASSERT_FALSE(outcome.is_reply());
        EXPECT_TRUE(outcome.rejection().is_not_found());
        EXPECT_TRUE(capture->contains(Level::Warn, "Request rejected: Rejection(NotFound)"));
        const auto records = capture->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].span_path, "rejection");
    }
    {
        base::log::ScopedCapture capture;
        auto outcome = handle_rejection(Rejection::invalid_header("content-type"));
        ASSERT_FALSE(outcome.is_reply());
        EXPECT_TRUE(capture->contains(
            Level::Warn, R"(Request rejected: Rejection(InvalidHeader { name: "content-type" }))"));
    }
}

struct StandardCase {
    Rejection rejection;
    unsigned status;
    std::string body;
};

// Each row pairs a rejection with the exact plain text it produces. Details such as a header name
// or a read error become part of the body, and an invalid query has one text with a detail and one
// without. Not found is checked after the loop because its reply has neither body nor content
// type.
TEST(StandardReplyTest, EveryRejectionKindHasItsReply) {
    const std::vector<StandardCase> cases = {
        {Rejection::method_not_allowed(), 405, "HTTP method not allowed"},
        {Rejection::invalid_header("content-type"), 400,
         R"(Invalid request header "content-type")"},
        {Rejection::missing_header("Authorization"), 400,
         R"(Missing request header "Authorization")"},
        {Rejection(RejectionKind::MissingCookie, "session"), 400,
         R"(Missing request cookie "session")"},
        {Rejection::invalid_query(), 400, "Invalid query string"},
        {Rejection::invalid_query("`_path` is empty"), 400,
         "Invalid query string: `_path` is empty"},
        {Rejection::length_required(), 411, "A content-length header is required"},
        {Rejection::payload_too_large(), 413, "The request payload is too large"},
        {Rejection::unsupported_media_type(), 415, "The request's content-type is not supported"},
        {Rejection(RejectionKind::FileOpenError), 500, "file open error"},
        {Rejection(RejectionKind::FilePermissionError), 403, "file perimission error"},
        {Rejection::body_read_error("connection reset"), 400,
         "Request body read error: connection reset"},
        {Rejection::body_deserialize_error("expected value"), 400,
         "Request body deserialize error: expected value"},
        {Rejection::cors_forbidden("origin not allowed"), 403,
         "CORS request forbidden: origin not allowed"},
        {Rejection::missing_connection_upgrade(), 400,
         "Connection header did not include 'upgrade'"},
        {Rejection(RejectionKind::MissingExtension), 500, "Missing request extension"},
        {Rejection(RejectionKind::BodyConsumedMultipleTimes), 500,
         "Request body consumed multiple times"},
        {Rejection::custom("SomethingOdd"), 500, "Unhandled rejection: SomethingOdd"},
    };
    for (const auto& c : cases) {
        // The expected body doubles as the name of the case in failure messages.
        SCOPED_TRACE(c.body);
        const Reply reply = c.rejection.standard_reply();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    const Reply none = Rejection::not_found().standard_reply();
    EXPECT_EQ(none.status, 404);
    EXPECT_TRUE(none.body.empty());
    EXPECT_FALSE(none.header("content-type").has_value());

    // Opened only after the table, which also holds a SomethingOdd rejection, so the error record
    // must come from the call that follows.
    base::log::ScopedCapture capture;
    (void)Rejection::custom("SomethingOdd").standard_reply();
    EXPECT_TRUE(capture->contains(
        Level::Error, "unhandled custom rejection, returning 500 response: SomethingOdd"));
}

TEST(StandardReplyTest, PreferenceAmongCombinedCauses) {
    // A wrong method gives way to any other cause, even a lower status.
    Rejection a = Rejection::method_not_allowed();
    // The status 405 is higher than 400, yet 400 wins. The pair below repeats this with the causes
    // swapped, so the outcome does not depend on which route was tried first.
    a.combine(Rejection::invalid_header("content-type"));
    EXPECT_EQ(a.status(), 400u);
    Rejection b = Rejection::invalid_header("content-type");
    b.combine(Rejection::method_not_allowed());
    EXPECT_EQ(b.status(), 400u);
    // Otherwise the higher status wins.
    Rejection c = Rejection::invalid_header("content-type");
    // Between 400 and 413 the later cause wins by its higher status, and the body follows the same
    // choice.
    c.combine(Rejection::payload_too_large());
    EXPECT_EQ(c.standard_reply().body, "The request payload is too large");
    // On a tie the earlier route wins.
    Rejection d = Rejection::missing_header("content-type");
    // Both causes are 400, so the one already held stays and its text is the one sent.
    d.combine(Rejection::invalid_header("upgrade"));
    EXPECT_EQ(d.standard_reply().body, R"(Missing request header "content-type")");
    // Not found only when nothing else refused.
    Rejection e = Rejection::not_found();
    e.combine(Rejection::not_found());
    EXPECT_TRUE(e.is_not_found());
    // The first real cause replaces not found altogether: the debug text then names
    // MethodNotAllowed alone.
    e.combine(Rejection::method_not_allowed());
    EXPECT_EQ(e.status(), 405u);
    EXPECT_EQ(e.debug(), "Rejection(MethodNotAllowed)");
    // The debug text keeps both causes in the order they were combined, although status picks only
    // one of them.
    EXPECT_EQ(a.debug(),
              R"(Rejection([MethodNotAllowed, InvalidHeader { name: "content-type" }]))");
}

}  // namespace
}  // namespace tavo::engine::http
