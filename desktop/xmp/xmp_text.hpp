#pragma once
// The text of XMP values as a sidecar holds them: XML escaping both ways, the list, language
// alternative, rational and GPS forms written into properties, and the set of property
// changes one update makes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::desktop {

// The changes of one update. Names carry their namespace prefix ("xmp:Rating").
struct XmpPatch {
    // Simple values, already XML-escaped; a later pair of the same name wins.
    std::vector<std::pair<std::string, std::string>> attributes;
    // Element properties with ready-made XML content (a list or language alternative).
    std::vector<std::pair<std::string, std::string>> elements;
    // Properties to remove wherever they stand.
    std::vector<std::string> removals;

    bool operator==(const XmpPatch&) const = default;
};

// The five XML special characters as entities; everything else unchanged.
std::string xml_escape(std::string_view text);
// &lt; &gt; &quot; &apos; &amp; and decimal or hexadecimal character references decoded,
// each entity once, so "&amp;lt;" becomes "&lt;". A reference that names no character
// (0, a surrogate, past U+10FFFF) and any other '&' stay as they are.
std::string xml_unescape(std::string_view text);
// "<rdf:Seq>" or "<rdf:Bag>" around "<rdf:li>{}</rdf:li>" of each item, trimmed and
// escaped; `kind` is "Seq" or "Bag".
std::string xmp_list_xml(std::string_view kind, const std::vector<std::string>& items);
// A language alternative with the one x-default item, trimmed and escaped.
std::string xmp_alt_text_xml(std::string_view text);
// "{}/10" with the value times ten rounded half away from zero: 2.8 -> "28/10".
std::string xmp_rational_text(double value);
// Whole degrees, minutes with six decimals and the reference letter: 48.8566 with 'N'/'S'
// -> "48,51.396000N". The negative letter is used below zero only (not for -0).
std::string xmp_gps_coordinate_text(double value, char positive_ref, char negative_ref);

}  // namespace tavo::desktop
