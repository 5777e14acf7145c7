// The difference between a style's stored training selection and a new request.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rurerizivo/lrcat_query/training_assets_diff.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

// A record with empty filters, as the comparison ignores them; the one case about filters builds
// its record by hand.
TrainingData data(const std::string& path, std::vector<std::int64_t> folders,
                  std::vector<std::int64_t> collections = {}) {
    return TrainingData{path, std::move(folders), std::move(collections), {}};
}

// Shorthand for the expected id entries, so a case reads as deleted(1), added(3).
DiffEntry<LrcatIdLocal> added(std::int64_t id) { return {DiffKind::Added, LrcatIdLocal{id}}; }
DiffEntry<LrcatIdLocal> deleted(std::int64_t id) { return {DiffKind::Deleted, LrcatIdLocal{id}}; }

// Omitted sets stay empty, which is the full expected shape for a catalog that is added or deleted
// as a whole.
DiffEntry<LrcatDiff> entry(DiffKind kind, IdDiffSet folders = {}, IdDiffSet collections = {}) {
    return {kind, LrcatDiff{{std::move(folders)}, {std::move(collections)}}};
}

TEST(TrainingAssetsDiff, ComparesCatalogsFoldersAndCollectionsAsSets) {
    LrcatFilteringOptions red;
    red.color_labels = {LrcatColorLabel::Red};
    struct Case {
        const char* name;
        std::vector<TrainingData> stored;
        std::vector<TrainingData> requested;
        // Keyed by catalog path under the path equality tested further down, so the order of the
        // catalogs does not matter.
        CatalogPathMap<DiffEntry<LrcatDiff>> expected;
    };
    // An added or deleted catalog carries no ids: /a.lrcat requested with folders 1 and 2 and
    // collection 7 gives a bare Added, so the ids have to be taken from the request itself. For a
    // modified one, ids on both sides drop out: {1, 2} against {2, 3} leaves deleted 1 and added
    // 3. A catalog without any difference gets no entry.
    const std::vector<Case> cases = {
        {"both empty", {}, {}, {}},
        {"new catalogs are added with empty sets",
         {},
         {data("/a.lrcat", {1, 2}, {7}), data("/b.lrcat", {})},
         {{"/a.lrcat", entry(DiffKind::Added)}, {"/b.lrcat", entry(DiffKind::Added)}}},
        {"a catalog no longer requested is deleted",
         {data("/a.lrcat", {1})},
         {},
         {{"/a.lrcat", entry(DiffKind::Deleted)}}},
        {"folders chosen and dropped",
         {data("/a.lrcat", {1, 2}, {5})},
         {data("/a.lrcat", {2, 3}, {5})},
         {{"/a.lrcat", entry(DiffKind::Modified, {deleted(1), added(3)})}}},
        {"collections chosen and dropped",
         {data("/a.lrcat", {1}, {4, 9})},
         {data("/a.lrcat", {1}, {9, 11})},
         {{"/a.lrcat", entry(DiffKind::Modified, {}, {deleted(4), added(11)})}}},
        {"a filter change alone is no change",
         {data("/a.lrcat", {1})},
         {TrainingData{"/a.lrcat", {1}, {}, red}},
         {}},
        {"lists compare as sets", {data("/a.lrcat", {1, 1, 2})}, {data("/a.lrcat", {2, 1})}, {}},
        {"another spelling of one path is the same catalog",
         {data("/x/cat.lrcat", {1})},
         {data("/x//cat.lrcat", {1})},
         {}},
        {"letter case makes another catalog",
         {data("/x/Cat.lrcat", {1})},
         {data("/x/cat.lrcat", {1})},
         {{"/x/Cat.lrcat", entry(DiffKind::Deleted)}, {"/x/cat.lrcat", entry(DiffKind::Added)}}},
        {"a catalog given twice counts with its last record",
         {data("/a.lrcat", {1})},
         {data("/a.lrcat", {1, 5}), data("/a.lrcat", {1, 2})},
         {{"/a.lrcat", entry(DiffKind::Modified, {added(2)})}}},
    };
    for (const auto& c : cases) {
        // Names the failing case, since the cases share the assertion below.
        SCOPED_TRACE(c.name);
        const TrainingAssetsDiff diff = compute_training_assets_diff(c.stored, c.requested);
        EXPECT_EQ(diff.lrcat_diff, c.expected) << debug_text(diff);
    }
}

TEST(TrainingAssetsDiff, SwappingTheArgumentsSwapsAddedAndDeleted) {
    // The two selections produce one entry of each kind: /a.lrcat is in both and modified,
    // /b.lrcat is only in the first and deleted, /c.lrcat is only in the second and added.
    const std::vector<TrainingData> one = {data("/a.lrcat", {1, 2}, {4}), data("/b.lrcat", {})};
    const std::vector<TrainingData> two = {data("/a.lrcat", {2, 3}, {}), data("/c.lrcat", {1})};
    const auto forward = compute_training_assets_diff(one, two);
    const auto backward = compute_training_assets_diff(two, one);
    // Modified maps to itself, because a changed catalog is changed in either direction.
    const auto swap = [](DiffKind kind) {
        return kind == DiffKind::Added     ? DiffKind::Deleted
               : kind == DiffKind::Deleted ? DiffKind::Added
                                           : kind;
    };
    ASSERT_EQ(forward.lrcat_diff.size(), 3u);
    // The mirror is built at two levels. The catalog's own kind is swapped, and so is the kind of
    // each folder and collection entry inside it.
    TrainingAssetsDiff swapped;
    for (const auto& [path, change] : forward.lrcat_diff) {
        DiffEntry<LrcatDiff> mirrored{swap(change.kind), {}};
        for (const auto& e : change.value.folders_diff.entries) {
            mirrored.value.folders_diff.entries.insert({swap(e.kind), e.value});
        }
        for (const auto& e : change.value.collections_diff.entries) {
            mirrored.value.collections_diff.entries.insert({swap(e.kind), e.value});
        }
        swapped.lrcat_diff[path] = mirrored;
    }
    EXPECT_EQ(swapped, backward);
    // The mirror check would also pass if both directions were wrong in the same way, so one entry
    // is pinned to known values: folder 1 and collection 4 dropped, folder 3 chosen.
    EXPECT_EQ(forward.lrcat_diff.at("/a.lrcat"),
              entry(DiffKind::Modified, {deleted(1), added(3)}, {deleted(4)}));
}

TEST(TrainingAssetsDiff, PathsAreEqualByComponentsWithAMatchingHash) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Doubled slashes, a "." inside the path and a trailing slash do not count. Letter case, a
    // leading "./" and a missing root do, and ".." is not resolved, so "/x/../cat.lrcat" differs
    // from "/cat.lrcat".
    const std::vector<Case> cases = {
        {"/x/cat.lrcat", "/x/cat.lrcat", true},   {"/x/cat.lrcat", "/x//cat.lrcat", true},
        {"/x/cat.lrcat", "/x/./cat.lrcat", true}, {"/x/cat.lrcat", "/x/cat.lrcat/", true},
        {"/x/cat.lrcat", "/x/Cat.lrcat", false},  {"/x/cat.lrcat", "x/cat.lrcat", false},
        {"./cat.lrcat", "cat.lrcat", false},      {"a/./b", "a/b", true},
        {"/x/../cat.lrcat", "/cat.lrcat", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(same_catalog_path(c.a, c.b), c.same);
        // Equal keys must hash alike, or a hash map would search the wrong bucket and miss them.
        // Unequal paths may share a hash, so nothing is asked of them.
        if (c.same) EXPECT_EQ(CatalogPathHash()(c.a), CatalogPathHash()(c.b));
    }
}

TEST(TrainingAssetsDiff, DebugTextNamesEveryPart) {
    // The quotes in the path show that the text escapes them. Folder 1 is on both sides and
    // therefore does not appear, which leaves folder 3.
    const auto diff = compute_training_assets_diff({data("/a \"b\".lrcat", {1})},
                                                   {data("/a \"b\".lrcat", {1, 3})});
    EXPECT_EQ(debug_text(diff),
              "TrainingAssetsDiff { lrcat_diff: {\"/a \\\"b\\\".lrcat\": Modified(LrcatDiff { "
              "folders_diff: LrcatFoldersDiff({Added(LrcatIdLocal(3))}), collections_diff: "
              "LrcatCollectionsDiff({}) })} }");
    // A difference without catalogs still prints its field, with empty braces.
    EXPECT_EQ(debug_text(TrainingAssetsDiff{}), "TrainingAssetsDiff { lrcat_diff: {} }");
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
