#include "cloud/auth_store.hpp"

#include "base/log.hpp"

namespace tavo::cloud {

AuthStore::AuthStore()
    : sender_(base::watch::channel<std::optional<AuthTri>>(std::nullopt).first) {}

std::optional<AuthTri> AuthStore::get() const { return sender_.borrow(); }

void AuthStore::set(AuthTri credentials) const {
    // The sender is shared by every copy of the handle; sending does not change the handle.
    auto sender = sender_;
    sender.send(std::move(credentials));
    TAVO_TRACE("tavo_ai_cloud::auth", "stored new sign-in credentials");
}

base::watch::Receiver<std::optional<AuthTri>> AuthStore::subscribe() const {
    return sender_.subscribe();
}

}  // namespace tavo::cloud
