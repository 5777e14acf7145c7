/*
 * Checks that one decode of a photo can serve each later step that wants it the same size or
 * smaller. Small pixel patterns go into a PassDecode with a claimed photo size, decode scale and
 * orientation, and what it hands out is compared with a plain box halving followed by a turn.
 * Since pixels are derived on demand and shared, many checks compare addresses as well as bytes.
 * The later tests cover lifetimes: what a kept or released decode still holds, when buffers are
 * freed or reused, and threads asking at once. Real JPEGs are decoded only where rows or buffers
 * matter.
 */
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/scan/asset/learn_to_rank.hpp"
#include "engine/scan/asset/ml_passes.hpp"
#include "engine/scan/asset/sharpness.hpp"
#include "engine/scan/asset/subject_scene_pass.hpp"
#include "image/box_halve.hpp"
#include "image/rotation.hpp"
#include "image/tests/fixtures.hpp"
#include "ml/semantic_models.hpp"

namespace tavo::engine::scan::asset::pass_decode_test {
namespace {

using image::Rgb8Image;

TEST(PassDecode, EveryCoarserTargetIsServedFromTheOneDecodeAndNoFinerOne) {
    struct Case {
        const char* name;
        jaypeg::Dimensions stored;
        // A scale of n stands for 1/n of the stored size, so a larger number means fewer pixels.
        std::uint32_t scale;  // of the decode
        std::uint32_t target;
        int halvings;  // -1: not served
    };
    // The halvings are the doublings from the decode's scale to the scale the target needs: a 1/2
    // decode whose target needs 1/4 takes one, and a full-size decode whose target needs 1/4 takes
    // two.
    const std::vector<Case> cases = {
        {"24 MP, faces and ranking both at 1/4", {6000, 4000}, 4, kLearnToRankDecodeTarget, 0},
        {"24 MP, the embedding at 1/8", {6000, 4000}, 4, ml::semantic::kEmbeddingSide, 1},
        {"24 MP, foreground's 1/2, ranking at 1/4", {6000, 4000}, 2, kLearnToRankDecodeTarget, 1},
        {"24 MP portrait, foreground's 1/2, tags at 1/4",
         {4000, 6000},
         2,
         ml::semantic::kTaggingSide,
         1},
        {"12 MP, the luma's full size, embedding at 1/4",
         {4000, 3000},
         1,
         ml::semantic::kEmbeddingSide,
         2},
        {"a preview, whole for every step", {1620, 1080}, 1, kLearnToRankDecodeTarget, 1},
        {"a small photo, whole for every step", {320, 213}, 1, kLearnToRankDecodeTarget, 0},
        {"the foreground's 1/2 from a 1/4 decode", {6000, 4000}, 4, kForegroundDecodeTarget, -1},
    };
    // The claimed photo size and scale choose the halvings, so the pixels themselves can be tiny.
    // The odd sides cover rounding up: 13 x 9 halves to 7 x 5, then to 4 x 3.
    const Rgb8Image decoded = image::testing::indexed(13, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PassDecode decode(decoded, c.stored, c.scale, 1);
        const Rgb8Image* served = decode.at_target(c.target);
        // A decode is never enlarged: a target finer than its pixels gets null, which a caller has
        // to check before reading.
        if (c.halvings < 0) {
            EXPECT_EQ(served, nullptr);
            continue;
        }
        ASSERT_NE(served, nullptr);
        Rgb8Image want = decoded;
        for (int i = 0; i < c.halvings; ++i) want = image::halve_box(want);
        EXPECT_EQ(served->width, want.width);
        EXPECT_EQ(served->height, want.height);
        EXPECT_EQ(served->pixels, want.pixels);
        // Made once: asking again gives the same pixels, and an upright photo's are the
        // stored ones themselves.
        EXPECT_EQ(decode.at_target(c.target), served);
        // The shift turns halvings back into a scale: 4 << 1 is 1/8, 1 << 2 is 1/4. The addresses
        // match only because this decode has orientation 1; a turned photo needs a second buffer.
        EXPECT_EQ(decode.stored_at(c.scale << c.halvings).get(), served);
    }
}

TEST(PassDecode, AnUprightImageIsTheStoredOneOfItsScaleTurned) {
    const Rgb8Image decoded = image::testing::indexed(11, 6);
    for (const int orientation : {3, 6, 8}) {
        SCOPED_TRACE(orientation);
        const PassDecode decode(decoded, {4400, 2400}, 4, orientation);
        const Rgb8Image* upright = decode.upright_at(8);
        ASSERT_NE(upright, nullptr);
        // Halving comes before turning, and the order shows in the bytes: of 11 columns the last
        // is halved alone, so after a half turn a different column would be the lone one.
        EXPECT_EQ(upright->pixels,
                  image::correct_rotation(image::halve_box(decoded), orientation).pixels);
        // The stored pixels are not turned.
        EXPECT_EQ(decode.stored_at(4)->pixels, decoded.pixels);
    }
}

// The first argument of kept_for lists the targets to keep, the second says whether full-size
// stored pixels stay too. Equal addresses show that the kept decode shares the buffers instead of
// copying them.
TEST(PassDecode, AKeptDecodeHoldsOnlyWhatTheNextPassReadsAndSharesIt) {
    const Rgb8Image decoded = image::testing::indexed(16, 12);
    const std::uint32_t ranking[] = {kLearnToRankDecodeTarget};

    const PassDecode whole(decoded, {1620, 1080}, 1, 6);
    // Nobody has asked the first decode for the ranking pixels yet, and still both decodes hand
    // out the same ones below.
    const auto both = whole.kept_for(ranking, true);
    EXPECT_EQ(both->scale(), 1u);
    EXPECT_EQ(both->stored_at(1), whole.stored_at(1));
    EXPECT_EQ(both->at_target(kLearnToRankDecodeTarget), whole.at_target(kLearnToRankDecodeTarget));

    const auto ranking_only = whole.kept_for(ranking, false);
    // Scale 0 marks a decode that kept no decoded pixels of its own. It serves what it was given
    // and derives nothing more, not even 1/4 from the 1/2 ranking pixels it holds.
    EXPECT_EQ(ranking_only->scale(), 0u);
    EXPECT_EQ(ranking_only->at_target(kLearnToRankDecodeTarget),
              whole.at_target(kLearnToRankDecodeTarget));
    EXPECT_EQ(ranking_only->stored_at(1), nullptr);
    EXPECT_EQ(ranking_only->at_target(kSceneIdentitySide), nullptr);  // 1/4, never made

    // A decode below full size has no full-size pixels to keep.
    const PassDecode half(decoded, {6000, 4000}, 2, 1);
    // The result is a decode object even when nothing could be kept, so a non-null pointer does
    // not mean that there are pixels in it.
    const auto none = half.kept_for({}, true);
    EXPECT_EQ(none->stored_at(1), nullptr);
    EXPECT_EQ(none->at_target(kLearnToRankDecodeTarget), nullptr);
}

TEST(PassDecode, LettingGoOfTheFinerPixelsKeepsTheCoarserAndTheirDerivedOnes) {
    const Rgb8Image decoded = image::testing::indexed(16, 12);
    for (const int orientation : {1, 6}) {
        SCOPED_TRACE(orientation);
        const PassDecode decode(decoded, {6000, 4000}, 2, orientation);
        // The decode owns what this points to, and the release below frees it, so the pointer may
        // be used only before that call.
        const Rgb8Image* finer = decode.upright_at(2);
        ASSERT_NE(finer, nullptr);
        const Rgb8Image* quarter = decode.upright_at(4);
        ASSERT_NE(quarter, nullptr);
        // A copy, so that the check after the release covers the bytes as well as the address.
        const Rgb8Image quarter_pixels = *quarter;
        // A weak pointer, because a shared one would itself keep the half-size pixels alive and
        // the expiry check would fail.
        std::weak_ptr<const Rgb8Image> stored_half = decode.stored_at(2);

        decode.release_finer_than(4);
        // The half-size pixels are gone, stored and upright, and never made again.
        EXPECT_TRUE(stored_half.expired());
        EXPECT_EQ(decode.stored_at(2), nullptr);
        EXPECT_EQ(decode.upright_at(2), nullptr);
        EXPECT_EQ(decode.stored_at(1), nullptr);
        // The quarter-size ones stay where they were; the coarser ones derive from them.
        EXPECT_EQ(decode.upright_at(4), quarter);
        EXPECT_EQ(quarter->pixels, quarter_pixels.pixels);
        // First asked for after the release, so it can only come from the quarter-size pixels: 16
        // x 12 became 8 x 6, which now becomes 4 x 3.
        const Rgb8Image* eighth = decode.upright_at(8);
        ASSERT_NE(eighth, nullptr);
        EXPECT_EQ(eighth->pixels,
                  image::correct_rotation(image::halve_box(image::halve_box(decoded)), orientation)
                      .pixels);
        EXPECT_EQ(decode.at_target(ml::semantic::kEmbeddingSide), eighth);
        EXPECT_EQ(decode.at_target(kLearnToRankDecodeTarget), quarter);
    }

    // Made only now, the quarter-size pixels come from the finer ones before those go.
    const PassDecode fresh(decoded, {6000, 4000}, 2, 1);
    fresh.release_finer_than(4);
    ASSERT_NE(fresh.stored_at(4), nullptr);
    EXPECT_EQ(fresh.stored_at(4)->pixels, image::halve_box(decoded).pixels);
    EXPECT_EQ(fresh.stored_at(2), nullptr);
}

// Unlike kept_for, kept_upright takes no targets: it passes on the upright images already made and
// makes none, so whatever the next step needs must be asked for before the call.
TEST(PassDecode, AnUprightOnlyDecodeSharesWhatWasMadeAndNoStoredPixels) {
    const Rgb8Image decoded = image::testing::indexed(16, 12);
    const PassDecode decode(decoded, {6000, 4000}, 2, 6);
    const Rgb8Image* ranking = decode.at_target(kLearnToRankDecodeTarget);
    ASSERT_NE(ranking, nullptr);
    std::weak_ptr<const Rgb8Image> stored_half = decode.stored_at(2);

    auto kept = decode.kept_upright();
    EXPECT_EQ(kept->scale(), 0u);
    EXPECT_EQ(kept->at_target(kLearnToRankDecodeTarget), ranking);
    EXPECT_EQ(kept->stored_at(2), nullptr);
    EXPECT_EQ(kept->upright_at(2), nullptr);  // never made before
    EXPECT_EQ(kept->at_target(kSceneIdentitySide), nullptr);
    // Without the first decode the kept one holds the stored pixels no more.
    std::shared_ptr<const PassDecode> owner(new PassDecode(decoded, {6000, 4000}, 2, 1));
    stored_half = owner->stored_at(2);
    (void)owner->upright_at(8);
    auto upright = owner->kept_upright();
    // Drops the last owner of the first decode. The half-size pixels can expire only if the kept
    // decode has no hold on them or on that decode.
    owner.reset();
    EXPECT_TRUE(stored_half.expired());
    ASSERT_NE(upright->upright_at(8), nullptr);
    EXPECT_EQ(upright->upright_at(8)->pixels, image::halve_box(image::halve_box(decoded)).pixels);
}

TEST(PassDecode, ADecodesBuffersServeTheNextPhotoOnceTheLastStepLetsGo) {
    const auto jpeg = image::testing::jpeg_of(image::testing::indexed(96, 64));
    const jaypeg::Dimensions size{96, 64};
    // Outlives the buffer it points into, so it is only compared as an address and never read
    // through.
    const std::uint8_t* first = nullptr;
    std::vector<std::uint8_t> pixels;
    {
        auto decode = PassDecode::decode(jpeg, size, 1, 1);
        ASSERT_TRUE(decode.ok()) << decode.error().chain();
        first = (*decode)->stored_at(1)->pixels.data();
        // Copied out while the decode lives, to show later that the reused buffer was filled with
        // the right pixels again.
        pixels = (*decode)->stored_at(1)->pixels;
        EXPECT_EQ((*decode)->stored_at(1)->width, 96u);
    }
    auto next = PassDecode::decode(jpeg, size, 1, 1);
    ASSERT_TRUE(next.ok());
    // The first decode ended with its block and gave its buffer back. While it was still held, the
    // second decode could not have had the same address.
    EXPECT_EQ((*next)->stored_at(1)->pixels.data(), first);
    EXPECT_EQ((*next)->stored_at(1)->pixels, pixels);

    const std::vector<std::uint8_t> broken = {0xff, 0xd8, 0x00};
    EXPECT_FALSE(PassDecode::decode(broken, size, 1, 1).ok());
}

// A photo with shading and grain, as a camera's JPEG.
std::vector<std::uint8_t> grainy_jpeg(std::uint32_t w, std::uint32_t h) {
    // Seeded from the size, so the same size gives the same picture on every run.
    std::mt19937 rng(w * 31 + h);
    Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 3;
            // The sums fit a byte without wrapping: shading reaches at most 199 and grain 47, 246
            // together. Green reaches 120 + 31 = 151.
            p[0] = static_cast<std::uint8_t>(x * 200 / w + rng() % 48);
            p[1] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 120 + rng() % 32);
            p[2] = static_cast<std::uint8_t>(y * 200 / h + rng() % 48);
        }
    }
    return image::testing::jpeg_of(std::move(img));
}

// The sharpness luma and the coarser pixels made from the decode's rows as they come are the
// bytes the whole decode gives them, stored and turned upright in every orientation: odd and
// even sizes (an odd last row halved alone), lumas kept whole and lumas shrunk to the
// sharpness side, at full size and at the half and quarter scales a large photo's pass
// decodes at.
TEST(PassDecode, WhatTheDecodeMakesFromItsRowsIsWhatTheWholeDecodeGives) {
    struct Case {
        jaypeg::Dimensions stored;
        std::uint32_t scale;
    };
    for (const Case c :
         {Case{{3001, 2001}, 2}, Case{{1207, 803}, 1}, Case{{999, 1333}, 4}, Case{{17, 9}, 1},
          Case{{35, 13}, 4}, Case{{4501, 1203}, 2}, Case{{1029, 2063}, 1}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.stored.width << "x" << c.stored.height << " at 1/" << c.scale);
        const auto jpeg = grainy_jpeg(c.stored.width, c.stored.height);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(::testing::Message() << "orientation " << orientation);
            auto whole = PassDecode::decode(jpeg, c.stored, c.scale, orientation);
            ASSERT_TRUE(whole.ok()) << whole.error().chain();
            // Asks for the luma and the half-size pixels while the rows are decoded; the decode
            // above gets no such request and halves only when asked.
            auto rows = PassDecode::decode(jpeg, c.stored, c.scale, orientation,
                                           {.luma = true, .halved = true});
            ASSERT_TRUE(rows.ok()) << rows.error().chain();
            const auto own = (*whole)->stored_at(c.scale);
            ASSERT_NE(own, nullptr);
            EXPECT_EQ((*rows)->stored_at(c.scale)->pixels, own->pixels);
            if (c.scale < 8) {
                const auto halved = (*rows)->stored_at(c.scale * 2);
                ASSERT_NE(halved, nullptr);
                EXPECT_EQ(halved->pixels, image::halve_box(*own).pixels);
                // An odd side rounds up: 1207 columns give 604, the last made from a single
                // column.
                EXPECT_EQ(halved->width, (own->width + 1) / 2);
                ASSERT_NE((*rows)->upright_at(c.scale * 2), nullptr);
                EXPECT_EQ((*rows)->upright_at(c.scale * 2)->pixels,
                          (*whole)->upright_at(c.scale * 2)->pixels);
            }
            std::vector<std::uint8_t> want;
            // The luma follows the stored pixels, not the upright ones: the expected one is built
            // from unturned pixels in each orientation.
            image::rgb_to_luma(*own, want);
            auto shrunk = sharpness_luma_from_luma(want, own->width, own->height);
            ASSERT_TRUE(shrunk.ok());
            const auto luma = (*rows)->take_luma();
            ASSERT_TRUE(luma.has_value());
            EXPECT_EQ(luma->pixels, shrunk->pixels);
            EXPECT_EQ(luma->width, shrunk->width);
            EXPECT_EQ(luma->height, shrunk->height);
            // Taking the luma hands it over, so a second call finds none; a decode that was not
            // asked for one has none to give.
            EXPECT_FALSE((*rows)->take_luma().has_value());
            EXPECT_FALSE((*whole)->take_luma().has_value());
            // The stored pixels do not depend on the orientation, so checking this once for each
            // photo is enough.
            if (orientation == 1) {
                // The sharpness luma from the whole luma is the one from the decoded pixels.
                auto from_luma = sharpness_luma_from_luma(want, own->width, own->height);
                auto from_rgb = sharpness_luma_from_rgb(*own);
                ASSERT_TRUE(from_luma.ok());
                ASSERT_TRUE(from_rgb.ok());
                EXPECT_EQ(from_luma->pixels, from_rgb->pixels);
                EXPECT_EQ(from_luma->width, from_rgb->width);
                EXPECT_EQ(from_luma->height, from_rgb->height);
            }
        }
    }
}

TEST(PassDecode, ThreadsAskingAtOnceShareOneDerivedImage) {
    const PassDecode decode(image::testing::indexed(64, 48), {6000, 4000}, 2, 6);
    // Sized before the threads start: each writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<const Rgb8Image*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] { seen[i] = decode.at_target(ml::semantic::kEmbeddingSide); });
    }
    // Joining comes before the results are read, as it makes the threads' writes visible here.
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (const Rgb8Image* s : seen) EXPECT_EQ(s, seen[0]);
    // The target needs 1/8 and the decode is at 1/2, so 64 x 48 is halved twice to 16 x 12, and
    // the quarter turn swaps the sides.
    EXPECT_EQ(seen[0]->width, 12u);  // 48 / 4, turned
    EXPECT_EQ(seen[0]->height, 16u);
}

}  // namespace
}  // namespace tavo::engine::scan::asset::pass_decode_test
