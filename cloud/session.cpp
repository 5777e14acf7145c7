#include "cloud/session.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "base/utf8.hpp"

namespace tavo::cloud {
namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

base::Result<Session> Session::from_env(AuthStore auth) {
    return from_values(env_text("TAVO_AI_AWS_ENVIRO"), env_text("TAVO_AI_HTTP_PROXY"),
                       std::move(auth));
}

base::Result<Session> Session::from_values(const std::optional<std::string>& host,
                                           std::optional<std::string> proxy, AuthStore auth) {
    const std::string text = "https://" + host.value_or(kDefaultCloudApiHost);
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed || parsed->encoded_host().empty()) {
        const std::string why = parsed ? "empty host" : parsed.error().message();
        return base::Error(why).context(
            "Could not parse cloud API base URL (bad TAVO_AI_AWS_ENVIRO?)");
    }
    std::string base(parsed->buffer());
    if (parsed->encoded_path().empty()) base += "/";
    return Session(std::move(base), std::move(proxy), std::move(auth));
}

}  // namespace tavo::cloud
