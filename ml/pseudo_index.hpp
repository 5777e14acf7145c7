#pragma once
// The parts of a camera's file name (DCF names: four free characters, then a four-digit
// file number, as in IMG_0042.CR3) and of a photo's path that ordering by file number
// needs: the sequence number text, the prefix, the parsed file number, the parent folder
// and the extension.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace tavo::ml {

// The eight-byte stem of a DCF name cut in two: bytes 0 to 3 and bytes 4 to 7.
struct DcfStem {
    std::string prefix;
    std::string number;

    friend bool operator==(const DcfStem&, const DcfStem&) = default;
};

// Errors: "Couldn't determine asset file name" (no final name: an empty path, the root,
// a path ending in ".."), "Asset file name not unicode", "Incorrect filename size" (a stem
// other than 8 bytes), and "Sequence number is not at a character boundary" when byte 4
// of the stem lies inside a multi-byte character.
base::Result<DcfStem> dcf_stem_from_path(const std::filesystem::path& path);

// The sequence number text: the last four bytes of the stem ("IMG_1234.CR3" gives
// "1234"). Callers parse and judge the text themselves. Errors of dcf_stem_from_path.
base::Result<std::string> sequence_number_from_path(const std::filesystem::path& path);

// The first four bytes of the stem ("IMG_"). Errors of dcf_stem_from_path.
base::Result<std::string> dcf_prefix_from_path(const std::filesystem::path& path);

// The prefix with the file number: the three digits after a "+" in byte 4 ("IMG_+123"
// gives 123), else the four digits of bytes 4 to 7. Errors of dcf_stem_from_path, then
// "Failed to parse sequence number" for a character that is not a decimal digit and
// "Invalid sequence number" for the number 0.
struct DcfSequenceNumber {
    std::string prefix;
    std::uint32_t number = 0;

    friend bool operator==(const DcfSequenceNumber&, const DcfSequenceNumber&) = default;
};
base::Result<DcfSequenceNumber> dcf_sequence_number(const std::filesystem::path& path);

// The folder holding the file, as text ("/a/IMG_1.CR3" gives "/a", "IMG_1.CR3" gives "").
// Errors: "Couldn't determine asset parent path" (the root, an empty path), "Asset path
// not unicode".
base::Result<std::string> asset_parent_dir(const std::filesystem::path& path);

// The text after the last "." of the file name, its case kept. Errors: "Couldn't determine
// asset extension" (no name, no ".", or a name whose only "." is its first character),
// "Asset extension not unicode".
base::Result<std::string> asset_extension(const std::filesystem::path& path);

}  // namespace tavo::ml
