// Fuzz target: any bytes as the output of the catalog file search. Every path read from it
// is valid UTF-8, holds no line break, contains none of the sample catalogs' names, and
// there are never more paths than lines.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/ingest/catalog_search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> excluded(tavo::engine::ingest::kSampleCatalogNames.begin(),
                                            tavo::engine::ingest::kSampleCatalogNames.end());
    const auto paths = tavo::engine::ingest::search_output_paths(output, excluded);
    const auto lines = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
    if (paths.size() > lines + 1) std::abort();
    for (const auto& p : paths) {
        if (!tavo::base::is_valid_utf8(p) || p.find('\n') != std::string::npos) std::abort();
        for (const auto& name : excluded)
            if (p.find(name) != std::string::npos) std::abort();
    }
    return 0;
}
