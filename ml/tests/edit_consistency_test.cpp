// Edit consistency over a batch: shooting order (times, camera file numbers, paths), the
// time and look cuts, the averaging; and the look vector it compares.

#include "ml/edit_consistency/edit_consistency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "ml/edit_cluster_embedding.hpp"
#include "ml/edit_consistency/dcf_order.hpp"
#include "ml/model_io.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml {
namespace {

using image::Rgb8Image;

// ---- file-number order -------------------------------------------------------------

std::vector<std::string> names(std::initializer_list<int> numbers) {
    // The four-digit padding matters to ordered_numbers, which cuts the number back out at a fixed
    // place: "shoot/IMG_" is 10 characters, so 2 becomes "shoot/IMG_0002.CR3" with its digits at
    // 10 to 13.
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(fmt::format("shoot/IMG_{:04}.CR3", n));
    return out;
}

std::vector<int> ordered_numbers(std::initializer_list<int> numbers) {
    const auto paths = names(numbers);
    auto order = order_dcf_sequence(paths);
    // The message is streamed on failure alone, so error() is not touched when the order is good.
    EXPECT_TRUE(order.ok()) << order.error().message();
    std::vector<int> out;
    // A fatal ASSERT cannot be used in a function that returns a value; the empty list makes the
    // caller's comparison fail as well.
    if (!order.ok()) return out;
    // The order holds positions into paths, not file numbers, so each one is looked up and its
    // digits parsed; "0001" reads as 1.
    for (std::size_t p : *order) out.push_back(std::stoi(paths[p].substr(10, 4)));
    return out;
}

TEST(DcfOrder, SortsByFileNumberAndFollowsTheCountersWrap) {
    // Sorted, these are 1, 2, 9997, 9998, 9999 with one gap, between 2 and 9997. The counter ran
    // past 9999 to 1 there, so the order starts after the gap.
    EXPECT_EQ(ordered_numbers({2, 9999, 1, 9997, 9998}),
              (std::vector<int>{9997, 9998, 9999, 1, 2}));
    // A gap by itself is no wrap: 3 to 7 is a jump too, but the list does not reach 9999, and it
    // stays ascending.
    EXPECT_EQ(ordered_numbers({8, 1, 7, 2, 3}), (std::vector<int>{1, 2, 3, 7, 8}));
    // A repeated number is neither dropped nor taken for a break in the sequence.
    EXPECT_EQ(ordered_numbers({6, 5, 5}), (std::vector<int>{5, 5, 6}));
    EXPECT_EQ(ordered_numbers({1, 9999}), (std::vector<int>{9999, 1}));
    EXPECT_EQ(ordered_numbers({42}), (std::vector<int>{42}));
    // Equal numbers keep their order.
    const std::vector<std::string> twins = {"a/IMG_0005.CR3", "a/IMG_0005.CR3", "a/IMG_0004.CR3"};
    // The twins have the same path, so just the positions can show that the first stayed ahead:
    // number 4 at position 2 leads, then 0, then 1.
    EXPECT_EQ(*order_dcf_sequence(twins), (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_TRUE(order_dcf_sequence(std::vector<std::string>{})->empty());
}

TEST(DcfOrder, Errors) {
    // In the first case 1, 2, 5, 9999 has two gaps, 2 to 5 and 5 to 9999, so no single place can
    // be the wrap. Extensions are compared with their case, hence CR3 against cr3. The cut between
    // prefix and number falls after four bytes: "ABC" plus a two-byte character puts it inside
    // that character, while "AB" plus the same character makes a name of seven bytes, not eight.
    // Those literals are split in two because a hex escape would otherwise take in the digits
    // after it.
    const struct {
        std::vector<std::string> paths;
        const char* error;
    } cases[] = {
        {names({1, 2, 5, 9999}), "Multiple discontinuities detected in file sequence numbers"},
        {{"a/IMG_0001.CR3", "b/IMG_0002.CR3"}, "Project contains multiple subdirectories"},
        {{"a/IMG_0001.CR3", "a/IMG_0002.cr3"}, "Project contains more than one image filetype"},
        {{"a/IMG_0001.CR3", "a/DSC_0002.CR3"}, "Project contains multiple prefixes"},
        {{"a/IMG_0001.CR3", "a/IMG_12A4.CR3"}, "Failed to parse sequence number"},
        {{"a/IMG_0000.CR3"}, "Invalid sequence number"},
        {{"a/IMG_00001.CR3"}, "Incorrect filename size"},
        {{"/"}, "Couldn't determine asset parent path"},
        {{"a/IMG_0001"}, "Couldn't determine asset extension"},
        // A multi-byte character across the cut is an error, never a crash.
        {{"a/ABC\xc3\xa9"
          "123.CR3"},
         "Sequence number is not at a character boundary"},
        {{"a/AB\xc3\xa9"
          "123.CR3"},
         "Incorrect filename size"},
    };
    for (const auto& c : cases) {
        auto r = order_dcf_sequence(c.paths);
        // Stops the test here, since there is no error to read from a good result. The first path
        // labels the case, so a case needs at least one path.
        ASSERT_FALSE(r.ok()) << c.paths.front();
        EXPECT_EQ(r.error().message(), c.error) << c.paths.front();
    }
    // The first path that fails ends the ordering.
    auto first = order_dcf_sequence(
        std::vector<std::string>{"a/IMG_0001.CR3", "b/IMG_0002.CR3", "a/DSC_0003.CR3"});
    // The list has two faults, another directory at the second path and another prefix at the
    // third; the message must be the one for the directory.
    EXPECT_EQ(first.error().message(), "Project contains multiple subdirectories");
}

// ---- the look vector ---------------------------------------------------------------

Rgb8Image pixels(std::initializer_list<std::array<std::uint8_t, 3>> list) {
    // One row, as wide as the list is long, with the bytes appended as red, green, blue per pixel,
    // so that pixels holds width * height * 3 bytes.
    Rgb8Image image{static_cast<std::uint32_t>(list.size()), 1, {}};
    for (const auto& p : list) image.pixels.insert(image.pixels.end(), p.begin(), p.end());
    return image;
}

// The hue, saturation and value bins a single pixel counts into.
std::array<std::size_t, 3> bins_of(std::array<std::uint8_t, 3> rgb) {
    const HsvCounts c = hsv_histogram(pixels({rgb}));
    // 99 lies outside every range, so a range that got no count shows up as a mismatch instead of
    // passing for bin 0.
    std::array<std::size_t, 3> out{99, 99, 99};
    for (std::size_t i = 0; i < kHsvCounters; ++i) {
        if (c[i] == 0) continue;
        // One pixel adds exactly one to each range; a bin holding more would mean it was counted
        // twice.
        EXPECT_EQ(c[i], 1u);
        // The counters are laid end to end: hue at 0 to 31, saturation at 32 to 47, value from 48
        // on. The tests that add up expected counts use the same offsets.
        if (i < 32) {
            out[0] = i;
        } else if (i < 48) {
            out[1] = i - 32;
        } else {
            out[2] = i - 48;
        }
    }
    return out;
}

TEST(ClusterFeatures, HistogramBins) {
    using B = std::array<std::size_t, 3>;
    EXPECT_EQ(bins_of({0, 0, 0}), (B{0, 0, 0}));
    // White has no spread between its channels, so hue and saturation are 0. Its value is 1.0 * 16
    // = 16, one past the end, and is held at bin 15.
    EXPECT_EQ(bins_of({255, 255, 255}), (B{0, 0, 15}));
    EXPECT_EQ(bins_of({255, 0, 0}), (B{0, 15, 15}));
    // Green is 120 degrees: 120 / 360 * 32 = 10.67, cut to 10. Blue, at 240 degrees, gives 21.33
    // and so 21.
    EXPECT_EQ(bins_of({0, 255, 0}), (B{10, 15, 15}));
    EXPECT_EQ(bins_of({0, 0, 255}), (B{21, 15, 15}));
    // A trace of blue puts the hue just below zero, at about -0.24 degrees. Adding 360 gives
    // 359.76, which falls in the last bin and not in the first.
    EXPECT_EQ(bins_of({255, 0, 1}), (B{31, 15, 15}));
    // Saturation is 64 / 128 * 16 = 8 and value is 128 / 255 * 16 = 8.03, so both land in bin 8.
    EXPECT_EQ(bins_of({128, 64, 64}), (B{0, 8, 8}));
    const HsvCounts many = hsv_histogram(pixels({{1, 2, 3}, {200, 10, 90}, {7, 7, 7}}));
    // Each range must add up to the number of pixels. The grey one has no hue, yet it still
    // counts, in bin 0. The typed zero makes the sum run in 64 bits.
    EXPECT_EQ(std::accumulate(many.begin(), many.begin() + 32, std::uint64_t{0}), 3u);
    EXPECT_EQ(std::accumulate(many.begin() + 32, many.begin() + 48, std::uint64_t{0}), 3u);
    EXPECT_EQ(std::accumulate(many.begin() + 48, many.end(), std::uint64_t{0}), 3u);
}

// The bins as the plain per-pixel formula gives them, in floats: a channel is its byte over
// 255, the hue 60 times the sector's offset (fmod by 6 for a red maximum), the saturation
// delta over maximum.
std::array<std::size_t, 3> plain_bins(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const float r = static_cast<float>(red) / 255.0f, g = static_cast<float>(green) / 255.0f,
                b = static_cast<float>(blue) / 255.0f;
    const float max = std::max({r, g, b}), min = std::min({r, g, b});
    const float delta = max - min;
    float hue = 0.0f;
    // A grey pixel would divide by zero below, so it keeps hue 0.
    if (delta != 0.0f) {
        // max is a copy of one of the three floats, so the exact comparison is sound. On a tie red
        // is taken before green, and green before blue.
        if (max == r) {
            // The quotient lies between -1 and 1 and fmod keeps its sign, so a red with more blue
            // than green comes out negative and is turned round by 360 below.
            hue = 60.0f * std::fmod((g - b) / delta, 6.0f);
        } else if (max == g) {
            hue = 60.0f * ((b - r) / delta + 2.0f);
        } else {
            hue = 60.0f * ((r - g) / delta + 4.0f);
        }
        if (hue < 0.0f) hue += 360.0f;
    }
    const float saturation = max == 0.0f ? 0.0f : delta / max;
    // The cast drops the fraction and needs a value that is not negative, which the turn by 360
    // ensures for the hue. The minimum folds the upper edge, such as a saturation of exactly 1,
    // into the last bin.
    auto bin = [](float x, std::size_t last) {
        return std::min(static_cast<std::size_t>(x), last);
    };
    return {bin(hue / 360.0f * 32.0f, 31), bin(saturation * 16.0f, 15), bin(max * 16.0f, 15)};
}

// Every pair of red and green with blue at a spread of levels, in one picture of many
// blocks: its counts are the plain formula's, pixel by pixel, on whichever code the
// processor runs.
TEST(ClusterFeatures, HistogramMatchesThePlainFormulaOverManyColours) {
    constexpr std::array<std::uint8_t, 7> kBlues = {0, 1, 63, 127, 128, 254, 255};
    Rgb8Image image{256 * 256, static_cast<std::uint32_t>(kBlues.size()), {}};
    // The braces make the product run in size_t and not in 32 bits.
    image.pixels.reserve(std::size_t{image.width} * image.height * 3);
    HsvCounts expected{};
    for (const std::uint8_t blue : kBlues) {
        for (std::uint32_t i = 0; i < 256 * 256; ++i) {
            // The high byte of i is red and the low byte is green, so 65536 steps visit each pair
            // once: i = 513 gives red 2, green 1.
            const auto red = static_cast<std::uint8_t>(i >> 8),
                       green = static_cast<std::uint8_t>(i);
            image.pixels.insert(image.pixels.end(), {red, green, blue});
            const auto b = plain_bins(red, green, blue);
            ++expected[b[0]];
            ++expected[32 + b[1]];
            ++expected[48 + b[2]];
        }
    }
    // All 458752 pixels are compared as whole counts with no tolerance, so one pixel on the wrong
    // side of a bin edge fails the test.
    EXPECT_EQ(hsv_histogram(image), expected);
}

// A picture counts what its pixels count one by one, however many blocks of pixels it
// takes and wherever the last one ends.
TEST(ClusterFeatures, HistogramOfAPictureIsTheSumOfItsPixels) {
    // With three rows these widths make 3, 765, 768, 771 and 2100 pixels, that is totals just
    // below, at and just above a multiple of 256.
    for (const std::uint32_t width : {1u, 255u, 256u, 257u, 700u}) {
        Rgb8Image image{width, 3, {}};
        HsvCounts expected{};
        for (std::uint32_t i = 0; i < width * 3; ++i) {
            // The casts keep the low byte, so each channel wraps at its own pace and the largest
            // channel changes from pixel to pixel: i = 7 gives 7 * 37 = 259, stored as 3.
            const std::array<std::uint8_t, 3> rgb = {static_cast<std::uint8_t>(i * 37),
                                                     static_cast<std::uint8_t>(i * 11 + 5),
                                                     static_cast<std::uint8_t>(255 - i * 7)};
            image.pixels.insert(image.pixels.end(), rgb.begin(), rgb.end());
            // The expected counts come from hsv_histogram itself, one pixel at a time. This checks
            // that counts add up across a picture; whether the bins are right is left to the tests
            // above.
            const auto b = bins_of(rgb);
            ++expected[b[0]];
            ++expected[32 + b[1]];
            ++expected[48 + b[2]];
        }
        EXPECT_EQ(hsv_histogram(image), expected) << width;
    }
}

TEST(ClusterFeatures, FeatureVectorWeightsAndLength) {
    std::vector<float> embedding(1280, 0.0f);
    // A single entry makes the scaling visible: whatever its size, it becomes 1 once the embedding
    // is brought to unit length.
    embedding[3] = 2.0f;
    const std::vector<float> v =
        cluster_feature_vector(embedding, hsv_histogram(pixels({{0, 0, 0}})));
    ASSERT_EQ(v.size(), kClusterFeatureLength);
    // The embedding part has length 0.4 and the histogram part 0.6, so the squared length of both
    // is 0.16 + 0.36 = 0.52. Dividing by its root gives the whole vector length 1, and v[3] is
    // about 0.555.
    const float scale = std::sqrt(0.52f);
    EXPECT_NEAR(v[3], 0.4f / scale, 1e-6);
    // One share of 1 in each range: 0.6 / sqrt(3) before the final scaling.
    EXPECT_NEAR(v[1280], 0.6f / std::sqrt(3.0f) / scale, 1e-6);
    // The histogram follows the 1280 embedding values with its own layout: 1280 + 32 starts
    // saturation and 1280 + 48 starts value. The black pixel is in bin 0 of all three.
    EXPECT_NEAR(v[1312], 0.6f / std::sqrt(3.0f) / scale, 1e-6);
    EXPECT_NEAR(v[1328], 0.6f / std::sqrt(3.0f) / scale, 1e-6);
    double length = 0;
    // Summed in double so that rounding over the long vector stays well inside the tolerance.
    for (float x : v) length += double{x} * x;
    EXPECT_NEAR(length, 1.0, 1e-6);

    // An embedding of length zero has no direction. Every entry becomes NaN, the histogram's part
    // included, and the look comparison further down depends on that.
    const std::vector<float> zero =
        cluster_feature_vector(std::vector<float>(1280, 0.0f), hsv_histogram(pixels({{1, 2, 3}})));
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](float x) { return std::isnan(x); }));
}

TEST(ClusterFeatures, EmbeddingRunsOnTheBlockingPool) {
    auto bytes =
        xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/edit_cluster.onnx");
    auto session = new_session_from_bytes("edit_cluster", bytes);
    ASSERT_TRUE(session.ok()) << session.error().chain();
    auto model = std::make_shared<OnnxModelSlot>(std::move(*session));
    auto short_bytes = xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) +
                                                      "/edit_cluster_1024.onnx");
    auto short_model = std::make_shared<OnnxModelSlot>(
        std::move(*new_session_from_bytes("edit_cluster_1024", short_bytes)));
    base::BlockingPool blocking("embedding-test");
    const Rgb8Image photo{64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 200)};

    // Each run gets its own io_context. The task must be spawned before io.run(), which returns at
    // once when it has no work. The photo and the pool are used by reference and outlive the run,
    // while m is a copy, so the caller keeps its slot.
    const auto run = [&](std::shared_ptr<OnnxModelSlot> m) {
        boost::asio::io_context io;
        auto done = base::spawn_task(io.get_executor(),
                                     calculate_cluster_embedding(blocking, photo, std::move(m)),
                                     "embedding");
        io.run();
        return done.wait();
    };
    // The same slot and photo without the pool give the reference values; moving the work to
    // another thread must not change a single float.
    auto direct = compute_edit_cluster_embedding(*model, photo);
    ASSERT_TRUE(direct.ok());
    auto values = run(model);
    ASSERT_TRUE(values.ok()) << values.error().chain();
    ASSERT_EQ(values->size(), 1280u);
    EXPECT_TRUE(std::equal(values->begin(), values->end(), direct->begin()));
    // A network with another output length must end in an error, because the feature vector places
    // the histogram straight after 1280 values.
    auto wrong = run(short_model);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "edit cluster embedding length is not 1280");
}

// ---- edit consistency ----------------------------------------------------------------

// A photo whose look is one of a few unit directions of the embedding.
EditConsistencyInput photo(std::string path, std::optional<std::int64_t> time,
                           std::vector<float> look = {1.0f}) {
    EditConsistencyInput in;
    in.path = std::move(path);
    in.capture_time = time;
    // The look fills the first entries and the rest stay zero, so {1, 0} and {0, 1} are at right
    // angles. With the default look all photos are alike.
    in.embedding.assign(1280, 0.0f);
    for (std::size_t i = 0; i < look.size(); ++i) in.embedding[i] = look[i];
    // Every photo gets the same histogram, so differences in look come from the embedding alone.
    in.hsv_counts = hsv_histogram(pixels({{10, 20, 30}}));
    return in;
}

std::vector<std::string> paths_of(const std::vector<EditConsistencyItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.path);
    return out;
}

std::vector<std::size_t> clusters_of(const std::vector<EditConsistencyItem>& items) {
    std::vector<std::size_t> out;
    for (const auto& i : items) out.push_back(i.cluster_index);
    return out;
}

std::vector<EditConsistencyItem> run(std::vector<EditConsistencyInput> in) {
    auto r = compute_edit_consistency(std::move(in));
    EXPECT_TRUE(r.ok());
    // After a failed run the empty list stands in for the result, because a fatal ASSERT is not
    // possible in a function that returns a value.
    return r.ok() ? std::move(r).value() : std::vector<EditConsistencyItem>{};
}

TEST(EditConsistency, EmptyAndSingleBatches) {
    EXPECT_TRUE(run({}).empty());
    auto one = photo("a.CR3", 5);
    one.edit = {16777216, -3, 0.75f, 7, 8, 9, 10, 11};
    const auto out = run({one});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].cluster_index, 0u);
    EXPECT_EQ(out[0].segment_index, 0u);
    EXPECT_EQ(out[0].input_index, 0u);
    // A cluster of one is its own average, so the edit must come back exactly as it went in.
    EXPECT_EQ(out[0].edit, one.edit);
}

TEST(EditConsistency, TimeGapsCutSegments) {
    // Gaps 0, 800 and 1001 thousands: only the third photo starts a new segment.
    const auto out = run({photo("c", 1801000), photo("a", 0), photo("b", 800999)});
    EXPECT_EQ(paths_of(out), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(out[0].segment_index, 0u);
    EXPECT_EQ(out[1].segment_index, 0u);
    EXPECT_EQ(out[2].segment_index, 1u);
    // All three looks are the same; the third photo gets a new cluster purely because it starts a
    // new segment.
    EXPECT_EQ(clusters_of(out), (std::vector<std::size_t>{0, 0, 1}));
    // The output is in shooting order and input_index leads back to the batch: "a" comes out first
    // but was given second, hence 1.
    EXPECT_EQ(out[0].input_index, 1u);
    // 801 splits.
    const auto split = run({photo("a", 0), photo("b", 801000)});
    // 800999 above stayed together and 801000 splits, so the limit lies right between these two
    // values.
    EXPECT_EQ(split[1].segment_index, 1u);
}

TEST(EditConsistency, OrdersTimesThenFileNumbersThenPaths) {
    auto pseudo = photo("p", std::nullopt);
    // This photo has no capture time, but its pseudo_index places it after the timed photo and
    // ahead of the file-number run.
    pseudo.pseudo_index = 1500;
    const auto out =
        run({photo("z/plain name.CR3", std::nullopt), photo("d/IMG_0002.CR3", std::nullopt),
             photo("d/IMG_9999.CR3", std::nullopt), pseudo, photo("t", 1000),
             photo("d/IMG_0001.CR3", std::nullopt), photo("d/IMG_9998.CR3", std::nullopt),
             photo("a/plain", std::nullopt)});
    // The four numbered names wrap from 9999 to 1. The two plain names do not fit that pattern, so
    // they go last in path order, and their other directories do not upset the run.
    EXPECT_EQ(paths_of(out), (std::vector<std::string>{"t", "p", "d/IMG_9998.CR3", "d/IMG_9999.CR3",
                                                       "d/IMG_0001.CR3", "d/IMG_0002.CR3",
                                                       "a/plain", "z/plain name.CR3"}));
    // File-number gaps are tiny, so a run of them is never cut by time.
    for (const auto& item : out) EXPECT_EQ(item.segment_index, 0u) << item.path;
}

TEST(EditConsistency, FileNamesThatCannotBeOrderedFallBackToPaths) {
    // Must be in place before the run, or the line would be missed.
    base::log::ScopedCapture capture(base::log::Level::Error);
    const auto out = run({photo("b/IMG_0001.CR3", std::nullopt), photo("x", 3),
                          photo("a/IMG_0002.CR3", std::nullopt), photo("0plain", std::nullopt)});
    // The timed photo still leads. Because the numbered names sit in two directories, all the
    // undated ones fall back to path order together: "0plain" comes before them, and a/IMG_0002
    // before b/IMG_0001 despite its higher number.
    EXPECT_EQ(paths_of(out),
              (std::vector<std::string>{"x", "0plain", "a/IMG_0002.CR3", "b/IMG_0001.CR3"}));
    // One line for the whole batch, not one for each photo.
    EXPECT_EQ(capture->count(base::log::Level::Error), 1u);
    EXPECT_TRUE(capture->contains(base::log::Level::Error,
                                  "could not sort DCF filenames: Project contains multiple "
                                  "subdirectories"));
}

TEST(EditConsistency, LooksAreComparedWithTheClustersFirstPhoto) {
    // The histograms are alike, so the distance is 0.16 (1 - cos t) / 0.52 for an angle t
    // between the embeddings: it passes 0.22 at about 73 degrees. Each step turns the look
    // by 50 degrees: a neighbour is close, the photo two steps on is not.
    const float c = std::cos(0.87f);
    const float s = std::sin(0.87f);
    const float c2 = std::cos(1.74f);
    const float s2 = std::sin(1.74f);
    const auto out = run({photo("a", 1000, {1.0f, 0.0f}), photo("b", 2000, {c, s}),
                          photo("c", 3000, {c2, s2}), photo("d", 4000, {c2, s2})});
    // From a to b the distance is 0.16 * (1 - 0.645) / 0.52 = 0.11, from a to c it is 0.16 * (1 +
    // 0.168) / 0.52 = 0.36, so c opens a cluster and d is compared with c. Comparing neighbours
    // would have kept all four together.
    EXPECT_EQ(clusters_of(out), (std::vector<std::size_t>{0, 0, 1, 1}));
    // A look that is unknown (all zeros: NaN) never cuts.
    const auto unknown =
        run({photo("a", 1000, {1.0f}), photo("b", 2000, {0.0f}), photo("c", 3000, {0.0f, 1.0f})});
    // An ordering comparison with NaN is false, so b stays with a. The reference is still a, at
    // right angles to c: 0.16 / 0.52 = 0.31 cuts. Had b become the reference, c would not have
    // been cut off.
    EXPECT_EQ(clusters_of(unknown), (std::vector<std::size_t>{0, 0, 1}));
    // Clusters never span two time segments, and are numbered over the batch.
    const auto segmented =
        run({photo("a", 0), photo("b", 900000), photo("c", 901000, {0.0f, 1.0f})});
    // b looks like a but lies beyond the time limit, so it opens cluster 1. c is close to b in
    // time but looks different, which gives 2 and not a count restarted in the segment.
    EXPECT_EQ(clusters_of(segmented), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(EditConsistency, AveragesValuesOverClustersAndExposureGroups) {
    std::vector<EditConsistencyInput> in;
    const float exposures[] = {0.2f, 0.4f, 1.0f, 0.8f};
    const float groups[] = {0.0f, 0.0f, 1.0f, 0.0f};
    const std::int64_t temps[] = {5000, 5001, 5003, 5003};
    for (int i = 0; i < 4; ++i) {
        // The times are one step apart and the looks equal, so the four photos form one cluster,
        // in the order they are given.
        auto p = photo(fmt::format("p{}", i), 1000 * i);
        p.edit.exposure = exposures[i];
        p.exposure_group = groups[i];
        p.edit.color_temp = temps[i];
        p.edit.tint = i % 2 == 0 ? -1 : -2;
        p.edit.contrast = i;
        in.push_back(std::move(p));
    }
    const auto out = run(std::move(in));
    ASSERT_EQ(out.size(), 4u);
    // Exposure is averaged over neighbours of equal exposure group. p0 and p1 give (0.2 + 0.4) / 2
    // = 0.3. p3 is in group 0 too, but p2 stands between them, so it keeps 0.8; pooling all of
    // group 0 would have given 0.47.
    EXPECT_FLOAT_EQ(out[0].edit.exposure, 0.3f);
    EXPECT_FLOAT_EQ(out[1].edit.exposure, 0.3f);
    EXPECT_FLOAT_EQ(out[2].edit.exposure, 1.0f);
    EXPECT_FLOAT_EQ(out[3].edit.exposure, 0.8f);
    // The other values are averaged over the whole cluster, whatever the exposure group.
    for (const auto& item : out) {
        EXPECT_EQ(item.edit.color_temp, 5001);  // 20007 / 4, truncated
        EXPECT_EQ(item.edit.tint, -1);          // -6 / 4 = -1.5, toward zero
        EXPECT_EQ(item.edit.contrast, 1);       // 6 / 4
        // The group is passed through and not averaged; input_index finds the photo's own value.
        EXPECT_EQ(item.exposure_group, groups[item.input_index]);
    }
    // Two photos only: (1, 2) gives 1 and (-1, -2) gives -1.
    auto a = photo("a", 0);
    auto b = photo("b", 1000);
    a.edit.highlights = 1;
    b.edit.highlights = 2;
    a.edit.blacks = -1;
    b.edit.blacks = -2;
    const auto pair = run({a, b});
    EXPECT_EQ(pair[0].edit.highlights, 1);
    EXPECT_EQ(pair[1].edit.blacks, -1);
    // A NaN exposure group stands alone: its photo keeps its exposure.
    a.edit.exposure = 0.2f;
    b.edit.exposure = 0.4f;
    auto n = photo("n", 2000);
    // NaN is not equal to anything, itself included, so no neighbour can share this group.
    n.exposure_group = std::nanf("");
    n.edit.exposure = 0.9f;
    const auto with_nan = run({a, b, n});
    EXPECT_FLOAT_EQ(with_nan[0].edit.exposure, 0.3f);
    EXPECT_FLOAT_EQ(with_nan[1].edit.exposure, 0.3f);
    EXPECT_FLOAT_EQ(with_nan[2].edit.exposure, 0.9f);
}

TEST(EditConsistency, DebugLinesNameTheChangedPhotos) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    auto a = photo("a", 0);
    auto b = photo("b", 1000);
    a.edit.whites = 10;
    b.edit.whites = 20;
    // The result is not needed; the test reads just the lines the run logs.
    run({a, b});
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "items after first segmentation: [2]"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "edit consistency post processing [2] clusters"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "cluster 0 item 1 edit consistency:"));
    // The values 10 and 20 average to 15. The old value stands on the minus line and the new one
    // on the plus line, here for item 1, counted from zero, which is b.
    EXPECT_TRUE(capture->contains(base::log::Level::Debug, "-     whites: 20,\n+     whites: 15,"));
}

}  // namespace
}  // namespace tavo::ml
