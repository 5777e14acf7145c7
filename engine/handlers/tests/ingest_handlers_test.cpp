// Browsing a card before an import, through the ingest routes on a generated card folder
// with a DCIM tree and real JPEG files: the photo list with its files, the folder tree, and
// the thumbnail and metadata of a listed photo sent back as its document, with every error
// the front-end can meet.

#include "engine/handlers/ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/tests/test_support.hpp"
#include "engine/handlers/tests/json_api_request.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "exif/tests/exif_builder.hpp"
#include "image/util.hpp"

namespace tavo::engine::handlers::ingest {
namespace {

namespace fs = std::filesystem;
using exif::testing::TiffBuilder;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

Bytes plain_jpeg(std::uint32_t width, std::uint32_t height) {
    image::Rgb8Image pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.pixels.assign(std::size_t{width} * height * 3, 120);
    return *image::encode_jpeg(std::move(pixels), 83);
}

// A camera JPEG: turned (orientation 6), with its capture time, its pixel size and a small
// EXIF thumbnail.
Bytes camera_jpeg() {
    TiffBuilder exif;
    exif.short_(TiffBuilder::Ifd::Ifd0, 274, {6})
        .ascii(TiffBuilder::Ifd::Ifd0, 272, "Test Camera")
        .ascii(TiffBuilder::Ifd::Exif, 36867, "2024:06:01 14:03:22")
        .long_(TiffBuilder::Ifd::Exif, 40962, {64})
        .long_(TiffBuilder::Ifd::Exif, 40963, {48})
        .thumbnail(plain_jpeg(16, 12));
    return exif::testing::insert_exif_into_jpeg(plain_jpeg(64, 48), exif.build());
}

void write(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}
void write(const fs::path& path, const std::string& text) {
    write(path, Bytes(text.begin(), text.end()));
}

std::string query_escape(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// A sidecar with the photographer's rating.
const std::string kSidecar =
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
    R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" )"
    R"(xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="4"/></rdf:RDF></x:xmpmeta>)";

class IngestBrowseTest : public ::testing::Test {
  protected:
    IngestBrowseTest() : blocking(std::make_shared<base::BlockingPool>("ingest-test", 2)) {
        filters::IngestContext context;
        context.blocking = blocking;
        tree = filters::ingest_routes(std::move(context), handlers());

        // A card as a camera writes it: a RAW, JPEG and sidecar triple (the RAW is not one
        // the decoder can read), a JPEG with its sidecar, a lone JPEG in a second folder,
        // and a file that is no photo.
        const fs::path dcim = card / "DCIM" / "100CANON";
        write(dcim / "IMG_0001.CR3", std::string("not really a raw file"));
        write(dcim / "IMG_0001.JPG", camera_jpeg());
        write(dcim / "IMG_0001.xmp", kSidecar);
        write(dcim / "IMG_0002.JPG", camera_jpeg());
        write(dcim / "IMG_0002.xmp", kSidecar);
        write(card / "DCIM" / "101CANON" / "IMG_0100.JPG", plain_jpeg(32, 20));
        write(card / "MISC" / "notes.txt", std::string("x"));
        write(card / "TOP.JPG", plain_jpeg(8, 8));
    }

    http::Reply send(const std::string& method, const std::string& target,
                     std::optional<std::string> body = std::nullopt) {
        auto request = testing::json_api_request(method, target, std::move(body));
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }
    http::Reply get(const std::string& target) { return send("GET", target); }

    json list(const std::string& path, const std::string& extra = "") {
        const auto reply = get("/ingest/list?_path=" + query_escape(path) + extra);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/vnd.api+json");
        return json::parse(reply.body);
    }

    // The document of one listed photo, as the front-end sends it back: the asset and the
    // listing's files of it.
    static json photo_document(const json& listing, const std::string& path) {
        json doc;
        doc["included"] = json::array();
        for (const auto& asset : listing["data"]) {
            if (asset["attributes"]["path"] != path) continue;
            doc["data"] = asset;
            for (const auto& file : listing["included"]) {
                if (file["relationships"]["asset"]["data"]["id"] == asset["id"])
                    doc["included"].push_back(file);
            }
        }
        EXPECT_TRUE(doc.contains("data")) << path;
        return doc;
    }

    static std::vector<std::string> details(const http::Reply& reply) {
        std::vector<std::string> out;
        const json doc = json::parse(reply.body);
        for (const auto& e : doc["errors"]) out.push_back(e["detail"]);
        return out;
    }

    ::tavo::db::testing::TempDir dir;
    fs::path card = dir.path() / "CARD";
    std::shared_ptr<base::BlockingPool> blocking;
    http::BoxedFilter tree;
};

TEST_F(IngestBrowseTest, ListsTheCardsPhotosWithTheirFiles) {
    const json doc = list(card.string());
    ASSERT_EQ(doc.size(), 2u) << doc.dump();  // data and included only
    const std::string c = card.string();
    std::vector<std::string> paths;
    for (const auto& a : doc["data"]) paths.push_back(a["attributes"]["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{c + "/DCIM/100CANON/IMG_0001",
                                               c + "/DCIM/100CANON/IMG_0002",
                                               c + "/DCIM/101CANON/IMG_0100", c + "/TOP"}));

    const json& triple = doc["data"][0];
    EXPECT_EQ(triple["type"], "asset");
    EXPECT_EQ(triple["attributes"], json({{"status", 0}, {"path", paths[0]}}));
    EXPECT_FALSE(triple.contains("relationships"));
    const std::string id = triple["id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The files of each photo follow in the photo's order, each naming its photo.
    ASSERT_EQ(doc["included"].size(), 7u);
    std::vector<std::string> types;
    std::set<std::string> file_ids;
    for (int i = 0; i < 3; ++i) {
        const json& f = doc["included"][i];
        EXPECT_EQ(f["type"], "file");
        EXPECT_EQ(f["relationships"]["asset"]["data"], json({{"type", "asset"}, {"id", id}}));
        EXPECT_FALSE(f["attributes"].contains("style_id"));
        const std::string modified = f["attributes"]["modified"];
        EXPECT_EQ(modified.size(), 20u) << modified;  // "%FT%TZ"
        EXPECT_EQ(modified.back(), 'Z');
        types.push_back(f["attributes"]["type"]);
        file_ids.insert(f["id"].get<std::string>());
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"JPEG", "RAW", "Sidecar"}));
    EXPECT_EQ(file_ids.size(), 3u);

    // Every listing makes new ids for the same photos.
    const json again = list(card.string());
    EXPECT_EQ(again["data"].size(), 4u);
    EXPECT_EQ(again["data"][0]["attributes"]["path"], paths[0]);
    EXPECT_NE(again["data"][0]["id"], id);
    EXPECT_NE(again["included"][0]["id"], doc["included"][0]["id"]);
}

TEST_F(IngestBrowseTest, ListingReachesSubfoldersUnlessToldNotTo) {
    EXPECT_EQ(list(card.string(), "&_recursive=true")["data"].size(), 4u);
    const json flat = list(card.string(), "&_recursive=false");
    ASSERT_EQ(flat["data"].size(), 1u);
    EXPECT_EQ(flat["data"][0]["attributes"]["path"], (card / "TOP").string());

    EXPECT_EQ(list((card / "MISC").string()).dump(), R"({"data":[],"included":[]})");

    // A card that is not there is not an empty card; a path that is not plain is refused
    // as it stands, naming the query member and why.
    EXPECT_EQ(get("/ingest/list?_path=" + (card / "gone").string()).status, 404u);
    const struct {
        std::string path;
        const char* detail;
    } refused[] = {
        {card.string() + "/a%00b", "`_path` contains a control or invisible character"},
        {query_escape(card.string() + "/DCIM/"), "`_path` has a doubled or trailing separator"},
        {query_escape(card.string() + "/DCIM/../MISC"), "`_path` has a \".\" or \"..\" component"},
        {"DCIM", "`_path` is not an absolute path"},
    };
    for (const auto& r : refused) {
        for (const char* route : {"/ingest/list", "/ingest/sessions", "/ingest/directory_list",
                                  "/ingest/destinations"}) {
            const auto reply = get(std::string(route) + "?_path=" + r.path);
            EXPECT_EQ(reply.status, 400u) << route << " " << r.path << ": " << reply.body;
            EXPECT_EQ(details(reply), std::vector<std::string>{r.detail}) << route;
        }
    }
}

TEST_F(IngestBrowseTest, DirectoryListAnswersTwoLevelsAsText) {
    const std::string c = card.string();
    const auto reply = get("/ingest/directory_list?_path=" + query_escape(c));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, R"({"path":")" + c + R"(","subdirectory_count":2,"subdirectories":[)" +
                              R"({"path":")" + c + R"(/DCIM","subdirectory_count":2},)" +
                              R"({"path":")" + c + R"(/MISC","subdirectory_count":0}]})");

    // A file lists as empty; the path comes back as it was sent.
    const std::string file = c + "/TOP.JPG";
    const auto of_file = get("/ingest/directory_list?_path=" + query_escape(file));
    EXPECT_EQ(of_file.status, 200u);
    EXPECT_EQ(of_file.body, R"({"path":")" + file + R"(","subdirectory_count":0})");
    const auto missing = get("/ingest/directory_list?_path=" + query_escape(c + "/gone"));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.header("content-type"), "application/vnd.api+json");
    EXPECT_EQ(details(missing), std::vector<std::string>{"Specified directory does not exist"});
    // A path that is not UTF-8 is refused before anything reads it.
    fs::create_directories(card / std::string("bad\xff"));
    const auto bad = get("/ingest/directory_list?_path=" + query_escape(c + "/bad\xff"));
    EXPECT_EQ(bad.status, 400u) << bad.body;
    EXPECT_EQ(details(bad).at(0), "`_path` is not valid UTF-8");
}

TEST_F(IngestBrowseTest, ThumbnailOfAListedPhoto) {
    const json listing = list(card.string());
    const std::string asset =
        query_escape(photo_document(listing, (card / "DCIM/100CANON/IMG_0002").string()).dump());

    // The mini thumbnail carries the photo's size; the default size does not.
    const auto mini = get("/ingest/thumb?_min_size=0&_asset=" + asset);
    ASSERT_EQ(mini.status, 200u) << mini.body;
    EXPECT_EQ(mini.header("content-type"), "image/jpeg");
    EXPECT_EQ(mini.header("Original-Width"), "64");
    EXPECT_EQ(mini.header("Original-Height"), "48");
    EXPECT_EQ(mini.header("Rotation"), "6");
    EXPECT_EQ(image::jpeg_size(Bytes(mini.body.begin(), mini.body.end()))->width, 16u);

    const auto sized = get("/ingest/thumb?_asset=" + asset);
    ASSERT_EQ(sized.status, 200u) << sized.body;
    EXPECT_EQ(sized.header("content-type"), "image/jpeg");
    EXPECT_FALSE(sized.header("Original-Width").has_value());
    EXPECT_EQ(sized.header("Rotation"), "6");
    // Smaller than 500 pixels, the photo is served at its own size.
    EXPECT_EQ(image::jpeg_size(Bytes(sized.body.begin(), sized.body.end()))->width, 64u);

    // A photo without orientation carries no Rotation header.
    const auto plain = get("/ingest/thumb?_min_size=16&_asset=" +
                           query_escape(photo_document(listing, (card / "TOP").string()).dump()));
    ASSERT_EQ(plain.status, 200u) << plain.body;
    EXPECT_FALSE(plain.header("Rotation").has_value());
}

TEST_F(IngestBrowseTest, MetadataCompletesTheListedPhoto) {
    const json listing = list(card.string());
    json doc = photo_document(listing, (card / "DCIM/100CANON/IMG_0002").string());
    // A file that names another photo is not read for this one, and comes back unchanged.
    json stranger = listing["included"].back();
    doc["included"].push_back(stranger);

    const auto reply = send("PATCH", "/ingest/metadata", doc.dump());
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/vnd.api+json");
    const json got = json::parse(reply.body);
    EXPECT_EQ(got["data"]["id"], doc["data"]["id"]);
    EXPECT_EQ(got["data"]["attributes"]["capture_time"], "2024-06-01T14:03:22");
    EXPECT_EQ(got["data"]["attributes"]["model"], "Test Camera");
    EXPECT_EQ(got["data"]["attributes"]["rating"], 4);  // from the sidecar
    EXPECT_EQ(got["included"], doc["included"]);
    EXPECT_FALSE(got.contains("meta"));

    // Without included files nothing is read, and no `included` is answered.
    json bare;
    bare["data"] = doc["data"];
    const auto alone = send("PATCH", "/ingest/metadata", bare.dump());
    ASSERT_EQ(alone.status, 200u) << alone.body;
    const json got_alone = json::parse(alone.body);
    EXPECT_FALSE(got_alone.contains("included"));
    EXPECT_FALSE(got_alone["data"]["attributes"].contains("capture_time"));
}

TEST_F(IngestBrowseTest, BadDocumentsAndUnreadablePhotos) {
    const json listing = list(card.string());
    json doc = photo_document(listing, (card / "DCIM/101CANON/IMG_0100").string());
    json as_array = doc;
    as_array["data"] = json::array({doc["data"]});
    json wrong_type = doc;
    wrong_type["data"]["type"] = "photo";
    json relative = doc;
    relative["data"]["attributes"]["path"] = "DCIM/IMG";

    struct Case {
        std::string body;
        unsigned status;
        std::string first;  // the outermost message
    };
    const std::string failed_parse = "Failed to parse Asset from request body";
    const std::vector<Case> cases = {
        {as_array.dump(), 400, "Couldn't extract jsonapi resource from request body"},
        {R"({"data":null})", 400, "Couldn't extract jsonapi resource from request body"},
        {R"({"meta":{}})", 400, "Couldn't extract jsonapi resource from request body"},
        {wrong_type.dump(), 400, failed_parse},
        {relative.dump(), 400, failed_parse},
    };
    for (const auto& c : cases) {
        const auto thumb = get("/ingest/thumb?_asset=" + query_escape(c.body));
        EXPECT_EQ(thumb.status, c.status) << c.body << ": " << thumb.body;
        EXPECT_EQ(details(thumb).at(0), c.first) << c.body;
        const auto meta = send("PATCH", "/ingest/metadata", c.body);
        EXPECT_EQ(meta.status, c.status) << c.body << ": " << meta.body;
        EXPECT_EQ(details(meta).at(0), c.first) << c.body;
    }
    const auto not_json = get("/ingest/thumb?_asset=%7Bnope");
    EXPECT_EQ(not_json.status, 400u);
    EXPECT_EQ(details(not_json).at(0),
              "Invalid `_asset` parameter, expected valid JSONAPI document");
    EXPECT_EQ(details(not_json).size(), 2u);  // with the reader's reason

    // The photo went missing after the listing: 404, the two messages nested the other way
    // round in each handler.
    fs::remove(card / "DCIM" / "101CANON" / "IMG_0100.JPG");
    const std::string shown = (card / "DCIM/101CANON/IMG_0100").string() + " (" +
                              doc["data"]["id"].get<std::string>() + ")";
    const std::string panic = "Caught panic while initializing asset " + shown;
    const std::string failed = "Asset metadata initialization failed for asset " + shown;
    const auto thumb = get("/ingest/thumb?_asset=" + query_escape(doc.dump()));
    EXPECT_EQ(thumb.status, 404u) << thumb.body;
    const auto thumb_details = details(thumb);
    ASSERT_GE(thumb_details.size(), 3u);
    EXPECT_EQ(thumb_details[0], panic);
    EXPECT_EQ(thumb_details[1], failed);
    const auto meta = send("PATCH", "/ingest/metadata", doc.dump());
    EXPECT_EQ(meta.status, 404u) << meta.body;
    const auto meta_details = details(meta);
    ASSERT_GE(meta_details.size(), 3u);
    EXPECT_EQ(meta_details[0], failed);
    EXPECT_EQ(meta_details[1], panic);
}

// A scanned photo whose files were born at the given minutes after a fixed moment (none:
// the file system kept no birth time).
scan::FoundAsset photo_at(const std::string& path, std::vector<std::optional<double>> minutes) {
    scan::FoundAsset found;
    found.asset.id = base::Uuid::new_v4();
    found.asset.path = path;
    const base::Timestamp origin = base::from_unix_seconds(1'717'250'000);
    int n = 0;
    for (const auto& m : minutes) {
        scan::AssetFile file{path + (n++ == 0 ? ".CR3" : ".JPG"),
                             n == 1 ? data::FileType::RAW : data::FileType::JPEG, std::nullopt,
                             std::nullopt};
        if (m) {
            file.created = origin + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double, std::ratio<60>>(*m));
        }
        found.files.push_back(std::move(file));
    }
    return found;
}

std::vector<std::vector<std::size_t>> grouping(const std::vector<scan::FoundAsset>& found,
                                               std::int64_t gap) {
    auto sessions = group_sessions(found, gap);
    EXPECT_TRUE(sessions.ok()) << sessions.error().chain();
    std::vector<std::vector<std::size_t>> out;
    if (sessions.ok()) {
        for (const auto& s : *sessions) out.push_back(s.assets);
    }
    return out;
}

using Groups = std::vector<std::vector<std::size_t>>;

TEST(IngestSessions, PhotosAreCutWhereTheirNeighboursLieMoreThanTheGapApart) {
    // 0, 10, 20 and 130 minutes: no two neighbours lie more than 120 minutes apart.
    const std::vector<scan::FoundAsset> shoot = {photo_at("/c/a", {0.0}), photo_at("/c/b", {10.0}),
                                                 photo_at("/c/c", {20.0}),
                                                 photo_at("/c/d", {130.0})};
    EXPECT_EQ(grouping(shoot, 120), (Groups{{0, 1, 2, 3}}));
    EXPECT_EQ(grouping(shoot, 60), (Groups{{0, 1, 2}, {3}}));
    EXPECT_EQ(grouping(shoot, -1), (Groups{{0}, {1}, {2}, {3}}));

    // A pause of exactly the gap does not cut; a second more does.
    const std::vector<scan::FoundAsset> pause = {photo_at("/c/a", {0.0}), photo_at("/c/b", {60.0})};
    EXPECT_EQ(grouping(pause, 60), (Groups{{0, 1}}));
    const std::vector<scan::FoundAsset> longer = {photo_at("/c/a", {0.0}),
                                                  photo_at("/c/b", {60.0 + 1.0 / 60})};
    EXPECT_EQ(grouping(longer, 60), (Groups{{0}, {1}}));

    // Gap 0: only equal times share a session, and they keep the scan's order. A photo's
    // time is its earliest file; photos without any are left out.
    const std::vector<scan::FoundAsset> mixed = {
        photo_at("/c/a", {5.0}), photo_at("/c/b", {std::nullopt, std::nullopt}),
        photo_at("/c/c", {9.0, 1.0}), photo_at("/c/d", {5.0}),
        photo_at("/c/e", {std::nullopt, 2.0})};
    EXPECT_EQ(grouping(mixed, 0), (Groups{{2}, {4}, {0, 3}}));
    EXPECT_FALSE(asset_time(mixed[1]).has_value());

    // The whole range of gaps compares without overflow; beyond it, a clear 400.
    EXPECT_EQ(grouping(shoot, kMaxSessionGapMinutes), (Groups{{0, 1, 2, 3}}));
    EXPECT_EQ(grouping(shoot, -kMaxSessionGapMinutes), (Groups{{0}, {1}, {2}, {3}}));
    for (const std::int64_t gap : {kMaxSessionGapMinutes + 1, -kMaxSessionGapMinutes - 1,
                                   std::numeric_limits<std::int64_t>::min()}) {
        const auto refused = group_sessions(shoot, gap);
        ASSERT_FALSE(refused.ok()) << gap;
        EXPECT_EQ(refused.error().status(), 400);
    }
    // With fewer than two timed photos no difference is taken, so any gap will do.
    EXPECT_EQ(grouping({photo_at("/c/a", {0.0})}, std::numeric_limits<std::int64_t>::max()),
              (Groups{{0}}));
}

TEST(IngestSessions, PreviewPositions) {
    using P = std::vector<std::size_t>;
    EXPECT_EQ(preview_positions(0), P{});
    EXPECT_EQ(preview_positions(1), (P{0}));
    EXPECT_EQ(preview_positions(4), (P{0, 1, 2, 3}));
    EXPECT_EQ(preview_positions(5), (P{0, 1, 3, 4}));
    EXPECT_EQ(preview_positions(7), (P{0, 2, 4, 6}));
    EXPECT_EQ(preview_positions(10), (P{0, 3, 6, 9}));
    EXPECT_EQ(preview_positions(6), (P{0, 2, 3, 5}));
}

TEST(IngestSessions, DocumentOfSessionsAndTheirPhotos) {
    std::vector<scan::FoundAsset> found;
    for (int i = 0; i < 5; ++i) found.push_back(photo_at(fmt::format("/c/{}", i), {i * 1.0}));
    found.push_back(photo_at("/c/later", {500.0, 499.0}));
    found.push_back(photo_at("/c/untimed", {std::nullopt}));
    const auto sessions = group_sessions(found, 120);
    ASSERT_TRUE(sessions.ok());
    const json doc =
        json::parse(http::serialize_jsonapi_document(sessions_document(found, *sessions, 120)));

    ASSERT_EQ(doc["data"].size(), 2u);
    const json& first = doc["data"][0];
    EXPECT_EQ(first["type"], "session");
    EXPECT_EQ(first["id"], "0");
    EXPECT_EQ(first["attributes"]["count"], 5);
    EXPECT_EQ(first["attributes"]["time_gap_minutes"], 120);
    EXPECT_EQ(first["attributes"]["start_time"], "2024-06-01T13:53:20Z");
    EXPECT_EQ(first["attributes"]["end_time"], "2024-06-01T13:57:20Z");
    const auto ids = [&](const json& rel) {
        std::vector<std::string> out;
        for (const auto& r : rel["data"]) {
            EXPECT_EQ(r["type"], "asset");
            out.push_back(r["id"]);
        }
        return out;
    };
    const auto id = [&](std::size_t i) { return found[i].asset.id.to_simple(); };
    EXPECT_EQ(ids(first["relationships"]["assets"]),
              (std::vector<std::string>{id(0), id(1), id(2), id(3), id(4)}));
    EXPECT_EQ(ids(first["relationships"]["preview_assets"]),
              (std::vector<std::string>{id(0), id(1), id(3), id(4)}));
    const json& second = doc["data"][1];
    EXPECT_EQ(second["id"], "1");
    EXPECT_EQ(second["attributes"]["start_time"], second["attributes"]["end_time"]);
    EXPECT_EQ(ids(second["relationships"]["preview_assets"]), (std::vector<std::string>{id(5)}));

    // The timed photos, then their files; the untimed photo is in no session and not here.
    ASSERT_EQ(doc["included"].size(), 6u + 6u + 1u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(doc["included"][i]["type"], "asset");
        EXPECT_EQ(doc["included"][i]["id"], id(i));
    }
    EXPECT_EQ(doc["included"][12]["attributes"]["path"], "/c/later.JPG");
    EXPECT_EQ(doc["included"][12]["relationships"]["asset"]["data"]["id"], id(5));
}

TEST_F(IngestBrowseTest, SessionsOfAFreshlyWrittenCard) {
    const auto reply = get("/ingest/sessions?_path=" + query_escape(card.string()));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/vnd.api+json");
    const json doc = json::parse(reply.body);
    // Written a moment ago: one session of every photo, four of them previewed.
    ASSERT_EQ(doc["data"].size(), 1u) << reply.body;
    EXPECT_EQ(doc["data"][0]["attributes"]["count"], 4);
    EXPECT_EQ(doc["data"][0]["relationships"]["preview_assets"]["data"].size(), 4u);
    EXPECT_EQ(doc["meta"]["total_sessions"], 1);
    EXPECT_EQ(doc["meta"]["total_assets"], 4);
    EXPECT_TRUE(doc["meta"]["scan_duration_ms"].is_number_unsigned());

    const json apart = json::parse(
        get("/ingest/sessions?_time_gap_minutes=-1&_path=" + query_escape(card.string())).body);
    EXPECT_EQ(apart["data"].size(), 4u);
    EXPECT_EQ(apart["data"][3]["id"], "3");
    const json flat = json::parse(
        get("/ingest/sessions?_recursive=false&_path=" + query_escape(card.string())).body);
    EXPECT_EQ(flat["meta"]["total_assets"], 1);
    const json none =
        json::parse(get("/ingest/sessions?_path=" + query_escape((card / "MISC").string())).body);
    EXPECT_EQ(none["data"], json::array());
    EXPECT_EQ(none["included"], json::array());
    EXPECT_EQ(none["meta"]["total_sessions"], 0);

    const auto wide = get("/ingest/sessions?_time_gap_minutes=153722867280913&_path=" +
                          query_escape(card.string()));
    EXPECT_EQ(wide.status, 400u) << wide.body;
    EXPECT_EQ(get("/ingest/sessions?_path=" + query_escape((card / "gone").string())).status, 404u);
}

TEST_F(IngestBrowseTest, DestinationsOfThePickedFolder) {
    const auto ask = [&](const std::string& path) {
        const auto reply = get("/ingest/destinations?_path=" + query_escape(path));
        EXPECT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        return reply.body;
    };
    const auto both = [](const std::string& path) {
        return R"({"project":")" + path + R"(","ingest":")" + path + R"("})";
    };
    // The card's folders hold photos, and a missing path is taken as it is.
    const std::string dcim = (card / "DCIM").string();
    EXPECT_EQ(ask(dcim), both(dcim));
    EXPECT_EQ(ask((card / "nowhere").string()), both((card / "nowhere").string()));
    EXPECT_EQ(ask(""), both(""));

    // A client folder made just now with a folder for this card inside it: the client folder
    // is the project (where the file system keeps birth times).
    fs::create_directories(dir.path() / "Smith" / "Card1");
    const std::string chosen = (dir.path() / "Smith" / "Card1").string();
    const std::string project = (dir.path() / "Smith").string();
    struct statx st{};
    const bool births = ::statx(AT_FDCWD, project.c_str(), 0, STATX_BTIME, &st) == 0 &&
                        (st.stx_mask & STATX_BTIME) != 0;
    const std::string split = R"({"project":")" + project + R"(","ingest":")" + chosen + R"("})";
    EXPECT_EQ(ask(chosen), births ? split : both(chosen));
}

}  // namespace
}  // namespace tavo::engine::handlers::ingest
