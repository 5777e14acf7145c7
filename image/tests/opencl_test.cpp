// Resizing through OpenCL: the device preference, the kernels' arithmetic on PoCL's CPU
// device, and the CPU fallback.

#include <cmath>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "image/opencl.hpp"
#include "image/tests/fixtures.hpp"
#include "presize/kernel_math.hpp"

namespace tavo::image {
namespace {

// The variable has to be set before the contexts are initialised, and the 1 makes setenv replace
// the value an earlier test left. The choice holds for the whole process until the next call, so
// each test that depends on a device makes its own. Changing the environment is not thread-safe,
// so call this while no other thread is running.
void init_with(const char* pref) {
    ::setenv("TAVO_AI_OCL_PREF", pref, 1);
    init_opencl_contexts();
}

Rgb8Image noisy(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    // An xorshift generator, so a given seed produces the same image on each run. Xorshift maps 0
    // to 0 for ever, and the + 1 keeps seed 0 out of that state.
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto& b : img.pixels) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<std::uint8_t>(s >> 9);
    }
    return img;
}

// The kernels' arithmetic on the host: each pass resamples rows, truncates to 8 bits and
// writes the result transposed.
Rgb8Image reference_pass(const Rgb8Image& src, std::uint32_t dest_size, presize::Filter f) {
    const presize::PassScale s = presize::pass_scale(src.height, dest_size, f);
    // The result is dest_size wide and as high as the source was wide: a 53 x 37 image resampled
    // to 11 rows comes out as 11 x 53.
    Rgb8Image out{dest_size, src.width,
                  std::vector<std::uint8_t>(std::size_t{dest_size} * src.width * 3)};
    for (std::uint32_t x = 0; x < src.width; ++x) {
        for (std::uint32_t y = 0; y < dest_size; ++y) {
            const presize::Window win = presize::window_for(y, src.height, s);
            float sum = 0, c[3] = {0, 0, 0};
            for (std::uint32_t i = win.top; i < win.bottom; ++i) {
                const float w = presize::weight(f, i, win.centre, s);
                // Dividing by the summed weights below keeps the brightness right even where they
                // do not add up to 1, for example in a window cut off at the image border.
                sum += w;
                for (int k = 0; k < 3; ++k)
                    c[k] += src.pixels[(std::size_t{i} * src.width + x) * 3 + k] * w;
            }
            for (int k = 0; k < 3; ++k) {
                // Catmull-Rom has negative weights, so the quotient can fall outside 0 to 255, and
                // converting such a float to 8 bits would be undefined without the clamp. The cast
                // drops the fraction: 127.9 becomes 127.
                out.pixels[(std::size_t{x} * dest_size + y) * 3 + k] =
                    static_cast<std::uint8_t>(std::clamp(c[k] / sum, 0.0f, 255.0f));
            }
        }
    }
    return out;
}

Rgb8Image reference_resize(const Rgb8Image& src, std::uint32_t w, std::uint32_t h,
                           presize::Filter f) {
    // Two transposing passes leave the image upright, so height comes first and width second. From
    // 53 x 37 to 20 x 11, the inner pass gives 11 x 53 and the outer one 20 x 11.
    return reference_pass(reference_pass(src, h, f), w, f);
}

int max_difference(const Rgb8Image& a, const Rgb8Image& b) {
    // GoogleTest's ASSERT macros need a function returning void, so a size mismatch is only
    // recorded here and the loop stops at the shorter image to stay in bounds.
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        worst = std::max(worst, std::abs(int{a.pixels[i]} - int{b.pixels[i]}));
    }
    return worst;
}

TEST(OpenClPreferenceTest, ParsesCaseInsensitivelyWithIntegratedGpuAsDefault) {
    EXPECT_EQ(parse_opencl_preference("NONE"), OpenClPreference::None);
    EXPECT_EQ(parse_opencl_preference("none"), OpenClPreference::None);
    EXPECT_EQ(parse_opencl_preference("Cpu"), OpenClPreference::Cpu);
    EXPECT_EQ(parse_opencl_preference("igpu"), OpenClPreference::IntegratedGpu);
    EXPECT_EQ(parse_opencl_preference("gpu"), OpenClPreference::IntegratedGpu);
    EXPECT_EQ(parse_opencl_preference(""), OpenClPreference::IntegratedGpu);
}

TEST(OpenClResizeTest, ZeroSizesAreRefusedWithAllFourDimensions) {
    init_with("none");
    // Each row sets exactly one dimension to 0, so a check that missed one of them would fail on
    // its own row.
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>>
        cases = {{0, 5, 3, 3}, {5, 0, 3, 3}, {5, 5, 0, 3}, {5, 5, 3, 0}};
    for (auto [sw, sh, w, h] : cases) {
        Rgb8Image src{sw, sh, std::vector<std::uint8_t>(std::size_t{sw} * sh * 3)};
        auto r = opencl_resize_rgb8(src, w, h, ResizeFilter::Triangle);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  fmt::format("Attempted to resize image with target or source dimensions of 0; "
                              "({}, {}) -> ({}, {})",
                              sw, sh, w, h));
    }
}

TEST(OpenClResizeTest, WithoutADeviceTheResultIsTheCpuResize) {
    // Must exist before the initialisation, which writes the message looked for below.
    base::log::ScopedCapture capture;
    init_with("NONE");
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "Initializing OpenCL contexts"));
    EXPECT_FALSE(opencl_available());
    // Going from 97 x 61 to 40 x 90 shrinks one direction and enlarges the other in a single call.
    const Rgb8Image src = noisy(97, 61, 1);
    for (ResizeFilter f : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
        auto gpu = opencl_resize_rgb8(src, 40, 90, f);
        auto cpu = resize_cpu(src, 40, 90, f);
        ASSERT_TRUE(gpu.ok());
        ASSERT_TRUE(cpu.ok());
        // Equality is exact here, unlike in the device tests, since both calls should end in the
        // same CPU arithmetic.
        EXPECT_EQ(*gpu, *cpu);
    }
}

// Selects the CPU device before each test and drops it afterwards, because the selection would
// otherwise stay in force for later tests. A failed assertion in SetUp skips the test body, so the
// bodies may assume that a device is present.
class CpuDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init_with("cpu");
        ASSERT_TRUE(opencl_available()) << "PoCL's CPU device should be selected";
    }
    void TearDown() override { init_with("none"); }
};

TEST_F(CpuDeviceTest, ReportsTheChosenDevice) {
    base::log::ScopedCapture capture;
    // SetUp has already chosen the device, but before the capture existed, so the initialisation
    // is repeated to get its message recorded.
    init_with("cpu");
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "Got CPU OpenCL context, device, "));
}

TEST_F(CpuDeviceTest, KernelsFollowTheirArithmeticWhenShrinkingAndEnlarging) {
    const Rgb8Image src = noisy(53, 37, 2);
    // The targets shrink both sides, keep the size, enlarge both, and finally shrink the width
    // while enlarging the height.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> targets = {
        {20, 11}, {53, 37}, {120, 80}, {7, 90}};
    for (auto [w, h] : targets) {
        for (auto [filter, f] :
             {std::pair{ResizeFilter::Triangle, presize::Filter::Triangle},
              std::pair{ResizeFilter::CatmullRom, presize::Filter::CatmullRom}}) {
            SCOPED_TRACE(::testing::Message() << w << "x" << h << " filter " << int(filter));
            auto gpu = opencl_resize_rgb8(src, w, h, filter);
            ASSERT_TRUE(gpu.ok()) << gpu.error().chain();
            EXPECT_EQ(gpu->width, w);
            EXPECT_EQ(gpu->height, h);
            // Float contraction on the device may move a value across an integer.
            EXPECT_LE(max_difference(*gpu, reference_resize(src, w, h, f)), 1);
            // The CPU resize rounds once where the kernels truncate after each pass.
            auto cpu = resize_cpu(src, w, h, filter);
            ASSERT_TRUE(cpu.ok());
            EXPECT_LE(max_difference(*gpu, *cpu), 2);
        }
    }
}

TEST_F(CpuDeviceTest, LargePhotoToModelSizeHasExactSize) {
    // With normalised weights a flat colour survives any filter unchanged, so one sampled pixel is
    // enough to check the values.
    const Rgb8Image src = testing::flat(6000, 4000, 60, 120, 180);
    auto out = opencl_resize_rgb8(src, 1000, 667, ResizeFilter::CatmullRom);
    ASSERT_TRUE(out.ok()) << out.error().chain();
    EXPECT_EQ(out->width, 1000u);
    EXPECT_EQ(out->height, 667u);
    EXPECT_EQ(out->pixels.size(), 1000u * 667u * 3u);
    // Index 3 * 500 is the red channel of pixel 500 in the first row. The margin of 1 allows for
    // truncation, where 59.99 becomes 59.
    EXPECT_NEAR(out->pixels[3 * 500], 60, 1);
}

TEST_F(CpuDeviceTest, ConcurrentResizesShareTheQueue) {
    const Rgb8Image src = noisy(200, 150, 3);
    auto expected = opencl_resize_rgb8(src, 64, 48, ResizeFilter::Triangle);
    ASSERT_TRUE(expected.ok());
    std::vector<std::thread> threads;
    // Integers and not bools: std::vector<bool> packs its elements into shared words, and threads
    // writing neighbouring ones would race. Here each thread writes only its own element.
    std::vector<int> same(6, 0);
    for (int t = 0; t < 6; ++t) {
        // The index is captured by value because the loop changes it while the threads are
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                auto r = opencl_resize_rgb8(src, 64, 48, ResizeFilter::Triangle);
                same[t] += r.ok() && *r == *expected;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int n : same) EXPECT_EQ(n, 5);
}

}  // namespace
}  // namespace tavo::image
