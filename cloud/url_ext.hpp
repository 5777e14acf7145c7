#pragma once
// Building cloud URLs one path segment at a time, with each segment percent-encoded so
// that nothing in it (a slash, a percent sign, a question mark) changes the URL's shape.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/uuid.hpp"

namespace tavo::cloud {

// The URL with one more path segment. A segment of "." or ".." appends nothing; an empty
// segment leaves the path ending in a slash. The query and fragment stay in place.
boost::urls::url push_path_segment(boost::urls::url url, std::string_view segment);
// The id as one segment, hyphenated and lower-case (36 characters).
boost::urls::url push_uuid_segment(boost::urls::url url, const base::Uuid& id);

// "/api" resolved against the base: the base's scheme, host and port with the path /api.
boost::urls::url api_root(const boost::urls::url& base);

// Whether the host is a loopback host: 127.0.0.0/8, ::1 or localhost.
bool is_loopback_host(const boost::urls::url_view& url);

// The text with the value of every signing parameter hidden, wherever it stands: in a
// URL, in a store's error document quoting the request, or on its own. A parameter is
// signing when its name ends in "signature", "credential" or "security-token" (any letter
// case): "X-Amz-Signature=ab12" becomes "X-Amz-Signature=<redacted>", and
// "<SignatureProvided>ab12</SignatureProvided>" keeps its tags only. A JSON key keeps its
// quotes ("X-Amz-Signature": "<redacted>", escaped quotes too), and a percent-encoded
// parameter its encoded "=" ("X-Amz-Signature%3D<redacted>%26...").
std::string mask_signatures(std::string_view text);

// When a pre-signed address stops being valid, as its query says: X-Amz-Date plus
// X-Amz-Expires seconds, or an Expires time in seconds after the epoch. None when the
// address says nothing of it.
std::optional<std::chrono::system_clock::time_point> signed_url_expiry(std::string_view url);

}  // namespace tavo::cloud
