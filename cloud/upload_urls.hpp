#pragma once
// Upload URLs handed out by the service, and the rule for where uploads may go: https, or
// plain http to a loopback host when the session itself talks to one (the tests' local
// object store). Anything else (file:, another host over http) is refused before sending.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace tavo::cloud {

// The "upload-url" member of a reply's JSON value: "Response did not contain an
// upload-url attribute" when there is none, "upload-url is not a valid URL" when it does
// not parse or may not be used.
base::Result<boost::urls::url> extract_upload_url(const nlohmann::json& value,
                                                  bool allow_loopback_http);
// Whether an upload may go to `url`.
bool is_allowed_upload_url(const boost::urls::url_view& url, bool allow_loopback_http);

}  // namespace tavo::cloud
