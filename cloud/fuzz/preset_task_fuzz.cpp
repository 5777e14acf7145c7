// Fuzz target: any bytes as the reply to a select-project or clustering-task request.
// Every resource reads as a preset and as a clustering task, or fails; a task that reads
// must also write its log text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/clustering_task.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/preset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::cloud;
    const std::string text =
        tavo::base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    auto document = jsonapi::parse_document(text);
    if (!document.ok()) return 0;
    const auto* doc = std::get_if<jsonapi::DataDocument>(&*document);
    if (doc == nullptr) return 0;
    (void)jsonapi::list_from_document<Preset>(*doc, &read_preset);
    (void)jsonapi::record_from_document<Preset>(*doc, &read_preset);
    auto task = jsonapi::record_from_document<XmpClusteringTask>(*doc, &read_xmp_clustering_task);
    if (task.ok()) (void)clustering_task_log_text(task.value());
    return 0;
}
