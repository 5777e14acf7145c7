/*
 * Tests a byte cache that drops its least recently used entries to stay within a budget, and two
 * helpers that judge an image by its first bytes or by its path. The cache hands out shared
 * pointers, so a reader and the cache can hold the same bytes at once.
 */
#include "desktop/photos/preview_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo::desktop {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Builds a buffer of exactly n bytes; the fill character lets a test tell which insert survived.
SharedBytes bytes_of(std::uint64_t n, char fill = 'x') {
    return std::make_shared<const std::string>(static_cast<std::size_t>(n), fill);
}

TEST(PreviewByteCache, EvictsLeastRecentlyUsedFirstWithinTheBudget) {
    PreviewByteCache cache;
    cache.insert("a", bytes_of(kPreviewCacheBudget * 3 / 4));
    // 3/4 and 1/2 of the budget add up to 5/4, so the older "a" has to go.
    cache.insert("b", bytes_of(kPreviewCacheBudget / 2));
    EXPECT_EQ(cache.get("a"), nullptr);
    ASSERT_NE(cache.get("b"), nullptr);
    EXPECT_EQ(cache.total(), kPreviewCacheBudget / 2);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(PreviewByteCache, TooLargeIsNotStoredAndKeepsTheOlderEntryOfThatKey) {
    PreviewByteCache cache;
    cache.insert("a", bytes_of(10, 'o'));
    // A value larger than the whole budget must be turned away before the old entry is touched.
    cache.insert("a", bytes_of(kPreviewCacheBudget + kMiB));
    const auto kept = cache.get("a");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, std::string(10, 'o'));
    EXPECT_EQ(cache.total(), 10u);
}

TEST(PreviewByteCache, SameKeyReplacesAndTotalCountsOnlyTheLaterBytes) {
    PreviewByteCache cache;
    cache.insert("k", bytes_of(300, '1'));
    cache.insert("k", bytes_of(200, '2'));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.total(), 200u);
    EXPECT_EQ(*cache.get("k"), std::string(200, '2'));
}

TEST(PreviewByteCache, GetRefreshesRecencySoTheSecondOldestGoes) {
    PreviewByteCache cache(300);
    cache.insert("first", bytes_of(100));
    cache.insert("second", bytes_of(100));
    cache.insert("third", bytes_of(100));
    // The three entries fill the budget of 300 exactly. This get makes "first" the most recent, so
    // "second" is the oldest when "fourth" arrives.
    ASSERT_NE(cache.get("first"), nullptr);
    cache.insert("fourth", bytes_of(100));
    EXPECT_NE(cache.get("first"), nullptr);
    EXPECT_EQ(cache.get("second"), nullptr);
    EXPECT_NE(cache.get("third"), nullptr);
    EXPECT_NE(cache.get("fourth"), nullptr);
}

TEST(PreviewByteCache, HandedOutBytesOutliveTheirEviction) {
    PreviewByteCache cache(100);
    cache.insert("a", bytes_of(100, 'a'));
    // The held pointer shares ownership, so eviction drops just the cache's reference.
    const auto held = cache.get("a");
    cache.insert("b", bytes_of(100, 'b'));
    EXPECT_EQ(cache.get("a"), nullptr);
    EXPECT_EQ(*held, std::string(100, 'a'));
}

TEST(SniffImageContentType, LeadingBytes) {
    using namespace std::string_literals;
    // The s suffix keeps embedded zero bytes, which would otherwise end the string early. "ftyp"
    // is a separate literal because its f would be read as another hex digit of \x18.
    const struct {
        std::string bytes;
        std::string_view type;
    } cases[] = {
        {"\xFF\xD8\xFF\xE0 rest"s, "image/jpeg"},
        {"\xFF\xD8"s, "application/octet-stream"},
        {"II*\0more"s, "image/tiff"},
        {"MM\0*more"s, "image/tiff"},
        {"\x89PNG\r\n"s, "image/png"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"\0\0\0\x18"
         "ftyp"s,
         "image/heic"},
        {"RIFF\x10\0\0\0WAVEfmt "s, "application/octet-stream"},
        {""s, "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_image_content_type(c.bytes), c.type) << c.type;
}

TEST(IsRawPhotoPath, ExtensionOfTheLastComponentInAnyCase) {
    // A leading dot starts no extension, a trailing slash is ignored, and a directory's extension
    // doesn't count.
    const struct {
        std::string_view path;
        bool raw;
    } cases[] = {
        {"/shoot/B.NEF", true},
        {"/shoot/b.Nef", true},
        {"/shoot/.nef", false},
        {"/shoot/b.jpeg", false},
        {"/shoot/b.cr3.bak", false},
        {"/shoot/b.nef/", true},
        {"/shoot/x.RW2", true},
        {"/shoot/x.dngx", false},
        {"/shoot/..", false},
        {"/shoot.cr2/photo", false},
        {"a.ARW", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_raw_photo_path(c.path), c.raw) << c.path;
}

}  // namespace
}  // namespace tavo::desktop
