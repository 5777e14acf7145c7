#include "cloud/url_ext.hpp"

#include <cctype>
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

namespace {

bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

bool ends_with_lower(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
    }
    return true;
}

bool signing_name(std::string_view name) {
    return ends_with_lower(name, "signature") || ends_with_lower(name, "credential") ||
           ends_with_lower(name, "security-token") || ends_with_lower(name, "signatureprovided");
}

// Where a parameter's value ends in a URL, a header line, JSON or XML text.
bool value_end(char c) {
    return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' || c == '\\' ||
           c == ',' || c == ';' || static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

std::string mask_signatures(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!name_char(text[i]) || (i > 0 && name_char(text[i - 1]))) {
            out += text[i++];
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && name_char(text[j])) ++j;
        const std::string_view name = text.substr(i, j - i);
        out.append(name);
        i = j;
        if (j >= text.size() || !signing_name(name)) continue;
        const bool parameter = text[j] == '=';
        const bool element = text[j] == '>' && j > name.size() && text[j - name.size() - 1] == '<';
        if (!parameter && !element) continue;
        out += text[j];
        std::size_t k = j + 1;
        if (parameter) {
            while (k < text.size() && !value_end(text[k])) ++k;
        } else {
            while (k < text.size() && text[k] != '<') ++k;
        }
        // An empty value stays empty, so that masking a masked text changes nothing.
        if (k > j + 1) out += "<redacted>";
        i = k;
    }
    return out;
}

}  // namespace tavo::cloud
