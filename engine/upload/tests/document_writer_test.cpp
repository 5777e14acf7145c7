/*
 * Tests writing upload documents as JSON text and as gzip files, with the reader as the judge:
 * what is written must read back equal, and writing it again must give the same bytes.
 * two_image_document supplies the common input, one image rich in values and one almost empty, and
 * tests alter their own copy. Later tests carry a written document on into
 * rebuild_project_from_document and query the resulting database. Ids come from wid, so those
 * expected in a message or an SQL result can be worked out by hand.
 */
#include "engine/upload/document_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/pool.hpp"
#include "db/tests/test_support.hpp"
#include "engine/package/package.hpp"
#include "engine/upload/bundle.hpp"
#include "engine/upload/document.hpp"
#include "engine/upload/tests/gzip_file.hpp"
#include "image/util.hpp"

namespace tavo::engine::upload {
namespace {

namespace fs = std::filesystem;
using base::Uuid;
using db::testing::TempDir;

// JSON has no form for NaN or infinity, so a number set to one of these cannot be written as it
// is.
constexpr float kWNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kWInf = std::numeric_limits<float>::infinity();

// Puts kind in the first byte and n in the last, so ids of one kind sort by n. 0x40 and 0x80 set
// the version and variant bits of a random UUID. wid(0x70, 1) prints as
// 70000000-0000-4000-8000-000000000001.
Uuid wid(std::uint8_t kind, std::uint8_t n) {
    Uuid::Bytes b{};
    b[0] = kind;
    b[6] = 0x40;
    b[8] = 0x80;
    b[15] = n;
    return Uuid(b);
}

// A face entry with every value set and the ids the reader gives back (the records carry
// their face's id, their own ids stay nil).
data::FaceUploadElement wface(std::uint8_t n, std::optional<Uuid> person,
                              std::optional<std::string> name) {
    // n goes into the face id and the background flag. Person and name are separate options, so a
    // face can have a person without a name, or neither.
    data::FaceUploadElement e;
    e.face.id = wid(0xfa, n);
    e.face.person_id = person;
    e.person_name = std::move(name);
    e.face.xmin = 0.1f;
    e.face.xmax = 0.45f;
    e.face.ymin = 0.2f;
    e.face.ymax = 0.6f;
    e.face.objness = 0.9375f;
    e.face.class_ = 0.3f;
    // Even n gives a background face, so faces 1 and 2 of the shared document differ here.
    e.face.background = n % 2 == 0;
    e.face.tracking_id = -5;
    e.face.context = data::FaceContext::Kissing;
    e.face.description = data::Description::EyesClosedProbablyOk;
    e.face.eye_icon = data::Icon::SmilingLaughingEyesOpen;
    e.face.eye_icon_color = data::Color::DarkGreen;
    e.face.assessment_rating = data::FaceAssessmentRating::Preferred;
    // Each record repeats the id of its face. The reader fills these ids in, so leaving them nil
    // would make a read-back document compare unequal.
    e.eyes.face_id = e.face.id;
    e.eyes.open_eye = 0.7f;
    // Small enough that a fixed number of few decimals would turn it into zero.
    e.eyes.appears_open_side_face = 1e-7f;
    e.focus.face_id = e.face.id;
    e.focus.perfect = 0.55f;
    e.focus.score = 81.25f;
    e.focus.user_facing_score = 8;
    e.mouth.face_id = e.face.id;
    e.mouth.intention_to_kiss = 0.01f;
    // The empty braces are the record's own id, left nil. The subject significance further down
    // starts with the face id instead.
    e.head_direction = data::HeadDirection{{}, e.face.id, 12.5f, -3.25f};
    e.looking_down = data::LookingDownAssessment{{}, e.face.id, true};
    e.subject_significance =
        data::MainSubjectAssessment{e.face.id, 0.5f, 0.25f, 0.25f, 0.6f, 0.3f, 0.1f};
    return e;
}

// Some optional members stay unset. The exact text expected further down shows that the writer
// leaves those out instead of writing null.
data::Scene wscene() {
    data::Scene s;
    s.scene_id = 7;
    s.distill_result = data::DistillFilter::Potential;
    s.distill_rank = 2;
    s.focus_score_calculation = data::FocusScoreCalculation::MinimumCluster;
    s.focus_score = 0.1f;
    s.context_type = data::ContextType::CandidGroupShotCandidate;
    s.image_assessment_score_red = 3.5f;
    s.orientation = "portrait";
    return s;
}

data::Metadata wmeta() {
    data::Metadata m;
    m.width = 6000;
    m.height = 4000;
    // The result is dereferenced unchecked, so the number put here must be a valid orientation.
    m.rotation = *data::Rotation::try_from(6);
    // parse_timestamp takes a time without a zone, as here, as well as one with Z, as on the next
    // line.
    m.capture_time = *base::parse_timestamp("2024-05-01T10:20:30.120");
    m.created_at = *base::parse_timestamp("2024-05-01T08:20:30Z");
    m.model = "Cam \"Mk\" II";
    m.camera_serial = "0042";
    m.lens = "50mm";
    m.iso = 100.0f;
    m.aperture = 2.8f;
    m.shutter_speed = 0.004f;
    m.focal_length = 50.0f;
    m.location = std::pair{48.5f, 2.25f};
    m.exposure_mode = data::ExposureMode::Manual;
    m.focus_mode = data::FocusMode::AFMF;
    m.drive_mode = data::DriveMode::SingleSilent;
    m.metering_mode = data::MeteringMode::Other;
    m.rating = -1;
    m.color = "Red";
    m.tag_reject = false;
    m.crop = data::Crop{0.125f, 0.25f, 0.75f, 0.875f, -1.5f};
    m.flash = data::Flash::Fired;
    m.white_balance = data::WhiteBalance::Auto;
    return m;
}

// Two images: one with everything, one with nothing but its id and an empty metadata
// record; extras given out of order.
Document two_image_document() {
    Document d;
    d.project_id = wid(0x70, 1).to_hyphenated();
    d.tavo_ai_version = "7.228.0";
    d.select_version = "3.1";
    d.format_version = "0.1.0";
    d.user_id = "user-1";

    DocumentImage full;
    full.id = wid(0x1a, 1).to_hyphenated();
    full.scene = DocumentScene{std::nullopt, wscene()};
    full.meta = wmeta();
    // The first face has a named person and the second has neither person nor name, so both states
    // of these options get written.
    full.faces = {wface(1, wid(0x9e, 1), "Ann"), wface(2, std::nullopt, std::nullopt)};
    full.saliency_sharpness = SaliencySharpness{1.5f, 2.5f, 0.1f};
    DocumentImage bare;
    bare.id = wid(0x1a, 2).to_hyphenated();
    d.images = {full, bare};

    // nlohmann objects keep their keys sorted, so name comes before zeta whatever order is given
    // here.
    auto extra = extra_members(nlohmann::json{{"zeta", 1}, {"name", "Wedding"}});
    // EXPECT is needed because ASSERT returns without a value, which does not compile in a
    // function that returns a Document.
    EXPECT_TRUE(extra.ok());
    d.extra = std::move(extra).value();
    return d;
}

void expect_same_faces(const std::vector<data::FaceUploadElement>& a,
                       const std::vector<data::FaceUploadElement>& b) {
    // Guards the indexing of b below. A failed ASSERT leaves just this helper, and the caller
    // carries on with its next line.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Records are compared one at a time, with the index attached, so a failure names both the
        // record and the face.
        EXPECT_EQ(a[i].face, b[i].face) << i;
        EXPECT_EQ(a[i].person_name, b[i].person_name) << i;
        EXPECT_EQ(a[i].eyes, b[i].eyes) << i;
        EXPECT_EQ(a[i].focus, b[i].focus) << i;
        EXPECT_EQ(a[i].mouth, b[i].mouth) << i;
        EXPECT_EQ(a[i].head_direction, b[i].head_direction) << i;
        EXPECT_EQ(a[i].looking_down, b[i].looking_down) << i;
        EXPECT_EQ(a[i].subject_significance, b[i].subject_significance) << i;
    }
}

void expect_same_document(const Document& a, const Document& b) {
    EXPECT_EQ(a.project_id, b.project_id);
    EXPECT_EQ(a.tavo_ai_version, b.tavo_ai_version);
    EXPECT_EQ(a.select_version, b.select_version);
    EXPECT_EQ(a.format_version, b.format_version);
    EXPECT_EQ(a.user_id, b.user_id);
    ASSERT_EQ(a.images.size(), b.images.size());
    for (std::size_t i = 0; i < a.images.size(); ++i) {
        const DocumentImage& x = a.images[i];
        const DocumentImage& y = b.images[i];
        EXPECT_EQ(x.id, y.id);
        // Both sides must agree on having a scene before the one in y is dereferenced.
        ASSERT_EQ(x.scene.has_value(), y.scene.has_value());
        if (x.scene) {
            EXPECT_EQ(x.scene->asset_id, y.scene->asset_id);
            EXPECT_EQ(x.scene->scene, y.scene->scene);
        }
        EXPECT_EQ(x.meta, y.meta);
        expect_same_faces(x.faces, y.faces);
        EXPECT_EQ(x.saliency_sharpness, y.saliency_sharpness);
    }
    // Extras are compared by what they write (the reader's values know their positions).
    Document ea;
    Document eb;
    // Two otherwise blank documents carry the extras, so their texts can differ in nothing else.
    ea.extra = a.extra;
    eb.extra = b.extra;
    EXPECT_EQ(write_document_text(ea), write_document_text(eb));
}

base::Result<Document> read_back(const Document& d) {
    return read_document_text(write_document_text(d));
}

TEST(DocumentWriter, WritesTheFixedFormCompactly) {
    Document d = two_image_document();
    d.images[0].faces.resize(1);
    // A record whose one value is width shows that unset metadata fields are written as null,
    // which the last check of this test confirms for height.
    d.images[0].meta = data::Metadata{};
    d.images[0].meta.width = 10;
    const std::string text = write_document_text(d);
    // The second image has blank metadata, so its text equals that of a default record.
    const std::string meta_nulls = [] {
        data::Metadata m;
        return m.serialize();
    }();
    // Absent values are handled in three ways: an image without a scene gets "scene":null, one
    // without sharpness gets no key at all, and unset scene members are left out. Metadata and
    // faces are inserted from their own serializers, so this text fixes the order and layout
    // around them. The float 0.1f appears as 0.1, a short form that still reads back to the same
    // float. Extras come last.
    const std::string expected =
        R"({"project_id":"70000000-0000-4000-8000-000000000001","tavo_ai_version":"7.228.0",)"
        R"("select_version":"3.1","format_version":"0.1.0","user_id":"user-1","images":[)"
        R"({"id":"1a000000-0000-4000-8000-000000000001",)"
        R"("scene":{"scene_id":7,"distill_result":"potential","distill_rank":2,)"
        R"("focus_score_calculation":"minimumCluster","focus_score":0.1,)"
        R"("context_type":"candidGroupShot-candidate","image_assessment_score_red":3.5,)"
        R"("orientation":"portrait"},)"
        R"("meta":)" +
        d.images[0].meta.serialize() + R"(,"faces":[)" + d.images[0].faces[0].to_json_text() +
        R"(],"saliency_sharpness":{"sobel_score":1.5,"laplacian_global":2.5,)"
        R"("gradient_coherence":0.1}},)"
        R"({"id":"1a000000-0000-4000-8000-000000000002","scene":null,"meta":)" +
        meta_nulls + R"(,"faces":[]}],"name":"Wedding","zeta":1})";
    EXPECT_EQ(text, expected);
    EXPECT_NE(d.images[0].meta.serialize().find(R"("width":10,"height":null,)"), std::string::npos);
}

TEST(DocumentWriter, WrittenDocumentReadsBackEqual) {
    const Document d = two_image_document();
    auto back = read_back(d);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    expect_same_document(d, *back);
    // The name the rebuild takes is among the extras.
    ASSERT_NE(back->find_extra("name"), nullptr);
    EXPECT_EQ(back->find_extra("name")->text, "Wedding");
    // Writing what was read gives the same bytes again.
    EXPECT_EQ(write_document_text(*back), write_document_text(d));
}

// A value that is not finite is written as null, and the document must still read back:
// optional values become none, a sharpness, crop or location with one is left out, and a
// required score or box edge reads back as NaN.
TEST(DocumentWriter, ValuesThatAreNotFiniteStillReadBack) {
    Document d = two_image_document();
    // A reference into the vector, as is f below, so the images and faces must not be resized
    // while these are in use.
    DocumentImage& image = d.images[0];
    // One bad number out of three. The other two are lost with it, since the reader takes no
    // partial sharpness record.
    image.saliency_sharpness->laplacian_global = kWNan;
    image.meta.crop->angle = kWInf;
    image.meta.location->second = kWNan;
    image.meta.iso = -kWInf;
    image.scene->scene.focus_score = kWNan;
    data::FaceUploadElement& f = image.faces[0];
    f.face.xmin = kWNan;
    f.face.objness = kWInf;
    f.eyes.open_eye = kWNan;
    f.focus.terrible = -kWInf;
    f.focus.score = kWNan;
    f.mouth.kissing = kWNan;
    f.head_direction->yaw = kWInf;
    f.subject_significance->prob_main = kWNan;

    const std::string text = write_document_text(d);
    // Searching the whole text works because the second image has no sharpness either.
    EXPECT_EQ(text.find("saliency_sharpness"), std::string::npos);
    EXPECT_NE(text.find(R"("location":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("crop":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("xmin":null)"), std::string::npos);

    auto back = read_document_text(text);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    const DocumentImage& r = back->images[0];
    EXPECT_FALSE(r.saliency_sharpness);
    EXPECT_FALSE(r.meta.crop);
    EXPECT_FALSE(r.meta.location);
    EXPECT_FALSE(r.meta.iso);
    EXPECT_FALSE(r.scene->scene.focus_score);
    const data::FaceUploadElement& g = r.faces[0];
    // Null keeps neither sign nor kind, so the infinities put into objness, terrible and yaw come
    // back as NaN as well.
    for (float v : {g.face.xmin, g.face.objness, g.eyes.open_eye, g.focus.terrible, g.mouth.kissing,
                    g.head_direction->yaw, g.subject_significance->prob_main}) {
        EXPECT_TRUE(std::isnan(v)) << v;
    }
    // score is optional, so null means no value here, whereas the required terrible beside it
    // reads as NaN.
    EXPECT_FALSE(g.focus.score);
    // The values beside them are untouched.
    EXPECT_EQ(g.face.xmax, 0.45f);
    EXPECT_EQ(g.head_direction->pitch, 12.5f);
    EXPECT_EQ(r.meta.width, 6000u);

    // Null stays refused where the writer never puts one.
    const std::string bad_sharpness =
        R"({"sobel_score":1,"laplacian_global":null,"gradient_coherence":1})";
    // Starts from a valid document and swaps one object in it, so the planted null is the one
    // thing the reader can object to.
    std::string edited = write_document_text(two_image_document());
    const auto at = edited.find(R"("saliency_sharpness":{)");
    ASSERT_NE(at, std::string::npos);
    // The key with its quotes and colon takes 21 characters, so at + 21 is the opening brace. With
    // the closing brace at c, the object is c - at - 20 characters long, both braces included. The
    // first closing brace after the key is the right one because the object holds no nested
    // object.
    edited.replace(at + 21, edited.find('}', at) - at - 20, bad_sharpness);
    auto refused = read_document_text(edited);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("invalid type: null, expected f32"), std::string::npos)
        << refused.error().message();
}

TEST(DocumentWriter, ExtrasNamedLikeFixedKeysAreDropped) {
    Document d = two_image_document();
    // Two of the three keys clash with fixed ones. Writing them would put the same key into the
    // text twice, and the reader refuses duplicates.
    auto extra = extra_members(nlohmann::json{{"images", nlohmann::json::array()},
                                              {"user_id", "someone else"},
                                              {"alpha", {{"nested", {1.5, -2, nullptr}}}}});
    ASSERT_TRUE(extra.ok());
    d.extra = std::move(extra).value();
    // Must exist before the write, since it collects the warnings logged while the text is
    // produced.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    const std::string text = write_document_text(d);
    EXPECT_EQ(capture->count(base::log::Level::Warn), 2u);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "Dropping upload document extra `images`: it names a fixed key"));
    // The tail shows alpha directly after the image list, with its nested values in their own
    // types: a float, a negative integer and a null.
    EXPECT_TRUE(text.ends_with(R"(]}],"alpha":{"nested":[1.5,-2,null]}})")) << text;
    auto back = read_document_text(text);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    // The document's own value stands, not the one from the extra.
    EXPECT_EQ(back->user_id, "user-1");
    EXPECT_EQ(back->images.size(), 2u);
}

TEST(DocumentWriter, ExtraMembersFlattenOnlyObjects) {
    // Null counts as having no extras, whereas the other values that are not objects are refused
    // below.
    auto none = extra_members(nullptr);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // The largest unsigned 64-bit number would lose digits as a double and does not fit a signed
    // integer, so the exact text further down proves it is kept whole. The keys are given as b, a
    // and written as a, b.
    auto object = extra_members(nlohmann::json{{"b", true}, {"a", 18446744073709551615u}});
    ASSERT_TRUE(object.ok());
    ASSERT_EQ(object->size(), 2u);
    Document d;
    d.extra = *object;
    EXPECT_TRUE(
        write_document_text(d).ends_with(R"("images":[],"a":18446744073709551615,"b":true})"));

    // nlohmann keeps positive and negative integers as different types, yet the message calls both
    // an integer.
    const std::pair<nlohmann::json, const char*> refused[] = {
        {"text", "a string"}, {7, "an integer"},   {-7, "an integer"},
        {0.5, "a float"},     {true, "a boolean"}, {nlohmann::json::array({1}), "a sequence"},
    };
    for (const auto& [value, kind] : refused) {
        auto r = extra_members(value);
        ASSERT_FALSE(r.ok()) << value.dump();
        EXPECT_EQ(r.error().message(),
                  std::string("can only flatten structs and maps (got ") + kind + ")");
    }
}

TEST(DocumentWriter, GzipFileReadsBackAndFailuresLeaveNothing) {
    TempDir dir;
    const Document d = two_image_document();
    const fs::path path = dir.path() / "metadata.gz";
    {
        // The surrounding block closes the stream, so the old text is on file before the writer
        // opens the same path.
        std::ofstream(path) << "an older, longer file that is replaced whole";
    }
    ASSERT_TRUE(gzip_ml_upload_metadata(path, d).ok());
    auto back = read_document_file(path);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    expect_same_document(d, *back);

    // No folder to create the file in.
    auto missing = gzip_ml_upload_metadata(dir.path() / "none" / "metadata.gz", d);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Couldn't create new archive for metadata upload");
    // The writer does not create parent folders, and the failed call must leave none behind.
    EXPECT_FALSE(fs::exists(dir.path() / "none"));

    // A device that is always full: the write fails and the name is removed again (the
    // link, never the device).
    const fs::path full = dir.path() / "full.gz";
    // Each write to /dev/full fails with no space left, which provokes a write error without
    // filling a disk.
    fs::create_symlink("/dev/full", full);
    auto failed = gzip_ml_upload_metadata(full, d);
    ASSERT_FALSE(failed.ok());
    // Compressed data may wait in a buffer until the end, so the failure can surface during
    // writing or when the archive is closed. Either message is right.
    EXPECT_TRUE(failed.error().message() == "Couldn't write metadata to gzip archive" ||
                failed.error().message() == "Couldn't finalize gzip archive")
        << failed.error().chain();
    // symlink_status looks at the link itself, so a link left dangling would still count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(full)));
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST(DocumentReader, RefusesADocumentThatInflatesPastTheLimit) {
    TempDir dir;
    const fs::path path = dir.path() / "bomb.v3.gz";
    const std::string text = write_document_text(two_image_document());
    // Room for the document, but not for the padding after it.
    testing::write_gzip(path, text + std::string(100000, ' '));
    auto file = DocumentFile::open(path);
    ASSERT_TRUE(file.ok());
    // The limit counts inflated bytes, and text plus 50000 falls in the middle of the 100000
    // spaces. The message speaks of 2 GiB whatever limit is passed.
    auto r = file->read(text.size() + 50000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "upload document exceeds 2 GiB when decompressed");
    auto fine = DocumentFile::open(path);
    ASSERT_TRUE(fine.ok());
    // A limit equal to the inflated size is still enough, and spaces after the document are
    // accepted. The file is opened afresh for this read, as the first one has already moved
    // through its stream.
    EXPECT_TRUE(fine->read(text.size() + 100000).ok());
}

// ---- a package built from a written document, rebuilt into a project --------------

std::string wjpeg(std::uint32_t width, std::uint32_t height) {
    // A plain grey picture with three bytes per pixel. The product is computed in 32 bits, so keep
    // the sizes small.
    image::Rgb8Image pixels{width, height, std::vector<std::uint8_t>(width * height * 3, 120)};
    auto jpeg = image::encode_jpeg(std::move(pixels), 80);
    EXPECT_TRUE(jpeg.ok());
    return std::string(jpeg->begin(), jpeg->end());
}

TEST(DocumentWriter, PackageFromAWrittenDocumentRebuildsItsProject) {
    TempDir dir;
    const fs::path volume = dir.path() / "volume";
    fs::create_directories(volume / "photos");
    Document d = two_image_document();
    // The same person id as on the first image's first face, this time without a name. The rebuild
    // has to merge the two into one person and take the name from the face that has it.
    d.images[1].faces = {wface(3, wid(0x9e, 1), std::nullopt)};
    d.images[1].meta.width = 300;
    d.images[1].meta.height = 200;
    // Document, photos and manifest must all be in place before open_package_dir looks at the
    // volume.
    ASSERT_TRUE(gzip_ml_upload_metadata(volume / "project.v3.gz", d).ok());
    std::ofstream(volume / "photos" / "one.jpg", std::ios::binary) << wjpeg(64, 96);
    std::ofstream(volume / "photos" / "two.jpg", std::ios::binary) << wjpeg(96, 64);
    // The keys under photos are the image ids of the document, which is what ties a picture file
    // to its image. The nested pairs each start with a string, so nlohmann builds an object from
    // them, not a list.
    std::ofstream(volume / "manifest.json")
        << nlohmann::json{{"id", d.project_id},
                          {"user_id", "manifest-user"},
                          {"processed_at", "2026-01-02T03:04:05Z"},
                          {"photos", {{d.images[0].id, "one.jpg"}, {d.images[1].id, "two.jpg"}}}}
               .dump();

    auto contents = package::open_package_dir(volume, dir.path() / "p.img");
    ASSERT_TRUE(contents.ok()) << contents.error().chain();
    ASSERT_EQ(contents->photos.size(), 2u);
    const fs::path database = dir.path() / "session" / "package.db";
    // The folder is created up front. The file name matters as well: the last test shows a path
    // with another name being refused.
    fs::create_directories(database.parent_path());
    auto summary = rebuild_project_from_document(*contents, database);
    ASSERT_TRUE(summary.ok()) << summary.error().chain();
    EXPECT_EQ(summary->assets, 2u);
    EXPECT_EQ(summary->files, 2u);
    // Two faces on the first image and one on the second. The second image has no scene, and faces
    // 1 and 3 share a person, hence one of each below.
    EXPECT_EQ(summary->faces, 3u);
    EXPECT_EQ(summary->scenes, 1u);
    EXPECT_EQ(summary->people, 1u);

    auto conn = db::Connection::open(database.string());
    ASSERT_TRUE(conn.ok());
    using db::testing::integer;
    using db::testing::text;
    EXPECT_EQ(text(*conn, "SELECT name FROM projects"), "Wedding");
    // hex gives upper case without hyphens, so lower and to_simple bring both sides to one form.
    // Sorting by pseudo_index shows that assets keep the order of the document's images.
    EXPECT_EQ(text(*conn,
                   "SELECT group_concat(lower(hex(id)), ',') FROM "
                   "(SELECT id FROM assets ORDER BY pseudo_index)"),
              wid(0x1a, 1).to_simple() + "," + wid(0x1a, 2).to_simple());
    // In SQL, joining with null gives null, so a single unset column would spoil the whole string.
    // The final 01 is tagged 0 and hide 1, the outcome for tag_reject false.
    EXPECT_EQ(text(*conn,
                   "SELECT model || '|' || serial || '|' || lens || '|' || rating || '|' "
                   "|| color || '|' || tagged || hide FROM assets WHERE pseudo_index = 0"),
              "Cam \"Mk\" II|0042|50mm|-1|Red|01");
    EXPECT_EQ(integer(*conn, "SELECT count(*) FROM files WHERE type = 2"), 2);
    EXPECT_EQ(
        text(*conn,
             "SELECT group_concat(lower(hex(id)), ',') FROM "
             "(SELECT id FROM faces ORDER BY id)"),
        wid(0xfa, 1).to_simple() + "," + wid(0xfa, 2).to_simple() + "," + wid(0xfa, 3).to_simple());
    // Faces 1 and 3 have the person, and face 2 has none.
    EXPECT_EQ(integer(*conn, "SELECT count(*) FROM faces WHERE person_id IS NOT NULL"), 2);
    EXPECT_EQ(integer(*conn, "SELECT count(*) FROM eye_assessments"), 3);
    // The enumeration is stored as a number: Potential becomes 2.
    EXPECT_EQ(text(*conn,
                   "SELECT scene_id || '|' || distill_result || '|' || orientation "
                   "FROM scenes"),
              "7|2|portrait");
    EXPECT_EQ(text(*conn, "SELECT name FROM people"), "Ann");
}

// A score that was not finite reads back as NaN, which the database cannot keep in a
// column that must have a value: that face is left out, the rest of the package opens.
TEST(DocumentWriter, RebuildLeavesOutFacesWithValuesThatAreNotNumbers) {
    TempDir dir;
    package::PackageContents contents;
    // Filled in by hand with just the root and the document path, so the rebuild also has to work
    // with no photos listed.
    contents.root = dir.path();
    contents.upload_document = dir.path() / "project.v3.gz";
    Document d = two_image_document();
    // Face 1 gets its bad value in a required field and is lost. Face 2, on the next line, gets
    // one in an optional field and must survive.
    d.images[0].faces[0].face.objness = kWInf;
    d.images[0].faces[1].focus.score = kWNan;  // optional: stored as no score
    ASSERT_TRUE(gzip_ml_upload_metadata(contents.upload_document, d).ok());
    base::log::ScopedCapture capture(base::log::Level::Warn);
    auto r = rebuild_project_from_document(contents, dir.path() / "package.db");
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->faces, 1u);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn, "Leaving out face " + wid(0xfa, 1).to_hyphenated() + " of asset " +
                                    wid(0x1a, 1).to_hyphenated()));
    auto conn = db::Connection::open((dir.path() / "package.db").string());
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(db::testing::text(*conn, "SELECT lower(hex(id)) FROM faces"),
              wid(0xfa, 2).to_simple());
    // The one face that was kept still has its focus record, with null where the NaN was.
    EXPECT_EQ(db::testing::integer(*conn,
                                   "SELECT count(*) FROM focus_assessments WHERE "
                                   "score IS NULL"),
              1);
    // The person of the left-out face still exists, without a face to show.
    EXPECT_EQ(db::testing::integer(*conn,
                                   "SELECT count(*) FROM people WHERE "
                                   "display_face_id IS NULL"),
              1);
}

TEST(DocumentWriter, RebuildRefusesADatabaseThatIsNoPackageDatabase) {
    TempDir dir;
    package::PackageContents contents;
    contents.root = dir.path();
    contents.upload_document = dir.path() / "project.v3.gz";
    ASSERT_TRUE(gzip_ml_upload_metadata(contents.upload_document, two_image_document()).ok());
    // A neighbour in the same folder, which must still be there after the rebuild has turned down
    // the path.
    const fs::path embeddings = dir.path() / "embeddings.db";
    std::ofstream(embeddings) << "the user's embeddings";
    // The tests above pass a path ending in package.db. This one is refused before a database is
    // created, as the last check shows.
    auto r = rebuild_project_from_document(contents, dir.path() / "data.db");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "database path is not a package database");
    EXPECT_TRUE(fs::exists(embeddings));
    EXPECT_FALSE(fs::exists(dir.path() / "data.db"));
}

}  // namespace
}  // namespace tavo::engine::upload
