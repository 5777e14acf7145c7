/*
 * Checks the pass that turns inference results into sidecar files. The fixture writes photos,
 * reads each sidecar as inference does and builds results; apply_consistency_and_write_xmps takes
 * these with the requested style order, optional destinations and the photo count, and the tests
 * then inspect the folder. Written files are read back through the engine's reader, exiftool and
 * the XMP toolkit, so exiftool must be on the path. The rules behind the tests are that another
 * program's sidecar is kept once as a backup, data the pass does not set survives, and a bad file
 * fails only its own photo.
 */
#include "engine/edit_inference/writing.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <tuple>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/edit_inference/sidecar_output.hpp"
#include "engine/edit_inference/write_journal.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "engine/sentry_util/tests/recording_client.hpp"
#include "xmp/develop_settings.hpp"
#include "xmp/property_changes.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/tests/test_support.hpp"
#include "xmp/tests/xmp_oracle.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::edit_inference {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using xmp::testing::read_file;
using xmp::testing::write_file;
namespace ns = xmp::ns;

using CrashReports = sentry_util::testing::RecordingClient;

// Both texts must be valid UUIDs: the parsed values are taken without a check during start-up,
// before a test could report a failure.
const base::Uuid kCameraRawStyle = *base::Uuid::parse("6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
const base::Uuid kSnapshotStyle = *base::Uuid::parse("2c1f1f0e-9a53-4a4b-9a59-0d1e7d3c2b11");

// Given to each result. The colour temperature of 7000 differs from the 4100 in the foreign
// sidecars, so a value left over from the old file would be noticed.
const ml::EditInferenceOutput kSettings{.color_temp = 7000,
                                        .tint = 150,
                                        .exposure = 0.1F,
                                        .contrast = -40,
                                        .highlights = 0,
                                        .shadows = 40,
                                        .whites = 100,
                                        .blacks = -100};

std::shared_ptr<const std::string> writing_template() {
    return std::make_shared<const std::string>(xmp::testing::xmp_doc(
        "crs:ProcessVersion=\"11.0\" tavo_core:StyleYear=\"2023\" crs:LensProfileEnable=\"1\""));
}

// Has no snapshot name, so develop settings are the one thing it can write. If camera raw output
// is refused to it, nothing is left and the write fails.
ResolvedStyle camera_raw_style(base::Uuid id = kCameraRawStyle) {
    return {.common_xmp = writing_template(), .style_id = id, .camera_raw = true};
}
// Leaves camera_raw unset, so such a style adds a snapshot entry and leaves the sidecar's own
// develop settings as they are.
ResolvedStyle snapshot_style(std::string name, base::Uuid id = kSnapshotStyle) {
    return {.common_xmp = writing_template(), .snapshot_name = std::move(name), .style_id = id};
}

std::string writing_foreign_sidecar() {
    // Without a ToolBuildVersion the file counts as another program's. Its ImageId must come back
    // both in the reported result and in the rewritten file.
    return xmp::testing::xmp_doc(
        "xmp:Label=\"Red\" xmp:Rating=\"4\" crs:Temperature=\"4100\" "
        "tavo_core:ImageId=\"1b4e28ba-2fa1-41d2-883f-0016d3cca427\"");
}

// Gives each test a temporary folder and a crash client that records reports. GoogleTest builds a
// new fixture for every test, so the folder and the reports start empty.
class WritingPass : public ::testing::Test {
  protected:
    WritingPass() : previous_(sentry_util::set_crash_report_client(crashes_)) {}
    // Puts the earlier client back, so that later tests do not report into this fixture's
    // recorder.
    ~WritingPass() override { sentry_util::set_crash_report_client(previous_); }

    // Works for one digit: 1 gives IMG_0001.CR3, while 10 would give the longer IMG_00010.CR3.
    fs::path photo(int n) const { return dir_.path() / fmt::format("IMG_000{}.CR3", n); }
    fs::path sidecar(int n) const { return dir_.path() / fmt::format("IMG_000{}.xmp", n); }

    // One result per photo and style, as inference left it (reading each sidecar).
    std::vector<InferenceResult> results(const std::vector<ResolvedStyle>& styles, int photos) {
        std::vector<InferenceResult> out;
        // Results are grouped by photo with the styles inside, so two styles and three photos give
        // six entries, the first two for photo 1.
        for (int n = 1; n <= photos; ++n) {
            write_file(photo(n), "raw");
            // Captures the sidecar as it lies there now. What a test writes to it after this call
            // is not in the summary, and one test uses that on purpose to make the results stale.
            const auto reading = read_sidecar_for_inference(photo(n));
            for (const auto& style : styles) {
                InferenceResult r{.file = photo(n), .style = style};
                r.output.summary = reading.summary;
                r.output.image_id = reading.image_id;
                // Capture times are distinct and rise with the photo number.
                r.output.capture_time = 1'700'000'000'000 + n * 1000;
                r.output.edit = kSettings;
                // apply is true so that the predicted degree reaches the file as a crop angle.
                r.output.auto_level =
                    AutoLevelPrediction{.degree = 2.5F, .confidence = 0.9F, .apply = true};
                r.output.width = 600;
                r.output.height = 400;
                out.push_back(std::move(r));
            }
        }
        return out;
    }

    // Must stay declared before previous_: members are initialised in declaration order, and the
    // initialiser of previous_ already passes crashes_ on.
    std::shared_ptr<CrashReports> crashes_ = std::make_shared<CrashReports>();
    std::shared_ptr<sentry_util::CrashReportClient> previous_;
    base::testing::TempDir dir_;
};

// Photo 1 starts with a foreign sidecar and the other two with none, so one pass covers both
// replacing a file and creating one. The same files then go through a second pass.
TEST_F(WritingPass, CameraRawAndSnapshotStylesOverThreePhotos) {
    write_file(sidecar(1), writing_foreign_sidecar());
    const std::vector<ResolvedStyle> styles = {camera_raw_style(), snapshot_style("Wedding")};
    const std::vector<base::Uuid> order = {kCameraRawStyle, kSnapshotStyle};
    std::vector<std::string> seen;
    // The callback runs once per written result; six calls are expected for three photos and two
    // styles.
    auto written = apply_consistency_and_write_xmps(
        results(styles, 3), order, {}, 3,
        [&](const sse::InferenceOutcome& o, const PhotoWrite&) { seen.push_back(*o.file); });
    ASSERT_TRUE(written.ok()) << written.error().chain();
    EXPECT_EQ(written->written.size(), 6u);
    EXPECT_TRUE(written->failed.empty());
    EXPECT_EQ(seen.size(), 6u);
    // Parameters are kept per photo, so the six results leave three entries.
    EXPECT_EQ(written->parameters.size(), 3u);
    EXPECT_EQ(written->parameters.at(photo(2)), kSettings);
    // Styles are handled one after another in the requested order, so the first entry is the
    // camera-raw write, and its image id is the one from photo 1's old sidecar.
    const auto& first = written->written.front();
    EXPECT_EQ(first.style_id, kCameraRawStyle);
    EXPECT_EQ(first.total_asset_count, 3u);
    EXPECT_EQ(first.develop.color_temp, 7000);
    EXPECT_TRUE(first.auto_level_apply);
    EXPECT_FLOAT_EQ(first.auto_level_value, 2.5F);
    EXPECT_EQ(first.cluster_index, 0u);
    EXPECT_EQ(first.image_inference_id->to_hyphenated(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");

    // The foreign sidecar is kept byte for byte; the others had none.
    EXPECT_EQ(read_file(dir_.path() / "IMG_0001.backup.xmp"), writing_foreign_sidecar());
    EXPECT_FALSE(fs::exists(dir_.path() / "IMG_0002.backup.xmp"));
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const auto text = read_file(sidecar(n));
        EXPECT_EQ(xmp::testing::xmp_toolkit_refusal(text), std::nullopt);
        // The file is plain XMP without the xpacket wrapper.
        EXPECT_EQ(text.find("<?xpacket"), std::string::npos);
        // The Structures form keeps SavedSettings as an array of objects. The plain form flattens
        // it into tags such as SavedSettingsName, and the indexing below would not work.
        const auto tags =
            xmp::testing::exiftool_read(sidecar(n), xmp::testing::ExiftoolForm::Structures);
        EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
        EXPECT_EQ(tags["XMP-crs:Tint"], 150);
        EXPECT_NEAR(tags["XMP-crs:Exposure2012"].get<double>(), 0.1, 1e-6);
        EXPECT_EQ(tags["XMP-crs:Contrast2012"], -40);
        EXPECT_EQ(tags["XMP-crs:HasCrop"], true);
        // The sign flips on the way into the file: a predicted degree of 2.5 becomes a crop angle
        // of -2.5.
        EXPECT_NEAR(tags["XMP-crs:CropAngle"].get<double>(), -2.5, 1e-6);
        // exiftool's JSON gives text that looks like a number as a number, hence 11.0 without
        // quotes.
        EXPECT_EQ(tags["XMP-crs:ProcessVersion"], 11.0);
        EXPECT_TRUE(tags.contains("XMP-tavo_core:ToolBuildVersion"));
        // Compared through the engine's reader because exiftool could turn a version made up of
        // digits into a number.
        EXPECT_EQ(read_xmp_from_path(sidecar(n))->get_text(ns::tavo_core, "ToolBuildVersion"),
                  std::string(xmp::tool_build_version()));
        // The snapshot style wrote last.
        EXPECT_EQ(tags["XMP-tavo_core:StyleId"], kSnapshotStyle.to_hyphenated());
        ASSERT_TRUE(tags["XMP-crss:SavedSettings"].is_array()) << tags.dump(1);
        EXPECT_EQ(tags["XMP-crss:SavedSettings"][0].value("Name", ""), "Wedding (via TavoCore )");
        EXPECT_EQ(tags["XMP-crss:SavedSettings"][0]["Parameters"].value("Temperature", 0), 7000);
    }
    const auto one = xmp::testing::exiftool_read(sidecar(1));
    EXPECT_EQ(one["XMP-xmp:Rating"], 4);
    EXPECT_EQ(one["XMP-xmp:Label"], "Red");
    EXPECT_EQ(one["XMP-tavo_core:ImageId"], "1b4e28ba-2fa1-41d2-883f-0016d3cca427");

    // A second run replaces the system's own files and never touches the backup.
    auto again = apply_consistency_and_write_xmps(results(styles, 3), order, {}, 3);
    ASSERT_TRUE(again.ok());
    // A second backup would be wrong twice over: replacing the first would lose the user's text,
    // and a backup-2 would hold only this system's own output.
    EXPECT_EQ(read_file(dir_.path() / "IMG_0001.backup.xmp"), writing_foreign_sidecar());
    EXPECT_FALSE(fs::exists(dir_.path() / "IMG_0001.backup-2.xmp"));
    EXPECT_FALSE(fs::exists(dir_.path() / "IMG_0002.backup.xmp"));
}

// Another program's sidecar: keywords, a creator, a caption, develop
// settings the style does not set and a namespace of its own.
std::string keyworded_foreign_sidecar() {
    // A run must keep Sharpness 61, which the style does not set, and replace Temperature 4100,
    // which it does. The studio data nests an ordered list in a structure, so unknown content
    // deeper than one level is covered too.
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
           "xmlns:studio=\"http://ns.example.org/studio/1.0/\" "
           "xmp:Rating=\"3\" crs:Temperature=\"4100\" crs:Sharpness=\"61\" "
           "studio:Client=\"Ngô family\">"
           "<dc:subject><rdf:Bag><rdf:li>wedding</rdf:li><rdf:li>Hà Nội</rdf:li></rdf:Bag>"
           "</dc:subject>"
           "<dc:creator><rdf:Seq><rdf:li>Lan Pham</rdf:li></rdf:Seq></dc:creator>"
           "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">First dance</rdf:li>"
           "</rdf:Alt></dc:description>"
           "<studio:Delivery><rdf:Description><studio:Album>Main</studio:Album>"
           "<studio:Pages><rdf:Seq><rdf:li>12</rdf:li><rdf:li>13</rdf:li></rdf:Seq>"
           "</studio:Pages></rdf:Description></studio:Delivery>"
           "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// Edits a sidecar in place as another program would. The arguments reach the shell as they stand,
// so callers quote values with spaces or a bar. The overwrite option keeps exiftool from leaving a
// copy of the old file in the folder. A failed ASSERT leaves only this helper, not the calling
// test.
void exiftool_write(const fs::path& file, const std::string& arguments) {
    // Test paths are temporary folders of our own; quoting keeps their spaces intact.
    const std::string command =
        fmt::format("exiftool -q -overwrite_original {} '{}' 2>&1", arguments, file.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A run, an outside edit and another run work on one sidecar. The second run must build on the
// file as exiftool left it, not on the backup or on its own earlier output.
TEST_F(WritingPass, CameraRawRunsKeepWhatTheyDoNotSetAcrossAnotherProgramsEdits) {
    write_file(sidecar(1), keyworded_foreign_sidecar());
    const std::vector<ResolvedStyle> styles = {camera_raw_style()};
    auto first =
        apply_consistency_and_write_xmps(results(styles, 1), std::vector{kCameraRawStyle}, {}, 1);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    ASSERT_EQ(first->written.size(), 1u);
    EXPECT_EQ(read_file(dir_.path() / "IMG_0001.backup.xmp"), keyworded_foreign_sidecar());

    // Between the runs a cataloguing program adds keywords, a second creator and a
    // hierarchical keyword, which lives in a namespace this system never writes.
    exiftool_write(sidecar(1),
                   "-XMP-dc:Subject+=bride -XMP-dc:Creator+='Minh Tran' "
                   "'-XMP-lr:HierarchicalSubject+=People|Bride'");
    auto second =
        apply_consistency_and_write_xmps(results(styles, 1), std::vector{kCameraRawStyle}, {}, 1);
    ASSERT_TRUE(second.ok()) << second.error().chain();
    ASSERT_EQ(second->written.size(), 1u);
    // exiftool leaves ToolBuildVersion in place, so the edited file still counts as this system's
    // and gets no second backup.
    EXPECT_FALSE(fs::exists(dir_.path() / "IMG_0001.backup-2.xmp"));

    const auto tags =
        xmp::testing::exiftool_read(sidecar(1), xmp::testing::ExiftoolForm::Structures);
    // Compared as an ordered list: exiftool's += appends, so the new keyword stands after the two
    // from the user's file.
    EXPECT_EQ(tags["XMP-dc:Subject"], nlohmann::json({"wedding", "Hà Nội", "bride"}));
    EXPECT_EQ(tags["XMP-dc:Creator"], nlohmann::json({"Lan Pham", "Minh Tran"}));
    EXPECT_EQ(tags["XMP-lr:HierarchicalSubject"], nlohmann::json({"People|Bride"}));
    EXPECT_EQ(tags["XMP-dc:Description"], "First dance");
    EXPECT_EQ(tags["XMP-xmp:Rating"], 3);
    EXPECT_EQ(tags["XMP-crs:Sharpness"], 61);
    // What the inference sets changes, and only that.
    EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
    EXPECT_EQ(tags["XMP-crs:Contrast2012"], -40);
    EXPECT_EQ(tags["XMP-crs:ProcessVersion"], 11.0);

    // The namespace of its own, structure and ordered array included, read back by the
    // toolkit.
    const auto text = read_file(sidecar(1));
    // In toolkit paths a slash steps into a field, a number in brackets counts from 1 and /? names
    // a qualifier. Pages[2] is therefore the second of 12 and 13.
    const char* studio = "http://ns.example.org/studio/1.0/";
    EXPECT_EQ(xmp::testing::xmp_toolkit_property(text, studio, "Client"), "Ngô family");
    EXPECT_EQ(xmp::testing::xmp_toolkit_property(text, studio, "Delivery/studio:Album"), "Main");
    EXPECT_EQ(xmp::testing::xmp_toolkit_property(text, studio, "Delivery/studio:Pages[2]"), "13");
    EXPECT_EQ(xmp::testing::xmp_toolkit_property(text, ns::dc, "description[1]/?xml:lang"),
              "x-default");
}

// Texts in several languages, as a photographer who captions in two or three languages
// keeps them: (language, text) in the order the file holds them.
using LanguageTexts = std::vector<std::pair<std::string, std::string>>;

// Items stand in the order given, even where that puts x-default last, since the order is part of
// what is checked. Languages and texts go in unescaped, so cases must avoid markup characters.
std::string language_alternatives(const char* property, const LanguageTexts& texts) {
    std::string items;
    for (const auto& [lang, text] : texts)
        items += fmt::format("<rdf:li xml:lang=\"{}\">{}</rdf:li>", lang, text);
    return fmt::format("<dc:{0}><rdf:Alt>{1}</rdf:Alt></dc:{0}>", property, items);
}

// The items of a dc language alternative as a sidecar rewrite reads them. (The toolkit's
// own parser would give a lone language beside x-default the default's text.)
LanguageTexts packet_items(const std::string& text, const char* property) {
    LanguageTexts items;
    auto packet = xmp::parse_sidecar_text(text);
    EXPECT_TRUE(packet.ok());
    if (!packet.ok()) return items;
    // Asks for dc:title[1], dc:title[2] and so on until an index has no text. An item without a
    // language comes back with an empty one, which no case uses, so it would show up as a
    // difference.
    for (int i = 1;; ++i) {
        const auto item = fmt::format("dc:{}[{}]", property, i);
        auto value = packet->get_text(ns::dc, item);
        if (!value) break;
        auto lang = packet->get_text(ns::dc, item + "/?xml:lang");
        items.emplace_back(lang.value_or(""), std::move(*value));
    }
    return items;
}

// Checks run after every write and not just at the end, because a language may survive the first
// rewrite and be lost or moved when the rewritten text is read again.
TEST_F(WritingPass, CaptionsTitlesAndRightsKeepEveryLanguageThroughReruns) {
    const struct {
        std::string name;
        LanguageTexts description, title, rights;
    } cases[] = {
        {"one language",
         {{"x-default", "First dance"}},
         {{"x-default", "Ngo wedding"}},
         {{"x-default", "© Lan Pham"}}},
        {"two languages",
         {{"x-default", "First dance"}, {"de", "Erster Tanz"}},
         {{"x-default", "Ngo wedding"}, {"vi", "Đám cưới nhà Ngô"}},
         {{"x-default", "© Lan Pham"}, {"fr", "© Lan Pham, tous droits réservés"}}},
        {"three languages",
         {{"x-default", "First dance"}, {"de", "Erster Tanz"}, {"vi", "Điệu nhảy đầu tiên"}},
         {{"x-default", "Ngo wedding"}, {"de", "Hochzeit Ngo"}, {"fr", "Mariage Ngo"}},
         {{"x-default", "© Lan Pham"}, {"de", "© Lan Pham, alle Rechte"}, {"ja", "著作権"}}},
        {"the default text last, a region tag",
         {{"de-DE", "Erster Tanz"}, {"fr", "Première danse"}, {"x-default", "First dance"}},
         {{"vi", "Đám cưới nhà Ngô"}, {"x-default", "Ngo wedding"}},
         {{"en-GB", "© Lan Pham"}, {"x-default", "© Lan Pham"}}},
        {"languages without a default text",
         {{"de", "Erster Tanz"}, {"vi", "Điệu nhảy đầu tiên"}},
         {{"fr", "Mariage Ngo"}},
         {{"de", "© Lan Pham"}, {"ja", "著作権"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's folder. A backup left by the case before would push the
        // next one to backup-2 and fail the checks at the end.
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
        const std::string foreign =
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
            "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" crs:Sharpness=\"61\">" +
            language_alternatives("description", c.description) +
            language_alternatives("title", c.title) + language_alternatives("rights", c.rights) +
            "</rdf:Description></rdf:RDF></x:xmpmeta>";
        // The text has no mark of this system, so run 1 makes the backup and runs 2 and 3 must
        // not.
        write_file(sidecar(1), foreign);
        // The first write and two reruns, every language and text read back after each.
        for (int run = 1; run <= 3; ++run) {
            SCOPED_TRACE(fmt::format("run {}", run));
            auto written = apply_consistency_and_write_xmps(results({camera_raw_style()}, 1),
                                                            std::vector{kCameraRawStyle}, {}, 1);
            ASSERT_TRUE(written.ok()) << written.error().chain();
            ASSERT_EQ(written->written.size(), 1u);
            const auto tags = xmp::testing::exiftool_read(sidecar(1));
            const auto text = read_file(sidecar(1));
            const auto check = [&](const char* property, const char* tag,
                                   const LanguageTexts& texts) {
                SCOPED_TRACE(property);
                for (const auto& [lang, value] : texts) {
                    // exiftool names each language's tag after it, the default text plainly.
                    const std::string key = lang == "x-default"
                                                ? fmt::format("XMP-dc:{}", tag)
                                                : fmt::format("XMP-dc:{}-{}", tag, lang);
                    // A missing tag reads as an empty string, which differs from each expected
                    // text, and the dump then shows what was there.
                    EXPECT_EQ(tags.value(key, ""), value) << key << "\n" << tags.dump(1);
                }
                // Read as the next run reads it: every item with its language, in the
                // order it stood.
                EXPECT_EQ(packet_items(text, property), texts);
                // Counts the plain tag and its language variants; the dash keeps out other tags
                // that merely begin with the same word. An invented item, such as an x-default
                // added where the user had none, would raise the count.
                std::size_t tag_count = 0;
                for (const auto& [key, v] : tags.items())
                    if (key == fmt::format("XMP-dc:{}", tag) ||
                        key.starts_with(fmt::format("XMP-dc:{}-", tag)))
                        ++tag_count;
                EXPECT_EQ(tag_count, texts.size()) << tags.dump(1);
            };
            check("description", "Description", c.description);
            check("title", "Title", c.title);
            check("rights", "Rights", c.rights);
            EXPECT_EQ(tags["XMP-crs:Sharpness"], 61);
            EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000);
        }
        // The user's file was kept once, as it was; the reruns replaced only our own.
        EXPECT_EQ(read_file(dir_.path() / "IMG_0001.backup.xmp"), foreign);
        EXPECT_FALSE(fs::exists(dir_.path() / "IMG_0001.backup-2.xmp"));
    }
}

// Every node of a packet as the engine's reader gives it, outside the namespaces and
// properties a writer sets: (schema, path, value, form).
using Nodes = std::vector<std::tuple<std::string, std::string, std::string, std::uint32_t>>;
// Serves for comparing a sidecar before and after a write. A text that cannot be read gives an
// empty list and a failed expectation.
Nodes nodes_outside(const std::string& text, const std::vector<std::string>& set_paths) {
    Nodes out;
    auto packet = xmp::parse_sidecar_text(text);
    EXPECT_TRUE(packet.ok()) << packet.error().chain();
    if (!packet.ok()) return out;
    auto nodes = packet->iterate();
    EXPECT_TRUE(nodes.ok());
    if (!nodes.ok()) return out;
    for (const auto& node : *nodes) {
        // The pass rewrites these three namespaces itself, so differences in them are expected.
        if (node.schema == ns::crs || node.schema == ns::crss || node.schema == ns::tavo_core)
            continue;
        // Nodes that only stand for a schema hold no value of their own.
        if (node.path.empty() || (node.options & xmp::prop::schema_node) != 0) continue;
        // Cuts a path down to its top-level property: dc:description[1]/?xml:lang becomes
        // dc:description. The names in set_paths have that form, prefix included.
        const auto top = node.path.substr(0, node.path.find_first_of("[/"));
        if (std::find(set_paths.begin(), set_paths.end(), top) != set_paths.end()) continue;
        // The options record the form of the node, so an ordered array that came back unordered is
        // a difference even if its values are equal.
        out.emplace_back(node.schema, node.path, node.value, node.options);
    }
    return out;
}

// exiftool's reading of a sidecar without what a writer sets and what names the file.
nlohmann::json exiftool_outside(const fs::path& file) {
    // What remains can be compared between two files with different names and times. The rating is
    // left out for every writer, although only one of them sets it.
    auto tags = xmp::testing::exiftool_read(file, xmp::testing::ExiftoolForm::Structures);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : tags.items()) {
        if (key == "SourceFile" || key.starts_with("ExifTool:") || key.starts_with("System:") ||
            key.starts_with("File:") || key.starts_with("XMP-x:") || key.starts_with("XMP-crs:") ||
            key.starts_with("XMP-crss:") || key.starts_with("XMP-tavo_core:") ||
            key == "XMP-xmp:Rating")
            continue;
        out[key] = value;
    }
    return out;
}

// Each body goes through each writer from a fresh copy, and what the writer does not set must read
// the same afterwards to two independent readers. The engine's reader compares with the original
// text, exiftool with a copy in the usual prefix.
TEST_F(WritingPass, FormsOtherProgramsWriteReadBackNodeForNodeThroughEveryWriter) {
    constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
    // The first argument is the prefix used for the RDF elements around the body, and the body
    // must use the same one. The packet has no mark of this system and carries Sharpness 61, which
    // the inference check looks for again.
    const auto packet = [&](std::string_view rdf, std::string_view body) {
        return fmt::format(
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><{0}:RDF xmlns:{0}=\"{1}\"><{0}:Description "
            "{0}:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
            "xmlns:xmpGImg=\"http://ns.adobe.com/xap/1.0/g/img/\" "
            "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
            "xmlns:acme=\"http://acme.example/ns/1.0/\" crs:Sharpness=\"61\">{2}</{0}:Description>"
            "</{0}:RDF></x:xmpmeta>",
            rdf, kRdf, body);
    };
    // Bodies are written with the rdf prefix throughout; the loop below exchanges it where a case
    // names another.
    const struct {
        const char* name;
        std::string rdf;  // the prefix the RDF namespace is written with
        std::string body;
    } cases[] = {
        {"an alternative of structures", "rdf",
         "<acme:Versions><rdf:Alt><rdf:li rdf:parseType=\"Resource\"><acme:name>Print</acme:name>"
         "<acme:width>3000</acme:width></rdf:li><rdf:li rdf:parseType=\"Resource\"><acme:name>"
         "Web</acme:name><acme:width>1200</acme:width></rdf:li></rdf:Alt></acme:Versions>"},
        {"xmp:Thumbnails as exiftool writes it", "rdf",
         "<xmp:Thumbnails><rdf:Alt><rdf:li rdf:parseType=\"Resource\"><xmpGImg:format>JPEG"
         "</xmpGImg:format><xmpGImg:height>120</xmpGImg:height><xmpGImg:image>/9j/4AAQSkZJRgAB"
         "</xmpGImg:image><xmpGImg:width>160</xmpGImg:width></rdf:li></rdf:Alt></xmp:Thumbnails>"},
        {"qualifiers of items", "rdf",
         "<acme:Caption><rdf:Alt><rdf:li xml:lang=\"x-default\" rdf:parseType=\"Resource\">"
         "<rdf:value>Hello</rdf:value><acme:by>Ann</acme:by></rdf:li><rdf:li xml:lang=\"de\">"
         "Hallo</rdf:li></rdf:Alt></acme:Caption><dc:creator><rdf:Seq><rdf:li "
         "rdf:parseType=\"Resource\"><rdf:value>Lan Pham</rdf:value><acme:role>second shooter"
         "</acme:role></rdf:li><rdf:li>Ngo Minh</rdf:li></rdf:Seq></dc:creator>"},
        {"alternatives inside a sequence", "rdf",
         "<acme:Lines><rdf:Seq><rdf:li><rdf:Alt><rdf:li xml:lang=\"x-default\">One</rdf:li>"
         "<rdf:li xml:lang=\"de\">Eins</rdf:li></rdf:Alt></rdf:li><rdf:li><rdf:Alt><rdf:li "
         "xml:lang=\"de\">Zwei</rdf:li><rdf:li xml:lang=\"x-default\">Two</rdf:li></rdf:Alt>"
         "</rdf:li><rdf:li><rdf:Alt><rdf:li xml:lang=\"x-default\">Three</rdf:li></rdf:Alt>"
         "</rdf:li></rdf:Seq></acme:Lines>"},
        {"arrays of arrays", "rdf",
         "<acme:Grid><rdf:Seq><rdf:li><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag>"
         "</rdf:li><rdf:li><rdf:Seq><rdf:li>c</rdf:li><rdf:li><rdf:Seq><rdf:li>d</rdf:li>"
         "</rdf:Seq></rdf:li></rdf:Seq></rdf:li></rdf:Seq></acme:Grid>"},
        {"another prefix for RDF", "r",
         "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">First dance</rdf:li><rdf:li "
         "xml:lang=\"de\">Erster Tanz</rdf:li></rdf:Alt></dc:title><acme:Note><rdf:Alt><rdf:li "
         "xml:lang=\"x-default\">Cake</rdf:li><rdf:li xml:lang=\"fr\">Gâteau</rdf:li></rdf:Alt>"
         "</acme:Note><acme:Grid><rdf:Seq><rdf:li><rdf:Alt><rdf:li rdf:parseType=\"Resource\">"
         "<acme:name>Print</acme:name></rdf:li></rdf:Alt></rdf:li></rdf:Seq></acme:Grid>"},
        {"a second language, the default text last", "rdf",
         "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">First dance</rdf:li><rdf:li "
         "xml:lang=\"de\">Erster Tanz</rdf:li></rdf:Alt></dc:description><acme:Note><rdf:Alt>"
         "<rdf:li xml:lang=\"vi\">Bánh cưới</rdf:li><rdf:li xml:lang=\"x-default\">Cake</rdf:li>"
         "</rdf:Alt></acme:Note>"},
        {"unknown namespaces", "rdf",
         "<zz:Sky xmlns:zz=\"http://zz.example/sky/2/\" rdf:parseType=\"Resource\"><zz:clouds>3"
         "</zz:clouds><zz:Layer rdf:parseType=\"Resource\"><zz:name>cirrus</zz:name></zz:Layer>"
         "</zz:Sky><qq:Tags "
         "xmlns:qq=\"urn:example:qq\"><rdf:Bag><rdf:li>one</rdf:li><rdf:li>two</rdf:li>"
         "</rdf:Bag></qq:Tags>"},
        {"a carriage return in a caption", "rdf",
         "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Line one&#xD;Line two"
         "</rdf:li></rdf:Alt></dc:description>"},
    };
    // Each writer changes the sidecar of photo 1. An ASSERT inside one leaves only its lambda, so
    // the loop has to ask for a fatal failure after the call.
    const struct {
        const char* name;
        std::vector<std::string> sets;  // top-level properties it sets outside crs and ours
        std::function<void()> write;
    } writers[] = {
        {"an inference run and its rerun",
         {},
         [&] {
             // The second round reads text that this system has already marked and written out
             // once.
             for (int run = 0; run < 2; ++run) {
                 auto written = apply_consistency_and_write_xmps(
                     results({camera_raw_style()}, 1), std::vector{kCameraRawStyle}, {}, 1);
                 ASSERT_TRUE(written.ok()) << written.error().chain();
                 // A failed photo does not make the pass as a whole fail, so the number of written
                 // results is checked too and the photo's own error is printed.
                 ASSERT_EQ(written->written.size(), 1u)
                     << (written->failed.empty() ? "" : *written->failed[0].error);
             }
         }},
        {"a snapshot-only run",
         {},
         [&] {
             auto written = apply_consistency_and_write_xmps(
                 results({snapshot_style("Wedding")}, 1), std::vector{kSnapshotStyle}, {}, 1);
             ASSERT_TRUE(written.ok()) << written.error().chain();
             ASSERT_EQ(written->written.size(), 1u)
                 << (written->failed.empty() ? "" : *written->failed[0].error);
         }},
        {"a rating write",
         {"xmp:Rating"},
         [&] {
             const xmp::AssetPropertyChange change{xmp::AssetPropertyChange::Rating{"5"}};
             // Takes the path of the photo, and the change ends up in the sidecar beside it.
             auto written = xmp::write_xmp_sidecar(photo(1), std::span(&change, 1));
             ASSERT_TRUE(written.ok()) << written.error().chain();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        // Swaps each rdf: for the case's prefix and then steps past the new text; with r that is 2
        // characters. Without the step a case whose prefix is rdf would find the same place for
        // ever.
        for (std::size_t at = 0; (at = body.find("rdf:", at)) != std::string::npos;
             at += c.rdf.size() + 1)
            body.replace(at, 4, c.rdf + ":");
        const std::string original = packet(c.rdf, body);
        // exiftool's reading of the same nodes with RDF under its usual prefix: a reader
        // need not know another.
        const std::string usual = packet("rdf", c.body);
        write_file(dir_.path() / "usual.xmp", usual);
        const auto tags_before = exiftool_outside(dir_.path() / "usual.xmp");
        // Guards the comparison below: if exiftool found nothing in either file, the two empty
        // readings would be equal.
        ASSERT_FALSE(tags_before.empty());
        for (const auto& w : writers) {
            SCOPED_TRACE(w.name);
            // Removes what the writer before left, above all its backup and its changed sidecar,
            // so each writer starts from the original.
            for (const auto& e : fs::directory_iterator(dir_.path()))
                if (e.path().extension() != ".xmp" || e.path().stem() != "usual")
                    fs::remove(e.path());
            write_file(sidecar(1), original);
            write_file(photo(1), "raw");
            w.write();
            if (::testing::Test::HasFatalFailure()) return;
            const std::string after = read_file(sidecar(1));
            // The engine's reader: every node as it stood, where it stood.
            EXPECT_EQ(nodes_outside(after, w.sets), nodes_outside(original, w.sets)) << after;
            // exiftool: every tag and structure as it stood.
            EXPECT_EQ(exiftool_outside(sidecar(1)), tags_before) << after;
            // And what was set is there.
            const auto tags = xmp::testing::exiftool_read(sidecar(1));
            // The names in the writers table choose the check here, so a name must be changed in
            // both places.
            if (std::string_view(w.name) == "a rating write") {
                EXPECT_EQ(tags["XMP-xmp:Rating"], 5) << tags.dump(1);
            } else if (std::string_view(w.name) == "a snapshot-only run") {
                // The plain reading flattens snapshots into SavedSettingsName; its presence shows
                // that the entry was added.
                EXPECT_TRUE(tags.contains("XMP-crss:SavedSettingsName")) << tags.dump(1);
            } else {
                EXPECT_EQ(tags["XMP-crs:ColorTemperature"], 7000) << tags.dump(1);
                EXPECT_EQ(tags["XMP-crs:Sharpness"], 61) << tags.dump(1);
            }
        }
    }
}

TEST_F(WritingPass, ASnapshotRunKeepsAnotherProgramsSidecarAsItsBackup) {
    // Edited in place, the sidecar carries this system's mark afterwards; the user's file
    // as it was must be on disk, or a later run could take their settings for its own.
    write_file(sidecar(1), keyworded_foreign_sidecar());
    auto snap = apply_consistency_and_write_xmps(results({snapshot_style("Wedding")}, 1),
                                                 std::vector{kSnapshotStyle}, {}, 1);
    ASSERT_TRUE(snap.ok()) << snap.error().chain();
    ASSERT_EQ(snap->written.size(), 1u);
    EXPECT_EQ(read_file(dir_.path() / "IMG_0001.backup.xmp"), keyworded_foreign_sidecar());
    // The mark left by the snapshot run makes this run overwrite the sidecar without a backup, so
    // the copy made earlier is the only record of the user's file.
    auto camera = apply_consistency_and_write_xmps(results({camera_raw_style()}, 1),
                                                   std::vector{kCameraRawStyle}, {}, 1);
    ASSERT_TRUE(camera.ok()) << camera.error().chain();
    EXPECT_FALSE(fs::exists(dir_.path() / "IMG_0001.backup-2.xmp"));
    const auto tags =
        xmp::testing::exiftool_read(sidecar(1), xmp::testing::ExiftoolForm::Structures);
    EXPECT_EQ(tags["XMP-dc:Subject"], nlohmann::json({"wedding", "Hà Nội"}));
    EXPECT_EQ(tags["XMP-crs:Sharpness"], 61);
    // The camera-raw run replaces the file but carries over the snapshot added by the run before.
    EXPECT_EQ(tags["XMP-crss:SavedSettings"][0].value("Name", ""), "Wedding (via TavoCore )");
}

// All three styles ask for camera raw output. The order list decides which one gets it; here it is
// the style whose results come last for each photo.
TEST_F(WritingPass, OnlyTheFirstRequestedStyleWritesCameraRaw) {
    const auto second = *base::Uuid::parse("99999999-9a53-4a4b-9a59-0d1e7d3c2b10");
    // Refused camera raw output, this style still has a snapshot to write, which sets it apart
    // from the third.
    ResolvedStyle with_snapshot = camera_raw_style(second);
    with_snapshot.snapshot_name = "Second";
    const base::Uuid third = *base::Uuid::parse("88888888-9a53-4a4b-9a59-0d1e7d3c2b10");
    // Results arrive in another order than the request's.
    auto rs = results({camera_raw_style(third), with_snapshot, camera_raw_style()}, 2);
    const std::vector<base::Uuid> order = {kCameraRawStyle, second, third};
    base::log::ScopedCapture capture;
    auto written = apply_consistency_and_write_xmps(std::move(rs), order, {}, 2);
    ASSERT_TRUE(written.ok());
    // The first style writes settings, the second only its snapshot, the third nothing.
    EXPECT_EQ(written->written.size(), 4u);
    // Two photos and three styles make six results: two settings writes, two snapshot writes and
    // two failures.
    ASSERT_EQ(written->failed.size(), 2u);
    for (const auto& f : written->failed) {
        EXPECT_EQ(f.style_id, third);
        // The photo's event says which step failed and why.
        EXPECT_EQ(f.error,
                  "Failed to write XMP for edited image: Either camera_raw must be true or "
                  "snapshot_info must be provided");
        // A failed entry carries no image id and a colour temperature of 0, not the 7000 that was
        // never written.
        EXPECT_FALSE(f.image_inference_id);
        EXPECT_EQ(f.develop.color_temp, 0);
    }
    for (const auto& id : {second, third}) {
        EXPECT_TRUE(capture->contains(
            Level::Warn,
            fmt::format("Multiple styles requested camera raw output, but only one can "
                        "be written. Skipping camera raw output for style {}.",
                        id.to_hyphenated())));
    }
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        fmt::format("Failed to write XMP for edited image for \"{}\" to \"sidecar\": Failed to "
                    "write XMP for edited image: Either camera_raw must be true or snapshot_info "
                    "must be provided",
                    photo(1).string())));
    // The two failed photos account for both reports, so the skip warnings add none.
    EXPECT_EQ(crashes_->reports().size(), 2u);
    auto doc = read_xmp_from_path(sidecar(1));
    ASSERT_TRUE(doc.ok());
    // StyleId names the style that wrote last, which is the second because the third wrote
    // nothing.
    EXPECT_EQ(doc->get_text(ns::tavo_core, "StyleId"), second.to_hyphenated());
    EXPECT_EQ(doc->get_text(ns::crss, "crss:SavedSettings[1]/crss:Name"), "Second (via TavoCore )");
}

// With a destination given, the sidecar beside the photo is only a source: its content is the
// starting point of the file at the other path.
TEST_F(WritingPass, OverrideDestinationStartsFromTheSidecarAndLeavesItAlone) {
    write_file(sidecar(1), writing_foreign_sidecar());
    const auto override_path = dir_.path() / "out" / "IMG_0001.xmp";
    fs::create_directories(override_path.parent_path());
    // A photo with an entry is written to the path named there. In the tests with an empty map the
    // output goes to the sidecar beside the photo.
    std::map<fs::path, std::optional<fs::path>> destinations = {{photo(1), override_path}};
    auto written = apply_consistency_and_write_xmps(results({snapshot_style("Wedding")}, 1),
                                                    std::vector{kSnapshotStyle}, destinations, 1);
    ASSERT_TRUE(written.ok());
    ASSERT_EQ(written->written.size(), 1u);
    EXPECT_EQ(read_file(sidecar(1)), writing_foreign_sidecar());
    auto doc = read_xmp_from_path(override_path);
    ASSERT_TRUE(doc.ok());
    // Snapshot-only output kept what the copied sidecar holds.
    EXPECT_EQ(doc->get_text(ns::crs, "Temperature"), "4100");
    EXPECT_EQ(doc->get_text(ns::xmp, "Rating"), "4");
    EXPECT_EQ(doc->get_text(ns::crss, "crss:SavedSettings[1]/crss:Name"),
              "Wedding (via TavoCore )");
    // The copied content has no mark of this system and yet needs no backup, as the user's file
    // still lies untouched beside the photo.
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "IMG_0001.backup.xmp"));
}

TEST_F(WritingPass, ACameraRawOverrideIsRewrittenWithoutBackups) {
    // Photo 1 has the user's sidecar, copied to the override each time; photo 2 has none,
    // so its override holds only this system's earlier output.
    write_file(sidecar(1), writing_foreign_sidecar());
    const fs::path out = dir_.path() / "out";
    fs::create_directories(out);
    std::map<fs::path, std::optional<fs::path>> destinations = {{photo(1), out / "IMG_0001.xmp"},
                                                                {photo(2), out / "IMG_0002.xmp"}};
    // Two rounds are needed, since only the second finds files already at the destinations and
    // could be led to back them up.
    for (int round = 0; round < 2; ++round) {
        auto written = apply_consistency_and_write_xmps(
            results({camera_raw_style()}, 2), std::vector{kCameraRawStyle}, destinations, 2);
        ASSERT_TRUE(written.ok()) << written.error().chain();
        ASSERT_EQ(written->written.size(), 2u);
    }
    EXPECT_EQ(read_file(sidecar(1)), writing_foreign_sidecar());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // The complete listing shows that neither a backup nor a temporary file was left in the
    // folder.
    EXPECT_EQ(names, (std::vector<std::string>{"IMG_0001.xmp", "IMG_0002.xmp"}));
    auto doc = read_xmp_from_path(out / "IMG_0001.xmp");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->get_text(ns::xmp, "Rating"), "4");  // carried over from the sidecar
}

// A process id that no process has any more.
pid_t gone_pid() {
    // The child ends at once and waitpid collects it; until then it would remain as a zombie and
    // its id would still be in use. _exit skips exit handlers and the flushing of buffers that the
    // child inherited from the test.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Tries the inference read and both kinds of style on each obstacle. The photo must fail with the
// cause named, quickly, and what lies at the sidecar's path must stay the same.
TEST_F(WritingPass, SidecarsThatAreNoRegularFileFailTheirPhotoAtOnceAndStayAsTheyWere) {
    const fs::path big = dir_.path() / "big.xmp";
    const struct {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string message;  // in the photo's failure
    } cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "not a regular file"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "is a symbolic link"},
        {"a link to another photo's sidecar",
         [&](const fs::path& p) {
             // The target is valid XMP, so it is the link that must be refused and not its
             // content.
             write_file(big, writing_foreign_sidecar());
             fs::create_symlink(big, p);
         },
         "is a symbolic link"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
        {"a file beyond the bound",
         [](const fs::path& p) {
             write_file(p, writing_foreign_sidecar());
             // One byte past the limit, so the bound itself is tested and not merely a very large
             // file.
             fs::resize_file(p, xmp::kMaxSidecarBytes + 1);
         },
         "is larger than 2 MiB"},
        {"a read-only sidecar",
         [](const fs::path& p) {
             write_file(p, writing_foreign_sidecar());
             // Readable for everybody and writable for nobody: inference can still read it, so the
             // refusal must come at the write.
             fs::permissions(
                 p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         "is read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all is used because one case leaves a folder in the sidecar's place.
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
        write_file(photo(1), "raw");
        c.make(sidecar(1));
        // The ASSERT in the FIFO case leaves only its lambda, so the test has to stop here itself.
        if (HasFatalFailure()) return;
        struct stat before{};
        // lstat describes a link without following it, so a link replaced by a regular file would
        // show up in the inode and mode compared below.
        ASSERT_EQ(::lstat(sidecar(1).c_str(), &before), 0);
        // Lists the folder anew at each call and is used again after the pass, where an extra name
        // would be a backup or a temporary file.
        const auto names_before = [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(dir_.path()))
                names.push_back(e.path().filename());
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto listed = names_before();

        // The limit of a second covers the reading and both writes. Opening a FIFO that has no
        // writer would normally block, and reading /dev/zero to its end would never finish.
        const auto start = std::chrono::steady_clock::now();
        const auto reading = read_sidecar_for_inference(photo(1));
        // The read-only file reads without trouble, so its failure is looked for only in the
        // writing pass.
        if (c.name != "a read-only sidecar") {
            ASSERT_TRUE(reading.unreadable);
            EXPECT_THAT(reading.unreadable->chain(), ::testing::HasSubstr(c.message));
        }
        // The writing pass on its own (the sidecar may change after the inference read).
        std::vector<InferenceResult> one(1);
        one[0].file = photo(1);
        one[0].style = camera_raw_style();
        one[0].output.image_id = reading.image_id;
        one[0].output.edit = kSettings;
        // Replacing the settings and adding a snapshot must both be refused with the same cause.
        for (const auto& style : {camera_raw_style(), snapshot_style("Wedding")}) {
            one[0].style = style;
            base::log::ScopedCapture capture;
            auto written =
                apply_consistency_and_write_xmps(one, std::vector{style.style_id}, {}, 1);
            ASSERT_TRUE(written.ok()) << written.error().chain();
            EXPECT_TRUE(written->written.empty());
            ASSERT_EQ(written->failed.size(), 1u);
            ASSERT_TRUE(written->failed[0].error);
            EXPECT_THAT(*written->failed[0].error,
                        ::testing::StartsWith("Failed to write XMP for edited image: "));
            EXPECT_THAT(*written->failed[0].error, ::testing::HasSubstr(c.message));
            // The log line and the crash report carry the cause.
            EXPECT_TRUE(capture->contains(Level::Warn, c.message));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        struct stat after{};
        ASSERT_EQ(::lstat(sidecar(1).c_str(), &after), 0);
        // The same inode means that the entry was not replaced, and the same size and mode that it
        // was not changed in place.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(names_before(), listed);
    }
    // Adds owner rights to what the last case left, its read-only sidecar included, before the
    // fixture removes the folder.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    }
}

TEST_F(WritingPass, TheBackupIsDecidedFromTheSidecarOnDiskAtTheWrite) {
    // At inference time the sidecar is this system's own; before the write another program
    // replaces it with its own file, which must be kept.
    auto first = apply_consistency_and_write_xmps(results({camera_raw_style()}, 1), {}, {}, 1);
    ASSERT_TRUE(first.ok());
    // Taken before the sidecar is swapped, so the summary still says that the file is this
    // system's.
    auto inferred = results({camera_raw_style()}, 1);
    ASSERT_TRUE(inferred[0].output.summary->has_tool_build_version);
    write_file(sidecar(1), keyworded_foreign_sidecar());
    // The results are stale at this point: they describe the marked file, while a foreign one lies
    // on disk. The order list is empty, and the style is written all the same.
    auto second = apply_consistency_and_write_xmps(inferred, {}, {}, 1);
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second->written.size(), 1u);
    EXPECT_EQ(read_file(dir_.path() / "IMG_0001.backup.xmp"), keyworded_foreign_sidecar());

    // And the other way round: another program's file at inference time that this system's
    // own output replaced meanwhile gets no second backup.
    fs::remove(dir_.path() / "IMG_0001.backup.xmp");
    write_file(sidecar(2), keyworded_foreign_sidecar());
    // Read while the sidecar of photo 2 is still foreign. The pass on the next line then replaces
    // that file and makes its backup.
    auto foreign_then = results({camera_raw_style()}, 2);
    ASSERT_TRUE(apply_consistency_and_write_xmps(results({camera_raw_style()}, 2), {}, {}, 2).ok());
    // Removed so that a backup made by the stale results would be seen; the sidecar now bears this
    // system's mark, so none may appear.
    fs::remove(dir_.path() / "IMG_0002.backup.xmp");
    ASSERT_TRUE(apply_consistency_and_write_xmps(foreign_then, {}, {}, 2).ok());
    EXPECT_FALSE(fs::exists(dir_.path() / "IMG_0002.backup.xmp"));
}

TEST_F(WritingPass, WriteTemporariesOfAKilledPassGoAtARerunAndAtTheNextStart) {
    const pid_t killed = gone_pid();
    // The process id in a temporary's name tells a leftover from a file that is still being
    // written.
    const fs::path left = dir_.path() / fmt::format(".IMG_0001.xmp.tmp-{}-aB3dE9", killed);
    // Carries the id of this test process, which is alive, so neither of the two clean-ups may
    // remove it.
    const fs::path running = dir_.path() / fmt::format(".IMG_0002.xmp.tmp-{}-aB3dE9", ::getpid());
    write_file(left, "half a sidecar");
    write_file(running, "one being written");

    // A rerun in the same folder: the dead writer's temporary goes, a live one stays.
    EXPECT_EQ(remove_stale_sidecar_temporaries({dir_.path()}), 1u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(running));

    // The start: the journal of the dead writer names the folder.
    write_file(left, "half a sidecar");
    const fs::path journals = dir_.path() / "journals";
    {
        // Records the folders of a running pass for as long as the object lives; the end of this
        // block stands for the end of the pass.
        WriteJournal live(journals, {dir_.path()});
        fs::create_directories(journals);
        // A journal is named after its process id and lists folders, each ended by a zero byte.
        // The second folder does not exist, and the sweep must pass over it. The zero bytes are
        // built as strings of length 1 because a literal would end at them.
        write_file(
            journals / fmt::format("{}-0123.folders", killed),
            dir_.path().string() + std::string(1, '\0') + "/nowhere/at/all" + std::string(1, '\0'));
        EXPECT_EQ(sweep_write_journals(journals), 1u);
        EXPECT_FALSE(fs::exists(left));
        EXPECT_TRUE(fs::exists(running));
        // Only this process's own journal is left, until its pass is done.
        std::size_t count = 0;
        for (const auto& e : fs::directory_iterator(journals)) {
            EXPECT_TRUE(e.path().filename().string().starts_with(fmt::format("{}-", ::getpid())));
            ++count;
        }
        EXPECT_EQ(count, 1u);
    }
    // The process's own journal goes when its object is destroyed, so nothing is left for a later
    // sweep.
    EXPECT_TRUE(fs::is_empty(journals));
}

TEST_F(WritingPass, ConsistencyFailureEndsThePassAndKeepsEarlierFiles) {
    int calls = 0;
    // Called once per style, over both photos. The second call is therefore the snapshot style's,
    // made after the camera-raw files have been written.
    ConsistencyFunction failing_second = [&](std::vector<ml::EditConsistencyInput> in)
        -> base::Result<std::vector<ml::EditConsistencyItem>> {
        if (++calls == 2) return base::Error("ordering broke");
        // The first call goes to the real function, so that the pass has written files by the time
        // the second one fails.
        return ml::compute_edit_consistency(std::move(in));
    };
    base::log::ScopedCapture capture;
    auto written = apply_consistency_and_write_xmps(
        results({camera_raw_style(), snapshot_style("Wedding")}, 2),
        std::vector{kCameraRawStyle, kSnapshotStyle}, {}, 2, {}, failing_second);
    // An error here ends the whole pass, unlike a photo that cannot be written, which is listed in
    // failed while the call still succeeds.
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "ordering broke");
    EXPECT_TRUE(
        capture->contains(Level::Warn, "Edit consistency post processing failed: ordering broke"));
    EXPECT_EQ(crashes_->reports(), std::vector<std::string>{"ordering broke"});
    // Nothing is rolled back: both sidecars keep the first style's output and hold no snapshot
    // from the second.
    for (int n = 1; n <= 2; ++n) {
        auto doc = read_xmp_from_path(sidecar(n));
        ASSERT_TRUE(doc.ok());
        EXPECT_EQ(doc->get_text(ns::tavo_core, "StyleId"), kCameraRawStyle.to_hyphenated());
        EXPECT_FALSE(doc->exists(ns::crss, "SavedSettings"));
    }
}

TEST_F(WritingPass, BadDestinationsFailOnlyTheirPhoto) {
    // A malformed sidecar and one that is not UTF-8 are left as they are.
    write_file(sidecar(1), "<x:xmpmeta><rdf:RDF>");
    write_file(sidecar(2), "\xff\xfe not xmp");
    // A snapshot is added to what the sidecar already holds, so a file that cannot be parsed fails
    // its photo instead of being replaced by a new one. Photo 3 has no sidecar and gets one.
    auto written = apply_consistency_and_write_xmps(results({snapshot_style("Wedding")}, 3),
                                                    std::vector{kSnapshotStyle}, {}, 3);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written->written.size(), 1u);
    ASSERT_EQ(written->failed.size(), 2u);
    // Byte equality shows that the unreadable files were not even partly rewritten.
    EXPECT_EQ(read_file(sidecar(1)), "<x:xmpmeta><rdf:RDF>");
    EXPECT_EQ(read_file(sidecar(2)), "\xff\xfe not xmp");
    EXPECT_TRUE(fs::exists(sidecar(3)));
}

TEST_F(WritingPass, PreEditStripLeavesNoCropOrientationOrLensProfile) {
    // Brings an orientation and a crop from the old file. The template adds an enabled lens
    // profile and the prediction a level of 2.5, so strip has to win over three sources.
    write_file(sidecar(1), xmp::testing::xmp_doc(
                               "tiff:Orientation=\"6\" crs:HasCrop=\"True\" crs:CropLeft=\"0.1\" "
                               "crs:CropTop=\"0\" crs:CropRight=\"0.9\" crs:CropBottom=\"1\" "
                               "crs:CropAngle=\"2\""));
    ResolvedStyle pre_edit = camera_raw_style();
    pre_edit.strip = true;
    auto written = apply_consistency_and_write_xmps(results({pre_edit}, 1),
                                                    std::vector{kCameraRawStyle}, {}, 1);
    ASSERT_TRUE(written.ok());
    ASSERT_EQ(written->written.size(), 1u);
    auto doc = read_xmp_from_path(sidecar(1));
    ASSERT_TRUE(doc.ok());
    // The lens profile and the crop are written as switched off, while the crop angle and the
    // orientation are absent altogether.
    EXPECT_EQ(doc->get_text(ns::crs, "LensProfileEnable"), "0");
    EXPECT_EQ(doc->get_bool(ns::crs, "HasCrop"), false);
    EXPECT_FALSE(doc->exists(ns::crs, "CropAngle"));
    EXPECT_FALSE(doc->exists(ns::tiff, "Orientation"));
    // The strip concerns geometry and lens only; the inferred settings are still written.
    EXPECT_EQ(doc->get_text(ns::crs, "Temperature"), "7000");
}

}  // namespace
}  // namespace tavo::engine::edit_inference
