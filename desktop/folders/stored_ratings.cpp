/*
 * Finds the ratings that belong to the photos of an opened folder, even when they were stored
 * under a subfolder or a folder above it. Every stored key is joined to the folder it was stored
 * under and rewritten as a path relative to the opened folder, which is also the form of photo
 * ids. The gathered map is then matched to the photos by id, with file name and stem as fallbacks.
 * Ids should be assigned before ratings are applied, since the id is looked up first.
 */
#include "desktop/folders/stored_ratings.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/folders/projects.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// How far the climb to related ancestors goes at most.
constexpr int kAncestorLimit = 32;

// The components of a path text; repeated and trailing separators make none.
std::vector<std::string_view> stored_components(std::string_view path) {
    // The parts are views into `path`, so the caller's text must outlive them. "/a//b/" gives "a"
    // and "b"; the leading slash is lost, which is why callers compare it separately.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        if (end > i) out.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// The part of `path` below `base`, compared component by component; none when `path`
// does not lie there (an absolute path never lies under a relative one, nor the reverse).
std::optional<std::vector<std::string_view>> remainder_under(std::string_view path,
                                                             std::string_view base) {
    if (base.empty() || path.empty()) return std::nullopt;
    if ((path.front() == '/') != (base.front() == '/')) return std::nullopt;
    const auto p = stored_components(path);
    const auto b = stored_components(base);
    // Whole components are compared, so "/a/bc" is not below "/a/b". Equal paths give an empty
    // remainder, not none.
    if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
    return std::vector<std::string_view>(p.begin() + static_cast<std::ptrdiff_t>(b.size()),
                                         p.end());
}

// An empty remainder is the folder itself and has no id. A "." or ".." part is refused because the
// id must name a place below the folder without being resolved.
std::optional<std::string> join_plain_names(const std::vector<std::string_view>& parts) {
    if (parts.empty()) return std::nullopt;
    std::string id;
    for (const std::string_view part : parts) {
        if (part == "." || part == "..") return std::nullopt;
        if (!id.empty()) id += '/';
        id += to_nfc_string(part);
    }
    return id;
}

// What one gathering carries between merges: the opened folder's key, its real path when it
// resolves, and the ratings found so far, keyed by photo id.
struct Gathering {
    std::string key;
    std::optional<std::string> resolved;
    FolderCullState ratings;
};

// With "/p/day1" opened, the key "day1/x.jpg" stored under "/p" becomes "x.jpg", and "x.jpg"
// stored under "/p/day1/raw" becomes "raw/x.jpg". Keys that lead outside the opened folder get no
// id and are passed over.
void merge_folder_cull_state(Gathering& context, const std::string& other) {
    for (const auto& [stored_key, rating] : try_load_folder_cull_state(other)) {
        const std::string joined = other == "/" ? "/" + stored_key : other + "/" + stored_key;
        if (auto id = relative_photo_id(context.key, context.resolved, joined)) {
            insert_rating_if_newer(context.ratings, std::move(*id), rating);
        }
    }
}

void sort_by_path_order(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end(),
              [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
}

}  // namespace

std::optional<std::string> resolved_folder_text(std::string_view folder) {
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path(std::string(folder)), ec);
    if (ec) return std::nullopt;
    return path_text(real);
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare name gives the empty text. "/" is its own parent,
// so a climbing loop must stop when the text no longer changes.
std::string parent_folder_text(std::string_view path) {
    std::string_view text = path;
    while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(text.substr(0, slash));
}

// Comparing by component puts a folder directly before what lies below it: "/a/b" comes before
// "/a-b", though as plain text "-" sorts before "/".
bool path_order_less(std::string_view a, std::string_view b) {
    const auto ca = stored_components(a);
    const auto cb = stored_components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::optional<std::string> relative_photo_id(std::string_view folder,
                                             const std::optional<std::string>& resolved_folder,
                                             std::string_view path) {
    const std::string key = normalize_folder_path(folder);
    const std::string nfc_path = to_nfc_string(path);
    auto rest = remainder_under(nfc_path, key);
    // Declared out here because `rest` holds views into it that are read after the block ends.
    std::string real_text;
    // The disk is tried only when the texts do not fit, as when the folder was opened through a
    // link and the path is the real one. The file must exist for this; otherwise there is no id.
    if (!rest && resolved_folder) {
        std::error_code ec;
        const fs::path real = fs::canonical(fs::path(std::string(path)), ec);
        if (ec) return std::nullopt;
        real_text = to_nfc_string(path_text(real));
        rest = remainder_under(real_text, normalize_folder_path(*resolved_folder));
    }
    if (!rest) return std::nullopt;
    return join_plain_names(*rest);
}

void assign_photo_ids(std::vector<PhotoItemMetadata>& photos, std::string_view folder) {
    const auto resolved = resolved_folder_text(folder);
    for (auto& photo : photos) {
        if (auto id = relative_photo_id(folder, resolved, photo.file_path)) {
            photo.id = std::move(*id);
        } else if (photo.id.empty()) {
            photo.id = photo.file_name;
        }
    }
}

std::vector<std::string> related_ancestor_folders(std::string_view folder) {
    const std::string key = normalize_folder_path(folder);
    const auto home = user_home_folder();
    const std::string home_key = home ? normalize_folder_path(*home) : std::string();
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::string current = key;
    for (int i = 0; i < kAncestorLimit; ++i) {
        const std::string parent = parent_folder_text(current);
        if (parent.empty() || parent == current) break;
        // The climb ends before a whole drive or the home folder, and neither is added by it.
        if (is_whole_drive(parent) ||
            (!home_key.empty() && normalize_folder_path(parent) == home_key)) {
            break;
        }
        if (seen.insert(parent).second) out.push_back(parent);
        current = parent;
    }
    // Project roots above the folder count even where the climb stopped short of them. The second
    // `path_lies_under` test leaves out a root that is the folder itself.
    for (const StudioProject& project : read_projects_or_empty()) {
        const std::string root = normalize_folder_path(project.root_folder);
        if (!root.starts_with('/') || !path_lies_under(key, root) || path_lies_under(root, key))
            continue;
        if (seen.insert(root).second) out.push_back(root);
    }
    sort_by_path_order(out);
    return out;
}

FolderCullState gather_stored_ratings(std::string_view folder,
                                      const std::vector<PhotoItemMetadata>& photos) {
    Gathering context{normalize_folder_path(folder), std::nullopt, {}};
    // The folder's own keys are relative to it already and need only form C.
    for (const auto& [stored_key, rating] : try_load_folder_cull_state(context.key)) {
        insert_rating_if_newer(context.ratings, to_nfc_string(stored_key), rating);
    }
    context.resolved = resolved_folder_text(context.key);

    // Each photo's folder and the folders between it and the opened one.
    std::vector<std::string> subfolders;
    std::set<std::string> climbed;
    for (const auto& photo : photos) {
        std::string dir = normalize_folder_path(parent_folder_text(photo.file_path));
        while (!dir.empty() && path_lies_under(dir, context.key) &&
               !path_lies_under(context.key, dir)) {
            // For "/p/d" opened and a photo in "/p/d/a/b", this adds "/p/d/a/b" and "/p/d/a" and
            // stops at "/p/d". A second photo in "/p/d/a" ends here at once.
            if (!climbed.insert(dir).second) break;  // this folder's ancestors are in already
            subfolders.push_back(dir);
            dir = normalize_folder_path(parent_folder_text(dir));
        }
    }
    // Makes the merge order independent of the order of the photos.
    sort_by_path_order(subfolders);
    for (const std::string& sub : subfolders) merge_folder_cull_state(context, sub);
    for (const std::string& ancestor : related_ancestor_folders(context.key)) {
        merge_folder_cull_state(context, ancestor);
    }
    // The move is spelled out because returning a member of a local would otherwise copy the map.
    return std::move(context.ratings);
}

void copy_rating_to_photo(const SavedPhotoRating& rating, PhotoItemMetadata& photo) {
    photo.stars = rating.stars;
    photo.pick_flag = rating.pick_flag;
    photo.color_label = rating.color_label;
    photo.quick_bin = rating.quick_bin;
    photo.rating_source = rating.rating_source;
}

// The result has one entry per photo at the same index, null where nothing matched. The pointers
// lead into `ratings`, which must outlive them unchanged.
std::vector<const SavedPhotoRating*> apply_stored_ratings(std::vector<PhotoItemMetadata>& photos,
                                                          const FolderCullState& ratings) {
    std::vector<const SavedPhotoRating*> applied(photos.size(), nullptr);
    if (ratings.empty()) return applied;
    std::unordered_map<std::string_view, std::size_t> names;
    std::unordered_map<std::string_view, std::size_t> stems;
    for (const auto& p : photos) {
        ++names[p.file_name];
        ++stems[p.stem];
    }
    for (std::size_t i = 0; i < photos.size(); ++i) {
        PhotoItemMetadata& photo = photos[i];
        auto found = ratings.find(photo.id);
        // A bare name counts only when one photo has it: with "a/x.jpg" and "b/x.jpg" listed, a
        // rating under "x.jpg" could mean either and goes to neither. The stem below follows the
        // same rule.
        if (found == ratings.end() && names[photo.file_name] == 1)
            found = ratings.find(photo.file_name);
        if (found == ratings.end() && stems[photo.stem] == 1) found = ratings.find(photo.stem);
        if (found == ratings.end()) continue;
        copy_rating_to_photo(found->second, photo);
        applied[i] = &found->second;
    }
    return applied;
}

}  // namespace tavo::desktop
