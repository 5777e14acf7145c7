#pragma once
// A style's training selection per catalog, and what changed between the selection stored in
// the style's manifest and the one of a new request. Pure: no file or database is touched.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rurerizivo/lrcat_query/filtering_options.hpp"

namespace tavo::rurerizivo::lrcat_query {

// One catalog's training selection: the catalog file, the folders and collections chosen (by
// their local ids in the catalog) and the image filter.
struct TrainingData {
    std::filesystem::path lrcat_path;
    std::vector<std::int64_t> folder_ids;
    std::vector<std::int64_t> collection_ids;
    LrcatFilteringOptions filters;
    bool operator==(const TrainingData&) const = default;
};

// The local id of a catalog folder or collection.
struct LrcatIdLocal {
    std::int64_t value = 0;
    bool operator==(const LrcatIdLocal&) const = default;
};

// Declared in this order; the order is part of the record.
enum class DiffKind { Added, Modified, Deleted };

template <typename T>
struct DiffEntry {
    DiffKind kind = DiffKind::Added;
    T value{};
    bool operator==(const DiffEntry&) const = default;
};

struct IdDiffEntryHash {
    std::size_t operator()(const DiffEntry<LrcatIdLocal>& entry) const;
};
using IdDiffSet = std::unordered_set<DiffEntry<LrcatIdLocal>, IdDiffEntryHash>;

// Only Added and Deleted entries occur in the two sets.
struct LrcatFoldersDiff {
    IdDiffSet entries;
    bool operator==(const LrcatFoldersDiff&) const = default;
};
struct LrcatCollectionsDiff {
    IdDiffSet entries;
    bool operator==(const LrcatCollectionsDiff&) const = default;
};
struct LrcatDiff {
    LrcatFoldersDiff folders_diff;
    LrcatCollectionsDiff collections_diff;
    bool operator==(const LrcatDiff&) const = default;

    // Whether any folder or collection is newly chosen.
    [[nodiscard]] bool adds() const;
    [[nodiscard]] bool empty() const {
        return folders_diff.entries.empty() && collections_diff.entries.empty();
    }
};

// Catalog paths are keys compared as paths: equal bytes, or equal component sequences (split
// at "/", empty components and "." after the first dropped, a leading "/" kept), so /a/b,
// /a//b, /a/./b and /a/b/ name one catalog, while letter case always counts.
bool same_catalog_path(std::string_view a, std::string_view b);
struct CatalogPathHash {
    std::size_t operator()(const std::filesystem::path& path) const;
};
struct CatalogPathEqual {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
        return same_catalog_path(a.native(), b.native());
    }
};
template <typename V>
using CatalogPathMap =
    std::unordered_map<std::filesystem::path, V, CatalogPathHash, CatalogPathEqual>;
using CatalogPathSet = std::unordered_set<std::filesystem::path, CatalogPathHash, CatalogPathEqual>;

// Per catalog: Added (only in the request), Deleted (only stored), both with empty sets, or
// Modified with the folders and collections chosen and dropped. A catalog whose folder and
// collection sets did not change has no entry. No order is defined.
struct TrainingAssetsDiff {
    CatalogPathMap<DiffEntry<LrcatDiff>> lrcat_diff;
    bool operator==(const TrainingAssetsDiff&) const = default;
};

// Compares the stored selection with the requested one. Lists compare as sets; a catalog
// given twice in one input counts with its last record. Filters are not compared.
TrainingAssetsDiff compute_training_assets_diff(const std::vector<TrainingData>& stored,
                                                const std::vector<TrainingData>& requested);

// The structural text for log lines, e.g.
// TrainingAssetsDiff { lrcat_diff: {"/a.lrcat": Modified(LrcatDiff { folders_diff:
// LrcatFoldersDiff({Added(LrcatIdLocal(3))}), collections_diff: LrcatCollectionsDiff({}) })} }
std::string debug_text(const TrainingAssetsDiff& diff);

}  // namespace tavo::rurerizivo::lrcat_query
