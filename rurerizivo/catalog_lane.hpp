#pragma once
// The lane the engine reads the photo editor's files in: catalogs, their indexes, previews
// and preference files. It has a few threads of its own, so that however many catalog
// requests come, and however long a stranger's catalog takes, the engine's shared pool for
// blocking work and every other route keep answering; catalog requests past its width wait
// their turn. A job of the lane reads in a child process (rurerizivo/catalog_child.hpp), so
// the lane's width is also the most catalog children at once; and the jobs waiting for one
// catalog are bounded and take their turn with the other catalogs', so that one file asked
// for many times cannot keep the others waiting.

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
// The distinct jobs one catalog may have in the lane at once, running or waiting: a request
// equal to one of them joins it instead, and one past them is refused.
inline constexpr std::size_t kCatalogJobsPerCatalog = 4;
// The jobs of one catalog running at once: fewer than the lane's threads, so that however
// slow one catalog's reads, another catalog's next job finds a thread at once. The lane
// takes the catalogs with waiting jobs in turn.
inline constexpr std::size_t kCatalogRunningPerCatalog = 2;

// The one lane of the process, made on first use.
const std::shared_ptr<base::BlockingPool>& catalog_lane();

// Runs `job` on `request` in a child on the lane, in turn with the other catalogs' jobs.
// `catalog` is the file the request names; without one (a step of work that already had its
// place, a thumbnail's previews) the job waits among the other such steps, unbounded in
// number but as bounded as a catalog's in how many run at once.
//
// The same job on the same request of the same catalog, already waiting or running, is
// joined: the child runs once and every caller gets its reply. A new job past
// kCatalogJobsPerCatalog of its catalog fails at once with 503 "too many reads of this
// catalog are waiting".
//
// `cancel` ends the caller's part: once every caller of a job has cancelled or gone (its
// coroutine cancelled or destroyed), its child is killed, or it never starts, and the job
// fails "the catalog read was cancelled".
boost::asio::awaitable<base::Result<nlohmann::json>> run_catalog_job_in_lane(
    std::optional<std::filesystem::path> catalog, std::string job, nlohmann::json request,
    CatalogChildLimits limits, CatalogJobCancel cancel = {});

}  // namespace tavo::rurerizivo
