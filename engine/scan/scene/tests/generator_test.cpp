// The scan's scene state: the positions the photos start with, the capture order its
// records are held in, and how a record of a photo replaces the one before.

#include "engine/scan/scene/generator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/scan/scene/accumulator.hpp"

namespace tavo::engine::scan::scene::generator_test {
namespace {

using namespace std::chrono_literals;

// `high` fills byte 0 and `n` byte 15, so ids compare by `high` first: uid(200, 0) sorts before
// uid(1, 1). Both are cut to eight bits, so an `n` of 256 would give the same id as 0.
base::Uuid uid(int n, int high = 0) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(high);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// A record with only what places it; the rest stays empty.
struct Record {
    // The field order matters: the tests fill records by position, with {} standing for a value
    // that is absent. The two times share a type, as do serial and orientation, so swapping either
    // pair would still compile and quietly change what the cases test.
    base::Uuid id;
    std::string path;
    std::optional<std::int64_t> capture = std::nullopt;
    std::optional<std::int64_t> secondary = std::nullopt;
    std::optional<std::string> serial = std::nullopt;
    std::optional<std::string> orientation = std::nullopt;

    [[nodiscard]] SceneAssetData data() const {
        SceneAssetData d;
        d.asset_id = id;
        d.path = path;
        // The name is derived from the path, so a case that sets only a path also sets the file
        // name its key compares.
        d.file_name = scene_file_name(path);
        d.capture_time_ms = capture;
        d.secondary_capture_time_ms = secondary;
        d.camera_serial = serial;
        d.orientation = orientation;
        d.scene_meta.asset_id = id;
        return d;
    }
};

SceneGenerator empty_generator() {
    return SceneGenerator::create({}, feature_flags::ScenesPlusPlusSettings{}, {});
}

// Natural order reads a run of digits as a number, so IMG2 comes before IMG10. Ordinals are
// positions in the sorted list, not a count of distinct ids.
TEST(SceneGenerator, StartsWithThePhotosInNaturalPathOrderAndTheScansValues) {
    const std::vector<std::pair<base::Uuid, std::string>> assets = {
        {uid(1), "/shoot/IMG10.jpg"},  {uid(2), "/shoot/IMG2.jpg"},
        {uid(3), "/shoot/IMG 3.jpg"},                                 // white space ignored: IMG3
        {uid(4), "/shoot/IMG1.jpg"},   {uid(5), "/shoot/IMG 2.jpg"},  // equal to IMG2: after it
        {uid(6), "/shoot/IMG100.jpg"}, {uid(1), "/shoot/IMG9.jpg"},   // a repeated id
    };
    feature_flags::ScenesPlusPlusSettings settings;
    settings.temporal_window_size = 4;
    settings.partition_time_gap_seconds = 12.5F;
    settings.similarity_threshold = 0.7F;
    settings.enable_face_refinement = false;
    const auto generator = SceneGenerator::create(assets, settings, {true, -1.5F});

    // Natural order: IMG1 (4), IMG2 (2), IMG 2 (5), IMG 3 (3), IMG9 (1), IMG10 (1), IMG100 (6).
    // Id 1 sits at both IMG9 and IMG10 and keeps the later position.
    const std::unordered_map<base::Uuid, std::size_t> expected = {
        {uid(4), 0}, {uid(2), 1}, {uid(5), 2}, {uid(3), 3}, {uid(1), 5}, {uid(6), 6}};
    // Seven entries give six ordinals: the repeated id first takes 4 for IMG9, then 5 for IMG10
    // overwrites it. No photo is left with 4, so callers can't take the ordinals to be without
    // gaps.
    EXPECT_EQ(generator.asset_ordinal(), expected);

    EXPECT_TRUE(generator.learn2rank_enabled());
    EXPECT_EQ(generator.primary_subject_midblink_penalty(), -1.5F);
    const auto& p = generator.params();
    EXPECT_EQ(p.temporal_window_size, 4u);
    EXPECT_EQ(p.partition_time_gap_seconds, 12.5F);
    EXPECT_EQ(p.similarity_threshold, 0.7F);
    EXPECT_FALSE(p.enable_face_refinement);
    // The fixed values, in the generator's order.
    EXPECT_EQ(p.refinement_window_size, 5u);
    EXPECT_EQ(p.group_min_faces, 3u);
    // One vector comparison covers all these floats, so both lists must stay in the same order.
    // Exact equality holds because the values are stored constants and not results of arithmetic.
    const std::vector<float> factors = {
        p.unread_factor,           p.refinement_similarity_threshold,
        p.group_shot_fraction,     p.frontal_max_abs_yaw,
        p.frontal_min_pitch,       p.frontal_max_pitch,
        p.neighbour_fraction_min,  p.neighbour_width_factor,
        p.neighbour_height_factor, p.max_face_overlap_iou,
        p.frontal_fraction_min};
    EXPECT_EQ(factors, (std::vector<float>{0.9F, 0.92F, 0.3F, 20.0F, -15.0F, 25.0F, 0.5F, 4.0F,
                                           2.0F, 0.3F, 0.5F}));
    EXPECT_EQ(p.unread_byte, 0);

    EXPECT_TRUE(generator.records().empty());
    EXPECT_TRUE(generator.scene_meta_by_asset().empty());
    EXPECT_TRUE(generator.order_keys().empty());
    EXPECT_TRUE(generator.memberships().empty());
    EXPECT_TRUE(generator.rows().empty());
    EXPECT_EQ(generator.next_scene_id(), 0);

    // Default settings this time, which pins the defaults themselves: a window of 2, a 30 s gap, a
    // threshold of 0.81 and face refinement on. Changing one of them has to be matched here.
    const auto off = SceneGenerator::create(assets, {}, {false, -3.0F});
    EXPECT_FALSE(off.learn2rank_enabled());
    EXPECT_EQ(off.params().temporal_window_size, 2u);
    EXPECT_EQ(off.params().partition_time_gap_seconds, 30.0F);
    EXPECT_EQ(off.params().similarity_threshold, 0.81F);
    EXPECT_TRUE(off.params().enable_face_refinement);
}

TEST(SceneGenerator, TheAccumulatorsSortTheirByteOrderedPhotosAgain) {
    AccumulatorCommon common = build_accumulator_common(
        {{uid(1), "/s/IMG10.jpg"}, {uid(2), "/s/IMG9.jpg"}}, {}, {true, -2.0F});
    // As bytes, '1' is less than '9', so IMG10 comes before IMG9 and photo 1 has ordinal 0. The
    // generator built from this sorts again by number, which swaps the two ordinals.
    EXPECT_EQ(common.ordinal.at(uid(1)), 0u);  // byte order
    const SceneGenerator generator = build_scene_generator(common);
    EXPECT_EQ(generator.asset_ordinal().at(uid(2)), 0u);
    EXPECT_EQ(generator.asset_ordinal().at(uid(1)), 1u);
    EXPECT_EQ(generator.primary_subject_midblink_penalty(), -2.0F);

    // Dodid++26 refines by faces whatever the Reroze++ value says.
    feature_flags::ScenesPlusPlusSettings no_refinement;
    no_refinement.enable_face_refinement = false;
    // The setting has to be in `common` before either accumulator is built, since both build their
    // generator's values from it. Only the Reroze++ one then follows it.
    common.reroze = no_refinement;
    ScenePlusPlus26Accumulator dodid(scene_plus_plus_26_parameters({}), common, nullptr, uid(9),
                                     true, true, nullptr);
    EXPECT_TRUE(dodid.generator().params().enable_face_refinement);
    ScenesPlusPlusAccumulator reroze(common, nullptr, uid(9), true, nullptr);
    EXPECT_FALSE(reroze.generator().params().enable_face_refinement);
}

TEST(SceneSequenceNumber, ParsesFourDecimalDigits) {
    EXPECT_EQ(*parse_sequence_number("0042"), 42u);
    EXPECT_EQ(*parse_sequence_number("9999"), 9999u);
    EXPECT_EQ(*parse_sequence_number("0000"), 0u);
    // The length is checked before the digits, so text that isn't four characters long gets this
    // message whatever it contains.
    for (const char* text : {"", "123", "12345"}) {
        auto n = parse_sequence_number(text);
        ASSERT_FALSE(n.ok()) << text;
        EXPECT_EQ(n.error().message(), "Invalid sequence number");
    }
    // Each of these is four characters long and passes the length check. A signed or
    // space-skipping integer parser would accept "+123", " 123" and "-001", so every character has
    // to be a digit.
    for (const char* text : {"12a4", "+123", " 123", "-001"}) {
        auto n = parse_sequence_number(text);
        ASSERT_FALSE(n.ok()) << text;
        EXPECT_EQ(n.error().message(), "Failed to parse sequence number");
    }
}

// Times and sequence numbers share one numeric scale: IMG_0500 counts as 500 and precedes a
// capture time of 1000. A record with neither goes by its path, after all the numbered ones. The
// path is compared by component: "a" precedes "a-b", although as plain bytes '-' would sort before
// '/'.
TEST(SceneOrderKey, ComparesCameraOrientationPlaceFileNameAndId) {
    struct Case {
        const char* name;
        // Apart from the two cases about ids, `first` has the larger id, 9 against 1. A key that
        // skipped the field under test and fell through to the id would therefore give the
        // opposite order and fail.
        Record first;
        Record second;
    };
    // Each case: `first` sorts strictly before `second`.
    const std::vector<Case> cases = {
        {"no serial before a serial", {uid(9), "/s/b.jpg", 1}, {uid(1), "/s/a.jpg", 1, {}, "A"}},
        {"serials byte by byte",
         {uid(9), "/s/b.jpg", 9, {}, "A1"},
         {uid(1), "/s/a.jpg", 1, {}, "B"}},
        {"a serial before its extension",
         {uid(9), "/s/b.jpg", 9, {}, "A"},
         {uid(1), "/s/a.jpg", 1, {}, "AB"}},
        {"serials before orientation",
         {uid(9), "/s/b.jpg", 9, {}, "A", "portrait"},
         {uid(1), "/s/a.jpg", 1, {}, "B", "landscape"}},
        {"no orientation first",
         {uid(9), "/s/b.jpg", 9},
         {uid(1), "/s/a.jpg", 1, {}, {}, "landscape"}},
        {"landscape before portrait",
         {uid(9), "/s/b.jpg", 9, {}, {}, "landscape"},
         {uid(1), "/s/a.jpg", 1, {}, {}, "portrait"}},
        {"earlier capture time", {uid(9), "/s/b.jpg", 1000}, {uid(1), "/s/a.jpg", 2000}},
        {"the capture time wins over the secondary",
         {uid(9), "/s/b.jpg", 1500, 3000},
         {uid(1), "/s/a.jpg", 2000, 1}},
        {"the secondary time without a capture time",
         {uid(9), "/s/b.jpg", {}, 1000},
         {uid(1), "/s/a.jpg", {}, 2000}},
        {"negative times before positive", {uid(9), "/s/b.jpg", -5}, {uid(1), "/s/a.jpg", 5}},
        {"sequence numbers by value", {uid(9), "/s/IMG_0009.CR3"}, {uid(1), "/s/IMG_0010.CR3"}},
        {"a sequence number against a time, as numbers",
         {uid(9), "/s/IMG_0500.CR3"},
         {uid(1), "/s/a.jpg", 1000}},
        {"a time against a sequence number", {uid(9), "/s/b.jpg", 3}, {uid(1), "/s/IMG_0004.CR3"}},
        {"a number before a path", {uid(9), "/s/z/IMG_9999.CR3"}, {uid(1), "/s/a.jpg"}},
        {"a time before a path", {uid(9), "/z.jpg", 99999}, {uid(1), "/a.jpg"}},
        {"no extension: a path", {uid(9), "/s/IMG_0001.CR3"}, {uid(1), "/s/IMG_0000"}},
        {"digits that do not parse: a path",
         {uid(9), "/s/IMG_0001.CR3"},
         {uid(1), "/s/IMG_00A1.CR3"}},
        {"a stem of another length: a path",
         {uid(9), "/s/IMG_0001.CR3"},
         {uid(1), "/s/IMG_00001.CR3"}},
        {"paths component by component", {uid(9), "/s/a/z.jpg"}, {uid(1), "/s/a-b/a.jpg"}},
        {"equal numbers: the file name", {uid(9), "/s/a.jpg", 7}, {uid(1), "/s/b.jpg", 7}},
        {"equal sequence numbers in two folders: the file name",
         {uid(9), "/b/IMG_0001.CR3"},
         {uid(1), "/a/JPG_0001.CR3"}},
        {"a file name before its extension", {uid(9), "/s/a.jpg", 7}, {uid(1), "/t/a.jpgx", 7}},
        {"equal file names: the id", {uid(1), "/s/a.jpg", 7}, {uid(2), "/t/a.jpg", 7}},
        {"ids most significant byte first",
         {uid(200, 0), "/s/a.jpg", 7},
         {uid(1, 1), "/s/a.jpg", 7}},
    };
    for (const auto& c : cases) {
        // A failed EXPECT doesn't stop the loop, so the case name is what tells one failure from
        // another.
        SCOPED_TRACE(c.name);
        const auto a = SceneOrderKey::of(c.first.data());
        const auto b = SceneOrderKey::of(c.second.data());
        // All three comparisons are checked because the records are held by this key. Two photos
        // whose keys came out equal would share one entry, and the id as last field prevents that.
        EXPECT_LT(a, b);
        EXPECT_GT(b, a);
        EXPECT_NE(a, b);
    }
    const Record same{uid(3), "/s/IMG_0001.CR3", {}, {}, "X", "portrait"};
    EXPECT_EQ(SceneOrderKey::of(same.data()), SceneOrderKey::of(same.data()));
}

TEST(SceneGenerator, HoldsOneRecordPerPhotoInCaptureOrder) {
    // Capturing starts before the first record arrives, or the trace line checked below would be
    // missed.
    base::log::ScopedCapture capture(base::log::Level::Trace);
    SceneGenerator generator = SceneGenerator::create(
        std::vector<std::pair<base::Uuid, std::string>>{{uid(1), "/s/a.jpg"}, {uid(2), "/s/b.jpg"}},
        {}, {});
    generator.receive_asset_data(Record{uid(1), "/s/a.jpg", 3000}.data());
    generator.receive_asset_data(Record{uid(2), "/s/b.jpg", 2000}.data());
    // The photo without a date goes by its path, after every dated one.
    generator.receive_asset_data(Record{uid(3), "/s/c.jpg"}.data());
    // Three records have been received by now, but the text looked for has both counts at two:
    // only two photos were listed at creation, and photo 3 wasn't one of them.
    EXPECT_TRUE(
        capture->contains(base::log::Level::Trace, "SceneGenerator::receive_asset_data: 2/2"));

    // Besides listing the ids, each call checks that the two maps agree: a record sits under a key
    // with its own id, and `order_keys` leads from that id back to the same key. Without that link
    // a photo's old place couldn't be found once its key changes.
    auto order = [&] {
        std::vector<base::Uuid> ids;
        for (const auto& [key, record] : generator.records()) {
            EXPECT_EQ(key.asset_id, record.asset_id);
            EXPECT_EQ(generator.order_keys().at(record.asset_id), key);
            ids.push_back(record.asset_id);
        }
        return ids;
    };
    EXPECT_EQ(order(), (std::vector<base::Uuid>{uid(2), uid(1), uid(3)}));

    // Its capture time became known: the later record replaces the earlier one, in its new
    // place, and its scene meta is the new one.
    SceneAssetData again = Record{uid(3), "/s/c.jpg", 1000}.data();
    again.scene_meta.faces.resize(1);
    // The key changes from the path to the number 1000, so the old entry has to go as well as the
    // new one come in. If it stayed, photo 3 would be held twice and the sizes below would be 4.
    generator.receive_asset_data(again);
    EXPECT_EQ(order(), (std::vector<base::Uuid>{uid(3), uid(2), uid(1)}));
    EXPECT_EQ(generator.records().size(), 3u);
    EXPECT_EQ(generator.order_keys().size(), 3u);
    EXPECT_EQ(generator.scene_meta_by_asset().at(uid(3)).faces.size(), 1u);
    ASSERT_NE(generator.record(uid(3)), nullptr);
    EXPECT_EQ(generator.record(uid(3))->capture_time_ms, 1000);
    // A photo that was never received gives a null pointer, so callers must check before reading
    // the record.
    EXPECT_EQ(generator.record(uid(7)), nullptr);

    // The same key again replaces the record in place.
    SceneAssetData same_place = Record{uid(3), "/s/c.jpg", 1000}.data();
    same_place.camera_model = "EOS";
    // An insert that leaves an existing key alone would keep the old record here. The new camera
    // model and the now empty face list show that both the record and its scene meta are
    // overwritten.
    generator.receive_asset_data(same_place);
    EXPECT_EQ(order(), (std::vector<base::Uuid>{uid(3), uid(2), uid(1)}));
    EXPECT_EQ(generator.record(uid(3))->camera_model, "EOS");
    EXPECT_TRUE(generator.scene_meta_by_asset().at(uid(3)).faces.empty());
}

TEST(SceneGenerator, KeepsWhatWasWrittenAndForgetsDeletedPhotos) {
    SceneGenerator generator = empty_generator();
    for (int n = 1; n <= 3; ++n) {
        generator.receive_asset_data(Record{uid(n), "/s/" + std::to_string(n) + ".jpg", n}.data());
    }
    data::Scene first;
    first.asset_id = uid(1);
    first.scene_id = 4;
    data::Scene second = first;
    second.asset_id = uid(2);
    // The arguments are the rows written, the photos of each scene, and the next free scene id,
    // which is one past the 4 just used.
    generator.record_persisted(std::vector<data::Scene>{first, second}, {{4, {uid(1), uid(2)}}}, 5);
    EXPECT_EQ(generator.rows().size(), 2u);
    EXPECT_EQ(generator.next_scene_id(), 5);

    // A later batch replaces its photos' rows and the memberships as a whole.
    first.scene_id = 5;
    // Rows are merged by photo while the memberships are replaced. Photo 2 therefore keeps its row
    // with scene 4 although the memberships no longer have a scene 4, so the two can't be assumed
    // to match.
    generator.record_persisted(std::vector<data::Scene>{first}, {{5, {uid(1)}}}, 6);
    EXPECT_EQ(generator.rows().at(uid(1)).scene_id, 5);
    EXPECT_EQ(generator.rows().at(uid(2)).scene_id, 4);
    EXPECT_EQ(generator.memberships(),
              (std::unordered_map<std::int32_t, std::vector<base::Uuid>>{{5, {uid(1)}}}));
    EXPECT_EQ(generator.next_scene_id(), 6);

    // A deleted photo has to leave all four maps: the records, their keys, the scene meta and the
    // rows.
    generator.remove_asset(uid(2));
    EXPECT_EQ(generator.record(uid(2)), nullptr);
    EXPECT_EQ(generator.records().size(), 2u);
    EXPECT_FALSE(generator.order_keys().contains(uid(2)));
    EXPECT_FALSE(generator.scene_meta_by_asset().contains(uid(2)));
    EXPECT_FALSE(generator.rows().contains(uid(2)));
    generator.remove_asset(uid(42));  // never seen: nothing happens
    EXPECT_EQ(generator.records().size(), 2u);
}

TEST(SceneAssetDataFields, DatesFileNamesAndFaces) {
    const base::Timestamp epoch{};
    EXPECT_EQ(epoch_millis(epoch), 0);
    // Part of a millisecond is dropped: 1,999,999 ns is 1 ms, not 2.
    EXPECT_EQ(epoch_millis(epoch + 1999999ns), 1);
    EXPECT_EQ(epoch_millis(epoch + 86400s + 5s + 250ms), 86'405'250);
    // Before 1970 the day count is negative and the time of day is not: a floor.
    EXPECT_EQ(epoch_millis(epoch - 500us), -1);
    EXPECT_EQ(epoch_millis(epoch - 86400s + 1ms), -86'399'999);

    EXPECT_EQ(scene_file_name("/shoot/day 1/IMG_0001.CR3"), "IMG_0001.CR3");
    EXPECT_EQ(scene_file_name("IMG_0001.CR3"), "IMG_0001.CR3");
    // Bytes that aren't valid UTF-8 give an empty name, as does a path ending in "..", rather than
    // an error. Code that orders by file name needs something else to fall back on.
    EXPECT_EQ(scene_file_name("/shoot/\xff\xfe.jpg"), "");
    EXPECT_EQ(scene_file_name("/shoot/.."), "");

    query::faces::SceneMeta meta;
    query::faces::FaceWithAssessments looking;
    looking.face.xmin = 0.1F;
    looking.face.xmax = 0.2F;
    looking.face.ymin = 0.3F;
    looking.face.ymax = 0.4F;
    looking.face.objness = 0.9F;
    // After the two ids come pitch and then yaw, both floats, so a swap would compile. The
    // different values, 5 and -10, make it show in the checks below.
    looking.head_direction = data::HeadDirection{uid(1), uid(2), 5.0F, -10.0F};
    looking.main_subject = data::MainSubjectAssessment{uid(2), 0.7F, 0.2F, 0.1F, 0, 0, 0};
    // The second face has no assessments. It must still come back, in its place and with both
    // optionals empty, so that results line up with the faces by index.
    meta.faces = {looking, query::faces::FaceWithAssessments{}};
    const auto faces = scene_faces(meta);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0].xmin, 0.1F);
    EXPECT_EQ(faces[0].xmax, 0.2F);
    EXPECT_EQ(faces[0].ymin, 0.3F);
    EXPECT_EQ(faces[0].ymax, 0.4F);
    EXPECT_EQ(faces[0].objness, 0.9F);
    ASSERT_TRUE(faces[0].head_direction);
    EXPECT_EQ(faces[0].head_direction->pitch, 5.0F);
    EXPECT_EQ(faces[0].head_direction->yaw, -10.0F);
    ASSERT_TRUE(faces[0].main_subject);
    EXPECT_EQ(faces[0].main_subject->main, 0.7F);
    EXPECT_EQ(faces[0].main_subject->secondary, 0.2F);
    EXPECT_EQ(faces[0].main_subject->not_important, 0.1F);
    EXPECT_FALSE(faces[1].head_direction);
    EXPECT_FALSE(faces[1].main_subject);

    data::Asset asset;
    asset.sobel_score = 1.0F;
    asset.laplacian_global = 2.0F;
    // Two of the three measures aren't enough: a result appears only once the gradient coherence
    // is set too.
    EXPECT_FALSE(saliency_sharpness(asset));
    asset.gradient_coherence = 0.5F;
    EXPECT_EQ(saliency_sharpness(asset), (SaliencySharpness{1.0F, 2.0F, 0.5F}));
}

}  // namespace
}  // namespace tavo::engine::scan::scene::generator_test
