// Edit models: their inputs' scalars, decoding of the colour heads and of the black-and-
// white regressions, and whole runs on tiny generated networks.

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "image/util.hpp"
#include "ml/edit/bw.hpp"
#include "ml/edit/colour.hpp"
#include "ml/model_io.hpp"
#include "ml/ort_env.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml {
namespace {

using image::Rgb8Image;

Ort::Session session(const std::string& name) {
    auto bytes =
        xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/" + name + ".onnx");
    auto s = new_session_from_bytes(name, bytes);
    // The helper returns a value, so it reports failure by throwing, which the test framework
    // turns into a failed test with the whole error chain.
    if (!s.ok()) throw std::runtime_error(s.error().chain());
    // An Ort::Session can be moved but not copied.
    return std::move(*s);
}

std::vector<std::uint8_t> flat_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    // Every byte has the value v, so the photo is an even grey. JPEG is lossy, so a test that
    // reads pixels back has to allow a small difference.
    return *image::encode_jpeg(
        Rgb8Image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, v)}, 95);
}

float scalar(const EditModelInput& in, const char* name) {
    const Tensor* t = in.find(name);
    // A missing input gives NaN, which equals nothing, so the caller's EXPECT_EQ fails instead of
    // the test reading through a null pointer.
    return t == nullptr ? NAN : t->data.at(0);
}

TEST(EditModelInputTest, ScalarsAreExactAtTheEndsOfTheirRanges) {
    const auto jpeg = flat_jpeg(32, 32, 90);
    // The values are picked where the scaling has a round result: an ev of 22 gives 1, the year
    // 2030 gives 0.5 and this capture time is the zero point.
    auto in = ColourEditModelV1().prepare_input(jpeg, {2030, 1'262'257'200, 1, 22.0f});
    ASSERT_TRUE(in.ok()) << in.error().chain();
    EXPECT_EQ(scalar(*in, "ev"), 1.0f);
    EXPECT_EQ(scalar(*in, "year"), 0.5f);
    EXPECT_EQ(scalar(*in, "capture_time"), 0.0f);
    EXPECT_EQ(scalar(*in, "white_balance_mode"), 1.0f);
    auto thirteen = ColourEditModelV3().prepare_input(jpeg, {2030, 0, 1, 13.0f});
    ASSERT_TRUE(thirteen.ok());
    // Compared with no tolerance. Writing the scaling in another form that is equal on paper can
    // change the last bit and fail here.
    EXPECT_EQ(scalar(*thirteen, "ev"), 0.71401334f);
}

TEST(EditModelInputTest, BlackAndWhiteInputIsTheSqueezedPhotoTwice) {
    auto in = BwEditModel({}).prepare_input(flat_jpeg(1200, 800, 128), {});
    ASSERT_TRUE(in.ok()) << in.error().chain();
    EXPECT_EQ(in->kind, EditModelKind::BwEditModel);
    // The indexing below needs both tensors, so the test stops if the count is wrong.
    ASSERT_EQ(in->tensors.size(), 2u);
    EXPECT_EQ(in->tensors[0].name, "image");
    EXPECT_EQ(in->tensors[1].name, "plain_image");
    for (const auto& t : in->tensors) {
        // One photo, three colour planes, 384 by 384. The 3:2 photo fills the square completely,
        // so its proportions are not kept.
        EXPECT_EQ(t.tensor.shape, (std::vector<std::int64_t>{1, 3, 384, 384}));
    }
    EXPECT_EQ(in->source.width, 384u);
    EXPECT_EQ(in->source.height, 384u);
    const std::size_t plane = 384 * 384;
    for (std::size_t c = 0; c < 3; ++c) {
        // The planes lie one after another, so c * plane + 1000 is the same pixel, row 2 and
        // column 232, in each channel. The tolerance of two levels covers the loss in JPEG coding.
        const float plain = in->tensors[1].tensor.data[c * plane + 1000];
        EXPECT_NEAR(plain, 128.0f / 255.0f, 2.0f / 255.0f);
        // The expected value is worked out from the plain tensor and not from 128, so the JPEG
        // loss drops out and the check is on the mean and deviation of each channel alone.
        EXPECT_FLOAT_EQ(in->tensors[0].tensor.data[c * plane + 1000],
                        (plain - kImagenetMean[c]) / kImagenetStd[c]);
    }
    // Three bytes are no picture, and this must come back as an error result.
    EXPECT_FALSE(BwEditModel({}).prepare_input({1, 2, 3}, {}).ok());
}

TEST(ColourDecodeTest, MaxValuesKeepsEarlierIndexAmongEquals) {
    struct Case {
        std::vector<float> v;
        std::size_t first, second;
    };
    // The second index may lie before the first, as in {0, 2}. In {5, 1, 4, 4, 6} the 6 arrives
    // last and displaces the 5, which must then become second, ahead of both 4s.
    const std::vector<Case> cases = {
        {{1, 1}, 0, 1},       {{0, 2}, 1, 0},          {{3, 1, 3, 2}, 0, 2},
        {{1, 2, 5, 5}, 2, 3}, {{5, 1, 4, 4, 6}, 4, 0}, {{0, 0, 0, 0}, 0, 1},
    };
    for (const auto& c : cases) {
        auto t = max_values(c.v);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t->first_index, c.first);
        EXPECT_EQ(t->second_index, c.second);
    }
    // With one value there is no second place, so this is an error and not an index out of range.
    EXPECT_EQ(max_values(std::vector<float>{1}).error().message(),
              "max_values not implemented for < 2 values");
}

TEST(ColourDecodeTest, AdjacentCloseBinsAreAveraged) {
    // The steps change at bin 20: bins 0 to 20 run from 2000 to 7000 by 250, bins 21 to 30 from
    // 7500 to 12000 by 500. The cases below use bins 20 and 21, so a wrong step size would show.
    std::vector<std::int64_t> temps(31);
    for (std::size_t i = 0; i < 21; ++i) temps[i] = 2000 + 250 * static_cast<std::int64_t>(i);
    for (std::size_t i = 0; i < 10; ++i) temps[21 + i] = 7500 + 500 * static_cast<std::int64_t>(i);
    auto head = [](std::size_t n, std::vector<std::pair<std::size_t, float>> set) {
        std::vector<float> p(n, 0.0f);
        for (auto [i, v] : set) p[i] = v;
        return p;
    };
    // The top two bins are neighbours and 0.05 apart, so the result is (7000 + 7500) / 2 = 7250.
    // In the next case they are 0.3 apart and the top bin wins alone.
    EXPECT_EQ(decode_bins(head(31, {{20, 0.45f}, {21, 0.40f}}), temps), 7250);
    EXPECT_EQ(decode_bins(head(31, {{20, 0.60f}, {21, 0.30f}}), temps), 7000);
    // Exactly 0.1 apart in float still averages.
    EXPECT_EQ(decode_bins(head(31, {{20, 0.2f}, {21, 0.1f}}), temps), 7250);

    const std::vector<std::int64_t> tints = {-150, -120, -90, -60, -50, -40, -35, -30, -25,
                                             -20,  -15,  -10, -5,  0,   5,   10,  15,  20,
                                             25,   30,   35,  40,  50,  60,  90,  120, 150};
    // Bins 12 and 13 are -5 and 0. Their average, -2.5, is cut toward zero to -2 and not rounded
    // down to -3.
    EXPECT_EQ(decode_bins(head(27, {{12, 0.4f}, {13, 0.35f}}), tints), -2);

    const std::vector<float> ev = {-5.0f, -3.0f, -2.0f, -1.5f, -1.0f, -0.5f, -0.3f,
                                   -0.1f, 0.1f,  0.3f,  0.5f,  0.7f,  0.9f,  1.4f,
                                   1.9f,  2.4f,  2.9f,  3.9f,  4.9f};
    EXPECT_EQ(decode_bins(head(19, {{7, 0.4f}, {8, 0.35f}}), ev), 0.0f);
    // The two values are just 0.01 apart, but bins 7 and 9 are not neighbours, so the top bin's
    // -0.1 stands. Bins 7 and 8 above average to 0.
    EXPECT_EQ(decode_bins(head(19, {{7, 0.4f}, {9, 0.39f}}), ev), -0.1f);
}

TEST(ColourDecodeTest, EqualLogitsAverageTheFirstTwoBins) {
    EditModelOutputs outs;
    // Each slot has its own number of bins: slot 3 is exposure with 19, slot 4 tint with 27, slot
    // 6 temperature with 31, and the five sliders have 15 each.
    const std::array<std::size_t, 8> sizes = {15, 15, 15, 19, 27, 15, 31, 15};
    for (std::size_t i = 0; i < 8; ++i) outs.slots[i].assign(sizes[i], 3.0f);
    const auto d = decode_colour_output(outs);
    // With equal logits bins 0 and 1 come out on top, being the earliest, and are averaged: (2000
    // + 2250) / 2 = 2125, (-150 - 120) / 2 = -135 and (-5 - 3) / 2 = -4.
    EXPECT_EQ(d, (EditInferenceOutput{2125, -135, -4.0f, -90, -90, -90, -90, -90}));
    // ordered_json keeps the order of insertion, so the text below fixes the order of the fields
    // as well as their names.
    nlohmann::ordered_json j = d;
    EXPECT_EQ(j.dump(), R"({"color_temp":2125,"tint":-135,"exposure":-4.0,"contrast":-90,)"
                        R"("highlights":-90,"shadows":-90,"whites":-90,"blacks":-90})");
}

// The generated colour networks put each head's top logit at a known bin.
const EditInferenceOutput kColourTops{7000, 150, 0.1f, -40, 0, 40, 100, -100};

TEST(ColourRunTest, EveryVersionFeedsItsInputsAndDecodesItsHeads) {
    const auto jpeg = flat_jpeg(200, 150, 60);
    const ColourFeatures f{2024, 1'700'000'000, 0, 10.0f};
    const std::vector<std::pair<std::shared_ptr<EditInferenceModel>, std::string>> versions = {
        {std::make_shared<ColourEditModelV1>(), "colour_v1"},
        {std::make_shared<ColourEditModelV2>(), "colour_v2"},
        {std::make_shared<ColourEditModelV3>(), "colour_v3"},
    };
    for (const auto& [model, file] : versions) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(model->is_colour());
        // The colour models run on the first session; the two optional ones are for the
        // black-and-white model.
        EditSessionSet set{session(file), std::nullopt, std::nullopt};
        auto input = model->prepare_input(jpeg, f);
        ASSERT_TRUE(input.ok()) << input.error().chain();
        // Input and outputs are moved from step to step, so neither can be used again after its
        // call.
        auto outs = model->run(set, std::move(*input));
        ASSERT_TRUE(outs.ok()) << outs.error().chain();
        auto decoded = model->decode_output(std::move(*outs));
        ASSERT_TRUE(decoded.ok());
        // The networks take different inputs but have their top logits at the same bins, so one
        // expected result serves all three versions.
        EXPECT_EQ(*decoded, kColourTops);
    }
}

TEST(ColourRunTest, BadVariantsAndBadHeadsFail) {
    const auto jpeg = flat_jpeg(64, 64, 60);
    const ColourEditModelV3 v3;
    {
        EditSessionSet set{session("colour_v3"), std::nullopt, std::nullopt};
        auto v2_input = ColourEditModelV2().prepare_input(jpeg, {});
        ASSERT_TRUE(v2_input.ok());
        // The session fits V3 but the input was prepared by V2. The kind of input is checked by
        // the model, so the mix-up is named instead of surfacing as an error about tensors.
        auto r = v3.run(set, std::move(*v2_input));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Invalid input type for ColourEditModelV3");
    }
    {
        // A tensor whose values do not fill its declared shape never reaches the runtime.
        EditSessionSet set{session("colour_v3"), std::nullopt, std::nullopt};
        auto input = v3.prepare_input(jpeg, {});
        ASSERT_TRUE(input.ok());
        // One value is dropped from a tensor whose shape calls for 96, which leaves 95. The
        // message counts tensors from zero, so this is tensor 1.
        input->tensors[1].tensor.data.pop_back();
        auto r = v3.run(set, std::move(*input));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "tensor 1 has 95 values for a shape of 96");
    }
    struct Case {
        const char* model;
        bool ok;
    };
    // A head of the wrong length or a missing head fails in run, before anything is decoded. A
    // ninth head is tolerated, and the first eight still decode to the same values.
    for (const Case c : {Case{"colour_short_temperature", false}, Case{"colour_seven_heads", false},
                         Case{"colour_nine_heads", true}}) {
        SCOPED_TRACE(c.model);
        EditSessionSet set{session(c.model), std::nullopt, std::nullopt};
        auto input = v3.prepare_input(jpeg, {});
        ASSERT_TRUE(input.ok());
        auto r = v3.run(set, std::move(*input));
        EXPECT_EQ(r.ok(), c.ok);
        if (r.ok()) {
            EXPECT_EQ(*v3.decode_output(std::move(*r)), kColourTops);
        }
    }
}

EditModelOutputs bw_slots(float tint, float temp, float exposure, float slider) {
    EditModelOutputs o;
    // All slots get the slider value first and three are then replaced, so this loop has to come
    // before the assignments below.
    for (auto& s : o.slots) s = {slider};
    o.slots[4] = {tint};
    o.slots[6] = {temp};
    o.slots[3] = {exposure};
    return o;
}

TEST(BwDecodeTest, RegressionsAndShiftTable) {
    // The entry holds a tint range, a temperature range and the amounts to take off each. A raw
    // 0.55 is 2000 + 0.55 * 10000 = 7500; inside both ranges, tint 0 becomes -5 and 7500 becomes
    // 7200.
    const ShiftEntry entry{{-10, 10}, {7000, 8000}, 5, 300};
    struct Case {
        std::vector<ShiftEntry> table;
        EditModelOutputs slots;
        std::int64_t tint, temp;
        float exposure;
        std::int64_t slider;
    };
    // With two matching entries the first alone is applied; the second would have led on to -6 and
    // 7199. Tint is scaled by 150, exposure by 5 and rounded to two decimals (0.1234 * 5 = 0.617,
    // so 0.62), sliders by 100. A slider of 1.2 gives 120, as there is no clamp at 100, and halves
    // round away from zero, so 0.005 gives 1 and -0.005 gives -1.
    const std::vector<Case> cases = {
        {{}, bw_slots(0, 0.55f, 0, 0), 0, 7500, 0.0f, 0},
        {{entry}, bw_slots(0, 0.55f, 0, 0), -5, 7200, 0.0f, 0},
        {{entry}, bw_slots(0, 0.5f, 0, 0), 0, 7000, 0.0f, 0},   // low bound is exclusive
        {{entry}, bw_slots(0, 0.6f, 0, 0), -5, 7700, 0.0f, 0},  // high bound is inclusive
        {{entry, ShiftEntry{{-10, 10}, {7000, 8000}, 1, 1}},
         bw_slots(0, 0.55f, 0, 0),
         -5,
         7200,
         0.0f,
         0},
        {{}, bw_slots(-1, 0, 0.1234f, -1), -150, 2000, 0.62f, -100},
        {{}, bw_slots(1, 1, -1, 1), 150, 12000, -5.0f, 100},
        {{}, bw_slots(0, 0.55f, 0, 1.2f), 0, 7500, 0.0f, 120},
        {{}, bw_slots(0, 0.55f, 0, 0.005f), 0, 7500, 0.0f, 1},
        {{}, bw_slots(0, 0.55f, 0, -0.005f), 0, 7500, 0.0f, -1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        auto d = BwEditModel(c.table).decode_output(c.slots);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->tint, c.tint);
        EXPECT_EQ(d->color_temp, c.temp);
        EXPECT_FLOAT_EQ(d->exposure, c.exposure);
        // bw_slots gives the five sliders one raw value, so they must all decode to the same
        // number.
        for (auto v : {d->contrast, d->highlights, d->shadows, d->whites, d->blacks}) {
            EXPECT_EQ(v, c.slider);
        }
    }
}

TEST(BwRunTest, ThreeNetworksFillTheirSlots) {
    const BwEditModel model({});
    EXPECT_FALSE(model.is_colour());
    // The order is main network, white balance, exposure.
    EditSessionSet set{session("bw_main"), session("bw_white_balance"), session("bw_exposure")};
    auto input = model.prepare_input(flat_jpeg(400, 300, 128), {});
    ASSERT_TRUE(input.ok());
    // Read before the input is moved into run. The photo is an even grey, so its first value also
    // serves as the mean.
    const float plain_mean = input->tensors[1].tensor.data[0];
    auto outs = model.run(set, std::move(*input));
    ASSERT_TRUE(outs.ok()) << outs.error().chain();
    // The tint slot returns the mean of the picture the network was fed. It matches the plain
    // values, which shows that this network gets plain_image and not the normalised tensor.
    EXPECT_NEAR(outs->slots[4][0], plain_mean, 1e-3);
    EXPECT_FLOAT_EQ(outs->slots[6][0], 0.55f);
    EXPECT_FLOAT_EQ(outs->slots[3][0], 0.1f);
    // Main network order: contrast, blacks, highlights, shadows, whites.
    EXPECT_FLOAT_EQ(outs->slots[2][0], 0.5f);
    // The main network's five outputs are not in slot order: they go to slots 2, 0, 7, 5 and 1. A
    // different value for each makes any swap visible.
    EXPECT_FLOAT_EQ(outs->slots[0][0], -0.5f);
    EXPECT_FLOAT_EQ(outs->slots[7][0], 0.2f);
    EXPECT_FLOAT_EQ(outs->slots[5][0], -0.2f);
    EXPECT_FLOAT_EQ(outs->slots[1][0], 1.0f);
    auto d = model.decode_output(std::move(*outs));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->contrast, 50);
    EXPECT_EQ(d->whites, 100);
    // 2000 + 0.55 * 10000 = 7500, with no shift since the table is empty; the exposure below is
    // 0.1 * 5 = 0.5.
    EXPECT_EQ(d->color_temp, 7500);
    EXPECT_FLOAT_EQ(d->exposure, 0.5f);
}

TEST(BwRunTest, MissingSessionsWrongVariantAndShortOutputsFail) {
    const BwEditModel model({});
    const auto jpeg = flat_jpeg(64, 64, 128);
    // run consumes its input, so each case prepares a new one.
    auto fresh = [&] { return *model.prepare_input(jpeg, {}); };
    struct Case {
        const char* name;
        // Sessions cannot be copied out of a table, so each case holds a function that loads its
        // own set when its turn comes.
        std::function<EditSessionSet()> set;
        std::function<EditModelInput()> input;
        std::string message;  // empty: any error
    };
    const std::vector<Case> cases = {
        {"no white balance",
         [] { return EditSessionSet{session("bw_main"), std::nullopt, session("bw_exposure")}; },
         fresh, "White balance model is required for BwEditModel"},
        {"no exposure",
         [] {
             return EditSessionSet{session("bw_main"), session("bw_white_balance"), std::nullopt};
         },
         fresh, "Exposure model is required for BwEditModel"},
        {"colour input",
         [] {
             return EditSessionSet{session("bw_main"), session("bw_white_balance"),
                                   session("bw_exposure")};
         },
         [&] { return *ColourEditModelV3().prepare_input(jpeg, {}); },
         "Invalid input type for BwEditModel"},
        {"four main outputs",
         [] {
             // The main network has to fill five sliders, so four outputs are one too few and must
             // be an error, not a slot left empty.
             return EditSessionSet{session("bw_main_short"), session("bw_white_balance"),
                                   session("bw_exposure")};
         },
         fresh, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = c.set();
        auto r = model.run(set, c.input());
        ASSERT_FALSE(r.ok());
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

}  // namespace
}  // namespace tavo::ml
