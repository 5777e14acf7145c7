/*
 * Counts the running uploads of each project under one mutex, so that stopping a project can block
 * until its count reaches zero. begin raises the count and hands out a claim, whose destructor
 * lowers it and wakes the waiters. Claims share ownership of the state, so it can outlive the
 * ProjectUploads.
 */
#include "engine/util/project_uploads.hpp"

namespace tavo::engine::util {

struct ProjectUploads::State {
    struct Project {
        base::StopSource stop;
        std::size_t running = 0;
    };
    std::mutex mu;
    std::condition_variable ended;
    std::map<base::Uuid, Project> projects;
    std::set<base::Uuid> stopped;
};

ProjectUploads::Claim::Claim(std::shared_ptr<State> state, base::Uuid project_id,
                             base::StopToken stop)
    : state_(std::move(state)), project_id_(project_id), stop_(std::move(stop)) {}

ProjectUploads::Claim::~Claim() {
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->projects.find(project_id_);
        if (it != state_->projects.end() && --it->second.running == 0) state_->projects.erase(it);
    }
    // One condition variable serves every project, so all waiters wake and each rechecks its own.
    state_->ended.notify_all();
}

ProjectUploads::ProjectUploads() : state_(std::make_shared<State>()) {}

std::shared_ptr<ProjectUploads::Claim> ProjectUploads::begin(const base::Uuid& project_id) {
    std::lock_guard lock(state_->mu);
    if (state_->stopped.contains(project_id)) return nullptr;
    auto& project = state_->projects[project_id];
    ++project.running;
    return std::make_shared<Claim>(state_, project_id, project.stop.token());
}

std::size_t ProjectUploads::stop_and_wait(const base::Uuid& project_id) {
    std::unique_lock lock(state_->mu);
    // Marked before the wait: begin refuses from here on, so the count can only fall.
    state_->stopped.insert(project_id);
    auto it = state_->projects.find(project_id);
    if (it == state_->projects.end()) return 0;
    const std::size_t running = it->second.running;
    it->second.stop.request_stop();
    state_->ended.wait(lock, [&] { return !state_->projects.contains(project_id); });
    return running;
}

}  // namespace tavo::engine::util
