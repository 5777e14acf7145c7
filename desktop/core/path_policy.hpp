#pragma once
// The path policy applied before any folder or photo is touched: folder keys, blocked
// system areas, the folders the user has granted, and the supported photo extensions.
// Every check answers yes or no and never fails; callers word their own refusals.

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/core/folder_path.hpp"
#include "desktop/core/ui_language.hpp"

namespace tavo::desktop {

// The user's home folder: HOME when set and not empty, else the home folder recorded for
// the current user in the user database.
std::optional<std::string> user_home_folder();

// A path as text: the bytes as they are when they are UTF-8, else each bad byte U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True when `path` equals `base` or lies below it, comparing components: repeated
// separators, a trailing separator and "." components do not count, so /a/bc does not
// lie under /a/b.
bool path_lies_under(std::string_view path, std::string_view base);

// Empty, only slashes, or a top-level system or mount folder ("/home", "/media",
// "/Volumes"...), after trimming white space and trailing slashes.
bool is_root_like_path(std::string_view path);

// A folder that stands for a whole disk or a system area rather than one shoot: the file
// system root, the top-level system and mount folders, the home folder, or a link to one
// of them. A mounted card's own folder is not one.
bool is_whole_drive(std::string_view folder);

// The fifteen photo extensions, lower case; the first eight are RAW formats.
inline constexpr std::array<std::string_view, 15> kSupportedPhotoExtensions = {
    "arw", "cr3", "cr2", "nef",  "raf",  "dng",  "orf", "rw2",
    "jpg", "png", "tif", "jpeg", "webp", "heic", "tiff"};
inline constexpr std::size_t kRawExtensionCount = 8;

// The extension of a final path component: the text after its last ".", unless that "."
// is the first character. None when there is no such "." or the name is not ordinary.
std::optional<std::string_view> file_extension(std::string_view file_name);
// True when the ASCII-lower-cased extension is one of the eight RAW extensions.
bool is_raw_extension(std::string_view extension);
// True when the path's final component has a supported extension (any ASCII case).
bool is_supported_photo_path(const std::filesystem::path& path);

// The blocked-area rules for one set of protected home folders. The process-wide policy
// protects the user's home folder; tests build their own.
class PathPolicy {
  public:
    explicit PathPolicy(std::vector<std::string> protected_home_folders);

    // The policy of this process: the home folder (HOME, else the user database) as given
    // and as its real path, each as a folder key. Built once, on first use.
    static const PathPolicy& process();

    [[nodiscard]] const std::vector<std::string>& protected_home_folders() const { return m_homes; }

    // System areas as exact folders (a folder below them is not blocked), and the home
    // folder itself with its private subtrees.
    [[nodiscard]] bool is_blocked_system_path(std::string_view path) const;
    // Whether a folder argument may be worked on at all: an absolute folder key without a
    // ".." component that is not blocked, neither as given nor as its real path.
    [[nodiscard]] bool is_allowed_folder_path(const FolderPath& folder) const;
    [[nodiscard]] bool is_allowed_folder_path(std::string_view folder) const;

  private:
    std::vector<std::string> m_homes;
};

bool is_blocked_system_path(std::string_view path);
bool is_allowed_folder_path(std::string_view folder);

// The folders opened in this run, as (resolved key, given key) pairs. Pairs are only
// added. A failure while the lock is held leaves the set unusable: nothing more is added
// and every photo is refused.
class GrantedFolders {
  public:
    GrantedFolders() = default;
    explicit GrantedFolders(const PathPolicy& policy) : m_policy(&policy) {}

    void grant(std::string_view folder);
    // The granted folder texts in order: each pair's resolved key, then its given key when
    // that differs. None when the set is unusable.
    [[nodiscard]] std::optional<std::vector<std::string>> folder_texts() const;
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> pairs() const;
    [[nodiscard]] const PathPolicy& policy() const {
        return m_policy != nullptr ? *m_policy : PathPolicy::process();
    }

  private:
    const PathPolicy* m_policy = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_pairs;
    bool m_poisoned = false;
};

void grant_folder_access(GrantedFolders& granted, std::string_view folder);

// Whether one photo may be read: a supported extension, no ".." component, and a real path
// (or, for a file not there yet, its folder's real path joined with its name) that is not
// blocked and lies under a granted folder. On acceptance the real path is returned, and
// callers open that path rather than the given one, so a link swapped in afterwards
// cannot lead outside the grant.
std::optional<std::filesystem::path> resolve_allowed_photo_path(const GrantedFolders& granted,
                                                                const std::filesystem::path& path);

// Whether a folder's own state files may be written: an existing absolute folder without
// a ".." component whose real path is not blocked and lies under a granted folder. The
// text form normalises `folder` first.
bool is_granted_folder(const GrantedFolders& granted, const FolderPath& folder);
bool is_granted_folder(const GrantedFolders& granted, std::string_view folder);

// The refusal of a photo or folder outside the folders opened in this run.
inline std::string outside_granted_folders_text() {
    return std::string(ui_text("The photo's path is not in a folder opened in the window",
                               "Đường dẫn ảnh không nằm trong thư mục được cấp quyền"));
}

}  // namespace tavo::desktop
