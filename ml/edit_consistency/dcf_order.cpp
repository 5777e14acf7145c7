/*
 * Checks that the paths form one camera sequence, sorts (file number, position) pairs and returns
 * the positions. The first path sets the folder, prefix and extension that the others must match.
 * Breaks are counted after sorting, and they decide between plain order, a rotated order and an
 * error.
 */
#include "ml/edit_consistency/dcf_order.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "ml/pseudo_index.hpp"

namespace tavo::ml {

base::Result<std::vector<std::size_t>> order_dcf_sequence(std::span<const std::string> paths) {
    if (paths.empty()) return std::vector<std::size_t>{};
    TAVO_TRY(const std::string parent, asset_parent_dir(paths.front()));
    TAVO_TRY(const std::string prefix, dcf_prefix_from_path(paths.front()));
    TAVO_TRY(const std::string extension, asset_extension(paths.front()));

    std::vector<std::pair<std::uint32_t, std::size_t>> numbered;
    numbered.reserve(paths.size());
    for (std::size_t p = 0; p < paths.size(); ++p) {
        TAVO_TRY(const std::string own_parent, asset_parent_dir(paths[p]));
        if (own_parent != parent) return base::Error("Project contains multiple subdirectories");
        TAVO_TRY(const std::string own_extension, asset_extension(paths[p]));
        if (own_extension != extension) {
            return base::Error("Project contains more than one image filetype");
        }
        TAVO_TRY(const DcfSequenceNumber number, dcf_sequence_number(paths[p]));
        if (number.prefix != prefix) return base::Error("Project contains multiple prefixes");
        numbered.emplace_back(number.number, p);
    }
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::size_t> breaks;
    // Each entry of `breaks` is the index where a new run starts. Equal neighbours count as a
    // break too: 5, 5, 6 has one.
    for (std::size_t i = 1; i < numbered.size(); ++i) {
        if (numbered[i].first != numbered[i - 1].first + 1) breaks.push_back(i);
    }
    if (breaks.size() > 1) {
        return base::Error("Multiple discontinuities detected in file sequence numbers");
    }
    // The wrap: 1, 2, 9998, 9999 breaks at index 2 and becomes 9998, 9999, 1, 2. With 3, 4, 8, 9
    // the break is a plain gap and the sorted order stays.
    if (breaks.size() == 1 && numbered.front().first == 1 && numbered.back().first == 9999) {
        std::rotate(numbered.begin(), numbered.begin() + static_cast<std::ptrdiff_t>(breaks[0]),
                    numbered.end());
    }
    std::vector<std::size_t> order;
    order.reserve(numbered.size());
    for (const auto& [number, position] : numbered) order.push_back(position);
    return order;
}

}  // namespace tavo::ml
