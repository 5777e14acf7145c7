/*
 * Checks how manifest text is parsed and how a mounted package folder is turned into its contents.
 * The Manifest tests hand JSON straight to parse_manifest, while the PackageDir tests lay out a
 * real folder under a temporary directory and call open_package_dir on it. Failures are mostly
 * compared by exact message, on the error itself or on its cause, so rewording a message breaks
 * them. An unusable photo does not fail the open, so the photo tests count the warnings logged
 * instead.
 */
#include "engine/package/package.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/package/tests/fake_hdiutil.hpp"

namespace tavo::engine::package {
namespace {

namespace fs = std::filesystem;
using ::tavo::db::testing::TempDir;
using testing::write_package;

// The key `korrane_version` is what fills `tavo_ai_version`. A negative count is kept as it is, an
// explicit null leaves the optional field unset, and the unknown keys `extra` and `more` are
// skipped whatever their shape.
TEST(Manifest, ReadsTheFieldsItKeeps) {
    auto m = parse_manifest(
        R"({"id":"p1","user_id":"u","image_count":-3,"processed_at":"2024-05-01T10:00:00Z",
            "korrane_version":"7.1","select_version":"2.0","first_capture_time":null,
            "extra":{"nested":[1,2]},"more":1,
            "photos":{"b":"2.jpg","a":"1b.jpg"}})");
    ASSERT_TRUE(m.ok()) << m.error().chain();
    EXPECT_EQ(m->id, "p1");
    EXPECT_EQ(m->user_id, "u");
    EXPECT_EQ(m->image_count, -3);
    EXPECT_EQ(m->processed_at, "2024-05-01T10:00:00Z");
    EXPECT_EQ(m->tavo_ai_version, "7.1");
    EXPECT_EQ(m->select_version, "2.0");
    EXPECT_FALSE(m->first_capture_time);
    EXPECT_EQ(m->photos, (std::map<std::string, std::string>{{"a", "1b.jpg"}, {"b", "2.jpg"}}));
}

// Only `id` is required; every other field may be absent and then stays empty.
TEST(Manifest, AcceptsTheArrayFormAndMinimalObjects) {
    auto only_id = parse_manifest(R"({"id":"x"})");
    ASSERT_TRUE(only_id.ok());
    EXPECT_TRUE(only_id->photos.empty());
    EXPECT_FALSE(only_id->tavo_ai_version);

    // The field's own name is not accepted as a second spelling of its key: it counts as an
    // unknown key and the version stays unset.
    auto other_spelling = parse_manifest(R"({"id":"x","tavo_ai_version":"9"})");
    ASSERT_TRUE(other_spelling.ok());
    EXPECT_FALSE(other_spelling->tavo_ai_version);

    // A sequence is read by position: element 0 is the id, element 2 the image count and element 4
    // the version. Five of the nine elements are enough, since the trailing ones fall back to
    // being absent.
    auto array = parse_manifest(R"(["x", null, 4, "when", "7.2"])");
    ASSERT_TRUE(array.ok()) << array.error().chain();
    EXPECT_EQ(array->id, "x");
    EXPECT_EQ(array->image_count, 4);
    EXPECT_EQ(array->tavo_ai_version, "7.2");

    // The largest i64 still parses; the table of broken manifests below holds the next number up,
    // ending in 808, which is refused.
    auto max = parse_manifest(R"({"id":"x","image_count":9223372036854775807,"photos":{}})");
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->image_count, 9223372036854775807);
}

TEST(Manifest, RejectsBrokenManifests) {
    struct Case {
        std::string text;
        std::string message;  // empty: any parser message
    };
    // A repeated key is refused at the top level, inside `photos` and even for a key that is
    // otherwise ignored. The nesting limit likewise applies inside ignored values: 300 brackets
    // pass the 256 levels although `other` is never kept.
    const Case cases[] = {
        {R"({"user_id":"u"})", "missing field `id`"},
        {R"({"id":3})", "invalid type: integer `3`, expected a string"},
        {R"({"id":null})", "invalid type: null, expected a string"},
        {R"({"id":"x","image_count":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":"x","image_count":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i64"},
        {R"({"id":"x","image_count":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"x","photos":null})", "invalid type: null, expected a map"},
        {R"({"id":"x","photos":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"x","photos":[]})", "invalid type: sequence, expected a map"},
        {R"({"id":"x","id":"y"})", "duplicate field `id`"},
        {R"({"id":"x","photos":{},"photos":{}})", "duplicate field `photos`"},
        {R"({"id":"x","photos":{"i1":"a.jpg","i1":"b.jpg"}})", "duplicate field `i1`"},
        {R"({"id":"x","other":1,"other":2})", "duplicate field `other`"},
        {R"({"id":"x","other":)" + std::string(300, '[') + std::string(300, ']') + "}",
         "JSON nested too deep: more than 256 levels"},
        {R"({"id":"x"} trailing)", ""},
        {R"({"id":"x")", ""},
        {"", ""},
        {R"([])", "invalid length 0, expected struct Manifest with 9 elements"},
        {R"(["x",null,null,null,null,null,null,null,{},1])",
         "invalid length 10, expected struct Manifest with 9 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct Manifest"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        ASSERT_FALSE(m.ok()) << c.text;
        if (!c.message.empty()) {
            EXPECT_EQ(m.error().message(), c.message) << c.text;
        }
    }
}

// Gives each test one package folder, `volume`, under its own temporary directory. Each call to
// package() writes to that same path, so a test that wants another set of upload documents removes
// the old folder first.
class PackageDir : public ::testing::Test {
  protected:
    fs::path package(const std::string& manifest,
                     const std::vector<std::string>& uploads = {"project.v3.gz"}) {
        return write_package(dir_.path() / "volume", manifest, uploads);
    }
    // Creates the folder itself, so photos can be added before package() has written the manifest.
    void photo(const std::string& name) {
        fs::create_directories(dir_.path() / "volume" / "photos");
        std::ofstream(dir_.path() / "volume" / "photos" / name) << "jpeg";
    }
    TempDir dir_;
};

TEST_F(PackageDir, FindsTheUploadDocumentAndKeepsTheManifestFields) {
    const fs::path dir = package(
        R"({"id":"p","user_id":"u","processed_at":"t","korrane_version":"7","select_version":"s"})");
    auto contents = open_package_dir(dir, "/images/p.img");
    ASSERT_TRUE(contents.ok()) << contents.error().chain();
    // The image path is handed back as given; the test puts no file there, and the open succeeds
    // all the same.
    EXPECT_EQ(contents->image_path, "/images/p.img");
    EXPECT_EQ(contents->root, dir);
    EXPECT_EQ(contents->upload_document, dir / "project.v3.gz");
    EXPECT_EQ(contents->user_id, "u");
    EXPECT_EQ(contents->processed_at, "t");
    EXPECT_EQ(contents->tavo_ai_version, "7");
    EXPECT_EQ(contents->select_version, "s");
    EXPECT_TRUE(contents->photos.empty());
}

TEST_F(PackageDir, NeedsExactlyOneUploadDocument) {
    // `project.v3` lacks the `.gz` ending, so neither file matches and the count is zero.
    const fs::path none = package(R"({"id":"p"})", {"project.v3", "notes.txt"});
    auto r = open_package_dir(none, "/i.img");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("'{}' holds no '*.v3.gz' upload document", none.string()));

    fs::remove_all(none);
    const fs::path two = package(R"({"id":"p"})", {"a.v3.gz", "b.v3.gz"});
    r = open_package_dir(two, "/i.img");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("'{}' holds 2 '*.v3.gz' upload documents, expected one", two.string()));

    // Only the top level counts, and the entry's kind is not examined.
    fs::remove_all(two);
    const fs::path sub = package(R"({"id":"p"})", {});
    // The directory `x.v3.gz` is the single match. A recursive search would also find `y.v3.gz`
    // two levels down, count two and fail.
    fs::create_directories(sub / "x.v3.gz");
    fs::create_directories(sub / "photos" / "nested");
    std::ofstream(sub / "photos" / "nested" / "y.v3.gz") << "";
    r = open_package_dir(sub, "/i.img");
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->upload_document, sub / "x.v3.gz");
}

TEST_F(PackageDir, ReportsUnreadableAndBrokenManifests) {
    const fs::path dir = dir_.path() / "empty";
    fs::create_directories(dir);
    auto r = open_package_dir(dir, "/i.img");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("Failed to read '{}'", (dir / "manifest.json").string()));

    // The outer message names the file and the step that failed, while the parser's reason is kept
    // as its cause.
    const fs::path broken = package(R"({"id":"p","photos":null})");
    r = open_package_dir(broken, "/i.img");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("Failed to parse '{}'", (broken / "manifest.json").string()));
    EXPECT_EQ(r.error().cause()->message(), "invalid type: null, expected a map");

    // Another machine's package may name anything as its manifest: a FIFO fails at once
    // instead of waiting for a writer, and a file of a gigabyte (sparse here) is refused
    // past the manifest's bound rather than read whole.
    const fs::path fifo = dir_.path() / "fifo";
    fs::create_directories(fifo);
    ASSERT_EQ(::mkfifo((fifo / "manifest.json").c_str(), 0600), 0);
    r = open_package_dir(fifo, "/i.img");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cause()->message(), "not a regular file");

    const fs::path huge = package(R"({"id":"p"})");
    // Grows the valid manifest to 1 GiB, sixteen times the bound. The cause must be the size and
    // not a parse error from the zero bytes that now follow the JSON.
    fs::resize_file(huge / "manifest.json", std::uintmax_t{1} << 30);
    r = open_package_dir(huge, "/i.img");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cause()->message(), "larger than 64 MiB");
}

TEST_F(PackageDir, ResolvesPhotosInKeyOrderAndCountsMissingOnes) {
    // Ten photos, three missing; one key is not a UUID; two keys are one UUID.
    std::string photos;
    // The keys run from 00000000 to 00000009 in their first group, but files are written only for
    // 0 to 6, so photos 7, 8 and 9 are the missing ones.
    for (int i = 0; i < 10; ++i) {
        photos += fmt::format("\"{:08x}-0000-0000-0000-000000000000\":\"{}.jpg\",", i, i);
        if (i < 7) photo(fmt::format("{}.jpg", i));
    }
    photo("upper.jpg");
    photo("lower.jpg");
    photo("braced.jpg");
    // Doubled braces come out as single ones, so the last key is a UUID in its braced form without
    // hyphens. Each generated entry ends in a comma, which lets the fixed entries follow directly.
    const fs::path dir = package(fmt::format(
        R"({{"id":"p","photos":{{{}"not-a-uuid":"0.jpg",
            "AAAAAAAA-0000-0000-0000-000000000000":"upper.jpg",
            "aaaaaaaa-0000-0000-0000-000000000000":"lower.jpg",
            "{{bbbbbbbb000000000000000000000000}}":"braced.jpg"}}}})",
        photos));
    base::log::ScopedCapture capture;
    auto r = open_package_dir(dir, "/i.img");
    ASSERT_TRUE(r.ok()) << r.error().chain();
    // Seven numbered photos, one for the two spellings of the same UUID and one for the braced key
    // make nine.
    EXPECT_EQ(r->photos.size(), 9U);
    EXPECT_EQ(r->photos.at(*Uuid::parse("00000003000000000000000000000000")),
              dir / "photos" / "3.jpg");
    // "aaaa..." sorts after "AAAA...", so the lower-case key wins.
    EXPECT_EQ(r->photos.at(*Uuid::parse("aaaaaaaa000000000000000000000000")),
              dir / "photos" / "lower.jpg");
    EXPECT_EQ(r->photos.at(*Uuid::parse("bbbbbbbb000000000000000000000000")),
              dir / "photos" / "braced.jpg");
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn, "Ignoring package photo 'not-a-uuid': the image ID is not a uuid"));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn,
                          "3 of the package's photos are named in the manifest but not on disk"));
    // One warning is for the bad key and one covers all three missing photos together; the key
    // that was overridden by its other spelling logs nothing.
    EXPECT_EQ(capture->count(base::log::Level::Warn), 2U);
}

// Of the five names only the plain `ok.jpg` is kept. An absolute path, a climb out with `..`, a
// link that leads outside and even `sub/../ok.jpg`, which would end up inside again, are dropped.
TEST_F(PackageDir, PhotosMustStayInsideThePhotosFolder) {
    const fs::path secret = dir_.path() / "secret.txt";
    std::ofstream(secret) << "private";
    photo("ok.jpg");
    const fs::path dir = package(fmt::format(
        R"({{"id":"p","photos":{{
            "00000001-0000-0000-0000-000000000000":"{}",
            "00000002-0000-0000-0000-000000000000":"../../secret.txt",
            "00000003-0000-0000-0000-000000000000":"link.jpg",
            "00000004-0000-0000-0000-000000000000":"ok.jpg",
            "00000005-0000-0000-0000-000000000000":"sub/../ok.jpg"}}}})",
        secret.string()));
    // The link's own name lies inside `photos` and only its target lies outside, so looking at the
    // name alone would not tell it from an ordinary photo.
    fs::create_symlink(secret, dir / "photos" / "link.jpg");
    base::log::ScopedCapture capture;
    auto r = open_package_dir(dir, "/i.img");
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_EQ(r->photos.size(), 1U);
    EXPECT_EQ(r->photos.begin()->second, dir / "photos" / "ok.jpg");
    // Refused names are reported one by one, unlike missing files, which share a single warning.
    EXPECT_EQ(capture->count(base::log::Level::Warn), 4U);
}

}  // namespace
}  // namespace tavo::engine::package
