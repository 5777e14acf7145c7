/*
 * Exercises read_document_text and read_document_file, the two ways into the upload document
 * reader. Small helpers assemble JSON from nested pieces: scene text goes into image, images go
 * into doc, and kRoot supplies the fixed head, so a test spells out just the members it is about.
 * Error tables go through error_of, which drops the position. The last test writes files to a
 * temporary folder and checks that reading a gzip file gives the same result as reading its text,
 * down to where a fault is reported.
 */
#include "engine/upload/document.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db/tests/test_support.hpp"
#include "engine/upload/tests/gzip_file.hpp"

namespace tavo::engine::upload {
namespace {

namespace fs = std::filesystem;

// Members without braces and without images, so a test can finish the object itself, for instance
// with null images or a list that is cut off midway.
constexpr const char* kRoot =
    R"("project_id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","tavo_ai_version":"7.228.0",)"
    R"("select_version":"3","format_version":"v3","user_id":"u1")";

// images is the comma-joined text of the list's elements. more goes in after the list and must
// bring its own leading comma, unlike the arguments of image and scene, which get theirs added.
std::string doc(const std::string& images, const std::string& more = "") {
    return std::string("{") + kRoot + ",\"images\":[" + images + "]" + more + "}";
}

// Extra members follow the three fixed ones, so passing an id here produces a duplicate key. With
// empty text the comma is left out, since JSON allows none before a closing brace.
std::string image(const std::string& members) {
    return R"({"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","meta":{},"faces":[])" +
           (members.empty() ? std::string() : "," + members) + "}";
}

constexpr const char* kScene =
    R"("scene_id":3,"distill_result":"potential","focus_score_calculation":"maximumDefault",)"
    R"("context_type":"candidGroupShot-candidate")";

// Returns the key together with its object, ready to pass to image. kScene alone is enough for a
// scene to be read.
std::string scene(const std::string& more = "") {
    return std::string("\"scene\":{") + kScene + (more.empty() ? "" : "," + more) + "}";
}

std::string error_of(const std::string& text) {
    auto d = read_document_text(text);
    if (d) return "<read>";
    // The position is checked where it matters; here only the message.
    std::string m = d.error().message();
    // Cuts at the last occurrence, so the same words inside a quoted value earlier in the message
    // would stay. A message without a position is kept whole.
    if (auto at = m.rfind(" at line "); at != std::string::npos) m.resize(at);
    return m;
}

// Keys outside the fixed set are kept as extras, each with its JSON type. name may be text or a
// number, and the reader does not judge which.
TEST(DocumentTest, RootFieldsAndExtraEntries) {
    auto plain = read_document_text(doc(""));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->project_id, "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    EXPECT_EQ(plain->tavo_ai_version, "7.228.0");
    EXPECT_EQ(plain->format_version, "v3");
    EXPECT_TRUE(plain->images.empty());
    EXPECT_TRUE(plain->extra.empty());

    auto named = read_document_text(doc("", R"(,"name":"Wedding","n":7)"));
    ASSERT_TRUE(named);
    ASSERT_NE(named->find_extra("name"), nullptr);
    EXPECT_EQ(named->find_extra("name")->text, "Wedding");
    EXPECT_EQ(json::describe(*named->find_extra("n")), "integer `7`");
    auto numbered = read_document_text(doc("", R"(,"name":7)"));
    ASSERT_TRUE(numbered);
    EXPECT_EQ(json::describe(*numbered->find_extra("name")), "integer `7`");
}

TEST(DocumentTest, RootErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A newline after the document still reads, hence the expected <read>, but a second value
    // after it does not. A number beyond the double range is refused even under an unknown key.
    const Case cases[] = {
        {R"({"project_id":"p","select_version":"3","format_version":"v3","user_id":"u","images":[]})",
         "missing field `tavo_ai_version`"},
        {doc("", R"(,"images":[])"), "duplicate field `images`"},
        {std::string("{") + kRoot + R"(,"images":null})",
         "invalid type: null, expected a sequence"},
        {"[1]", "invalid type: sequence, expected struct Document"},
        {doc("") + "\n", "<read>"},
        {doc("") + " {}", "trailing characters"},
        {std::string("{") + kRoot + R"(,"images":[)" + image("") + ",",
         "EOF while parsing a value"},
        {std::string("{") + kRoot + R"(,"x":1e999,"images":[]})", "number out of range"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(DocumentTest, ImagesScenesAndSharpness) {
    auto d = read_document_text(
        doc(image(scene(R"("focus_score":3,"distill_rank":null,"orientation":"portrait")") +
                  R"(,"saliency_sharpness":{"sobel_score":1,"laplacian_global":2.5,)"
                  R"("gradient_coherence":0.25,"extra":[1]})") +
            "," + image(R"("scene":null,"saliency_sharpness":null)") + "," + image("")));
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->images.size(), 3u);
    const auto& first = d->images[0];
    EXPECT_EQ(first.id, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    ASSERT_TRUE(first.scene.has_value());
    EXPECT_FALSE(first.scene->asset_id.has_value());
    EXPECT_EQ(first.scene->scene.scene_id, 3);
    EXPECT_EQ(first.scene->scene.distill_result, data::DistillFilter::Potential);
    EXPECT_EQ(first.scene->scene.focus_score_calculation,
              data::FocusScoreCalculation::MaximumDefault);
    EXPECT_EQ(first.scene->scene.context_type, data::ContextType::CandidGroupShotCandidate);
    // The text has the integer 3, which a float field accepts.
    EXPECT_EQ(first.scene->scene.focus_score, 3.0f);
    EXPECT_FALSE(first.scene->scene.distill_rank.has_value());
    EXPECT_EQ(first.scene->scene.orientation, "portrait");
    EXPECT_EQ(first.saliency_sharpness, (SaliencySharpness{1, 2.5f, 0.25f}));
    // An explicit null and a missing key give the same result.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_FALSE(d->images[i].scene.has_value());
        EXPECT_FALSE(d->images[i].saliency_sharpness.has_value());
    }

    // The array forms, in declared order.
    auto arrays = read_document_text(
        doc(R"(["1b4e28ba-2fa1-11d2-883f-0016d3cca427",[null,1,"unlikely",2,{"none":null},null,)"
            R"("unknown",null,null,null,null,null],{},[],[1,2,3]])"));
    ASSERT_TRUE(arrays) << arrays.error().message();
    // Position decides the field here: distill_rank is the fourth of the twelve scene values,
    // after asset_id, scene_id and distill_result. The empty object and the empty list between
    // scene and sharpness are meta and faces.
    EXPECT_EQ(arrays->images[0].scene->scene.distill_rank, 2);
    EXPECT_EQ(arrays->images[0].saliency_sharpness->gradient_coherence, 3.0f);
}

TEST(DocumentTest, ImageAndSceneErrors) {
    struct Case {
        std::string image;
        std::string error;
    };
    // The first row finds an offset in one copy of the text and applies it to another. Both calls
    // build identical strings, so the offset fits, and potential becomes Potential to show that
    // letter case counts.
    const Case cases[] = {
        {image(scene()).replace(image(scene()).find("potential"), 1, "P"),
         "unsupported DistillFilter constructor 'Potential'"},
        {image(R"("scene":{"scene_id":3.0,"distill_result":"potential",)"
               R"("focus_score_calculation":"none","context_type":"unknown"})"),
         "invalid type: floating point `3.0`, expected i32"},
        {image(scene(R"("focus_score":"0.5")")), "invalid type: string \"0.5\", expected f32"},
        {image(scene(R"("distill_rank":2147483648)")),
         "invalid value: integer `2147483648`, expected i32"},
        {image(R"("scene":{"scene_id":1,"distill_result":"potential",)"
               R"("focus_score_calculation":"best","context_type":"unknown"})"),
         "unknown variant `best`, expected one of `none`, `maximumDefault`, `minimumCluster`, "
         "`minimumPosedGroupShot`, `minimumCandidGroupShot`"},
        {image(scene(R"("asset_id":"not-a-uuid")")), "UUID parsing failed: "},
        {image(R"("saliency_sharpness":{"sobel_score":1,"gradient_coherence":2})"),
         "missing field `laplacian_global`"},
        {image(R"("saliency_sharpness":{"sobel_score":1,"laplacian_global":null,)"
               R"("gradient_coherence":2})"),
         "invalid type: null, expected f32"},
        {R"(["1b4e28ba-2fa1-11d2-883f-0016d3cca427",null,{},[]])",
         "invalid length 4, expected struct Image with 5 elements"},
        {R"({"id":"x","meta":{}})", "missing field `faces`"},
        {R"({"id":"x","faces":[]})", "missing field `meta`"},
        {image(R"("id":"again")"), "duplicate field `id`"},
    };
    for (const Case& c : cases) {
        // Compares just the beginning, because the UUID row fixes its prefix and leaves the detail
        // after it open.
        std::string got = error_of(doc(c.image));
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.image;
    }
}

using testing::write_gzip;

// Stream buffer iterators skip no whitespace and binary mode translates no line ends, so
// compressed bytes arrive unchanged. A file that cannot be opened gives an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DocumentTest, ReadsGzipFilesAsAStream) {
    ::tavo::db::testing::TempDir dir;
    // Enough images that the decompressed text spans many buffers.
    std::string images;
    for (int i = 0; i < 2000; ++i) images += (i > 0 ? "," : "") + image(scene());
    const fs::path good = dir.path() / "doc.v3.gz";
    write_gzip(good, doc(images) + "\n");
    auto d = read_document_file(good);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->images.size(), 2000u);

    // A fault far into the stream is placed as in the text read whole.
    for (const std::string& bad : {doc(images) + " x", doc(images + ",{\"id\":tru}")}) {
        const fs::path late = dir.path() / "late.v3.gz";
        write_gzip(late, bad);
        auto from_file = read_document_file(late);
        // The text read whole gives the reference position, so the column count must not restart
        // at a buffer boundary. The two faults are a stray x after the closing brace and a broken
        // literal in a 2001st image.
        auto from_text = read_document_text(bad);
        ASSERT_FALSE(from_file);
        ASSERT_FALSE(from_text);
        EXPECT_EQ(from_file.error().message(), from_text.error().message());
        EXPECT_NE(from_file.error().message().find(" at line 1 column "), std::string::npos);
    }

    const fs::path truncated = dir.path() / "truncated.v3.gz";
    const std::string bytes = read_bytes(good);
    // The temporary stream closes at the end of the statement, so the bytes are flushed before the
    // file is read. Half of them keep a valid header but end inside the compressed data.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    auto cut = read_document_file(truncated);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "invalid gzip stream: truncated gzip stream");

    const fs::path plain = dir.path() / "plain.v3.gz";
    std::ofstream(plain) << doc("");
    auto not_gzip = read_document_file(plain);
    ASSERT_FALSE(not_gzip);
    EXPECT_EQ(not_gzip.error().message().rfind("invalid gzip stream: ", 0), 0u);

    std::string corrupt = bytes;
    // A gzip file ends with four bytes of checksum and four of length, so the sixth byte from the
    // end lies in the checksum. XOR with a nonzero value is sure to change it. The text still
    // inflates and parses correctly, so the reader has to check the trailer even though the JSON
    // is complete.
    corrupt[corrupt.size() - 6] ^= 0x55;  // the trailer's checksum
    const fs::path bad_crc = dir.path() / "crc.v3.gz";
    std::ofstream(bad_crc, std::ios::binary) << corrupt;
    EXPECT_FALSE(read_document_file(bad_crc));

    auto missing = read_document_file(dir.path() / "missing.v3.gz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              fmt::format("Failed to open '{}'", (dir.path() / "missing.v3.gz").string()));
}

}  // namespace
}  // namespace tavo::engine::upload
