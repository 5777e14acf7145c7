/*
 * Follows a Project out to its served resource and in from creation and update requests, along
 * with its enum codes and stored Provenance. The writing tests start from stored_project and call
 * to_resource, which looks at the file system while it runs, so they need real temporary paths.
 * The reading tests build request text with project_resource, parse it with testing::resource and
 * pass it to Project::from_resource or ProjectUpdate::from_resource. Creation insists on its
 * required attributes, while an update takes absent ones as no change. Both stop at the first
 * failing check, and the tables pin down which error that is.
 */
#include "data/project.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tests/temp_dir.hpp"
#include "data/jsonapi_resource.hpp"
#include "test_support.hpp"

namespace tavo::data {
namespace {

namespace fs = std::filesystem;
using testing::at;
using testing::uuid;

using TempDir = ::tavo::base::testing::TempDir;

// Sets only the basic fields; styles, shoot type, last access and provenance are left for the test
// to add. The project type also keeps its default, which the first test below sees served as
// "local".
Project stored_project(const std::string& path) {
    Project p;
    p.id = uuid(testing::kIdA);
    // Served as a plain decimal number: 0x16f is 256 + 96 + 15 = 367.
    p.status = 0x16f;
    p.created_at = at("2024-06-01T14:03:22");
    p.name = "Wedding";
    p.path = path;
    p.generate_previews = true;
    p.asset_count = 5000;
    return p;
}

TEST(ProjectResourceTest, WritesTheServedAttributes) {
    // The directory must really exist, or the expected "available":true would turn false.
    TempDir dir;
    Project p = stored_project(dir.path().string());
    p.last_accessed = at("2024-06-03T10:00:00.5");
    p.shoot_type = "wedding";
    // The float is widened to double when written, so the expected text has 0.8999999761581421 and
    // not 0.9.
    p.shoot_type_confidence = 0.9f;
    p.shoot_type_source = ShootTypeSource::Inferred;
    p.primary_style = PreEditStyle{uuid(testing::kIdC), std::nullopt};
    p.warm_styles = {PreEditStyle{uuid(testing::kIdD), uuid(testing::kIdB)}};
    // The values are source, generated_at, tavo_ai_version, select_version and user_id. The two
    // empty ones have no key in the output.
    p.provenance = Provenance{"ml_upload", "2024-06-01", std::nullopt, "2.0", std::nullopt};
    // The path is different on each run, so it is spliced into the expected text. Dumping it as
    // JSON adds the quotes and escapes any character that needs it, just as the writer does.
    EXPECT_EQ(testing::text(p.to_resource()),
              R"({"attributes":{"asset_count":5000,"available":true,)"
              R"("created_at":"2024-06-01T14:03:22+00:00","generate_previews":true,)"
              R"("last_accessed":"2024-06-03T10:00:00.500+00:00","name":"Wedding","path":)" +
                  nlohmann::json(dir.path().string()).dump() +
                  R"(,"primary_style":{"style_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},)"
                  R"("project_type":"local","provenance":{"generated_at":"2024-06-01",)"
                  R"("select_version":"2.0","source":"ml_upload"},"read_only":false,)"
                  R"("shoot_type":"wedding","shoot_type_confidence":0.8999999761581421,)"
                  R"("shoot_type_source":"inferred","status":367,"warm_styles":[{"model_id":)"
                  R"("11111111-2222-4333-8444-555555555555","style_id":)"
                  R"("01234567-89ab-4cde-8f01-23456789abcd"}]},)"
                  R"("id":"67e5504410b1426f9247bb680e5fe0c8","type":"project"})");
}

TEST(ProjectResourceTest, AvailabilityIsCheckedOnTheFileSystemEachTime) {
    TempDir dir;
    const fs::path folder = dir.path() / "shoot";
    const fs::path package = dir.path() / "shoot.tavopkg";
    fs::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before any project looks at it.
    std::ofstream(package) << "x";

    struct Case {
        fs::path path;
        ProjectType type;
        bool available;
    };
    // The project type decides what must be at the path: a directory for Local and Cloud, a file
    // for Package. The same existing folder is thus available as Local but not as Package, and the
    // package file the other way round.
    for (const Case& c : {
             Case{folder, ProjectType::Local, true},
             Case{folder, ProjectType::Cloud, true},
             Case{package, ProjectType::Local, false},
             Case{package, ProjectType::Package, true},
             Case{folder, ProjectType::Package, false},
             Case{dir.path() / "missing", ProjectType::Local, false},
             Case{dir.path() / "missing", ProjectType::Package, false},
         }) {
        Project p = stored_project(c.path.string());
        p.project_type = c.type;
        const auto attrs = p.to_resource().attributes;
        EXPECT_EQ(attrs.at("available"), c.available) << c.path << " " << to_text(c.type);
        // Only the type decides this: a package is read-only even when its path is missing.
        EXPECT_EQ(attrs.at("read_only"), c.type == ProjectType::Package);
        EXPECT_EQ(attrs.at("project_type"), to_text(c.type));
        // With no styles set, the list is still served as an empty array and not left out.
        EXPECT_EQ(attrs.at("warm_styles"), nlohmann::json::array());
    }

    // One object is asked twice with the folder removed in between. The answer must change without
    // any change to the object, so a result cached in it would fail here.
    Project p = stored_project(folder.string());
    EXPECT_EQ(p.to_resource().attributes.at("available"), true);
    fs::remove_all(folder);
    EXPECT_EQ(p.to_resource().attributes.at("available"), false);
}

TEST(ProjectEnumTest, CodesAndErrors) {
    EXPECT_EQ(*from_code<ProjectType>(2), ProjectType::Package);
    // Codes just past the end and below zero give an error that names the enum and the value. This
    // differs from metadata_enum_from_code, which returns an empty optional without a message.
    EXPECT_EQ(from_code<ProjectType>(3).error().message(), "Unknown ProjectType value 3");
    EXPECT_EQ(from_code<ProjectType>(-1).error().message(), "Unknown ProjectType value -1");
    EXPECT_EQ(*from_code<ShootTypeSource>(1), ShootTypeSource::Manual);
    EXPECT_EQ(from_code<ShootTypeSource>(2).error().message(), "Unknown ShootTypeSource value 2");
    EXPECT_EQ(to_text(ShootTypeSource::Manual), "manual");
}

TEST(ProvenanceTest, StoredFormKeepsFieldOrder) {
    const Provenance p{"camera-import", std::nullopt, "1.2.3", std::nullopt, "u1"};
    // Unset fields are dropped from the stored text, where PreEditStyle would write null for its
    // missing model.
    EXPECT_EQ(p.to_stored_text(),
              R"({"source":"camera-import","tavo_ai_version":"1.2.3","user_id":"u1"})");
    EXPECT_FALSE(p.is_ml_upload());
    EXPECT_EQ(*Provenance::from_stored_text(p.to_stored_text()), p);
    // Null reads the same as an absent field. The upload check depends on the source, which is why
    // "camera-import" above gives false.
    EXPECT_TRUE(
        Provenance::from_stored_text(R"({"source":"ml_upload","user_id":null})")->is_ml_upload());
    // Source is required and must be a string. Other fields may be missing, but a value of the
    // wrong type such as the number 5 refuses the whole record.
    for (const char* bad : {"", "[]", R"({"user_id":"u"})", R"({"source":1})",
                            R"({"source":"s","generated_at":5})"}) {
        EXPECT_FALSE(Provenance::from_stored_text(bad).ok()) << bad;
    }
}

std::string project_resource(const std::string& attributes,
                             const std::string& id = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")",
                             const std::string& type = "project") {
    // The id is inserted as raw JSON and must bring its own quotes, while the type is quoted here.
    // Attributes are the inside of an object without its braces. For example, "name":5 with the id
    // "bad" gives {"type":"project","id":"bad","attributes":{"name":5}}.
    return R"({"type":")" + type + R"(","id":)" + id + R"(,"attributes":{)" + attributes + "}}";
}

TEST(ProjectFromResourceTest, ReadsCreationRequests) {
    struct Case {
        std::string attributes;
        std::string id;
        ProjectType type;
        std::string name;
        std::size_t warm_styles;
        bool primary;
    };
    // Holds the attributes that every case needs, so a case adds only what it is about. The
    // additions start with a comma for that reason.
    const std::string base = R"("path":"/photos/wedding","generate_previews":false)";
    // The ids are spelled in several ways and must all parse to the same UUID. The package case
    // has no name and reads it as empty, although other projects are refused without one. A
    // project_type that is not a known lower-case text falls back to Local: both "Package" and the
    // number 2 do, even though 2 is the code of Package. Null styles read as none.
    for (const Case& c : {
             Case{base + R"(,"name":"W")", R"("67e5504410b1426f9247bb680e5fe0c8")",
                  ProjectType::Local, "W", 0, false},
             Case{base + R"(,"name":"W","project_type":"cloud","primary_style":null,)"
                         R"("warm_styles":null)",
                  R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")", ProjectType::Cloud, "W", 0, false},
             Case{base + R"(,"project_type":"package")",
                  R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")", ProjectType::Package, "", 0,
                  false},
             Case{base + R"(,"name":"W","project_type":"Package")",
                  R"("67e55044-10b1-426f-9247-bb680e5fe0c8")", ProjectType::Local, "W", 0, false},
             Case{base + R"(,"name":"W","project_type":2)",
                  R"("67e55044-10b1-426f-9247-bb680e5fe0c8")", ProjectType::Local, "W", 0, false},
             Case{base + R"(,"name":"W","primary_style":{"style_id":")" +
                      std::string(testing::kIdC) + R"("},"warm_styles":[{"style_id":")" +
                      std::string(testing::kIdA) + R"("},{"style_id":")" +
                      std::string(testing::kIdB) + R"("},{"style_id":")" +
                      std::string(testing::kIdA) + R"(","model_id":")" +
                      std::string(testing::kIdD) + R"("}])",
                  R"("67e55044-10b1-426f-9247-bb680e5fe0c8")", ProjectType::Local, "W", 2, true},
         }) {
        const auto p =
            Project::from_resource(testing::resource(project_resource(c.attributes, c.id)));
        // The message is only put together when the assertion fails, so error() is not asked of a
        // good result.
        ASSERT_TRUE(p.ok()) << c.attributes << ": " << p.error().message();
        EXPECT_EQ(p->id, uuid(testing::kIdA));
        EXPECT_EQ(p->path, "/photos/wedding");
        EXPECT_EQ(p->project_type, c.type) << c.attributes;
        EXPECT_EQ(p->name, c.name);
        EXPECT_FALSE(p->generate_previews);
        EXPECT_EQ(p->warm_styles.size(), c.warm_styles);
        EXPECT_EQ(p->primary_style.has_value(), c.primary);
        // The request lists three warm styles, but the third repeats the id of the first. Its
        // model is discarded with it, so the first entry must still have none.
        if (c.warm_styles == 2) {
            EXPECT_EQ(p->warm_styles[0], (PreEditStyle{uuid(testing::kIdA), std::nullopt}));
            EXPECT_EQ(p->warm_styles[1].style_id, uuid(testing::kIdB));
        }
    }
}

TEST(ProjectFromResourceTest, FailuresInCheckOrder) {
    const std::string id = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")";
    struct Case {
        std::string resource;
        ResourceError error;
    };
    for (const Case& c : {
             Case{project_resource(R"("name":"W")", id, "projects"),
                  ResourceError::invalid_type("project")},
             Case{project_resource(R"("primary_style":{"style_id":"x"},"name":5)", R"("bad")"),
                  ResourceError::invalid_attribute("primary_style")},
             Case{project_resource(R"("primary_style":"67e55044-10b1-426f-9247-bb680e5fe0c8")"),
                  ResourceError::invalid_attribute("primary_style")},
             Case{project_resource(R"("warm_styles":{},"name":5)"),
                  ResourceError::invalid_attribute("warm_styles")},
             Case{project_resource(R"("warm_styles":[{"style_id":")" + std::string(testing::kIdA) +
                                   R"(","model_id":3}])"),
                  ResourceError::invalid_attribute("warm_styles")},
             Case{project_resource(R"("name":5)", R"("bad")"),
                  ResourceError::invalid_attribute("name")},
             Case{project_resource(R"("name":null)"), ResourceError::invalid_attribute("name")},
             Case{project_resource(R"("path":"/p")", R"("bad")"),
                  ResourceError::missing_attribute("name")},
             Case{project_resource(R"("name":"W")", R"("bad")"), ResourceError::invalid_id()},
             Case{project_resource(R"("name":"W","generate_previews":true)"),
                  ResourceError::missing_attribute("path")},
             Case{project_resource(R"("name":"W","path":null)"),
                  ResourceError::invalid_attribute("path")},
             Case{project_resource(R"("name":"W","path":"photos/w")"),
                  ResourceError::invalid_path("path", "`path` is not an absolute path")},
             Case{project_resource(R"("name":"W","path":"/a/\u0000b")"),
                  ResourceError::invalid_path("path",
                                              "`path` contains a control or invisible character")},
             // Refused as sent, never tidied into another folder than the one named.
             Case{
                 project_resource(R"("name":"W","path":"/a//b")"),
                 ResourceError::invalid_path("path", "`path` has a doubled or trailing separator")},
             Case{
                 project_resource(R"("name":"W","path":"/a/b/")"),
                 ResourceError::invalid_path("path", "`path` has a doubled or trailing separator")},
             Case{project_resource(R"("name":"W","path":"/a/./b")"),
                  ResourceError::invalid_path("path", "`path` has a \".\" or \"..\" component")},
             Case{project_resource(R"("name":"W","path":"/p")"),
                  ResourceError::missing_attribute("generate_previews")},
             Case{project_resource(R"("name":"W","path":"/p","generate_previews":"true")"),
                  ResourceError::invalid_attribute("generate_previews")},
         }) {
        const auto p = Project::from_resource(testing::resource(c.resource));
        ASSERT_FALSE(p.ok()) << c.resource;
        // The whole error is compared, so for path failures the detailed reason must match as well
        // as the attribute name.
        EXPECT_EQ(p.error(), c.error) << c.resource << " gave " << p.error().message();
    }
}

TEST(ProjectUpdateTest, AbsentKeepsNullClearsStyles) {
    const std::string id = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")";
    const std::string style = R"({"style_id":")" + std::string(testing::kIdC) + R"("})";
    {
        // With no attributes at all, the update holds the id and nothing to change. Creation would
        // refuse the same resource.
        const auto u = ProjectUpdate::from_resource(testing::resource(project_resource("", id)));
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(*u, (ProjectUpdate{uuid(testing::kIdA), std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt}));
    }
    {
        // For styles, null is an instruction to clear. A null name and a numeric path are instead
        // treated as not sent, although creation refuses both. The status is ignored, since an
        // update has no such field.
        const auto u = ProjectUpdate::from_resource(testing::resource(project_resource(
            R"("primary_style":null,"warm_styles":null,"name":null,"path":7,"status":3)", id)));
        ASSERT_TRUE(u.ok());
        // The outer optional says whether the attribute was sent, the inner one whether a style
        // was given. Set outside and empty inside means clear, so code that applies the update
        // must test both levels.
        ASSERT_TRUE(u->primary_style.has_value());
        EXPECT_FALSE(u->primary_style->has_value());
        // Warm styles need no second optional: a list that is present but empty already means
        // clear, and an unset one means keep.
        ASSERT_TRUE(u->warm_styles.has_value());
        EXPECT_TRUE(u->warm_styles->empty());
        EXPECT_FALSE(u->name.has_value());
        EXPECT_FALSE(u->path.has_value());
    }
    {
        // The same style is sent twice and must be stored once, by the same rule as in creation.
        const auto u = ProjectUpdate::from_resource(testing::resource(
            project_resource(R"("primary_style":)" + style + R"(,"warm_styles":[)" + style + "," +
                                 style + R"(],"name":"New","path":"/new/place")",
                             id)));
        ASSERT_TRUE(u.ok());
        // The nested type is spelled out so that both levels are compared: the attribute was sent
        // and it holds a style.
        EXPECT_EQ(u->primary_style, std::optional<std::optional<PreEditStyle>>(
                                        PreEditStyle{uuid(testing::kIdC), std::nullopt}));
        EXPECT_EQ(u->warm_styles->size(), 1u);
        EXPECT_EQ(u->name, "New");
        EXPECT_EQ(u->path, "/new/place");
    }
    struct Case {
        std::string resource;
        ResourceError error;
    };
    // The cases with a bad id show that styles are checked before the id, as in creation. A path
    // that is sent as text must pass the same rules as in creation, so "/new/../place" is refused
    // and not resolved to "/place".
    for (const Case& c : {
             Case{project_resource("", id, "asset"), ResourceError::invalid_type("project")},
             Case{project_resource(R"("primary_style":[])", R"("bad")"),
                  ResourceError::invalid_attribute("primary_style")},
             Case{project_resource(R"("warm_styles":"x")", R"("bad")"),
                  ResourceError::invalid_attribute("warm_styles")},
             Case{project_resource(R"("name":"n")", R"("bad")"), ResourceError::invalid_id()},
             Case{project_resource(R"("path":"rel")", id),
                  ResourceError::invalid_path("path", "`path` is not an absolute path")},
             Case{
                 project_resource(R"("path":"/new//place/")", id),
                 ResourceError::invalid_path("path", "`path` has a doubled or trailing separator")},
             Case{project_resource(R"("path":"/new/../place")", id),
                  ResourceError::invalid_path("path", "`path` has a \".\" or \"..\" component")},
         }) {
        const auto u = ProjectUpdate::from_resource(testing::resource(c.resource));
        ASSERT_FALSE(u.ok()) << c.resource;
        EXPECT_EQ(u.error(), c.error) << c.resource << " gave " << u.error().message();
    }
}

}  // namespace
}  // namespace tavo::data
