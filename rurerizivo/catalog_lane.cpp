#include "rurerizivo/catalog_lane.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/oneshot.hpp"

namespace tavo::rurerizivo {
namespace {

using Reply = base::Result<nlohmann::json>;

// One job in the lane, with everyone waiting for its reply.
struct Pending {
    std::string key;
    std::string identity;  // the job's name and request: what a joining request must equal
    std::string job;
    nlohmann::json request;
    CatalogChildLimits limits;
    CatalogJobCancel cancel;  // follows each caller's
    std::vector<base::oneshot::Sender<Reply>> replies;
};

// The jobs of one catalog.
struct Group {
    std::deque<std::shared_ptr<Pending>> waiting;
    std::vector<std::shared_ptr<Pending>> running;
};

struct Lane {
    std::mutex mu;
    std::map<std::string, Group> groups;
    // The catalogs with waiting jobs, each once, in the order they get their next turn.
    std::deque<std::string> turns;
};

Lane& lane_state() {
    static auto* state = new Lane();
    return *state;
}

// The step jobs' group: no catalog has that name.
const std::string kSteps;

void dispatch();

void post_dispatch() {
    catalog_lane()->post([] { dispatch(); });
}

// Takes the next job whose catalog has a thread free, the catalogs in turn; null when none.
std::shared_ptr<Pending> next_job(Lane& lane) {
    for (std::size_t looked = lane.turns.size(); looked > 0; --looked) {
        std::string key = std::move(lane.turns.front());
        lane.turns.pop_front();
        auto found = lane.groups.find(key);
        if (found == lane.groups.end() || found->second.waiting.empty()) continue;
        Group& group = found->second;
        if (group.running.size() >= kCatalogRunningPerCatalog) {
            lane.turns.push_back(std::move(key));
            continue;
        }
        auto job = std::move(group.waiting.front());
        group.waiting.pop_front();
        group.running.push_back(job);
        if (!group.waiting.empty()) lane.turns.push_back(std::move(key));
        return job;
    }
    return nullptr;
}

// One turn of a lane thread: runs the next job and hands its reply to its callers.
void dispatch() {
    auto& lane = lane_state();
    std::shared_ptr<Pending> job;
    {
        const std::lock_guard lock(lane.mu);
        job = next_job(lane);
    }
    if (!job) return;
    Reply reply = job->cancel.cancelled()
                      ? Reply(base::Error("the catalog read was cancelled"))
                      : run_catalog_job(job->job, job->request, job->limits, &job->cancel);
    std::vector<base::oneshot::Sender<Reply>> replies;
    bool more = false;
    {
        const std::lock_guard lock(lane.mu);
        auto found = lane.groups.find(job->key);
        if (found != lane.groups.end()) {
            auto& running = found->second.running;
            running.erase(std::remove(running.begin(), running.end(), job), running.end());
            if (running.empty() && found->second.waiting.empty()) lane.groups.erase(found);
        }
        replies = std::move(job->replies);
        job->replies.clear();
        more = !lane.turns.empty();
    }
    if (more) post_dispatch();
    for (auto& to : replies) {
        Reply copy = reply.ok() ? Reply(*reply) : Reply(reply.error());
        (void)to.send(std::move(copy));
    }
}

// The caller's part of a job, given up when its coroutine ends however it ends.
struct Part {
    CatalogJobCancel cancel;
    Part() = default;
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
    ~Part() { cancel.cancel(); }
};

}  // namespace

const std::shared_ptr<base::BlockingPool>& catalog_lane() {
    // Never destroyed: a job may still hold it while the process ends, and every child of a
    // job is killed at the engine's stop.
    static const auto* lane = new std::shared_ptr<base::BlockingPool>(
        std::make_shared<base::BlockingPool>("tavo-catalog", kCatalogLaneThreads));
    return *lane;
}

boost::asio::awaitable<base::Result<nlohmann::json>> run_catalog_job_in_lane(
    std::optional<std::filesystem::path> catalog, std::string job, nlohmann::json request,
    CatalogChildLimits limits, CatalogJobCancel cancel) {
    // By the name as given, made plain: a request names its catalog so, and a link's other
    // name only shares the lane's width.
    std::string key = kSteps;
    if (catalog) {
        key = catalog->lexically_normal().native();
        if (key.empty()) key = "/";
    }
    std::string identity =
        job + '\n' + request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Part part;
    part.cancel.follow(cancel);
    auto [tx, rx] = base::oneshot::channel<Reply>();
    {
        auto& lane = lane_state();
        const std::lock_guard lock(lane.mu);
        Group& group = lane.groups[key];
        std::shared_ptr<Pending> same;
        auto equal = [&](const std::shared_ptr<Pending>& other) {
            return other->identity == identity && !other->cancel.cancelled();
        };
        if (auto at = std::find_if(group.running.begin(), group.running.end(), equal);
            at != group.running.end()) {
            same = *at;
        } else if (auto waiting = std::find_if(group.waiting.begin(), group.waiting.end(), equal);
                   waiting != group.waiting.end()) {
            same = *waiting;
        }
        if (same) {
            same->cancel.follow(part.cancel);
            same->replies.push_back(std::move(tx));
        } else {
            if (key != kSteps &&
                group.running.size() + group.waiting.size() >= kCatalogJobsPerCatalog) {
                if (group.running.empty() && group.waiting.empty()) lane.groups.erase(key);
                co_return base::Error(
                    "too many reads of this catalog are waiting; try again when they are done")
                    .with_status(503);
            }
            auto pending = std::make_shared<Pending>();
            pending->key = key;
            pending->identity = std::move(identity);
            pending->job = std::move(job);
            pending->request = std::move(request);
            pending->limits = limits;
            pending->cancel.follow(part.cancel);
            pending->replies.push_back(std::move(tx));
            const bool queued = !group.waiting.empty();
            group.waiting.push_back(std::move(pending));
            if (!queued) lane.turns.push_back(key);
        }
    }
    post_dispatch();
    auto got = co_await base::async_recv(rx);
    if (!got.ok()) co_return base::Error("the catalog reader's lane ended without a reply");
    co_return std::move(got).value();
}

}  // namespace tavo::rurerizivo
