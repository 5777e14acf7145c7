// The edit-inference ML upload: archives read back with libzip, and the consumer against a
// loopback fake of the cloud service that also stores the PUT objects.

#include <zip.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "engine/operators/edit/ml_upload_sink.hpp"

namespace tavo::engine::operators::ml_upload_sink_test {
namespace {

namespace fs = std::filesystem;
using cloud::testing::FakeCloud;
using cloud::testing::FakeReply;

// Puts `n` in the last twelve hex digits and keeps the rest fixed, so equal numbers give equal
// ids. For example, `id(99)` ends in 000000000063.
base::Uuid id(int n) {
    return base::Uuid::parse(fmt::format("67e55044-10b1-426f-9247-{:012x}", n)).value();
}

// The temporary stream closes at the end of the statement, so the bytes can be read as soon as
// this returns. Binary mode keeps them free of newline translation.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Repeatable bytes that show misplaced pieces. `i * 131` alone would repeat every 256 bytes;
// adding `i / 7` stretches that to 896. At `i` = 7 the sum is 917 + 1 = 918, which is stored as
// 150.
std::string pattern_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return out;
}

// `bytes` holds the unpacked content, while `method` and `mtime` come from the archive's directory
// and tell how and when the entry was stored.
struct Entry {
    std::string name;
    std::string bytes;
    zip_uint16_t method = 0;
    std::time_t mtime = 0;
};

// The archive's entries in their stored order.
std::vector<Entry> read_zip(const std::string& archive_bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads from the caller's string without taking
    // it over, so that string must stay alive until the archive is closed.
    zip_source_t* source =
        zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
    // `ZIP_CHECKCONS` adds libzip's stricter consistency checks, so a damaged archive fails to
    // open here. Once opened, the archive owns the source.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
    std::vector<Entry> out;
    // The expectation above records a failure but does not leave the function. The empty list then
    // fails the caller's check of the entry count.
    if (archive == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        // An empty entry has nothing to read. For the others one call must deliver the full
        // unpacked size.
        if (st.size > 0) EXPECT_EQ(zip_fread(f, e.bytes.data(), st.size), zip_int64_t(st.size));
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_close(archive);
    zip_error_fini(&error);
    return out;
}

// A file that cannot be opened gives an empty string, which the archive reader then reports as no
// archive.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes the style first and the image second, the reverse of the order in an upload item. Both are
// plain ids, so the compiler would not notice a swap. Some of the values set here are looked up
// again in the archive's JSON.
sse::InferenceOutcome outcome_of(const base::Uuid& style, const base::Uuid& image) {
    sse::InferenceOutcome o;
    o.style_id = style;
    o.image_inference_id = image;
    o.file = "/shoot/IMG_0001.CR3";
    o.total_asset_count = 3;
    o.successful_asset_count = 2;
    o.develop.color_temp = 5400;
    o.develop.exposure = 0.25F;
    o.auto_level_apply = true;
    o.auto_level_value = -1.5F;
    o.cluster_index = 2;
    return o;
}

// Counts files as well as folders directly inside `dir`, so 0 means that nothing at all was left
// behind.
std::size_t folders_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(InferenceUploadZip, EntriesInOrderWithSortedCompactJson) {
    base::testing::TempDir dir;
    const fs::path temp_root = dir.path() / "tmp";
    fs::create_directory(temp_root);
    // Sizes around the copy piece; several dots in the name: only the last extension goes.
    for (const std::size_t size :
         {std::size_t{0}, edit::kZipCopyPiece, edit::kZipCopyPiece * 9 + 7}) {
        // Size 0 has no piece to copy, one exact piece ends right on the boundary, and nine pieces
        // plus 7 bytes ends on a short one.
        const std::string dng = pattern_bytes(size);
        write_file(dir.path() / "IMG.0001.final.dng", dng);
        // The sidecar is found by swapping the last extension of the CR3 path:
        // `IMG.0001.final.CR3` leads to `IMG.0001.final.xmp`. The CR3 itself is not on disk here,
        // so packing must work without it.
        write_file(dir.path() / "IMG.0001.final.xmp", "<x:xmpmeta/>");
        edit::InferenceUploadItem item{id(1), id(2), dir.path() / "IMG.0001.final.CR3",
                                       dir.path() / "IMG.0001.final.dng", outcome_of(id(2), id(1))};
        const std::time_t before = std::time(nullptr);
        auto zipped = zip_inference_payload(item, temp_root);
        ASSERT_TRUE(zipped.ok()) << zipped.error().chain();
        EXPECT_EQ(zipped->zip_path.filename(), "image.zip");
        EXPECT_EQ(zipped->folder.path().parent_path(), temp_root);
        EXPECT_TRUE(zipped->folder.path().filename().native().starts_with(".tmp"));
        // Full rights for the owner and none for group or others, since the folder holds a copy of
        // a user's photo.
        EXPECT_EQ(fs::status(zipped->folder.path()).permissions() & fs::perms::all,
                  fs::perms::owner_all);

        const auto entries = read_zip(read_bytes(zipped->zip_path));
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].name, "image.dng");
        EXPECT_EQ(entries[0].bytes, dng);
        EXPECT_EQ(entries[1].name, "image.xmp");
        EXPECT_EQ(entries[1].bytes, "<x:xmpmeta/>");
        EXPECT_EQ(entries[2].name, "image.json");
        for (const auto& e : entries) {
            EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
            EXPECT_GE(e.mtime + 2, before) << e.name;  // DOS time has 2 s steps
        }
        const std::string& json = entries[2].bytes;
        // Works as a test for compact output because none of the sample values contains a space or
        // a newline.
        EXPECT_EQ(json.find(' '), std::string::npos);
        EXPECT_EQ(json.find('\n'), std::string::npos);
        // The raw text is checked at both ends because parsing would hide the key order. Sorted
        // keys put `image_id` first, then `parameters`, whose own first key is `auto_level_apply`,
        // and `style_id` last.
        EXPECT_TRUE(json.starts_with(R"({"image_id":")" + id(1).to_hyphenated() +
                                     R"(","parameters":{"auto_level_apply":true,)"))
            << json;
        EXPECT_TRUE(json.ends_with(R"(},"style_id":")" + id(2).to_hyphenated() + "\"}")) << json;
        const auto parsed = nlohmann::json::parse(json);
        EXPECT_EQ(parsed["parameters"]["color_temp"], 5400);
        EXPECT_EQ(parsed["parameters"]["cluster_index"], 2);
        EXPECT_EQ(parsed["parameters"]["style_id"], id(2).to_hyphenated());
        EXPECT_FALSE(parsed["parameters"].contains("inference_succeeded"));
        // Copied out first, because the next line destroys the object that holds this path.
        const fs::path folder = zipped->folder.path();
        // Assigning an error destroys the zipped value, and its folder is deleted along with it.
        // An upload must therefore keep the value alive for as long as it reads the archive.
        zipped = base::Error("dropped");
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST(InferenceUploadZip, AMissingFileFailsItsStepAndLeavesNoFolder) {
    base::testing::TempDir dir;
    write_file(dir.path() / "a.dng", "dng");
    // The cases share one folder and run in this order. In each, one input is unusable and the
    // other is readable, so the message must name the right step.
    const struct {
        const char* dng;
        const char* xmp_base;
        const char* message;
    } cases[] = {
        {"missing.dng", "a.CR3", "Could not read DNG"},
        {"a.dng", "no-sidecar.CR3", "Could not read XMP"},
        {".", "a.CR3", "Could not read DNG"},  // a folder is no file
    };
    for (const auto& c : cases) {
        edit::InferenceUploadItem item{
            id(1), id(2), dir.path() / c.xmp_base, dir.path() / c.dng, {}};
        // Written in the first case and still there for the third. `no-sidecar.xmp` is never
        // created.
        if (std::string(c.xmp_base) == "a.CR3") write_file(dir.path() / "a.xmp", "x");
        auto zipped = zip_inference_payload(item, dir.path());
        ASSERT_FALSE(zipped.ok()) << c.message;
        EXPECT_EQ(zipped.error().message(), c.message);
        // The folder also holds the test's own files, so only names with the temporary prefix are
        // counted.
        std::size_t temp_folders = 0;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().native().starts_with(".tmp")) ++temp_folders;
        EXPECT_EQ(temp_folders, 0u) << c.message;
    }
    // Both input files exist by now, which leaves the absent root as the cause. The root is
    // expected to exist already and is not created on demand.
    auto no_root = edit::zip_inference_payload(
        {id(1), id(2), dir.path() / "a.CR3", dir.path() / "a.dng", {}}, dir.path() / "absent");
    ASSERT_FALSE(no_root.ok());
    EXPECT_EQ(no_root.error().message(), "Could not create temp dir for upload zip");
}

// Runs the real session and upload sink against the loopback fake, which plays both the service
// that hands out addresses and the store that receives the archives.
class InferenceUploadConsumer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come before any item, because packing fails when its root folder is absent.
        fs::create_directory(temp_root_);
        // Signing in gives the session a token, without which the later check that a PUT carries
        // no authorization header would prove little.
        auth_.set({"tok", "1", "user"});
        auto s = cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(fake_.base_url()).value()), auth_,
            std::nullopt);
        ASSERT_TRUE(s.ok()) << s.error().chain();
        cloud_ = std::make_shared<const cloud::Session>(std::move(*s));
        // From here on a PUT to the fake keeps its body, which a test reads back by path.
        fake_.act_as_object_store();
    }

    // The service hands out a store address on the fake itself for image n.
    void offer_upload_url(int n) {
        // Doubled braces are fmt's escapes for single ones in the JSON. For image 1 the address
        // ends in `/store/1?X-Sig=secret`; the object is later looked up by its path without the
        // query, and the word `secret` is what the log check searches for.
        fake_.on(
            "GET", "/api/inference-upload/" + id(n).to_hyphenated(),
            FakeReply::json(
                200, fmt::format(R"({{"data":{{"type":"uploads","id":"u",)"
                                 R"("attributes":{{"upload-url":"{}/store/{}?X-Sig=secret"}}}}}})",
                                 fake_.base_url(), n)));
    }

    edit::InferenceUploadItem item(int n, bool with_xmp) {
        const auto stem = dir_.path() / fmt::format("IMG_{:04}", n);
        // Each photo has a different length, 3001 bytes for photo 1 and 3003 for photo 3, so
        // archives stored under each other's address would be noticed.
        write_file(fs::path(stem).replace_extension("dng"), pattern_bytes(3000 + n));
        if (with_xmp) write_file(fs::path(stem).replace_extension("xmp"), "<xmp/>");
        return {id(n), id(99), fs::path(stem).replace_extension("CR3"),
                fs::path(stem).replace_extension("dng"), outcome_of(id(99), id(n))};
    }

    // Queues the items, drops the sink and runs the consumer to its end.
    void run(std::vector<edit::InferenceUploadItem> items) {
        boost::asio::io_context ioc;
        {
            // The inner scope drops the sink before the loop starts. Items already queued must
            // survive that, and with no sink left the consumer can finish, which lets `ioc.run()`
            // return.
            auto sink = edit::EditInferenceUploadSink::create(ioc.get_executor(), blocking_, cloud_,
                                                              temp_root_);
            for (auto& i : items) EXPECT_TRUE(sink->queue(std::move(i)));
        }
        ioc.run();
    }

    // `temp_root_` is built from `dir_`, and members are initialised in the order of declaration,
    // so `dir_` must stay ahead of it.
    base::testing::TempDir dir_;
    fs::path temp_root_ = dir_.path() / "tmp";
    FakeCloud fake_;
    cloud::AuthStore auth_;
    std::shared_ptr<const cloud::CloudApi> cloud_;
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("ml-upload-test", 2);
};

TEST_F(InferenceUploadConsumer, EveryItemIsCountedAndTheArchivesArrive) {
    base::log::ScopedCapture logs;
    // Photo 2 is offered no address: without its sidecar the packing fails, and the warning
    // checked below names that step.
    offer_upload_url(1);
    offer_upload_url(3);
    run({item(1, true), item(2, false), item(3, true)});

    for (const int n : {1, 3}) {
        const auto stored = fake_.object(fmt::format("/store/{}", n));
        ASSERT_TRUE(stored) << n;
        const auto entries = read_zip(*stored);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].bytes, pattern_bytes(3000 + n));
        EXPECT_EQ(entries[1].bytes, "<xmp/>");
    }
    // The fake also records the requests for addresses, so the PUTs are picked out before
    // counting.
    std::size_t puts = 0;
    for (const auto& r : fake_.requests()) {
        if (r.method != "PUT") continue;
        ++puts;
        EXPECT_EQ(r.header("content-type"), "application/octet-stream");
        EXPECT_FALSE(r.has_header("authorization"));  // the address carries the right
    }
    EXPECT_EQ(puts, 2u);  // nothing for the photo without a sidecar
    EXPECT_TRUE(logs->contains(base::log::Level::Warn, "Could not read XMP"));
    // Failed items count too: photo 2 is never uploaded, yet the total climbs to 3.
    for (const char* line :
         {"ML upload has processed 1 images.", "ML upload has processed 2 images.",
          "ML upload has processed 3 images."}) {
        EXPECT_TRUE(logs->contains(base::log::Level::Info, line)) << line;
    }
    // Every temporary folder is gone, for the item that failed as well as for the two that were
    // uploaded.
    EXPECT_EQ(folders_in(temp_root_), 0u);
}

TEST_F(InferenceUploadConsumer, ARefusedPutIsLoggedWithoutItsSignatureAndCleanedUp) {
    base::log::ScopedCapture logs;
    offer_upload_url(1);
    // Answers this one path with a refusal in place of the store's usual acceptance, so photo 1
    // fails after its archive has been packed and sent.
    fake_.on("PUT", "/store/1", FakeReply::text(403, "denied"));
    fake_.on(
        "GET", "/api/inference-upload/" + id(2).to_hyphenated(),
        FakeReply::json(
            200,
            R"({"data":{"type":"uploads","id":"u","attributes":{"upload-url":"http://store.example/k?X-Sig=secret"}}})"));
    run({item(1, true), item(2, true)});

    // Kept in the order of logging. Items are handled in the order queued, so index 0 is the
    // refused PUT and index 1 the rejected address.
    std::vector<std::string> warnings;
    for (const auto& r : logs->records())
        if (r.level == base::log::Level::Warn) warnings.push_back(r.message);
    ASSERT_EQ(warnings.size(), 2u);
    // The message is a chain with the outermost context first, so the start is fixed and the inner
    // cause and the status are searched for further along.
    EXPECT_TRUE(warnings[0].starts_with(
        "edit inference ml upload failed: Failed to upload edit inference payload"))
        << warnings[0];
    EXPECT_NE(warnings[0].find("edit inference upload was not successful"), std::string::npos);
    EXPECT_NE(warnings[0].find("403"), std::string::npos);
    // A plain-http store that is not the loopback test host is refused before anything goes.
    EXPECT_NE(warnings[1].find("upload-url is not a valid URL"), std::string::npos) << warnings[1];
    // Both addresses carry `secret` in their query, so its absence shows that neither failure path
    // logs the signed part.
    for (const auto& w : warnings) EXPECT_EQ(w.find("secret"), std::string::npos) << w;
    EXPECT_TRUE(logs->contains(base::log::Level::Info, "ML upload has processed 2 images."));
    EXPECT_EQ(folders_in(temp_root_), 0u);
}

}  // namespace
}  // namespace tavo::engine::operators::ml_upload_sink_test
