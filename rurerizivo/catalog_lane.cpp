#include "rurerizivo/catalog_lane.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "base/concurrency/awaitable.hpp"

namespace tavo::rurerizivo {
namespace {

struct Waiting {
    std::mutex mu;
    std::map<std::string, std::size_t> jobs;  // by catalog
};

Waiting& waiting() {
    static auto* all = new Waiting();
    return *all;
}

}  // namespace

const std::shared_ptr<base::BlockingPool>& catalog_lane() {
    // Never destroyed: a job may still hold it while the process ends, and every child of a
    // job is killed at the engine's stop.
    static const auto* lane = new std::shared_ptr<base::BlockingPool>(
        std::make_shared<base::BlockingPool>("tavo-catalog", kCatalogLaneThreads));
    return *lane;
}

CatalogLaneTicket::~CatalogLaneTicket() {
    if (key_.empty()) return;
    auto& all = waiting();
    const std::lock_guard lock(all.mu);
    const auto found = all.jobs.find(key_);
    if (found == all.jobs.end()) return;
    if (--found->second == 0) all.jobs.erase(found);
}

base::Result<CatalogLaneTicket> admit_catalog_job(const std::filesystem::path& catalog) {
    // By the name as given, made absolute and plain: a request names its catalog so, and a
    // link's other name only shares the lane's width.
    std::string key = catalog.lexically_normal().native();
    if (key.empty()) key = "/";
    auto& all = waiting();
    const std::lock_guard lock(all.mu);
    std::size_t& count = all.jobs[key];
    if (count >= kCatalogJobsPerCatalog) {
        return base::Error(
                   "too many reads of this catalog are waiting; try again when they are done")
            .with_status(503);
    }
    ++count;
    return CatalogLaneTicket(std::move(key));
}

boost::asio::awaitable<base::Result<nlohmann::json>> run_catalog_job_in_lane(
    std::optional<std::filesystem::path> catalog, std::string job, nlohmann::json request,
    CatalogChildLimits limits) {
    std::shared_ptr<CatalogLaneTicket> held;
    if (catalog) {
        auto ticket = admit_catalog_job(*catalog);
        if (!ticket.ok()) co_return std::move(ticket).error();
        held = std::make_shared<CatalogLaneTicket>(std::move(ticket).value());
    }
    auto work = [job = std::move(job), request = std::move(request), limits,
                 held = std::move(held)] { return run_catalog_job(job, request, limits); };
    co_return co_await base::run_blocking(*catalog_lane(), std::move(work), "catalog_job");
}

}  // namespace tavo::rurerizivo
