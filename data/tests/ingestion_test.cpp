#include "data/ingestion.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/jsonapi_resource.hpp"
#include "test_support.hpp"

namespace tavo::data {
namespace {

using testing::uuid;

Ingestion stored_ingestion() {
    Ingestion i;
    i.id = uuid(testing::kIdA);
    i.project_id = uuid(testing::kIdB);
    i.status = IngestStatus::Copying;
    i.copy_duplicates = true;
    i.source = "/media/card";
    i.destination = "/photos/shoot";
    i.backup_destinations = R"(["/backup/a","/backup/b"])";
    return i;
}

TEST(IngestionJsonTest, WritesTheServedForm) {
    EXPECT_EQ(testing::text(stored_ingestion().to_json()),
              R"({"attributes":{"backup_destinations":["/backup/a","/backup/b"],)"
              R"("copy_duplicates":true,"flatten":false,"source":"/media/card",)"
              R"("status":"Copying"},"id":"67e5504410b1426f9247bb680e5fe0c8","relationships":)"
              R"({"project":{"data":{"id":"11111111222243338444555555555555","type":"project"}}},)"
              R"("type":"ingest"})");
}

TEST(IngestionJsonTest, StatusTextsAndUnusableBackupText) {
    const std::pair<IngestStatus, const char*> statuses[] = {
        {IngestStatus::Interrupted, "Interrupted"},
        {IngestStatus::Copying, "Copying"},
        {IngestStatus::Complete, "Complete"},
    };
    for (const auto& [status, text] : statuses) {
        Ingestion i = stored_ingestion();
        i.status = status;
        EXPECT_EQ(i.to_json().attributes.at("status"), text);
    }
    Ingestion i = stored_ingestion();
    i.status = IngestStatus::Undefined;
    EXPECT_EQ(i.to_json().attribute("status"), nullptr);

    for (const char* stored : {"[]", R"(["a",3])", "{}", "not json", R"("a")"}) {
        i.backup_destinations = stored;
        EXPECT_EQ(i.to_json().attribute("backup_destinations"), nullptr) << stored;
    }
    i.backup_destinations.reset();
    EXPECT_EQ(i.to_json().attribute("backup_destinations"), nullptr);
    EXPECT_EQ(i.to_json().attribute("destination"), nullptr);
}

TEST(IngestStatusTest, StoredCodes) {
    for (int code = -1; code <= 2; ++code) {
        EXPECT_EQ(code_of(*from_code<IngestStatus>(code)), code);
    }
    for (int bad : {-2, 3}) {
        EXPECT_EQ(from_code<IngestStatus>(bad).error().message(),
                  "Unknown IngestStatus value " + std::to_string(bad));
    }
}

std::string ingest_resource(const std::string& attributes, const std::string& relationships,
                            const std::string& id = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")",
                            const std::string& type = "ingest") {
    return R"({"type":")" + type + R"(","id":)" + id + R"(,"attributes":{)" + attributes + "}" +
           (relationships.empty() ? "" : ",\"relationships\":" + relationships) + "}";
}

constexpr const char* kProject =
    R"({"project":{"data":{"type":"project","id":"11111111-2222-4333-8444-555555555555"}}})";
const std::string kRequired = R"("copy_duplicates":false,"flatten":true,"source":"/media/card")";

TEST(ParseIngestionTest, ReadsRequests) {
    struct Case {
        std::string attributes;
        IngestStatus status;
        std::optional<std::string> destination;
        std::optional<std::string> backups;
    };
    for (const Case& c : {
             Case{kRequired, IngestStatus::Undefined, std::nullopt, std::nullopt},
             Case{kRequired + R"(,"status":"Incomplete","destination":"")",
                  IngestStatus::Interrupted, std::nullopt, std::nullopt},
             Case{kRequired + R"(,"status":"Scanning","destination":"/photos/x")",
                  IngestStatus::Copying, "/photos/x", std::nullopt},
             Case{kRequired + R"(,"status":"Complete","backup_destinations":["","/b/X",3])",
                  IngestStatus::Complete, std::nullopt, R"(["/b/X"])"},
             Case{kRequired + R"(,"status":"Undefined","backup_destinations":["",""])",
                  IngestStatus::Undefined, std::nullopt, std::nullopt},
             Case{kRequired + R"(,"status":2,"backup_destinations":[])", IngestStatus::Undefined,
                  std::nullopt, std::nullopt},
             Case{kRequired + R"(,"status":null,"backup_destinations":"/b")",
                  IngestStatus::Undefined, std::nullopt, std::nullopt},
             Case{kRequired + R"(,"backup_destinations":["/b/\"q\"","/c/Ảnh"])",
                  IngestStatus::Undefined, std::nullopt, R"(["/b/\"q\"","/c/Ảnh"])"},
         }) {
        const auto i =
            parse_ingestion_attributes(testing::resource(ingest_resource(c.attributes, kProject)));
        ASSERT_TRUE(i.ok()) << c.attributes << ": " << i.error().message();
        EXPECT_EQ(i->id, uuid(testing::kIdA));
        EXPECT_EQ(i->project_id, uuid(testing::kIdB));
        EXPECT_EQ(i->status, c.status) << c.attributes;
        EXPECT_FALSE(i->copy_duplicates);
        EXPECT_TRUE(i->flatten);
        EXPECT_EQ(i->source, "/media/card");
        EXPECT_EQ(i->destination, c.destination) << c.attributes;
        EXPECT_EQ(i->backup_destinations, c.backups) << c.attributes;
    }
    // "Scanning" is read as copying, which is served as "Copying".
    const auto i = parse_ingestion_attributes(
        testing::resource(ingest_resource(kRequired + R"(,"status":"Scanning")", kProject)));
    EXPECT_EQ(i->to_json().attributes.at("status"), "Copying");
}

TEST(ParseIngestionTest, FailuresInCheckOrder) {
    struct Case {
        std::string resource;
        ResourceError error;
    };
    for (const Case& c : {
             Case{ingest_resource(kRequired, kProject, R"("x")", "ingests"),
                  ResourceError::invalid_type("ingest")},
             Case{ingest_resource(kRequired, kProject, R"("x")"), ResourceError::invalid_id()},
             Case{ingest_resource(kRequired, ""), ResourceError::missing_relationship("project")},
             Case{ingest_resource(kRequired, "{}"), ResourceError::missing_relationship("project")},
             Case{ingest_resource(kRequired, R"({"project":{"data":{"type":"project","id":"x"}}})"),
                  ResourceError::missing_relationship("project")},
             Case{ingest_resource(kRequired, R"({"project":{"data":[]}})"),
                  ResourceError::missing_relationship("project")},
             Case{ingest_resource(R"("status":"Copying")", kProject),
                  ResourceError::invalid_attribute("status")},
             Case{ingest_resource(R"("status":"complete")", kProject),
                  ResourceError::invalid_attribute("status")},
             Case{ingest_resource(R"("flatten":true)", kProject),
                  ResourceError::missing_attribute("copy_duplicates")},
             Case{ingest_resource(R"("copy_duplicates":null)", kProject),
                  ResourceError::invalid_attribute("copy_duplicates")},
             Case{ingest_resource(R"("copy_duplicates":true)", kProject),
                  ResourceError::missing_attribute("flatten")},
             Case{ingest_resource(R"("copy_duplicates":true,"flatten":0)", kProject),
                  ResourceError::invalid_attribute("flatten")},
             Case{ingest_resource(R"("copy_duplicates":true,"flatten":true)", kProject),
                  ResourceError::missing_attribute("source")},
             Case{ingest_resource(R"("copy_duplicates":true,"flatten":true,"source":1)", kProject),
                  ResourceError::invalid_attribute("source")},
             Case{ingest_resource(R"("copy_duplicates":true,"flatten":true,"source":"card")",
                                  kProject),
                  ResourceError::invalid_attribute("source")},
             Case{ingest_resource(kRequired + R"(,"destination":null)", kProject),
                  ResourceError::invalid_attribute("destination")},
             Case{ingest_resource(kRequired + R"(,"destination":7)", kProject),
                  ResourceError::invalid_attribute("destination")},
             Case{ingest_resource(kRequired + R"(,"destination":"../photos")", kProject),
                  ResourceError::invalid_attribute("destination")},
             Case{ingest_resource(kRequired + R"(,"destination":"Day 1//a")", kProject),
                  ResourceError::invalid_attribute("destination")},
             Case{ingest_resource(kRequired + R"(,"destination":"/media//x")", kProject),
                  ResourceError::invalid_attribute("destination")},
             Case{ingest_resource(kRequired + R"(,"destination":"/media/card/DCIM")", kProject),
                  ResourceError::invalid_attribute("destination")},
             Case{ingest_resource(kRequired + R"(,"destination":"/media/card")", kProject),
                  ResourceError::invalid_attribute("destination")},
             Case{ingest_resource(kRequired + R"(,"backup_destinations":["/b","rel"])", kProject),
                  ResourceError::invalid_attribute("backup_destinations")},
             Case{ingest_resource(kRequired + R"(,"backup_destinations":["/media/card/x"])",
                                  kProject),
                  ResourceError::invalid_attribute("backup_destinations")},
         }) {
        const auto i = parse_ingestion_attributes(testing::resource(c.resource));
        ASSERT_FALSE(i.ok()) << c.resource;
        EXPECT_EQ(i.error(), c.error) << c.resource << " gave " << i.error().message();
    }
    // A relative destination is a folder below the project, kept as it was sent.
    const auto day = parse_ingestion_attributes(
        testing::resource(ingest_resource(kRequired + R"(,"destination":"Day 1")", kProject)));
    ASSERT_TRUE(day.ok());
    EXPECT_EQ(day->destination, "Day 1");
    // A sibling folder whose name starts like the source is outside it.
    const auto sibling = parse_ingestion_attributes(testing::resource(
        ingest_resource(kRequired + R"(,"destination":"/media/card2")", kProject)));
    EXPECT_TRUE(sibling.ok());
}

}  // namespace
}  // namespace tavo::data
