// The documents the page sends, as the front-end's own code builds them (saved by
// frontend/tests/requests/pageRequests.test.ts into TAVO_REQUEST_DOCUMENTS_DIR), sent to the
// engine program: each field the page sends must show in what the engine answers after, so
// that a field the engine stops reading (or reads under another name or type) fails here,
// and a field the page starts sending fails until this test knows where the engine shows it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;

const std::string kJsonApi = "application/vnd.api+json";
constexpr std::uint32_t kComplete = 0x16f;

struct PageRequest {
    std::string method;
    std::string path;
    json body;
};

// A saved document with its placeholders ("{shoot}", "{project}", "{asset}") filled in.
PageRequest page_request(const std::string& name, const std::map<std::string, std::string>& fill) {
    const fs::path file = fs::path(TAVO_REQUEST_DOCUMENTS_DIR) / (name + ".json");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string filled = text.str();
    for (const auto& [placeholder, value] : fill)
        for (auto at = filled.find(placeholder); at != std::string::npos;
             at = filled.find(placeholder, at + value.size()))
            filled.replace(at, placeholder.size(), value);
    const json saved = json::parse(filled, nullptr, false);
    if (saved.is_discarded() || !saved.is_object()) {
        ADD_FAILURE() << file << " is no saved request: run `ctest -R engine.page_requests`, "
                      << "which has the front-end's test save it first";
        return {};
    }
    return {saved.value("method", ""), saved.value("path", ""), saved.value("body", json())};
}

http::testing::Response send(std::uint16_t port, const PageRequest& request) {
    return Client(port).request(request.method, request.path, {{"Content-Type", kJsonApi}},
                                request.body.dump());
}

json get(std::uint16_t port, const std::string& target) {
    const auto reply = Client(port).request("GET", target, {}, "");
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
}

// Where the engine shows each metadata field the page sends, and the value it shows for
// what the page sent: a rating is sent as text and shown as a number, a label as the
// colour, "" clearing it.
struct Shown {
    std::string attribute;
    json (*value)(const json& sent);
};
const std::map<std::string, Shown> kMetadataFields = {
    {"rating",
     {"rating", [](const json& sent) { return json(std::stoi(sent.get<std::string>())); }}},
    {"label", {"color", [](const json& sent) { return sent; }}},
};

TEST(PageRequests, EveryFieldThePageSendsIsReadByTheEngine) {
    const fs::path dir =
        fs::temp_directory_path() / ("tavo-page-requests-" + base::Uuid::new_v4().to_simple());
    fs::create_directories(dir / "shoot");
    const std::string shoot = (dir / "shoot").string();
    {
        const auto jpeg =
            jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(64, 48), 64, 48, 3);
        std::ofstream(dir / "shoot" / "DSC_0001.JPG", std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
    }
    testing::EngineChild engine(dir);
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();

    // The project the page makes of a folder: the engine shows each attribute as the page
    // sent it (the page takes the project's id from the reply).
    const PageRequest create = page_request("project-create", {{"{shoot}", shoot}});
    ASSERT_FALSE(create.method.empty());
    const auto created = send(*port, create);
    ASSERT_EQ(created.status, 201u) << created.body;
    const json reply = json::parse(created.body, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply["data"].is_object()) << created.body;
    const std::string project = reply["data"].value("id", "");
    ASSERT_FALSE(project.empty()) << created.body;
    const json shown = get(*port, "/projects/" + project);
    ASSERT_TRUE(shown.is_object() && shown["data"].is_object()) << shown.dump();
    for (const auto& [field, value] : create.body["data"]["attributes"].items())
        EXPECT_EQ(shown["data"]["attributes"].value(field, json()), value)
            << "the page sends the project's " << field << " as " << value.dump()
            << "; the engine shows " << shown["data"]["attributes"].dump();

    bool complete = false;
    json listing;
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         !complete && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
        const json p = get(*port, "/projects/" + project);
        complete = (p["data"]["attributes"].value("status", 0u) & kComplete) == kComplete;
    }
    ASSERT_TRUE(complete) << "the scan never ended:\n" << engine.log();
    listing = get(*port, "/projects/" + project + "/assets");
    ASSERT_EQ(listing["data"].size(), 1u) << listing.dump();
    const std::string asset = listing["data"][0].value("id", "");

    // The stars and label the page writes, then their clearing: each field as the listing
    // shows it afterwards.
    for (const char* name : {"metadata-rate", "metadata-clear"}) {
        SCOPED_TRACE(name);
        const PageRequest patch = page_request(name, {{"{project}", project}, {"{asset}", asset}});
        ASSERT_FALSE(patch.method.empty());
        const auto reply = send(*port, patch);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json after = get(*port, "/projects/" + project + "/assets");
        ASSERT_EQ(after["data"].size(), 1u);
        const json& attributes = after["data"][0]["attributes"];
        for (const auto& [field, value] : patch.body["data"][0]["attributes"].items()) {
            const auto known = kMetadataFields.find(field);
            ASSERT_NE(known, kMetadataFields.end())
                << "the page sends the metadata field " << field
                << ", which this test does not know where the engine shows";
            const json expected = known->second.value(value);
            const json got = attributes.value(known->second.attribute, json());
            // A cleared label may be shown as absent or empty.
            if (expected == json("") && got.is_null()) continue;
            EXPECT_EQ(got, expected) << "the page sends " << field << " as " << value.dump()
                                     << "; the engine shows " << attributes.dump();
        }
    }
    EXPECT_TRUE(engine.stop()) << engine.log();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavo::engine
