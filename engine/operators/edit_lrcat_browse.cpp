// The edit operator's catalog browsing: folders and collections of one or several catalogs,
// each read in a catalog child.

#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "engine/operators/edit/catalog_fetch.hpp"
#include "engine/operators/edit_operator.hpp"
#include "rurerizivo/catalog_jobs.hpp"

namespace tavo::engine::operators {
namespace {

using rurerizivo::LrcatCollectionSummary;
using rurerizivo::LrcatFilteringOptions;
using rurerizivo::LrcatFolderSummary;

constexpr const char* kTarget = "tavo_revera_engin::operators::edit";

// Runs `list` for every distinct path with at most `in_flight` listings running. A catalog
// whose listing fails is logged with `failed_text` and left out; the call itself never fails.
// A path given twice is listed once: both would give the same entry.
template <typename Summary, typename List>
boost::asio::awaitable<base::Result<std::map<std::string, std::vector<Summary>>>> bulk(
    std::vector<base::RequestPath> requested, std::size_t in_flight, const char* failed_text,
    List list) {
    std::vector<base::RequestPath> paths;
    std::set<std::string> seen;
    for (auto& path : requested) {
        if (seen.insert(path.str()).second) paths.push_back(std::move(path));
    }
    using Listed = std::pair<std::string, base::Result<std::vector<Summary>>>;
    auto fetch = [list](base::RequestPath path) -> boost::asio::awaitable<Listed> {
        auto listed = co_await list(path);
        co_return Listed{path.str(), std::move(listed)};
    };
    auto lost = [](const base::RequestPath& path) {
        return Listed{path.str(), base::Error("the catalog listing ended without a result")};
    };
    auto results =
        co_await edit::run_bulk_catalog_fetch<Listed>(std::move(paths), fetch, lost, in_flight);
    std::map<std::string, std::vector<Summary>> by_path;
    for (auto& [path, result] : results) {
        if (!result.ok()) {
            TAVO_WARN(kTarget, fmt::runtime(failed_text), result.error().chain());
            continue;
        }
        by_path.insert_or_assign(path, std::move(result).value());
    }
    co_return by_path;
}

}  // namespace

EditOperator::LrcatListing<LrcatFolderSummary> EditOperator::list_lrcat_folders(
    base::RequestPath lrcat_path, LrcatFilteringOptions filters,
    std::optional<base::Uuid> style_id) const {
    if (!blocking_ || !edit_environment_) {
        co_return base::Error("the edit operator has no blocking pool to read catalogs on");
    }
    co_return co_await rurerizivo::list_lrcat_folders_apart(
        lrcat_path.str(), std::move(filters), style_id, edit_environment_->derived_data_dir,
        edit_environment_->edit_workspace_dir);
}

EditOperator::LrcatListing<LrcatCollectionSummary> EditOperator::list_lrcat_collections(
    base::RequestPath lrcat_path, LrcatFilteringOptions filters,
    std::optional<base::Uuid> style_id) const {
    if (!blocking_ || !edit_environment_) {
        co_return base::Error("the edit operator has no blocking pool to read catalogs on");
    }
    co_return co_await rurerizivo::list_lrcat_collections_apart(
        lrcat_path.str(), std::move(filters), style_id, edit_environment_->derived_data_dir,
        edit_environment_->edit_workspace_dir);
}

EditOperator::LrcatBulkListing<LrcatFolderSummary> EditOperator::bulk_fetch_lrcat_folders(
    std::vector<base::RequestPath> lrcat_paths, LrcatFilteringOptions filters,
    std::optional<base::Uuid> style_id) const {
    const base::log::Span span(base::log::Level::Info, kTarget, "bulk_fetch_lrcat_folders");
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto list = [this, filters, style_id](base::RequestPath path) {
        return list_lrcat_folders(std::move(path), filters, style_id);
    };
    co_return co_await bulk<LrcatFolderSummary>(std::move(lrcat_paths), kBulkLrcatsInFlight,
                                                "Failed to perform bulk lrcat folder query: {}",
                                                std::move(list));
}

EditOperator::LrcatBulkListing<LrcatCollectionSummary> EditOperator::bulk_fetch_lrcat_collections(
    std::vector<base::RequestPath> lrcat_paths, LrcatFilteringOptions filters,
    std::optional<base::Uuid> style_id) const {
    const base::log::Span span(base::log::Level::Info, kTarget, "bulk_fetch_lrcat_collections");
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto list = [this, filters, style_id](base::RequestPath path) {
        return list_lrcat_collections(std::move(path), filters, style_id);
    };
    co_return co_await bulk<LrcatCollectionSummary>(
        std::move(lrcat_paths), kBulkLrcatsInFlight,
        "Failed to perform bulk lrcat collection query: {}", std::move(list));
}

}  // namespace tavo::engine::operators
