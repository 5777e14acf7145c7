// Fuzz target: any bytes as a photo file's stored path and an ingestion's destination
// (split at the first new line), planned into the project folder /Photos/Wedding with
// `flatten` set and clear. A planned destination always lies inside the project folder,
// spelled without a "." or ".." component, or is the stored path itself when that already
// lies inside it on paper.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ingest/ingest_asset.hpp"
#include "engine/ingest/project_paths.hpp"

namespace {

namespace fs = std::filesystem;

bool plainly_inside(const fs::path& p, const fs::path& folder) {
    auto it = p.begin();
    for (const auto& part : folder) {
        if (it == p.end() || *it != part) return false;
        ++it;
    }
    for (; it != p.end(); ++it)
        if (*it == "." || *it == "..") return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.find('\0') != std::string_view::npos) return 0;
    const auto nl = bytes.find('\n');
    const std::string stored(bytes.substr(0, nl));
    std::optional<std::string> destination;
    if (nl != std::string_view::npos && nl + 1 < bytes.size())
        destination = std::string(bytes.substr(nl + 1));
    const tavo::engine::ingest::IngestProject project{{}, "/Photos/Wedding"};
    const std::vector<tavo::data::File> files{
        {{}, {}, stored, tavo::data::FileType::RAW, {}, {}, {}}};
    for (const bool flatten : {true, false}) {
        tavo::data::Ingestion ingestion;
        ingestion.flatten = flatten;
        ingestion.destination = destination;
        auto planned = tavo::engine::ingest::plan_asset_destinations(files, ingestion, project);
        if (!planned.ok()) continue;
        if (planned->size() != 1) std::abort();
        const fs::path& got = planned->front();
        const bool kept = got == fs::path(stored);
        if (!plainly_inside(got, project.folder) &&
            !(kept && tavo::engine::ingest::relative_to_project(got, project.folder)))
            std::abort();
    }
    return 0;
}
