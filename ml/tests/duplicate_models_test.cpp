// Loading the duplicate-detection models on demand, and the BiRefNet foreground
// segmentation over its two programs.

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ml/birefnet.hpp"
#include "ml/duplicate_models.hpp"
#include "ml/tests/program_fixtures.hpp"

namespace tavo::ml {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using program::ExecuteResult;
using program::ProgramError;
using program::ProgramValue;
using program::ScalarType;
using program::ValueTag;
using testing::ModelRoots;
using testing::program_bytes;
using testing::program_files;

// Checks two layers with gtest: load_duplicate_detection_models filling the slots of a
// DuplicateDetectionModels from files on disk, and the BiRefNet steps that turn a photo into a
// foreground mask. The loading tests vary which files are present, broken or late, and read the
// outcome from the slots, the captured log and a count of opened programs. The segmentation tests
// follow the data: a photo becomes normalised colour planes, the backbone turns these into four
// feature maps, the decoder gets planes and maps, and its output is thresholded into bytes. They
// run either on fixture programs or on FakeModule, whose answers are lambdas, so that failures and
// overlapping runs can be staged.
constexpr std::size_t kMaskSize = std::size_t{1024} * 1024;

// Counts records, not occurrences: each record whose message contains the text adds one, however
// often the text appears in it.
std::size_t count_messages(const base::log::CaptureSink& sink, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : sink.records()) n += r.message.find(text) != std::string::npos;
    return n;
}

// ---------------------------------------------------------------- loading

void add_all(const ModelRoots& roots) {
    // The segmenter needs two files, filled here from fixtures with other names. Tests that want a
    // bad file call add_bytes again after this function, so a second add under the same name has
    // to replace the first.
    for (auto name : {"gaze", "body_detection", "pose_estimation"}) roots.add(name);
    roots.add_bytes("foreground_segmentation_backbone", program_bytes("birefnet_backbone"));
    roots.add_bytes("foreground_segmentation_decoder", program_bytes("birefnet_decoder"));
}

TEST(DuplicateModelsTest, AMissingFileEndsTheRunAndALaterRunBuildsTheRest) {
    ModelRoots roots;
    roots.add("gaze");
    testing::RecordingFactory opened;
    DuplicateDetectionModels models(roots.dirs(), opened.options());
    base::log::ScopedCapture logs(Level::Info);

    // Gaze is built before the run reaches the absent body_detection file, so its slot stays
    // filled although the call throws. The pointer is kept to show later that the same object
    // survives the second run.
    EXPECT_THROW(load_duplicate_detection_models(models), ModelMissing);
    OnnxModelSlot* gaze = models.gaze();
    ASSERT_NE(gaze, nullptr);
    EXPECT_EQ(models.body_detection(), nullptr);
    EXPECT_EQ(models.pose_estimation(), nullptr);
    EXPECT_EQ(models.foreground_segmenter(), nullptr);
    EXPECT_TRUE(logs->contains(Level::Info, "gaze model loaded mid-session"));

    add_all(roots);
    load_duplicate_detection_models(models);  // the lock of the failed run was released
    EXPECT_EQ(models.gaze(), gaze);           // not rebuilt
    EXPECT_NE(models.body_detection(), nullptr);
    EXPECT_NE(models.pose_estimation(), nullptr);
    EXPECT_NE(models.foreground_segmenter(), nullptr);
    EXPECT_EQ(count_messages(logs.sink(), "gaze model loaded mid-session"), 1u);
    EXPECT_TRUE(logs->contains(Level::Info, "body_detection model loaded mid-session"));
    EXPECT_TRUE(logs->contains(Level::Info, "pose_estimation model loaded mid-session"));
    EXPECT_TRUE(logs->contains(Level::Info, "foreground_segmenter model loaded mid-session"));
    // The counter covers only the segmenter's backbone and decoder; the three other models load
    // without raising it.
    EXPECT_EQ(*opened.calls, 2);  // the two programs, opened once each

    // A run with everything built builds nothing.
    logs->clear();
    // The Info count of zero is meaningful only because the log was cleared just before; the
    // messages of the earlier runs would count otherwise.
    load_duplicate_detection_models(models);
    EXPECT_EQ(logs->count(Level::Info), 0u);
    EXPECT_EQ(*opened.calls, 2);
}

TEST(DuplicateModelsTest, ABrokenModelIsLoggedLeftEmptyAndRetried) {
    ModelRoots roots;
    add_all(roots);
    // The file exists but holds eight bytes that do not parse as a model. Unlike a missing file,
    // which throws ModelMissing and ends the run, this is logged as an error and the run carries
    // on with the remaining models.
    roots.add_bytes("pose_estimation", {'n', 'o', 't', ' ', 'o', 'n', 'n', 'x'});
    DuplicateDetectionModels models(roots.dirs(), testing::RecordingFactory{}.options());
    base::log::ScopedCapture logs(Level::Info);

    load_duplicate_detection_models(models);
    EXPECT_EQ(models.pose_estimation(), nullptr);
    EXPECT_TRUE(logs->contains(Level::Error, "failed to load pose_estimation model: "));
    EXPECT_NE(models.foreground_segmenter(), nullptr);  // the others go on
    EXPECT_NE(models.gaze(), nullptr);

    // With a good file in place the next run fills the empty slot, so a failed load is not
    // remembered as final.
    roots.add("pose_estimation");
    load_duplicate_detection_models(models);
    EXPECT_NE(models.pose_estimation(), nullptr);
}

TEST(DuplicateModelsTest, BelowTheSystemFloorTheSegmenterIsSkippedSilently) {
    ModelRoots roots;
    add_all(roots);
    testing::RecordingFactory opened;
    DuplicateDetectionModels models(roots.dirs(), opened.options(/*os_floor_met=*/false));
    // Captured from Trace rather than Info, so that a skip message at a debug level would be
    // caught too.
    base::log::ScopedCapture logs(Level::Trace);
    load_duplicate_detection_models(models);
    EXPECT_NE(models.gaze(), nullptr);
    EXPECT_EQ(models.foreground_segmenter(), nullptr);
    // The floor is checked before any program is opened, hence zero calls although both files are
    // there.
    EXPECT_EQ(*opened.calls, 0);
    EXPECT_FALSE(logs->contains("foreground_segmenter"));
}

TEST(DuplicateModelsTest, ConcurrentRunsBuildEachModelOnce) {
    ModelRoots roots;
    add_all(roots);
    testing::RecordingFactory opened;
    DuplicateDetectionModels models(roots.dirs(), opened.options());
    base::log::ScopedCapture logs(Level::Info);
    std::vector<std::thread> threads;
    // All four threads share one models object. An exception leaving a thread function would
    // terminate the process, so every file has to be present before the threads start.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { load_duplicate_detection_models(models); });
    for (auto& t : threads) t.join();
    for (auto name : {"gaze", "body_detection", "pose_estimation", "foreground_segmenter"}) {
        // Exactly one message per model: zero would mean it was not built, two that a second run
        // built it again instead of finding the slot filled.
        EXPECT_EQ(count_messages(logs.sink(), fmt::format("{} model loaded mid-session", name)), 1u)
            << name;
    }
    EXPECT_EQ(*opened.calls, 2);
}

TEST(DuplicateModelsTest, AFailedSegmenterBuildLeavesNoProgramFile) {
    ModelRoots roots;
    for (auto name : {"gaze", "body_detection", "pose_estimation"}) roots.add(name);
    roots.add_bytes("foreground_segmentation_backbone", program_bytes("birefnet_backbone"));
    // Taken before anything is loaded, so the later checks compare against a baseline and do not
    // depend on the count starting at zero.
    const std::size_t before = program_files();
    DuplicateDetectionModels models(roots.dirs(), testing::RecordingFactory{}.options());
    // The decoder is missing: the backbone's file goes with the failed run.
    EXPECT_THROW(load_duplicate_detection_models(models), ModelMissing);
    EXPECT_EQ(program_files(), before);
    EXPECT_EQ(models.foreground_segmenter(), nullptr);
    // The pose model is there although the run threw, so the segmenter is attempted after it and
    // its failure does not undo earlier slots.
    EXPECT_NE(models.pose_estimation(), nullptr);

    roots.add_bytes("foreground_segmentation_decoder", program_bytes("birefnet_decoder"));
    load_duplicate_detection_models(models);
    ASSERT_NE(models.foreground_segmenter(), nullptr);
    EXPECT_EQ(program_files(), before + 2);  // held while the models live
}

// ---------------------------------------------------------------- segmentation

ProgramValue float_tensor(std::vector<std::int64_t> sizes, float value) {
    ProgramValue v{ValueTag::Tensor, ScalarType::Float, std::move(sizes), {}};
    // The count has to come from v, since sizes was moved into it on the line before. It is the
    // product of the sizes: {1, 7} gives 7 floats.
    v.floats.assign(v.element_count(), value);
    return v;
}

// A module whose forward answers what the test says; it may throw.
class FakeModule : public program::ProgramModule {
  public:
    using Forward = std::function<ExecuteResult(std::span<const program::FloatTensorArg>)>;
    // load_error is what each load call returns, and concurrent is what the module reports about
    // itself. The fake does no locking of its own, so a forward shared by overlapping runs must
    // guard its own state.
    FakeModule(ProgramError load_error, Forward forward, bool concurrent = false)
        : load_error_(load_error), forward_(std::move(forward)), concurrent_(concurrent) {}
    ProgramError load(program::Verification) override { return load_error_; }
    // The method name is ignored, so the same answer comes back whatever method is asked for.
    ExecuteResult execute(std::string_view, std::span<const program::FloatTensorArg> in) override {
        return forward_(in);
    }
    [[nodiscard]] bool concurrent_execution() const override { return concurrent_; }

  private:
    ProgramError load_error_;
    Forward forward_;
    bool concurrent_;
};

// An InPlaceProgram takes ownership of both a module and a program file, so even a fake gets a
// real temporary file. Failure is thrown because gtest's ASSERT macros only work in functions
// returning void.
std::unique_ptr<program::InPlaceProgram> hold(std::unique_ptr<program::ProgramModule> module) {
    auto file = program::ProgramTempFile::create();
    if (!file.ok()) throw std::runtime_error(file.error().chain());
    return std::make_unique<program::InPlaceProgram>(std::move(module), std::move(*file));
}

// Answers the four maps in the order of kFeatureShapes, filled with zeros. The shapes are full
// size, about 25 million floats or 100 MB per call, which matters when adding cases that loop over
// it.
ExecuteResult good_features(std::span<const program::FloatTensorArg>) {
    ExecuteResult r;
    for (const auto& shape : birefnet::kFeatureShapes) {
        r.outputs.push_back(float_tensor({shape.begin(), shape.end()}, 0.0f));
    }
    return r;
}

// load_error applies to the backbone alone; the decoder's load succeeds in every test built on
// this. Both programs get the same concurrent flag.
birefnet::BirefnetModels fake_models(FakeModule::Forward backbone, FakeModule::Forward decoder,
                                     ProgramError load_error = ProgramError::Ok,
                                     bool concurrent = false) {
    return birefnet::BirefnetModels(
        hold(std::make_unique<FakeModule>(load_error, std::move(backbone), concurrent)),
        hold(std::make_unique<FakeModule>(ProgramError::Ok, std::move(decoder), concurrent)));
}

image::Rgb8Image solid_photo(std::uint32_t w, std::uint32_t h, std::uint8_t r) {
    // Widening w first makes the product a size_t one, so it cannot wrap in 32 bits. Green and
    // blue stay 0, as the loop below steps three bytes at a time and touches only red.
    image::Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 0)};
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) img.pixels[i] = r;
    return img;
}

TEST(BirefnetTest, SegmentsWithTheRealProgramsFeedingFeaturesInDecoderOrder) {
    ModelRoots roots;
    add_all(roots);
    DuplicateDetectionModels models(roots.dirs(), testing::RecordingFactory{}.options());
    load_duplicate_detection_models(models);
    ASSERT_NE(models.foreground_segmenter(), nullptr);

    // Left half full red (normalised 2.25), right half black (-2.12): the test decoder
    // answers the red plane, pushed to 1000+ should a feature map be out of place.
    image::Rgb8Image photo = solid_photo(1024, 1024, 0);
    for (std::size_t y = 0; y < 1024; ++y) {
        for (std::size_t x = 0; x < 512; ++x) photo.pixels[(y * 1024 + x) * 3] = 255;
    }
    auto mask = birefnet::segment(*models.foreground_segmenter(), photo);
    ASSERT_TRUE(mask.ok()) << mask.error().chain();
    EXPECT_EQ(mask->width, 1024u);
    EXPECT_EQ(mask->height, 1024u);
    ASSERT_EQ(mask->mask.size(), kMaskSize);
    // First, middle and last row, each at both borders and on either side of the colour edge. The
    // photo already has the model's size, so the edge stays sharp: column 511 gives 2.25, at least
    // one half and so 1, while column 512 gives -2.12 and so 0.
    for (std::size_t y : {0u, 511u, 1023u}) {
        EXPECT_EQ(mask->mask[y * 1024 + 0], 1);
        EXPECT_EQ(mask->mask[y * 1024 + 511], 1);
        EXPECT_EQ(mask->mask[y * 1024 + 512], 0);
        EXPECT_EQ(mask->mask[y * 1024 + 1023], 0);
    }
}

TEST(BirefnetTest, ADecoderOutputOfTheWrongSizeIsAnError) {
    ModelRoots roots;
    add_all(roots);
    // Replaces the good decoder. Loading still succeeds, because the size mismatch only shows once
    // the decoder has answered.
    roots.add_bytes("foreground_segmentation_decoder", program_bytes("birefnet_decoder_512"));
    DuplicateDetectionModels models(roots.dirs(), testing::RecordingFactory{}.options());
    load_duplicate_detection_models(models);
    ASSERT_NE(models.foreground_segmenter(), nullptr);
    auto mask = birefnet::segment(*models.foreground_segmenter(), solid_photo(300, 200, 10));
    ASSERT_FALSE(mask.ok());
    EXPECT_EQ(mask.error().message(), "BiRefNet output 512×512 doesn't match expected 1024×1024");
}

TEST(BirefnetTest, InputIsResampledOnlyWhenNeededAndNormalisedIntoPlanes) {
    image::Rgb8Image exact = solid_photo(1024, 1024, 0);
    exact.pixels[0] = 255;                   // pixel (0, 0): red 255, green 0, blue 0
    // Bytes are interleaved here: pixel (1, 1) is number 1025, and its green byte is 1025 * 3 + 1
    // = 3076. In the prepared input the same value sits at kMaskSize + 1025.
    exact.pixels[(1024 + 1) * 3 + 1] = 128;  // pixel (1, 1): green 128
    auto in = birefnet::prepare_input(exact);
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(in->size(), 3 * kMaskSize);
    EXPECT_FLOAT_EQ((*in)[0], (1.0f - 0.485f) / 0.229f);
    // The output is planar: red starts at 0, green at kMaskSize and blue at 2 * kMaskSize, each
    // plane with its own mean and deviation.
    EXPECT_FLOAT_EQ((*in)[kMaskSize], (0.0f - 0.456f) / 0.224f);
    EXPECT_FLOAT_EQ((*in)[2 * kMaskSize], (0.0f - 0.406f) / 0.225f);
    // Not resampled: the neighbour of the lone red pixel stays black.
    EXPECT_FLOAT_EQ((*in)[1], (0.0f - 0.485f) / 0.229f);
    EXPECT_FLOAT_EQ((*in)[kMaskSize + 1025], (128.0f / 255.0f - 0.456f) / 0.224f);

    // Every byte value in every channel gives exactly the float of the formula, in its
    // plane and place.
    image::Rgb8Image ramp = solid_photo(1024, 1024, 0);
    for (std::size_t i = 0; i < ramp.pixels.size(); ++i) {
        ramp.pixels[i] = static_cast<std::uint8_t>((i * 7 + i / 3) % 256);
    }
    auto ramped = birefnet::prepare_input(ramp);
    ASSERT_TRUE(ramped.ok());
    ASSERT_EQ(ramped->size(), 3 * kMaskSize);
    const std::array<float, 3> mean{0.485f, 0.456f, 0.406f};
    const std::array<float, 3> deviation{0.229f, 0.224f, 0.225f};
    // Mismatches are counted and asserted once, so a wrong formula gives one failure line instead
    // of up to 3,145,728.
    std::size_t differing = 0;
    for (std::size_t p = 0; p < kMaskSize; ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
            const float want =
                (static_cast<float>(ramp.pixels[p * 3 + c]) / 255.0f - mean[c]) / deviation[c];
            // Compares bits, not values, with no tolerance. Rearranging the formula, for instance
            // by multiplying with a reciprocal, can change the last bit and fail here even though
            // the result is mathematically equal.
            if (std::bit_cast<std::uint32_t>((*ramped)[c * kMaskSize + p]) !=
                std::bit_cast<std::uint32_t>(want)) {
                ++differing;
            }
        }
    }
    EXPECT_EQ(differing, 0U);

    // 1024 x 768 is stretched to 1024 x 1024: a flat colour stays flat.
    auto stretched = birefnet::prepare_input(solid_photo(1024, 768, 255));
    ASSERT_TRUE(stretched.ok());
    ASSERT_EQ(stretched->size(), 3 * kMaskSize);
    // The last pixel of the red plane, index 1048575. The 768 source rows hold only 786432 pixels,
    // so this place is filled only if the photo was really stretched to full height.
    EXPECT_FLOAT_EQ((*stretched)[kMaskSize - 1], (1.0f - 0.485f) / 0.229f);
    EXPECT_FLOAT_EQ((*stretched)[512 * 1024 + 3], (1.0f - 0.485f) / 0.229f);
}

TEST(BirefnetTest, FeaturesAreMatchedByExactShapeFirstOneWins) {
    const auto& f = birefnet::kFeatureShapes;
    auto shape = [&](std::size_t i) { return std::vector<std::int64_t>(f[i].begin(), f[i].end()); };
    std::vector<ProgramValue> outputs;
    // Fits none of the shapes and must be passed over, so a backbone may return extra outputs. It
    // also shifts the others, so that no wanted map sits at its own index.
    outputs.push_back(float_tensor({1, 7}, 0));
    outputs.push_back(float_tensor(shape(3), 0));
    outputs.push_back(float_tensor(shape(1), 0));
    outputs.push_back(float_tensor(shape(0), 0));
    outputs.push_back(float_tensor(shape(2), 0));
    outputs.push_back(float_tensor(shape(0), 0));  // a second of the same shape: not used
    auto positions = birefnet::match_features(outputs);
    ASSERT_TRUE(positions.ok());
    // Entry k is the position in outputs of the map with shape k: shape 0 is first found at 3,
    // shape 1 at 2, shape 2 at 4 and shape 3 at 1. The duplicate at 5 loses to the one at 3.
    EXPECT_EQ(*positions, (std::array<std::size_t, 4>{3, 2, 4, 1}));

    // Five outputs remain, more than the four needed, yet the match fails: a spare copy of shape 0
    // does not stand in for the absent shape 2.
    outputs.erase(outputs.begin() + 4);  // no (1, 768, 64, 64) any more
    auto missing = birefnet::match_features(outputs);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "BiRefNet backbone outputs don't match expected feature shapes [[1, 192, 256, 256], "
              "[1, 384, 128, 128], [1, 768, 64, 64], [1, 2880, 32, 32]]");
}

TEST(BirefnetTest, ThresholdingAndDegenerateOutputs) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::size_t last = kMaskSize - 1;
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, float>> set;  // over the base value
        float base;
        const char* error;  // empty: ok
        std::vector<std::size_t> ones;
    };
    // The error depends on the peak, not on each element. A NaN beside finite values is tolerated:
    // with 0.25, NaN and 0.9 the peak is 0.9 and the NaN element becomes 0. A single positive
    // infinity makes the peak inf, and with nothing but NaN and minus infinity it is -inf; both
    // are refused. The threshold includes 0.5 itself, while nextafter gives the largest float
    // below it, which stays background.
    const std::vector<Case> cases = {
        {"all below one half", {}, 0.25f, "", {}},
        {"one half counts",
         {{7, 0.5f}, {9, 0.75f}, {10, std::nextafter(0.5f, 0.0f)}},
         0.25f,
         "",
         {7, 9}},
        {"each foreground element in its place",
         {{0, 1.0f}, {31, 0.6f}, {32, 0.7f}, {100, 0.9f}, {last, 0.5f}},
         0.25f,
         "",
         {0, 31, 32, 100, last}},
        {"NaN is background", {{3, nan}, {4, 0.9f}}, 0.25f, "", {4}},
        {"one infinity",
         {{5, inf}},
         0.25f,
         "BiRefNet produced a degenerate mask (non-finite output, peak inf); CoreML likely "
         "miscomputed the model on this machine",
         {}},
        {"an infinity in the last element",
         {{last, inf}},
         0.25f,
         "BiRefNet produced a degenerate mask (non-finite output, peak inf); CoreML likely "
         "miscomputed the model on this machine",
         {}},
        {"every value NaN",
         {},
         nan,
         "BiRefNet produced a degenerate mask (non-finite output, peak -inf); CoreML likely "
         "miscomputed the model on this machine",
         {}},
        {"NaN and minus infinity only",
         {{0, -inf}, {17, -inf}, {last, -inf}},
         nan,
         "BiRefNet produced a degenerate mask (non-finite output, peak -inf); CoreML likely "
         "miscomputed the model on this machine",
         {}},
    };
    for (const auto& c : cases) {
        ProgramValue out = float_tensor({1, 1, 1024, 1024}, c.base);
        for (auto [i, v] : c.set) out.floats[i] = v;
        auto mask = birefnet::threshold_output(out);
        if (*c.error != '\0') {
            ASSERT_FALSE(mask.ok()) << c.name;
            EXPECT_EQ(mask.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(mask.ok()) << c.name;
        ASSERT_EQ(mask->mask.size(), kMaskSize);
        std::vector<std::size_t> ones;
        for (std::size_t i = 0; i < mask->mask.size(); ++i) {
            if (mask->mask[i] != 0) ones.push_back(i);
            // The list above takes any nonzero byte, so this line separately holds the mask to
            // exactly 0 and 1.
            if (mask->mask[i] > 1) ADD_FAILURE() << c.name << ": byte " << i << " is not 0 or 1";
        }
        EXPECT_EQ(ones, c.ones) << c.name;
    }
    // Holds the right number of elements but lacks the channel dimension; the shape is checked as
    // a whole, not by its element count.
    auto flat = birefnet::threshold_output(float_tensor({1, 1024, 1024}, 0.0f));
    ASSERT_FALSE(flat.ok());
    EXPECT_EQ(flat.error().message(), "BiRefNet output shape unexpected: [1, 1024, 1024]");
}

TEST(BirefnetTest, RuntimeFailuresAreErrorsAndTheModelsStayUsable) {
    const auto photo = solid_photo(64, 48, 90);
    // Uses EXPECT inside because the lambda returns a value, which ASSERT does not allow. The
    // index is shifted by one in the loop: in[0] is the photo, so in[1] must have shape 0 and
    // in[4] shape 3.
    auto one_output = [](std::span<const program::FloatTensorArg> in) {
        // The decoder gets the photo then the four maps in decoder order.
        EXPECT_EQ(in.size(), 5u);
        for (std::size_t i = 1; i < in.size(); ++i) {
            const auto& want = birefnet::kFeatureShapes[i - 1];
            EXPECT_EQ(in[i].sizes(), std::vector<std::int64_t>(want.begin(), want.end()));
        }
        ExecuteResult r;
        r.outputs.push_back(float_tensor({1, 1, 1024, 1024}, 0.0f));
        return r;
    };
    struct Case {
        const char* name;
        FakeModule::Forward backbone, decoder;
        // A load error reaches the caller only through segment, worded as a failed forward pass;
        // building the models with it succeeds.
        ProgramError backbone_load;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"backbone cannot load", good_features, one_output, ProgramError::InvalidProgram,
         "BiRefNet backbone forward pass failed: InvalidProgram"},
        {"backbone forward fails",
         [](auto) { return ExecuteResult{ProgramError::MemoryAllocationFailed, {}}; }, one_output,
         ProgramError::Ok, "BiRefNet backbone forward pass failed: MemoryAllocationFailed"},
        {"decoder forward fails", good_features,
         [](auto) { return ExecuteResult{ProgramError::InvalidArgument, {}}; }, ProgramError::Ok,
         "BiRefNet decoder forward pass failed: InvalidArgument"},
        {"decoder answers two outputs", good_features,
         [](auto) {
             ExecuteResult r;
             r.outputs.push_back(float_tensor({1, 1, 1024, 1024}, 0.0f));
             r.outputs.push_back(float_tensor({1, 1, 1024, 1024}, 0.0f));
             return r;
         },
         ProgramError::Ok, "BiRefNet decoder returned unexpected number of outputs"},
        {"decoder answers integers", good_features,
         [](auto) {
             ExecuteResult r;
             // The shape is right and only the scalar type is wrong, so the type has to be checked
             // for this to be refused with its own message.
             r.outputs.push_back({ValueTag::Tensor, ScalarType::Long, {1, 1, 1024, 1024}, {}});
             return r;
         },
         ProgramError::Ok, "BiRefNet decoder output is not a float tensor"},
    };
    // Programs whose runs may overlap fail with the same words.
    for (const bool concurrent : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(concurrent);
            // Built anew for each case, so no load state or lock carries over from the case
            // before.
            auto models = fake_models(c.backbone, c.decoder, c.backbone_load, concurrent);
            auto mask = birefnet::segment(models, photo);
            ASSERT_FALSE(mask.ok()) << c.name;
            EXPECT_EQ(mask.error().message(), c.message) << c.name;
            // The locks were released: both can be taken again.
            EXPECT_TRUE(models.backbone().lock().ok()) << c.name;
            EXPECT_TRUE(models.decoder().lock().ok()) << c.name;
        }
    }
    auto models = fake_models(good_features, one_output);
    auto mask = birefnet::segment(models, photo);
    ASSERT_TRUE(mask.ok()) << mask.error().chain();
    // An output of all zeros is finite, so an empty foreground is a valid mask and not a
    // degenerate one.
    EXPECT_EQ(mask->mask, std::vector<std::uint8_t>(kMaskSize, 0));
}

// A caller segmenting photo after photo hands the last photo's feature maps back: the next
// backbone pass writes into that same memory, overwriting all of it (maps spoilt with NaN
// would push the test decoder's answer off), and the mask is the one a fresh run gives.
TEST(BirefnetTest, AScratchOfTheLastPhotosMapsIsWrittenOverInPlace) {
    ModelRoots roots;
    add_all(roots);
    DuplicateDetectionModels models(roots.dirs(), testing::RecordingFactory{}.options());
    load_duplicate_detection_models(models);
    ASSERT_NE(models.foreground_segmenter(), nullptr);
    image::Rgb8Image photo = solid_photo(1024, 1024, 0);
    for (std::size_t y = 0; y < 1024; ++y) {
        for (std::size_t x = 0; x < 300; ++x) photo.pixels[(y * 1024 + x) * 3] = 255;
    }
    auto fresh = birefnet::segment(*models.foreground_segmenter(), photo);
    ASSERT_TRUE(fresh.ok()) << fresh.error().chain();

    birefnet::InputScratch input;
    ASSERT_TRUE(birefnet::prepare_input(photo, input).ok());
    birefnet::RunScratch run;
    // The first run with this scratch fills run.backbone_outputs, which the steps below spoil and
    // hand back.
    ASSERT_TRUE(birefnet::segment_prepared(*models.foreground_segmenter(), input.input, run).ok());
    std::vector<const float*> memory;
    std::size_t maps = 0;
    for (auto& buffer : run.backbone_outputs) {
        // Without this a second pass that wrote nothing would go unnoticed, since the same photo
        // would leave the same maps in place.
        std::fill(buffer.begin(), buffer.end(), std::numeric_limits<float>::quiet_NaN());
        memory.push_back(buffer.data());
        // The scratch may also hold empty buffers, so only filled ones are counted; there must be
        // one for each feature shape.
        maps += buffer.empty() ? 0 : 1;
    }
    EXPECT_EQ(maps, birefnet::kFeatureShapes.size());
    auto again = birefnet::segment_prepared(*models.foreground_segmenter(), input.input, run);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(again->mask, fresh->mask);
    ASSERT_EQ(run.backbone_outputs.size(), memory.size());
    for (std::size_t i = 0; i < memory.size(); ++i) {
        // The same address means the pass wrote into the buffer handed back instead of allocating
        // another. Entries that had no memory are left out, as there is nothing to compare.
        if (memory[i] != nullptr) EXPECT_EQ(run.backbone_outputs[i].data(), memory[i]) << i;
    }

    // An input that is not the model's size is refused before any pass runs.
    const std::span<const float> short_input(input.input.data(), input.input.size() - 1);
    auto refused = birefnet::segment_prepared(*models.foreground_segmenter(), short_input, run);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "BiRefNet input of 3145727 floats is not 1024x1024x3");
}

// Two photos segmented at once. Programs whose runs may overlap have both backbone passes
// under way together (each pass holds until the other has started); programs that take one
// run at a time never have two, though the second photo is asked for while the first pass
// is under way.
TEST(BirefnetTest, ProgramsWhoseRunsMayOverlapSegmentTwoPhotosSideBySide) {
    const auto photo = solid_photo(16, 16, 0);
    for (const bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent);
        // The mutex guards the counters and flags below, which the backbone passes and the test
        // thread share.
        std::mutex mu;
        std::condition_variable changed;
        int inside = 0;
        int arrived = 0;
        int most = 0;
        bool second_asked = false;
        bool timed_out = false;
        auto backbone = [&](std::span<const program::FloatTensorArg> in) {
            {
                std::unique_lock lock(mu);
                // The count is raised before it is compared, so most includes this pass. Both
                // happen under the lock, which wait_for gives up while waiting so that the other
                // pass can enter.
                most = std::max(most, ++inside);
                ++arrived;
                changed.notify_all();
                // A bound against a hang, should the runs be taken one at a time after all.
                const auto done = [&] { return concurrent ? arrived >= 2 : second_asked; };
                if (!changed.wait_for(lock, std::chrono::seconds(30), done)) timed_out = true;
                --inside;
            }
            // Runs after the lock is released, so building the large maps does not hold up the
            // other pass.
            return good_features(in);
        };
        auto decoder = [](std::span<const program::FloatTensorArg>) {
            ExecuteResult r;
            r.outputs.push_back(float_tensor({1, 1, 1024, 1024}, 0.0f));
            return r;
        };
        // The lambda is copied into the module, but it captures by reference, so the copies still
        // work on this iteration's counters.
        auto models = fake_models(backbone, decoder, ProgramError::Ok, concurrent);
        std::optional<base::Result<birefnet::BirefnetMask>> first;
        std::thread other([&] { first.emplace(birefnet::segment(models, photo)); });
        {
            std::unique_lock lock(mu);
            // The first pass cannot leave before second_asked is set or a second pass arrives,
            // bounds aside, so inside is still 1 when this thread looks, even if it comes late.
            changed.wait(lock, [&] { return inside >= 1; });
            second_asked = true;
            changed.notify_all();
        }
        auto second = birefnet::segment(models, photo);
        // Joined before any assertion: first is written by the other thread, and a failed ASSERT
        // would return while the thread was still joinable, which terminates the process.
        other.join();
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(most, concurrent ? 2 : 1);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->ok());
        EXPECT_TRUE(second.ok());
    }
}

TEST(BirefnetTest, ACallUnwoundInsidePoisonsTheLocks) {
    // The backbone succeeds, so the exception comes from the decoder pass. The lambda needs its
    // explicit return type, because one that only throws would deduce void and not fit Forward.
    auto models = fake_models(
        good_features, [](auto) -> ExecuteResult { throw std::runtime_error("decoder crashed"); });
    const auto photo = solid_photo(16, 16, 0);
    EXPECT_THROW((void)birefnet::segment(models, photo), std::runtime_error);
    auto again = birefnet::segment(models, photo);
    ASSERT_FALSE(again.ok());
    // The backbone's lock was still held when the decoder threw, so it is poisoned as well, and
    // the next call reports it as an error instead of throwing again.
    EXPECT_EQ(again.error().message(), "BiRefNet backbone mutex poisoned");
}

}  // namespace
}  // namespace tavo::ml
