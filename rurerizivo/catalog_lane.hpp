#pragma once
// The lane the engine reads the photo editor's files in: catalogs, their indexes, previews
// and preference files. It has a few threads of its own, so that however many catalog
// requests come, and however long a stranger's catalog takes, the engine's shared pool for
// blocking work and every other route keep answering; catalog requests past its width wait
// their turn. A job of the lane reads in a child process (rurerizivo/catalog_child.hpp), so
// the lane's width is also the most catalog children at once; and the jobs waiting for one
// catalog are bounded, so that one file asked for many times cannot keep the others waiting.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "rurerizivo/catalog_child.hpp"

namespace tavo::rurerizivo {

inline constexpr std::size_t kCatalogLaneThreads = 4;
// The jobs one catalog may have in the lane at once, running or waiting.
inline constexpr std::size_t kCatalogJobsPerCatalog = 4;

// The one lane of the process, made on first use.
const std::shared_ptr<base::BlockingPool>& catalog_lane();

// One job's place among its catalog's, given back when dropped.
class CatalogLaneTicket {
  public:
    explicit CatalogLaneTicket(std::string key) : key_(std::move(key)) {}
    CatalogLaneTicket(CatalogLaneTicket&& other) noexcept : key_(std::move(other.key_)) {
        other.key_.clear();
    }
    CatalogLaneTicket& operator=(CatalogLaneTicket&&) = delete;
    CatalogLaneTicket(const CatalogLaneTicket&) = delete;
    CatalogLaneTicket& operator=(const CatalogLaneTicket&) = delete;
    ~CatalogLaneTicket();

  private:
    std::string key_;
};

// A place for one more job on `catalog` (the file a request names); refused with 503 "too many
// reads of this catalog are waiting" when its catalog already has kCatalogJobsPerCatalog.
base::Result<CatalogLaneTicket> admit_catalog_job(const std::filesystem::path& catalog);

// Runs `job` in a child on the lane, with a place among `catalog`'s jobs; without a catalog,
// for a step of work that already had its place (a thumbnail's previews), only in the lane.
boost::asio::awaitable<base::Result<nlohmann::json>> run_catalog_job_in_lane(
    std::optional<std::filesystem::path> catalog, std::string job, nlohmann::json request,
    CatalogChildLimits limits);

}  // namespace tavo::rurerizivo
