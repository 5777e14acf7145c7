#include "cloud/url_ext.hpp"

#include <string>

#include <boost/url/parse.hpp>

namespace tavo::cloud {
namespace {

bool needs_encoding(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"':
        case '#':
        case '<':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
        case '/':
        case '%':
        case '\\':
            return true;
        default:
            return false;
    }
}

}  // namespace

boost::urls::url push_path_segment(boost::urls::url url, std::string_view segment) {
    if (segment == "." || segment == "..") return url;
    std::string path(url.encoded_path());
    if (path.size() > 1 || path.empty()) path += '/';
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (needs_encoding(c)) {
            path += '%';
            path += kHex[c >> 4];
            path += kHex[c & 0xF];
        } else {
            path += ch;
        }
    }
    // The query and fragment are separate parts of the URL object: setting the path
    // keeps them after it.
    url.set_encoded_path(path);
    return url;
}

boost::urls::url push_uuid_segment(boost::urls::url url, const base::Uuid& id) {
    return push_path_segment(std::move(url), id.to_hyphenated());
}

boost::urls::url api_root(const boost::urls::url& base) {
    boost::urls::url root = base;
    root.remove_query();
    root.remove_fragment();
    root.set_encoded_path("/api");
    return root;
}

bool is_loopback_host(const boost::urls::url_view& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
            return url.host_ipv4_address().is_loopback();
        case boost::urls::host_type::ipv6:
            return url.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: {
            std::string host = url.host();
            for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return host == "localhost";
        }
        default:
            return false;
    }
}

}  // namespace tavo::cloud
