/*
 * Locates the sidecar for one photo, reads it whole into memory, and pulls the rating, label and
 * metadata out by searching the text. read_xmp_sidecar drives it: xmp_sidecar_source decides whose
 * sidecar counts, xmp_sidecar_path names the file, and find_rdf_descriptions indexes the text
 * once. The property readers then take that text and that index together, so the two must belong
 * to each other. The helpers pass around views and byte offsets into the buffer, which has to
 * outlive them; values are copied into owned strings when decoded. The to_json overloads turn the
 * results into JSON.
 */
#include "desktop/xmp_sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/path_policy.hpp"
#include "desktop/state_files.hpp"
#include "desktop/unicode.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strips form feed and vertical tab as well, which is_xml_space does not count. The result is a
// view into the caller's text.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (is_xml_space(s.front()) || s.front() == '\f' || s.front() == '\v'))
        s.remove_prefix(1);
    while (!s.empty() && (is_xml_space(s.back()) || s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}

// Bytes outside A to Z pass through unchanged, so multi-byte UTF-8 sequences stay intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The end of a tag that starts at `open` ('<'): the position just past its '>', quoted
// attribute values skipped. npos when the tag is not closed.
std::size_t tag_end(std::string_view text, std::size_t open) {
    // Holds the character that opened the current value, so only the same one closes it: in
    // `a="it's > 1">` the apostrophe and the first '>' are both plain text.
    char quote = 0;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The tag name that starts at `pos`.
std::string_view tag_name(std::string_view text, std::size_t pos) {
    // Stopping at '/' makes `<a/>` yield "a". For an end tag the caller must pass the position
    // after the slash, otherwise the name comes out empty.
    std::size_t end = pos;
    while (end < text.size() && !is_xml_space(text[end]) && text[end] != '>' && text[end] != '/')
        ++end;
    return text.substr(pos, end - pos);
}

std::optional<double> parse_decimal(std::string_view s) {
    s = trim_ascii(s);
    if (s.empty()) return std::nullopt;
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (s.front() == '+') s.remove_prefix(1);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must use up the whole text: "12" parses, "12 mm" is absent. Infinity and NaN
    // spellings do parse, so callers check the range or finiteness themselves.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// The value of attribute `name` in a start tag, when present.
std::optional<std::string_view> find_attribute(std::string_view tag, std::string_view name) {
    for (std::size_t pos = tag.find(name); pos != std::string_view::npos;
         pos = tag.find(name, pos + 1)) {
        // The name must follow white space, so a hit at the tail of a longer attribute name is
        // passed over.
        if (pos == 0 || !is_xml_space(tag[pos - 1])) continue;
        std::size_t i = pos + name.size();
        while (i < tag.size() && is_xml_space(tag[i])) ++i;
        // Requiring '=' next rejects a name that is only a prefix: looking for aux:Lens skips
        // `aux:LensID="1"` and goes on to a later `aux:Lens="X"`.
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && is_xml_space(tag[i])) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
        const char quote = tag[i];
        const std::size_t close = tag.find(quote, i + 1);
        if (close == std::string_view::npos) continue;
        // The view lies between the quotes and is still raw; callers decode entities.
        return tag.substr(i + 1, close - i - 1);
    }
    return std::nullopt;
}

// The content of the first element `name` inside `scope`; a self-closing element has
// none and the search goes on.
std::optional<std::string_view> find_element_content(std::string_view scope,
                                                     std::string_view name) {
    for (std::size_t pos = scope.find('<'); pos != std::string_view::npos;
         pos = scope.find('<', pos + 1)) {
        if (scope.substr(pos).starts_with("<!--")) {
            // Moves to the end of the comment, so an element that is commented out is not found;
            // the loop then resumes one character further on.
            pos = scope.find("-->", pos + 4);
            if (pos == std::string_view::npos) return std::nullopt;
            continue;
        }
        // An end tag has '/' right after '<', which gives an empty name, so it does not match
        // here.
        if (tag_name(scope, pos + 1) != name) continue;
        const std::size_t end = tag_end(scope, pos);
        if (end == std::string_view::npos) return std::nullopt;
        // `end` is just past '>', so end - 2 is the character before it, a slash in a self-closing
        // tag.
        if (scope[end - 2] == '/') continue;
        const std::string close = fmt::format("</{}>", name);
        // The content runs to the first end tag of that name after the start tag; nesting of the
        // same name is not counted.
        const std::size_t close_pos = scope.find(close, end);
        if (close_pos == std::string_view::npos) return std::nullopt;
        return scope.substr(end, close_pos - end);
    }
    return std::nullopt;
}

// The offsets are used as they stand, so `d` must come from find_rdf_descriptions run on this same
// text.
std::string_view description_tag(std::string_view xmp, const RdfDescription& d) {
    return xmp.substr(d.tag_begin, d.tag_end - d.tag_begin);
}
std::string_view description_content(std::string_view xmp, const RdfDescription& d) {
    return xmp.substr(d.content_begin, d.content_end - d.content_begin);
}

std::optional<std::string_view> find_in_descriptions(
    std::string_view xmp, const std::vector<RdfDescription>& descriptions, std::string_view name) {
    // The first Description holding the element wins. The range of an outer Description covers its
    // nested ones, so their elements can already be found through the outer one.
    for (const auto& d : descriptions) {
        if (auto content = find_element_content(description_content(xmp, d), name)) return content;
    }
    return std::nullopt;
}

std::string decoded(std::string_view raw) { return xml_unescape(trim_ascii(raw)); }

// The rdf:li items of an element's content, trimmed and decoded, empty ones included.
std::vector<std::string> list_items(std::string_view content) {
    std::vector<std::string> items;
    for (std::size_t pos = content.find("<rdf:li"); pos != std::string_view::npos;
         pos = content.find("<rdf:li", pos + 1)) {
        // The search string also matches longer names that begin with rdf:li, so the full tag name
        // is compared.
        if (tag_name(content, pos + 1) != "rdf:li") continue;
        const std::size_t end = tag_end(content, pos);
        if (end == std::string_view::npos) break;
        if (content[end - 2] == '/') {
            // Keeps the place of an empty item, which lets read_xmp_text tell that the first item
            // is blank.
            items.emplace_back();
            continue;
        }
        const std::size_t close = content.find("</rdf:li>", end);
        if (close == std::string_view::npos) break;
        items.push_back(decoded(content.substr(end, close - end)));
        // Resumes at the end tag, so anything inside the item just read is not collected as
        // another item.
        pos = close;
    }
    return items;
}

// Looks only for a start tag. It can be true while list_items returns nothing, as with an item
// that is never closed, and read_xmp_text handles that case.
bool has_list_items(std::string_view content) {
    for (std::size_t pos = content.find("<rdf:li"); pos != std::string_view::npos;
         pos = content.find("<rdf:li", pos + 1)) {
        if (tag_name(content, pos + 1) == "rdf:li") return true;
    }
    return false;
}

// Turns a present but empty value into an absent one, so that callers can chain fallbacks with a
// plain test.
std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

constexpr std::array<std::string_view, 8> kRawPartnerExtensions = {"ARW", "CR3", "CR2", "NEF",
                                                                   "RAF", "DNG", "ORF", "RW2"};

// stat follows symbolic links, so a link to a regular file counts; any failure of the call reads
// as false.
bool is_regular_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True for any kind of entry, directories included, unlike is_regular_at.
bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Separates "no label" from "unknown label": an empty or "none" text gives "None", " RED " gives
// "Red", while a missing property or a name outside the table gives nothing.
std::optional<std::string> color_label_of(std::optional<std::string> label) {
    if (!label) return std::nullopt;
    const std::string lower = ascii_lower(trim_unicode_white_space(*label));
    if (lower.empty() || lower == "none") return "None";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNames = {
        {{"red", "Red"},
         {"yellow", "Yellow"},
         {"green", "Green"},
         {"blue", "Blue"},
         {"purple", "Purple"}}};
    for (const auto& [key, name] : kNames) {
        if (lower == key) return std::string(name);
    }
    return std::nullopt;
}

// Whole positive numbers only: "+400" gives 400, while "0", "-100", "100.5" and values too large
// for 32 bits are absent.
std::optional<std::uint32_t> parse_iso(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || v == 0) return std::nullopt;
    return v;
}

// The whole file; an errno on failure.
std::optional<std::string> read_whole(const fs::path& path, int& err) {
    // O_NONBLOCK keeps the open from waiting if the path names a FIFO without a writer; O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal has failed without transferring anything, so it is
            // simply repeated.
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            err = errno;
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::string xml_unescape(std::string_view text) {
    std::string out(text);
    auto replace_all = [&out](std::string_view from, std::string_view to) {
        std::string result;
        result.reserve(out.size());
        std::size_t pos = 0;
        // Each search starts after the previous hit, so text just inserted is not scanned again in
        // the same pass.
        for (std::size_t hit = out.find(from); hit != std::string::npos;
             hit = out.find(from, pos)) {
            result.append(out, pos, hit - pos);
            result.append(to);
            pos = hit + from.size();
        }
        result.append(out, pos);
        out = std::move(result);
    };
    if (out.find('&') == std::string::npos) return out;
    replace_all("&lt;", "<");
    replace_all("&gt;", ">");
    replace_all("&quot;", "\"");
    replace_all("&apos;", "'");
    // Has to come last: "&amp;lt;" must end as the literal "&lt;", and decoding the ampersand
    // earlier would let the "&lt;" pass turn it into "<".
    replace_all("&amp;", "&");
    return out;
}

std::vector<RdfDescription> find_rdf_descriptions(std::string_view xmp) {
    static constexpr std::string_view kName = "rdf:Description";
    std::vector<RdfDescription> found;
    std::vector<std::size_t> open;  // indexes into `found` of elements awaiting their end
    std::size_t pos = 0;
    while ((pos = xmp.find('<', pos)) != std::string_view::npos) {
        const std::string_view rest = xmp.substr(pos);
        std::string_view skip_to;
        if (rest.starts_with("<!--")) {
            skip_to = "-->";
        } else if (rest.starts_with("<![CDATA[")) {
            skip_to = "]]>";
        } else if (rest.starts_with("<?")) {
            skip_to = "?>";
        }
        if (!skip_to.empty()) {
            const std::size_t end = xmp.find(skip_to, pos + 2);
            // An unclosed comment, CDATA section or instruction ends the scan; the elements found
            // so far are kept.
            if (end == std::string_view::npos) break;
            pos = end + skip_to.size();
            continue;
        }
        const std::size_t end = tag_end(xmp, pos);
        if (end == std::string_view::npos) break;
        const bool closing = pos + 1 < xmp.size() && xmp[pos + 1] == '/';
        const std::string_view name = tag_name(xmp, pos + (closing ? 2 : 1));
        if (name == kName) {
            if (closing) {
                if (!open.empty()) {
                    // An end tag closes the innermost open element. With B nested in A, `open`
                    // holds 0 and 1; the first end tag sets the end of B, the second that of A. An
                    // end tag with nothing open is ignored.
                    found[open.back()].content_end = pos;
                    open.pop_back();
                }
            } else if (xmp[end - 2] == '/') {
                // Self-closing: the content range is empty and sits just past the tag, and nothing
                // is pushed because no end tag will follow.
                found.push_back({pos, end, end, end});
            } else {
                // An index stays valid when `found` grows and reallocates, which a pointer or
                // reference would not.
                open.push_back(found.size());
                // The end of the text is a provisional content end, replaced when the matching end
                // tag turns up.
                found.push_back({pos, end, end, xmp.size()});
            }
        }
        // Continues past the whole tag, so a '<' inside a quoted attribute value is not taken for
        // a new tag.
        pos = end;
    }
    return found;
}

std::optional<std::string> read_xmp_property(std::string_view xmp,
                                             const std::vector<RdfDescription>& descriptions,
                                             std::string_view name) {
    if (descriptions.empty()) {
        if (auto v = find_attribute(xmp, name)) return decoded(*v);
        // This fallback matches only a start tag without attributes.
        const std::string open = fmt::format("<{}>", name);
        const std::size_t start = xmp.find(open);
        if (start == std::string_view::npos) return std::nullopt;
        const std::size_t from = start + open.size();
        const std::size_t close = xmp.find(fmt::format("</{}>", name), from);
        if (close == std::string_view::npos) return std::nullopt;
        return decoded(xmp.substr(from, close - from));
    }
    // Attributes are tried in all Descriptions before any element is, so an attribute in a later
    // Description beats an element in an earlier one.
    for (const auto& d : descriptions) {
        if (auto v = find_attribute(description_tag(xmp, d), name)) return decoded(*v);
    }
    for (const auto& d : descriptions) {
        auto content = find_element_content(description_content(xmp, d), name);
        // Content with markup, such as a list, is not returned as text; the search moves on to the
        // next Description.
        if (content && content->find('<') == std::string_view::npos) return decoded(*content);
    }
    return std::nullopt;
}

std::vector<std::string> read_xmp_list(std::string_view xmp,
                                       const std::vector<RdfDescription>& descriptions,
                                       std::string_view name) {
    // Only the first Description with this element is used, even if its list turns out to be
    // empty.
    const auto content = find_in_descriptions(xmp, descriptions, name);
    if (!content) return {};
    auto items = list_items(*content);
    // Callers may rely on this: when the result is not empty, its front is a usable value.
    std::erase_if(items, [](const std::string& s) { return s.empty(); });
    return items;
}

std::optional<std::string> read_xmp_text(std::string_view xmp,
                                         const std::vector<RdfDescription>& descriptions,
                                         std::string_view name) {
    if (const auto content = find_in_descriptions(xmp, descriptions, name)) {
        if (has_list_items(*content)) {
            auto items = list_items(*content);
            // A blank first item makes the whole property absent; later items and the attribute
            // form are not consulted.
            if (items.empty() || items.front().empty()) return std::nullopt;
            return items.front();
        }
        if (content->find('<') == std::string_view::npos) {
            if (auto text = non_empty(decoded(*content))) return text;
        }
    }
    // Reached when the element is missing, blank or holds markup other than items; this is where
    // the attribute form is picked up.
    return non_empty(read_xmp_property(xmp, descriptions, name));
}

// With 'S' as negative_ref, "33,52,12S" loses its letter and becomes 33 + (52 + 12/60)/60 = 33.87,
// returned as -33.87. The range is not checked here; read_xmp_sidecar does that.
std::optional<double> parse_xmp_gps_coordinate(std::string_view text, char negative_ref) {
    text = trim_ascii(text);
    bool negative = false;
    if (!text.empty()) {
        const char last = text.back();
        if ((last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z')) {
            // Any other final letter is dropped too and leaves the value positive.
            negative = ascii_lower(last) == ascii_lower(negative_ref);
            text.remove_suffix(1);
        }
    }
    std::vector<double> parts;
    for (;;) {
        const std::size_t comma = text.find(',');
        // Without a comma, substr takes all that remains. An empty piece does not parse, so
        // "48,,5" is absent as a whole.
        const auto value = parse_decimal(text.substr(0, comma));
        if (!value) return std::nullopt;
        parts.push_back(*value);
        if (parts.size() > 3) return std::nullopt;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    double v = parts[0];
    if (parts.size() == 2) v = parts[0] + parts[1] / 60.0;
    if (parts.size() == 3) v = parts[0] + (parts[1] + parts[2] / 60.0) / 60.0;
    return negative ? -v : v;
}

std::optional<float> parse_xmp_rational(std::string_view text) {
    text = trim_ascii(text);
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        const auto num = parse_decimal(text.substr(0, slash));
        const auto den = parse_decimal(text.substr(slash + 1));
        // Written as !(x > 0) so that NaN is rejected along with zero and negatives; this also
        // rules out division by zero.
        if (!num || !den || !(*num > 0) || !(*den > 0)) return std::nullopt;
        const double q = std::round(*num / *den * 10.0) / 10.0;
        // A very large quotient can overflow to infinity, which is dropped.
        if (!std::isfinite(q)) return std::nullopt;
        return static_cast<float>(q);
    }
    // A plain number is not rounded, unlike a fraction: "2.83" stays 2.83, while "283/100" becomes
    // 2.8.
    const auto v = parse_decimal(text);
    if (!v || !(*v > 0) || !std::isfinite(*v)) return std::nullopt;
    return static_cast<float>(*v);
}

std::vector<fs::path> list_raw_partners(const fs::path& folder, std::string_view stem) {
    std::vector<fs::path> partners;
    for (const std::string_view ext : kRawPartnerExtensions) {
        const fs::path upper = folder / fmt::format("{}.{}", stem, ext);
        if (path_exists(upper)) {
            if (is_regular_at(upper)) partners.push_back(upper);
            // An upper-case entry that is not a regular file still rules out the lower-case name.
            // On a file system that ignores case, this also keeps one file from being listed
            // twice.
            continue;
        }
        const fs::path lower = folder / fmt::format("{}.{}", stem, ascii_lower(ext));
        if (is_regular_at(lower)) partners.push_back(lower);
    }
    return partners;
}

namespace {

// The sidecar path once it is known whether the photo has RAW partners.
fs::path sidecar_path_given(const PhotoItemMetadata& photo, bool has_partner) {
    // replace_extension swaps the last extension, which leaves IMG_1.xmp to the RAW file when a
    // JPEG shares its stem.
    fs::path replaced(photo.file_path);
    replaced.replace_extension("xmp");
    if (photo.is_raw || !has_partner) return replaced;
    return fs::path(photo.file_path + ".xmp");
}

}  // namespace

fs::path xmp_sidecar_path(const PhotoItemMetadata& photo) {
    // The answer for a RAW photo does not depend on partners, so the disk lookups are skipped.
    if (photo.is_raw) return sidecar_path_given(photo, false);
    const fs::path path(photo.file_path);
    return sidecar_path_given(photo,
                              !list_raw_partners(path.parent_path(), path.stem().native()).empty());
}

PhotoItemMetadata xmp_sidecar_source(const PhotoItemMetadata& photo) {
    const std::string ext = ascii_lower(photo.ext);
    if (photo.is_raw || (ext != "jpg" && ext != "jpeg")) return photo;
    const fs::path path(photo.file_path);
    const auto partners = list_raw_partners(path.parent_path(), path.stem().native());
    // With two or more partners there is no single choice, so the photo stays its own source. A
    // partner is known to exist at this point, hence `true`: the JPEG's own sidecar would be
    // IMG_1.JPG.xmp.
    if (partners.size() != 1 || path_exists(sidecar_path_given(photo, true))) return photo;
    // Starts as a copy, so fields not set below keep the JPEG's values. With is_raw set,
    // xmp_sidecar_path turns IMG_1.CR3 into IMG_1.xmp.
    PhotoItemMetadata source = photo;
    source.file_path = path_text(partners.front());
    source.file_name = path_text(partners.front().filename());
    // The extension includes its dot, which substr(1) drops to match the form of `ext` compared
    // above.
    source.ext = ascii_lower(partners.front().extension().native().substr(1));
    source.is_raw = true;
    return source;
}

XmpSidecarRead read_xmp_sidecar(const PhotoItemMetadata& photo, std::string_view photo_id) {
    XmpSidecarRead out;
    out.photo_id = std::string(photo_id);
    const PhotoItemMetadata source = xmp_sidecar_source(photo);
    const fs::path sidecar = xmp_sidecar_path(source);
    // No sidecar is a normal outcome: `found` stays false and no error is set.
    if (!is_regular_at(sidecar)) return out;

    int err = 0;
    const auto text = read_whole(sidecar, err);
    // Two failures share one message: an empty `text` means the read failed and `err` holds the
    // reason, otherwise the bytes were read but are not UTF-8.
    if (!text || !base::is_valid_utf8(*text)) {
        out.error = fmt::format("Không đọc được sidecar XMP {}: {}", path_text(sidecar),
                                text ? "stream did not contain valid UTF-8" : os_error_text(err));
        return out;
    }
    const std::string_view xmp = *text;
    const auto descriptions = find_rdf_descriptions(xmp);

    if (const auto rating = read_xmp_property(xmp, descriptions, "xmp:Rating")) {
        // The range is tested before rounding: 4.6 becomes 5 and 3.5 becomes 4, but 5.2 and -1
        // leave the stars absent. NaN fails both comparisons, so the cast only sees 0 to 5.
        if (const auto v = parse_decimal(*rating); v && *v >= 0 && *v <= 5) {
            out.stars = static_cast<std::uint8_t>(std::round(*v));
        }
    }
    out.color_label = color_label_of(read_xmp_property(xmp, descriptions, "xmp:Label"));

    // For properties expected as one plain value. Blank counts as absent, so the fallbacks below
    // also run when the preferred property exists but is empty.
    auto text_rule = [&](std::string_view name) {
        return non_empty(read_xmp_property(xmp, descriptions, name));
    };
    // For properties that may be written as an rdf list or as plain text.
    auto text_or_item = [&](std::string_view name) {
        return read_xmp_text(xmp, descriptions, name);
    };
    PhotoMetadataEdits edits;
    edits.date_time_original = text_rule("exif:DateTimeOriginal");
    if (!edits.date_time_original) edits.date_time_original = text_rule("photoshop:DateCreated");
    if (const auto lat = text_rule("exif:GPSLatitude")) {
        const auto v = parse_xmp_gps_coordinate(*lat, 'S');
        // A coordinate out of range is dropped alone; latitude and longitude do not depend on each
        // other.
        if (v && std::isfinite(*v) && *v >= -90 && *v <= 90) edits.gps_lat = v;
    }
    if (const auto lon = text_rule("exif:GPSLongitude")) {
        const auto v = parse_xmp_gps_coordinate(*lon, 'W');
        if (v && std::isfinite(*v) && *v >= -180 && *v <= 180) edits.gps_lon = v;
    }
    edits.make = text_rule("tiff:Make");
    edits.model = text_rule("tiff:Model");
    edits.lens_make = text_rule("exifEX:LensMake");
    edits.lens_model = text_rule("exifEX:LensModel");
    if (!edits.lens_model) edits.lens_model = text_rule("aux:Lens");
    {
        // ISO is accepted as a list, whose first non-empty item counts, or as a plain attribute or
        // element.
        const auto items = read_xmp_list(xmp, descriptions, "exif:ISOSpeedRatings");
        const auto iso = items.empty() ? text_rule("exif:ISOSpeedRatings")
                                       : std::optional<std::string>(items.front());
        if (iso) edits.iso = parse_iso(*iso);
    }
    if (const auto f = text_rule("exif:FNumber")) edits.aperture = parse_xmp_rational(*f);
    // Kept as text, so a fraction such as "1/250" is stored as written instead of as a rounded
    // number.
    edits.shutter = text_rule("exif:ExposureTime");
    if (const auto f = text_rule("exif:FocalLength")) edits.focal_mm = parse_xmp_rational(*f);
    edits.comment = text_or_item("exif:UserComment");
    edits.title = text_or_item("dc:title");
    edits.caption = text_or_item("dc:description");
    edits.keywords = read_xmp_list(xmp, descriptions, "dc:subject");
    {
        // Takes the first creator that is not blank; read_xmp_text alone would give up on a blank
        // first item.
        const auto creators = read_xmp_list(xmp, descriptions, "dc:creator");
        edits.creator = creators.empty() ? text_or_item("dc:creator")
                                         : std::optional<std::string>(creators.front());
    }
    edits.copyright = text_or_item("dc:rights");

    // Metadata is handed over only if at least one field was filled and the sidecar belongs to
    // this very photo. When a JPEG reads its RAW partner's sidecar, only the stars and the colour
    // label carry over.
    if (edits != PhotoMetadataEdits{} && source.file_path == photo.file_path) {
        out.metadata_edits = std::move(edits);
    }
    // Set last, so it is true only after a sidecar was read and searched, even if nothing useful
    // was in it.
    out.found = true;
    return out;
}

ordered_json to_json(const PhotoMetadataEdits& e) {
    ordered_json j = ordered_json::object();
    // ordered_json keeps insertion order, so the sequence of the calls below is the key order of
    // the output; moving one changes the stored layout.
    auto put = [&j](const char* key, const auto& value) {
        if (value) j[key] = *value;
    };
    put("date_time_original", e.date_time_original);
    if (e.date_offset) {
        const auto& o = *e.date_offset;
        j["date_offset"] =
            ordered_json{{"years", o.years}, {"months", o.months},   {"days", o.days},
                         {"hours", o.hours}, {"minutes", o.minutes}, {"seconds", o.seconds}};
    }
    put("gps_lat", e.gps_lat);
    put("gps_lon", e.gps_lon);
    put("make", e.make);
    put("model", e.model);
    put("lens_make", e.lens_make);
    put("lens_model", e.lens_model);
    put("iso", e.iso);
    put("aperture", e.aperture);
    put("shutter", e.shutter);
    put("focal_mm", e.focal_mm);
    put("comment", e.comment);
    put("title", e.title);
    put("caption", e.caption);
    // Not optional, so the key is written each time, as an empty array when there are no keywords.
    j["keywords"] = e.keywords;
    put("creator", e.creator);
    put("copyright", e.copyright);
    return j;
}

// Here absent values become null instead of being left out, so a reader finds the same seven keys
// each time.
ordered_json to_json(const XmpSidecarRead& r) {
    ordered_json j = ordered_json::object();
    j["photo_id"] = r.photo_id;
    j["found"] = r.found;
    // Both branches are wrapped in ordered_json because the conditional operator needs a common
    // type.
    j["stars"] = r.stars ? ordered_json(*r.stars) : ordered_json(nullptr);
    j["color_label"] = r.color_label ? ordered_json(*r.color_label) : ordered_json(nullptr);
    j["recipe_delta"] = r.recipe_delta ? ordered_json(*r.recipe_delta) : ordered_json(nullptr);
    // Goes through the overload above, so absent fields inside the edits are omitted while absent
    // edits are null.
    j["metadata_edits"] = r.metadata_edits ? to_json(*r.metadata_edits) : ordered_json(nullptr);
    j["error"] = r.error ? ordered_json(*r.error) : ordered_json(nullptr);
    return j;
}

}  // namespace tavo::desktop
