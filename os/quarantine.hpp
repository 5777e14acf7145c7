#pragma once
// The download-quarantine mark that another system's browsers and mail programs leave on
// files they saved. On Linux it survives a copy only as the extended attribute
// "user.com.apple.quarantine"; clearing it means removing that attribute.

#include <filesystem>

#include "base/error.hpp"

namespace tavo::os {

inline constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";

// Removes the attribute from the file itself: a symbolic link is never followed (the
// attribute of the link, which cannot carry one, is asked for instead). An attribute that
// is not there, or a file system without extended attributes, counts as cleared. Any other
// failure is the system's error, "<text> (os error <number>)".
base::Result<void> clear_quarantine(const std::filesystem::path& path);

}  // namespace tavo::os
