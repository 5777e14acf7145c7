/*
 * Checks the ordering of assets from the comparison of two texts up to whole sorted lists. The
 * text comparison is pinned first by a table and then by ordering laws on random texts, because
 * the later sorts rest on it for file names, serials and ties. Most sorting tests build assets
 * from bare names, sort the same vector in place one way and then the other, and read the file
 * names back, so a mismatch prints as a list of names. The last test ties the comparator, the
 * asset sort and the group sort together on random data.
 */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/util/sort.hpp"

namespace tavo::engine::util {
namespace {

using data::Asset;
using data::AssetGroup;

// A std::weak_ordering has no arithmetic and compares only with a literal zero. As -1, 0 or 1 it
// can stand in a table, and a swapped comparison can be checked by negating it.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// The table shows three rules: white space is skipped, digit runs compare as numbers, and other
// characters compare by code point. "IMG_2" precedes "IMG_10" because 2 < 10, although the
// character '2' is above '1'. Runs of equal value are still told apart by their leading zeros,
// more zeros first, so "001" < "01" < "1".
TEST(NaturalCompareTest, OrdersNumberedNamesAsPeopleReadThem) {
    struct Case {
        std::string x, y;
        int expected;
    };
    // The expected value is the sign of x against y. A text of white space alone equals the empty
    // one.
    const std::vector<Case> cases = {
        {"IMG_2", "IMG_10", -1},
        {"IMG_2.CR3", "IMG_10.CR3", -1},
        {"01", "1", -1},
        {"001", "01", -1},
        {"010", "10", -1},
        {"a 1", "a1", 0},
        {" a\t1 ", "a1", 0},
        {"a\u30001", "a1", 0},        // ideographic space
        {"a\u00a01", "a\u20091", 0},  // no-break space, thin space
        {"B", "a", -1},               // case-sensitive, by code point
        {"A9", "A10", -1},
        {"123", "13", 1},  // the longer run is larger
        {"12", "13", -1},
        {"a2b", "a2c", -1},
        {"x", "xy", -1},
        {"", "   ", 0},
        {"", "a", -1},
        {"IMG_0001", "IMG_0001", 0},
        {"9", "\u0661", -1},      // Arabic-Indic digits are not digits
        {"\u00e9", "f", 1},       // é after f by code point
        {"a\xff", "a\u00e9", 1},  // an invalid byte comes after every character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(natural_compare(c.x, c.y)), c.expected) << c.x << " vs " << c.y;
        // Swapping the arguments must flip the sign, so each row covers both directions; a row
        // expecting 0 must give 0 both times.
        EXPECT_EQ(sign(natural_compare(c.y, c.x)), -c.expected) << c.y << " vs " << c.x;
    }
}

// std::sort misbehaves on a comparator that is not a strict weak ordering, so check the
// ordering laws on random texts built from the characters that matter.
TEST(NaturalCompareTest, IsAntisymmetricAndTransitiveOnRandomTexts) {
    // Joined at random, the pieces form the awkward runs: "1" and "00" make 100, "0" and "1" make
    // 01, and "1", " ", "2" put white space inside a number.
    const std::vector<std::string> pieces = {"0", "1", "2", "9",      "00",     " ",
                                             "a", "B", "_", "\u3000", "\u00e9", "."};
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 rng(20240501);
    // Both bounds of this distribution are inclusive, hence size() - 1; plain size() could index
    // past the end. The lengths below start at 0 so that empty texts can occur too.
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 6);
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string t;
        for (int n = length(rng); n > 0; --n) t += pieces[piece(rng)];
        texts.push_back(t);
    }
    // This takes in all 160,000 ordered pairs, among them each text with itself. There the sign
    // must equal its own negation, which only 0 does, so no text may come before itself.
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            ASSERT_EQ(sign(natural_compare(a, b)), -sign(natural_compare(b, a)))
                << "'" << a << "' vs '" << b << "'";
        }
    }
    // 400 texts give 64 million triples, so transitivity is sampled rather than checked in full.
    std::uniform_int_distribution<std::size_t> pick(0, texts.size() - 1);
    for (int i = 0; i < 200000; ++i) {
        const auto& a = texts[pick(rng)];
        const auto& b = texts[pick(rng)];
        const auto& c = texts[pick(rng)];
        int ab = sign(natural_compare(a, b));
        int bc = sign(natural_compare(b, c));
        int ac = sign(natural_compare(a, c));
        // Only a triple already in the order a <= b <= c says something about transitivity. One
        // strict step must make the whole strict: if a equals b and b < c, then a < c. Otherwise
        // two texts that count as equal could fall on different sides of a third, and a sort could
        // not place them consistently.
        if (ab <= 0 && bc <= 0) {
            ASSERT_LE(ac, 0) << "'" << a << "' '" << b << "' '" << c << "'";
            if (ab < 0 || bc < 0) {
                ASSERT_LT(ac, 0) << "'" << a << "' '" << b << "' '" << c << "'";
            }
        }
    }
}

TEST(SortHelpersTest, FileNamesAndColourRanks) {
    struct NameCase {
        std::string path, name;
    };
    // A trailing "/" or "/." is passed over, so "/shoot/day1/." still gives "day1". The root, the
    // empty path, "." and a path ending in ".." have no file name and give an empty one.
    for (const auto& c : std::vector<NameCase>{{"/shoot/IMG_1.CR3", "IMG_1.CR3"},
                                               {"IMG_1.CR3", "IMG_1.CR3"},
                                               {"/shoot/day1/", "day1"},
                                               {"/shoot/day1/.", "day1"},
                                               {"/shoot/..", ""},
                                               {"/", ""},
                                               {"", ""},
                                               {".", ""}}) {
        EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
    }
    // Ranks fall from red at 4 to purple at 0 whatever the letter case. Purple's 0 is a real rank,
    // distinct from the nullopt of an unknown label, and the colour sort depends on that
    // difference.
    EXPECT_EQ(color_label_rank("red"), 4);
    EXPECT_EQ(color_label_rank("Red"), 4);
    EXPECT_EQ(color_label_rank("RED"), 4);
    EXPECT_EQ(color_label_rank("yellow"), 3);
    EXPECT_EQ(color_label_rank("Green"), 2);
    EXPECT_EQ(color_label_rank("blue"), 1);
    EXPECT_EQ(color_label_rank("PURPLE"), 0);
    EXPECT_EQ(color_label_rank("Orange"), std::nullopt);
    EXPECT_EQ(color_label_rank(""), std::nullopt);
    // The label is not trimmed, so one trailing space is enough to lose the rank.
    EXPECT_EQ(color_label_rank("red "), std::nullopt);
}

// One leading "-" selects descending order and the rest must match a key exactly. Case,
// surrounding spaces and a second "-" all make the key unknown, which yields nullopt rather than a
// default sort. The serial field answers to "camera_serial" and not to "serial".
TEST(ParseSortParamTest, MapsTheKeysOfTheHttpInterface) {
    struct Case {
        std::string key;
        std::optional<SortSetting> expected;
    };
    const std::vector<Case> cases = {
        {"filename", SortSetting{SortField::Filename, SortOrder::Ascending}},
        {"-filename", SortSetting{SortField::Filename, SortOrder::Descending}},
        {"capture_time", SortSetting{SortField::CaptureTime, SortOrder::Ascending}},
        {"-capture_time", SortSetting{SortField::CaptureTime, SortOrder::Descending}},
        {"color", SortSetting{SortField::Color, SortOrder::Ascending}},
        {"-rating", SortSetting{SortField::Rating, SortOrder::Descending}},
        {"camera_serial", SortSetting{SortField::Serial, SortOrder::Ascending}},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"--rating", std::nullopt},
        {"Filename", std::nullopt},
        {"serial", std::nullopt},
        {" rating", std::nullopt},
        {"rating ", std::nullopt},
        {"size", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sort_param(c.key), c.expected) << c.key;
}

// Sets only the path, so a test starts with no capture time, colour, rating or serial and adds
// just what it is about. The directory is the same for all, which leaves the name as the only
// difference.
Asset asset(std::string name) {
    Asset a;
    a.path = "/shoot/" + std::move(name);
    return a;
}

// Keeps the order of the list, so comparing the result with a literal list checks the order of the
// sort.
std::vector<std::string> names(const std::vector<Asset>& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) out.emplace_back(file_name_of(a.path));
    return out;
}

// Counts from the zero value of the timestamp; the tests rely only on how two such times compare.
base::Timestamp at(int seconds) { return base::Timestamp{} + std::chrono::seconds(seconds); }

// The change of order is logged even when the list is empty and there is nothing to move. The
// capture has to exist before the first sort, or that record would be missed.
TEST(SortAssetsTest, EmptyAndSingleListsStayAndTheChangeIsLogged) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    std::vector<Asset> none;
    sort_assets(none, SortField::CaptureTime, SortOrder::Descending);
    EXPECT_TRUE(none.empty());
    std::vector<Asset> one = {asset("x.jpg")};
    sort_assets(one, SortField::Filename, SortOrder::Ascending);
    EXPECT_EQ(names(one), std::vector<std::string>{"x.jpg"});
    std::vector<AssetGroup> groups;
    sort_assets_groups(groups, SortField::Rating, SortOrder::Ascending);

    EXPECT_TRUE(capture->contains(
        base::log::Level::Debug,
        "Changing assets sort order for project scan to CaptureTime, Descending"));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Debug,
                          "Changing assets sort order for project scan to Filename, Ascending"));
    EXPECT_TRUE(capture->contains(
        base::log::Level::Debug,
        "Changing asset groups sort order for project scan to Rating, Ascending"));
    auto records = capture->records();
    // An ASSERT, because front() on an empty vector is undefined.
    ASSERT_FALSE(records.empty());
    // The first record comes from the first sort_assets call, so it carries that function's span.
    EXPECT_EQ(records.front().target, "tavo_revera_engin::util::sort");
    EXPECT_EQ(records.front().span_path, "sort_assets");
}

// Plain character order would put IMG_10 before IMG_2. The second sort starts from the ascending
// result and must reverse it completely.
TEST(SortAssetsTest, FileNamesInNaturalOrderBothWays) {
    std::vector<Asset> list = {asset("IMG_10.CR3"), asset("IMG_2.CR3"), asset("IMG_1.CR3")};
    sort_assets(list, SortField::Filename, SortOrder::Ascending);
    EXPECT_EQ(names(list), (std::vector<std::string>{"IMG_1.CR3", "IMG_2.CR3", "IMG_10.CR3"}));
    sort_assets(list, SortField::Filename, SortOrder::Descending);
    EXPECT_EQ(names(list), (std::vector<std::string>{"IMG_10.CR3", "IMG_2.CR3", "IMG_1.CR3"}));
}

// The two assets taken at 100 enter with b.jpg ahead of a.jpg, so finding a.jpg first shows that
// the name settles the tie and not the input order. A missing time counts as lower than any
// present one: first when ascending, last when descending.
TEST(SortAssetsTest, CaptureTimeWithTiesByNameAndMissingTimesFirst) {
    auto a = asset("b.jpg");
    a.capture_time = at(100);
    auto b = asset("a.jpg");
    b.capture_time = at(100);
    auto c = asset("c.jpg");
    c.capture_time = at(50);
    auto d = asset("z.jpg");  // no capture time
    std::vector<Asset> list = {a, b, c, d};
    sort_assets(list, SortField::CaptureTime, SortOrder::Ascending);
    EXPECT_EQ(names(list), (std::vector<std::string>{"z.jpg", "c.jpg", "a.jpg", "b.jpg"}));
    sort_assets(list, SortField::CaptureTime, SortOrder::Descending);
    EXPECT_EQ(names(list), (std::vector<std::string>{"b.jpg", "a.jpg", "c.jpg", "z.jpg"}));
}

// Ascending starts with the highest rank, so red leads and purple ends the ranked labels. An
// unknown label, an empty one and none at all share a single band after purple, ordered by name:
// 03, 05, 09. Descending is the exact reverse, with names inside each band reversed as well.
TEST(SortAssetsTest, ColourBandsFromRedToPurpleThenUnranked) {
    struct Labelled {
        std::string name;
        std::optional<std::string> color;
    };
    std::vector<Asset> list;
    for (const auto& l : std::vector<Labelled>{{"01.jpg", "Purple"},
                                               {"02.jpg", "red"},
                                               {"03.jpg", "Orange"},
                                               {"04.jpg", "Blue"},
                                               {"05.jpg", std::nullopt},
                                               {"06.jpg", "RED"},
                                               {"07.jpg", "Yellow"},
                                               {"08.jpg", "green"},
                                               {"09.jpg", ""},
                                               {"10.jpg", "Red"}}) {
        auto a = asset(l.name);
        a.color = l.color;
        list.push_back(a);
    }
    sort_assets(list, SortField::Color, SortOrder::Ascending);
    EXPECT_EQ(names(list),
              (std::vector<std::string>{"02.jpg", "06.jpg", "10.jpg", "07.jpg", "08.jpg", "04.jpg",
                                        "01.jpg", "03.jpg", "05.jpg", "09.jpg"}));
    sort_assets(list, SortField::Color, SortOrder::Descending);
    EXPECT_EQ(names(list),
              (std::vector<std::string>{"09.jpg", "05.jpg", "03.jpg", "01.jpg", "04.jpg", "08.jpg",
                                        "07.jpg", "10.jpg", "06.jpg", "02.jpg"}));
}

// An unset rating is not treated as 0: it sorts below even -1, so ascending gives unset, -1, 0, 5,
// 5.
TEST(SortAssetsTest, RatingsAreSignedWithUnratedFirst) {
    std::vector<Asset> list;
    for (auto [name, rating] : std::vector<std::pair<std::string, std::optional<int>>>{
             {"a.jpg", 5}, {"b.jpg", 0}, {"c.jpg", std::nullopt}, {"d.jpg", -1}, {"e.jpg", 5}}) {
        auto a = asset(name);
        a.rating = rating;
        list.push_back(a);
    }
    sort_assets(list, SortField::Rating, SortOrder::Ascending);
    EXPECT_EQ(names(list), (std::vector<std::string>{"c.jpg", "d.jpg", "b.jpg", "a.jpg", "e.jpg"}));
    // Descending reverses the tie-breaks too: equal ratings in reverse name order.
    sort_assets(list, SortField::Rating, SortOrder::Descending);
    EXPECT_EQ(names(list), (std::vector<std::string>{"e.jpg", "a.jpg", "b.jpg", "d.jpg", "c.jpg"}));
}

// A9 comes before A10 by number, and the names are assigned so that sorting by name alone would
// give a different list.
TEST(SortAssetsTest, SerialsInNaturalOrderWithMissingFirst) {
    std::vector<Asset> list;
    for (auto [name, serial] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"1.jpg", "A10"}, {"2.jpg", "A9"}, {"3.jpg", std::nullopt}}) {
        auto a = asset(name);
        a.serial = serial;
        list.push_back(a);
    }
    sort_assets(list, SortField::Serial, SortOrder::Ascending);
    EXPECT_EQ(names(list), (std::vector<std::string>{"3.jpg", "2.jpg", "1.jpg"}));
}

// With every other field equal the comparison falls through to the name, where white space is
// skipped, so nothing is left to separate the two assets. Reversing the order must keep them
// equivalent.
TEST(SortAssetsTest, NamesDifferingOnlyInWhiteSpaceAreEqualUnderEveryField) {
    auto a = asset("a 1.jpg");
    auto b = asset("a1.jpg");
    // Going through pointers changes a and b themselves; a loop over values would fill in copies.
    for (auto* x : {&a, &b}) {
        x->capture_time = at(7);
        x->color = "red";
        x->rating = 3;
        x->serial = "S1";
    }
    for (auto field : {SortField::Filename, SortField::CaptureTime, SortField::Color,
                       SortField::Rating, SortField::Serial}) {
        for (auto order : {SortOrder::Ascending, SortOrder::Descending}) {
            EXPECT_EQ(compare_assets(a, b, field, order), std::weak_ordering::equivalent)
                << to_string(field) << " " << to_string(order);
        }
    }
}

// A larger list with many equal keys: the result must be ordered under the comparator,
// and groups must come out in the order of their representative assets.
TEST(SortAssetsTest, RandomListsComeOutOrderedAndGroupsFollowTheirAssets) {
    std::mt19937 rng(7);
    std::vector<Asset> assets;
    for (int i = 0; i < 300; ++i) {
        auto a = asset("IMG_" + std::to_string(i) + ".CR3");
        // About a quarter of the assets get no time and the others share 20 values, so among 300
        // assets ties are certain. The other optional fields are filled the same way, with
        // "orange" as an unranked colour and ratings from -1 to 5.
        if (rng() % 4) a.capture_time = at(static_cast<int>(rng() % 20));
        if (rng() % 3)
            a.color = std::vector<std::string>{"red", "Blue", "orange", "GREEN"}[rng() % 4];
        if (rng() % 3) a.rating = static_cast<int>(rng() % 7) - 1;
        if (rng() % 2) a.serial = "SN" + std::to_string(rng() % 12);
        assets.push_back(a);
    }
    for (auto field : {SortField::Filename, SortField::CaptureTime, SortField::Color,
                       SortField::Rating, SortField::Serial}) {
        for (auto order : {SortOrder::Ascending, SortOrder::Descending}) {
            // Names the field and order in any failure inside this pass of the loops.
            SCOPED_TRACE(std::string(to_string(field)) + " " + std::string(to_string(order)));
            auto list = assets;
            std::shuffle(list.begin(), list.end(), rng);
            sort_assets(list, field, order);
            auto less = [&](const Asset& x, const Asset& y) {
                return compare_assets(x, y, field, order) < 0;
            };
            // is_sorted fails only when an element is less than the one before it, so equivalent
            // neighbours would pass.
            EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), less));

            // The groups hold the same assets but are shuffled separately, so matching results
            // cannot come from a shared starting order.
            std::vector<AssetGroup> groups;
            for (const auto& a : assets) groups.push_back(AssetGroup{a});
            std::shuffle(groups.begin(), groups.end(), rng);
            sort_assets_groups(groups, field, order);
            std::vector<Asset> representatives;
            for (const auto& g : groups) representatives.push_back(g.asset);
            // File names are unique, so no two assets tie and the orders must match.
            EXPECT_EQ(names(representatives), names(list));
        }
    }
}

}  // namespace
}  // namespace tavo::engine::util
