// The event catalogue: each event's name and document against its expected JSON (compared
// parsed, since attribute order is not fixed), the member order of the documents, the shared
// rules (error list, milliseconds, non-finite numbers, identifier forms) and the cases where
// a record cannot be written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "data/ingestion.hpp"
#include "engine/sse/event_document.hpp"
#include "engine/sse/events.hpp"

namespace tavo::engine::sse {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using nlohmann::json;

// The parse result is dereferenced without a check, so this helper is for well-formed literals. It
// also runs while the constants below are initialized, before any test could report a failure.
base::Uuid uuid(std::string_view text) { return *base::Uuid::parse(text); }

const base::Uuid kA = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
const base::Uuid kB = uuid("11111111-2222-4333-8444-555555555555");
const base::Uuid kC = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const base::Uuid kD = uuid("01234567-89ab-4cde-8f01-23456789abcd");
// The expected texts are written out by hand, not derived from the ids above, so a change in
// Uuid's formatting shows up. Each id has a compact form of 32 digits and a hyphenated one,
// because the events differ: duplicate groups use the compact form, styles the hyphenated one.
constexpr const char* kAs = "67e5504410b1426f9247bb680e5fe0c8";
constexpr const char* kAh = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kBs = "11111111222243338444555555555555";
constexpr const char* kBh = "11111111-2222-4333-8444-555555555555";
constexpr const char* kCs = "aaaaaaaabbbb4ccc8dddeeeeeeeeeeee";
constexpr const char* kCh = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kDs = "0123456789ab4cde8f0123456789abcd";
constexpr const char* kDh = "01234567-89ab-4cde-8f01-23456789abcd";

// The bytes 0xff and 0xfe occur in no valid UTF-8 text. The dot after them also ends the second
// escape; a hex digit in its place would be read as part of it.
constexpr std::string_view kNotUtf8 = "/cards/\xff\xfe.CR3";

// A notifier with one subscriber that the test reads from.
class Catalogue : public ::testing::Test {
  protected:
    // Uses shutdown_, which is declared before notifier_ and is therefore already constructed.
    // Keep that order of the members.
    Catalogue() : notifier_(SseNotifier::create(shutdown_.token())) {
        // Subscribing in the constructor puts the receiver in place before a test sends anything.
        // An event published without a subscriber is lost, and sent() would come back empty.
        receiver_ = notifier_->sender().subscribe();
    }

    // Every event sent since the last call.
    std::vector<SseEvent> sent() {
        // Reads until the channel has nothing more and never waits. That is enough because publish
        // puts the event in the channel before it returns, on the same thread.
        std::vector<SseEvent> out;
        for (auto r = receiver_.try_recv(); r.ok(); r = receiver_.try_recv()) out.push_back(*r);
        return out;
    }

    // The one event sent since the last call, as (name, document text).
    std::pair<std::string, std::string> one() {
        auto events = sent();
        // The function returns a value, so a fatal ASSERT cannot be used here. The size is tested
        // again below, and an empty pair keeps events[0] from being read out of range.
        EXPECT_EQ(events.size(), 1u);
        if (events.size() != 1) return {};
        return {events[0].name, http::serialize_jsonapi_document(events[0].document)};
    }

    // One row of a table-driven test. `send` makes the call under test on the fixture's notifier,
    // and `document` is the complete expected document, so an unexpected extra member fails the
    // comparison as much as a missing one.
    struct Case {
        const char* label;
        std::function<void(const SseNotifier&)> send;
        const char* name;
        json document;
    };

    // Sends each case and compares its one event with the expected name and document.
    void check(const std::vector<Case>& cases) {
        // one() empties the channel after each case, so a case does not see events of the one
        // before. A case that sends two events fails on the count and then on the empty name.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            c.send(*notifier_);
            const auto [name, text] = one();
            EXPECT_EQ(name, c.name);
            // Parsing makes the comparison independent of member order; the raw text is printed on
            // failure. If one() came back empty, parse throws and the test ends at this case.
            EXPECT_EQ(json::parse(text), c.document) << text;
        }
    }

    // Must stay above notifier_, whose construction takes a token from it. Members are initialized
    // in the order of declaration.
    base::StopSource shutdown_;
    std::shared_ptr<SseNotifier> notifier_;
    base::broadcast::Receiver<SseEvent> receiver_;
};

// Sets just the fields that asset_json lists. Since whole documents are compared, a field left at
// its default must also stay out of the asset's JSON.
data::Asset asset() {
    data::Asset a;
    a.id = kA;
    a.project_id = kB;
    a.status = data::AssetStatus::METADATAREAD;
    a.path = "/shoot/IMG_1.CR3";
    a.rating = 3;
    return a;
}

// The expected form of asset(), written by hand: the status is its number, 1 for METADATAREAD, and
// the project is a relationship with a compact id instead of an attribute. A change to asset() has
// to be repeated here.
json asset_json(bool with_project = true) {
    json r = {{"type", "asset"},
              {"id", kAs},
              {"attributes", {{"status", 1}, {"path", "/shoot/IMG_1.CR3"}, {"rating", 3}}}};
    if (with_project) {
        r["relationships"] = {{"project", {{"data", {{"type", "project"}, {"id", kBs}}}}}};
    }
    return r;
}

data::Project project() {
    data::Project p;
    p.id = kB;
    // Two flags in one number: the log test below expects 3 to print as DISCOVERED | METADATAREAD.
    p.status = 3;
    p.created_at = *base::parse_timestamp("2024-05-01T12:30:45");
    p.name = "Wedding";
    p.path = "/nonexistent/wedding";
    p.asset_count = 12;
    return p;
}

data::Ingestion ingestion() {
    data::Ingestion i;
    // The three ids differ from one another in these fixtures, so an event that takes the
    // project's id for the ingestion's own is caught.
    i.id = kC;
    i.project_id = kB;
    i.status = data::IngestStatus::Copying;
    i.source = "/media/card";
    return i;
}

json project_json(json extra = json::object()) {
    // Built with the project's own serializer, so these cases check what the event adds around the
    // project and not the project's attributes themselves.
    json r = project().to_resource().to_json();
    // Lays the extra attributes over the project's. A key that already exists is replaced, which
    // lets a case change a value as well as add one.
    for (auto& [key, value] : extra.items()) r["attributes"][key] = value;
    return r;
}

// The meta of a failed event with one error and a title. It has no detail member, so a case using
// it also asserts that no detail was sent.
json errors(const char* title) { return {{"errors", json::array({{{"title", title}}})}}; }

TEST_F(Catalogue, AssetProjectSceneAndPersonEvents) {
    data::File raw;
    raw.id = kC;
    raw.asset_id = kA;
    raw.path = "/shoot/IMG_1.CR3";
    raw.file_type = data::FileType::RAW;
    data::Scene scene;
    scene.asset_id = kA;
    scene.scene_id = 4;
    // Taken from the scene's serializer: the scene case then checks that the list keeps its length
    // and is sent as an array, not what a scene looks like.
    const json scene_json = scene.serialize().to_json();

    // Durations are cut to whole milliseconds: 2 s + 345678901 ns is 2345.678901 ms and gives
    // 2345, and 999999 ns gives 0. Absent values differ by event: an asset without files still has
    // an empty `included`, a person without a name has null, and a preview without a style has no
    // style_id. A confidence that is not a number becomes null, as JSON has no NaN.
    check({
        {"status",
         [](auto& n) { notify_asset_status_changed(n, asset()); },
         "asset_status_changed",
         {{"data", asset_json()}}},
        {"preview without style",
         [](auto& n) { notify_asset_preview_generated(n, asset(), 2s + 345678901ns); },
         "asset_preview_generated",
         {{"data", asset_json()}, {"meta", {{"processing_time_ms", 2345}}}}},
        {"styled preview",
         [](auto& n) { notify_asset_preview_generated(n, asset(), 999999ns, kD); },
         "asset_preview_generated",
         {{"data", asset_json()}, {"meta", {{"processing_time_ms", 0}, {"style_id", kDh}}}}},
        {"asset added with a file",
         [&](auto& n) { notify_project_asset_added(n, asset(), {raw}); },
         "project_asset_added",
         {{"data", asset_json()},
          {"included",
           json::array(
               {{{"type", "file"},
                 {"id", kCs},
                 {"attributes", {{"path", "/shoot/IMG_1.CR3"}, {"type", "RAW"}}},
                 {"relationships", {{"asset", {{"data", {{"type", "asset"}, {"id", kAs}}}}}}}}})}}},
        {"asset added without files",
         [](auto& n) { notify_project_asset_added(n, asset(), {}); },
         "project_asset_added",
         {{"data", asset_json()}, {"included", json::array()}}},
        {"metadata read: hyphenated project",
         [](auto& n) { notify_project_metadata_read(n, kB, 1500ms); },
         "project_metadata_read",
         {{"data", {{"type", "project"}, {"id", kBh}, {"attributes", json::object()}}},
          {"meta", {{"processing_time_ms", 1500}}}}},
        {"status without a stage",
         [](auto& n) { notify_project_status_changed(n, project()); },
         "project_status_changed",
         {{"data", project_json()}}},
        {"status with a stage",
         [](auto& n) {
             // The stage supplies the prefix of both attributes: Duplicates with 7 of 20 becomes
             // duplicates_processed 7 and duplicates_total 20.
             notify_project_status_changed(n, project(),
                                           StageProgress{ProjectStage::Duplicates, 7, 20});
         },
         "project_status_changed",
         {{"data", project_json({{"duplicates_processed", 7}, {"duplicates_total", 20}})}}},
        {"failed project",
         [](auto& n) {
             // The context wraps the first error, so "Scan failed" is the outermost message and
             // becomes the title. The cause "disk gone" must not appear in the document; an
             // ingestion's event, by contrast, would carry it as the detail.
             notify_project_status_changed(n, project(), std::nullopt,
                                           base::Error("disk gone").context("Scan failed"));
         },
         "project_status_changed",
         {{"data", project_json()}, {"meta", errors("Scan failed")}}},
        {"shoot type",
         [](auto& n) { notify_project_shoot_type_classified(n, kB, "wedding", 0.5f); },
         "project_shoot_type_classified",
         {{"data",
           {{"type", "project"},
            {"id", kBh},
            {"attributes", {{"shoot_type", "wedding"}, {"shoot_type_confidence", 0.5}}}}}}},
        {"shoot type, confidence not finite",
         [](auto& n) { notify_project_shoot_type_classified(n, kB, "portrait", NAN); },
         "project_shoot_type_classified",
         {{"data",
           {{"type", "project"},
            {"id", kBh},
            {"attributes", {{"shoot_type", "portrait"}, {"shoot_type_confidence", nullptr}}}}}}},
        {"scenes",
         [&](auto& n) { notify_scene_ready(n, {scene, scene}); },
         "scene_ready",
         {{"data", json::array({scene_json, scene_json})}}},
        {"person with name and face",
         [](auto& n) { notify_person_updated(n, kB, kC, "Anna", kD); },
         "person_updated",
         {{"data",
           {{"type", "person"},
            {"id", kCs},
            {"attributes", {{"project_id", kBs}, {"name", "Anna"}, {"display_face_id", kDs}}}}}}},
        {"person without name or face",
         [](auto& n) { notify_person_updated(n, kB, kC, std::nullopt, std::nullopt); },
         "person_updated",
         {{"data",
           {{"type", "person"},
            {"id", kCs},
            {"attributes",
             {{"project_id", kBs}, {"name", nullptr}, {"display_face_id", nullptr}}}}}}},
    });
}

TEST_F(Catalogue, MoveOrCopyOutcome) {
    MoveCopyResult result;
    // Three different shapes: moved is a list of ids, copied maps one id to another and failed
    // maps an id to a message. In the expected JSON, {kAh} makes an array, while {{kBh, kCh}}
    // makes an object with one member, because nlohmann reads a list of pairs that start with a
    // string as an object.
    result.moved = {kA};
    result.copied = {{kB, kC}};
    result.failed = {{kD, "Destination exists"}};
    check({
        {"mixed",
         [&](auto& n) { notify_movecopy_complete(n, kA, result); },
         "movecopy_complete",
         {{"data",
           {{"type", "movecopy"},
            {"id", kAh},
            {"attributes",
             {{"moved", {kAh}},
              {"copied", {{kBh, kCh}}},
              {"failed", {{kDh, "Destination exists"}}}}}}}}},
        {"failed as a whole",
         [](auto& n) {
             // A request that failed as a whole still carries the three collections, empty, so a
             // client can read them without a check. `error` is present in this case and absent
             // from the mixed one.
             notify_movecopy_complete(n, kB, MoveCopyResult::request_failed("Project not found"));
         },
         "movecopy_complete",
         {{"data",
           {{"type", "movecopy"},
            {"id", kBh},
            {"attributes",
             {{"moved", json::array()},
              {"copied", json::object()},
              {"failed", json::object()},
              {"error", "Project not found"}}}}}}},
    });
}

TEST_F(Catalogue, AssetAndProjectLogLines) {
    // Has to exist before the calls, as it sees what is logged during its lifetime. The level is
    // Debug because both expected lines are logged there.
    base::log::ScopedCapture capture(Level::Debug);
    notify_asset_status_changed(*notifier_, asset());
    notify_project_status_changed(*notifier_, project());
    EXPECT_TRUE(capture->contains(Level::Debug, "Asset status for /shoot/IMG_1.CR3 (" +
                                                    std::string(kAh) +
                                                    ") notified as AssetStatus(METADATAREAD)"));
    EXPECT_TRUE(capture->contains(
        Level::Debug, "notify_project_status_changed: `ProjectStatus(DISCOVERED | METADATAREAD)`"));
}

TEST_F(Catalogue, DuplicateGroupEvents) {
    // Sorted ascending by id the members would read kD, kB, kC, so an ascending sort in the
    // builder would change the list and fail. The primary kC is also one of the members and stays
    // in the list.
    const DuplicateGroupMembers group{kA, kC, {kC, kB, kD}};  // group order, not sorted
    const json members = {{"primary_asset_id", kCs}, {"member_asset_ids", {kCs, kBs, kDs}}};
    // Created and updated events name the project in the attributes. The groups listed in
    // duplicate_groups_ready do not, since there the project is the document's own data.
    json with_project = members;
    with_project["project_id"] = kBs;
    json updated = with_project;
    // An update without additions sends an empty list, not a missing member, so a client can go
    // through both lists in any case.
    updated["added_asset_ids"] = json::array();
    updated["removed_asset_ids"] = {kDs};

    // The same group is passed twice to the first case and must come back twice: entries of
    // `included` are not merged by id. Without groups the `included` member is missing altogether,
    // unlike the asset-added event, which sends it empty.
    check({
        {"ready with groups",
         [&](auto& n) { notify_duplicate_groups_ready(n, kB, {group, group}); },
         "duplicate_groups_ready",
         {{"data", {{"type", "project"}, {"id", kBs}, {"attributes", json::object()}}},
          {"included",
           json::array({{{"type", "duplicate_group"}, {"id", kAs}, {"attributes", members}},
                        {{"type", "duplicate_group"}, {"id", kAs}, {"attributes", members}}})}}},
        {"ready without groups",
         [](auto& n) { notify_duplicate_groups_ready(n, kB, {}); },
         "duplicate_groups_ready",
         {{"data", {{"type", "project"}, {"id", kBs}, {"attributes", json::object()}}}}},
        {"created",
         [&](auto& n) { notify_duplicate_group_created(n, kB, group); },
         "duplicate_group_created",
         {{"data", {{"type", "duplicate_group"}, {"id", kAs}, {"attributes", with_project}}}}},
        {"updated, only removals",
         [&](auto& n) { notify_duplicate_group_updated(n, kB, group, {}, {kD}); },
         "duplicate_group_updated",
         {{"data", {{"type", "duplicate_group"}, {"id", kAs}, {"attributes", updated}}}}},
        {"deleted",
         [](auto& n) { notify_duplicate_group_deleted(n, kB, kA, {kD, kC}); },
         "duplicate_group_deleted",
         {{"data",
           {{"type", "duplicate_group"},
            {"id", kAs},
            {"attributes", {{"project_id", kBs}, {"asset_ids", {kDs, kCs}}}}}}}},
        {"primary changed",
         [](auto& n) { notify_duplicate_primary_changed(n, kB, kA, kD, kC); },
         "duplicate_primary_changed",
         {{"data",
           {{"type", "duplicate_group"},
            {"id", kAs},
            {"attributes",
             {{"project_id", kBs}, {"new_primary_id", kDs}, {"old_primary_id", kCs}}}}}}},
    });
    // The builder serves other resource types too.
    EXPECT_EQ(
        group_members_json("highlight_group", kD, kA, {}).to_json(),
        json({{"type", "highlight_group"},
              {"id", kDs},
              {"attributes", {{"primary_asset_id", kAs}, {"member_asset_ids", json::array()}}}}));
}

TEST_F(Catalogue, IngestEvents) {
    // The first to_json gives a resource, the second its JSON. The expectation comes from the
    // ingestion's serializer, so the test checks the counters, the error and the event name around
    // it.
    const json ingest = ingestion().to_json().to_json();
    // Counters are added to the ingestion's own attributes. The case without counters compares
    // with `ingest` and so requires both members to be absent, not zero.
    json counted = ingest;
    counted["attributes"]["assets_processed"] = 4;
    counted["attributes"]["total_asset_count"] = 10;
    // The relationship repeats the resource's own id, kBs, since a backup is named by its project.
    const json project_rel = {{"project", {{"data", {{"type", "project"}, {"id", kBs}}}}}};

    // The skipped destinations are given as b before a, so a sorted list would fail the
    // comparison.
    check({
        {"without counters",
         [](auto& n) { notify_ingest_status_changed(n, ingestion()); },
         "ingest_status_changed",
         {{"data", ingest}}},
        {"with counters",
         [](auto& n) { notify_ingest_status_changed(n, ingestion(), IngestCounters{4, 10}); },
         "ingest_status_changed",
         {{"data", counted}}},
        {"failed",
         [](auto& n) {
             // This error has no cause, so the innermost error is the error itself and
             // ingest_error_meta adds no detail. A wrapped error would have one.
             notify_ingest_status_changed(n, ingestion(), std::nullopt,
                                          base::Error("Card removed"));
         },
         "ingest_status_changed",
         {{"data", ingest}, {"meta", errors("Card removed")}}},
        {"backups skipped",
         [](auto& n) { notify_ingest_backups_skipped(n, kB, {"/backup/b", "/backup/a"}); },
         "ingest_backups_skipped",
         {{"data",
           {{"type", "ingest_backup"},
            {"id", kBs},
            {"attributes", {{"skipped_destinations", {"/backup/b", "/backup/a"}}}},
            {"relationships", project_rel}}}}},
        {"backup with failures",
         [](auto& n) {
             // The counters are filled by position: 8 backed up, 2 failed files, 10 backups in
             // total, 2 destinations. Reordering the members of BackupCounters would change the
             // meaning of this line without a compile error.
             notify_ingest_backup_status_changed(n, kB, BackupCounters{8, 2, 10, 2}, {"/backup/a"},
                                                 BackupStatus::CompletedWithErrors);
         },
         "ingest_backup_status_changed",
         {{"data",
           {{"type", "ingest_backup"},
            {"id", kBs},
            {"attributes",
             {{"assets_backed_up", 8},
              {"failed_files", 2},
              {"total_backups", 10},
              {"num_destinations", 2},
              {"failed_destinations", {"/backup/a"}},
              {"status", "CompletedWithErrors"}}},
            {"relationships", project_rel}}}}},
    });
}

// A successful outcome: it succeeds because no error is set, not because of a flag. The tests
// below copy it and change single fields.
InferenceOutcome outcome() {
    InferenceOutcome o;
    o.style_id = kA;
    o.image_inference_id = kB;
    o.file = "/shoot/IMG_1.CR3";
    o.total_asset_count = 10;
    o.successful_asset_count = 4;
    o.failed_asset_count = 1;
    // Filled by position, in the order color temperature, tint, exposure, contrast, highlights,
    // shadows, whites, blacks. The values differ from one another, so two swapped settings are
    // noticed. 0.5 is exact in binary, so the float equals the double expected in the JSON.
    o.develop = {5500, 10, 0.5f, -20, -30, 40, 5, -5};
    o.auto_level_apply = true;
    o.auto_level_value = 1.5f;
    o.cluster_index = 2;
    return o;
}

// Written out by hand to match outcome(). inference_succeeded has no field of its own in the
// fixture; it follows from the absence of an error.
json outcome_attributes() {
    return {{"style_id", kAh},
            {"image_inference_id", kBh},
            {"file", "/shoot/IMG_1.CR3"},
            {"total_asset_count", 10},
            {"successful_asset_count", 4},
            {"failed_asset_count", 1},
            {"color_temp", 5500},
            {"tint", 10},
            {"exposure", 0.5},
            {"contrast", -20},
            {"highlights", -30},
            {"shadows", 40},
            {"whites", 5},
            {"blacks", -5},
            {"auto_level_apply", true},
            {"auto_level_value", 1.5},
            {"cluster_index", 2},
            {"inference_succeeded", true}};
}

TEST_F(Catalogue, InferenceOutcomes) {
    // The serializer is called directly here, without an event, so a failure in it can be told
    // from a failure in the senders tested at the end.
    EXPECT_EQ(serialize_inference_outcome(outcome()).to_json(),
              json({{"type", "style"}, {"id", kAh}, {"attributes", outcome_attributes()}}));

    // Turns the good outcome into a failed one and tests two kinds of absence at once: the
    // optional ids that are reset vanish from the attributes, while the infinite exposure keeps
    // its member with the value null.
    auto failed = outcome();
    failed.error = "Model missing";
    failed.image_inference_id.reset();
    failed.cluster_index.reset();
    failed.develop.exposure = INFINITY;
    json attrs = outcome_attributes();
    // The expected attributes start as those of the success and are edited to match each change
    // above, so the members not touched must stay the same in a failed outcome.
    attrs.erase("image_inference_id");
    attrs.erase("cluster_index");
    attrs["error"] = "Model missing";
    attrs["exposure"] = nullptr;
    attrs["inference_succeeded"] = false;
    EXPECT_EQ(serialize_inference_outcome(failed).attributes, attrs);

    // A path without a JSON text keeps only the success flag.
    auto unwritable = outcome();
    // The path is one attribute among many, yet it costs the others too: what is left is the flag,
    // still true because the inference itself did not fail.
    unwritable.file = std::string(kNotUtf8);
    EXPECT_EQ(serialize_inference_outcome(unwritable).attributes,
              json({{"inference_succeeded", true}}));

    // An increment sends one resource as data, a batch sends an array, even for a single kind of
    // outcome repeated. An empty batch is still announced, with an empty array.
    check({
        {"increment",
         [](auto& n) { notify_edit_inference_increment(n, outcome()); },
         "edit_inference_increment",
         {{"data", {{"type", "style"}, {"id", kAh}, {"attributes", outcome_attributes()}}}}},
        {"progress of a batch",
         [](auto& n) { notify_edit_inference_progress(n, {outcome(), outcome()}); },
         "edit_inference_progress",
         {{"data",
           json::array({{{"type", "style"}, {"id", kAh}, {"attributes", outcome_attributes()}},
                        {{"type", "style"}, {"id", kAh}, {"attributes", outcome_attributes()}}})}}},
        {"empty batch",
         [](auto& n) { notify_edit_inference_progress(n, {}); },
         "edit_inference_progress",
         {{"data", json::array()}}},
    });
}

// The resource alone, without the surrounding `data`, because several cases put a meta next to it.
json style(json attributes) {
    return {{"type", "style"}, {"id", kAh}, {"attributes", std::move(attributes)}};
}

TEST_F(Catalogue, StyleEvents) {
    // Success and failure share an event name and are told apart by the flag in the attributes; a
    // failure also has the error list in meta. The number arguments differ within each case, such
    // as 10, 150 and 70, so a swapped pair shows up.
    check({
        {"inference completed with statistics",
         [](auto& n) { notify_edit_inference_completed(n, {kA, 3, std::nullopt}); },
         "edit_inference_completed",
         {{"data", style({{"inference_succeeded", true}, {"total_images_rotated", 3}})}}},
        {"inference failed",
         [](auto& n) {
             // With no rotation count, total_images_rotated is left out rather than sent as zero
             // or null.
             notify_edit_inference_completed(n, {kA, std::nullopt, base::Error("Cancelled")});
         },
         "edit_inference_completed",
         {{"data", style({{"inference_succeeded", false}})}, {"meta", errors("Cancelled")}}},
        {"upload completed",
         [](auto& n) { notify_edit_upload_completed(n, kA); },
         "edit_upload_completed",
         {{"data", style({{"upload_succeeded", true}})}}},
        {"upload failed",
         [](auto& n) { notify_edit_upload_completed(n, kA, base::Error("Offline")); },
         "edit_upload_completed",
         {{"data", style({{"upload_succeeded", false}})}, {"meta", errors("Offline")}}},
        {"upload resumes",
         [](auto& n) { notify_edit_training_upload_resume(n, kA); },
         "edit_training_upload_resume",
         {{"data", style(json::object())}}},
        {"upload progress",
         [](auto& n) { notify_edit_training_upload_progress(n, kA, 10, 150, 70); },
         "edit_training_upload_progress",
         {{"data", style({{"uploaded", 10}, {"total", 150}, {"remaining_seconds", 70}})}}},
        {"preprocessing progress",
         [](auto& n) { notify_edit_training_preprocessing_progress(n, kA, 1, 2, 3); },
         "edit_training_preprocessing_progress",
         {{"data", style({{"processed", 1}, {"total", 2}, {"remaining_seconds", 3}})}}},
        {"model download progress",
         [](auto& n) { notify_edit_model_download_progress(n, kA, 1024, 4096); },
         "edit_model_download_progress",
         {{"data", style({{"downloaded_bytes", 1024}, {"total_bytes", 4096}})}}},
        {"model download completed",
         [](auto& n) { notify_edit_model_download_completed(n, kA); },
         "edit_model_download_completed",
         {{"data", style({{"download_succeeded", true}})}}},
        {"model download failed",
         [](auto& n) { notify_edit_model_download_completed(n, kA, base::Error("SHA mismatch")); },
         "edit_model_download_completed",
         {{"data", style({{"download_succeeded", false}})}, {"meta", errors("SHA mismatch")}}},
        {"corrections uploaded",
         [](auto& n) { notify_edit_correction_upload_completed(n, kA, 12, kB, kC); },
         "edit_correction_upload_completed",
         {{"data",
           style({{"image_count", 12}, {"sharelink_id", kBh}, {"asset_location_id", kCh}})}}},
    });
}

TEST_F(Catalogue, StyleEventLogLines) {
    // Captures from Info upward, which includes the warning expected at the end.
    base::log::ScopedCapture capture(Level::Info);
    notify_edit_inference_completed(*notifier_, {kA, std::nullopt, std::nullopt});
    notify_edit_upload_completed(*notifier_, kA);
    notify_edit_training_upload_resume(*notifier_, kA);
    // The one call with an error. It must log two lines: the announcement at Info, as for a
    // success, and the error itself at Warn.
    notify_edit_model_download_completed(*notifier_, kA, base::Error("cut"));
    // Compared to the letter, including the lower-case "sending" of the second line. The loop
    // prints the missing line when one is not found.
    for (const char* line : {"SSE: Sending message for edit inference completion",
                             "SSE: sending message for edit training upload completion",
                             "SSE: Sending message for edit training upload resume",
                             "SSE: Sending message for edit model download completion"}) {
        EXPECT_TRUE(capture->contains(Level::Info, line)) << line;
    }
    // Comes from sse_error_meta, which logs the whole chain. This error has no cause, so the chain
    // is expected to be its message alone.
    EXPECT_TRUE(capture->contains(Level::Warn, "SSE: Sending error: cut"));
}

TEST_F(Catalogue, TrainingAndCorrectionRecords) {
    // The three ids come first and are easily swapped: asset kB, share link kC, style kA. The
    // resource is named by the asset, so kBh is expected both as its id and as asset_id.
    TrainingUploadRecord upload{kB,
                                kC,
                                kA,
                                TrainingType::Correction,
                                "https://up/1",
                                "/a/1.CR3",
                                json{{"ISO", 100}},
                                std::nullopt};
    // The counterpart of the upload above: here the develop settings are set and the exif data is
    // missing. Between the two records each of these members is seen once with a value and once as
    // null.
    ExportedPhotoRecord exported{kB, kA, true, std::nullopt, json{{"Exposure2012", 0.5}}};
    check({
        {"training photo uploaded",
         [&](auto& n) { notify_edit_image_processed(n, upload); },
         "edit_image_processed",
         {{"data",
           {{"type", "edit_upload_asset"},
            {"id", kBh},
            {"attributes",
             {{"asset_id", kBh},
              {"sharelink_id", kCh},
              {"style_id", kAh},
              {"training_type", "correction"},
              {"upload_url", "https://up/1"},
              {"filepath", "/a/1.CR3"},
              {"exif_data", {{"ISO", 100}}},
              {"develop_settings", nullptr}}}}}}},
        {"photo exported from a catalog",
         [&](auto& n) { notify_edit_image_exported_from_lightroom(n, exported); },
         "edit_image_exported_from_lightroom",
         {{"data",
           {{"type", "lrcat_correction"},
            {"id", kBh},
            {"attributes",
             {{"asset_id", kBh},
              {"style_id", kAh},
              {"is_correction", true},
              {"exif_data", nullptr},
              {"develop_settings", {{"Exposure2012", 0.5}}}}}}}}},
        {"collection succeeded",
         [](auto& n) {
             // 2 s + 5 ms + 999 us is 2005.999 ms, cut to 2005. The summary is the success side of
             // the result; the next case passes the error side.
             notify_edit_correction_collection_completed(
                 n, "/cat/Main.lrcat", CorrectionCollectionSummary{7, 2s + 5ms + 999us});
         },
         "edit_correction_collection_completed",
         {{"data",
           {{"type", "lrcat_correction"},
            {"id", "/cat/Main.lrcat"},
            {"attributes",
             {{"succeeded", true}, {"correction_count", 7}, {"duration_ms", 2005}}}}}}},
        {"collection failed, path not UTF-8",
         [](auto& n) {
             // The byte 0xff in the path is replaced by U+FFFD, the bytes EF BF BD, and the event
             // is still sent, since the path is the resource's id here. A failure has neither a
             // count nor a duration.
             notify_edit_correction_collection_completed(
                 n, "/cat/\xff.lrcat",
                 base::Result<CorrectionCollectionSummary>(base::Error("Catalog locked")));
         },
         "edit_correction_collection_completed",
         {{"data",
           {{"type", "lrcat_correction"},
            {"id", "/cat/\xEF\xBF\xBD.lrcat"},
            {"attributes", {{"succeeded", false}}}}},
          {"meta", errors("Catalog locked")}}},
    });

    // A training photo whose path has no JSON text is not announced at all.
    upload.filepath = std::string(kNotUtf8);
    // Uses the same record that was sent successfully above with the path as the one difference,
    // so the missing event can be put down to the path. A collection event with a bad path is sent
    // nevertheless.
    notify_edit_image_processed(*notifier_, upload);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Catalogue, SnapshotAndReshipProgress) {
    // A job under way with nothing wrong: the missing error is expected as null and the empty map
    // as {}, so both members are there from the first event.
    ApplySnapshotsProgress snapshots{
        "job-1", SnapshotsState::WaitingForLightroom, 2, 5, std::nullopt, {}};
    // The opposite case, a job that was stopped: a message for the job as a whole and one entry by
    // file path in `errors`. The two members are independent of each other.
    ReshipProgress reship{"job-2", ReshipState::Cancelled, 1,
                          3,       "Cancelled by user",    {{"/a/2.CR3", "Locked"}}};
    // Both events have the same attributes and differ in type, name and the set of states. The
    // state is sent in lower case with underscores, as in waiting_for_lightroom.
    check({
        {"snapshots",
         [&](auto& n) { notify_apply_snapshots_progress(n, snapshots); },
         "apply_snapshots_progress",
         {{"data",
           {{"type", "apply_snapshots_progress"},
            {"id", "job-1"},
            {"attributes",
             {{"state", "waiting_for_lightroom"},
              {"processed", 2},
              {"total", 5},
              {"error", nullptr},
              {"errors", json::object()}}}}}}},
        {"reship",
         [&](auto& n) { notify_reship_progress(n, reship); },
         "reship_progress",
         {{"data",
           {{"type", "reship_progress"},
            {"id", "job-2"},
            {"attributes",
             {{"state", "cancelled"},
              {"processed", 1},
              {"total", 3},
              {"error", "Cancelled by user"},
              {"errors", {{"/a/2.CR3", "Locked"}}}}}}}}},
    });
}

TEST(TrainingProgress, ThinnedToAboutOneEventPerHundredth) {
    // Plays a whole pass: asks for each count from 1 to the total whether it is reported and
    // collects those that are. The rule depends on the two numbers alone, so no clock or earlier
    // call is involved.
    auto due = [](std::uint64_t total) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t n = 1; n <= total; ++n) {
            if (training_progress_due(n, total)) out.push_back(n);
        }
        return out;
    };
    // Up to 199 the step is 1. With 200 photos a hundredth would be 2, which is why 199 is tested
    // as the last total without gaps.
    EXPECT_EQ(due(150).size(), 150u);  // below 200 photos: every photo
    EXPECT_EQ(due(199).size(), 199u);
    const auto thousand = due(1000);
    // 100 multiples of 10 and the first photo make 101. The assertion is fatal because the
    // elements are indexed right after it.
    ASSERT_EQ(thousand.size(), 101u);  // 1, then 10, 20, ..., 1000
    EXPECT_EQ(thousand[0], 1u);
    EXPECT_EQ(thousand[1], 10u);
    EXPECT_EQ(thousand.back(), 1000u);
    const auto odd = due(250);  // step 2; the last photo is reported too
    // 125 multiples of 2 and the first photo make 126. The first is reported although 1 is not a
    // multiple, so a client sees progress at once.
    EXPECT_EQ(odd.size(), 126u);
    EXPECT_EQ(odd.back(), 250u);
    // The first photo is also the last here and is reported once, not twice.
    EXPECT_EQ(due(1), std::vector<std::uint64_t>{1});
    // The passes the upload's progress is checked for: how many reports, and the first ones.
    struct Pass {
        std::uint64_t total;
        std::size_t reports;
        std::vector<std::uint64_t> first;
    };
    // `first` is a prefix, not the whole list. For 3000 the step is 30: 100 multiples and photo 1
    // give 101 reports, as many as for 1000.
    for (const auto& p : std::vector<Pass>{{50, 50, {1, 2, 3, 4}},
                                           {1000, 101, {1, 10, 20, 30}},
                                           {250, 126, {1, 2, 4, 6}},
                                           {3000, 101, {1, 30, 60, 90}}}) {
        const auto reports = due(p.total);
        // Fatal, because std::equal reads as many elements from `reports` as `first` holds and
        // does not check where `reports` ends.
        ASSERT_EQ(reports.size(), p.reports) << p.total;
        EXPECT_TRUE(std::equal(p.first.begin(), p.first.end(), reports.begin())) << p.total;
        EXPECT_EQ(reports.back(), p.total);
    }
}

TEST(TrainingProgress, RemainingSeconds) {
    // The expected value is elapsed * (total - n) / n in whole seconds.
    struct Row {
        std::uint64_t elapsed, n, total, expected;
    };
    // The second row fixes the order of the arithmetic: 10 * 7 / 3 is 23, while dividing first
    // would give 3 * 7 = 21. The last two rows are the dangerous inputs: 20 - 25 would wrap around
    // in unsigned numbers, and n = 0 would be a division by zero.
    for (const auto& r : std::vector<Row>{
             {10, 5, 20, 30},  // 2 s per photo, 15 to go
             {10, 3, 10, 23},  // 23.33 truncated
             {0, 5, 20, 0},    // no clock: 0
             {10, 20, 20, 0},  // done
             {10, 25, 20, 0},  // past the total
             {10, 0, 20, 0},   // nothing finished yet
         }) {
        EXPECT_EQ(training_remaining_seconds(r.elapsed, r.n, r.total), r.expected)
            << r.elapsed << " " << r.n << " " << r.total;
    }
}

// The state is left at its default, which the test below expects to read "unavailable". The third
// value of the CPU reason is absent and must not appear in the JSON.
capabilities::CapabilityStatus unavailable_cpu() {
    capabilities::CapabilityStatus status;
    status.reasons.emplace_back(capabilities::CpuReason{2, 4, std::nullopt});
    status.reasons.emplace_back(capabilities::NotDownloadedReason{{"gaze"}});
    return status;
}

TEST_F(Catalogue, CapabilityAndScanModelEvents) {
    // Degraded is still usable: the event must say available true together with the status
    // "degraded". No reasons are given, and an empty list is expected.
    capabilities::CapabilityStatus degraded;
    degraded.state = capabilities::CapabilityState::Degraded;
    // Written as JSON text for legibility. The order of the two reasons counts, since arrays are
    // compared element by element.
    const json cpu_reasons = json::parse(
        R"([{"code":"cpu","actual":2,"recommended":4},{"code":"not_downloaded","missing":["gaze"]}])");

    base::log::ScopedCapture capture(Level::Debug);
    // Three changes in one call must give three events in this order. The list is not
    // alphabetical, so a sort by name would be noticed.
    notify_capability_changed(*notifier_, {{"shoot_type", unavailable_cpu()},
                                           {"people_filter", degraded},
                                           {"scene_ranking", degraded}});
    const auto events = sent();
    // Fatal, as the checks below index up to events[2].
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "capability_changed");
    EXPECT_EQ(
        json::parse(http::serialize_jsonapi_document(events[0].document)),
        json({{"data",
               {{"type", "capability"},
                {"id", "shoot_type"},
                {"attributes",
                 {{"available", false}, {"status", "unavailable"}, {"reasons", cpu_reasons}}}}}}));
    EXPECT_EQ(json::parse(http::serialize_jsonapi_document(events[1].document))["data"],
              json({{"type", "capability"},
                    {"id", "people_filter"},
                    {"attributes",
                     {{"available", true}, {"status", "degraded"}, {"reasons", json::array()}}}}));
    // Reads the id from the document without a detour through text. std::get throws if the data
    // holds something other than a single resource.
    EXPECT_EQ(std::get<http::Resource>(events[2].document.data).id, "scene_ranking");
    EXPECT_TRUE(capture->contains(Level::Debug, "Capability shoot_type \u2192 unavailable"));
    EXPECT_TRUE(capture->contains(Level::Debug, "Capability people_filter \u2192 degraded"));

    check({
        {"scan model",
         [](auto& n) {
             // The model's name on the wire, dinov3_mouth, comes from scan_model_name and serves
             // as the id; the load status is the one attribute.
             notify_scan_model_changed(n, capabilities::ScanModelKind::Dinov3Mouth,
                                       ScanModelLoadStatus::Loading);
         },
         "scan_model_changed",
         {{"data",
           {{"type", "scan_model"},
            {"id", "dinov3_mouth"},
            {"attributes", {{"load_status", "loading"}}}}}}},
    });
}

TEST_F(Catalogue, RequiringAnUnusableCapabilityIsAnEvent) {
    capabilities::Capabilities caps(capabilities::PlatformInfo{12, 0, 8},
                                    capabilities::PlatformRequirements::MetByBuild);
    // With no model downloaded, people_filter is refused for its missing download, which is what
    // reasons[0] is checked for further down.
    caps.update({});  // no models: every capability unavailable
    // A name that is not known is treated as unavailable, not as a programming error: the call
    // returns false and the client is told, with an empty list of reasons.
    EXPECT_FALSE(require_capability(caps, "no_such_capability", *notifier_));
    EXPECT_FALSE(require_capability(caps, "people_filter", *notifier_));
    const auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "capability_requested_unavailable");
    EXPECT_EQ(
        json::parse(http::serialize_jsonapi_document(events[0].document)),
        json(
            {{"data",
              {{"type", "capability"},
               {"id", "no_such_capability"},
               {"attributes",
                {{"available", false}, {"status", "unavailable"}, {"reasons", json::array()}}}}}}));
    const auto& people = std::get<http::Resource>(events[1].document.data);
    EXPECT_EQ(people.id, "people_filter");
    EXPECT_EQ(people.attributes["reasons"][0]["code"], "not_downloaded");

    // This one model is enough for people_filter. The same call then returns true, which shows
    // that require looks at the current state and keeps no earlier refusal.
    caps.update({"face_embedding_v2"});
    EXPECT_TRUE(require_capability(caps, "people_filter", *notifier_));
    // Permission is silent: an event is sent for a refusal, not for a use.
    EXPECT_TRUE(sent().empty());
}

TEST_F(Catalogue, DriveEvents) {
    os::DriveInfo card;
    card.mount_path = "/media/CARD";
    card.volume_name = "EOS_DIGITAL";
    card.type_ = os::DriveType::DigitalCard;
    // Vendor and capacity are set so that the test can show they are left out: the expected
    // attributes contain the name and the type and nothing more.
    card.vendor = "SanDisk";
    card.capacity = 64;
    // A volume known by its vendor alone. The drive is still sent, with an empty id and no
    // attributes, which is different from having no description at all.
    os::DriveInfo bare;
    bare.vendor = "Generic";
    // The last two cases pass no drive and expect {}, a document without even a `data` member. A
    // client has to allow for that before it reads the drive.
    check({
        {"card mounted",
         [&](auto& n) { notify_drive_mounted(n, card); },
         "drive_mounted",
         {{"data",
           {{"type", "drive"},
            {"id", "/media/CARD"},
            {"attributes", {{"volume_name", "EOS_DIGITAL"}, {"type", "DigitalCard"}}}}}}},
        {"volume without mount point",
         [&](auto& n) { notify_drive_unmounted(n, bare); },
         "drive_unmounted",
         {{"data", {{"type", "drive"}, {"id", ""}, {"attributes", json::object()}}}}},
        {"no description", [](auto& n) { notify_drive_mounted(n, std::nullopt); }, "drive_mounted",
         json::object()},
        {"no description, unmount", [](auto& n) { notify_drive_unmounted(n, std::nullopt); },
         "drive_unmounted", json::object()},
    });
}

// The durations become 3.5 and 1.25 seconds, both exact as a float, so they can be compared for
// equality after the conversion.
LrcatIndexRun run() { return {"batch-1", 1714566645.5, "/cat/Main.lrcat", 3s + 500ms, 1s + 250ms}; }

json run_json() {
    return {{"batch_id", "batch-1"},
            {"requested_at", 1714566645.5},
            {"lrcat_file", "/cat/Main.lrcat"},
            {"total_duration_in_seconds", 3.5},
            {"indexing_duration_in_seconds", 1.25}};
}

// Includes the surrounding `data`, unlike style(), since a catalog event has no other member.
json lrcat(json attributes) {
    return {{"data",
             {{"type", "lrcat_index"}, {"id", "key-1"}, {"attributes", std::move(attributes)}}}};
}

TEST_F(Catalogue, CatalogIndexEvents) {
    // The eight counts are filled by position and differ from one another, so two that trade
    // places in the record or in the JSON are caught.
    LrcatIndexStart start{run(), {"/Photos", "/Archive"}, 3, 4, 500, 6, 7, 8, 9, 10};
    json start_attrs = run_json();
    start_attrs.update({{"catalog_root_folder_paths", {"/Photos", "/Archive"}},
                        {"catalog_folder_count", 3},
                        {"catalog_collection_count", 4},
                        {"total_image_count", 500},
                        {"history_step_count_corvel", 6},
                        {"history_step_count_varnel", 7},
                        {"total_starred_images", 8},
                        {"total_colored_images", 9},
                        {"total_flag_images", 10}});
    LrcatIndexProgress progress{run(), 500, 100, 90};
    json progress_attrs = run_json();
    progress_attrs.update(
        {{"total_image_count", 500}, {"scanned_image_count", 100}, {"available_image_count", 90}});
    // Changed after progress_attrs was built from the finite time, so the expectation is adjusted
    // on the next line. Infinity has no JSON form and becomes null, while the rest of the record
    // is still sent.
    progress.run.requested_at = std::numeric_limits<double>::infinity();
    progress_attrs["requested_at"] = nullptr;

    // The missing image has a negative id to show that the sign is kept. The four analytics counts
    // are all present here, as 1 to 4, so each can be traced to its own member.
    LrcatIndexSuccess success{490, 500, {{-7, "/Photos/gone.CR3"}}, 1, 2, 3, 4};
    json success_attrs = run_json();
    success_attrs.update({{"succeeded", true},
                          {"available_image_count", 490},
                          {"total_image_count", 500},
                          {"missing_images", {{{"id", -7}, {"original_path", "/Photos/gone.CR3"}}}},
                          {"analytics_catalogs_image_count", 1},
                          {"analytics_catalogs_available_image_count", 2},
                          {"analytics_edited_images_count", 3},
                          {"analytics_exports_and_edited_images_count", 4}});
    // A failure has the run's members, the flag and the two reasons. Any count or list of missing
    // images in it would fail the comparison.
    json failure_attrs = run_json();
    failure_attrs.update(
        {{"succeeded", false}, {"reason", "locked"}, {"reason_detail", "Catalog is open"}});

    check({
        {"start", [&](auto& n) { notify_lrcat_index_start(n, "key-1", start); },
         "lrcat_index_start", lrcat(start_attrs)},
        {"progress", [&](auto& n) { notify_lrcat_index_progress(n, "key-1", progress); },
         "lrcat_index_progress", lrcat(progress_attrs)},
        {"completed",
         [&](auto& n) {
             notify_lrcat_index_completed(n, "key-1", LrcatIndexCompletion{run(), success});
         },
         "lrcat_index_completed", lrcat(success_attrs)},
        {"failed",
         [&](auto& n) {
             // The outcome is passed directly as a failure, which selects the other branch of the
             // writer under the same event name.
             notify_lrcat_index_completed(
                 n, "key-1",
                 LrcatIndexCompletion{run(), LrcatIndexFailure{"locked", "Catalog is open"}});
         },
         "lrcat_index_completed", lrcat(failure_attrs)},
        {"catalog path not UTF-8",
         [&](auto& n) {
             // A copy, so that the shared record stays intact. The bad path empties the
             // attributes, yet the event still arrives with its key, and a client learns that
             // indexing began.
             auto bad = start;
             bad.run.lrcat_file = std::string(kNotUtf8);
             notify_lrcat_index_start(n, "key-1", bad);
         },
         "lrcat_index_start", lrcat(json::object())},
        {"missing image path not UTF-8",
         [&](auto& n) {
             auto bad = success;
             // The catalog's own path is valid here; one bad path in the list is enough to drop
             // everything. The client then gets no `succeeded` either, though the run did succeed.
             bad.missing_images[0].original_path = std::string(kNotUtf8);
             notify_lrcat_index_completed(n, "key-1", LrcatIndexCompletion{run(), bad});
         },
         "lrcat_index_completed", lrcat(json::object())},
    });
}

// The other tests compare parsed JSON, which forgets the order of members. This one looks at
// positions in the text instead.
TEST_F(Catalogue, DocumentMembersAreWrittenInOrder) {
    data::File raw;
    raw.id = kC;
    raw.asset_id = kA;
    raw.path = "/p";
    notify_project_asset_added(*notifier_, asset(), {raw});
    const auto [name, text] = one();
    // Position 0 is required below, so `data` must be the first member, with the type and then the
    // id at its start.
    const auto data_at = text.find(R"({"data":{"type":"asset","id":")");
    // find returns the first match. The asset comes before the included file, so this position
    // belongs to the asset, though the file may have attributes too.
    const auto attributes_at = text.find(R"("attributes":)");
    const auto relationships_at = text.find(R"("relationships":)");
    const auto included_at = text.find(R"("included":[{"type":"file")");
    EXPECT_EQ(data_at, 0u) << text;
    EXPECT_LT(attributes_at, relationships_at) << text;
    EXPECT_LT(relationships_at, included_at) << text;

    // Counters and an error together, a combination the ingest test does not send. The meta has to
    // come after the data.
    notify_ingest_status_changed(*notifier_, ingestion(), IngestCounters{1, 2},
                                 base::Error("Card removed"));
    const auto [name2, text2] = one();
    EXPECT_LT(text2.find(R"("data":)"),
              text2.find(R"("meta":{"errors":[{"title":"Card removed"}]})"))
        << text2;
}

TEST(CatalogueWithoutClients, SendingToNobodyHasNoEffect) {
    base::StopSource shutdown;
    // create drops the channel's first receiver, so this notifier has no subscriber at all. The
    // fixture is not used here because it would subscribe one.
    auto notifier = SseNotifier::create(shutdown.token());
    // Shows that losing an event is not reported as a problem: the three calls must leave no
    // warning and no error in the log.
    base::log::ScopedCapture capture;
    notify_asset_status_changed(*notifier, asset());
    notify_drive_mounted(*notifier, std::nullopt);
    notify_edit_inference_increment(*notifier, outcome());
    EXPECT_EQ(capture->count(Level::Warn) + capture->count(Level::Error), 0u);
    // A client that subscribes later sees none of them.
    auto late = notifier->sender().subscribe();
    // Empty, and not Lagged: a new subscription begins at the present end of the channel and does
    // not count what was sent before as missed.
    EXPECT_EQ(late.try_recv().status(), base::RecvStatus::Empty);
}

TEST(EventNumbers, MillisecondsAndSeconds) {
    EXPECT_EQ(duration_millis(0ns), 0u);
    EXPECT_EQ(duration_millis(999999ns), 0u);
    // 1 s + 1999999 ns is 1001.999999 ms: the fraction is cut, not rounded to 1002.
    EXPECT_EQ(duration_millis(1s + 1999999ns), 1001u);
    // The result is unsigned, so a negative duration has to be held at 0; converted as it stands
    // it would become an enormous number.
    EXPECT_EQ(duration_millis(-5ms), 0u);
    EXPECT_EQ(duration_seconds_f32(2s + 500ms), json(2.5));
    // 0.25 is exact in both float and double. A value such as 0.1 would differ between the two and
    // make the comparison depend on the conversion.
    EXPECT_EQ(f32_json(0.25f), json(0.25));
    EXPECT_EQ(f32_json(-INFINITY), json(nullptr));
    EXPECT_EQ(f64_json(NAN), json(nullptr));
    // Valid text, here with a two-byte character, must come back unchanged.
    EXPECT_EQ(utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
    // The byte 0xc3 announces a second byte that never comes. The broken end is replaced by a
    // single U+FFFD and the text before it is kept.
    EXPECT_EQ(utf8_lossy("a\xc3"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavo::engine::sse
