#pragma once
// The authenticated cloud session: the API's base address, the proxy for cloud requests
// and the sign-in credentials it sends with them.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "cloud/auth_store.hpp"

namespace tavo::cloud {

// The cloud API host used when TAVO_AI_AWS_ENVIRO names none.
inline constexpr const char* kDefaultCloudApiHost = "api.tavoraw.com";

class Session {
  public:
    // From the environment: TAVO_AI_AWS_ENVIRO (host, optionally with a port) and
    // TAVO_AI_HTTP_PROXY. Fails with "Could not parse cloud API base URL (bad
    // TAVO_AI_AWS_ENVIRO?)" when the host does not make a URL. Sends no request.
    static base::Result<Session> from_env(AuthStore auth);
    // The same from given values (the environment's, in from_env).
    static base::Result<Session> from_values(const std::optional<std::string>& host,
                                             std::optional<std::string> proxy, AuthStore auth);

    // "https://{host}/"
    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    [[nodiscard]] const std::optional<std::string>& proxy() const { return proxy_; }
    [[nodiscard]] const AuthStore& auth() const { return auth_; }

  private:
    Session(std::string base_url, std::optional<std::string> proxy, AuthStore auth)
        : base_url_(std::move(base_url)), proxy_(std::move(proxy)), auth_(std::move(auth)) {}

    std::string base_url_;
    std::optional<std::string> proxy_;
    AuthStore auth_;
};

}  // namespace tavo::cloud
