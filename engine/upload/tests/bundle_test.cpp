/*
 * Builds small upload documents and JPEG photos in a temporary folder, runs the project rebuild
 * over them and checks the resulting SQLite database, the summary and the log. The helpers turn
 * plain structs into JSON, which the fixture gzips to the path in its package contents; a test
 * then runs the rebuild and reads rows back through a connection opened at its first query. That
 * order matters, and the connection must be dropped before a second rebuild in the same test. The
 * last tests cover the clearing of old database files without a rebuild, the retrying part with a
 * scripted remover and recorded pauses, so no real time passes.
 */
#include "engine/upload/bundle.hpp"
#include "engine/upload/tests/gzip_file.hpp"

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "data/face.hpp"
#include "data/metadata.hpp"
#include "data/scene.hpp"
#include "db/pool.hpp"
#include "db/tests/test_support.hpp"
#include "image/util.hpp"

namespace tavo::engine::upload {
namespace {

namespace fs = std::filesystem;
using base::Uuid;
using db::testing::TempDir;
using ::testing::HasSubstr;

// Makes a repeatable id whose first byte is the kind and whose last is `n`, so ids of different
// kinds cannot collide and ids of one kind sort by `n`. `n` is cut to one byte: 1 and 257 give the
// same id, so it has to stay within 0 to 255.
Uuid id_of(int kind, int n) {
    Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(kind);
    b[6] = 0x40;  // a version-4 look, as the producer writes them
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}
Uuid image_id(int n) { return id_of(0x1a, n); }
Uuid face_id(int n) { return id_of(0xfa, n); }
Uuid person_id(int n) { return id_of(0x9e, n); }
const Uuid kProject = id_of(0x70, 1);

// ---- document fixtures

// One face entry with the box given; `person` 0 means none.
data::FaceUploadElement face_entry(int n, int person, std::optional<std::string> name, float xmin,
                                   float xmax, float ymin, float ymax) {
    // The scores are sums of powers of two, such as 0.875 and 0.625, so a float holds them exactly
    // and the trip through JSON adds no rounding.
    data::FaceUploadElement e;
    e.face.id = face_id(n);
    // With `person` 0 the id stays unset, which later shows as a NULL person_id in the faces
    // table.
    if (person != 0) e.face.person_id = person_id(person);
    e.person_name = std::move(name);
    e.face.xmin = xmin;
    e.face.xmax = xmax;
    e.face.ymin = ymin;
    e.face.ymax = ymax;
    e.face.objness = 0.875f;
    e.face.class_ = 0.75f;
    e.face.eye_icon = data::Icon::EyesFullyOpen;
    e.eyes.open_eye = 0.5f;
    e.focus.good = 0.25f;
    // Read back from focus_assessments in the first test, as proof that the assessment's values
    // arrive and not just its row.
    e.focus.user_facing_score = 4;
    e.mouth.open_smile = 0.125f;
    e.head_direction = data::HeadDirection{{}, {}, 1.5f, -2.5f};
    e.looking_down = data::LookingDownAssessment{{}, {}, true};
    data::MainSubjectAssessment main;
    main.main = 0.625f;
    e.subject_significance = main;
    return e;
}

// The scene fields that the tests vary; scene_json fills in the others with fixed values.
struct TestScene {
    std::int32_t scene_id = 1;
    std::optional<std::string> orientation;
};

// One entry of the document's image list. `id` is plain text and not a Uuid, so that a test can
// write an id that does not parse.
struct TestImage {
    std::string id;
    data::Metadata meta;
    std::vector<data::FaceUploadElement> faces;
    std::optional<TestScene> scene;
    bool saliency = false;
};

// The enum members are written through data::to_text, so the JSON follows the names the data layer
// itself uses. Doubled braces are fmt's escape for a single one.
std::string scene_json(const TestScene& s) {
    std::string out = fmt::format(
        R"({{"scene_id":{},"distill_result":"{}","distill_rank":1,"focus_score_calculation":"{}",)"
        R"("focus_score":0.5,"context_type":"{}","image_assessment_score_red":0.25)",
        s.scene_id, data::to_text(data::DistillFilter::Potential),
        data::to_text(data::FocusScoreCalculation::MaximumDefault),
        data::to_text(data::ContextType::PosedGroupShot));
    // An unset orientation leaves the key out instead of writing null; this is the case in which
    // the rebuild turns to the photo.
    if (s.orientation) out += fmt::format(R"(,"orientation":"{}")", *s.orientation);
    return out + "}";
}

// Builds the object by hand around the serializers of the metadata and the faces. Nothing is
// escaped here, so ids and scene texts must not contain quotes or backslashes.
std::string image_json(const TestImage& image) {
    std::string faces;
    for (const auto& f : image.faces) {
        if (!faces.empty()) faces += ",";
        faces += f.to_json_text();
    }
    std::string out =
        fmt::format(R"({{"id":"{}","scene":{},"meta":{},"faces":[{}])", image.id,
                    image.scene ? scene_json(*image.scene) : "null", image.meta.serialize(), faces);
    // Without the flag the whole key is missing, and the sobel, laplacian and gradient columns are
    // expected to be NULL.
    if (image.saliency) {
        out +=
            R"(,"saliency_sharpness":{"sobel_score":1.5,"laplacian_global":2.5,"gradient_coherence":0.5})";
    }
    return out + "}";
}

// The defaults make a valid document with no images. The "doc-" values differ from the "manifest-"
// ones in the fixture, so a check can tell which source won.
struct TestDocument {
    std::string project_id = kProject.to_hyphenated();
    std::string tavo_ai_version = "doc-ai";
    std::string select_version = "doc-select";
    std::string user_id = "doc-user";
    std::vector<TestImage> images;
    std::string extra;  // further root members, e.g. R"("name":"Wedding")"
};

std::string document_json(const TestDocument& d) {
    std::string images;
    for (const auto& i : d.images) {
        if (!images.empty()) images += ",";
        images += image_json(i);
    }
    std::string out = fmt::format(
        R"({{"project_id":"{}","tavo_ai_version":"{}","select_version":"{}","format_version":"3",)"
        R"("user_id":"{}","images":[{}])",
        d.project_id, d.tavo_ai_version, d.select_version, d.user_id, images);
    // Appended as raw JSON members after a comma, so `extra` must be one or more complete members
    // without a leading or trailing comma.
    if (!d.extra.empty()) out += "," + d.extra;
    return out + "}";
}

using testing::gzip;

// A small JPEG whose header claims `width` x `height`: the size is read from the header
// alone, so a big photo need not be encoded.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height) {
    // 16 x 8 pixels of three bytes each make 384 bytes, all 90. The content does not matter, since
    // just the header is changed afterwards.
    image::Rgb8Image pixels{16, 8, std::vector<std::uint8_t>(16 * 8 * 3, 90)};
    auto jpeg = *image::encode_jpeg(std::move(pixels), 80);
    // Walk the marker segments up to the frame header.
    std::size_t i = 2;
    // `i` starts after the two-byte start marker and stands on the 0xFF of a segment. The bound
    // keeps i + 8, the farthest byte touched below, inside the buffer.
    while (i + 8 < jpeg.size() && jpeg[i] == 0xFF) {
        const std::uint8_t marker = jpeg[i + 1];
        // The three frame header markers for baseline, extended and progressive JPEGs. After
        // marker and length come one precision byte, then height and width, each two bytes with
        // the high one first: 6000 x 4000 puts 0F A0 at i + 5 and 17 70 at i + 7.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
        // A segment's length counts its own two bytes but not the two marker bytes, hence the
        // extra 2.
        i += 2 + ((std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3]);
    }
    // Marks the test as failed but still returns, since a function with a return value cannot use
    // the fatal gtest macros. The caller then gets the JPEG with its real size of 16 x 8.
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// Creates missing parent folders first, because an ofstream does not. The stream is a temporary,
// so the file is flushed and closed when the statement ends, before a rebuild reads it; an
// existing file is replaced.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// `tag_reject` has three states, and unset differs from false. Despite the name, true ends up as
// tagged = 1 and hide = 0, and false as the reverse.
data::Metadata meta_with(std::optional<bool> tag_reject, std::optional<std::uint32_t> width = {},
                         std::optional<std::uint32_t> height = {}) {
    data::Metadata m;
    m.tag_reject = tag_reject;
    m.width = width;
    m.height = height;
    return m;
}

// A package folder with its document and photos, and the database to build beside it.
class Rebuild : public ::testing::Test {
  public:  // the failure table's set-ups reach in
    // Sets the paths and the manifest's values; provenance_source stays unset. Neither the
    // document nor a photo exists yet, so a test has to call document() before run_ok(). The
    // database's folder is created here, the photo folder by the first write into it.
    Rebuild() {
        contents.root = dir.path() / "volume";
        contents.image_path = dir.path() / "p.img";
        contents.upload_document = contents.root / "project.v3.gz";
        contents.processed_at = "2026-01-02T03:04:05Z";
        contents.tavo_ai_version = "manifest-ai";
        contents.user_id = "manifest-user";
        database = dir.path() / "db" / "package.db";
        fs::create_directories(database.parent_path());
    }

    // Writes the file and also enters it in contents.photos, which is how the rebuild is told of
    // it. A second call with the same id replaces both.
    void photo(const Uuid& id, const std::vector<std::uint8_t>& jpeg) {
        const fs::path path = contents.root / "photos" / (id.to_hyphenated() + ".jpg");
        write_bytes(path, std::string(jpeg.begin(), jpeg.end()));
        contents.photos[id] = path;
    }
    // May be called again before another run, as the new document overwrites the old one.
    void document(const TestDocument& doc) {
        write_bytes(contents.upload_document, gzip(document_json(doc)));
    }
    base::Result<RebuildSummary> run() { return rebuild_project_from_document(contents, database); }
    // The message after << is evaluated only when the check fails, so error() is not asked of a
    // good result. On failure an empty summary is returned and the test goes on, so its later
    // checks will usually fail too.
    RebuildSummary run_ok() {
        auto r = run();
        EXPECT_TRUE(r.ok()) << r.error().chain();
        return r.ok() ? std::move(r).value() : RebuildSummary{};
    }

    // Reads of the rebuilt database.
    db::Connection& conn() {
        // Opened on first use, so a test must make its first read after the rebuild. The
        // connection is then kept, and a test that rebuilds again resets `opened` first so as not
        // to read through a handle on the replaced file.
        if (!opened) {
            auto c = db::Connection::open(database.string());
            EXPECT_TRUE(c.ok());
            opened = std::move(c).value();
        }
        return *opened;
    }
    std::string text(const std::string& sql) { return db::testing::text(conn(), sql); }
    std::int64_t integer(const std::string& sql) { return db::testing::integer(conn(), sql); }
    // An SQLite blob literal, from the id's hex digits without hyphens. Ids are compared as blobs;
    // a text literal would match no row, since SQLite does not treat text and blob as equal.
    static std::string lit(const Uuid& id) { return "x'" + id.to_simple() + "'"; }

    // Declared first because members are destroyed in reverse order: the folder object outlives
    // the connection to the database inside it. The constructor also needs it before it can build
    // the other paths.
    TempDir dir;
    package::PackageContents contents;
    fs::path database;
    std::optional<db::Connection> opened;
};

// Three images cover the main paths: `a` has a photo but no metadata size, `b` has an id that does
// not parse, and `c` has a metadata size but no photo. The differences between them drive the
// counts and areas checked below.
TEST_F(Rebuild, BuildsProjectPeopleAssetsFilesAndResults) {
    TestDocument d;
    d.extra = R"("name":"Wedding","other":[1,2])";
    TestImage a{image_id(1).to_hyphenated(), meta_with(true), {}, TestScene{3, {}}, true};
    a.meta.capture_time = *base::parse_timestamp("2024-06-01T14:03:22");
    a.meta.model = "Cam";
    a.meta.camera_serial = "S1";
    a.meta.lens = "L";
    a.meta.iso = 200.0f;
    a.meta.rating = 4;
    a.meta.color = "red";
    a.meta.crop = data::Crop{0.125f, 0.25f, 0.75f, 0.875f, 1.5f};
    // Person 1 has no name in this entry; the name comes from the entry in image `c`, so the
    // search must go on past a nameless face.
    a.faces.push_back(face_entry(1, 1, std::nullopt, 0.25f, 0.75f, 0.25f, 0.75f));
    a.faces.push_back(face_entry(2, 0, std::nullopt, 0.f, 0.5f, 0.f, 0.5f));
    // Not a UUID: skipped, but its person (and the name only it carries) still counts.
    TestImage b{"not-a-uuid", meta_with(true), {}, TestScene{}, false};
    b.faces.push_back(face_entry(3, 2, "Bob", 0.f, 1.f, 0.f, 1.f));
    // No photo in the package: sizes come from the metadata.
    TestImage c{image_id(3).to_hyphenated(), meta_with(false, 200, 100), {}, TestScene{3, {}}};
    c.faces.push_back(face_entry(4, 1, "Ann", 0.5f, 1.0f, 0.f, 0.5f));
    d.images = {a, b, c};
    document(d);
    photo(image_id(1), jpeg_claiming(6000, 4000));

    // Must be in place before the run, as it holds the records logged while it exists.
    base::log::ScopedCapture capture(base::log::Level::Info);
    const RebuildSummary s = run_ok();
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        fmt::format("Rebuilding project {} — 3 images in the document, 1 JPEGs on disk",
                    kProject.to_hyphenated())));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        fmt::format("Rebuilt {}: 2 assets (1 without an image), 3 faces, 2 scenes, 2 people",
                    database.string())));
    EXPECT_EQ(s.project_id, kProject);
    EXPECT_EQ(s.database_path, database);
    // An ASSERT, because the next check indexes element 0.
    ASSERT_EQ(s.skipped_images.size(), 1u);
    // The expected text takes its reason from the parser itself, so a new wording there does not
    // break this test.
    EXPECT_EQ(s.skipped_images[0],
              "image 'not-a-uuid': " + Uuid::parse("not-a-uuid").error().message());
    EXPECT_EQ(s.assets, 2u);
    EXPECT_EQ(s.assets_without_image, 1u);
    EXPECT_EQ(s.files, 1u);
    EXPECT_EQ(s.people, 2u);
    // Faces 1, 2 and 4; face 3 belongs to the skipped image. The two scenes are rows, not distinct
    // numbers: `a` and `c` both carry scene_id 3.
    EXPECT_EQ(s.faces, 3u);
    EXPECT_EQ(s.scenes, 2u);

    // The project: its name, the package folder, the finished status and the provenance.
    EXPECT_EQ(text("SELECT name FROM projects"), "Wedding");
    EXPECT_EQ(text("SELECT path FROM projects"), contents.root.string());
    EXPECT_EQ(integer("SELECT status FROM projects WHERE id = " + lit(kProject)), 367);
    // Compared as exact text, so the order of the keys counts as well. The manifest's
    // tavo_ai_version and user_id win over the document's, select_version comes from the document,
    // and the source is "ml_upload" when the manifest gives none.
    EXPECT_EQ(text("SELECT provenance FROM projects"),
              R"({"source":"ml_upload","generated_at":"2026-01-02T03:04:05Z",)"
              R"("tavo_ai_version":"manifest-ai","select_version":"doc-select",)"
              R"("user_id":"manifest-user"})");

    // People in id order, named from the first entry that names them.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM people"), 2);
    EXPECT_EQ(text("SELECT name FROM people WHERE id = " + lit(person_id(1))), "Ann");
    EXPECT_EQ(text("SELECT name FROM people WHERE id = " + lit(person_id(2))), "Bob");

    // Assets keep their position in the document; the skipped one's is not reused.
    const std::string a_row = " FROM assets WHERE id = " + lit(image_id(1));
    const std::string c_row = " FROM assets WHERE id = " + lit(image_id(3));
    // Positions count from 0 over all entries of the document, so `c` stays at 2 although `b`, at
    // 1, has no row.
    EXPECT_EQ(integer("SELECT pseudo_index" + a_row), 0);
    EXPECT_EQ(integer("SELECT pseudo_index" + c_row), 2);
    EXPECT_EQ(integer("SELECT status" + a_row), 7);
    // The asset's path is the photo's path without its extension, while the files row below has
    // the full name with ".jpg".
    EXPECT_EQ(text("SELECT path" + a_row),
              (contents.root / "photos" / image_id(1).to_hyphenated()).string());
    EXPECT_EQ(text("SELECT path" + c_row), "");
    // In SQL, joining with || gives NULL as soon as one part is NULL, so this single check also
    // proves that all five columns are filled.
    EXPECT_EQ(text("SELECT model || serial || lens || rating || color" + a_row), "CamS1L4red");
    EXPECT_EQ(text("SELECT capture_time IS NOT NULL" + a_row), "1");
    EXPECT_EQ(text("SELECT iso || '/' || crop_left || '/' || crop_angle" + a_row),
              "200.0/0.125/1.5");
    EXPECT_EQ(
        text("SELECT sobel_score || '/' || laplacian_global || '/' || gradient_coherence" + a_row),
        "1.5/2.5/0.5");
    EXPECT_EQ(text("SELECT sobel_score IS NULL AND crop_left IS NULL" + c_row), "1");
    EXPECT_EQ(text("SELECT tagged || '/' || hide" + a_row), "1/0");
    EXPECT_EQ(text("SELECT tagged || '/' || hide" + c_row), "0/1");

    // One file row, for the photo that is there.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM files"), 1);
    EXPECT_EQ(text("SELECT path FROM files WHERE asset_id = " + lit(image_id(1))),
              contents.photos[image_id(1)].string());
    EXPECT_EQ(integer("SELECT type FROM files"), 2);
    EXPECT_EQ(text("SELECT modified IS NOT NULL AND hash IS NULL AND style_id IS NULL FROM files"),
              "1");

    // Faces with their pixel areas: the photo's own size when it could be read, else the
    // metadata's.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM faces"), 3);
    // Box edges are fractions of the image, so the area is width x height x pixels. Faces 1 and 2
    // cover 0.5 x 0.5 of 6000 x 4000, which is 6000000; face 4 covers 0.5 x 0.5 of the metadata's
    // 200 x 100, which is 5000.
    EXPECT_EQ(integer("SELECT area_px FROM faces WHERE id = " + lit(face_id(1))), 6000000);
    EXPECT_EQ(integer("SELECT area_px FROM faces WHERE id = " + lit(face_id(2))), 6000000);
    EXPECT_EQ(integer("SELECT area_px FROM faces WHERE id = " + lit(face_id(4))), 5000);
    EXPECT_EQ(text("SELECT person_id IS NULL FROM faces WHERE id = " + lit(face_id(2))), "1");
    EXPECT_EQ(
        text("SELECT asset_id = " + lit(image_id(3)) + " FROM faces WHERE id = " + lit(face_id(4))),
        "1");
    // The face of the skipped image is not stored, though the person it names is.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM faces WHERE id = " + lit(face_id(3))), 0);
    // Each face's assessments, under ids of their own.
    for (const char* table :
         {"eye_assessments", "focus_assessments", "mouth_assessments", "head_directions",
          "looking_down_assessments", "main_subject_assessments"}) {
        SCOPED_TRACE(table);
        // Counting distinct face ids shows that all three faces have a row in the table, which a
        // plain row count would not if one face had several.
        EXPECT_EQ(integer(fmt::format("SELECT COUNT(DISTINCT face_id) FROM {}", table)), 3);
    }
    EXPECT_EQ(integer("SELECT COUNT(DISTINCT id) FROM eye_assessments"), 3);
    EXPECT_EQ(integer("SELECT user_facing_score FROM focus_assessments WHERE face_id = " +
                      lit(face_id(4))),
              4);

    // Scenes: the orientation from the photo's size, none without a photo.
    EXPECT_EQ(text("SELECT orientation FROM scenes WHERE asset_id = " + lit(image_id(1))),
              "landscape");
    // The metadata's 200 x 100 would give landscape, yet the column stays NULL: the fallback to
    // the metadata that the areas use does not apply here.
    EXPECT_EQ(text("SELECT orientation IS NULL FROM scenes WHERE asset_id = " + lit(image_id(3))),
              "1");
    EXPECT_EQ(text("SELECT scene_id || '/' || distill_result || '/' || context_type FROM scenes "
                   "WHERE asset_id = " +
                   lit(image_id(1))),
              "3/2/1");

    // Display faces: Ann's larger face (by the metadata's size) is the only one stored; Bob's
    // only face was in the skipped image.
    EXPECT_EQ(text("SELECT display_face_id = " + lit(face_id(1)) +
                   " FROM people WHERE id = " + lit(person_id(1))),
              "0");
    EXPECT_EQ(text("SELECT display_face_id = " + lit(face_id(4)) +
                   " FROM people WHERE id = " + lit(person_id(1))),
              "1");
    EXPECT_EQ(text("SELECT display_face_id IS NULL FROM people WHERE id = " + lit(person_id(2))),
              "1");
}

// The JPEG with `app_bytes` of application segments between its start and its header,
// as large embedded previews and colour profiles put them, and `tail_bytes` after its end.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> jpeg, std::size_t app_bytes,
                                 std::size_t tail_bytes) {
    std::vector<std::uint8_t> segments;
    // Adds whole segments until the wanted size is reached, so the result can be larger. Each
    // takes 65537 bytes: two marker bytes and the 65535 that its length field states. For 400 *
    // 1024 bytes that makes 7 segments, 458759 bytes; for 0 it makes none.
    while (segments.size() < app_bytes) {
        const std::size_t length = 65535;  // the largest segment, its length field included
        segments.insert(segments.end(), {0xFF, 0xEF, 0xFF, 0xFF});
        // The length field counts itself, so 65533 bytes of filler remain after the four bytes
        // above.
        segments.insert(segments.end(), length - 2, 0x00);
    }
    // Goes in right after the two-byte start marker, since a JPEG has to begin with that marker.
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
    jpeg.insert(jpeg.end(), tail_bytes, 0x00);
    return jpeg;
}

// One image per case, all in a single document and one rebuild. A scene's own orientation wins,
// otherwise the photo's size decides, and a square photo counts as landscape.
TEST_F(Rebuild, SceneOrientationComesFromThePhotoWhenTheSceneHasNone) {
    struct Case {
        std::optional<std::pair<std::uint16_t, std::uint16_t>> jpeg;  // none: no photo
        bool garbage = false;                                         // a photo that is no JPEG
        std::optional<std::string> given;
        std::optional<std::string> expected;
        std::size_t app_bytes = 0;  // segments pushing the header back
        // Zero bytes after the image's end, to make the file large without moving its header.
        std::size_t tail_bytes = 0;
    };
    const std::vector<Case> cases{
        {{{6000, 4000}}, false, {}, "landscape"},
        {{{4000, 6000}}, false, {}, "portrait"},
        {{{4000, 4000}}, false, {}, "landscape"},
        {{{6000, 4000}}, false, "portrait", "portrait"},
        {{}, false, {}, {}},
        {{}, true, {}, {}},
        // A large photo's header is read from its first bytes; one pushed far back is still
        // found.
        {{{4000, 6000}}, false, {}, "portrait", 0, 1024 * 1024},
        {{{4000, 6000}}, false, {}, "portrait", 400 * 1024, 1024 * 1024},
    };
    TestDocument d;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Case `i` gets image number i + 1, and the reads below rely on the same rule.
        const Uuid id = image_id(static_cast<int>(i) + 1);
        // The metadata's size never decides the orientation.
        d.images.push_back(
            {id.to_hyphenated(), meta_with(true, 10, 5000), {}, TestScene{1, cases[i].given}});
        if (cases[i].jpeg) {
            photo(id, padded(jpeg_claiming(cases[i].jpeg->first, cases[i].jpeg->second),
                             cases[i].app_bytes, cases[i].tail_bytes));
        }
        if (cases[i].garbage) photo(id, {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'});
    }
    document(d);
    base::log::ScopedCapture capture(base::log::Level::Warn);
    run_ok();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string sql = "SELECT orientation FROM scenes WHERE asset_id = " +
                                lit(image_id(static_cast<int>(i) + 1));
        if (cases[i].expected) {
            EXPECT_EQ(text(sql), *cases[i].expected);
        } else {
            // Keeps the table and the condition of `sql` but asks for IS NULL instead, because a
            // NULL needs a test of its own rather than a comparison with text.
            EXPECT_EQ(text("SELECT orientation IS NULL" + sql.substr(sql.find(" FROM"))), "1");
        }
    }
    // The unreadable photo is a warning, not a failure.
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("Failed to read the size of {}: ", image_id(6).to_hyphenated())));
}

TEST_F(Rebuild, TagRejectSetsTaggedAndHideOrLeavesBothEmpty) {
    // 450 photos the upload says nothing about (more than two runs of the clearing), and
    // one picked and one rejected.
    TestDocument d;
    d.images.push_back({image_id(1).to_hyphenated(), meta_with(true), {}, {}});
    d.images.push_back({image_id(2).to_hyphenated(), meta_with(false), {}, {}});
    for (int n = 0; n < 450; ++n) {
        // The ids are built here because id_of has one byte for the number and 450 do not fit. Two
        // bytes hold them: 449 becomes 01 C1. The first byte differs from that of image_id, so
        // there is no clash with the two images above.
        Uuid::Bytes b{};
        b[0] = 0x5a;
        b[14] = static_cast<std::uint8_t>(n >> 8);
        b[15] = static_cast<std::uint8_t>(n);
        d.images.push_back({Uuid(b).to_hyphenated(), meta_with(std::nullopt), {}, {}});
    }
    document(d);
    const RebuildSummary s = run_ok();
    EXPECT_EQ(s.assets, 452u);
    EXPECT_EQ(s.assets_without_image, 452u);
    EXPECT_EQ(s.files, 0u);
    EXPECT_EQ(text("SELECT tagged || '/' || hide FROM assets WHERE id = " + lit(image_id(1))),
              "1/0");
    EXPECT_EQ(text("SELECT tagged || '/' || hide FROM assets WHERE id = " + lit(image_id(2))),
              "0/1");
    // Unset has to be NULL in both columns, not 0, so that "nothing said" stays distinct from a
    // decision.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM assets WHERE tagged IS NULL AND hide IS NULL"), 450);
    // 452 images counted from 0 end at 451.
    EXPECT_EQ(integer("SELECT MAX(pseudo_index) FROM assets"), 451);
}

TEST_F(Rebuild, DisplayFaceIsTheLargestByMetadataSizeAndTheFirstOnATie) {
    TestDocument d;
    // Person 1: equal areas in two images, the first stays. Person 2: an inverted box (area
    // 0) before a real one. Person 3: no metadata size anywhere, so every area is 0 and the
    // first entry stays, whatever the photo's size.
    TestImage one{image_id(1).to_hyphenated(), meta_with(true, 100, 100), {}, {}};
    // 0.5 x 0.5 of 100 x 100 is 2500, the same as face 3 gets from 50 x 200 in the second image. A
    // comparison that let equal areas replace the choice would end with face 3.
    one.faces.push_back(face_entry(1, 1, {}, 0.f, 0.5f, 0.f, 0.5f));
    // xmin is greater than xmax, so the box counts as 0. Face 4, with 0.1 x 0.1 of 10000 = 100,
    // must take its place although it comes later.
    one.faces.push_back(face_entry(2, 2, {}, 0.75f, 0.25f, 0.f, 0.5f));
    TestImage two{image_id(2).to_hyphenated(), meta_with(true, 50, 200), {}, {}};
    two.faces.push_back(face_entry(3, 1, {}, 0.f, 0.5f, 0.f, 0.5f));
    two.faces.push_back(face_entry(4, 2, {}, 0.f, 0.1f, 0.f, 0.1f));
    // 0.25 x 0.25 of 10000 is 625: a smaller face after the largest must not displace it.
    two.faces.push_back(face_entry(5, 1, {}, 0.f, 0.25f, 0.f, 0.25f));
    TestImage three{image_id(3).to_hyphenated(), meta_with(true), {}, {}};
    three.faces.push_back(face_entry(6, 3, {}, 0.f, 0.1f, 0.f, 0.1f));
    three.faces.push_back(face_entry(7, 3, {}, 0.f, 1.f, 0.f, 1.f));
    d.images = {one, two, three};
    document(d);
    // Gives the third image a real size. If that counted for the choice, face 7 with 1000000 would
    // beat face 6 with 10000; the test expects face 6.
    photo(image_id(3), jpeg_claiming(1000, 1000));
    run_ok();

    auto display = [&](int person) {
        return text("SELECT hex(display_face_id) FROM people WHERE id = " + lit(person_id(person)));
    };
    // SQLite's hex() writes capital letters, so the id's digits are raised to match. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    auto hex = [](const Uuid& id) {
        std::string s = id.to_simple();
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    EXPECT_EQ(display(1), hex(face_id(1)));
    EXPECT_EQ(display(2), hex(face_id(4)));
    EXPECT_EQ(display(3), hex(face_id(6)));
    // Stored areas: the inverted box has none; with the photo's size the third image's
    // faces do have areas.
    EXPECT_EQ(integer("SELECT area_px FROM faces WHERE id = " + lit(face_id(2))), 0);
    EXPECT_EQ(integer("SELECT area_px FROM faces WHERE id = " + lit(face_id(7))), 1000000);
    EXPECT_EQ(integer("SELECT area_px FROM faces WHERE id = " + lit(face_id(4))), 100);
}

// All cases rebuild into the same database path. They check that a name which is not a string,
// such as 7, gives way to the project id, and that the manifest's user and version come before the
// document's, which fill in when the manifest has none.
TEST_F(Rebuild, NameAndProvenanceFallBacks) {
    struct Case {
        std::string extra;
        std::optional<std::string> source;
        std::optional<std::string> manifest_user;
        std::optional<std::string> manifest_ai;
        std::string document_user;
        std::string name;
        std::string provenance;
    };
    const std::vector<Case> cases{
        {R"("name":7)",
         {},
         {},
         {},
         "",
         kProject.to_hyphenated(),
         R"({"source":"ml_upload","generated_at":"t","tavo_ai_version":"doc-ai","select_version":"doc-select"})"},
        {"",
         "archive",
         {},
         "m-ai",
         "doc-user",
         kProject.to_hyphenated(),
         R"({"source":"archive","generated_at":"t","tavo_ai_version":"m-ai","select_version":"doc-select","user_id":"doc-user"})"},
        {R"("name":"")",
         {},
         "m-user",
         {},
         "doc-user",
         "",
         R"({"source":"ml_upload","generated_at":"t","tavo_ai_version":"doc-ai","select_version":"doc-select","user_id":"m-user"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provenance);
        // Closes the connection of the previous case, so that the reads below open the newly built
        // file.
        opened.reset();
        TestDocument d;
        d.extra = c.extra;
        d.user_id = c.document_user;
        document(d);
        contents.processed_at = "t";
        contents.provenance_source = c.source;
        contents.user_id = c.manifest_user;
        contents.tavo_ai_version = c.manifest_ai;
        run_ok();
        EXPECT_EQ(text("SELECT name FROM projects"), c.name);
        EXPECT_EQ(text("SELECT provenance FROM projects"), c.provenance);
        EXPECT_EQ(integer("SELECT COUNT(*) FROM projects"), 1) << "each rebuild starts afresh";
    }
}

// Checks the outermost message of each failure, which names the step, and separately that the
// underlying error is kept beneath it.
TEST_F(Rebuild, FailuresNameTheirStep) {
    struct Case {
        const char* name;
        // Changes the fixture just before the run. An empty function leaves it without a document,
        // which is itself the first case.
        std::function<void(Rebuild&)> setup;
        std::string message;
    };
    const std::string doc = contents.upload_document.string();
    const std::vector<Case> cases{
        {"no document", [](Rebuild&) {}, "Failed to open '" + doc + "'"},
        {"not gzip",
         [](Rebuild& t) { write_bytes(t.contents.upload_document, "{\"project_id\":1}"); },
         "Failed to parse '" + doc + "'"},
        {"bad document",
         [](Rebuild& t) { write_bytes(t.contents.upload_document, gzip(R"({"project_id":"x"})")); },
         "Failed to parse '" + doc + "'"},
        {"project id",
         [](Rebuild& t) {
             TestDocument d;
             d.project_id = "project-1";
             t.document(d);
         },
         "Document project_id is not a uuid"},
        {"no parent",
         [](Rebuild& t) {
             t.document(TestDocument{});
             t.database = "/";
         },
         "database path has no parent directory"},
        {"same face twice",
         [](Rebuild& t) {
             // Both images have ids of their own but share face 1. The first is saved, the second
             // meets the existing face id, so the message must name image 2.
             TestDocument d;
             d.images.push_back({image_id(1).to_hyphenated(), meta_with(true), {}, {}});
             d.images.push_back({image_id(2).to_hyphenated(), meta_with(true), {}, {}});
             d.images[0].faces.push_back(face_entry(1, 0, {}, 0.f, 1.f, 0.f, 1.f));
             d.images[1].faces.push_back(face_entry(1, 0, {}, 0.f, 1.f, 0.f, 1.f));
             t.document(d);
         },
         "Failed to save results for asset " + image_id(2).to_hyphenated()},
        {"same image twice",
         [](Rebuild& t) {
             // Here the asset id itself repeats, so the failure comes earlier, at the insertion of
             // the assets, and its message names no single one.
             TestDocument d;
             d.images.push_back({image_id(1).to_hyphenated(), meta_with(true), {}, {}});
             d.images.push_back({image_id(1).to_hyphenated(), meta_with(true), {}, {}});
             t.document(d);
         },
         "Failed to insert assets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the case before may have changed, the document and the database path, so
        // that a case does not depend on its place in the table.
        fs::remove(contents.upload_document);
        database = dir.path() / "db" / "package.db";
        c.setup(*this);
        auto r = run();
        // Has to be fatal, as error() below is valid only on a failed result.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message) << r.error().chain();
        // The check of the path is exempt: no underlying error is demanded for it.
        if (c.message != "database path has no parent directory") {
            EXPECT_NE(r.error().cause(), nullptr) << "the cause is kept";
        }
    }
}

TEST_F(Rebuild, StaleFilesOfAnEarlierAttachmentAreReplaced) {
    // Fills all nine paths with text that is no SQLite database, so a leftover main file could not
    // simply be opened and reused.
    for (const fs::path& p : stale_database_files(database)) write_bytes(p, "stale");
    TestDocument d;
    d.images.push_back({image_id(1).to_hyphenated(), meta_with(true), {}, {}});
    document(d);
    run_ok();
    EXPECT_EQ(integer("SELECT COUNT(*) FROM assets"), 1);
    // The row count above speaks for the main file alone; this shows that a neighbouring file was
    // cleared too.
    EXPECT_FALSE(fs::exists(dir.path() / "db" / "package.bakv2.db-wal"));

    // The adapter the package layer uses gives the project id.
    opened.reset();
    // Runs over the real database left by the first rebuild. One asset afterwards, not a duplicate
    // error or two rows, shows that the old content was replaced.
    auto id = rebuild_project()(contents, database);
    ASSERT_TRUE(id.ok()) << id.error().chain();
    EXPECT_EQ(*id, kProject);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM assets"), 1);
}

// ElementsAre checks the order as well as the names: each database is followed by its -wal and
// -shm files. The backup's name is made by putting ".bakv2" before the extension, and
// embeddings.db lies in the same folder.
TEST(StaleDatabaseFiles, NinePathsInRemovalOrder) {
    const auto paths = stale_database_files("/d/package.db");
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    EXPECT_THAT(texts,
                ::testing::ElementsAre("/d/package.db", "/d/package.db-wal", "/d/package.db-shm",
                                       "/d/package.bakv2.db", "/d/package.bakv2.db-wal",
                                       "/d/package.bakv2.db-shm", "/d/embeddings.db",
                                       "/d/embeddings.db-wal", "/d/embeddings.db-shm"));
}

// A remover that fails `failures` times with `error`, then removes for real.
struct ScriptedRemover {
    explicit ScriptedRemover(int failures_, std::errc error_ = std::errc::device_or_resource_busy)
        : failures(failures_), error(error_) {}
    int failures;
    std::errc error;
    int attempts = 0;
    std::vector<std::chrono::milliseconds> sleeps;

    // Both functions hold a pointer to this object, so it must stay in place and outlive the
    // returned remover. `attempts` counts calls over all paths together, not per file.
    FileRemover remover() {
        return FileRemover{[this](const fs::path& p) -> std::error_code {
                               ++attempts;
                               if (attempts <= failures) return std::make_error_code(error);
                               std::error_code ec;
                               fs::remove(p, ec);
                               // The pause is recorded and not slept, so the tests can check its
                               // length and number without waiting.
                               return ec;
                           },
                           [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
    }
};

TEST(RemoveStaleFiles, RetriesALockedFileAndGivesUpAfterTheLastAttempt) {
    TempDir dir;
    const fs::path wal = dir.path() / "package.db-wal";
    const fs::path folder = dir.path() / "package.db-shm";
    // Only the -wal path will be a regular file: package.db is never created and the -shm path
    // becomes a directory. The attempt counts below therefore belong to the -wal file alone.
    const std::vector<fs::path> paths{dir.path() / "package.db", wal, folder};
    const std::string locked = fmt::format(
        "'{}' is locked (Device or resource busy); waiting for the handle to be released",
        wal.string());

    {
        // Held for 30 attempts (about 3 seconds): one warning, then removed.
        write_bytes(wal, "x");
        fs::create_directories(folder);
        ScriptedRemover script(30);
        base::log::ScopedCapture capture(base::log::Level::Warn);
        auto r = remove_stale_files(paths, script.remover());
        ASSERT_TRUE(r.ok()) << r.error().chain();
        EXPECT_FALSE(fs::exists(wal));
        EXPECT_TRUE(fs::is_directory(folder)) << "directories are left alone";
        // 30 failures and the one that succeeds. A call for the missing file or for the directory
        // would raise the count.
        EXPECT_EQ(script.attempts, 31);
        EXPECT_EQ(script.sleeps.size(), 30u);
        EXPECT_EQ(script.sleeps.front(), std::chrono::milliseconds(100));
        // The 30 failed attempts give a single warning, not one for each retry.
        EXPECT_EQ(capture->count(base::log::Level::Warn), 1u);
        EXPECT_TRUE(capture->contains(base::log::Level::Warn, locked));
    }
    {
        // Held for good: 100 attempts, 99 pauses, then the error over the last cause.
        write_bytes(wal, "x");
        // Far more failures than the limit of attempts, so the real removal is not reached and the
        // file is still there at the end.
        ScriptedRemover script(1000);
        base::log::ScopedCapture capture(base::log::Level::Warn);
        auto r = remove_stale_files(paths, script.remover());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), fmt::format("Failed to remove '{}'", wal.string()));
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), "Device or resource busy");
        EXPECT_EQ(script.attempts, 100);
        // One fewer than the attempts, since there is no pause after the last one.
        EXPECT_EQ(script.sleeps.size(), 99u);
        EXPECT_EQ(capture->count(base::log::Level::Warn), 1u);
        EXPECT_TRUE(fs::exists(wal));
    }
    {
        // Gone by the time it is removed: fine, and no warning.
        ScriptedRemover script(1, std::errc::no_such_file_or_directory);
        base::log::ScopedCapture capture(base::log::Level::Warn);
        ASSERT_TRUE(remove_stale_files(paths, script.remover()).ok());
        EXPECT_EQ(script.attempts, 1);
        EXPECT_TRUE(script.sleeps.empty());
        EXPECT_EQ(capture->count(base::log::Level::Warn), 0u);
    }
}

}  // namespace
}  // namespace tavo::engine::upload
