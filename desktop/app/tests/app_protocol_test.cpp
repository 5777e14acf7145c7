#include "desktop/app/app_protocol.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "desktop/core/app_shell.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/folders/project_covers.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::StubVisionTool;
using testing::TempDir;
using testing::write_file;

// An answer may hold a null body, as the 200 answers of the task test do; it reads as empty text
// here, so comparisons and failure messages never dereference null.
std::string body(const ProtocolAnswer& a) { return a.body ? *a.body : std::string(); }

// A TIFF-structured RAW whose embedded preview is a 5 KiB JPEG: SOI, a scan, EOI.
testing::Bytes raw_photo() { return testing::raw_with_scan_preview(5120); }

// The rows fix the decoding rules. An empty value is passed over for a later one of the same name,
// `+` stays a plus, and a broken escape stays as written: `%2fa%zz%4` gives `/a%zz%4`. A decoded
// byte that is not UTF-8, such as `%FF`, turns into the three-byte replacement character. The
// fragment is not part of the query, and `pathx` does not match `path`.
TEST(AppProtocolQuery, ParameterDecoding) {
    const struct {
        std::string_view uri;
        std::string_view name;
        std::string_view value;
    } cases[] = {
        {"tavo://localhost/preview?path=%2Fa%2Fb.NEF", "path", "/a/b.NEF"},
        {"tavo://localhost/preview?path=&path=%2Fx.jpg", "path", "/x.jpg"},
        {"tavo://localhost/preview?path=/a+b.jpg", "path", "/a+b.jpg"},
        {"tavo://localhost/preview?path=%2fa%zz%4", "path", "/a%zz%4"},
        {"tavo://localhost/preview?path=%C3%A1nh.jpg", "path", "ánh.jpg"},
        {"tavo://localhost/preview?path=%FF.jpg", "path", "\xEF\xBF\xBD.jpg"},
        {"tavo://localhost/preview?path=/a.jpg#path=/b.jpg", "path", "/a.jpg"},
        {"tavo://localhost/preview?pathx=/a.jpg&path", "path", ""},
        {"tavo://localhost/preview", "path", ""},
        {"tavo://localhost/preview?nocache=1&path=/a.jpg", "nocache", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_parameter(c.uri, c.name), c.value) << c.uri;
}

// Caching is refused for the exact value `1` alone; `true` and an empty value leave it allowed.
// The host plays no part in the route, a URI without a path gets `/`, and a trailing slash is
// kept, which later decides how `/raw-full/` is handled.
TEST(AppProtocolQuery, RouteAndCacheFlag) {
    const struct {
        std::string_view uri;
        std::string_view route;
        bool cache;
    } cases[] = {
        {"tavo://localhost/preview?path=/a.jpg", "/preview", true},
        {"tavo://localhost/raw-full?path=/a.NEF", "/raw-full", true},
        {"tavo://elsewhere/raw-full?path=/a.NEF&nocache=1", "/raw-full", false},
        {"tavo://localhost/raw-full/?path=/a.NEF", "/raw-full/", true},
        {"tavo://localhost?path=/a.jpg&nocache=true", "/", true},
        {"tavo://localhost/preview?path=/a.jpg&nocache=", "/preview", true},
    };
    for (const auto& c : cases) {
        const auto r = read_app_protocol_request(c.uri);
        EXPECT_EQ(r.route, c.route) << c.uri;
        EXPECT_EQ(r.cache_allowed, c.cache) << c.uri;
    }
}

TEST(AppProtocolAnswer, FailureBodiesAndTheTwoHeaders) {
    const auto a =
        protocol_response(404, "text/plain", std::make_shared<const std::string>("Not Found"));
    // Compared as a list, so the order counts as well: the content type first, then the origin,
    // which the fixture tests read as `headers()[1]`.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
    EXPECT_EQ(a.headers(), expected);
}

// Each test gets its own folder, stub and state, so a preview cached by one test cannot answer a
// request in another.
class AppProtocol : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without this grant a request for a photo in the folder would be answered 403 before its
        // file mattered.
        grant_folder_access(state.granted_folders, shoot.path().string());
        raw = shoot / "A.NEF";
        write_file(raw, raw_photo());
        // The projects file lies outside the fixture's own folder and outlasts a test. A project
        // left in it could turn an expected 403 into a cover photo.
        fs::remove(projects_file_path());
    }

    // Takes the route and path already split, so no URI decoding is involved; tests that need
    // decoding call `read_app_protocol_request` first.
    ProtocolAnswer get(std::string_view route, const fs::path& path, bool cache = true) {
        return handle_app_protocol(route, path.string(), cache, state, tool.path());
    }

    TempDir shoot;
    StubVisionTool tool;
    AppSharedState state;
    fs::path raw;
};

TEST_F(AppProtocol, RawPreviewFromTheEmbeddedJpegThenFromTheCache) {
    ScopedEnv mode("TAVO_STUB_MODE", "fail");  // the tool must not be needed
    const auto first = get("/preview", raw);
    ASSERT_EQ(first.status, 200) << body(first);
    EXPECT_EQ(first.content_type, "image/jpeg");
    // The embedded preview is 5120 bytes, so a body above 4096 shows that the preview came back
    // and not some small stand-alone header or error text.
    EXPECT_GT(first.body->size(), 4096u);
    EXPECT_EQ(first.headers()[1].second, "tavo://app");

    // With the file gone and the tool failing, the cache is the one source left for the second
    // answer.
    fs::remove(raw);
    const auto second = get("/preview", raw);
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.body, first.body);  // the same shared bytes, no copy
}

TEST_F(AppProtocol, NocacheOneReadsAgainAnythingElseStillCaches) {
    ScopedEnv mode("TAVO_STUB_MODE", "fail");
    // This answer must not enter the cache. If it did, the request after the file's removal would
    // still give 200 instead of 404.
    ASSERT_EQ(get("/preview", raw, /*cache=*/false).status, 200);
    fs::remove(raw);
    EXPECT_EQ(get("/preview", raw).status, 404);  // read again: the file is gone

    write_file(raw, raw_photo());
    // `nocache=true` is not `nocache=1`, so the request below stores its preview, and the last one
    // succeeds although the file has been removed again.
    const auto uri = "tavo://localhost/preview?path=" + raw.string() + "&nocache=true";
    const auto request = read_app_protocol_request(uri);
    ASSERT_EQ(
        handle_app_protocol(request.route, request.path, request.cache_allowed, state, tool.path())
            .status,
        200);
    fs::remove(raw);
    EXPECT_EQ(get("/preview", raw).status, 200);
}

// The content type follows the bytes the tool produced, not the photo's extension: a `.jpg`
// rendered to PNG is announced as `image/png`.
TEST_F(AppProtocol, RenderedPngIsAnsweredAsPngAndTrailingSlashTakesThePreviewRoute) {
    ScopedEnv mode("TAVO_STUB_MODE", "png");
    const fs::path jpeg = shoot / "plain.jpg";
    write_file(jpeg, testing::jpeg_file(testing::ExifFacts{}));  // no embedded preview
    const auto a = get("/preview", jpeg);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "image/png");

    // `/raw-full/` is not equal to `/raw-full`, so it is handled as a preview.
    const auto slash = get("/raw-full/", shoot / "plain.jpg");
    EXPECT_EQ(slash.status, 200);  // a full route would refuse a JPEG
}

TEST_F(AppProtocol, RefusalsAndCoverFallback) {
    ScopedEnv mode("TAVO_STUB_MODE", "fail");
    TempDir elsewhere;
    const fs::path outside = elsewhere / "cover.jpg";
    write_file(outside, testing::jpeg_file(testing::ExifFacts{}));

    // The grant is checked before anything else about the file: `outside` exists and still gets
    // 403, as does an empty path. Inside the granted folder the answer is 404, both for a JPEG on
    // the full route, which takes RAW files, and for a file that is not there.
    const struct {
        std::string_view route;
        fs::path path;
        int status;
    } refusals[] = {
        {"/preview", outside, 403},
        {"/raw-full", outside, 403},
        {"/raw-full", "", 403},
        {"/raw-full", shoot / "plain.jpg", 404},
        {"/preview", shoot / "gone.jpg", 404},
    };
    write_file(shoot / "plain.jpg", testing::jpeg_file(testing::ExifFacts{}));
    for (const auto& c : refusals) {
        const auto a = get(c.route, c.path);
        EXPECT_EQ(a.status, c.status) << c.route << " " << c.path;
        EXPECT_EQ(a.content_type, "text/plain");
        // The body depends on the status alone, so a refusal does not tell the page why a
        // particular path was turned down.
        EXPECT_EQ(body(a), c.status == 403 ? "Forbidden" : "Not Found");
    }

    // The second cover photo of a saved project, with that slot's cover file present.
    StudioProject project;
    project.id = "p1";
    // The root is never created, so the request cannot succeed through the project's folder; the
    // cover has to come from the stored copy.
    project.root_folder = (elsewhere / "gone-root").string();
    project.cover_photos = {(elsewhere / "first.jpg").string(), outside.string()};
    ASSERT_TRUE(write_projects_file(projects_file_path(), {project}).ok());
    fs::create_directories(project_covers_dir());
    // Cover files are named by the key of the root folder and a slot counted from 0. `outside` is
    // the second entry of `cover_photos`, hence `_1`.
    write_file(project_covers_dir() / (folder_key(project.root_folder) + "_1.jpg"),
               std::string_view("\xFF\xD8\xFF\xE0slot-one\xFF\xD9"));
    // The same path got 403 in the table above. Now that it is a saved cover it gets 200, with the
    // bytes of the slot file and not those of the photo itself.
    const auto cover = get("/preview", outside);
    ASSERT_EQ(cover.status, 200);
    EXPECT_EQ(cover.content_type, "image/jpeg");
    EXPECT_EQ(body(cover), "\xFF\xD8\xFF\xE0slot-one\xFF\xD9");
    // Being a cover opens that one path and not its folder: a neighbour stays refused.
    EXPECT_EQ(get("/preview", elsewhere / "other.jpg").status, 403);
    fs::remove(projects_file_path());
}

TEST_F(AppProtocol, FullRenderIsKeptForARepeatAndOverlappingRendersEndWithTheLater) {
    ScopedEnv mode("TAVO_STUB_MODE", "bypath");
    const fs::path slow = shoot / "slow.NEF";
    const fs::path fast = shoot / "fast.NEF";
    write_file(slow, raw_photo());
    write_file(fast, raw_photo());

    // Runs on its own thread because the call does not return until its render has ended, and the
    // second request has to arrive before that.
    auto earlier = std::async(std::launch::async, [&] { return get("/raw-full", slow); });
    // Waits until the slow render's child is in the slot. Without this the fast request could run
    // first, and there would be nothing for it to overtake. The lock is released on each turn so
    // that the render can register its child.
    while (true) {
        std::lock_guard lock(state.full_preview_slot.helper.mutex);
        if (state.full_preview_slot.helper.child) break;
    }
    const auto later = get("/raw-full", fast);
    ASSERT_EQ(later.status, 200) << body(later);
    EXPECT_EQ(later.content_type, "image/png");
    // The overtaken request still gets an answer: its child was ended by the later render, which
    // leaves it with no picture and so 404.
    EXPECT_EQ(earlier.get().status, 404);

    // The same photo again comes from the last render, even with the tool gone quiet.
    ScopedEnv fail("TAVO_STUB_MODE", "fail");
    const auto again = get("/raw-full", fast);
    ASSERT_EQ(again.status, 200);
    // Compares the body pointers, so an equal picture rendered a second time would not pass.
    EXPECT_EQ(again.body, later.body);
}

TEST_F(AppProtocol, Base64PreviewIsADataUrlKeptInTheSameCache) {
    ScopedEnv mode("TAVO_STUB_MODE", "png");
    auto url = photo_preview_data_url(state, raw.string(), tool.path());
    ASSERT_TRUE(url.ok()) << url.error().message();
    // `/9j/` is the base64 form of FF D8 FF, the start of a JPEG. The stub would have supplied a
    // PNG, so the embedded preview was preferred to the tool.
    EXPECT_TRUE(url->starts_with("data:image/jpeg;base64,/9j/")) << url->substr(0, 40);
    // Embedded RAW previews and upright renders are cached under different prefixes, `raw_orig:`
    // and `upright_1600:`, each followed by the path as requested.
    EXPECT_NE(state.preview_byte_cache.get("raw_orig:" + raw.string()), nullptr);

    const fs::path jpeg = shoot / "plain.jpg";
    write_file(jpeg, testing::jpeg_file(testing::ExifFacts{}));
    auto rendered = photo_preview_data_url(state, jpeg.string(), tool.path());
    ASSERT_TRUE(rendered.ok());
    // `iVBORw0KGgo` is the eight-byte PNG signature in base64, so the declared type is checked
    // against the bytes.
    EXPECT_TRUE(rendered->starts_with("data:image/png;base64,iVBORw0KGgo")) << *rendered;
    EXPECT_NE(state.preview_byte_cache.get("upright_1600:" + jpeg.string()), nullptr);

    TempDir elsewhere;
    write_file(elsewhere / "x.jpg", testing::jpeg_file(testing::ExifFacts{}));
    const auto outside = photo_preview_data_url(state, (elsewhere / "x.jpg").string(), tool.path());
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().message(), "Đường dẫn ảnh không nằm trong thư mục được cấp quyền");
    ScopedEnv fail("TAVO_STUB_MODE", "fail");
    // The tool failing, a JPEG is its own preview: the file's bytes, as they are.
    const auto own = testing::jpeg_file(testing::ExifFacts{});
    write_file(shoot / "other.jpg", own);
    const auto itself = photo_preview_data_url(state, (shoot / "other.jpg").string(), tool.path());
    ASSERT_TRUE(itself.ok()) << itself.error().message();
    ASSERT_TRUE(itself->starts_with("data:image/jpeg;base64,"));
    const auto cached =
        state.preview_byte_cache.get("upright_1600:" + (shoot / "other.jpg").string());
    ASSERT_NE(cached, nullptr);
    // The cache holds the plain file bytes; the base64 text is made from them for the reply, which
    // lets both kinds of request share one entry.
    EXPECT_EQ(*cached, std::string(own.begin(), own.end()));
    // Bytes that are no photo at all give no preview from any source.
    write_file(shoot / "broken.jpg", std::string_view("not a photo at all"));
    const auto none = photo_preview_data_url(state, (shoot / "broken.jpg").string(), tool.path());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Không giải mã được preview cho tệp ảnh");
}

// The tool answers every request here, so only the checks stand between a request and a
// 200: a name cut short by a NUL, and a FIFO that would hold its reader.
TEST_F(AppProtocol, ANulInThePathOrAFileThatIsNotRegularIsNeverRead) {
    ScopedEnv mode("TAVO_STUB_MODE", "jpeg");
    write_file(shoot / "notes.txt", std::string_view("private notes"));
    write_file(shoot / "ok.jpg", testing::jpeg_file(testing::ExifFacts{}));
    // Opening a FIFO for reading blocks until a writer comes, and none does here, so a reader that
    // skipped the file type check would hang the test. Two extensions are used because JPEG and
    // RAW files are read in different ways.
    ASSERT_EQ(::mkfifo((shoot / "pipe.jpg").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((shoot / "pipe.NEF").c_str(), 0600), 0);
    fs::create_directory(shoot / "folder.jpg");

    const std::string folder = shoot.path().string();
    // The first row is the control: it proves that the stub does answer. A name holding a NUL is
    // refused with 403, as its `.jpg` ending is not what a C file call would open; pipes and
    // folders inside the grant give 404.
    const struct {
        std::string uri;
        int status;
    } cases[] = {
        {"tavo://localhost/preview?path=" + folder + "/ok.jpg", 200},
        {"tavo://localhost/preview?path=" + folder + "/notes.txt%00.jpg", 403},
        {"tavo://localhost/raw-full?path=" + folder + "/notes.txt%00.NEF", 403},
        {"tavo://localhost/preview?path=" + folder + "/pipe.jpg", 404},
        {"tavo://localhost/preview?path=" + folder + "/pipe.NEF", 404},
        {"tavo://localhost/raw-full?path=" + folder + "/pipe.NEF", 404},
        {"tavo://localhost/preview?path=" + folder + "/folder.jpg", 404},
    };
    for (const auto& c : cases) {
        // Going through the URI reader turns `%00` into a real NUL byte in the path.
        const auto request = read_app_protocol_request(c.uri);
        const auto a = handle_app_protocol(request.route, request.path, request.cache_allowed,
                                           state, tool.path());
        EXPECT_EQ(a.status, c.status) << c.uri;
    }

    // The NUL is added as a counted string, since a literal appended as C text would end at it and
    // lose the `.jpg`.
    const auto nul = photo_preview_data_url(
        state, folder + "/notes.txt" + std::string(1, '\0') + ".jpg", tool.path());
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().message(), "Đường dẫn ảnh không nằm trong thư mục được cấp quyền");
    const auto fifo = photo_preview_data_url(state, folder + "/pipe.jpg", tool.path());
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().message(), "Không giải mã được preview cho tệp ảnh");
}

TEST_F(AppProtocol, CancelledFullRenderAnswersNotFound) {
    ScopedEnv mode("TAVO_STUB_MODE", "sleep");
    auto render = std::async(std::launch::async, [&] { return get("/raw-full", raw); });
    // The kill below needs a registered child to act on, so the test waits for one to show up in
    // the slot.
    while (true) {
        std::lock_guard lock(state.full_preview_slot.helper.mutex);
        if (state.full_preview_slot.helper.child) break;
    }
    // Ends the child from this thread while the request is still waiting for it; the request must
    // then return with 404 and not stay blocked.
    kill_helper_child(state.full_preview_slot.helper);
    EXPECT_EQ(render.get().status, 404);
}

TEST(AppProtocolTask, AtMostEightAtOnceThenFailuresOfTheTaskItself) {
    AppRuntime runtime;
    auto state = std::make_shared<AppSharedState>();
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::future<ProtocolAnswer>> answers;
    for (int i = 0; i < 20; ++i) {
        // Shared between this loop and the answer callback, which runs after the loop's turn has
        // ended.
        auto promise = std::make_shared<std::promise<ProtocolAnswer>>();
        answers.push_back(promise->get_future());
        serve_app_protocol_request(
            state, runtime,
            [&]() {
                const int now = ++running;
                int seen = most.load();
                // Raises `most` to `now` unless another task has already recorded more. A failed
                // exchange reloads `seen`, so the comparison is repeated with the current value.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return open; });
                --running;
                return protocol_response(200, "image/jpeg", nullptr);
            },
            [promise](ProtocolAnswer a) { promise->set_value(std::move(a)); });
    }
    while (state->protocol_permits.in_use() < 8 || running.load() < 8) std::this_thread::yield();
    {
        // Set under the mutex, so a task that has just found the gate closed cannot miss the
        // wake-up before it sleeps.
        std::lock_guard lock(mutex);
        open = true;
    }
    cv.notify_all();
    // All twenty are answered: the twelve beyond the first eight were held back, not turned away.
    for (auto& a : answers) EXPECT_EQ(a.get().status, 200);
    EXPECT_EQ(most.load(), 8);
    // Nothing waits between the last answer and this check, so a permit has to be given back
    // before its answer is delivered.
    EXPECT_EQ(state->protocol_permits.in_use(), 0u);

    std::promise<ProtocolAnswer> failed;
    // An exception from the work is turned into a 500 answer; its text, `broken`, does not reach
    // the body.
    serve_app_protocol_request(
        state, runtime, []() -> ProtocolAnswer { throw std::runtime_error("broken"); },
        [&](ProtocolAnswer a) { failed.set_value(std::move(a)); });
    const auto internal = failed.get_future().get();
    EXPECT_EQ(internal.status, 500);
    EXPECT_EQ(body(internal), "Internal Error");
    EXPECT_EQ(internal.content_type, "text/plain");

    // Once the permits are closed a request gets 503 in place of its work's 200, so the caller is
    // still answered.
    state->protocol_permits.close();
    std::promise<ProtocolAnswer> closed;
    serve_app_protocol_request(
        state, runtime, [] { return protocol_response(200, "image/jpeg", nullptr); },
        [&](ProtocolAnswer a) { closed.set_value(std::move(a)); });
    const auto unavailable = closed.get_future().get();
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_EQ(body(unavailable), "Service Unavailable");
}

}  // namespace
}  // namespace tavo::desktop
