#include "rurerizivo/lrcat_query/training_assets_diff.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

// The components of a path as the comparison sees them: "/" for a leading root, then every
// non-empty part, a "." kept only where it opens a relative path.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && (part != "." || start == 0)) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

using RecordIndex = CatalogPathMap<const TrainingData*>;

// Keeps the key of a path's first record and the last record given for it.
RecordIndex index_records(const std::vector<TrainingData>& records) {
    RecordIndex index;
    index.reserve(records.size());
    for (const TrainingData& record : records) {
        auto [it, inserted] = index.try_emplace(record.lrcat_path, &record);
        if (!inserted) it->second = &record;
    }
    return index;
}

void fill_id_diff(const std::vector<std::int64_t>& stored,
                  const std::vector<std::int64_t>& requested, IdDiffSet& out) {
    const std::unordered_set<std::int64_t> before(stored.begin(), stored.end());
    const std::unordered_set<std::int64_t> after(requested.begin(), requested.end());
    std::vector<std::int64_t> dropped;
    std::vector<std::int64_t> chosen;
    dropped.reserve(before.size());
    chosen.reserve(after.size());
    for (const std::int64_t id : before) {
        if (!after.contains(id)) dropped.push_back(id);
    }
    for (const std::int64_t id : after) {
        if (!before.contains(id)) chosen.push_back(id);
    }
    out.reserve(dropped.size() + chosen.size());
    for (const std::int64_t id : dropped) out.insert({DiffKind::Deleted, LrcatIdLocal{id}});
    for (const std::int64_t id : chosen) out.insert({DiffKind::Added, LrcatIdLocal{id}});
}

std::string_view kind_name(DiffKind kind) {
    switch (kind) {
        case DiffKind::Added:
            return "Added";
        case DiffKind::Modified:
            return "Modified";
        case DiffKind::Deleted:
            return "Deleted";
    }
    return "Added";
}

std::string id_set_text(std::string_view wrapper, const IdDiffSet& entries) {
    std::string text = fmt::format("{}({{", wrapper);
    bool first = true;
    for (const auto& entry : entries) {
        if (!first) text += ", ";
        first = false;
        text += fmt::format("{}(LrcatIdLocal({}))", kind_name(entry.kind), entry.value.value);
    }
    text += "})";
    return text;
}

}  // namespace

std::size_t IdDiffEntryHash::operator()(const DiffEntry<LrcatIdLocal>& entry) const {
    const std::size_t tag = std::hash<int>()(static_cast<int>(entry.kind));
    const std::size_t value = std::hash<std::int64_t>()(entry.value.value);
    return tag ^ (value + 0x9e3779b97f4a7c15ULL + (tag << 6) + (tag >> 2));
}

bool LrcatDiff::adds() const {
    const auto added = [](const DiffEntry<LrcatIdLocal>& e) { return e.kind == DiffKind::Added; };
    return std::any_of(folders_diff.entries.begin(), folders_diff.entries.end(), added) ||
           std::any_of(collections_diff.entries.begin(), collections_diff.entries.end(), added);
}

bool same_catalog_path(std::string_view a, std::string_view b) {
    return a == b || components(a) == components(b);
}

std::size_t CatalogPathHash::operator()(const std::filesystem::path& path) const {
    // Over the components, so that every spelling of one path hashes alike.
    std::size_t hash = 0xcbf29ce484222325ULL;
    for (const std::string_view part : components(path.native())) {
        const std::size_t h = std::hash<std::string_view>()(part);
        hash ^= h + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
}

TrainingAssetsDiff compute_training_assets_diff(const std::vector<TrainingData>& stored,
                                                const std::vector<TrainingData>& requested) {
    const RecordIndex before = index_records(stored);
    const RecordIndex after = index_records(requested);
    TrainingAssetsDiff diff;
    diff.lrcat_diff.reserve(before.size() + after.size());
    for (const auto& [path, record] : before) {
        if (!after.contains(path)) diff.lrcat_diff[path] = {DiffKind::Deleted, LrcatDiff{}};
    }
    for (const auto& [path, record] : after) {
        if (!before.contains(path)) diff.lrcat_diff[path] = {DiffKind::Added, LrcatDiff{}};
    }
    // The common catalogs, found by walking the smaller index (the stored one on a tie).
    const bool walk_stored = before.size() <= after.size();
    const RecordIndex& walked = walk_stored ? before : after;
    const RecordIndex& probed = walk_stored ? after : before;
    for (const auto& [path, record] : walked) {
        const auto other = probed.find(path);
        if (other == probed.end()) continue;
        const TrainingData& old_record = walk_stored ? *record : *other->second;
        const TrainingData& new_record = walk_stored ? *other->second : *record;
        LrcatDiff change;
        fill_id_diff(old_record.folder_ids, new_record.folder_ids, change.folders_diff.entries);
        fill_id_diff(old_record.collection_ids, new_record.collection_ids,
                     change.collections_diff.entries);
        if (!change.empty()) diff.lrcat_diff[path] = {DiffKind::Modified, std::move(change)};
    }
    return diff;
}

std::string debug_text(const TrainingAssetsDiff& diff) {
    std::string text = "TrainingAssetsDiff { lrcat_diff: {";
    bool first = true;
    for (const auto& [path, entry] : diff.lrcat_diff) {
        if (!first) text += ", ";
        first = false;
        text +=
            fmt::format("{}: {}(LrcatDiff {{ folders_diff: {}, collections_diff: {} }})",
                        base::debug_quoted(path.native()), kind_name(entry.kind),
                        id_set_text("LrcatFoldersDiff", entry.value.folders_diff.entries),
                        id_set_text("LrcatCollectionsDiff", entry.value.collections_diff.entries));
    }
    text += "} }";
    return text;
}

}  // namespace tavo::rurerizivo::lrcat_query
