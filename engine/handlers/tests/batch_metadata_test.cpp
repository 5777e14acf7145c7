// PATCH /projects/{id}/metadata on a real assets operator over a temporary database: the
// reading of each attribute, the per-photo loop with its reply statuses and error objects,
// the read-only package, and the cap on the reply's size.

#include "engine/handlers/batch_metadata.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/handlers/projects.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "query/tests/test_db.hpp"
#include "xmp/packet.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::handlers::projects {
namespace {

using nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using Change = meta::AssetPropertyChange;

// Builds a wall time with no zone attached: the fields are counted from the local epoch and no
// zone database or machine setting is consulted, so expected values are the same wherever the
// tests run. The hour, minute and second are plain durations added to the day, so a value past its
// range would carry over instead of failing.
xmp::LocalDateTime wall(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return xmp::LocalDateTime(local_days(year{y} / month{mo} / day{d}).time_since_epoch() +
                              hours(h) + minutes(mi) + seconds(s));
}

// Calls the attribute reader directly, without a database or route tree. Each row of the two
// tables is one attribute as it would stand in a request body; a new value needs only a new row.
TEST(BatchMetadataAttributes, AcceptedAndRefusedValues) {
    // The names cover both spellings of a kind and mixed case: "color" and "label" must both give
    // Color, "orientation" and "rotation" both Rotation. A null value must give an empty optional,
    // which is distinct from the empty label text further down.
    const struct {
        std::string name;
        json value;
        Change expected;
    } accepted[] = {
        {"Label", nullptr, Change{Change::Color{std::nullopt}}},
        // The five labels in the files' spelling, whatever case was sent; other text as sent.
        {"color", "red", Change{Change::Color{"Red"}}},
        {"label", "yellow", Change{Change::Color{"Yellow"}}},
        {"label", "PURPLE", Change{Change::Color{"Purple"}}},
        {"label", "Green", Change{Change::Color{"Green"}}},
        {"label", "orange", Change{Change::Color{"orange"}}},
        {"label", "", Change{Change::Color{""}}},
        {"RATING", "3", Change{Change::Rating{"3"}}},
        {"orientation", 8, Change{Change::Rotation{8}}},
        {"rotation", 1, Change{Change::Rotation{1}}},
        {"rotation", nullptr, Change{Change::Rotation{std::nullopt}}},
        {"tagged", true, Change{Change::Tagged{true}}},
        {"hide", nullptr, Change{Change::Hide{std::nullopt}}},
        // The offset must be written but the wall time is kept as it is.
        {"capture_time", "2023-06-01T10:20:30+02:00",
         Change{Change::CaptureTime{wall(2023, 6, 1, 10, 20, 30)}}},
        {"capture_time", "2023-06-01T10:20:30.250Z",
         Change{
             Change::CaptureTime{wall(2023, 6, 1, 10, 20, 30) + std::chrono::milliseconds(250)}}},
        // A leap second folds into the next second; the last nanosecond a time point holds.
        {"capture_time", "2016-12-31T23:59:60+00:00",
         Change{Change::CaptureTime{wall(2017, 1, 1, 0, 0, 0)}}},
        {"capture_time", "2262-04-11T23:47:16.854775807Z",
         Change{Change::CaptureTime{wall(2262, 4, 11, 23, 47, 16) +
                                    std::chrono::nanoseconds(854'775'807)}}},
        {"crop", json::array({0.25, 0.5, 0.75, 1, -2}),
         Change{Change::CropChange{xmp::Crop{0.25f, 0.5f, 0.75f, 1.0f, -2.0f}}}},
        {"crop",
         json{{"left", 0.25},
              {"top", 0.5},
              {"right", 0.75},
              {"bottom", 1},
              {"angle", -2},
              {"other", "ignored"}},
         Change{Change::CropChange{xmp::Crop{0.25f, 0.5f, 0.75f, 1.0f, -2.0f}}}},
    };
    for (const auto& c : accepted) {
        auto change = asset_metadata_change_from_attribute(c.name, c.value);
        ASSERT_TRUE(change.ok()) << c.name << " " << c.value << ": " << change.error().chain();
        // Reports the row's name when the wrong kind comes back. The std::get below picks its
        // alternative by the kind received, so a mismatch would also throw std::bad_variant_access
        // there.
        EXPECT_EQ(change->change.index(), c.expected.change.index()) << c.name;
        std::visit(
            [&](const auto& got) {
                using T = std::decay_t<decltype(got)>;
                // Compares the values inside the alternatives, because each kind holds its own
                // value type. `expected` has to hold the same alternative as `got` for this to
                // work.
                EXPECT_EQ(got.value, std::get<T>(c.expected.change).value) << c.name << c.value;
            },
            change->change);
    }

    // The message is compared in full, so the wording and the way the refused value is quoted are
    // fixed here. Whether a JSON number is an integer matters: 8 is accepted above, while 8.0 is
    // refused and printed as "8.0". The crop with "3" at index 2 is reported as `right`, which
    // fixes the array order as left, top, right, bottom, angle.
    const struct {
        std::string name;
        json value;
        std::string message;
    } refused[] = {
        {"rating", 3, "Expected value to be a string"},
        {"label", false, "Expected value to be a string"},
        {"orientation", 8.0, "Value 8.0 wasn't in range (1..8)"},
        {"orientation", 3.5, "Value 3.5 wasn't in range (1..8)"},
        {"orientation", "3", "Value \"3\" wasn't in range (1..8)"},
        {"orientation", 0, "Value 0 wasn't in range (1..8)"},
        {"rotation", 9, "Value 9 wasn't in range (1..8)"},
        {"tagged", "yes", "Value \"yes\" wasn't a bool"},
        {"hide", 1, "Value 1 wasn't a bool"},
        {"capture_time", 20230601, "capture time was not a string"},
        {"capture_time", "2024-05-01 10:20:30", "input contains invalid characters"},
        {"capture_time", "2024-05-01T10:20:30", "premature end of input"},
        {"capture_time", "2024-02-30T10:20:30Z", "input is out of range"},
        // Years past what a nanosecond time point holds are out of range, never an overflow.
        {"capture_time", "2262-04-11T23:47:16.854775808Z", "input is out of range"},
        {"capture_time", "5265-01-05T10:53:41+00:00", "input is out of range"},
        {"capture_time", "9999-12-31T23:59:59-23:59", "input is out of range"},
        {"crop", json::array({1, 2, 3, 4}),
         "invalid crop: invalid length 4, expected an array of 5 numbers"},
        {"crop", json{{"left", 1}, {"top", 2}, {"right", 3}, {"bottom", 4}},
         "invalid crop: missing field `angle`"},
        {"crop", json::array({1, 2, "3", 4, 5}),
         "invalid crop: invalid type for `right`: \"3\", expected a number"},
        {"Size", 1, "Unknown attribute Size"},
    };
    for (const auto& c : refused) {
        auto change = asset_metadata_change_from_attribute(c.name, c.value);
        ASSERT_FALSE(change.ok()) << c.name << " " << c.value;
        EXPECT_EQ(change.error().message(), c.message) << c.name << " " << c.value;
        // An unreadable capture time comes back without an HTTP status of its own; the other
        // refusals in the table carry 400.
        const std::optional<int> status =
            c.name == "capture_time" ? std::nullopt : std::optional<int>(400);
        EXPECT_EQ(change.error().status(), status) << c.name << " " << c.value;
    }
}

// Every kind of change of the table is asked for by its name and its alias, in any case,
// and null clears it: a kind added to the table is tried here without a line of this test.
TEST(BatchMetadataAttributes, EveryKindOfChangeIsReadByItsNames) {
    // The empty type_identity argument only carries the type, so the lambda can name each kind as
    // K without constructing a change.
    xmp::for_each_change_kind([&]<class K>(std::type_identity<K>) {
        std::vector<std::string> names = {std::string(K::kName)};
        // Checked at compile time for each K: a kind that declares no kAlias drops this statement
        // and is tried by its kName alone.
        if constexpr (requires { K::kAlias; }) names.emplace_back(K::kAlias);
        for (auto name : names) {
            // Upper-cases the loop's own copy of the name. The cast to unsigned char is needed
            // because std::toupper is undefined for negative values, which a plain char may hold.
            for (auto& ch : name)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            auto change = asset_metadata_change_from_attribute(name, nullptr);
            ASSERT_TRUE(change.ok()) << name << ": " << change.error().chain();
            ASSERT_TRUE(std::holds_alternative<K>(change->change)) << name;
            // Tests whether the optional is empty, not what it holds: a Tagged change holding
            // false would still count as a value and fail here.
            EXPECT_FALSE(std::get<K>(change->change).value) << name;
        }
    });
}

// Sends whole requests through the projects route tree and then looks at the reply, the rows and
// the files on disk. GoogleTest builds a new fixture for each test, so ratings and sidecars
// written by one test are not seen by the next.
class BatchMetadataTest : public ::testing::Test {
  protected:
    BatchMetadataTest()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)) {
        filters::ProjectsContext context;
        // Only the sending end is kept; the receiving end goes away with the temporary pair when
        // this statement ends.
        context.bundle.assets = std::make_shared<operators::AssetsOperator>(
            registry, nullptr, nullptr,
            base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
        context.blocking = blocking;
        // The context is moved into the tree, so whatever the routes need has to be set on it
        // before this line.
        tree = filters::projects_routes(std::move(context), handlers());
        main.project(1);
        main.project(2, ", project_type", ", 2");
        // Photos whose only file is a RAW file: their XMP goes into a new sidecar.
        for (int n : {10, 11}) {
            // The path without its extension, shared by the photo's row, its RAW file's row and
            // the sidecar: photo 10 has IMG_10.CR3 as its file and gets IMG_10.xmp beside it.
            const auto stem = dir.path() / fmt::format("IMG_{}", n);
            main.asset(n, 1, stem.string());
            // File ids are the photo's number plus 100, so photo 10 has file 110 and the two kinds
            // of id can't be confused. Only the row is inserted here; this statement puts no RAW
            // file on disk.
            main.exec(fmt::format(
                "INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}.CR3', 1)",
                lit(n + 100), lit(n), stem.string()));
        }
    }

    // Takes the body as text rather than JSON, so a test can send a document of any shape, and
    // runs the request to its final reply before returning.
    http::Reply patch(int project, const std::string& body) {
        http::Headers headers;
        headers.emplace_back("content-type", "application/vnd.api+json");
        http::Request request("PATCH", "/projects/" + uid(project).to_hyphenated() + "/metadata",
                              std::move(headers));
        request.set_body(body);
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }
    // The id is passed on as it stands, so a test can send the simple form, the hyphenated form or
    // text that is no id. A braced list of name and value pairs given as `attributes` becomes a
    // JSON object.
    static json resource(const std::string& id, json attributes) {
        return json{{"type", "asset"}, {"id", id}, {"attributes", std::move(attributes)}};
    }
    // The inner json(...) turns the vector into an array, so a single resource is still sent as a
    // list, which the handler requires.
    static std::string batch(std::vector<json> resources) {
        return json{{"data", json(std::move(resources))}}.dump();
    }
    // Reads the column straight from the database, so a test doesn't rely on the reply to know
    // what was written. An SQL NULL comes back as the text "NULL", which keeps it apart from an
    // empty string.
    std::string rating(int n) {
        return main.text("SELECT coalesce(rating, 'NULL') FROM assets WHERE id = " + lit(n));
    }

    // Has to stay declared before `registry`, which is built from its pool: members are
    // initialised in the order they are declared.
    TestDb main;
    ::tavo::db::testing::TempDir dir;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    http::BoxedFilter tree;
};

// The four requests share one database, so each check of a rating builds on the requests before
// it: photo 10 goes from 4 to 5 and then stays at 5.
TEST_F(BatchMetadataTest, StatusFollowsWhatSucceeded) {
    const std::string project = uid(1).to_hyphenated();
    const auto a = uid(10).to_simple();
    const auto b = uid(11).to_hyphenated();

    const auto all =
        patch(1, batch({resource(a, {{"rating", "4"}}), resource(b, {{"Rating", "2"}})}));
    EXPECT_EQ(all.status, 200u) << all.body;
    EXPECT_EQ(all.body, R"({"meta":{"errors":[]}})");
    EXPECT_EQ(rating(10), "4");
    EXPECT_EQ(rating(11), "2");

    // The loop is not all or nothing: photo 10 keeps its new rating although photo 11 fails. The
    // error object's `id` is the project's; the photo is named only in the detail text.
    const auto mixed =
        patch(1, batch({resource(a, {{"rating", "5"}}), resource(b, {{"size", 3}})}));
    EXPECT_EQ(mixed.status, 207u) << mixed.body;
    EXPECT_EQ(
        json::parse(mixed.body),
        (json{{"meta",
               {{"errors", json::array({{{"id", project},
                                         {"detail", "failed to write asset metadata with id: " + b +
                                                        ": Unknown attribute size"}}})}}}}));
    EXPECT_EQ(rating(10), "5");
    EXPECT_EQ(rating(11), "2");

    // With no photos nothing failed and nothing succeeded, and the reply is 207 with an empty
    // error list rather than 200 or 400.
    const auto empty = patch(1, R"({"data":[]})");
    EXPECT_EQ(empty.status, 207u);
    EXPECT_EQ(empty.body, R"({"meta":{"errors":[]}})");

    // Two failures at different stages. "abc" fails as an id and the loop still goes on to the
    // next resource; there the rating "abc" is a string, which the attribute reader accepts, and
    // it is refused only when it has to become an integer.
    const auto none =
        patch(1, batch({resource("abc", {{"rating", "1"}}), resource(a, {{"rating", "abc"}})}));
    EXPECT_EQ(none.status, 400u) << none.body;
    const auto errors = json::parse(none.body).at("meta").at("errors");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0].at("detail").get<std::string>(),
                ::testing::StartsWith("Failed to parse asset id: "));
    // The id was sent in simple form but is reported hyphenated, so a client can't match the
    // detail against the exact text it sent.
    EXPECT_EQ(errors[1].at("detail"),
              "failed to write asset metadata with id: " + uid(10).to_hyphenated() +
                  ": Failed to parse rating value abc as integer: invalid digit found in string");
    EXPECT_EQ(rating(10), "5");
}

// Sends five attributes in one resource and checks them in both places they are stored, then sends
// a second request to the same photo to see that it updates the sidecar instead of replacing it.
TEST_F(BatchMetadataTest, ChangesReachTheRowAndTheSidecar) {
    const auto reply = patch(
        1,
        batch({resource(uid(10).to_simple(), {{"Rating", "4"},
                                              {"label", "Red"},
                                              {"tagged", true},
                                              {"capture_time", "2023-06-01T10:20:30+02:00"},
                                              {"crop", json::array({0.25, 0.5, 0.75, 1, 0})}})}));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(rating(10), "4");
    EXPECT_EQ(main.text("SELECT color FROM assets WHERE id = " + lit(10)), "Red");

    const auto sidecar = dir.path() / "IMG_10.xmp";
    auto text = xmp::read_utf8_file(sidecar);
    ASSERT_TRUE(text.ok()) << text.error().chain();
    auto packet = xmp::XmpPacket::try_from_str(*text);
    ASSERT_TRUE(packet.ok()) << packet.error().chain();
    // The rating was sent as the text "4" and the column gives text too, while the sidecar's value
    // has to read as an integer.
    EXPECT_EQ(packet->get_i32(xmp::ns::xmp, "Rating"), 4);
    EXPECT_EQ(packet->get_text(xmp::ns::xmp, "Label"), "Red");
    EXPECT_EQ(packet->get_bool(xmp::ns::xmp_dm, "good"), true);
    // The wall time as sent, the offset not applied.
    const auto taken = packet->get_text(xmp::ns::exif, "DateTimeOriginal");
    // Stops the test here if the property is absent, since the next line dereferences it. Had the
    // offset been applied, 10:20:30+02:00 would read 08:20:30.
    ASSERT_TRUE(taken.has_value());
    EXPECT_THAT(*taken, ::testing::StartsWith("2023-06-01T10:20:30"));
    EXPECT_EQ(packet->get_bool(xmp::ns::crs, "HasCrop"), true);
    // The first and fourth numbers of the crop array. Exact comparison works because 0.25 and 1.0
    // have exact binary forms, so passing through the float fields of a crop loses nothing.
    EXPECT_EQ(packet->get_f64(xmp::ns::crs, "CropLeft"), 0.25);
    EXPECT_EQ(packet->get_f64(xmp::ns::crs, "CropBottom"), 1.0);
    // The new sidecar is one of the photo's files from now on.
    EXPECT_EQ(main.text("SELECT path FROM files WHERE type = 3 AND asset_id = " + lit(10)),
              sidecar.string());
    // The other photo was not asked for and has no sidecar.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "IMG_11.xmp"));

    // A later change keeps what the sidecar already holds.
    const auto again = patch(1, batch({resource(uid(10).to_simple(), {{"rating", "2"}})}));
    ASSERT_EQ(again.status, 200u) << again.body;
    auto reread = xmp::XmpPacket::try_from_str(*xmp::read_utf8_file(sidecar));
    ASSERT_TRUE(reread.ok());
    // The rating is replaced while the label, which the second request doesn't mention, is still
    // there.
    EXPECT_EQ(reread->get_i32(xmp::ns::xmp, "Rating"), 2);
    EXPECT_EQ(reread->get_text(xmp::ns::xmp, "Label"), "Red");
}

// Both requests carry the same body, with a single object where a list is expected. Only the
// project differs, so 409 against 400 shows which check comes first.
TEST_F(BatchMetadataTest, RefusalsBeforeTheLoop) {
    // A read-only package is refused before the document's shape is looked at.
    const auto package = patch(2, R"({"data":{"type":"asset","id":"x"}})");
    EXPECT_EQ(package.status, 409u) << package.body;
    const auto single = patch(1, R"({"data":{"type":"asset","id":"x"}})");
    EXPECT_EQ(single.status, 400u);
    // A refusal of the whole document puts `errors` at the top level, whereas failures of single
    // photos are listed under `meta`.
    EXPECT_EQ(json::parse(single.body).at("errors").at(0).at("detail"),
              "Expected jsonapi document with multiple data objects");
}

// Every resource names the same photo with an attribute that doesn't exist, so each one adds an
// error and nothing is written. Repeated ids are not merged: the total below counts all of them.
TEST_F(BatchMetadataTest, AReplyWithManyErrorsStaysValidJsonUnderTheLimit) {
    std::vector<json> resources;
    const int count = 8000;
    for (int i = 0; i < count; ++i) {
        // Padding the number to 60 digits makes the names distinct but equally long, 68 characters
        // each. A detail text is then 164 characters, 40 + 36 for the id + 20 + 68, so 8000 of
        // them come to 1,312,000 characters before any JSON around them.
        resources.push_back(resource(uid(10).to_simple(), {{fmt::format("unknown_{:060}", i), 1}}));
    }
    const auto reply = patch(1, batch(std::move(resources)));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_LE(reply.body.size(), kBatchMetadataReplyLimit);
    const json doc = json::parse(reply.body);  // throws when cut mid-text
    // The full number of failures is still reported when the list itself has been shortened, so a
    // client can tell that entries were left out.
    EXPECT_EQ(doc.at("meta").at("errors_total"), count);
    const auto& kept = doc.at("meta").at("errors");
    // The two bounds go together: some errors must have been dropped, or the limit was not tried
    // at all, yet more than 1000 must remain, so cutting the list down to almost nothing would
    // fail too.
    EXPECT_GT(kept.size(), 1000u);
    EXPECT_LT(kept.size(), static_cast<std::size_t>(count));
    // The last entry kept must be a complete error object with its detail, not a remnant of the
    // one that no longer fitted.
    EXPECT_THAT(kept.back().at("detail").get<std::string>(), ::testing::HasSubstr("unknown_"));
}

}  // namespace
}  // namespace tavo::engine::handlers::projects
