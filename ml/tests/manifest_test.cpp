// Reading the model manifest and forming download URLs.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "ml/model_delivery/manifest.hpp"
#include "ml/model_files.hpp"

namespace tavo::ml::model_delivery {
namespace {

namespace fs = std::filesystem;

// Feeds the manifest parser literal JSON, first documents it must accept and then a table it must
// refuse, and goes on to the load step, which adds reading a file and comparing the platform. Two
// small tests at the end cover joining download URLs and looking up a model by id. kGood serves
// both halves: the parse test takes it from memory, while the fixture writes it to a temporary
// directory, so a change to its platform or components shows up in both. Failures come back as
// results, and the tests check their messages or causes.
constexpr const char* kGood = R"({
  "version": "2024.1",
  "platform": "linux-x86_64",
  "extra": [1, 2],
  "components": [
    {"id": "gaze", "path": "models/gaze.bin", "sha256": "ABCDEF", "size": 12, "note": "x"},
    {"id": "gaze", "path": "/again", "sha256": "00", "size": 0}
  ]
})";

TEST(ManifestTest, ParsesComponentsInOrderAndIgnoresExtraMembers) {
    auto m = parse_manifest(kGood);
    ASSERT_TRUE(m.ok()) << m.error().chain();
    EXPECT_EQ(m->version, "2024.1");
    EXPECT_EQ(m->platform, "linux-x86_64");
    ASSERT_EQ(m->components.size(), 2u);
    // The digest stays in upper case as written, and the unknown members `note` and `extra` leave
    // no trace in the result.
    EXPECT_EQ(m->components[0], (Component{"gaze", "models/gaze.bin", "ABCDEF", 12}));
    // A repeated id is not merged or refused: both `gaze` entries survive in document order. The
    // leading slash of the path and a size of 0 also pass through unchanged.
    EXPECT_EQ(m->components[1], (Component{"gaze", "/again", "00", 0}));

    // Required members must be present but may be empty, and their order is free: here
    // `components` comes first and `version` is an empty string.
    auto empty = parse_manifest(R"({"components":[],"platform":"p","version":""})");
    ASSERT_TRUE(empty.ok()) << empty.error().chain();
    EXPECT_TRUE(empty->components.empty());

    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. Reading it through a
    // double would round it to 2^64, and a signed 64-bit integer could not hold it.
    auto big =
        parse_manifest(R"({"version":"v","platform":"p","components":[)"
                       R"({"id":"a","path":"b","sha256":"c","size":18446744073709551615}]})");
    ASSERT_TRUE(big.ok()) << big.error().chain();
    EXPECT_EQ(big->components[0].size, 18446744073709551615ull);
}

TEST(ManifestTest, RefusesMalformedDocuments) {
    // Leaves out the braces and `size`, so a row can close the object at once to test the missing
    // field, or append a bad size of its own.
    const std::string comp = R"("id":"a","path":"b","sha256":"c")";
    struct Case {
        std::string text;
        std::string reason;  // part of the error
    };
    // The size rows mark the edges of the accepted range: 18446744073709551616 is one past the
    // maximum and is refused as floating-point, and so is 1e3 although its value is whole. The
    // last row nests 300 arrays under the unknown member `x`, so even ignored content is subject
    // to the depth limit.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]", "expected an object"},
        {R"({"version":"v","platform":"p"})", "missing field `components`"},
        {R"({"platform":"p","components":[]})", "missing field `version`"},
        {R"({"version":1,"platform":"p","components":[]})", "`version` must be a string"},
        {R"({"version":"v","platform":"p","components":{}})", "`components` must be an array"},
        {R"({"version":"v","version":"w","platform":"p","components":[]})",
         "duplicate field `version`"},
        {R"({"version":"v","platform":"p","components":[{)" + comp + R"(,"size":1,"id":"x"}]})",
         "duplicate field `id`"},
        {R"({"version":"v","platform":"p","components":[{)" + comp + R"(}]})",
         "missing field `size`"},
        {R"({"version":"v","platform":"p","components":[{)" + comp + R"(,"size":-1}]})",
         "negative integer"},
        {R"({"version":"v","platform":"p","components":[{)" + comp + R"(,"size":1.5}]})",
         "floating-point"},
        {R"({"version":"v","platform":"p","components":[{)" + comp + R"(,"size":1e3}]})",
         "floating-point"},
        {R"({"version":"v","platform":"p","components":[{)" + comp +
             R"(,"size":18446744073709551616}]})",
         "floating-point"},
        {R"({"version":"v","platform":"p","components":[{)" + comp + R"(,"size":"1"}]})",
         "`size` must be"},
        {R"({"version":"v","platform":"p","components":[{"id":3,"path":"b","sha256":"c","size":1}]})",
         "`id` must be a string"},
        {R"({"version":"v","platform":"p","components":[7]})", "components[0]"},
        {R"({"version":"v","platform":"p","components":[]} x)", "trailing characters"},
        {R"({"version":"v","platform":"p","components":[],"x":)" + std::string(300, '[') +
             std::string(300, ']') + "}",
         "JSON nested too deep"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        ASSERT_FALSE(m.ok()) << c.text;
        EXPECT_NE(m.error().chain().find(c.reason), std::string::npos)
            << c.text << " -> " << m.error().chain();
    }
}

// Gives each test its own temporary directory. The optional lets SetUp create it and TearDown end
// it at fixed points; `dir_` is only a copy of the path and does not keep the directory alive.
class ManifestFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_.emplace("manifest");
        dir_ = temp_->path();
    }
    void TearDown() override { temp_.reset(); }
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned. A second call in the same test overwrites the first manifest.
    fs::path write(const std::string& text) {
        const auto path = dir_ / "manifest.json";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::optional<::tavo::base::testing::TempDir> temp_;
    fs::path dir_;
};

TEST_F(ManifestFileTest, LoadChecksThePlatformByteForByte) {
    const auto path = write(kGood);
    auto ok = Manifest::load(path, "linux-x86_64");
    ASSERT_TRUE(ok.ok()) << ok.error().chain();
    EXPECT_EQ(ok->components.size(), 2u);

    // The file is the one just accepted, so the platform alone causes these refusals. A trailing
    // space, a capital letter and an empty string each count as a mismatch: nothing is trimmed,
    // case-folded or treated as a wildcard.
    for (const char* expected : {"linux-x86_64 ", "Linux-x86_64", "linux-aarch64", ""}) {
        auto bad = Manifest::load(path, expected);
        ASSERT_FALSE(bad.ok()) << expected;
        EXPECT_EQ(bad.error().message(),
                  fmt::format("Manifest platform mismatch: manifest says 'linux-x86_64' but "
                              "binary is '{}'. This indicates a packaging bug — the wrong "
                              "platform's manifest was shipped with this binary.",
                              expected));
    }
}

TEST_F(ManifestFileTest, LoadErrorsNameTheFile) {
    const auto missing = dir_ / "none.json";
    auto r = Manifest::load(missing, "linux-x86_64");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to read manifest at " + missing.string());
    // The error has two levels: the top message names the file and the cause tells why. The
    // assertion stops the test before a null cause is dereferenced.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().cause()->message().find("os error 2"), std::string::npos);

    // A directory exists but yields no text. It must be reported as a read failure, not as a parse
    // failure of an empty document.
    auto dir = Manifest::load(dir_, "linux-x86_64");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "Failed to read manifest at " + dir_.string());

    const auto bad = write(R"({"version":"v"})");
    auto p = Manifest::load(bad, "linux-x86_64");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "Failed to parse manifest at " + bad.string());
    ASSERT_NE(p.error().cause(), nullptr);
    EXPECT_NE(p.error().cause()->message().find("missing field"), std::string::npos);
}

TEST(DownloadUrlTest, JoinsWithExactlyOneSlash) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    // Slashes are trimmed on both sides of the joint and one is put back, so `x///` and
    // `///m/gaze.bin` give `x/m/gaze.bin`. That one slash stays even when both parts are empty.
    // The rest is copied verbatim: spaces, `%2e`, `..` and `?` are neither encoded nor resolved.
    const Case cases[] = {
        {"https://a.example/x", "m/gaze.bin", "https://a.example/x/m/gaze.bin"},
        {"https://a.example/x///", "///m/gaze.bin", "https://a.example/x/m/gaze.bin"},
        {"https://a.example/x/", "m/gaze.bin", "https://a.example/x/m/gaze.bin"},
        {"", "m", "/m"},
        {"", "", "/"},
        {"https://a.example", "a b/%2e/../c?q", "https://a.example/a b/%2e/../c?q"},
    };
    for (const auto& c : cases) EXPECT_EQ(download_url(c.base, c.path), c.url) << c.base;
}

TEST(DownloadUrlTest, RegistryLookupIsExact) {
    EXPECT_NE(AiModel::from_id("eyes"), nullptr);
    for (const char* id : {"Eyes", "eye", "eyes ", ""}) EXPECT_EQ(AiModel::from_id(id), nullptr);
}

}  // namespace
}  // namespace tavo::ml::model_delivery
