// Fuzz target: any bytes as the body of a cloud reply. Parsing must end with a document or
// an error; the resource objects of a document must build (relationship cycles included),
// and the image results and statuses read or fail without crashing. What is built stays
// within the multiple of the reply's bytes the reader allows, counted in values, and the
// whole reading takes time linear in the reply's length.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/cloud_image.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/statuses.hpp"

namespace {

using tavo::cloud::jsonapi::Json;

// How many values `value` holds, itself included.
std::size_t values_in(const Json& value) {
    std::size_t count = 0;
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        ++count;
        if (v->is_structured()) {
            for (const auto& item : *v) pending.push_back(&item);
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::cloud;
    const auto started = std::chrono::steady_clock::now();
    const std::string text =
        tavo::base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    auto meter = jsonapi::BuildMeter::for_reply(text.size());
    auto document = jsonapi::parse_document(text, meter);
    if (!document.ok()) return 0;
    if (auto* doc = std::get_if<jsonapi::DataDocument>(&*document)) {
        (void)jsonapi::document_to_json_value(*doc);
        (void)jsonapi::list_from_document<CloudImage>(*doc, &read_cloud_image);
        auto objects = jsonapi::take_resource_objects(*doc, meter);
        if (objects.ok()) {
            std::size_t values = 0;
            for (const auto& object : *objects) {
                values += values_in(object);
                if (auto it = object.find("status"); it != object.end()) {
                    (void)read_cloud_project_status(*it);
                    (void)read_xmp_clustering_task_status(*it);
                }
            }
            // Every value costs the meter at least the 16 bytes it takes.
            if (values * 16 > meter.allowed() + 4096) std::abort();
        }
    }
    // Linear work: well under a second for the few kilobytes a fuzzer feeds, sanitized.
    const auto took = std::chrono::steady_clock::now() - started;
    if (took > std::chrono::seconds(2) + std::chrono::milliseconds(size / 1024 * 50)) std::abort();
    return 0;
}
