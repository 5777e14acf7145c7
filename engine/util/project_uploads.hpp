#pragma once
// The uploads of a project that run beside its scan (its ML previews, its AI metadata):
// each holds a claim while it runs, and deleting the project stops every one of them and
// waits until each has ended before the project's rows go, so nothing of a deleted
// project leaves the machine afterwards.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/concurrency/stop.hpp"
#include "base/uuid.hpp"

namespace tavo::engine::util {

class ProjectUploads {
    struct State;

  public:
    // One running upload of a project; dropping it (the last copy) ends the claim.
    class Claim {
      public:
        Claim(std::shared_ptr<State> state, base::Uuid project_id, base::StopToken stop);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        // Fires once the project's uploads are stopped.
        [[nodiscard]] const base::StopToken& stop() const { return stop_; }

      private:
        std::shared_ptr<State> state_;
        base::Uuid project_id_;
        base::StopToken stop_;
    };

    ProjectUploads();

    // A claim for a new upload of the project; none once its uploads were stopped for good.
    [[nodiscard]] std::shared_ptr<Claim> begin(const base::Uuid& project_id);

    // Stops every upload of the project, refuses its later ones and waits until each has
    // dropped its claim; how many were running. Blocking: never call it on a thread the
    // uploads need to end.
    std::size_t stop_and_wait(const base::Uuid& project_id);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tavo::engine::util
