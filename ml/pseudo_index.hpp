#pragma once
// The sequence number in a photo's file name: the last four bytes of a file stem that is
// exactly eight bytes long ("IMG_1234.CR3" gives "1234"). Callers parse and judge the
// text themselves.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace tavo::ml {

// Errors: "Couldn't determine asset file name" (no final name: an empty path, the root,
// a path ending in ".."), "Asset file name not unicode", "Incorrect filename size" (a stem
// other than 8 bytes), and "Sequence number is not at a character boundary" when byte 4
// of the stem lies inside a multi-byte character.
base::Result<std::string> sequence_number_from_path(const std::filesystem::path& path);

}  // namespace tavo::ml
