// Packed edit models: the side data of a package (versions, disabled bins, the shift
// table), loading packages written in-test around tiny generated networks, predictions
// through the session pool and the asynchronous entry points.

#include "ml/edit/packed_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "image/util.hpp"
#include "ml/edit/colour.hpp"
#include "ml/edit/predictions.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using style_package::testing::PackageFields;

// Returns the plain bytes of a generated network, which the tests either put inside a package or
// turn into a session directly.
std::vector<std::uint8_t> network(const std::string& name) {
    return xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/" + name + ".onnx");
}

std::vector<std::uint8_t> packed_flat_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    // The width is widened to size_t before multiplying, so the byte count is not computed in 32
    // bits. Dereferencing the result assumes encoding succeeds, as nothing here reports a failure.
    return *image::encode_jpeg(
        image::Rgb8Image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, v)}, 95);
}

// The decoded prediction expected from the generated colour_v2 and colour_v3 networks. Tests
// compare the whole struct, so a change to either network's output has to be matched here.
const EditInferenceOutput kPackedColourTops{7000, 150, 0.1f, -40, 0, 40, 100, -100};
// A table with a single entry. The black-and-white test reads its temperature shift of 300 back
// from the loaded model.
constexpr const char* kShiftTable =
    R"([{"tint_range": [-10, 10], "temp_range": [7000, 8000], "tint_shift": 5,)"
    R"( "temperature_shift": 300}])";

// Polls about once a millisecond for up to 20 seconds, for states that another thread brings
// about. The condition is tried before each look at the deadline, so one that already holds
// succeeds without sleeping.
bool eventually(const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!reached()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Drives one asynchronous call to its end on the calling thread and returns its result.
template <typename T>
base::Result<T> run_async(boost::asio::awaitable<base::Result<T>> op) {
    boost::asio::io_context io;
    // The task has to be spawned before run(), which returns at once when the context has no work
    // and would then leave nothing to drive the coroutine.
    auto done = base::spawn_task(io.get_executor(), std::move(op), "prediction");
    io.run();
    return done.wait();
}

// Gives each test its own folder for packages and its own model roots, both under random names so
// that parallel runs do not collide. The two pool variables belong to the whole process, so they
// are cleared before and after each test; otherwise a capacity set by one test would shape the
// pools of the next.
class PackedModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv(kPoolCapacityVariable);
        ::unsetenv(kPoolIdleSecsVariable);
        // Loading a package also needs the levelling network. Without this file new_from_packed
        // throws ModelMissing before a test could look at the package itself.
        roots_.add_bytes("rotation", network("rotation"));
        dir_ = fs::temp_directory_path() / ("packed-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        ::unsetenv(kPoolCapacityVariable);
        ::unsetenv(kPoolIdleSecsVariable);
        // A folder that cannot be removed is ignored, so clean-up does not turn a passing test
        // into a failing one.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A colour package whose version and preset are left out entirely when nullopt is passed,
    // which is not the same as an empty string. The network need not match the version just to
    // load: the version test loads 2.x and 3.x packages around colour_v1. Tests that predict pass
    // the network belonging to their version.
    static PackageFields colour(std::optional<std::string> version,
                                std::optional<std::string> preset = std::nullopt,
                                const std::string& net = "colour_v1") {
        PackageFields f;
        f.onnx_model = network(net);
        f.pre_applied_parameters = "<x:xmpmeta/>";
        f.version_string = std::move(version);
        f.preset_type = std::move(preset);
        return f;
    }
    // A complete black-and-white package, or one lacking only the exposure network. The latter
    // still loads and fails when it is run.
    static PackageFields bw(bool with_exposure = true) {
        PackageFields f;
        f.onnx_model = network("bw_main");
        f.white_balance_onnx_model = network("bw_white_balance");
        if (with_exposure) f.exposure_onnx_model = network("bw_exposure");
        f.pre_applied_parameters = "<x:xmpmeta/>";
        f.version_string = "9.0.0";
        f.preset_type = "bw";
        f.white_balance_shift_table = kShiftTable;
        return f;
    }

    fs::path write(const PackageFields& fields, const std::string& name = "style.nml") {
        const auto path = dir_ / name;
        xor_stream::testing::write_obfuscated(path,
                                              style_package::testing::build_style_package(fields));
        return path;
    }
    // Loads against this test's own model roots, so the result does not depend on models installed
    // on the machine.
    base::Result<EditModel> load(const fs::path& path, bool coreml = false) {
        return new_from_packed(path, coreml, roots_.dirs());
    }
    base::Result<EditModel> load(const PackageFields& fields, bool coreml = false) {
        return load(write(fields), coreml);
    }

    ml::testing::ModelRoots roots_;
    fs::path dir_;
};

TEST(SemVerTest, StrictSemanticVersions) {
    // Leading zeros are refused in the three numbers and in a numeric pre-release part (02.0.0,
    // 2.0.0-01) but kept in build metadata (build.007). The major number may reach
    // 18446744073709551615, the 64-bit maximum, and one more fails. Surrounding spaces are not
    // trimmed.
    struct Case {
        const char* text;
        bool ok;
        SemVer version;
    } cases[] = {
        {"2.0.0-beta+7", true, {2, 0, 0, "beta", "7"}},
        {"3.9.9", true, {3, 9, 9, "", ""}},
        {"0.0.0", true, {0, 0, 0, "", ""}},
        {"1.2.3-rc.1.x-y+build.007", true, {1, 2, 3, "rc.1.x-y", "build.007"}},
        {"18446744073709551615.0.0", true, {UINT64_MAX, 0, 0, "", ""}},
        {"v2.0.0", false, {}},
        {"2.0", false, {}},
        {"", false, {}},
        {"2", false, {}},
        {"2.0.0.0", false, {}},
        {"02.0.0", false, {}},
        {"2.0.0-01", false, {}},
        {"2.0.0-", false, {}},
        {"2.0.0+", false, {}},
        {"2.0.0-a..b", false, {}},
        {" 2.0.0", false, {}},
        {"2.0.0 ", false, {}},
        {"2.0.0-beta_1", false, {}},
        {"18446744073709551616.0.0", false, {}},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        EXPECT_EQ(v.ok(), c.ok) << c.text;
        // Both flags are tested so that a mismatch is only reported by the check above; reading
        // the value of a failed result would break the rest of the table.
        if (v.ok() && c.ok) {
            EXPECT_EQ(*v, c.version) << c.text;
        }
    }
    // This text appears in log lines and in the unsupported-version error, so its exact shape
    // matters. Empty pre-release and build parts are left out, as the 4.0.0 case shows.
    EXPECT_EQ(version_debug(std::nullopt), "None");
    EXPECT_EQ(version_debug(SemVer{4, 0, 0, "", ""}),
              "Some(Version { major: 4, minor: 0, patch: 0 })");
    EXPECT_EQ(version_debug(SemVer{2, 0, 0, "beta", "7"}),
              "Some(Version { major: 2, minor: 0, patch: 0, pre: beta, build: 7 })");
}

TEST(DisabledBinsTest, ObjectOrArrayOfEightLists) {
    // The closing brace is missing on purpose: each use appends either the brace alone or one more
    // key followed by the brace.
    const std::string eight =
        R"({"Blacks2012": [1], "Whites2012": [2, 3], "Contrast2012": [], "Shadows2012": [4],)"
        R"( "Highlights2012": [5], "Temperature": [6], "Exposure2012": [0.5, 2, -1],)"
        R"( "Tint": [7])";
    auto object = parse_disabled_bins(eight + "}");
    ASSERT_TRUE(object.ok()) << object.error().chain();
    EXPECT_EQ(object->whites2012, (std::vector<std::uint32_t>{2, 3}));
    // Exposure bins are floats and accept whole numbers too, so 2 and -1 are read as 2.0 and -1.0.
    // The other lists take unsigned integers only.
    EXPECT_EQ(object->exposure2012, (std::vector<float>{0.5f, 2.0f, -1.0f}));
    EXPECT_EQ(object->tint, std::vector<std::uint32_t>{7});

    // A key the parser does not know is skipped and changes nothing, unlike a known key given
    // twice, which is an error at the end of this test.
    auto extra_key = parse_disabled_bins(eight + R"(, "Vibrance": [1]})");
    ASSERT_TRUE(extra_key.ok());
    EXPECT_EQ(*extra_key, *object);
    // In array form the position replaces the key, in the order the object above lists them: the
    // seventh list is the exposure bins and the eighth the tint bins.
    auto array = parse_disabled_bins("[[1], [2, 3], [], [4], [5], [6], [0.5, 2, -1], [7]]");
    ASSERT_TRUE(array.ok()) << array.error().chain();
    EXPECT_EQ(*array, *object);

    for (const char* bad : {
             "{}",                                                  // keys missing
             "[1, 2]",                                              // two elements
             "[[1], [2], [], [4], [5], [6], [0.5], [7], [8]]",      // nine
             "[[-1], [2], [], [4], [5], [6], [0.5], [7]]",          // negative
             "[[1.5], [2], [], [4], [5], [6], [0.5], [7]]",         // fraction in integers
             "[[1], [2], [], [4], [5], [6], [\"x\"], [7]]",         // text in floats
             "[[1], [2], [], [4], [5], [6], [0.5], [4294967296]]",  // beyond 32 bits
             "\"bins\"",
             "{\"Tint\": [1]",
             "",
         }) {
        EXPECT_FALSE(parse_disabled_bins(bad).ok()) << bad;
    }
    // The repeated key is refused even though both of its values are valid, so neither the first
    // nor the last one silently wins.
    auto twice = parse_disabled_bins(eight + R"(, "Tint": [8]})");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "duplicate field `Tint`");
}

TEST(ShiftTableTest, EntriesAsObjectsOrArraysInOrder) {
    // The first entry is an object with an extra key, which is ignored. The second is an array
    // read by position: tint range, temperature range, tint shift, temperature shift. Both forms
    // may be mixed in one table.
    auto table = parse_shift_table(
        R"([{"tint_range": [-10, 10.5], "temp_range": [7000, 8000], "tint_shift": 5,)"
        R"( "temperature_shift": 300, "note": "x"}, [[0, 1], [2, 3], -4, 5.5]])");
    ASSERT_TRUE(table.ok()) << table.error().chain();
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ((*table)[0].tint_range, (std::array<float, 2>{-10.0f, 10.5f}));
    EXPECT_EQ((*table)[0].temperature_shift, 300.0f);
    EXPECT_EQ((*table)[1].temp_range, (std::array<float, 2>{2.0f, 3.0f}));
    EXPECT_EQ((*table)[1].tint_shift, -4.0f);
    EXPECT_EQ((*table)[1].temperature_shift, 5.5f);
    // A table without entries is valid; only a malformed one is an error.
    EXPECT_TRUE(parse_shift_table("[]").ok());

    // After the wrong outer type come a missing temperature shift, a range of three numbers, an
    // entry of three elements and a tint shift given twice.
    for (const char* bad : {
             "{}",
             R"([{"tint_range": [1, 2], "temp_range": [3, 4], "tint_shift": 5}])",
             R"([[[1, 2, 3], [3, 4], 5, 6]])",
             R"([[[1, 2], [3, 4], 5]])",
             R"([{"tint_range": [1, 2], "temp_range": [3, 4], "tint_shift": 5,)"
             R"( "temperature_shift": 6, "tint_shift": 7}])",
         }) {
        EXPECT_FALSE(parse_shift_table(bad).ok()) << bad;
    }
}

TEST_F(PackedModelTest, VersionAndPresetChooseTheInferenceModel) {
    // The major number alone picks the class: 0 and 1 give V1, 2 gives V2 (a pre-release
    // included), 3 gives V3 and 4 is refused. No version means V1, yet an empty version is a parse
    // error. The preset is compared exactly, so a capital letter, another spelling or a leading
    // space is rejected.
    struct Case {
        std::optional<std::string> version;
        std::optional<std::string> preset;
        const char* kind;  // the class, or the error's top message
    } cases[] = {
        {std::nullopt, std::nullopt, "V1"},
        {"0.4.0", "colour", "V1"},
        {"1.9.0", std::nullopt, "V1"},
        {"2.0.0-beta+7", "colour", "V2"},
        {"3.9.9", std::nullopt, "V3"},
        {"4.0.0", "colour",
         "Edit model is an unsupported version (Colour, Some(Version { major: 4, minor: 0, "
         "patch: 0 }))"},
        {"v2.0.0", std::nullopt, "Failed to parse model version"},
        {"2.0", std::nullopt, "Failed to parse model version"},
        {"", std::nullopt, "Failed to parse model version"},
        {"2.0.0", "Colour", "Unsupported model preset type 'Colour'"},
        {"2.0.0", "color", "Unsupported model preset type 'color'"},
        {"2.0.0", " colour", "Unsupported model preset type ' colour'"},
        {"2.0.0", "", "Unsupported model preset type ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("(none)") + " / " + c.preset.value_or("(none)"));
        auto model = load(colour(c.version, c.preset));
        const std::string kind = c.kind;
        // Class names in the table are two characters long, so anything longer is the message of
        // an expected error.
        if (kind.size() > 2) {
            ASSERT_FALSE(model.ok());
            EXPECT_EQ(model.error().message(), kind);
            continue;
        }
        ASSERT_TRUE(model.ok()) << model.error().chain();
        const auto* m = model->inference_model.get();
        if (kind == "V1") {
            EXPECT_NE(dynamic_cast<const ColourEditModelV1*>(m), nullptr);
        }
        if (kind == "V2") {
            EXPECT_NE(dynamic_cast<const ColourEditModelV2*>(m), nullptr);
        }
        if (kind == "V3") {
            EXPECT_NE(dynamic_cast<const ColourEditModelV3*>(m), nullptr);
        }
        // The parameters are reached through a pointer and must be the package's text unchanged.
        EXPECT_EQ(*model->pre_applied_parameters, "<x:xmpmeta/>");
        EXPECT_FALSE(model->use_coreml);
        EXPECT_FALSE(model->cpu_brand.empty());
    }
}

TEST_F(PackedModelTest, DefaultsAreLoggedForAnUnversionedUntypedPackage) {
    // The capture has to exist before the load, whose messages it collects, and it is opened at
    // Trace because the last message checked is logged at that level.
    base::log::ScopedCapture capture(base::log::Level::Trace);
    auto model = load(colour(std::nullopt));
    ASSERT_TRUE(model.ok()) << model.error().chain();
    EXPECT_FALSE(model->version.has_value());
    EXPECT_TRUE(
        capture->contains(base::log::Level::Info,
                          "The edit model is unversioned, it might be used as a pre-v1.0 model"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Model preset type not specified, defaulting to Colour"));
    // The brand depends on the machine running the test, so it is taken from the loaded model
    // instead of being written out.
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        "Not using CoreML for edit model inference on CPU brand '" + model->cpu_brand + "'"));
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  "Creating edit inference model (type: Colour, version: None)"));
    EXPECT_TRUE(capture->contains(base::log::Level::Trace, "Raw preset_type: None"));
}

TEST_F(PackedModelTest, BlackAndWhitePackages) {
    auto model = load(bw());
    ASSERT_TRUE(model.ok()) << model.error().chain();
    // The cast is to the concrete class because the shift table is not reached through the base
    // interface here.
    const auto* m = dynamic_cast<const BwEditModel*>(model->inference_model.get());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->shift_table().size(), 1u);
    EXPECT_EQ(m->shift_table()[0].temperature_shift, 300.0f);

    auto no_table = bw();
    // Leaving the table out and supplying one that does not parse are separate failures with
    // separate messages. Both stop the load, unlike unreadable disabled bins, which are only
    // logged.
    no_table.white_balance_shift_table.reset();
    auto missing = load(no_table);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "BW edit model is missing white balance shift table");

    auto bad_table = bw();
    bad_table.white_balance_shift_table = "[{}]";
    auto bad = load(bad_table);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to parse white balance shift table JSON");
    // The top message says which table failed and the cause says why: the entry {} already lacks
    // the first field looked for.
    EXPECT_EQ(bad.error().cause()->message(), "missing field `tint_range`");
}

TEST_F(PackedModelTest, DisabledBinsThatDoNotParseAreOnlyLogged) {
    base::log::ScopedCapture capture(base::log::Level::Error);
    for (const char* text : {"{}", "[1, 2]", "not json"}) {
        SCOPED_TRACE(text);
        auto f = colour("1.0.0");
        f.disabled_bins = text;
        auto model = load(f);
        ASSERT_TRUE(model.ok()) << model.error().chain();
        // There are two levels here: the arrow passes through the holder, and has_value() tells
        // whether it contains any bins.
        EXPECT_FALSE(model->disabled_bins->has_value());
    }
    // Three unreadable texts must log exactly three errors, one for each load. The count is taken
    // before the valid package below is loaded.
    EXPECT_EQ(capture->count(base::log::Level::Error), 3u);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Error, "Failed to parse disabled_bins JSON: missing field `Blacks2012`"));

    auto f = colour("1.0.0");
    f.disabled_bins = "[[1], [2], [], [4], [5], [6], [0.5], [7]]";
    auto model = load(f);
    ASSERT_TRUE(model.ok());
    ASSERT_TRUE(model->disabled_bins->has_value());
    EXPECT_EQ((*model->disabled_bins)->tint, std::vector<std::uint32_t>{7});
}

TEST_F(PackedModelTest, FilesThatAreNotPackages) {
    const auto missing = dir_ / "missing.nml";
    auto a = load(missing);
    ASSERT_FALSE(a.ok());
    // A file that cannot be read at all is reported with its path. Later stages use messages of
    // their own, so the wording tells how far loading got.
    EXPECT_EQ(a.error().message(), "Failed to load model " + missing.string());

    const auto empty = dir_ / "empty.nml";
    // Closing the stream straight away leaves a file of zero bytes, which fails at the loading
    // stage and never reaches unpacking.
    std::ofstream(empty).close();
    auto b = load(empty);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), "Failed to load model " + empty.string());

    // A folder where the file is expected cannot be read either.
    auto c = load(dir_);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "Failed to load model " + dir_.string());

    const auto garbage = dir_ / "garbage.nml";
    xor_stream::testing::write_obfuscated(garbage, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    auto d = load(garbage);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "Failed to unpack edit model");
    ASSERT_NE(d.error().cause(), nullptr);

    PackageFields no_model = colour("1.0.0");
    no_model.onnx_model.reset();
    auto e = load(no_model);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().chain(), "Failed to unpack edit model: Failed to unpack ONNX model");

    // A package whose network is not one fails when its first set is built.
    PackageFields broken = colour("1.0.0");
    broken.onnx_model = std::vector<std::uint8_t>{0x08, 0x01, 0xff};
    auto f = load(broken);
    ASSERT_FALSE(f.ok());
    // Unpacking does not examine the network bytes, so the fault appears only when a session is
    // built. That this happens inside load shows that the first session set is created while
    // loading, not at the first prediction.
    EXPECT_EQ(f.error().message(), "Failed to create main edit ONNX session");

    // The third argument takes the place of the path in the message, so a style can be reported by
    // a name the user knows.
    auto named = load_edit_model_blocking(missing, false, "Wedding Warm");
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().message(), "Failed to load Wedding Warm");
}

TEST_F(PackedModelTest, MissingLevellingModelEndsTheLoadingTask) {
    ml::testing::ModelRoots empty;
    // The package itself is fine and only the roots are empty. Faults in a package come back as
    // error results, whereas a missing levelling model is thrown, so callers checking only the
    // result would not see it.
    EXPECT_THROW((void)new_from_packed(write(colour("1.0.0")), false, empty.dirs()), ModelMissing);
}

TEST_F(PackedModelTest, PoolSettingsAreReadWhenAModelLoads) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    ::setenv(kPoolCapacityVariable, "1", 1);
    ::setenv(kPoolIdleSecsVariable, "0", 1);
    auto one = load(colour("1.0.0"));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->pool->capacity(), 1u);
    // An idle time of 0 is taken as zero seconds and does not fall back to the default.
    EXPECT_EQ(one->pool->idle_timeout(), 0s);
    // Loading with capacity 1 logs no line about the capacity; the load with capacity 3 below
    // does.
    EXPECT_FALSE(capture->contains("edit session pool capacity"));

    ::setenv(kPoolCapacityVariable, "+3", 1);
    ::setenv(kPoolIdleSecsVariable, "abc", 1);
    const auto path = write(colour("1.0.0"), "three.nml");
    auto three = load(path);
    ASSERT_TRUE(three.ok());
    // A leading plus sign is accepted, so "+3" means 3, while "abc" is not a number and leaves the
    // idle time at 120 seconds. The variables were changed between the two loads, so each load
    // must read them afresh.
    EXPECT_EQ(three->pool->capacity(), 3u);
    EXPECT_EQ(three->pool->idle_timeout(), 120s);
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "edit session pool capacity 3 for " + path.string()));
    // Every model levels with a session of its own.
    EXPECT_NE(one->auto_level.get(), three->auto_level.get());
}

TEST_F(PackedModelTest, SessionSetsHoldTheNetworksThePackageHas) {
    auto colour_set = load_session_set(write(colour("3.0.0")), false);
    ASSERT_TRUE(colour_set.ok()) << colour_set.error().chain();
    // Networks the package does not contain stay empty optionals instead of making the set fail.
    EXPECT_FALSE(colour_set->white_balance.has_value());
    EXPECT_FALSE(colour_set->exposure.has_value());
    EXPECT_FALSE(colour_set->provisional);

    auto bw_set = load_session_set(write(bw(), "bw.nml"), true);
    ASSERT_TRUE(bw_set.ok()) << bw_set.error().chain();
    EXPECT_TRUE(bw_set->white_balance.has_value());
    EXPECT_TRUE(bw_set->exposure.has_value());

    const std::vector<std::uint8_t> junk{1, 2, 3};
    // Both byte vectors are const and outlive the loop, so the conditionals below select one of
    // them without copying, and the spans do not point at temporaries.
    const auto main = network("bw_main");
    struct Case {
        bool bad_main, bad_wb, bad_ex;
        const char* message;
    } cases[] = {
        {true, false, false, "Failed to create main edit ONNX session"},
        {false, true, false, "Failed to create white balance ONNX session"},
        {false, false, true, "Failed to create exposure ONNX session"},
    };
    // Just one of the three networks is unusable in each case, so the message has to single out
    // that one.
    for (const auto& c : cases) {
        auto set = create_session_set(c.bad_main ? junk : main,
                                      std::span<const std::uint8_t>(c.bad_wb ? junk : main),
                                      std::span<const std::uint8_t>(c.bad_ex ? junk : main), false);
        ASSERT_FALSE(set.ok());
        EXPECT_EQ(set.error().message(), c.message);
    }
}

TEST_F(PackedModelTest, PredictionsRunThroughThePool) {
    auto model = load(colour("3.1.0", "colour", "colour_v3"));
    ASSERT_TRUE(model.ok()) << model.error().chain();
    const auto jpeg = packed_flat_jpeg(200, 150, 60);
    auto input = model->inference_model->prepare_input(jpeg, {2024, 0, 0, 10.0f});
    ASSERT_TRUE(input.ok());
    // The prediction borrows a session set from the pool, runs the network and decodes the output.
    // The input is moved in because it is not needed afterwards.
    auto out = predict(*model, std::move(*input));
    ASSERT_TRUE(out.ok()) << out.error().chain();
    EXPECT_EQ(*out, kPackedColourTops);

    // Another version's input fails, and the set is back in the pool for the next run.
    auto v2_input = ColourEditModelV2().prepare_input(jpeg, {});
    ASSERT_TRUE(v2_input.ok());
    auto wrong = predict(*model, std::move(*v2_input));
    ASSERT_FALSE(wrong.ok());
    // The type of the input is checked when the model runs, since prepare_input of another version
    // returns the same outward type and the compiler cannot object.
    EXPECT_EQ(wrong.error().message(), "Invalid input type for ColourEditModelV3");
    // The failed run must have handed its set back. A set lost on the error path would show as 0
    // idle here and shrink the pool with each failure.
    EXPECT_EQ(model->pool->state().idle, 1u);
    auto again = predict(*model, std::move(*model->inference_model->prepare_input(jpeg, {})));
    EXPECT_TRUE(again.ok());
}

TEST_F(PackedModelTest, BlackAndWhiteWithoutExposureNetworkFailsEachRun) {
    base::BlockingPool blocking("edit-test");
    // Loading accepts the missing exposure network, so the lack of it can only be noticed by a
    // run.
    auto incomplete = load(bw(false));
    ASSERT_TRUE(incomplete.ok()) << incomplete.error().chain();
    const auto jpeg = packed_flat_jpeg(120, 80, 128);
    auto input = incomplete->inference_model->prepare_input(jpeg, {});
    ASSERT_TRUE(input.ok());
    // This goes through the asynchronous entry point, so the error has to survive the trip from
    // the blocking pool back to the awaiting coroutine.
    auto r = run_async(predict_edit_parameters(blocking, *incomplete, std::move(*input)));
    ASSERT_FALSE(r.ok());
    // The text is searched for in the whole chain because outer messages may be wrapped around it.
    EXPECT_NE(r.error().chain().find("Exposure model is required for BwEditModel"),
              std::string::npos);

    auto complete = load(bw());
    ASSERT_TRUE(complete.ok());
    // The same input and the same call with the exposure network present must succeed, which ties
    // the failure above to that network.
    auto ok = run_async(predict_edit_parameters(
        blocking, *complete, std::move(*complete->inference_model->prepare_input(jpeg, {}))));
    ASSERT_TRUE(ok.ok()) << ok.error().chain();
    EXPECT_EQ(ok->value.exposure, 0.5f);
}

// Holds every run until the test lets it go, then runs the real model.
class HeldModel final : public EditInferenceModel {
  public:
    // The wrapped model does all the real work; only the start of a run is held up.
    explicit HeldModel(std::shared_ptr<const EditInferenceModel> inner)
        : inner_(std::move(inner)) {}
    bool is_colour() const override { return inner_->is_colour(); }
    base::Result<EditModelInput> prepare_input(std::vector<std::uint8_t> jpeg,
                                               const ColourFeatures& f) const override {
        return inner_->prepare_input(std::move(jpeg), f);
    }
    base::Result<EditModelOutputs> run(EditSessionSet& sessions,
                                       EditModelInput input) const override {
        {
            std::unique_lock lock(mu_);
            // Counting the run before waiting is what lets wait_running see it while it is still
            // held.
            ++running_;
            // One condition variable serves both the held runs and the test waiting for them.
            // Waking a single waiter could pick another held run and leave the test asleep, so all
            // are woken.
            cv_.notify_all();
            // Once the model is open the condition is true on entry, so later runs pass without
            // waiting.
            cv_.wait(lock, [&] { return open_; });
        }
        // The lock is released before the network runs, so runs are held back only by open_ and
        // not by each other.
        return inner_->run(sessions, std::move(input));
    }
    base::Result<EditInferenceOutput> decode_output(EditModelOutputs outputs) const override {
        return inner_->decode_output(std::move(outputs));
    }
    // Blocks until at least n runs have started. The count never goes down, so runs that have
    // already finished still count.
    void wait_running(int n) const {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return running_ >= n; });
    }
    // Opens the model for good; nothing closes it again.
    void open() const {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::shared_ptr<const EditInferenceModel> inner_;
    // The interface's run() is const, so the lock and the state it guards have to be mutable.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable int running_ = 0;
    mutable bool open_ = false;
};

TEST_F(PackedModelTest, ConcurrentPredictionsOnOneSetWaitInTurn) {
    ::setenv(kPoolCapacityVariable, "1", 1);
    auto loaded = load(colour("2.0.0", "colour", "colour_v2"));
    ASSERT_TRUE(loaded.ok());
    EditModel model = *loaded;
    auto held = std::make_shared<HeldModel>(model.inference_model);
    // The model is replaced after loading, so the pool and its sessions stay those of the package
    // and only the start of a run changes.
    model.inference_model = held;
    const auto jpeg = packed_flat_jpeg(100, 100, 90);
    base::BlockingPool blocking("edit-test");

    boost::asio::io_context io;
    auto first = base::spawn_task(
        io.get_executor(), predict_edit_parameters(blocking, model, *held->prepare_input(jpeg, {})),
        "first");
    auto second = base::spawn_task(
        io.get_executor(), predict_edit_parameters(blocking, model, *held->prepare_input(jpeg, {})),
        "second");
    // The context runs on a thread of its own because this one has to watch the pool and open the
    // model while both calls are still under way.
    std::thread runner([&] { io.run(); });

    // One call runs on the single set, the other waits for it.
    held->wait_running(1);
    // With a capacity of 1 the second call cannot get a set of its own. Seeing it queued first
    // guarantees that its wait began before the measurement below.
    ASSERT_TRUE(eventually([&] { return model.pool->state().waiters == 1; }));
    // Timing starts only after the second call is queued and stops before the model is opened. Its
    // recorded wait therefore contains this whole span of at least 20 ms.
    const auto since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20ms);
    const auto run_time = std::chrono::steady_clock::now() - since;
    // Opening releases the held run, which returns the set and lets the queued call have it.
    held->open();
    // run() returns once both coroutines are done, so after the join the two waits below have
    // their results ready.
    runner.join();
    auto a = first.wait();
    auto b = second.wait();
    ASSERT_TRUE(a.ok()) << a.error().chain();
    ASSERT_TRUE(b.ok()) << b.error().chain();
    EXPECT_EQ(a->value, kPackedColourTops);
    EXPECT_EQ(b->value, kPackedColourTops);
    // The waiter's wait covers at least the other's run; the other did not wait for it.
    const auto longer = std::max(a->wait, b->wait);
    // Either call may have got the set first, so the waits are ordered by length instead of by
    // name.
    const auto shorter = std::min(a->wait, b->wait);
    EXPECT_GE(longer, run_time);
    EXPECT_LT(shorter, longer);
    // The pool must not have grown past its capacity to serve the second call.
    EXPECT_EQ(model.pool->state().live_sets, 1u);
}

TEST_F(PackedModelTest, AutoLevelUsesTheModelsOwnSessionAndReportsItsLockWait) {
    auto model = load(colour("1.0.0"));
    ASSERT_TRUE(model.ok());
    base::BlockingPool blocking("edit-test");
    const image::Rgb8Image photo{400, 300, std::vector<std::uint8_t>(400 * 300 * 3, 90)};
    auto r = run_async(predict_auto_level_async(blocking, *model, photo));
    // The result carries the prediction in value and the time spent waiting for the session's lock
    // in wait.
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_FLOAT_EQ(r->value.angle, 5.58f);
    EXPECT_TRUE(r->value.apply);

    // A slot whose clock moves 7 ms per reading shows exactly that wait for its lock.
    auto bytes = network("rotation");
    auto session = new_session_from_bytes("rotation", bytes);
    ASSERT_TRUE(session.ok());
    // The counter is atomic because the clock is read on a blocking-pool thread, not on the one
    // that created it.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    model->auto_level = std::make_shared<OnnxModelSlot>(std::move(*session), [ticks] {
        // Readings are 0, 7, 14 ms and so on, so any two neighbouring ones differ by 7 ms. Had the
        // lock been timed with more than two readings, the wait would be longer.
        return std::chrono::steady_clock::time_point(7ms * (*ticks)++);
    });
    auto timed = run_async(predict_auto_level_async(blocking, *model, photo));
    ASSERT_TRUE(timed.ok());
    EXPECT_EQ(timed->wait, 7ms);

    // An image without pixels fails while the network's input is being prepared, and the error
    // still arrives as a result through the coroutine.
    auto bad = run_async(predict_auto_level_async(blocking, *model, image::Rgb8Image{}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to generate ML input for rotation model");
}

TEST_F(PackedModelTest, CoreMlModelsStartOnAProvisionalSetAndUpgrade) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    const auto path = write(colour("3.0.0", "colour", "colour_v3"));
    // Asking for CoreML makes the load return with a provisional set while the full one is
    // prepared in the background.
    auto model = load(path, true);
    ASSERT_TRUE(model.ok()) << model.error().chain();
    EXPECT_TRUE(model->use_coreml);
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "Using CoreML for edit model inference on CPU brand '"));

    // Predictions do not wait for the upgrade.
    const auto jpeg = packed_flat_jpeg(64, 64, 60);
    // This runs before the upgrade is waited for, so it may use whichever set is ready; only
    // success is checked, not which set served it.
    auto out = predict(*model, std::move(*model->inference_model->prepare_input(jpeg, {})));
    ASSERT_TRUE(out.ok()) << out.error().chain();

    // Waiting here separates the two halves of the test: from this point no upgrade may be
    // pending.
    wait_for_full_session_set(*model);
    EXPECT_FALSE(model->pool->state().upgrade_pending);
    // Here the upgraded set is another CPU set; it replaces the provisional one.
    ASSERT_TRUE(eventually([&] { return model->pool->state().live_sets == 1; }));
    // The flag stays set after the provisional set is gone, so it records the decision to retire
    // and not that a set is still waiting to go.
    EXPECT_TRUE(model->pool->state().retire_provisional);
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "edit session pool retired its provisional session set"));
    // Only one set is left, so the one acquired must be the upgraded one. A provisional set here
    // would mean that the wrong one was dropped.
    auto guard = model->pool->acquire();
    ASSERT_TRUE(guard.ok());
    EXPECT_FALSE(guard->set().provisional);
}

TEST_F(PackedModelTest, DeletedFileMakesGrowthFailUntilSetsComeBack) {
    base::log::ScopedCapture capture(base::log::Level::Warn);
    const auto path = write(colour("3.0.0", "colour", "colour_v3"));
    auto model = load(path);
    ASSERT_TRUE(model.ok());
    // The network is already loaded, so the existing set keeps working. The pool reads the file
    // again only when it builds another set, and that is what has to fail.
    fs::remove(path);

    std::optional<EditSessionPool::Guard> held;
    // Holding the only set forces the prediction below to ask for a second one, which starts the
    // growth that cannot succeed.
    held.emplace(std::move(*model->pool->acquire()));
    const auto jpeg = packed_flat_jpeg(64, 64, 60);
    // Starts as an error, so the check at the end passes only if the thread really stored a
    // successful prediction.
    base::Result<EditInferenceOutput> out = base::Error("not run");
    // The prediction blocks until a set is free, so it needs a thread of its own; made here, it
    // would wait for the set this thread holds.
    std::thread caller([&] {
        out = predict(*model, std::move(*model->inference_model->prepare_input(jpeg, {})));
    });
    ASSERT_TRUE(eventually([&] {
        // The waiter count and the growing flag come from one snapshot, so they describe the same
        // moment. Together with the warning they show that growth was tried and ended, and that
        // the caller is still queued instead of having received the growth error.
        auto s = model->pool->state();
        return s.waiters == 1 && !s.growing &&
               capture->contains(base::log::Level::Warn, "edit session pool failed to grow: ");
    }));
    // The failed attempt must not be counted as a set, or it would use up capacity for good.
    EXPECT_EQ(model->pool->state().live_sets, 1u);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        "edit session pool failed to grow: Failed to load model " + path.string()));
    // Giving the set back is what wakes the caller, so it has to come before the join; the other
    // way round, both threads would wait for each other.
    held.reset();
    caller.join();
    EXPECT_TRUE(out.ok());
}

}  // namespace
}  // namespace tavo::ml
