#include "engine/ingest/catalog_search.hpp"

#include "base/concurrency/awaitable.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::ingest {

std::vector<std::string> search_output_paths(std::string_view output,
                                             std::span<const std::string> excluded) {
    const std::string text = base::utf8_lossy(output);
    std::vector<std::string> paths;
    const auto keep = [&](std::string_view line) {
        for (const auto& name : excluded)
            if (line.find(name) != std::string_view::npos) return;
        paths.emplace_back(line);
    };
    std::string_view rest(text);
    while (true) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        keep(line);
        rest.remove_prefix(end + 1);
    }
    if (!rest.empty()) keep(rest);
    return paths;
}

boost::asio::awaitable<base::Result<std::vector<std::string>>> spotlight_search(
    base::BlockingPool& blocking, os::FileNameSearch search, std::string pattern,
    std::vector<std::string> excluded) {
    // The job owns the pattern from here on; its output is the found paths, a line each.
    auto job = [search = std::move(search),
                pattern = std::move(pattern)]() -> base::Result<std::string> {
        TAVO_TRY(auto found, search.find(pattern));
        std::string output;
        for (const auto& path : found) {
            output += path;
            output += '\n';
        }
        return output;
    };
    auto output = co_await base::run_blocking(blocking, std::move(job), "spotlight_search");
    if (!output.ok()) co_return std::move(output).error();
    co_return search_output_paths(*output, excluded);
}

}  // namespace tavo::engine::ingest
