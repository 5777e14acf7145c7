#pragma once
// Independent readers of the packets the sidecar writers make: the XMP Toolkit (through
// Exempi), which refuses anything that is not a well-formed XMP packet, and exiftool, which
// is what many photographers check a sidecar with. A packet passes only when both read it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavo::xmp::testing {

// The toolkit's refusal, or none when it parses `packet` as XMP.
std::optional<std::string> xmp_toolkit_refusal(std::string_view packet);
// A property read by the toolkit ("dc:subject[2]" for an array item), or none.
std::optional<std::string> xmp_toolkit_property(std::string_view packet, const char* schema,
                                                const char* path);

// How exiftool shows structures: flattened into tags ("XMP-crss:SavedSettingsName"), or
// as nested objects (-struct: "XMP-crss:SavedSettings" [{"Name": ...}]).
enum class ExiftoolForm { Flat, Structures };

// exiftool's reading of a file (-j -G1 -n: "XMP-xmp:Rating" and so on, numbers as numbers).
// A missing exiftool fails the calling test rather than skipping it.
nlohmann::json exiftool_read(const std::filesystem::path& file,
                             ExiftoolForm form = ExiftoolForm::Flat);

}  // namespace tavo::xmp::testing
