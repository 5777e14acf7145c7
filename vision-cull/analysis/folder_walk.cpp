/*
 * Collects the photos below a folder and puts them in a stable order. walk_folder recurses with
 * one shared result list, so the limit on photos holds for the whole tree, and it takes a folder's
 * own files before its subfolders. Names pass a series of filters first: hidden, unwanted, not
 * UTF-8, unsupported. list_photos sorts the final result, because the walk itself yields files in
 * listing order.
 */
#include "vision-cull/analysis/folder_walk.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "vision-cull/platform/text.hpp"

namespace tavo::vision_cull {

namespace {

// Compared with the entry name as it stands, so upper and lower case matter here.
constexpr std::array<std::string_view, 8> kSkipDirectoryNames = {
    "node_modules", "target",     "Library",    "Applications", "System Volume Information",
    "_Loai_Bo",     "_Thung_Rac", "01_Anh_Xuat"};

// Entries must be lower case and without the dot, since has_supported_extension looks up the
// lower-cased text after the dot.
constexpr std::array<std::string_view, 15> kSupportedExtensions = {
    "arw", "cr3",  "cr2", "nef",  "raf",  "dng", "orf", "rw2",
    "jpg", "jpeg", "png", "webp", "heic", "tif", "tiff"};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
    // above 0x7F can give.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The extension as the platform sees it: the text after the last dot of the name, when the
// name does not begin with that dot.
std::string_view extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // ".jpg" therefore has no extension, while "a.b.jpg" gives "jpg".
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Both flags are false for symbolic links and special files, which walk_folder then passes over.
struct Entry {
    std::string name;
    bool is_directory = false;
    bool is_regular = false;
};

// One listing of a directory with the entries' flags; all or nothing.
bool list_directory(const std::filesystem::path& dir, std::vector<Entry>& entries) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        Entry entry;
        entry.name = it->path().filename().string();
        // Symbolic links are neither files nor folders here: they are not followed.
        std::error_code status_ec;
        const auto status = it->symlink_status(status_ec);
        if (status_ec) {
            entry.is_directory = false;
            entry.is_regular = false;
            // A file name cannot contain a zero byte, so this mark cannot collide with a real
            // name. walk_folder tests for it.
            entry.name.insert(0, 1, '\0');  // flags unreadable: marked to be skipped
        } else {
            entry.is_directory = std::filesystem::is_directory(status);
            entry.is_regular = std::filesystem::is_regular_file(status);
        }
        entries.push_back(std::move(entry));
    }
    // A failed increment can leave the iterator at the end, which stops the loop before its own
    // check, so the error is looked at once more.
    return !ec;
}

// The starting folder has depth 0, so depth 4 is the deepest level read. A folder that cannot be
// listed adds nothing and does not stop the walk.
void walk_folder(const std::filesystem::path& dir, int depth,
                 std::vector<std::filesystem::path>& photos,
                 std::vector<std::filesystem::path>* not_utf8) {
    if (depth > kWalkMaxDepth || photos.size() >= kWalkMaxPhotos) return;
    std::vector<Entry> entries;
    if (!list_directory(dir, entries)) return;
    std::vector<std::filesystem::path> subdirs;
    for (const Entry& entry : entries) {
        if (photos.size() >= kWalkMaxPhotos) break;
        if (entry.name.empty() || entry.name[0] == '\0') continue;
        if (entry.name[0] == '.') continue;
        const std::string lower = ascii_lower(entry.name);
        if (lower == "logo.png") continue;
        const std::filesystem::path path = dir / entry.name;
        // Names that are not UTF-8 cannot be carried by the result files.
        if (!is_valid_utf8(entry.name)) {
            // Reports just the entries that might have mattered, folders and supported photos;
            // other files are dropped silently.
            if (not_utf8 != nullptr &&
                (entry.is_directory || (entry.is_regular && has_supported_extension(path)))) {
                not_utf8->push_back(path);
            }
            continue;
        }
        if (entry.is_directory) {
            if (std::find(kSkipDirectoryNames.begin(), kSkipDirectoryNames.end(), entry.name) !=
                kSkipDirectoryNames.end()) {
                continue;
            }
            if (ends_with(lower, ".lrdata") || ends_with(lower, ".lrcat-data") ||
                ends_with(lower, ".photoslibrary")) {
                continue;
            }
            std::error_code ec;
            // A folder holding this marker is left out with everything below it. If the check
            // itself fails, exists returns false and the folder is walked.
            if (std::filesystem::exists(path / ".tavo_export_output", ec)) continue;
            subdirs.push_back(path);
        } else if (entry.is_regular && has_supported_extension(path)) {
            photos.push_back(path);
        }
    }
    // Listing order is up to the file system. Sorting the subfolders makes the order in which they
    // are visited, and so which of them are reached before the limit, repeatable.
    sort_by_path(subdirs);
    for (const auto& sub : subdirs) walk_folder(sub, depth + 1, photos, not_utf8);
}

}  // namespace

bool has_supported_extension(const std::filesystem::path& path) {
    const std::string ext = ascii_lower(extension_of(path.filename().string()));
    return std::find(kSupportedExtensions.begin(), kSupportedExtensions.end(), ext) !=
           kSupportedExtensions.end();
}

// Computes each NFC key once and sorts keys with their indexes, then moves the paths into place.
// Comparing UTF-8 strings byte by byte gives code point order.
void sort_by_path(std::vector<std::filesystem::path>& paths) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) keys.emplace_back(nfc(paths[i].string()), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::filesystem::path> sorted;
    sorted.reserve(paths.size());
    for (const auto& k : keys) sorted.push_back(std::move(paths[k.second]));
    paths = std::move(sorted);
}

std::string printable_path(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string& bytes = path.native();
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte tells the length of the sequence. A continuation byte in lead position
        // gives 0 and is escaped.
        std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (length > 1 && (i + length > bytes.size() ||
                           !is_valid_utf8(std::string_view(bytes).substr(i, length)))) {
            length = 0;
        }
        if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7F))) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            // Moves on by one byte only, so valid text right after a broken byte is kept: the byte
            // E9 followed by "a" becomes \xE9a.
            ++i;
            continue;
        }
        out.append(bytes, i, length);
        i += length;
    }
    return out;
}

std::vector<std::filesystem::path> list_photos(std::string_view folder,
                                               std::vector<std::filesystem::path>* not_utf8) {
    std::vector<std::filesystem::path> photos;
    if (folder.empty()) return photos;
    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(std::filesystem::path(folder), ec);
    if (ec) return photos;
    walk_folder(root, 0, photos, not_utf8);
    // Sorted by the plain paths, since these names are not valid text to normalise.
    if (not_utf8 != nullptr) std::sort(not_utf8->begin(), not_utf8->end());
    sort_by_path(photos);
    return photos;
}

}  // namespace tavo::vision_cull
