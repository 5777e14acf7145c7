/*
 * Checks which keys a bounded map holds and in what order, least recent first. Short strings
 * encode the operations, and the keys left at the end are joined into one string to compare. The
 * first test bounds the map by count alone, the second by count and total weight, and the last
 * follows the values through storing, eviction and removal.
 */
#include "engine/cache/lru.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::engine::cache {
namespace {

// Operations on a map of capacity 3: "p<k>" stores k, "g<k>" reads k, "d<k>" removes k.
struct Case {
    const char* name;
    std::vector<std::string> ops;
    std::string order;  // keys after the operations, least recent first
};

// Storing a held key moves it to the end: a, b, c and a again gives b, c, a, so d then pushes out
// b and leaves "cad".
TEST(LruMapTest, OnlyStoresSetTheOrder) {
    const std::vector<Case> cases = {
        {"insertion order", {"pa", "pb", "pc"}, "abc"},
        {"the oldest store leaves first", {"pa", "pb", "pc", "pd"}, "bcd"},
        {"a read does not save the oldest entry", {"pa", "pb", "pc", "ga", "pd"}, "bcd"},
        {"storing again makes an entry the most recent", {"pa", "pb", "pc", "pa", "pd"}, "cad"},
        {"a replaced entry does not evict anything", {"pa", "pb", "pc", "pb", "pb"}, "acb"},
        {"a removal frees a place", {"pa", "pb", "pc", "db", "pd"}, "acd"},
        {"reads of absent keys change nothing", {"pa", "gz", "pb"}, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LruMap<char, int> map(3);
        int n = 0;
        for (const auto& op : c.ops) {
            const char key = op[1];
            // promote_or_insert returns a reference to the value, so the store is the assignment
            // made through it.
            if (op[0] == 'p') map.promote_or_insert(key) = ++n;
            if (op[0] == 'g') (void)map.find(key);
            if (op[0] == 'd') map.remove_keys_if([key](char k) { return k == key; });
        }
        const auto keys = map.keys();
        EXPECT_EQ(std::string(keys.begin(), keys.end()), c.order);
        EXPECT_LE(map.size(), map.capacity());
    }
}

// A map of capacity 3 and a budget of 10, its values weighed by their length: "<k><n>"
// stores a value of n characters under k, "-<k>" removes k.
TEST(LruMapTest, TheWeightHeldStaysWithinTheBudget) {
    // Weighs a value by its characters, so the digits in an operation are the weight it adds.
    struct Length {
        std::size_t operator()(const std::string& value) const { return value.size(); }
    };
    // For a3, b3, c3, d7 the sum would be 16: dropping a leaves 13, dropping b leaves 10, which
    // just fits, so c and d stay.
    const std::vector<Case> cases = {
        {"light values are bounded by the count", {"a1", "b1", "c1", "d1"}, "bcd"},
        {"heavy values are bounded by the budget", {"a4", "b4", "c4"}, "bc"},
        {"one heavy value pushes out as many as it needs", {"a3", "b3", "c3", "d7"}, "cd"},
        {"a heavier value under a held key pushes out the oldest", {"a3", "b3", "c3", "a6"}, "ca"},
        {"a lighter value under a held key gives room back", {"a6", "b4", "a1", "c5"}, "bac"},
        {"a value of the whole budget is kept alone", {"a2", "b2", "c10"}, "c"},
        {"a value past the budget is not kept, nor its key's older one", {"a2", "b2", "a11"}, "b"},
        {"a value past the budget pushes nothing out", {"a5", "b5", "c11"}, "ab"},
        {"a removal gives its weight back", {"a5", "b5", "-a", "c5"}, "bc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LruMap<char, std::string, std::hash<char>, Length> map(3, 10);
        for (const auto& op : c.ops) {
            if (op[0] == '-') {
                // A removal has its key in second place, after the minus sign, while a store has
                // it in first place.
                map.remove_keys_if([key = op[1]](char k) { return k == key; });
                continue;
            }
            // Everything after the key is the length, so it can have two digits, as in c10.
            const auto length = std::stoul(op.substr(1));
            // store() reports whether the value was kept: a length of 10 fits the whole budget, 11
            // is refused.
            EXPECT_EQ(map.store(op[0], std::string(length, op[0])), length <= 10) << op;
            // Checked just for kept values, because find() gives null for an absent key. Filling
            // the value with its key's letter shows up a mix-up between keys.
            if (length <= 10) EXPECT_EQ(*map.find(op[0]), std::string(length, op[0]));
        }
        const auto keys = map.keys();
        EXPECT_EQ(std::string(keys.begin(), keys.end()), c.order);
    }
}

TEST(LruMapTest, ValuesFollowTheirKeys) {
    LruMap<int, std::string> map(2);
    map.promote_or_insert(1) = "one";
    map.promote_or_insert(2) = "two";
    // Appends to the value already held, and counts as a store, so 1 is now more recent than 2.
    map.promote_or_insert(1) += "!";
    ASSERT_NE(map.find(1), nullptr);
    EXPECT_EQ(*map.find(1), "one!");
    map.promote_or_insert(3) = "three";  // evicts 2, stored longest ago
    EXPECT_EQ(map.find(2), nullptr);
    EXPECT_EQ(*map.find(3), "three");
    EXPECT_TRUE(map.promote_or_insert(2).empty());  // a new key starts empty
    // Storing 2 again evicted 1, the oldest store, so the map holds 3 and 2, and both match.
    EXPECT_EQ(map.remove_keys_if([](int k) { return k > 1; }), 2u);
    EXPECT_EQ(map.keys(), std::vector<int>{});
}

}  // namespace
}  // namespace tavo::engine::cache
