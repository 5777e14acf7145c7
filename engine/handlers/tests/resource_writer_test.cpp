// The resource writer gives, byte for byte, the text the document serialiser gives for the
// same resources: the photo listing is written with it and its clients read that text.

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "data/asset.hpp"
#include "data/pre_edit_style.hpp"
#include "data/scene.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/handlers/resource_writer.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/sse/duplicate_events.hpp"
#include "query/duplicates.hpp"

namespace tavo::engine::handlers {
namespace {

using nlohmann::json;

data::Resource make(std::string type, std::string id, json attributes) {
    data::Resource r;
    r.type = std::move(type);
    r.id = std::move(id);
    r.attributes = std::move(attributes);
    return r;
}

std::vector<data::Resource> cases() {
    std::vector<data::Resource> out;
    out.push_back(make("asset", "0a1b", json::object()));
    // Keys out of order, nested objects and arrays, numbers of every kind, null and bools.
    out.push_back(make("asset", "2c3d",
                       json{{"zeta", 1},
                            {"alpha", -2},
                            {"big", 18446744073709551615ULL},
                            {"f", 0.1},
                            {"g", 1e300},
                            {"h", 3.0},
                            {"small", 1.5e-7},
                            {"nested", {{"b", {1, 2, json::array()}}, {"a", json::object()}}},
                            {"none", nullptr},
                            {"yes", true},
                            {"no", false}}));
    // Texts that need escaping, text beyond ASCII and bytes that are not UTF-8, in the
    // type, the id, a key and a value.
    out.push_back(make("we\"ird\\type", "id\n\t\x01\x7f", json{{"k\"ey", "va\"l\\ue\r"}}));
    out.push_back(
        make("caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", json{{"\xc3\xa9", "\xf0\x9f\x93\xb7"}}));
    out.push_back(make("bad\xff", "cut\xe6\x97", json{{"v", "\xc3\x28 tail"}}));
    // Attributes that are not an object are written as an empty object.
    out.push_back(make("odd", "1", json::array({1, 2})));
    out.push_back(make("odd", "2", json(nullptr)));
    // Relationships of every form, in name order, with links; resource links and meta.
    data::Resource rels = make("face", "f1", json{{"x", 1}});
    rels.set_relationship("zzz", "asset", "a1");
    rels.set_relationship("asset", "asset", "a\"2");
    rels.relationships["empty"] = data::Relationship{};
    data::Relationship many;
    many.data = std::vector<data::ResourceIdentifier>{{"person", "p1"}, {"person", "p\xff"}};
    many.links = json{{"self", "/x"}, {"related", "/y"}};
    rels.relationships["people"] = many;
    data::Relationship none_many;
    none_many.data = std::vector<data::ResourceIdentifier>{};
    rels.relationships["nobody"] = none_many;
    data::Relationship only_links;
    only_links.links = json{{"self", "/only"}};
    rels.relationships["links_only"] = only_links;
    rels.links = json{{"self", "/faces/f1"}};
    rels.meta = json{{"count", 2}, {"a", "b"}};
    out.push_back(std::move(rels));
    data::Resource meta_only = make("m", "2", json::object());
    meta_only.meta = json::object();
    out.push_back(std::move(meta_only));
    return out;
}

TEST(ResourceWriter, WritesWhatTheDocumentSerialiserWrites) {
    const auto resources = cases();
    for (const auto& resource : resources) {
        http::JsonApiDocument one;
        one.data = resource;
        std::string written = "{\"data\":";
        ResourceWriter writer(written);
        writer.resource(resource);
        written += '}';
        EXPECT_EQ(written, http::serialize_jsonapi_document(one)) << resource.type;
    }
    // Many resources through one writer, after text of the caller's own.
    http::JsonApiDocument all;
    all.data = resources;
    all.included = resources;
    std::string written = "{\"data\":[";
    ResourceWriter writer(written);
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (i > 0) written += ',';
        writer.resource(resources[i]);
    }
    written += "],\"included\":[";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (i > 0) written += ',';
        writer.resource(resources[i]);
    }
    written += "]}";
    EXPECT_EQ(written, http::serialize_jsonapi_document(all));
}

base::Uuid numbered(std::uint8_t n) {
    base::Uuid::Bytes b{};
    b[0] = 0xab;
    b[15] = n;
    return base::Uuid(b);
}

data::File file(std::string path) {
    data::File f;
    f.id = numbered(200);
    f.asset_id = numbered(1);
    f.path = std::move(path);
    return f;
}

// A photo's text written member by member is the text of its resource.
TEST(ResourceWriter, APhotoWrittenDirectlyIsItsResourcesText) {
    std::vector<data::AssetGroup> groups;
    data::Asset bare;
    bare.id = numbered(1);
    bare.project_id = numbered(2);
    groups.push_back({bare, {}});

    data::Asset common = bare;
    common.path = "/shoot/IMG_1";
    common.capture_time = base::from_unix_millis(1'717'243'200'123);
    common.color = "red";
    common.status = *data::AssetStatus::try_from(static_cast<std::int64_t>(0x80000007u));
    common.rating = -3;
    common.rotation = *data::Rotation::try_from(6);
    common.tagged = true;
    common.hide = false;
    common.model = "Body \"X\"";
    common.serial = "caf\xc3\xa9 \xff";
    common.lens = "35mm\n";
    groups.push_back({common,
                      {file("/shoot/IMG_1.CR3"), file("/shoot/IMG_1.jpg"), file("/shoot/IMG_2.JPG"),
                       file("/shoot/IMG_1"), file("/shoot/IMG_1.\xff")}});

    // Every rarely set attribute, then each alone, and a crop missing one side.
    data::Asset rare = common;
    rare.pseudo_index = 7;
    rare.crop_left = 0.1f;
    rare.crop_top = 0.2f;
    rare.crop_right = 0.9f;
    rare.crop_bottom = 0.8f;
    rare.crop_angle = -1.5f;
    rare.hot_point_x = 0.5f;
    rare.hot_point_y = 0.25f;
    rare.hot_point_heat = 3.0f;
    rare.iso = 6400.0f;
    rare.sobel_score = 1e-7f;
    rare.laplacian_global = 123.456f;
    rare.gradient_coherence = 0.333f;
    rare.style = data::PreEditStyle{numbered(9), numbered(10)};
    groups.push_back({rare, {file("/shoot/IMG_1.CR3")}});
    data::Asset iso_only = bare;
    iso_only.iso = 100.0f;
    groups.push_back({iso_only, {}});
    data::Asset style_only = bare;
    style_only.style = data::PreEditStyle{numbered(9), std::nullopt};
    groups.push_back({style_only, {}});
    data::Asset partial_crop = common;
    partial_crop.crop_left = 0.1f;
    partial_crop.crop_top = 0.2f;
    partial_crop.hot_point_x = 0.5f;
    partial_crop.pseudo_index = 0;
    groups.push_back({partial_crop, {}});

    for (const auto& group : groups) {
        std::string direct;
        ResourceWriter direct_writer(direct);
        projects::write_asset_with_file_types(direct_writer, group);
        std::string built;
        ResourceWriter built_writer(built);
        built_writer.resource(projects::asset_resource_with_file_types(group));
        EXPECT_EQ(direct, built) << group.asset.debug();
        // A failed photo's status is its bits as stored, never a negative number.
        if (group.asset.status == common.status)
            EXPECT_NE(direct.find("\"status\":2147483655"), std::string::npos) << direct;
    }
}

// The extensions a photo's files give, against std::filesystem's own reading of each path:
// odd names (leading dots, "..", a trailing slash, no slash at all) read the same.
TEST(ResourceWriter, FileTypesReadPathsAsTheFilesystemLibraryDoes) {
    const std::vector<std::string> photos = {"/shoot/IMG_1",
                                             "/shoot/IMG_1.CR3",
                                             "IMG_1",
                                             "/shoot/.hidden",
                                             "/shoot/..",
                                             "/shoot/",
                                             "/shoot/a.b.c",
                                             "/",
                                             "",
                                             "/shoot/.",
                                             "/x/..y"};
    const std::vector<std::string> paths = {"/shoot/IMG_1.CR3",
                                            "/other/IMG_1.jpg",
                                            "IMG_1.tif",
                                            "/shoot/IMG_1",
                                            "/shoot/IMG_1.",
                                            "/shoot/.hidden",
                                            "/shoot/.hidden.xmp",
                                            "/shoot/..",
                                            "/shoot/.",
                                            "/shoot/dir/",
                                            "/shoot/a.b.c",
                                            "/shoot/a.b.c.d",
                                            "/shoot/a.b",
                                            "//IMG_1.png",
                                            "/x/..y",
                                            "/x/..y.z",
                                            "/x/.",
                                            "/shoot/IMG_1.caf\xc3\xa9",
                                            "/shoot/IMG_1.\xff\xfe",
                                            ""};
    for (const auto& photo : photos) {
        data::AssetGroup group;
        group.asset.id = numbered(1);
        group.asset.project_id = numbered(2);
        group.asset.path = photo;
        for (const auto& path : paths) group.files.push_back(file(path));

        auto stem = [](const std::filesystem::path& p) -> std::optional<std::string> {
            if (!p.has_filename()) return std::nullopt;
            return p.stem().string();
        };
        json expected = json::array();
        for (const auto& path : paths) {
            const std::filesystem::path p(path);
            // A file is the photo's when its stem is the photo's name (the photo's path is
            // its files' path without the extension) or, for a photo path with an
            // extension, the photo's stem.
            const std::filesystem::path of(photo);
            const bool by_name = of.has_filename() && stem(p) == of.filename().string();
            if (stem(p) != stem(of) && !by_name) continue;
            const auto extension = p.extension().string();
            if (extension.empty()) continue;  // a bare dot gives an empty type
            expected.push_back(base::utf8_lossy(extension.substr(1)));
        }
        const auto resource = projects::asset_resource_with_file_types(group);
        EXPECT_EQ(resource.attributes.at("file_types"), expected) << photo;
        std::string direct;
        ResourceWriter writer(direct);
        projects::write_asset_with_file_types(writer, group);
        std::string built;
        ResourceWriter built_writer(built);
        built_writer.resource(resource);
        EXPECT_EQ(direct, built) << photo;
    }
}

// A scan names a photo by its files' path without the extension, so a name with a dot of
// its own ("IMG.1.JPG" is the photo "IMG.1") keeps its types; the window names its photo
// from them.
TEST(ResourceWriter, APhotoWhoseNameHasADotListsItsFilesTypes) {
    const struct {
        std::string photo;
        std::vector<std::string> files;
        json types;
    } cases[] = {
        {"/shoot/IMG.1", {"/shoot/IMG.1.JPG", "/shoot/IMG.1.CR3"}, {"JPG", "CR3"}},
        {"/shoot/wedding.2026.06", {"/shoot/wedding.2026.06.jpg"}, {"jpg"}},
        {"/shoot/IMG_1", {"/shoot/IMG_1.JPG", "/shoot/IMG_1.1.JPG"}, {"JPG"}},
    };
    for (const auto& c : cases) {
        data::AssetGroup group;
        group.asset.id = numbered(1);
        group.asset.project_id = numbered(2);
        group.asset.path = c.photo;
        for (const auto& path : c.files) group.files.push_back(file(path));
        EXPECT_EQ(projects::asset_resource_with_file_types(group).attributes.at("file_types"),
                  c.types)
            << c.photo;
        std::string direct;
        ResourceWriter writer(direct);
        projects::write_asset_with_file_types(writer, group);
        EXPECT_EQ(json::parse(direct).at("attributes").at("file_types"), c.types) << c.photo;
    }
}

// Scenes and duplicate groups written directly are the text of their resources.
TEST(ResourceWriter, ScenesAndGroupsWrittenDirectlyAreTheirResourcesText) {
    std::vector<data::Scene> scenes;
    data::Scene bare;
    bare.asset_id = numbered(3);
    scenes.push_back(bare);
    data::Scene full = bare;
    full.scene_id = -12;
    full.distill_result = data::DistillFilter::Potential;
    full.distill_rank = 2147483647;
    full.focus_score_calculation = data::FocusScoreCalculation::MinimumCandidGroupShot;
    full.focus_score = 0.1f;
    full.context_type = data::ContextType::CandidGroupShotCandidate;
    full.image_assessment_score_red = 1e-7f;
    full.image_assessment_score_grey = 3.0f;
    full.relative_sharpness_score = -0.0f;
    full.scene_ranking_score = std::numeric_limits<float>::quiet_NaN();
    full.orientation = "land\"scape\xff";
    scenes.push_back(full);
    data::Scene some = bare;
    some.distill_rank = 0;
    some.relative_sharpness_score = std::numeric_limits<float>::infinity();
    some.orientation = "portrait";
    scenes.push_back(some);
    for (const auto& scene : scenes) {
        std::string direct;
        ResourceWriter writer(direct);
        projects::write_scene(writer, scene);
        std::string built;
        ResourceWriter built_writer(built);
        built_writer.resource(scene.serialize());
        EXPECT_EQ(direct, built);
    }

    std::vector<query::duplicates::DuplicateGroupSummary> groups = {
        {numbered(40), {numbered(41)}, numbered(41)},
        {numbered(50), {numbered(51), numbered(52), numbered(53)}, numbered(52)},
        {numbered(60), {}, numbered(61)},
    };
    for (const auto& group : groups) {
        std::string direct;
        ResourceWriter writer(direct);
        projects::write_duplicate_group(writer, group);
        std::string built;
        ResourceWriter built_writer(built);
        built_writer.resource(sse::group_members_json("duplicate_group", group.duplicate_group_id,
                                                      group.primary, group.members));
        EXPECT_EQ(direct, built);
    }
}

}  // namespace
}  // namespace tavo::engine::handlers
