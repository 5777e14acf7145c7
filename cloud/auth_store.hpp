#pragma once
// The credentials of the user signed in to the desktop application, as the front-end hands
// them to the engine. Cloud requests read them; the token never reaches a log line.

#include <optional>
#include <string>

#include "base/concurrency/watch.hpp"

namespace tavo::cloud {

struct AuthTri {
    std::string token;
    std::string version;
    std::string user_id;
    friend bool operator==(const AuthTri&, const AuthTri&) = default;
};

// A shared handle: every copy sees the one record. Readers get the old or the new record
// whole; there are no credentials until the first set(). The credentials live in memory
// only. Credentials with an empty token are no credentials: nothing is sent for them.
class AuthStore {
  public:
    AuthStore();

    [[nodiscard]] std::optional<AuthTri> get() const;
    // Replaces the credentials whole and wakes the tasks that wait for a change.
    void set(AuthTri credentials) const;
    // Forgets the credentials (sign-out), so that no later request carries the old token.
    void clear() const;
    // A receiver that wakes on every later set().
    [[nodiscard]] base::watch::Receiver<std::optional<AuthTri>> subscribe() const;

  private:
    base::watch::Sender<std::optional<AuthTri>> sender_;
};

}  // namespace tavo::cloud
