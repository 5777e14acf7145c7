// The edit operator's catalog browsing: folders and collections of one or several catalogs,
// read on the blocking pool.

#include <set>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/operators/edit_operator.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using rurerizivo::LrcatCollectionSummary;
using rurerizivo::LrcatFilteringOptions;
using rurerizivo::LrcatFolderSummary;

constexpr const char* kTarget = "tavo_revera_engin::operators::edit";

// Runs `list` for every distinct path, at most `in_flight` at a time.
template <typename Summary, typename List>
boost::asio::awaitable<base::Result<std::map<std::string, std::vector<Summary>>>> bulk(
    std::vector<fs::path> paths, std::size_t in_flight, List list) {
    std::vector<fs::path> distinct;
    std::set<std::string> seen;
    for (auto& path : paths) {
        if (seen.insert(path.native()).second) distinct.push_back(std::move(path));
    }
    std::map<std::string, std::vector<Summary>> by_path;
    const auto executor = co_await boost::asio::this_coro::executor;
    for (std::size_t start = 0; start < distinct.size(); start += in_flight) {
        const std::size_t end = std::min(distinct.size(), start + in_flight);
        std::vector<base::TaskHandle<std::vector<Summary>>> running;
        running.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) {
            running.push_back(base::spawn_task(executor, list(distinct[i]), "lrcat_listing"));
        }
        std::optional<base::Error> failed;
        for (std::size_t i = start; i < end; ++i) {
            auto listed = co_await base::async_join(running[i - start]);
            if (!listed.ok()) {
                if (!failed) failed = std::move(listed).error();
                continue;
            }
            by_path.emplace(distinct[i].native(), std::move(listed).value());
        }
        if (failed) co_return std::move(*failed);
    }
    co_return by_path;
}

}  // namespace

EditOperator::LrcatListing<LrcatFolderSummary> EditOperator::list_lrcat_folders(
    fs::path lrcat_path, LrcatFilteringOptions filters, std::optional<base::Uuid> style_id) const {
    if (!blocking_ || !edit_environment_) {
        co_return base::Error("the edit operator has no blocking pool to read catalogs on");
    }
    auto work = [lrcat_path = std::move(lrcat_path), filters = std::move(filters), style_id,
                 environment = edit_environment_]() {
        return rurerizivo::list_lrcat_folders(lrcat_path, filters, style_id,
                                              environment->derived_data_dir,
                                              environment->edit_workspace_dir);
    };
    co_return co_await base::run_blocking(*blocking_, std::move(work), "list_lrcat_folders");
}

EditOperator::LrcatListing<LrcatCollectionSummary> EditOperator::list_lrcat_collections(
    fs::path lrcat_path, LrcatFilteringOptions filters, std::optional<base::Uuid> style_id) const {
    if (!blocking_ || !edit_environment_) {
        co_return base::Error("the edit operator has no blocking pool to read catalogs on");
    }
    auto work = [lrcat_path = std::move(lrcat_path), filters = std::move(filters), style_id,
                 environment = edit_environment_]() {
        return rurerizivo::list_lrcat_collections(lrcat_path, filters, style_id,
                                                  environment->derived_data_dir,
                                                  environment->edit_workspace_dir);
    };
    co_return co_await base::run_blocking(*blocking_, std::move(work), "list_lrcat_collections");
}

EditOperator::LrcatBulkListing<LrcatFolderSummary> EditOperator::bulk_fetch_lrcat_folders(
    std::vector<fs::path> lrcat_paths, LrcatFilteringOptions filters,
    std::optional<base::Uuid> style_id) const {
    const base::log::Span span(base::log::Level::Info, kTarget, "bulk_fetch_lrcat_folders");
    co_return co_await bulk<LrcatFolderSummary>(
        std::move(lrcat_paths), kBulkLrcatsInFlight, [this, filters, style_id](fs::path path) {
            return list_lrcat_folders(std::move(path), filters, style_id);
        });
}

EditOperator::LrcatBulkListing<LrcatCollectionSummary> EditOperator::bulk_fetch_lrcat_collections(
    std::vector<fs::path> lrcat_paths, LrcatFilteringOptions filters,
    std::optional<base::Uuid> style_id) const {
    const base::log::Span span(base::log::Level::Info, kTarget, "bulk_fetch_lrcat_collections");
    co_return co_await bulk<LrcatCollectionSummary>(
        std::move(lrcat_paths), kBulkLrcatsInFlight, [this, filters, style_id](fs::path path) {
            return list_lrcat_collections(std::move(path), filters, style_id);
        });
}

}  // namespace tavo::engine::operators
