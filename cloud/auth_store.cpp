#include "cloud/auth_store.hpp"

#include "base/log.hpp"

namespace tavo::cloud {
namespace {
constexpr const char* kTarget = "tavo_core_cloud::auth_store";
}

AuthStore::AuthStore()
    : sender_(base::watch::channel<std::optional<AuthTri>>(std::nullopt).first) {}

std::optional<AuthTri> AuthStore::get() const { return sender_.borrow(); }

void AuthStore::set(AuthTri credentials) const {
    if (credentials.token.empty()) {
        clear();
        return;
    }
    // Only the user id and version are shown: the token never reaches a log line.
    if (base::log::enabled(base::log::Level::Trace, kTarget)) {
        base::log::write(base::log::Level::Trace, kTarget, "stored new sign-in credentials",
                         {{"user_id", credentials.user_id}, {"version", credentials.version}});
    }
    // The sender is shared by every copy of the handle; sending does not change the handle.
    auto sender = sender_;
    sender.send(std::move(credentials));
}

void AuthStore::clear() const {
    auto sender = sender_;
    sender.send(std::nullopt);
    TAVO_TRACE(kTarget, "cleared sign-in credentials");
}

base::watch::Receiver<std::optional<AuthTri>> AuthStore::subscribe() const {
    return sender_.subscribe();
}

}  // namespace tavo::cloud
