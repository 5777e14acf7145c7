#pragma once
// Independent readers of the packets the sidecar writer makes: the XMP Toolkit (through
// Exempi), which refuses anything that is not a well-formed XMP packet, and exiftool, which
// is what many photographers check a sidecar with. A packet passes only when both read it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavo::desktop::testing {

// The toolkit's refusal, or none when it parses `packet` as XMP.
std::optional<std::string> xmp_toolkit_refusal(std::string_view packet);
// A property read by the toolkit ("dc:subject[2]" for an array item), or none.
std::optional<std::string> xmp_toolkit_property(std::string_view packet, const char* schema,
                                                const char* path);

// exiftool's reading of a file (-j -G1 -n: "XMP-xmp:Rating" and so on, numbers as numbers).
// A missing exiftool fails the calling test rather than skipping it.
nlohmann::json exiftool_read(const std::filesystem::path& file);

}  // namespace tavo::desktop::testing
