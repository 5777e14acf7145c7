// The machine-learning metadata upload against a fake cloud service and a fake object
// store on loopback: what the document holds for a project of a temporary database, the
// requests that carry it, and what is left behind (nothing) after every outcome.

#include "engine/upload/ml_upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/tests/gunzip.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"
#include "data/face.hpp"
#include "data/metadata.hpp"
#include "data/scene.hpp"
#include "db/tests/test_support.hpp"
#include "engine/upload/document_writer.hpp"
#include "engine/upload/ml_archive.hpp"
#include "engine/util/tracing/tracing.hpp"
#include "query/faces.hpp"
#include "query/files.hpp"
#include "query/people.hpp"
#include "query/scenes.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::upload::ml_upload_test {
namespace {

namespace fs = std::filesystem;
using base::Uuid;
using cloud::testing::FakeCloud;
using cloud::testing::FakeReply;
using cloud::testing::run_sync;
using cloud::testing::SeenRequest;
using db::testing::TempDir;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// Puts `kind` in the first byte and `n` in the last and leaves the rest zero, so ids of different
// kinds cannot collide: face 3 is fa…03, its eye assessment e1…03. Both arguments are cut to one
// byte. entry() reads byte 15 back to derive its own ids, so the layout has to stay as it is.
Uuid other_id(int kind, int n) {
    Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(kind);
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}
Uuid face_id(int n) { return other_id(0xfa, n); }
Uuid person_id(int n) { return other_id(0x9e, n); }

// The text a gzip stream holds; a failure when it is not one complete stream.
std::string gunzip(const std::string& bytes) {
    auto text = base::testing::gunzip(bytes);
    EXPECT_TRUE(text.has_value()) << "not a complete gzip stream";
    // Falls back to an empty text so that the caller's comparison still runs and reports, after
    // the failure is already recorded above.
    return text.value_or("");
}

// `n` gives both the id and xmin (0.125 for face 1, 0.375 for face 3), so two swapped faces show
// up in the compared text. Without a person, person_id stays unset.
data::Face face(int n, int asset, std::optional<int> person) {
    data::Face f;
    f.id = face_id(n);
    f.asset_id = uid(asset);
    f.xmin = 0.125f * static_cast<float>(n);
    f.xmax = 0.5f;
    f.ymin = 0.25f;
    f.ymax = 0.75f;
    f.objness = 0.9f;
    f.class_ = 0.8f;
    f.context = data::FaceContext::Kissing;
    if (person) f.person_id = person_id(*person);
    return f;
}

// The face entry the document should carry for face n, assessed as assess() stores it.
data::FaceUploadElement entry(const data::Face& f, std::optional<std::string> person_name) {
    // Serves both sides of the comparison: assess() stores the assessments built here, and
    // expected_text() serializes the same values. The assessment ids reuse the last byte of the
    // face id, so each `n` may be used for one face only.
    data::FaceUploadElement e;
    e.face = f;
    e.person_name = std::move(person_name);
    e.eyes.id = other_id(0xe1, f.id.bytes()[15]);
    e.eyes.face_id = f.id;
    e.eyes.open_eye = 0.5f;
    e.focus.id = other_id(0xf0, f.id.bytes()[15]);
    e.focus.face_id = f.id;
    e.focus.good = 0.25f;
    e.focus.user_facing_score = 4;
    e.mouth.id = other_id(0x30, f.id.bytes()[15]);
    e.mouth.face_id = f.id;
    e.mouth.open_smile = 0.375f;
    return e;
}

// The rating and label here must agree with the `rated` metadata in expected_text().
const char kSidecar[] = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/"
   xmp:Rating="4" xmp:Label="Red"/>
 </rdf:RDF>
</x:xmpmeta>)";

// Project 1 with three photos inserted out of path order:
//   photo 3 "/shoot/a.jpg": a scene row, all three sharpness values, a sidecar with a
//     rating and a label;
//   photo 1 "/shoot/b.jpg": no scene row, two sharpness values; a face of a named person,
//     a face of a person without a name;
//   photo 2 "/shoot/c.jpg": a scene row that cannot be read; a face of the person without
//     a name, a face without a person, and a background face.
class MlUploadTest : public ::testing::Test {
  public:
    void SetUp() override {
        db.project(1);
        db.project(9);
        // The last two arguments are spliced in as extra columns and their values, hence the
        // leading commas. With gradient_coherence left out, the expected entry for this photo has
        // no saliency_sharpness at all; only photo 3, which has all three values, carries it.
        db.asset(1, 1, "/shoot/b.jpg", ", sobel_score, laplacian_global", ", 0.5, 0.25");
        db.asset(2, 1, "/shoot/c.jpg");
        db.asset(3, 1, "/shoot/a.jpg", ", sobel_score, laplacian_global, gradient_coherence",
                 ", 0.5, 0.25, 0.125");
        db.asset(4, 9, "/other/a.jpg");  // another project's photo
        // The file row holds only the path, so the sidecar has to exist on disk. It goes into
        // `dir` and not `temp`, where temp_entries() would count it.
        const fs::path sidecar = dir.write("a.xmp", kSidecar);
        data::File file;
        file.id = other_id(0xf1, 1);
        file.asset_id = uid(3);
        file.path = sidecar.string();
        file.file_type = data::FileType::Sidecar;
        ASSERT_TRUE(query::files::insert_file_query(*db.conn(), file).ok());

        data::Scene scene;
        scene.asset_id = uid(3);
        scene.scene_id = 4;
        scene.distill_result = data::DistillFilter::Potential;
        scene.distill_rank = 2;
        scene.focus_score = 0.5f;
        scene.orientation = "landscape";
        ASSERT_TRUE(query::scenes::replace_scene(*db.conn(), scene).ok());
        scene.asset_id = uid(2);
        ASSERT_TRUE(query::scenes::replace_scene(*db.conn(), scene).ok());
        // The row is first stored with a valid value and then overwritten in SQL with 9, which
        // cannot be read back. The document must then show `"scene":null` for photo 2 instead of
        // the whole upload failing.
        db.exec("UPDATE scenes SET distill_result = 9 WHERE asset_id = " + lit(2));

        ASSERT_TRUE(query::people::insert_person(*db.conn(), {person_id(1), "Anna", {}}).ok());
        ASSERT_TRUE(query::people::insert_person(*db.conn(), {person_id(2), {}, {}}).ok());
        // Arguments are number, photo and person. expected_text() relies on this order: faces[0]
        // and faces[1] are on photo 1, faces[2] and faces[3] on photo 2.
        faces = {face(1, 1, 1), face(2, 1, 2), face(3, 2, 2), face(4, 2, std::nullopt)};
        // Carries a named person but gets no assessments and is kept out of `faces`. An ordinary
        // face without assessments fails the upload, so a successful one shows that background
        // faces are left out before their assessments are needed.
        data::Face background = face(5, 2, 1);
        background.background = true;
        for (const auto& f : faces) assess(f);
        ASSERT_TRUE(query::faces::insert_face(*db.conn(), background).ok());
    }

    // A failed ASSERT here ends only this call, and SetUp goes on with the next face. GoogleTest
    // then skips the test body because a fatal failure is on record.
    void assess(const data::Face& f) {
        ASSERT_TRUE(query::faces::insert_face(*db.conn(), f).ok());
        const auto e = entry(f, std::nullopt);
        ASSERT_TRUE(query::faces::insert_eye_assessments(*db.conn(), std::vector{e.eyes}).ok());
        ASSERT_TRUE(query::faces::insert_focus_assessments(*db.conn(), std::vector{e.focus}).ok());
        ASSERT_TRUE(query::faces::insert_mouth_assessments(*db.conn(), std::vector{e.mouth}).ok());
    }

    // The document text the gathering must give for project 1 with the extras below.
    std::string expected_text() const {
        // The comparison is on the exact text, so key order and spacing count. Images come in path
        // order, photos 3, 1, 2, and the extras follow sorted by key. The literal also fixes
        // select_version "2.4.1" and user "user-7", so a test comparing against it must sign in
        // with those values.
        data::Metadata rated;
        rated.rating = 4;
        rated.color = "Red";
        const std::string empty_meta = data::Metadata{}.serialize();
        auto faces_text = [](std::vector<data::FaceUploadElement> list) {
            std::string out = "[";
            // `out` starts as "[" with size 1, so the first entry gets no comma and every later
            // one does. An empty list gives "[]".
            for (const auto& e : list) out += (out.size() > 1 ? "," : "") + e.to_json_text();
            return out + "]";
        };
        return fmt::format(
            R"({{"project_id":"{}","tavo_ai_version":"{}","select_version":"2.4.1",)"
            R"("format_version":"0.1.0","user_id":"user-7","images":[)"
            R"({{"id":"{}","scene":{{"scene_id":4,"distill_result":"potential","distill_rank":2,)"
            R"("focus_score_calculation":"none","focus_score":0.5,"context_type":"unknown",)"
            R"("orientation":"landscape"}},"meta":{},"faces":[],"saliency_sharpness":)"
            R"({{"sobel_score":0.5,"laplacian_global":0.25,"gradient_coherence":0.125}}}},)"
            R"({{"id":"{}","scene":null,"meta":{},"faces":{}}},)"
            R"({{"id":"{}","scene":null,"meta":{},"faces":{}}}],)"
            R"("alpha":{{"k":[true,null]}},"zeta":1}})",
            uid(1).to_hyphenated(), util::tracing::kEngineVersion, uid(3).to_hyphenated(),
            rated.serialize(), uid(1).to_hyphenated(), empty_meta,
            faces_text({entry(faces[0], "Anna"), entry(faces[1], std::nullopt)}),
            uid(2).to_hyphenated(), empty_meta,
            faces_text({entry(faces[2], std::nullopt), entry(faces[3], std::nullopt)}));
    }

    static std::vector<json::Member> extras() {
        // Given zeta first; a key that names a fixed member is dropped.
        return extra_members(
                   nlohmann::json::parse(R"({"zeta":1,"alpha":{"k":[true,null]},"user_id":"x"})"))
            .value();
    }

    MlUploadContext context() {
        // Each call builds a new session against the fake service from the fixture's `auth`, while
        // the database pool and blocking pool are shared between calls.
        auto session = cloud::Session::create(boost::urls::url(api.base_url()), auth, std::nullopt);
        EXPECT_TRUE(session.ok());
        return MlUploadContext{std::make_shared<const cloud::Session>(std::move(*session)),
                               db.pool(), blocking, temp.path()};
    }

    void offer_upload_url(std::string path = "/bucket/metadata.gz") {
        // Answers for project 1 only; a test that uploads another project registers its own route.
        // The URL ends in "?X-Sig=abc", and the tests search logs and error chains for "X-Sig" to
        // catch a leaked signature.
        api.on("GET", "/api/ml-meta-upload/" + uid(1).to_hyphenated(),
               FakeReply::json(200,
                               fmt::format(R"({{"data":{{"type":"uploads","id":"u",)"
                                           R"("attributes":{{"upload-url":"{}{}?X-Sig=abc"}}}}}})",
                                           store.base_url(), path)));
    }

    std::size_t temp_entries() const {
        // Counts direct entries only: a leftover folder counts as 1 whatever it holds. The
        // default-constructed iterator is the end of the range.
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()));
    }

    // The default argument is evaluated at each call, so extras() runs inside any log capture the
    // test opened beforehand.
    base::Result<void> upload(std::vector<json::Member> extra = extras()) {
        return run_sync(upload_project(context(), auth, uid(1), std::move(extra)));
    }

    TestDb db;
    TempDir dir;
    // The root handed to the upload for its temporary files. Nothing else is written here, so any
    // entry after an upload was left by it.
    TempDir temp;
    FakeCloud api;
    // A separate server from `api`, so requests to each are counted apart and the headers sent to
    // the store can be checked on their own.
    FakeCloud store;
    cloud::AuthStore auth;
    std::shared_ptr<base::BlockingPool> blocking = std::make_shared<base::BlockingPool>("t", 2);
    std::vector<data::Face> faces;
    // Empty means that `temp` is used; the failure cases set it to make folder creation fail.
    fs::path temp_root_override;
};

TEST_F(MlUploadTest, TheProjectsDocumentGoesToThePreSignedUrlAsOneGzipFile) {
    auth.set({"tok", "2.4.1", "user-7"});
    offer_upload_url();
    store.act_as_object_store();
    base::log::ScopedCapture log;

    auto sent = upload();
    ASSERT_TRUE(sent.ok()) << sent.error().chain();

    const auto asked = api.requests();
    ASSERT_EQ(asked.size(), 1u);
    // The route was registered without a query, while the recorded target keeps it, so the version
    // parameter is checked here.
    EXPECT_EQ(asked[0].target, "/api/ml-meta-upload/" + uid(1).to_hyphenated() + "?version=3");
    EXPECT_EQ(asked[0].header("authorization"), "Bearer tok");

    const auto puts = store.requests();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, "PUT");
    EXPECT_EQ(puts[0].target, "/bucket/metadata.gz?X-Sig=abc");
    EXPECT_EQ(puts[0].header("content-type"), "application/gzip");
    // Together with the missing transfer-encoding below, this requires a body of known length
    // instead of a chunked one.
    EXPECT_EQ(puts[0].header("content-length"), std::to_string(puts[0].body.size()));
    // The signed URL is the store's credential; the bearer token belongs to the cloud service and
    // must not reach the store.
    EXPECT_FALSE(puts[0].has_header("authorization"));
    EXPECT_FALSE(puts[0].has_header("transfer-encoding"));
    // Compares the unpacked text, since the compressed bytes depend on the compressor and its
    // settings.
    EXPECT_EQ(gunzip(puts[0].body), expected_text());

    EXPECT_EQ(temp_entries(), 0u);
    EXPECT_TRUE(log->contains(base::log::Level::Info,
                              "Finished sending metadata for project " + uid(1).to_hyphenated()));
    const std::string shown = fmt::format(
        "Starting upload of ML metadata to {}/bucket/metadata.gz "
        "with size {} bytes",
        store.base_url(), puts[0].body.size());
    EXPECT_TRUE(log->contains(base::log::Level::Debug, shown));
    EXPECT_TRUE(log->contains(base::log::Level::Warn,
                              "Dropping upload document extra `user_id`: it names a fixed key"));
    for (const auto& r : log->records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr("X-Sig")));
}

// While the document is on its way nothing of it is left on disk, so an engine killed in
// the middle of the upload leaves no archive in the temp folder.
TEST_F(MlUploadTest, NothingStaysInTheTempFolderWhileTheDocumentIsSent) {
    auth.set({"tok", "2.4.1", "user-7"});
    offer_upload_url();
    // Stays empty if the handler never runs, so the check against 0 fails then instead of passing
    // by default.
    std::optional<std::size_t> during;
    std::string received;
    store.answer("PUT", "/bucket/metadata.gz", [&](const SeenRequest& put) {
        // Runs while the upload is still waiting for its reply, the moment at which a leftover
        // archive would be seen.
        during = temp_entries();
        received = put.body;
        return FakeReply::empty(200);
    });
    auto sent = upload();
    ASSERT_TRUE(sent.ok()) << sent.error().chain();
    EXPECT_EQ(during, std::optional<std::size_t>(0));
    EXPECT_EQ(gunzip(received), expected_text());
}

TEST_F(MlUploadTest, AProjectWithoutPhotosStillSendsItsDocument) {
    db.project(5);
    auth.set({"tok", "1", "u"});
    api.on("GET", "/api/ml-meta-upload/" + uid(5).to_hyphenated(),
           FakeReply::json(200, fmt::format(R"({{"data":{{"type":"uploads","id":"u",)"
                                            R"("attributes":{{"upload-url":"{}/k"}}}}}})",
                                            store.base_url())));
    store.act_as_object_store();
    ASSERT_TRUE(run_sync(upload_project(context(), auth, uid(5), {})).ok());
    const auto text = gunzip(store.object("/k").value_or(""));
    // With no photos and no extras, the empty image list must be directly followed by the closing
    // brace.
    EXPECT_THAT(text, HasSubstr(R"("user_id":"u","images":[]})"));
}

TEST_F(MlUploadTest, EveryFailureLeavesNoFolderAndNamesWhatFailed) {
    auth.set({"tok", "1", "u"});
    // `chain` lists texts that must each occur somewhere in the error chain, and `puts` is the
    // number of requests the store may see during this case alone.
    struct Case {
        const char* name;
        std::function<void(MlUploadTest&)> arrange;
        std::vector<std::string> chain;
        std::size_t puts;
    };
    const std::vector<Case> cases = {
        {"the URL request fails",
         [](MlUploadTest& t) {
             t.api.on("GET", "/api/ml-meta-upload/" + uid(1).to_hyphenated(),
                      FakeReply::text(500, "down"));
         },
         {"API error: (500"},
         0},
        {"the store refuses the PUT",
         [](MlUploadTest& t) {
             t.offer_upload_url();
             t.store.on("PUT", "/bucket/metadata.gz", FakeReply::text(403, "Request has expired"));
         },
         {"Failed to send ml upload put request",
          "Pre-signed upload returned non-success status 403 Forbidden: Request has expired"},
         1},
        {"the temporary folder cannot be made",
         [](MlUploadTest& t) {
             t.offer_upload_url();
             // A file where the folder's parent should be.
             t.temp_root_override = t.dir.write("not-a-folder", "x");
         },
         {"Failed to create temp directory for combining ML tarball"},
         0},
        // Last: it leaves a photo without its assessments.
        {"the faces of a photo cannot be read",
         [](MlUploadTest& t) {
             t.offer_upload_url();
             // to_simple() gives the id as plain hex digits, the form a blob literal x'…' takes.
             // Face 3 is on photo 2, so gathering fails before any PUT.
             t.db.exec("DELETE FROM mouth_assessments WHERE face_id = x'" + face_id(3).to_simple() +
                       "'");
         },
         {"Failed to fetch faces and their assessments", "Record not found"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MlUploadTest& t = *this;
        // Resets what the previous case arranged: without this, an upload URL or a temp root set
        // earlier would carry over into the next case.
        t.api.on("GET", "/api/ml-meta-upload/" + uid(1).to_hyphenated(), FakeReply::empty(404));
        t.temp_root_override.clear();
        c.arrange(t);
        base::log::ScopedCapture log;
        // The store's count grows across cases. After the refused PUT it stands at 1, and the next
        // case expects 1 - 1 = 0.
        const std::size_t puts_before = store.request_count();
        auto ctx = context();
        if (!temp_root_override.empty()) ctx.temp_root = temp_root_override;
        auto sent = run_sync(upload_project(ctx, auth, uid(1), extras()));
        ASSERT_FALSE(sent.ok());
        const std::string chain = sent.error().chain();
        for (const auto& part : c.chain) EXPECT_THAT(chain, HasSubstr(part));
        EXPECT_EQ(chain.find("X-Sig"), std::string::npos) << chain;
        EXPECT_EQ(store.request_count() - puts_before, c.puts);
        EXPECT_EQ(temp_entries(), 0u);
        EXPECT_FALSE(log->contains("Finished sending metadata"));
    }
}

TEST_F(MlUploadTest, NobodySignedInMeansNothingIsReadOrSent) {
    offer_upload_url();
    store.act_as_object_store();
    auto sent = upload();
    ASSERT_FALSE(sent.ok());
    // Compares the whole chain, so the error must arrive without any added context. The zero
    // request counts show that the sign-in check comes before the URL request.
    EXPECT_EQ(sent.error().chain(), "No auth token available");
    EXPECT_EQ(api.request_count(), 0u);
    EXPECT_EQ(store.request_count(), 0u);
    EXPECT_EQ(temp_entries(), 0u);

    // Signed out again after a sign-in: the same.
    auth.set({"tok", "1", "u"});
    auth.clear();
    EXPECT_EQ(upload().error().message(), "No auth token available");
    EXPECT_EQ(api.request_count(), 0u);
}

TEST_F(MlUploadTest, AnUnconfiguredServiceSendsNothingAndMakesNoFolder) {
    // Signed in on purpose, so that the failure comes from the missing service URL and not from a
    // missing token.
    auth.set({"tok", "1", "u"});
    auto session = cloud::Session::create(std::nullopt, auth, std::nullopt).value();
    MlUploadContext ctx{std::make_shared<const cloud::Session>(std::move(session)), db.pool(),
                        blocking, temp.path()};
    auto sent = run_sync(upload_project(ctx, auth, uid(1), {}));
    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().chain(), HasSubstr(cloud::kCloudNotConfigured));
    EXPECT_EQ(temp_entries(), 0u);
}

TEST(MlUploadUrl, LogsShowAnUploadUrlWithoutItsSignature) {
    // Everything from the question mark on goes, the fragment included. The last case shows that
    // the text need not be a valid URL to be cut.
    EXPECT_EQ(url_without_query("https://s.test/b/metadata.gz?X-Sig=a&b=c#f"),
              "https://s.test/b/metadata.gz");
    EXPECT_EQ(url_without_query("https://s.test/b/k"), "https://s.test/b/k");
    EXPECT_EQ(url_without_query("not a url?sig"), "not a url");
}

}  // namespace
}  // namespace tavo::engine::upload::ml_upload_test
