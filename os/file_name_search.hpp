#pragma once
// Finding files by name under a user's home folder: the engine's stand-in for a desktop
// search index. Walks the folder tree itself (folders whose names begin with "." are
// skipped, links are not followed) and matches a shell-style pattern ("*.lrcat") on each
// entry's name. Searches run one at a time in the process, since each walks a whole home
// folder and two at once would only compete for the same disk.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::os {

class FileNameSearch {
  public:
    // A search of the tree under `root`.
    explicit FileNameSearch(std::filesystem::path root) : root_(std::move(root)) {}
    // A search of the current user's home folder: HOME, else the account's home folder.
    static base::Result<FileNameSearch> user_home();

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // The paths (as their bytes) of every entry below the root whose name matches
    // `pattern` (fnmatch rules, case-sensitive, "*" matching a leading "." too), in walk
    // order: a folder's entries sorted by name, each folder's matches before its
    // subfolders' ones. Hidden folders are neither entered nor matched; links are neither
    // matched nor followed. A root that cannot be opened fails with the system's error; a
    // folder inside it that cannot be read is passed over.
    [[nodiscard]] base::Result<std::vector<std::string>> find(std::string_view pattern) const;

  private:
    std::filesystem::path root_;
};

}  // namespace tavo::os
