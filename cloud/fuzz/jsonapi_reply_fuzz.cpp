// Fuzz target: any bytes as the body of a cloud reply. Parsing must end with a document or
// an error; every resource object of a document must build (relationship cycles
// included), and the image results and statuses read or fail without crashing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/cloud_image.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/statuses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::cloud;
    const std::string text =
        tavo::base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    auto document = jsonapi::parse_document(text);
    if (!document.ok()) return 0;
    if (const auto* doc = std::get_if<jsonapi::DataDocument>(&*document)) {
        (void)jsonapi::document_to_json_value(*doc);
        (void)jsonapi::list_from_document<CloudImage>(*doc, &read_cloud_image);
        for (const auto& r : doc->data) {
            const auto object = jsonapi::resource_object(*doc, r);
            if (auto it = object.find("status"); it != object.end()) {
                (void)read_cloud_project_status(*it);
                (void)read_xmp_clustering_task_status(*it);
            }
        }
    }
    return 0;
}
