#pragma once
// The Cloud scans that wait for the photographer to sign in: a scan resumed at start, or
// asked for before anyone signed in, sends nothing to the service without the session's
// token, and the project says it is waiting (`waiting_for_sign_in`) rather than looking
// stalled.

#include <mutex>
#include <set>

#include "base/uuid.hpp"

namespace tavo::engine::scan {

class SignInWaits {
  public:
    // Marks the project as waiting until the returned guard goes.
    class Waiting {
      public:
        Waiting(SignInWaits* waits, base::Uuid project) : waits_(waits), project_(project) {
            if (waits_) waits_->set(project_, true);
        }
        ~Waiting() {
            if (waits_) waits_->set(project_, false);
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

      private:
        SignInWaits* waits_;
        base::Uuid project_;
    };

    [[nodiscard]] bool waiting(const base::Uuid& project) const {
        std::lock_guard lock(mu_);
        return projects_.contains(project);
    }

  private:
    void set(const base::Uuid& project, bool waiting) {
        std::lock_guard lock(mu_);
        if (waiting)
            projects_.insert(project);
        else
            projects_.erase(project);
    }

    mutable std::mutex mu_;
    std::set<base::Uuid> projects_;
};

}  // namespace tavo::engine::scan
