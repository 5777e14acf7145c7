// The bounds every XMP text from outside is held to before the toolkit parses it.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/utf8.hpp"
#include "xmp/namespaces.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/toolkit_internal.hpp"

namespace tavo::xmp {

namespace {

// These three are compared with resolved URIs, not with prefixes, so a packet that binds RDF to
// another prefix is counted the same way.
constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kMetaNamespace = "adobe:ns:meta/";

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An attribute value with the character and entity references XML defines replaced; others
// are kept as written (the toolkit refuses them anyway).
std::string decode_attribute(std::string_view raw) {
    // Decoding matters because URIs are compared as plain text: "adobe:ns:meta&#x2F;" has to equal
    // the wrapper's URI, 0x2F being the slash.
    std::string out;
    // A reference is never shorter than the UTF-8 it stands for, so the raw size is enough.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            out.push_back(raw[i++]);
            continue;
        }
        const auto semi = raw.find(';', i);
        // An ampersand with no semicolon after it cannot start a reference, so the rest is copied
        // as it is.
        if (semi == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        const auto name = raw.substr(i + 1, semi - i - 1);
        static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        char32_t cp = 0;
        bool known = false;
        for (const auto& [entity, c] : kNamed) {
            if (name == entity) {
                cp = c;
                known = true;
            }
        }
        if (!known && name.size() > 1 && name[0] == '#') {
            // Only a lower-case x marks hexadecimal, as in XML. In "&#X41;" the X is taken for a
            // decimal digit, fails, and the reference stays as written.
            const bool hex = name[1] == 'x';
            const auto digits = name.substr(hex ? 2 : 1);
            // Eight digits fit 32 bits in either base, at most FFFFFFFF or 99999999, so cp cannot
            // wrap for a length that is accepted. Once known turns false in the loop below,
            // nothing sets it back.
            known = !digits.empty() && digits.size() <= 8;
            for (const char c : digits) {
                int v = -1;
                if (c >= '0' && c <= '9') {
                    v = c - '0';
                } else if (hex && c >= 'a' && c <= 'f') {
                    v = c - 'a' + 10;
                } else if (hex && c >= 'A' && c <= 'F') {
                    v = c - 'A' + 10;
                }
                if (v < 0) known = false;
                cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v < 0 ? 0 : v);
            }
            if (cp > 0x10FFFF) known = false;
        }
        if (!known) {
            out.append(raw.substr(i, semi + 1 - i));
        } else {
            base::append_utf8(out, cp);
        }
        i = semi + 1;
    }
    return out;
}

// One linear pass over the text, resolving each element's namespace as XML does (whatever
// prefix names the RDF namespace). A property is an element or attribute that names a value
// or a namespace: not RDF's own syntax, xml:lang or the packet's wrapper. Stops with
// an error once the count passes kMaxSidecarProperties. Comments, CDATA sections,
// processing instructions and declarations are skipped; quoted attribute values may hold '>'.
}  // namespace

// The result holds the property count, each distinct non-empty namespace URI once, and the place
// after each opening RDF Alt tag. Tag names are not matched with their end tags; that is left to
// the toolkit.
base::Result<detail::XmpTextScan> detail::scan_xmp_text(std::string_view text,
                                                        std::string_view what) {
    XmpTextScan scan;
    std::unordered_set<std::string> declared_uris;
    // The namespaces in scope: each prefix's bindings, innermost last, and for each open
    // element how many bindings it made (undone at its end).
    std::unordered_map<std::string_view, std::vector<std::string>> bound;
    std::vector<std::string_view> made;
    // Example: <a xmlns:p="u"><b xmlns:p="v" xmlns:q="w"> leaves made as p, p, q and open_made as
    // 1, 2. The end of b undoes two bindings, and p means "u" again.
    std::vector<std::size_t> open_made;
    // An unbound prefix gives an empty URI, which matches none of the exempt namespaces, so its
    // names are counted. The view points into the binding and holds only until the bindings
    // change.
    const auto uri_of = [&](std::string_view prefix) -> std::string_view {
        const auto found = bound.find(prefix);
        if (found == bound.end() || found->second.empty()) return {};
        return found->second.back();
    };
    const auto undo = [&](std::size_t count) {
        for (; count > 0; --count) {
            bound[made.back()].pop_back();
            made.pop_back();
        }
    };
    // A name without a colon gets the empty prefix, the key under which a plain xmlns declaration
    // is stored.
    const auto split = [](std::string_view name) {
        const auto colon = name.find(':');
        if (colon == std::string_view::npos) return std::pair{std::string_view(), name};
        return std::pair{name.substr(0, colon), name.substr(colon + 1)};
    };
    const auto too_many = [what] {
        return base::Error::format("{} names more than {} properties", what, kMaxSidecarProperties);
    };

    std::size_t i = 0;
    const auto skip_past = [&](std::string_view end) {
        const auto at = text.find(end, i);
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    struct Attribute {
        std::string_view name;
        std::string_view value;
    };
    std::vector<Attribute> attributes;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("<?")) {
            skip_past("?>");
        } else if (rest.starts_with("<!")) {
            // A declaration; one with an internal subset ends after its closing bracket.
            const auto bracket = text.find('[', i);
            const auto close = text.find('>', i);
            // In a declaration such as <!DOCTYPE a [<!ENTITY b "c">]> the first '>' lies inside
            // the brackets, so the scan goes past the ']' before it looks for the end.
            if (bracket != std::string_view::npos && bracket < close) {
                i = bracket;
                skip_past("]");
            }
            skip_past(">");
        } else if (rest.starts_with("</")) {
            // An end tag with no open element has no bindings to undo and is passed over.
            if (!open_made.empty()) {
                undo(open_made.back());
                open_made.pop_back();
            }
            skip_past(">");
        } else {
            // A start tag: its name, then its attributes up to '>' or "/>".
            std::size_t k = i + 1;
            while (k < text.size() && !is_xml_space(text[k]) && text[k] != '>' && text[k] != '/')
                ++k;
            const std::string_view name = text.substr(i + 1, k - i - 1);
            attributes.clear();
            bool self_closing = false;
            bool ended = false;
            while (k < text.size()) {
                while (k < text.size() && is_xml_space(text[k])) ++k;
                if (k >= text.size()) break;
                if (text[k] == '>') {
                    ended = true;
                    ++k;
                    break;
                }
                if (text[k] == '/') {
                    self_closing = true;
                    ++k;
                    continue;
                }
                // The name may be empty, but only when the text stands at '=', which is consumed
                // below, so each turn of the loop moves forward.
                const std::size_t name_start = k;
                while (k < text.size() && !is_xml_space(text[k]) && text[k] != '=' &&
                       text[k] != '>' && text[k] != '/')
                    ++k;
                const std::string_view attribute = text.substr(name_start, k - name_start);
                while (k < text.size() && is_xml_space(text[k])) ++k;
                if (k >= text.size() || text[k] != '=') continue;  // malformed: the toolkit says so
                ++k;
                while (k < text.size() && is_xml_space(text[k])) ++k;
                if (k >= text.size() || (text[k] != '"' && text[k] != '\'')) continue;
                // Only the same kind of quote ends the value, so the other kind and any '>' stay
                // inside it.
                const char quote = text[k];
                const auto close = text.find(quote, k + 1);
                if (close == std::string_view::npos) {
                    k = text.size();
                    break;
                }
                attributes.push_back({attribute, text.substr(k + 1, close - k - 1)});
                k = close + 1;
            }
            // From here i is the offset just behind the tag, which the record for Alt further down
            // relies on.
            i = k;
            if (!ended) break;  // the text ends inside a tag: the toolkit refuses it
            // Namespace declarations first: they hold for the element's own name too.
            std::size_t declared = 0;
            // Takes its own pass because an attribute may use a prefix that is declared later in
            // the same tag, as in <p:a p:b="1" xmlns:p="u">.
            for (const auto& a : attributes) {
                std::string_view prefix;
                if (a.name == "xmlns") {
                    prefix = {};
                } else if (a.name.starts_with("xmlns:")) {
                    prefix = a.name.substr(6);
                } else {
                    continue;
                }
                // An empty value is bound too: xmlns="" has to hide an outer default namespace
                // until this element ends. It is not listed as a namespace.
                bound[prefix].push_back(decode_attribute(a.value));
                made.push_back(prefix);
                // Two prefixes for one URI add one namespace but two to the property count.
                if (!bound[prefix].back().empty() &&
                    declared_uris.insert(bound[prefix].back()).second)
                    scan.namespaces.push_back(bound[prefix].back());
                ++declared;
                // The toolkit registers every namespace it meets, for the whole process.
                if (++scan.properties > kMaxSidecarProperties) return too_many();
            }
            const auto [prefix, local] = split(name);
            const std::string_view uri = uri_of(prefix);
            const bool rdf = uri == kRdfNamespace;
            // With rdf and dc bound further out, <rdf:Description dc:format="x"> counts one: the
            // element is RDF's own, the attribute is not.
            if (!rdf && uri != kMetaNamespace && ++scan.properties > kMaxSidecarProperties)
                return too_many();
            for (const auto& a : attributes) {
                if (a.name == "xmlns" || a.name.starts_with("xmlns:")) continue;
                const auto [attribute_prefix, attribute_local] = split(a.name);
                // XML binds the prefix xml by itself, so a packet need not declare it and the
                // lookup would find nothing.
                const std::string_view attribute_uri =
                    attribute_prefix == "xml" ? kXmlNamespace : uri_of(attribute_prefix);
                if (attribute_uri == kRdfNamespace || attribute_uri == kXmlNamespace ||
                    attribute_uri == kMetaNamespace)
                    continue;
                if (++scan.properties > kMaxSidecarProperties) return too_many();
            }
            // A self-closing Alt has no content, so it is left out. The prefix is kept because the
            // packet chooses it and it need not be "rdf".
            if (rdf && local == "Alt" && !self_closing) scan.alternatives.emplace_back(i, prefix);
            // A self-closing element has no end tag, so its bindings end here. Other elements push
            // their count even when it is 0, which keeps the stack in step with the end tags.
            if (self_closing) {
                undo(declared);
            } else {
                open_made.push_back(declared);
            }
        }
    }
    return scan;
}

// The checks run from the cheapest on, and namespaces are reserved last, so text refused for its
// size or property count reserves none. The returned cost includes what was spent before, so a
// caller can hand it to the check of the next text.
base::Result<detail::PacketCost> detail::check_packet_before_parse(std::string_view text,
                                                                   std::string_view what,
                                                                   PacketCost spent) {
    // The sizes are unsigned, so the minimum keeps the subtraction from wrapping when more than
    // the limit is already spent; the room left is then 0 and only empty text passes.
    if (text.size() > kMaxSidecarBytes - std::min(spent.bytes, kMaxSidecarBytes))
        return base::Error::format("{} is larger than {} MiB", what, kMaxSidecarBytes >> 20);
    TAVO_TRY(const auto scan, detail::scan_xmp_text(text, what));
    // The scan holds this text alone to the limit; the sum with earlier texts needs its own test.
    if (scan.properties + spent.properties > kMaxSidecarProperties)
        return base::Error::format("{} names more than {} properties", what, kMaxSidecarProperties);
    TAVO_TRY_VOID(reserve_namespaces(scan.namespaces, what));
    return PacketCost{spent.bytes + text.size(), spent.properties + scan.properties};
}

}  // namespace tavo::xmp
