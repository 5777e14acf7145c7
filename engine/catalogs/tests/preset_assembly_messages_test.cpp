// The preset-assembly frames as the front-end reads them: each message kind with its payload,
// the whole state in its fixed key order, the float and string rules, the paths that cannot be
// written, the error kinds' texts and the done condition.

#include "engine/catalogs/preset_assembly/messages.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavo::engine::catalogs::preset_assembly {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The encoding of a default-constructed state: maps come out as {}, sets as [] and the float keeps
// its decimal as 0.0. Cases that pass no state compare against this whole string, so a key added,
// renamed or moved in the encoder must be changed here too.
const std::string kEmptyState =
    R"({"mounted_drives":{},"drives_in_progress":[],"found_lrc_catalogs":[],)"
    R"("indexing_in_progress":[],"indexed_lrc_catalogs":{},"total_seconds_elapsed":0.0,)"
    R"("rediscovered_assets":{}})";

// Encodes one egress and gives back its text. A failed encode is recorded with its error chain but
// does not stop the test. The empty string returned then also makes the caller's comparison fail,
// and the value of a failed result is never dereferenced.
std::string frame(PresetAssemblyMessage message, PresetAssemblyState state = {}) {
    auto encoded = encode_egress({std::move(message), std::move(state)});
    EXPECT_TRUE(encoded.ok()) << encoded.error().chain();
    return encoded.ok() ? *encoded : std::string();
}

// The durations are picked so that the milliseconds-to-seconds step shows in the text: 1500 ms is
// written as 1.5 and 100 ms as 0.1. The request time, a whole double, has to appear as
// 1700000000.0 and not as 1.7e9.
rurerizivo::LrcatIndexRun run() {
    rurerizivo::LrcatIndexRun r;
    r.batch_id = "preset-assembly-batch-0";
    r.requested_at = 1.7e9;
    r.lrcat_file = "/Volumes/A/Main.lrcat";
    r.total_duration = std::chrono::milliseconds(1500);
    r.indexing_duration = std::chrono::milliseconds(100);
    return r;
}

// A result with one missing image, whose negative id checks that the sign is written. Other tests
// rely on that single entry: one overwrites missing_images[0], another finds this record inside
// the state.
LrcatIndexSuccess success() {
    LrcatIndexSuccess s;
    s.available_image_count = 9;
    s.total_image_count = 10;
    s.missing_images = {{-4, "/Volumes/A/old/IMG_0001.JPG"}};
    s.analytics_catalogs_image_count = 10;
    s.analytics_catalogs_available_image_count = 9;
    s.analytics_edited_images_count = 3;
    s.analytics_exports_and_edited_images_count = std::nullopt;  // could not be counted
    return s;
}

// Compares complete frames byte for byte, so key order, number format and escaping are all pinned,
// not just the values.
TEST(PresetAssemblyFrame, EachMessageKindWithItsPayload) {
    os::DriveInfo drive;
    drive.mount_path = "/media/card";
    drive.type_ = os::DriveType::DigitalCard;
    drive.internal = false;
    drive.capacity = -1;
    drive.volume_uuid = "4A1B";
    LrcatIndexStart start;
    // The counts that are not set below stay at their defaults, and the expected text shows them
    // as 0: they are written even when nobody filled them in.
    start.run = run();
    start.catalog_root_folder_paths = {"/Volumes/A/Photos/"};
    start.catalog_folder_count = 2;
    start.total_image_count = 10;
    // The failure alternative changes the shape of the payload: "succeeded" turns false and the
    // reason pair takes the place of the image counts, while the run's own fields stay in front as
    // they are for a success.
    LrcatIndexResult failed{run(), rurerizivo::LrcatIndexFailure{"Failed", "Failed: why"}};
    // A drive about which nothing is known still writes all twelve keys, each as null. No key is
    // dropped for lack of a value.
    const std::string nulls =
        R"({"vendor":null,"model":null,"mount_path":null,"mount_name":null,"type_":null,)"
        R"("internal":null,"protocol":null,"capacity":null,"device_path":null,)"
        R"("volume_name":null,"media_uuid":null,"volume_uuid":null})";
    // Three shapes must stay apart. Start, Complete and End have no "data" key at all, a
    // DriveMounted without a drive has "data":null, and a drive with empty fields has an object
    // full of nulls.
    const std::vector<std::pair<PresetAssemblyMessage, std::string>> cases = {
        {message::Start{}, R"({"type":"Start"})"},
        {message::Complete{}, R"({"type":"Complete"})"},
        {message::End{}, R"({"type":"End"})"},
        {message::DriveMounted{}, R"({"type":"DriveMounted","data":null})"},
        {message::DriveUnmounted{os::DriveInfo{}},
         R"({"type":"DriveUnmounted","data":)" + nulls + "}"},
        {message::DriveMounted{drive},
         R"({"type":"DriveMounted","data":{"vendor":null,"model":null,"mount_path":"/media/card",)"
         R"("mount_name":null,"type_":"DigitalCard","internal":false,"protocol":null,)"
         R"("capacity":-1,"device_path":null,"volume_name":null,"media_uuid":null,)"
         R"("volume_uuid":"4A1B"}})"},
        {message::LrcCatalogFound{"/Volumes/A/Main.lrcat"},
         R"({"type":"LrcCatalogFound","data":"/Volumes/A/Main.lrcat"})"},
        {message::RediscoveredAsset{"/x/old/a.JPG", "/x/new/a.JPG"},
         R"({"type":"RediscoveredAsset","data":{"original_path":"/x/old/a.JPG",)"
         R"("new_path":"/x/new/a.JPG"}})"},
        {message::Error{"say \"no\"\n"}, R"({"type":"Error","data":"say \"no\"\n"})"},
        {message::LrcCatalogIndexingStarted{start},
         R"({"type":"LrcCatalogIndexingStarted","data":{"batch_id":"preset-assembly-batch-0",)"
         R"("requested_at":1700000000.0,"lrcat_file":"/Volumes/A/Main.lrcat",)"
         R"("catalog_root_folder_paths":["/Volumes/A/Photos/"],"catalog_folder_count":2,)"
         R"("catalog_collection_count":0,"total_image_count":10,)"
         R"("total_duration_in_seconds":1.5,"indexing_duration_in_seconds":0.1,)"
         R"("history_step_count_corvel":0,"history_step_count_varnel":0,)"
         R"("total_starred_images":0,"total_colored_images":0,"total_flag_images":0}})"},
        {message::LrcCatalogIndexingComplete{LrcatIndexResult{run(), success()}},
         R"({"type":"LrcCatalogIndexingComplete","data":{"batch_id":"preset-assembly-batch-0",)"
         R"("requested_at":1700000000.0,"lrcat_file":"/Volumes/A/Main.lrcat",)"
         R"("total_duration_in_seconds":1.5,"indexing_duration_in_seconds":0.1,)"
         R"("succeeded":true,"available_image_count":9,"total_image_count":10,)"
         R"("missing_images":[{"id":-4,"original_path":"/Volumes/A/old/IMG_0001.JPG"}],)"
         R"("analytics_catalogs_image_count":10,"analytics_catalogs_available_image_count":9,)"
         R"("analytics_edited_images_count":3,"analytics_exports_and_edited_images_count":null}})"},
        {message::LrcCatalogIndexingComplete{failed},
         R"({"type":"LrcCatalogIndexingComplete","data":{"batch_id":"preset-assembly-batch-0",)"
         R"("requested_at":1700000000.0,"lrcat_file":"/Volumes/A/Main.lrcat",)"
         R"("total_duration_in_seconds":1.5,"indexing_duration_in_seconds":0.1,)"
         R"("succeeded":false,"reason":"Failed","reason_detail":"Failed: why"}})"},
    };
    // The message is written before the state, and each frame carries the state even when it is
    // empty.
    for (const auto& [message, expected] : cases) {
        const std::string text = frame(message);
        EXPECT_EQ(text,
                  R"({"message":)" + expected + R"(,"checkpoint_state":)" + kEmptyState + "}");
        // Matching hand-written text does not prove that the text is JSON, so each frame is also
        // parsed by an independent reader.
        EXPECT_NO_THROW((void)nlohmann::json::parse(text)) << text;
    }
}

// Fills every container of the state out of order, so the order seen in the text has to come from
// the state and its encoder, not from the order of insertion.
TEST(PresetAssemblyFrame, TheStateInItsOrderWithPathsByComponent) {
    PresetAssemblyState s;
    s.last_message_at = Clock::now();  // never written
    os::DriveInfo b;
    b.mount_path = "/media/B";
    os::DriveInfo a;
    a.mount_path = "/media/A";
    s.mounted_drives["vol-b"] = b;
    s.mounted_drives["vol-a"] = a;
    s.drives_in_progress = {"/media/B", "/media/A"};
    s.found_lrc_catalogs = {"/x/B/Cat.lrcat", "/x/A/Cat.lrcat"};
    // This pair tells component order from plain string order. As strings, "/x/a-b" sorts first
    // because '-' is below '/'. By component, "a" is a prefix of "a-b", so "/x/a/b" comes first.
    // The rediscovered_assets keys below repeat the check for a map.
    s.indexing_in_progress = {"/x/a-b", "/x/a/b"};
    s.indexed_lrc_catalogs["/x/A/Cat.lrcat"] = success();
    s.rediscovered_assets["/x/a-b/1.JPG"] = "/y/1.JPG";
    s.rediscovered_assets["/x/a/b/2.JPG"] = "/y/\"2\".JPG";
    // 6.25 is exact in binary, so the expected digits do not depend on rounding.
    s.total_seconds_elapsed = 6.25F;
    const std::string text = frame(message::Start{}, s);
    EXPECT_THAT(text, HasSubstr(R"("checkpoint_state":{"mounted_drives":{"vol-a":{"vendor":null,)"
                                R"("model":null,"mount_path":"/media/A",)"));
    EXPECT_THAT(
        text, HasSubstr(R"("drives_in_progress":["/media/A","/media/B"],)"
                        R"("found_lrc_catalogs":["/x/A/Cat.lrcat","/x/B/Cat.lrcat"],)"
                        R"("indexing_in_progress":["/x/a/b","/x/a-b"],)"
                        R"("indexed_lrc_catalogs":{"/x/A/Cat.lrcat":{"available_image_count":9,)"));
    EXPECT_THAT(text, HasSubstr(R"("total_seconds_elapsed":6.25,"rediscovered_assets":)"
                                R"({"/x/a/b/2.JPG":"/y/\"2\".JPG","/x/a-b/1.JPG":"/y/1.JPG"}}})"));
    // The field was given a value above, so its absence here shows that it is left out on purpose
    // and not merely because it was empty.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("last_message_at")));
    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them by
    // name, which would hide a wrong order from the comparison below.
    const auto parsed = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed["checkpoint_state"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"mounted_drives", "drives_in_progress",
                                              "found_lrc_catalogs", "indexing_in_progress",
                                              "indexed_lrc_catalogs", "total_seconds_elapsed",
                                              "rediscovered_assets"}));
}

TEST(PresetAssemblyFrame, FloatsAndStrings) {
    // Whole values keep a ".0" unless they are written with an exponent, and values that are not
    // finite become null because JSON has no text for them. 0.1F must be shortened as a float:
    // widened to double first, it would print as 0.10000000149011612.
    const std::vector<std::pair<float, std::string>> f32 = {
        {0.0F, "0.0"},
        {1.5F, "1.5"},
        {0.1F, "0.1"},
        {1e20F, "1e+20"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::nanf(""), "null"},
    };
    for (const auto& [value, text] : f32) {
        std::string out;
        json::write_f32(out, value);
        EXPECT_EQ(out, text);
    }
    // The same rules at double width. 1700000000.25 needs more digits than a float holds, so
    // passing it through a float would lose the fraction.
    const std::vector<std::pair<double, std::string>> f64 = {
        {1.7e9, "1700000000.0"},
        {1700000000.25, "1700000000.25"},
        {-0.5, "-0.5"},
        {std::nan(""), "null"},
        {0.1, "0.1"},
    };
    for (const auto& [value, text] : f64) {
        std::string out;
        json::write_f64(out, value);
        EXPECT_EQ(out, text);
    }
    std::string out;
    EXPECT_TRUE(json::write_string(out, std::string("a\"b\\c\x01\t\xc3\xa9", 9)));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\u0001\\t\xc3\xa9\"");
    out.clear();
    // The byte 0xff cannot occur in UTF-8. The buffer was cleared first, so its being empty
    // afterwards shows that a refused string leaves nothing behind, not even the opening quote.
    EXPECT_FALSE(json::write_string(out, "\xff"));
    EXPECT_TRUE(out.empty());
}

// A single bad path, wherever it sits, must fail the encode as a whole: no partial frame and no
// replacement characters.
TEST(PresetAssemblyFrame, AnUnwritablePathFailsTheWholeFrame) {
    // Neither 0xff nor 0xfe is valid in UTF-8. The dot after them also ends the hex escape, which
    // would otherwise swallow any hex digits that follow.
    const std::string bad = "/x/\xff\xfe.JPG";
    PresetAssemblyState in_map;
    in_map.rediscovered_assets[bad] = "/y/a.JPG";
    PresetAssemblyState in_set;
    in_set.found_lrc_catalogs = {bad};
    LrcatIndexSuccess missing = success();
    missing.missing_images[0].original_path = bad;
    PresetAssemblyState in_index;
    in_index.indexed_lrc_catalogs["/x/C.lrcat"] = missing;
    // Three frames hide the path in the state (a map key, a set entry, a missing image inside an
    // index result) and two in the message itself, so each of these writers has to pass the
    // failure up.
    const std::vector<PresetAssemblyEgress> frames = {
        {message::Start{}, in_map},          {message::Start{}, in_set},
        {message::Start{}, in_index},        {message::RediscoveredAsset{bad, "/y"}, {}},
        {message::LrcCatalogFound{bad}, {}},
    };
    for (const auto& egress : frames) {
        const auto encoded = encode_egress(egress);
        ASSERT_FALSE(encoded.ok());
        // The outermost message names the type that could not be serialized, and the cause is
        // found only further down the chain.
        EXPECT_EQ(encoded.error().message(),
                  "error serializing websocket egress "
                  "tavo_revera_engin::edit::preset_assembly::PresetAssemblyEgress");
        EXPECT_THAT(encoded.error().chain(), HasSubstr("path contains invalid UTF-8 characters"));
    }
    std::string out;
    // Called directly, the writer reports the bare cause. The serializing text seen above is
    // therefore added by encode_egress.
    const auto written = json::write_rediscovered_assets(out, in_map.rediscovered_assets);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
}

TEST(PresetAssemblyError, TextsOfEveryKind) {
    using K = PresetAssemblyError::Kind;
    // An error with two levels: its message is "stage failed" and its chain is "stage failed:
    // deep". The difference shows which of the texts below use only the top level.
    const base::Error cause = base::Error("deep").context("stage failed");
    const std::vector<std::tuple<K, std::string, std::string>> cases = {
        {K::DriveState, "PresetAssemblyError :: DriveState", "Could not populate DriveState: "},
        {K::Send, "PresetAssemblyError :: Send", "Could not send FE message: "},
        {K::Spotlight, "PresetAssemblyError :: Spotlight", "Mac spotlight search failed: "},
        {K::Tx, "PresetAssemblyError :: Tx", "Could not send internal message: "},
        {K::CatalogScanTask, "PresetAssemblyError :: CatalogScanTask", "Catalog scan task error: "},
        {K::SendCatalogScanEgress, "PresetAssemblyError :: SendCatalogScanEgress",
         "Could not send catalog scan egress: "},
        {K::CatalogIndexingTask, "PresetAssemblyError :: CatalogIndexingTask",
         "Catalog indexing task error: "},
        {K::Rediscovery, "PresetAssemblyError :: Rediscovery", "Missing asset task error: "},
    };
    // For K::Send, display() is "Could not send FE message: stage failed", without the deeper
    // cause. debug() and the chain of to_error() both go on to "deep", so the full cause is kept
    // for whoever logs those.
    for (const auto& [kind, description, prefix] : cases) {
        const PresetAssemblyError error(kind, cause);
        EXPECT_EQ(error.description(), description);
        EXPECT_EQ(error.display(), prefix + "stage failed");
        EXPECT_EQ(error.debug(), std::string(kind_name(kind)) + "(stage failed: deep)");
        EXPECT_EQ(error.to_error().chain(), prefix + "stage failed: deep");
    }
    // This kind has no cause, so its display has no prefix and its debug text no parentheses.
    const auto none = PresetAssemblyError::drive_task_no_events();
    EXPECT_EQ(none.description(), "PresetAssemblyError :: DriveTaskNoEvents");
    EXPECT_EQ(none.display(), "Ran out of drive state messages");
    EXPECT_EQ(none.debug(), "DriveTaskNoEvents");
    // Wrapping one assembly error in another puts the inner display text, not its description or
    // debug text, behind the outer prefix.
    const auto nested = PresetAssemblyError::drive_task(none);
    EXPECT_EQ(nested.description(), "PresetAssemblyError :: DriveTask");
    EXPECT_EQ(nested.display(), "Drive mount/unmount error: Ran out of drive state messages");
}

// The session is done only when the last message is more than the quiet time ago and no work is
// walking, indexing, queued or searching.
TEST(PresetAssemblyState, TheDoneCondition) {
    // A fixed instant in place of the real clock makes the boundary cases exact to the
    // millisecond.
    const auto t0 = Clock::time_point(std::chrono::seconds(100));
    struct Case {
        // The age of the last message at t0. Without a value, no message has been sent yet, and
        // the condition must not hold however idle the state is.
        std::optional<std::chrono::milliseconds> since_last;
        bool walking, indexing, queued, searching, holds;
    };
    // Each busy case is quiet for a full minute and has one flag set, so that flag alone must keep
    // the session open. The age of -3000 puts the last message three seconds after t0, which must
    // count as recent and not wrap into a huge age.
    const std::vector<Case> cases = {
        {std::chrono::milliseconds(5001), false, false, false, false, true},
        {std::chrono::milliseconds(5000), false, false, false, false, false},  // exactly five
        {std::chrono::milliseconds(60000), true, false, false, false, false},
        {std::chrono::milliseconds(60000), false, true, false, false, false},
        // A drive waiting for its walk and a running search of the home folder are work too.
        {std::chrono::milliseconds(60000), false, false, true, false, false},
        {std::chrono::milliseconds(60000), false, false, false, true, false},
        {std::nullopt, false, false, false, false, false},
        {std::chrono::milliseconds(-3000), false, false, false, false, false},  // just sent
    };
    for (const auto& c : cases) {
        PresetAssemblyState s;
        if (c.since_last) s.last_message_at = t0 - *c.since_last;
        if (c.walking) s.drives_in_progress.insert("/media/A");
        if (c.indexing) s.indexing_in_progress.insert("/x/C.lrcat");
        if (c.queued) s.drive_requests_queued = 1;
        s.catalog_search_running = c.searching;
        // What else the state holds neither keeps the session open nor ends it.
        s.found_lrc_catalogs.insert("/x/waiting.lrcat");
        EXPECT_EQ(done_condition_holds(s, t0), c.holds)
            << (c.since_last ? c.since_last->count() : -1) << " " << c.walking << c.indexing
            << c.queued << c.searching;
    }
    // The quiet time is the caller's; the comparison stays strict.
    PresetAssemblyState s;
    // With 200 ms of silence, a limit of 199 ms is passed, but a limit of 200 ms is only reached,
    // which is not enough.
    s.last_message_at = t0 - std::chrono::milliseconds(200);
    EXPECT_TRUE(done_condition_holds(s, t0, std::chrono::milliseconds(199)));
    EXPECT_FALSE(done_condition_holds(s, t0, std::chrono::milliseconds(200)));
}

// A message without a payload shows its bare name, an absent drive shows as None, and a path is
// put in quotes. message_type() gives the name alone, whatever the payload.
TEST(PresetAssemblyMessage, DebugTextNamesTheKind) {
    EXPECT_EQ(debug_text(message::Start{}), "Start");
    EXPECT_EQ(debug_text(message::DriveMounted{}), "DriveMounted(None)");
    EXPECT_EQ(debug_text(message::LrcCatalogFound{"/a.lrcat"}), "LrcCatalogFound(\"/a.lrcat\")");
    EXPECT_EQ(message_type(message::RediscoveredAsset{}), "RediscoveredAsset");
}

}  // namespace
}  // namespace tavo::engine::catalogs::preset_assembly
