// The edit operator's catalog browsing: folders and collections of one or several catalogs,
// read on the blocking pool.

#include <atomic>
#include <set>

#include <fmt/format.h>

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

// Runs `list` for every distinct path with at most `in_flight` listings running, each
// worker taking the next path as it finishes one. A catalog whose listing fails is logged
// with `failed_text` and left out; the call itself never fails.
template <typename Summary, typename List>
boost::asio::awaitable<base::Result<std::map<std::string, std::vector<Summary>>>> bulk(
    std::vector<fs::path> paths, std::size_t in_flight, const char* failed_text, List list) {
    struct Work {
        explicit Work(List l) : list(std::move(l)) {}
        std::vector<fs::path> paths;
        std::atomic<std::size_t> next{0};
        List list;
    };
    auto work = std::make_shared<Work>(std::move(list));
    std::set<std::string> seen;
    for (auto& path : paths) {
        if (seen.insert(path.native()).second) work->paths.push_back(std::move(path));
    }
    using Listed = std::vector<std::pair<std::size_t, base::Result<std::vector<Summary>>>>;
    auto worker = [](std::shared_ptr<Work> w) -> boost::asio::awaitable<Listed> {
        Listed listed;
        for (;;) {
            const auto at = w->next.fetch_add(1);
            if (at >= w->paths.size()) break;
            listed.emplace_back(at, co_await w->list(w->paths[at]));
        }
        co_return listed;
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<base::TaskHandle<Listed>> workers;
    for (std::size_t i = 0; i < std::min(in_flight, work->paths.size()); ++i) {
        workers.push_back(base::spawn_task(executor, worker(work), "lrcat_listing"));
    }
    std::map<std::string, std::vector<Summary>> by_path;
    for (auto& handle : workers) {
        auto listed = co_await base::async_join(handle);
        if (!listed.ok()) {
            TAVO_WARN(kTarget, fmt::runtime(failed_text), listed.error().chain());
            continue;
        }
        for (auto& [at, result] : *listed) {
            if (!result.ok()) {
                TAVO_WARN(kTarget, fmt::runtime(failed_text), result.error().chain());
                continue;
            }
            by_path.insert_or_assign(work->paths[at].native(), std::move(result).value());
        }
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
        std::move(lrcat_paths), kBulkLrcatsInFlight,
        "Failed to perform bulk lrcat folder query: {}", [this, filters, style_id](fs::path path) {
            return list_lrcat_folders(std::move(path), filters, style_id);
        });
}

EditOperator::LrcatBulkListing<LrcatCollectionSummary> EditOperator::bulk_fetch_lrcat_collections(
    std::vector<fs::path> lrcat_paths, LrcatFilteringOptions filters,
    std::optional<base::Uuid> style_id) const {
    const base::log::Span span(base::log::Level::Info, kTarget, "bulk_fetch_lrcat_collections");
    co_return co_await bulk<LrcatCollectionSummary>(
        std::move(lrcat_paths), kBulkLrcatsInFlight,
        "Failed to perform bulk lrcat collection query: {}",
        [this, filters, style_id](fs::path path) {
            return list_lrcat_collections(std::move(path), filters, style_id);
        });
}

}  // namespace tavo::engine::operators
