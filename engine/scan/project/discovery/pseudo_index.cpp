/*
 * Numbers a project's photos 0 to n - 1 in shooting order, worked out from the sequence numbers in
 * their file names. `generate` picks one file for each group through `image_file`, requires all of
 * them to share folder, extension and name prefix, then sorts by number and allows at most one
 * gap. The positions are written in the last loop, after every check, so a refusal leaves all
 * groups as they came.
 */
#include "engine/scan/project/discovery/pseudo_index.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "ml/pseudo_index.hpp"

namespace tavo::engine::scan::project::discovery::pseudo_index {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::scan::project::discovery::pseudo_index";

// The file that stands for the asset, or the reason there is none.
base::Result<const data::File*> image_file(const AssetGroup& group) {
    // These point into `group.files`, and so does the returned pointer: it holds only while that
    // vector is left unchanged.
    const data::File* raw = nullptr;
    const data::File* jpeg = nullptr;
    const data::File* heif = nullptr;
    for (const auto& f : group.files) {
        if (f.style_id) continue;
        switch (f.file_type) {
            case data::FileType::RAW:
                // A second RAW leaves it open which one gives the number, so it is refused,
                // whereas of several JPEG or HEIF files the first is taken.
                if (raw != nullptr)
                    return base::Error("Project contains more than one RAW filetype");
                raw = &f;
                break;
            case data::FileType::JPEG:
                if (jpeg == nullptr) jpeg = &f;
                break;
            case data::FileType::HEIF:
                if (heif == nullptr) heif = &f;
                break;
            default:
                break;
        }
    }
    // RAW wins over JPEG and JPEG over HEIF, whatever the order of the files, so a RAW and JPEG
    // pair counts as a RAW photo in the extension check.
    if (raw != nullptr) return raw;
    if (jpeg != nullptr) return jpeg;
    if (heif != nullptr) return heif;
    return base::Error("Asset didn't include an image file");
}

struct Entry {
    std::uint32_t number;
    // Sorting and rotating move the entries; this leads each one back to its group.
    std::size_t position;  // in the input
};

}  // namespace

base::Result<void> generate(std::span<AssetGroup> groups) {
    base::log::Span span(base::log::Level::Info, kTarget, "generate");
    // Keeps the cast to `int32_t` in the last loop within range.
    if (groups.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return base::Error("Asset pseudo index overflow");

    std::vector<const data::File*> images;
    images.reserve(groups.size());
    for (const auto& group : groups) {
        TAVO_TRY(const data::File* file, image_file(group));
        images.push_back(file);
    }
    // Has to come before `front()` below, which needs at least one element.
    if (images.empty()) return base::Error("Project contains no assets");

    const std::string& first = images.front()->path;
    TAVO_TRY(const std::string folder, ml::asset_parent_dir(first));
    TAVO_TRY(const std::string prefix, ml::dcf_prefix_from_path(first));
    TAVO_TRY(const std::string extension, ml::asset_extension(first));

    std::vector<Entry> entries;
    entries.reserve(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string& path = images[i]->path;
        TAVO_TRY(const std::string parent, ml::asset_parent_dir(path));
        if (parent != folder) return base::Error("Project contains multiple subdirectories");
        TAVO_TRY(const std::string ext, ml::asset_extension(path));
        if (ext != extension) return base::Error("Project contains more than one image filetype");
        TAVO_TRY(const auto number, ml::dcf_sequence_number(path));
        if (number.prefix != prefix) return base::Error("Project contains multiple prefixes");
        entries.push_back({number.number, i});
    }

    // Stable, so photos with equal numbers keep their input order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.number < b.number; });
    std::size_t breaks = 0;
    std::size_t break_at = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // A repeated number is a break as well: 5, 5, 6 has one, at index 1, and still passes. So
        // does a single gap such as 3, 4, 8, which becomes 0, 1, 2.
        if (entries[i].number != entries[i - 1].number + 1) {
            ++breaks;
            break_at = i;
        }
    }
    if (breaks > 1)
        return base::Error("Multiple discontinuities detected in file sequence numbers");
    // The camera's counter ran past 9999 and started again at 1 during the shoot: the
    // files after the wrap were taken last.
    if (breaks == 1 && entries.front().number == 1 && entries.back().number == 9999) {
        std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(break_at),
                    entries.end());
        TAVO_DEBUG(kTarget, "File numbers wrapped around at position {}", break_at);
    }

    for (std::size_t i = 0; i < entries.size(); ++i)
        groups[entries[i].position].asset.pseudo_index = static_cast<std::int32_t>(i);
    return {};
}

}  // namespace tavo::engine::scan::project::discovery::pseudo_index
