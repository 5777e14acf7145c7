#pragma once
// Private helpers over the Exempi C interface; only this component's sources include it.

#include <exempi/xmp.h>
#include <exempi/xmperrors.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavo::xmp {
class XmpPacket;
}

namespace tavo::xmp::detail {

// What the packets of one photo's XMP have cost so far: a JPEG's extended packet is read
// within what its standard packet left.
struct PacketCost {
    std::size_t bytes = 0;
    std::size_t properties = 0;
};

// What one pass over XMP text finds: how many properties it names (as xmp/sidecar.hpp
// counts them), the namespaces it declares, and where its language alternatives open.
struct XmpTextScan {
    std::size_t properties = 0;
    // Every namespace URI the text declares, once each: the toolkit registers each one for
    // the whole process.
    std::vector<std::string> namespaces;
    // For each rdf:Alt with content: the offset just past its start tag, and the prefix its
    // element name was written with (empty for the default namespace).
    std::vector<std::pair<std::size_t, std::string_view>> alternatives;
};
// Fails once the count passes the sidecar's property bound ("{what} names more than 4000
// properties").
base::Result<XmpTextScan> scan_xmp_text(std::string_view text, std::string_view what);

// The one check before the toolkit parses text from outside: its bytes and the properties
// it names (xmp/sidecar.hpp's bounds, shared with `spent`), and room in the toolkit's
// process-wide namespace registry for the namespaces it declares. The cost with this text
// added, or the bound it passes ("{what} is larger than 2 MiB", "{what} names more than 4000
// properties", "{what} declares ... namespaces ...").
base::Result<PacketCost> check_packet_before_parse(std::string_view text, std::string_view what,
                                                   PacketCost spent = {});

// The toolkit's parse of text that check_packet_before_parse has let through (or that the
// process serialised itself).
base::Result<XmpPacket> parse_checked(std::string_view text);

// Initialises the toolkit once per process, without registering namespaces.
void init_core();

// Owns one toolkit string.
class ToolkitString {
  public:
    ToolkitString() : s_(xmp_string_new()) {}
    ~ToolkitString() { xmp_string_free(s_); }
    ToolkitString(const ToolkitString&) = delete;
    ToolkitString& operator=(const ToolkitString&) = delete;

    XmpStringPtr get() const { return s_; }
    std::string str() const { return std::string(xmp_string_cstr(s_), xmp_string_len(s_)); }
    std::string_view view() const { return {xmp_string_cstr(s_), xmp_string_len(s_)}; }

  private:
    XmpStringPtr s_;
};

}  // namespace tavo::xmp::detail
