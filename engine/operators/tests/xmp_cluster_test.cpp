/*
 * Checks the XMP clustering operation from the wire inwards: request frames are decoded and
 * answers encoded as exact JSON, a session is driven over a scripted socket, metadata is loaded
 * from catalogs, and whole runs are made against generated catalogs and a fake cloud. The session
 * and run tests spawn the coroutine on a local io_context and inspect the messages only after
 * run() has returned. Session tests hand in their own cloud factory and run function, so they see
 * only how requests, errors and queued answers are passed on. Run tests read the answer queue
 * directly, with no socket between.
 */
#include "engine/operators/edit/xmp_cluster.hpp"

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "edit/style/cloud_client.hpp"
#include "engine/http/ws.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine::operators {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

http::WsMessage text_frame(std::string text) {
    http::WsMessage m;
    m.payload = std::move(text);
    return m;
}

// Uses the stream's own static decoder, so the tests see the same envelope handling and error
// chain as a frame read through that stream.
base::Result<edit::SubmitClusterIngress> decode(const std::string& text) {
    return http::WsIngressStream<edit::SubmitClusterIngress>::decode(text_frame(text),
                                                                     http::WsOptions{false});
}

// Written in the form that to_hyphenated() returns, because the tests compare it as text after
// decoding and inside encoded answers.
constexpr const char* kAccount = "2f0e4c1a-6a8e-4b57-9c3e-0d6c1c2b9a11";

// Two envelopes are accepted, an object with `type` and `payload` or a two-element array with the
// tag first. The payload itself may be an object or a list of its fields in order.
TEST(XmpClusterMessages, RequestFormsAndTheirErrors) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // The one payload that sets all six fields. The raw string is cut in the middle of the account
    // value, so the pieces around kAccount supply its quotes.
    const std::string payload =
        std::string(R"({"lrcats":["/a.lrcat"],"auth":"tok","account_id":")") + kAccount +
        R"(","history_step_filter":"EditedAndExported","colour_type":"bw","start_index":7})";
    // The accepted rows show that key order and an unknown outer key do not matter, and that a
    // positional payload may stop after three of its six fields. With two elements it fails, since
    // the account is missing. The row with account "x" also lacks `auth`, yet the UUID error is
    // the one expected: a bad value is reported ahead of an absent field.
    const std::vector<Case> cases = {
        {R"({"type":"Submit","payload":)" + payload + "}", ""},
        {R"({"payload":)" + payload + R"(,"type":"Submit","extra":1})", ""},
        {R"(["Submit",)" + payload + "]", ""},
        {std::string(R"(["Submit",[["/a.lrcat"],"tok",")") + kAccount + R"("]])", ""},
        {std::string(R"({"type":"Submit","payload":{"lrcats":[],"auth":"tok","account_id":")") +
             kAccount + R"(","history_step_filter":"edited"}})",
         "unknown variant, expected `Edited` or `EditedAndExported`"},
        {R"({"type":"Submit","payload":{"lrcats":[],"account_id":"x"}})", "UUID parsing failed"},
        {std::string(R"({"type":"Submit","payload":{"lrcats":[],"account_id":")") + kAccount +
             "\"}}",
         "missing field `auth`"},
        {std::string(R"(["Submit",[["/a.lrcat","b.lrcat"],"tok",")") + kAccount + R"("]])",
         "`lrcats[1]` is not an absolute path"},
        {std::string(R"(["Submit",[["/x/../a.lrcat"],"tok",")") + kAccount + R"("]])",
         "`lrcats[0]` has a \".\" or \"..\" component"},
        {std::string(R"(["Submit",[["/x/\u202egol.lrcat"],"tok",")") + kAccount + R"("]])",
         "`lrcats[0]` contains a control or invisible character"},
        {std::string(R"(["Submit",[[7],"tok",")") + kAccount + R"("]])",
         "invalid type: integer, expected a path string"},
        {R"({"type":"Other","payload":{}})", "unknown variant, expected `Submit`"},
        {R"(["Submit",["/a.lrcat","tok"]])", "expected struct SubmitCluster with 6 elements"},
        {"garbage", "websocket deserialization error"},
    };
    for (const auto& c : cases) {
        // All rows share the same assertions, so the frame text is what tells which row failed.
        SCOPED_TRACE(c.text);
        auto got = decode(c.text);
        // These checks hold for each accepted row, so a new one must carry the token "tok" and the
        // account kAccount.
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().chain();
            EXPECT_EQ(got->submit.auth, "tok");
            EXPECT_EQ(got->submit.account_id.to_hyphenated(), kAccount);
            continue;
        }
        ASSERT_FALSE(got.ok());
        // Searches the whole chain because the specific cause may sit beneath a more general outer
        // message.
        EXPECT_NE(got.error().chain().find(c.error), std::string::npos) << got.error().chain();
        // The frame is named by its length only: the token never shows.
        EXPECT_EQ(got.error().chain().find("tok\""), std::string::npos);
        EXPECT_NE(got.error().chain().find(" bytes"), std::string::npos);
    }
    // The loop compares only token and account, so the optional fields are checked here. Note that
    // the colour type is written "bw" while the history filter uses its variant name.
    auto full = decode(R"({"type":"Submit","payload":)" + payload + "}");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->submit.start_index, 7U);
    EXPECT_EQ(full->submit.history_step_filter, edit::LrcatHistoryStepFilter::EditedAndExported);
    EXPECT_EQ(full->submit.colour_type, edit::LrcatColourType::BW);
    auto short_form =
        decode(std::string(R"(["Submit",[["/a.lrcat"],"tok",")") + kAccount + R"("]])");
    ASSERT_TRUE(short_form.ok());
    // Fields left off the end of a positional payload stay unset; they are not filled with a
    // default value.
    EXPECT_FALSE(short_form->submit.start_index || short_form->submit.history_step_filter ||
                 short_form->submit.colour_type);
}

// Whole strings are compared, so key order and the lack of spaces are part of what is tested. An
// empty style list is still written as [], whereas `error_id` is left out when none is given and
// is written as a number otherwise: CloudSessionInitFailed becomes 1.
TEST(XmpClusterMessages, AnswersAreWrittenTypeFirst) {
    const auto id = base::Uuid::parse(kAccount).value();
    const std::vector<std::pair<edit::SubmitClusterEgress, std::string>> cases = {
        {{edit::ClusterInitial{3, {2, 1, 1}}},
         R"({"type":"InitialClusters","payload":{"cluster_count":3,"cluster_sizes":[2,1,1]}})"},
        {{edit::ClusterComplete{{id}}},
         std::string(R"({"type":"Completion","payload":{"style_ids":[")") + kAccount + "\"]}}"},
        {{edit::ClusterComplete{}}, R"({"type":"Completion","payload":{"style_ids":[]}})"},
        {edit::SubmitClusterEgress::error("bad"),
         R"({"type":"Error","payload":{"description":"bad"}})"},
        {edit::SubmitClusterEgress::error("no", edit::ClusterErrorId::CloudSessionInitFailed),
         R"({"type":"Error","payload":{"description":"no","error_id":1}})"},
    };
    for (const auto& [message, text] : cases) {
        EXPECT_EQ(http::WsEgressSink<edit::SubmitClusterEgress>::encode(message).value(), text);
    }
}

// The match is case-sensitive and made once: "bearer abc" passes through whole, and "Bearer Bearer
// x" loses only its first prefix.
TEST(XmpClusterMessages, OnlyAnExactBearerPrefixIsRemoved) {
    EXPECT_EQ(edit::cluster_token("Bearer abc"), "abc");
    EXPECT_EQ(edit::cluster_token("bearer abc"), "bearer abc");
    EXPECT_EQ(edit::cluster_token("abc"), "abc");
    EXPECT_EQ(edit::cluster_token("Bearer Bearer x"), "Bearer x");
}

// A scripted socket: the ingress items in order; the last read (the end) waits until the
// client has seen `expected` messages.
struct FakeSocket {
    // An inner error stands for a frame that could not be decoded; an empty optional stands for
    // the end of the socket and must come last.
    std::deque<std::optional<base::Result<edit::SubmitClusterIngress>>> items;
    std::vector<edit::SubmitClusterEgress> sent;
    // Must equal the number of messages the session will send. If it is higher, the final read
    // never delivers the end; if lower, the end can arrive while a run still has answers to queue.
    std::size_t expected = 0;
    // Wakes the waiting final read, one signal per message. The value is ignored, as `sent` holds
    // the real count, and the queue is unbounded so that a signal is not refused for lack of room.
    std::pair<base::mpsc::Sender<int>, base::mpsc::Receiver<int>> seen =
        base::mpsc::unbounded<int>();
};

// Drives one session on the calling thread, so the lambdas can share the socket without a lock.
// Both are coroutines that reach the socket through their closure, which is why they are named
// locals that outlive ioc.run().
void run_session(FakeSocket& socket, edit::ClusterCloudFactory factory, edit::ClusterRunStart run) {
    asio::io_context ioc;
    auto next =
        [&socket]() -> asio::awaitable<std::optional<base::Result<edit::SubmitClusterIngress>>> {
        // Only the last item is held back; earlier ones are handed over at once, so a new request
        // can be read while a run is still going. The wait is a loop because signals from earlier
        // messages may already be queued: with `expected` at 4, the first signal can be received
        // when only one message has been sent.
        if (socket.items.size() == 1) {
            while (socket.sent.size() < socket.expected) {
                (void)co_await base::async_recv(socket.seen.second);
            }
        }
        // Each read uses up an item, and front() on an empty deque is undefined, so the session
        // must not read again after the end.
        auto item = std::move(socket.items.front());
        socket.items.pop_front();
        co_return item;
    };
    auto send =
        [&socket](const edit::SubmitClusterEgress& m) -> asio::awaitable<base::Result<void>> {
        // Stored before the signal is given, so a reader that wakes up already counts this
        // message.
        socket.sent.push_back(m);
        socket.seen.first.try_send(1);
        co_return base::Result<void>();
    };
    // asio::detached discards an exception that leaves the coroutine, so a throwing session would
    // show up here only as missing messages.
    asio::co_spawn(ioc, run_xmp_clustering_session(next, send, std::move(factory), std::move(run)),
                   asio::detached);
    ioc.run();
}

// Sets just the token and the account. The catalog list stays empty unless the caller fills it in.
edit::SubmitClusterIngress request(std::string auth) {
    edit::SubmitClusterIngress in;
    in.submit.auth = std::move(auth);
    in.submit.account_id = base::Uuid::parse(kAccount).value();
    return in;
}

// Four items before the end give four answers: an undecodable frame and a refused token each
// produce an error without closing the session, and the two good requests that follow still run.
TEST(XmpClusterSession, ErrorsKeepTheSocketAndRunsReportThroughTheQueue) {
    FakeSocket socket;
    socket.items.emplace_back(base::Result<edit::SubmitClusterIngress>(base::Error("bad frame")));
    socket.items.emplace_back(request("Bearer refused"));
    socket.items.emplace_back(request("Bearer good"));
    socket.items.emplace_back(request("good"));
    socket.items.emplace_back(std::nullopt);
    socket.expected = 4;
    // Records what the factory receives, which shows that the prefix is removed before the call
    // and that the undecodable frame never gets that far.
    std::vector<std::string> tokens;
    auto factory = [&tokens](const std::string& token) -> base::Result<edit::CloudHandle> {
        tokens.push_back(token);
        if (token == "refused") return base::Error("token refused");
        return edit::CloudHandle();
    };
    auto run = [](edit::SubmitCluster, edit::CloudHandle,
                  edit::ClusterSender responses) -> asio::awaitable<void> {
        // Named first: some optimising compilers destroy a braced temporary inside a co_await
        // twice.
        edit::SubmitClusterEgress egress{edit::ClusterInitial{1, {5}}};
        (void)co_await base::async_send(responses, std::move(egress));
    };
    run_session(socket, factory, run);

    EXPECT_EQ(tokens, (std::vector<std::string>{"refused", "good", "good"}));
    ASSERT_EQ(socket.sent.size(), 4U);
    const auto& first = std::get<edit::ClusterError>(socket.sent[0].message);
    // A decoding failure gets a prefix and no id, while the factory's own message below is passed
    // on unchanged with an id added.
    EXPECT_EQ(first.description, "XMP clustering websocket error: bad frame");
    EXPECT_FALSE(first.error_id);
    const auto& refused = std::get<edit::ClusterError>(socket.sent[1].message);
    EXPECT_EQ(refused.description, "token refused");
    EXPECT_EQ(refused.error_id, edit::ClusterErrorId::CloudSessionInitFailed);
    EXPECT_EQ(std::get<edit::ClusterInitial>(socket.sent[2].message).cluster_sizes,
              std::vector<std::uint64_t>{5});
    EXPECT_TRUE(std::holds_alternative<edit::ClusterInitial>(socket.sent[3].message));
}

TEST(XmpClusterSession, TheSessionsOwnErrorDoesNotWaitOnAFullQueue) {
    // A run fills the queue while the next request's token is refused: both still arrive.
    FakeSocket socket;
    socket.items.emplace_back(request("good"));
    socket.items.emplace_back(request("refused"));
    socket.items.emplace_back(std::nullopt);
    // Two messages from the run plus one refusal.
    socket.expected = 3;
    auto factory = [](const std::string& token) -> base::Result<edit::CloudHandle> {
        if (token == "refused") return base::Error("token refused");
        return edit::CloudHandle();
    };
    auto run = [](edit::SubmitCluster, edit::CloudHandle,
                  edit::ClusterSender responses) -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < 2; ++i) {
            // Named first: some optimising compilers destroy a braced temporary inside a co_await
            // twice.
            edit::SubmitClusterEgress egress{edit::ClusterInitial{i, {}}};
            (void)co_await base::async_send(responses, std::move(egress));
        }
    };
    run_session(socket, factory, run);
    ASSERT_EQ(socket.sent.size(), 3U);
    // Errors are counted and not looked up by position, because the refusal may land before,
    // between or after the run's two messages.
    int errors = 0;
    for (const auto& m : socket.sent)
        errors += std::holds_alternative<edit::ClusterError>(m.message);
    EXPECT_EQ(errors, 1);
}

// A failure to open is reported once in open_failure and again in the slot of each item, so the
// results stay parallel to the input. Progress still reaches 25, so failed items count as
// finished.
TEST(XmpClusterLoad, AnUnopenableCatalogFailsEveryItemAndStillCounts) {
    base::testing::TempDir dir("xmp-cluster");
    std::vector<edit::ClusteringItem> items(25);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i] = {dir.path() / ("p" + std::to_string(i) + ".dng"), static_cast<std::int64_t>(i)};
    }
    std::atomic<std::size_t> progress{0};
    auto load = loading_xmps_from_catalog(dir.path() / "missing.lrcat", items, progress, 25, 10);
    ASSERT_TRUE(load.open_failure);
    ASSERT_EQ(load.results.size(), 25U);
    for (const auto& r : load.results) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Failed to open lrcat for XMP clustering");
    }
    EXPECT_EQ(progress.load(), 25U);

    std::atomic<std::size_t> none{0};
    // With no items there is nothing to fail, even though the catalog is missing. The namespace is
    // spelled out here because `{}` has no type through which argument-dependent lookup could find
    // the function; above, the vector of ClusteringItem provides it.
    EXPECT_TRUE(edit::loading_xmps_from_catalog(dir.path() / "missing.lrcat", {}, none, 0, 0)
                    .results.empty());
    EXPECT_EQ(none.load(), 0U);
}

TEST(XmpClusterLoad, ReadsEachImageOfARealCatalogInOrder) {
    base::testing::TempDir dir("xmp-cluster");
    const auto catalog = dir.path() / "Wedding.lrcat";
    rurerizivo::testing::load_small_catalog(catalog);
    // 1000 and 1001 are edited images of the catalog; 999 is not in it.
    const std::vector<edit::ClusteringItem> items = {{"a.raw", 1000}, {"b.dng", 1001}, {"x", 999}};
    std::atomic<std::size_t> progress{0};
    // An id that the catalog lacks fails only its own slot: open_failure stays unset, the two
    // results before it are good, and progress counts all three.
    auto load = loading_xmps_from_catalog(catalog, items, progress, 3, 0);
    EXPECT_FALSE(load.open_failure);
    ASSERT_EQ(load.results.size(), 3U);
    EXPECT_TRUE(load.results[0].ok()) << load.results[0].error().chain();
    EXPECT_TRUE(load.results[1].ok()) << load.results[1].error().chain();
    EXPECT_FALSE(load.results[2].ok());
    EXPECT_EQ(progress.load(), 3U);
}

// The request names no catalogs, so the run ends on the image count and the null cloud handle is
// enough.
TEST(XmpClusterRun, TooFewImagesEndTheRunWithLocalClusteringFailed) {
    base::testing::TempDir dir("xmp-cluster");
    auto services = std::make_shared<edit::XmpClusteringServices>();
    services->blocking = std::make_shared<base::BlockingPool>("xmp-cluster-test", 2);
    services->edit_workspace_dir = dir.path() / "workspace";
    services->derived_data_dir = dir.path() / "derived";
    // Nothing reads the queue until ioc.run() has returned, so its capacity must cover all that
    // the run sends; otherwise the run would wait on a full queue.
    auto [tx, rx] = base::mpsc::bounded<edit::SubmitClusterEgress>(4);
    asio::io_context ioc;
    asio::co_spawn(ioc, execute_xmp_clustering(request("t").submit, nullptr, tx, services),
                   asio::detached);
    ioc.run();
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok());
    const auto& error = std::get<edit::ClusterError>(got->message);
    EXPECT_EQ(error.description, "Required 1000 Colour assets for clustering, found 0.");
    EXPECT_EQ(error.error_id, edit::ClusterErrorId::LocalClusteringFailed);
    // The error is the last word: no completion message follows it.
    EXPECT_EQ(rx.try_recv().status(), base::RecvStatus::Empty);
}

// A run over a generated catalog indexed by the catalog reader's own build, with the cloud
// at a local fake that knows the account's select product.
class XmpClusterRunTest : public ::testing::Test {
  protected:
    // Call before run(), which takes the path from catalog_ and looks for the index in the same
    // "derived" directory that is filled here.
    void catalog(const std::vector<rurerizivo::testing::EditedLook>& looks) {
        catalog_ = rurerizivo::testing::write_edited_catalog(dir_.path() / "photos", looks);
        rurerizivo::testing::build_catalog_index(catalog_, dir_.path() / "derived");
    }

    // Makes one complete run and returns its messages in order. A caller may pass services with
    // flags or callbacks already set; the pool and both directories are overwritten here. The
    // queue and io_context are new on each call, so a test can run twice over the same
    // directories.
    std::vector<edit::SubmitClusterEgress> run(
        std::shared_ptr<edit::XmpClusteringServices> services = {}) {
        if (!services) services = std::make_shared<edit::XmpClusteringServices>();
        services->blocking = std::make_shared<base::BlockingPool>("xmp-cluster-test", 2);
        services->edit_workspace_dir = dir_.path() / "workspace";
        services->derived_data_dir = dir_.path() / "derived";
        cloud_.on(
            "GET", std::string("/api/accounts/") + kAccount + "/relationships/products",
            cloud::testing::FakeReply::json(
                200, R"({"data":[{"type":"products","id":")"
                     R"(5d2c8e0a-1b3f-4a6d-8c9e-7f0a1b2c3d4e","attributes":{"name":"select"}}]})"));
        auto client =
            tavo::edit::style::build_cloud_http_client({cloud_.base_url() + "/", {}}, "tok");
        // EXPECT and not ASSERT, because the ASSERT_ macros return without a value and do not
        // compile in a function that returns a vector.
        EXPECT_TRUE(client.ok());
        auto submit = request("tok").submit;
        submit.lrcats = {base::parse_request_path("lrcats[0]", catalog_.string()).value()};
        // Drained only after the run has ended, so a run that sends more than eight messages would
        // block here.
        auto [tx, rx] = base::mpsc::bounded<edit::SubmitClusterEgress>(8);
        asio::io_context ioc;
        asio::co_spawn(ioc, execute_xmp_clustering(submit, *client, tx, services), asio::detached);
        ioc.run();
        std::vector<edit::SubmitClusterEgress> out;
        for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv()) out.push_back(*got);
        return out;
    }

    // GoogleTest builds a new fixture object for each test, so the directory, fake cloud and
    // catalog are not shared between tests.
    base::testing::TempDir dir_{"xmp-cluster-run"};
    cloud::testing::FakeCloud cloud_;
    fs::path catalog_;
};

// Uses the real encoder, so the run tests compare the text that would go out on the wire.
std::string json_of(const edit::SubmitClusterEgress& message) {
    return http::WsEgressSink<edit::SubmitClusterEgress>::encode(message).value();
}

// The looks are written as 300, 700 and 20 photos but reported as 700, 300 and 20, so the order
// comes from cluster size and not from the catalog.
TEST_F(XmpClusterRunTest, ColourPhotosAreClusteredLargestFirstAndTheRunCompletes) {
    catalog({{300, "s = { Saturation = 10 }"},
             {700, "s = { Saturation = -20 }"},
             {20, "s = { Clarity2012 = 15 }"}});
    // Must exist before run(), since the lines it is asked for are logged during the run.
    base::log::ScopedCapture capture(base::log::Level::Info);
    const auto sent = run();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(
        json_of(sent[0]),
        R"({"type":"InitialClusters","payload":{"cluster_count":3,"cluster_sizes":[700,300,20]}})");
    // The cloud step is not built: no style comes of the clusters.
    EXPECT_EQ(json_of(sent[1]), R"({"type":"Completion","payload":{"style_ids":[]}})");
    EXPECT_TRUE(capture->contains("Split training data: 1020 colour items, 0 monochrome items"));
    EXPECT_TRUE(
        capture->contains("Successfully loaded clustering metadata for 1020 Colour assets"));
    // The two lines checked are 102 items apart, a tenth of 1020: progress is logged at intervals,
    // starting with the first item.
    EXPECT_TRUE(capture->contains("Loaded metadata for 1/1020 assets for XMP clustering"));
    EXPECT_TRUE(capture->contains("Loaded metadata for 103/1020 assets for XMP clustering"));
    // With no black-and-white photos there is nothing to collect, flag or not.
    EXPECT_FALSE(capture->contains("BW data collection"));
}

// A failed job does not end the run while another job yields clusters. The colour failure appears
// only in the log, and the client receives the monochrome clusters and a completion.
TEST_F(XmpClusterRunTest, BlackAndWhitePhotosAloneAreClusteredAfterTheEmptyColourJobFails) {
    catalog({{500, "s = { Saturation = 10 }", true}});
    base::log::ScopedCapture capture(base::log::Level::Info);
    auto services = std::make_shared<edit::XmpClusteringServices>();
    services->upload_bw_dngs = true;
    std::size_t collected = 0;
    // Captures a local by reference, which works because run() returns only after the io_context
    // has finished, and `collected` is read after that.
    services->bw_collection = [&collected](const edit::CloudHandle&,
                                           std::vector<tavo::edit::training::TrainingFile> photos) {
        collected = photos.size();
    };
    const auto sent = run(services);
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(json_of(sent[0]),
              R"({"type":"InitialClusters","payload":{"cluster_count":1,"cluster_sizes":[500]}})");
    EXPECT_EQ(json_of(sent[1]), R"({"type":"Completion","payload":{"style_ids":[]}})");
    EXPECT_TRUE(capture->contains(
        "Not enough Colour assets for clustering; failed to load metadata for 0 assets of 0: "));
    EXPECT_TRUE(capture->contains("Triggering BW data collection for 500 items"));
    EXPECT_EQ(collected, 500U);
}

// Here no job is left with clusters, so the client gets a single error with neither initial
// clusters nor a completion.
TEST_F(XmpClusterRunTest, AJobWithTooFewLoadedPhotosOrAnUnopenableCatalogIsDropped) {
    // 600 of 1100 photos have develop settings that cannot be read: more failures than
    // successes, so the colour job is refused although 500 loaded.
    catalog({{500, "s = { Saturation = 10 }"}, {600, "s = { Saturation = "}});
    auto sent = run();
    ASSERT_EQ(sent.size(), 1U);
    auto error = std::get<edit::ClusterError>(sent[0].message);
    EXPECT_EQ(error.error_id, edit::ClusterErrorId::LocalClusteringFailed);
    // Only the start is compared, as the text after the colon carries details of the load
    // failures.
    EXPECT_TRUE(
        error.description.starts_with("Not enough Colour assets for clustering; failed to load "
                                      "metadata for 600 assets of 1100: "))
        << error.description;

    // The index stays, the catalog goes: the whole job is dropped.
    fs::remove(catalog_);
    // The photos are still known from the index, so this run gets as far as the loading step and
    // fails there, not on the image count.
    sent = run();
    ASSERT_EQ(sent.size(), 1U);
    error = std::get<edit::ClusterError>(sent[0].message);
    EXPECT_EQ(error.error_id, edit::ClusterErrorId::LocalClusteringFailed);
    // The job's own prefix is joined to the message that the loader gives for a catalog it cannot
    // open.
    EXPECT_EQ(error.description,
              "Failed to load XMP metadata for Colour clustering: Failed to open lrcat for XMP "
              "clustering");
}

}  // namespace
}  // namespace tavo::engine::operators
