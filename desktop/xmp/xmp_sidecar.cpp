/*
 * Finds a photo's XMP sidecar and reads its rating, colour label and metadata by scanning the text
 * directly, without building an XML tree. read_xmp_sidecar drives the work: it settles which photo
 * owns the sidecar, loads the file, checks that it is UTF-8, maps the outermost rdf:Description
 * blocks and then looks up one property after another. The block list and the ranges returned by
 * the find functions are byte offsets into that one text, so they must be used with the same,
 * unchanged text they came from. A property may be written as an attribute or as a child element,
 * and the readers hide that difference from the caller.
 */
#include "desktop/xmp/xmp_sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/cull/cull_state.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Has no closing '>' because attributes may follow the name. The scanner therefore has to check
// the next character itself, or a longer name with this prefix would match too.
constexpr std::string_view kDescriptionOpen = "<rdf:Description";
constexpr std::string_view kDescriptionClose = "</rdf:Description>";

std::string_view trim(std::string_view s) { return trim_unicode_white_space(s); }

// Used only around the '=' of an attribute; the boundary in front of an attribute name is tested
// with the wider Unicode set.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char sidecar_ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether the character starting at `at` has the White_Space property.
bool white_space_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    return base::is_unicode_white_space(base::next_utf8_char(text, at));
}

// Whether the character that ends just before `at` has the White_Space property. White
// space characters are at most three bytes long.
bool white_space_before(std::string_view text, std::size_t at) {
    // Tries one, two, then three bytes back until a sequence starts whose own length reaches
    // exactly to `at`. This avoids judging a trailing byte of a longer character on its own.
    for (std::size_t len = 1; len <= 3 && len <= at; ++len) {
        std::size_t start = at - len;
        if (base::utf8_sequence_length(text, start) != len) continue;
        return base::is_unicode_white_space(base::next_utf8_char(text, start));
    }
    return false;
}

// The offset just after the '>' that ends the tag opened at `open`, skipping '>' inside
// double- or single-quoted values; none when there is no such '>' before `limit`.
std::optional<std::size_t> tag_close(std::string_view text, std::size_t open, std::size_t limit) {
    char quote = 0;
    for (std::size_t i = open + 1; i < limit; ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            // Callers look at the character two before this offset to spot "/>". Even for "<>"
            // that index is the '<' itself, so it stays inside the tag.
            return i + 1;
        }
    }
    return std::nullopt;
}

// A tag's name: from `at` to the first white space, '/' or '>'.
std::string_view tag_name_at(std::string_view text, std::size_t at, std::size_t limit) {
    std::size_t end = at;
    while (end < limit && text[end] != '/' && text[end] != '>' && !white_space_at(text, end)) {
        // Advances at least one byte, so the loop still ends if the helper reports a length of
        // zero.
        end += std::max<std::size_t>(1, base::utf8_sequence_length(text, end));
    }
    // A multi-byte character can carry `end` past `limit`, hence the clamp.
    return text.substr(at, std::min(end, limit) - at);
}

// The whole trimmed text must be a number, so "50 mm" gives none. std::from_chars does not accept
// a leading '+', which is why one is removed first. It does accept "inf" and "nan", so callers
// that need a finite value have to test for it.
std::optional<double> parse_f64(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Follows the same rules as parse_f64, in single precision.
std::optional<float> parse_f32(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    float v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Trims before unescaping, so white space that appears only through unescaping is not stripped.
std::string decoded(std::string_view raw) { return xml_unescape(trim(raw)); }

// Folds "present but empty" into "absent", for properties where an empty value carries no
// information.
std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::string_view slice(std::string_view text, TextRange r) {
    return text.substr(r.first, r.second - r.first);
}

// The text of the first "<rdf:li" item at or after `from` in `content`, with the offset
// after its "</rdf:li>"; none when the item's '>' or its end tag is missing. An empty-element
// item gives an empty text and moves on past its own tag, so it never swallows the next item.
std::optional<std::pair<std::string, std::size_t>> next_list_item(std::string_view content,
                                                                  std::size_t from) {
    const std::size_t open = content.find("<rdf:li", from);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t bracket = content.find('>', open);
    if (bracket == std::string_view::npos) return std::nullopt;
    // `bracket` is always greater than `open`, so looking one character back stays inside the
    // item's own tag.
    if (content[bracket - 1] == '/') return std::pair{std::string(), bracket + 1};
    constexpr std::string_view kEnd = "</rdf:li>";
    const std::size_t close = content.find(kEnd, bracket + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{decoded(content.substr(bracket + 1, close - bracket - 1)),
                     close + kEnd.size()};
}

// The order here is the order in which find_raw_partners returns its matches.
constexpr std::array<std::string_view, 8> kRawPartnerExtensions = {"ARW", "CR3", "CR2", "NEF",
                                                                   "RAF", "DNG", "ORF", "RW2"};

// Follows symbolic links, so a link to a regular file counts, while a directory with a matching
// name does not.
bool sidecar_is_regular_at(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Does not follow links, so even a dangling symbolic link counts as something being there.
bool anything_at(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The extension of a path's last component when it is a plain name other than "..", with
// a '.' that is not its first character.
std::optional<std::string> name_extension(const fs::path& path) {
    const fs::path leaf = path.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    const std::string name = leaf.native();
    const std::size_t dot = name.rfind('.');
    // ".hidden" has no extension, "a.tar.gz" has "gz", and "a." has one that is present but empty.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::int64_t> parse_iso(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Accepts whole positive integers only: "400" passes, while "0", "-100" and "400.0" give none.
    // A value too large for 64 bits is reported through `ec` and also gives none.
    if (ec != std::errc() || ptr != text.data() + text.size() || v <= 0) return std::nullopt;
    return v;
}

}  // namespace

// Returns the file's bytes unchanged. `err` is written only on failure, so it means something only
// when the result is none.
std::optional<std::string> read_whole_file(const fs::path& path, int& err) {
    // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO with no writer.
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
            // A read interrupted by a signal has delivered nothing and is simply repeated.
            if (errno == EINTR) continue;
            // Saved before the close, which may itself change errno.
            err = errno;
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// ---- Sidecar naming --------------------------------------------------------------------

std::vector<fs::path> find_raw_partners(const fs::path& folder, std::string_view stem) {
    std::vector<fs::path> partners;
    for (const std::string_view ext : kRawPartnerExtensions) {
        const fs::path upper = folder / fmt::format("{}.{}", stem, ext);
        if (sidecar_is_regular_at(upper)) {
            partners.push_back(upper);
            // Skips the lower-case probe once the upper-case name is found. On a file system that
            // ignores case both names reach the same file, which would otherwise be listed twice
            // and look like two partners.
            continue;
        }
        const fs::path lower = folder / fmt::format("{}.{}", stem, ascii_lowercase(ext));
        if (sidecar_is_regular_at(lower)) partners.push_back(lower);
    }
    return partners;
}

// A raw file IMG_1.ARW maps to IMG_1.xmp. A JPEG beside it maps to IMG_1.JPG.xmp, so the two never
// share one sidecar name. A JPEG with no raw partner maps to IMG_1.xmp.
fs::path xmp_sidecar_path(const PhotoItemMetadata& photo) {
    const fs::path path(photo.file_path);
    if (photo.is_raw) {
        fs::path replaced = path;
        replaced.replace_extension("xmp");
        return replaced;
    }
    // The result depends on what is in the folder at the time of the call: the same JPEG gets a
    // different sidecar path once a raw partner appears or goes away.
    if (path.has_parent_path() && !find_raw_partners(path.parent_path(), photo.stem).empty()) {
        return fs::path(photo.file_path + ".xmp");
    }
    if (name_extension(path)) {
        fs::path replaced = path;
        replaced.replace_extension("xmp");
        return replaced;
    }
    return fs::path(photo.file_path + ".xmp");
}

// Lets a JPEG that has no sidecar of its own use the one belonging to its raw partner. Returns the
// photo unchanged in every other case, so callers can compare file_path to see whether the owner
// switched.
PhotoItemMetadata resolve_sidecar_owner(const PhotoItemMetadata& photo) {
    if (photo.is_raw) return photo;
    const fs::path path(photo.file_path);
    const auto ext = name_extension(path);
    if (!ext || (!equals_ascii_icase(*ext, "jpg") && !equals_ascii_icase(*ext, "jpeg")))
        return photo;
    // Anything at the JPEG's own sidecar path, even a directory or a dangling link, keeps the JPEG
    // as owner.
    if (anything_at(xmp_sidecar_path(photo))) return photo;
    const auto partners = find_raw_partners(path.parent_path(), photo.stem);
    // With two partners, such as an ARW and a DNG, there is no single raw file to choose, so the
    // photo stays its own owner.
    if (partners.size() != 1) return photo;
    // Starts from a copy, so fields not overwritten below, the stem among them, still come from
    // the JPEG.
    PhotoItemMetadata owner = photo;
    owner.file_path = path_text(partners.front());
    owner.file_name = path_text(partners.front().filename());
    // extension() includes the dot. A partner's name was built with an extension, so there is
    // always a character to drop.
    owner.ext = path_text(partners.front().extension()).substr(1);
    owner.is_raw = true;
    return owner;
}

// ---- The text model --------------------------------------------------------------------

std::optional<std::size_t> skip_xml_markup(std::string_view text, std::size_t at) {
    // Clamped because substr throws when the start lies beyond the end of the text.
    const std::string_view rest = text.substr(std::min(at, text.size()));
    // The search begins after the opener, so "<!-->" is not closed by its own dashes. Markup that
    // is never terminated runs to the end of the text, which makes the callers' scans stop there.
    auto run_to = [&](std::size_t opener, std::string_view terminator) -> std::size_t {
        const std::size_t end = text.find(terminator, at + opener);
        return end == std::string_view::npos ? text.size() : end + terminator.size();
    };
    if (rest.starts_with("<!--")) return run_to(4, "-->");
    if (rest.starts_with("<![CDATA[")) return run_to(9, "]]>");
    if (rest.starts_with("<?")) return run_to(2, "?>");
    return std::nullopt;
}

// Returns only the outermost blocks, in document order. Nested ones just move `depth`: outer open
// gives 1, inner open 2, inner close 1, and the outer close at depth 1 stores the block. A block
// whose end tag never comes is left out.
std::vector<RdfDescription> find_rdf_descriptions(std::string_view text) {
    std::vector<RdfDescription> found;
    std::optional<RdfDescription> pending;
    std::size_t depth = 0;
    std::size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string_view::npos) {
        if (const auto after = skip_xml_markup(text, pos)) {
            pos = *after;
            continue;
        }
        const std::string_view rest = text.substr(pos);
        if (rest.starts_with(kDescriptionClose)) {
            // A stray end tag at depth 0 leaves the depth at 0 instead of wrapping the unsigned
            // counter, and with nothing pending it adds no block.
            const std::size_t d = depth;
            depth = d == 0 ? 0 : d - 1;
            if (pending && d <= 1) {
                pending->close_start = pos;
                found.push_back(*pending);
                pending.reset();
            }
            pos += kDescriptionClose.size();
            continue;
        }
        const std::size_t after_name = pos + kDescriptionOpen.size();
        // The name must end right here, otherwise an element such as "<rdf:DescriptionList" would
        // be counted and upset the depth.
        if (rest.starts_with(kDescriptionOpen) && after_name < text.size() &&
            (text[after_name] == '/' || text[after_name] == '>' ||
             white_space_at(text, after_name))) {
            const auto close = tag_close(text, pos, text.size());
            if (!close) break;
            const bool self_closing = text[*close - 2] == '/';
            if (depth == 0) {
                // A self-closing block has no end tag, so its close_start stays 0. Check
                // self_closing before using that offset.
                RdfDescription d{self_closing, pos, *close, 0};
                if (self_closing) {
                    found.push_back(d);
                } else {
                    pending = d;
                    depth = 1;
                }
            } else if (!self_closing) {
                ++depth;
            }
            pos = *close;
            continue;
        }
        ++pos;
    }
    return found;
}

// Returns the range between the quotes, relative to `tag`. For `<a b="42">` and the name b, the
// name is at 3 and the opening quote at 5, so the result is 6 to 8. An occurrence that fails a
// check only moves the search on to the next one.
std::optional<TextRange> find_xml_attribute(std::string_view tag, std::string_view name) {
    // An empty name would match at every position.
    if (name.empty()) return std::nullopt;
    for (std::size_t pos = tag.find(name); pos != std::string_view::npos;
         pos = tag.find(name, pos + 1)) {
        // Requiring white space in front keeps a name from matching the tail of a longer one. The
        // '=' test below does the same for names that merely begin with it.
        if (!white_space_before(tag, pos)) continue;
        std::size_t i = pos + name.size();
        while (i < tag.size() && is_ascii_space(tag[i])) ++i;
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && is_ascii_space(tag[i])) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
        // Looks for the same quote character that opened the value, so the other kind may appear
        // inside it.
        const std::size_t close = tag.find(tag[i], i + 1);
        if (close == std::string_view::npos) continue;
        return TextRange{i + 1, close};
    }
    return std::nullopt;
}

// Lists direct children only, with offsets into the whole `text` rather than the given range.
// `<a><b/></a><c/>` yields a and c. End tags are matched by depth, not by name, and a child that
// is not closed before `to` is dropped. Each name is a view into `text`.
std::vector<XmlChildElement> list_child_elements(std::string_view text, std::size_t from,
                                                 std::size_t to) {
    std::vector<XmlChildElement> children;
    to = std::min(to, text.size());
    std::size_t depth = 0;
    XmlChildElement pending;
    std::size_t pos = from;
    while (pos < to) {
        // Cutting the view at `to` ends the search there while offsets keep counting from the
        // start of `text`.
        const std::size_t open = text.substr(0, to).find('<', pos);
        if (open == std::string_view::npos) break;
        if (const auto after = skip_xml_markup(text, open)) {
            pos = std::min(*after, to);
            continue;
        }
        const auto close = tag_close(text, open, to);
        if (!close) break;
        if (open + 1 < to && text[open + 1] == '/') {
            if (depth == 1) {
                // Until now `end` held the end of the opening tag; this extends it over the whole
                // element.
                pending.end = *close;
                children.push_back(pending);
                depth = 0;
            } else if (depth > 1) {
                --depth;
            }
        } else {
            const bool self_closing = text[*close - 2] == '/';
            if (depth == 0) {
                const XmlChildElement child{tag_name_at(text, open + 1, *close), open, *close};
                if (self_closing) {
                    children.push_back(child);
                } else {
                    pending = child;
                    depth = 1;
                }
            } else if (!self_closing) {
                ++depth;
            }
        }
        pos = *close;
    }
    return children;
}

std::optional<TextRange> find_xmp_element(std::string_view text,
                                          const std::vector<RdfDescription>& descriptions,
                                          std::string_view name) {
    for (const auto& d : descriptions) {
        // Such a block has no content, and its close_start of 0 would not form a valid range.
        if (d.self_closing) continue;
        for (const auto& child : list_child_elements(text, d.open_end, d.close_start)) {
            if (child.name == name) return TextRange{child.start, child.end};
        }
    }
    return std::nullopt;
}

// Attributes of all blocks are tried before any element, so an attribute in a later block wins
// over an element in an earlier one. The range depends on the kind: for an attribute it covers
// just the value, for an element it includes the element's own tags.
XmpPropertyLocation find_xmp_property(std::string_view text,
                                      const std::vector<RdfDescription>& descriptions,
                                      std::string_view name) {
    using Kind = XmpPropertyLocation::Kind;
    for (const auto& d : descriptions) {
        const std::string_view tag = text.substr(d.open_start, d.open_end - d.open_start);
        if (const auto value = find_xml_attribute(tag, name)) {
            // The attribute range is relative to the tag, so the tag's start is added to make it
            // an offset into `text`.
            return {Kind::Attribute, d.open_start + value->first, d.open_start + value->second};
        }
    }
    if (const auto element = find_xmp_element(text, descriptions, name)) {
        return {Kind::Element, element->first, element->second};
    }
    return {};
}

namespace {

// An element's content: after its first '>' up to its last "</".
std::optional<TextRange> content_of_element(std::string_view text, TextRange element) {
    const std::string_view e = slice(text, element);
    const std::size_t bracket = e.find('>');
    // The last "</" belongs to the element itself, so end tags of nested items stay within the
    // content. A self-closing element has no "</" and gives none.
    const std::size_t close = e.rfind("</");
    if (bracket == std::string_view::npos || close == std::string_view::npos || close <= bracket) {
        return std::nullopt;
    }
    return TextRange{element.first + bracket + 1, element.first + close};
}

}  // namespace

std::optional<TextRange> xmp_element_content(std::string_view text,
                                             const std::vector<RdfDescription>& descriptions,
                                             std::string_view name) {
    const auto where = find_xmp_property(text, descriptions, name);
    // A property written as an attribute also gives none here, so callers that accept that form
    // need their own fallback.
    if (where.kind != XmpPropertyLocation::Kind::Element) return std::nullopt;
    return content_of_element(text, {where.start, where.end});
}

// ---- Readers ---------------------------------------------------------------------------

std::optional<std::string> read_xmp_text(std::string_view text, std::string_view name) {
    const auto descriptions = find_rdf_descriptions(text);
    if (!descriptions.empty()) {
        const auto where = find_xmp_property(text, descriptions, name);
        switch (where.kind) {
            case XmpPropertyLocation::Kind::Attribute:
                return decoded(text.substr(where.start, where.end - where.start));
            case XmpPropertyLocation::Kind::Element: {
                const auto content = content_of_element(text, {where.start, where.end});
                if (!content) return std::nullopt;
                const std::string_view inner = slice(text, *content);
                // Nested markup means a structured value such as a list, which is left to the list
                // and alternative-text readers.
                if (inner.find('<') != std::string_view::npos) return std::nullopt;
                return decoded(inner);
            }
            case XmpPropertyLocation::Kind::Absent:
                return std::nullopt;
        }
    }
    // No Description at all: a bare attribute anywhere, else the first "<name>" element.
    if (const auto value = find_xml_attribute(text, name)) return decoded(slice(text, *value));
    const std::string open = fmt::format("<{}>", name);
    const std::size_t start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t from = start + open.size();
    const std::size_t close = text.find(fmt::format("</{}>", name), from);
    if (close == std::string_view::npos) return std::nullopt;
    return decoded(text.substr(from, close - from));
}

// Returns decoded items in document order, keeping duplicates and dropping empty ones. A property
// that is missing or written as an attribute gives an empty list.
std::vector<std::string> read_xmp_list(std::string_view text,
                                       const std::vector<RdfDescription>& descriptions,
                                       std::string_view name) {
    std::vector<std::string> items;
    const auto content = xmp_element_content(text, descriptions, name);
    if (!content) return items;
    const std::string_view inner = slice(text, *content);
    std::size_t pos = 0;
    // The returned offset lies past the item just read, so each pass moves forward and the loop
    // ends.
    while (auto item = next_list_item(inner, pos)) {
        if (!item->first.empty()) items.push_back(std::move(item->first));
        pos = item->second;
    }
    return items;
}

// Takes the first list item whatever its language, and an empty first item gives none without
// trying later ones. Without element content it falls back to read_xmp_text, which covers the
// attribute form.
std::optional<std::string> read_xmp_alt_text(std::string_view text,
                                             const std::vector<RdfDescription>& descriptions,
                                             std::string_view name) {
    const auto content = xmp_element_content(text, descriptions, name);
    if (!content) return non_empty(read_xmp_text(text, name));
    const std::string_view inner = slice(text, *content);
    if (inner.find("<rdf:li") != std::string_view::npos) {
        auto item = next_list_item(inner, 0);
        if (!item) return std::nullopt;
        return non_empty(std::move(item->first));
    }
    if (inner.find('<') != std::string_view::npos) return non_empty(read_xmp_text(text, name));
    return non_empty(decoded(inner));
}

// Reads plain degrees, "degrees,minutes" or "degrees,minutes,seconds", with an optional final
// letter. "10,30,36E" gives 10 + (30 + 36/60)/60 = 10.51, and "33,30S" with 'S' as negative_ref
// gives -33.5. The range is not checked here; the caller does that.
std::optional<double> parse_gps_coordinate(std::string_view text, char negative_ref) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    double sign = 1;
    if (is_ascii_letter(text.back())) {
        if (sidecar_ascii_lower(text.back()) == sidecar_ascii_lower(negative_ref)) sign = -1;
        // Any final letter is removed, but only the one matching negative_ref changes the sign.
        text.remove_suffix(1);
    }
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        const auto v = parse_f64(text);
        if (!v) return std::nullopt;
        return sign * *v;
    }
    const auto degrees = parse_f64(text.substr(0, comma));
    const std::string_view remainder = text.substr(comma + 1);
    const std::size_t second = remainder.find(',');
    if (!degrees) return std::nullopt;
    if (second == std::string_view::npos) {
        const auto minutes = parse_f64(remainder);
        if (!minutes) return std::nullopt;
        return sign * (*degrees + *minutes / 60.0);
    }
    const auto minutes = parse_f64(remainder.substr(0, second));
    const auto seconds = parse_f64(remainder.substr(second + 1));
    if (!minutes || !seconds) return std::nullopt;
    return sign * (*degrees + (*minutes + *seconds / 60.0) / 60.0);
}

// Accepts a positive number or fraction. A fraction is rounded to one decimal, so "28/10" gives
// 2.8 and "1/3" gives 0.3, while a plain "1.75" is kept as it is.
std::optional<double> parse_xmp_number(std::string_view text) {
    text = trim(text);
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        const auto num = parse_f64(text.substr(0, slash));
        const auto den = parse_f64(text.substr(slash + 1));
        // Written as !(x > 0) so that NaN is refused along with zero and negative values; this
        // also rules out division by zero.
        if (!num || !den || !(*num > 0) || !(*den > 0)) return std::nullopt;
        const double q = std::round(*num / *den * 10.0) / 10.0;
        if (!std::isfinite(q)) return std::nullopt;
        return q;
    }
    const auto v = parse_f64(text);
    if (!v || !(*v > 0) || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Builds property name and value pairs. The rating always comes first and is capped, so 7 stars
// become "5"; the label is present only when it names a colour.
std::vector<std::pair<std::string, std::string>> set_xmp_rating_and_label(
    const PhotoItemMetadata& photo) {
    const std::string label = normalize_color_label(photo.color_label);
    std::vector<std::pair<std::string, std::string>> out = {
        {"xmp:Rating", std::to_string(std::min<unsigned>(photo.stars, 5))}};
    if (!label.empty() && label != "None") out.emplace_back("xmp:Label", label);
    return out;
}

// ---- The rating commands' reader -------------------------------------------------------

namespace {

// "None" for an empty label, the colour's name for a colour in any ASCII case, else none.
std::optional<std::string> color_label_of(const std::optional<std::string>& label) {
    // An absent property gives none, while a blank one gives "None", so the caller can tell an
    // explicitly empty label from one that was never written.
    if (!label) return std::nullopt;
    if (trim(*label).empty()) return "None";
    std::string name = normalize_color_label(*label);
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

// Has three outcomes: no regular file at the sidecar path returns just the photo id, an unreadable
// or non-UTF-8 file fills `error`, and a sidecar that was read sets `found`. A property that is
// missing or fails to parse leaves its own field unset and does not stop the others.
XmpReadItem read_xmp_sidecar(const PhotoItemMetadata& photo, std::string_view photo_id) {
    XmpReadItem out;
    out.photo_id = std::string(photo_id);
    const PhotoItemMetadata owner = resolve_sidecar_owner(photo);
    const fs::path sidecar = xmp_sidecar_path(owner);
    if (!sidecar_is_regular_at(sidecar)) return out;

    int err = 0;
    const auto file = read_whole_file(sidecar, err);
    if (!file || !base::is_valid_utf8(*file)) {
        out.error = ui_format("Could not read the XMP sidecar {}: {}",
                              "Không đọc được sidecar XMP {}: {}", path_text(sidecar),
                              file ? "stream did not contain valid UTF-8" : os_error_text(err));
        return out;
    }
    // A view into `file`, which therefore has to live until the last property has been read.
    const std::string_view xmp = *file;
    const auto descriptions = find_rdf_descriptions(xmp);

    if (const auto rating = read_xmp_text(xmp, "xmp:Rating")) {
        // The range test comes before the cast to an 8-bit integer, and NaN fails it. "-1" leaves
        // the stars unset, "3.4" gives 3 and "4.5" gives 5, since std::round takes halves away
        // from zero.
        if (const auto v = parse_f32(*rating); v && *v >= 0 && *v <= 5) {
            out.stars = static_cast<std::uint8_t>(std::round(*v));
        }
    }
    out.color_label = color_label_of(read_xmp_text(xmp, "xmp:Label"));

    auto simple = [&](std::string_view name) { return non_empty(read_xmp_text(xmp, name)); };
    auto alt = [&](std::string_view name) { return read_xmp_alt_text(xmp, descriptions, name); };
    PhotoMetadataEdits edits;
    edits.date_time_original = simple("exif:DateTimeOriginal");
    // The second property is consulted only when the first is absent or empty; the lens model
    // below falls back in the same way.
    if (!edits.date_time_original) edits.date_time_original = simple("photoshop:DateCreated");
    if (const auto lat = simple("exif:GPSLatitude")) {
        const auto v = parse_gps_coordinate(*lat, 'S');
        // A coordinate outside the valid range is dropped rather than clamped. Latitude and
        // longitude are judged separately, so one may be set without the other.
        if (v && std::isfinite(*v) && std::fabs(*v) <= 90) edits.gps_lat = v;
    }
    if (const auto lon = simple("exif:GPSLongitude")) {
        const auto v = parse_gps_coordinate(*lon, 'W');
        if (v && std::isfinite(*v) && std::fabs(*v) <= 180) edits.gps_lon = v;
    }
    edits.make = simple("tiff:Make");
    edits.model = simple("tiff:Model");
    edits.lens_make = simple("exifEX:LensMake");
    edits.lens_model = simple("exifEX:LensModel");
    if (!edits.lens_model) edits.lens_model = simple("aux:Lens");
    {
        const auto items = read_xmp_list(xmp, descriptions, "exif:ISOSpeedRatings");
        // The value may be a list, whose first non-empty item is used, or plain text.
        const auto iso = items.empty() ? read_xmp_text(xmp, "exif:ISOSpeedRatings")
                                       : std::optional<std::string>(items.front());
        if (iso) edits.iso = parse_iso(*iso);
    }
    if (const auto f = read_xmp_text(xmp, "exif:FNumber")) edits.aperture = parse_xmp_number(*f);
    edits.shutter = simple("exif:ExposureTime");
    if (const auto f = read_xmp_text(xmp, "exif:FocalLength")) {
        edits.focal_mm = parse_xmp_number(*f);
    }
    edits.comment = alt("exif:UserComment");
    edits.title = alt("dc:title");
    edits.caption = alt("dc:description");
    edits.keywords = read_xmp_list(xmp, descriptions, "dc:subject");
    {
        const auto creators = read_xmp_list(xmp, descriptions, "dc:creator");
        // Only the first creator is kept when several are listed.
        edits.creator = creators.empty() ? alt("dc:creator") : creators.front();
    }
    edits.copyright = alt("dc:rights");

    // When the sidecar belongs to the raw partner, the JPEG still gets its rating and label but
    // not its metadata. Edits equal to a default-constructed object are not attached either, so an
    // engaged metadata_edits always holds something.
    if (edits != PhotoMetadataEdits{} && owner.file_path == photo.file_path) {
        out.metadata_edits = std::move(edits);
    }
    out.found = true;
    return out;
}

// Apart from metadata_edits, unset values are written as null, so those keys are always present,
// and ordered_json keeps them in the order they are added.
ordered_json to_json(const XmpReadItem& r) {
    ordered_json j = ordered_json::object();
    j["photo_id"] = r.photo_id;
    j["found"] = r.found;
    j["stars"] = r.stars ? ordered_json(*r.stars) : ordered_json(nullptr);
    j["color_label"] = r.color_label ? ordered_json(*r.color_label) : ordered_json(nullptr);
    j["recipe_delta"] = r.recipe_delta ? ordered_json(*r.recipe_delta) : ordered_json(nullptr);
    // Left out, not null, when the sidecar holds none of the metadata properties.
    if (r.metadata_edits) j["metadata_edits"] = to_json(*r.metadata_edits);
    j["error"] = r.error ? ordered_json(*r.error) : ordered_json(nullptr);
    return j;
}

}  // namespace tavo::desktop
