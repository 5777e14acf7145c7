// The converter stand-in run as the engine runs it, and the child-process converter with
// its retry on the background converter, its failures and its time-out.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "edit/develop.hpp"
#include "edit/dng_convert.hpp"
#include "edit/linear_dng.hpp"
#include "edit/pipeline/steps.hpp"
#include "edit/tests/edit_fixtures.hpp"
#include "jaypeg/decompressor.hpp"

namespace tavo::edit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_coro;

// Averages the samples of all channels, which serves as a measure of brightness. A JPEG that
// cannot be decoded is recorded as a failure and gives 0, with the sizes left untouched, so
// callers start them at 0. EXPECT is used because ASSERT cannot return from a function with a
// result.
double mean_of_jpeg(const std::vector<std::uint8_t>& jpeg, std::uint32_t* w = nullptr,
                    std::uint32_t* h = nullptr) {
    jaypeg::Decompressor d;
    auto img = d.decompress(jpeg, 1, false).into_result();
    EXPECT_TRUE(img.ok());
    if (!img.ok()) return 0;
    if (w != nullptr) *w = img->width;
    if (h != nullptr) *h = img->height;
    double sum = 0;
    for (auto v : img->pixels) sum += v;
    return sum / static_cast<double>(img->pixels.size());
}

class DngConvertTest : public ::testing::Test {
  protected:
    // Goes through the entry point that retries a failed run, and blocks until the coroutine has
    // finished. The request is held by value in this frame, so it outlives the run.
    base::Result<void> convert(DngConverter& converter, DngConversionRequest r) {
        return run_coro(convert_with_compression(converter, r));
    }
    // Builds a request that writes into the test's folder. Without a side no size is asked for.
    // The lane, the least side and the XMP to embed keep their defaults until a test sets them.
    DngConversionRequest request(const fs::path& input, const std::string& name,
                                 std::optional<std::uint32_t> side) {
        DngConversionRequest r;
        r.input = input;
        r.output_dir = dir_.path();
        r.output_name = name;
        r.long_side = side;
        r.compression = DngCompression{};
        return r;
    }
    // A converter program written as a shell script.
    fs::path script(const std::string& name, const std::string& body) {
        // The program lies in the same folder as the outputs. It is written first and then given
        // its execute bits, without which it could not be started.
        const fs::path p = dir_.path() / name;
        // The first line lets the system start the file as a program through the shell, so a body
        // holds nothing but commands.
        testing::write_text(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }
    libraw::testing::TempDir dir_;
    ProgramDngConverter stand_in_{TAVO_DNG_CONVERT_BINARY, 120s};
};

TEST_F(DngConvertTest, StandInTurnsARawIntoASmallDngWithAPreviewOfTheAskedSide) {
    const fs::path raw = dir_.path() / "IMG_0001.dng";
    testing::write_raw(raw, 640, 480, 320, 240);
    auto done = convert(stand_in_, request(raw, "IMG_0001.v2.dng", 80));
    ASSERT_TRUE(done.ok()) << done.error().chain();

    const fs::path out = dir_.path() / "IMG_0001.v2.dng";
    auto dng = read_linear_dng(testing::read_bytes(out));
    ASSERT_TRUE(dng.ok()) << dng.error().chain();
    // The asked side is the longer one: 640x480 becomes 80x60. Taking the larger of the two keeps
    // the check independent of the orientation.
    EXPECT_EQ(std::max(dng->image.width, dng->image.height), 80u);
    EXPECT_EQ(dng->camera.make, "Tavo");
    EXPECT_EQ(dng->camera.model, "Test Camera");
    EXPECT_FALSE(dng->xmp.empty());  // it carries a packet, even without develop settings

    auto preview = extract_preview(out);
    ASSERT_TRUE(preview.ok()) << preview.error().chain();
    EXPECT_EQ(preview->format.kind, libraw::PreviewFormat::Kind::Jpeg);
    // The preview's size is read from the decoded JPEG itself, not from what the DNG says about
    // it.
    std::uint32_t w = 0, h = 0;
    mean_of_jpeg(preview->bytes, &w, &h);
    EXPECT_EQ(std::max(w, h), 80u);
    EXPECT_EQ(w, dng->image.width);

    // The file is the DNG of what it holds, byte for byte: written in whole blocks, it is
    // cut back to its end, no padding after the strip and nothing short of it.
    LinearDng again = *dng;
    again.preview = preview->bytes;
    again.preview_width = w;
    again.preview_height = h;
    EXPECT_EQ(testing::read_bytes(out), write_linear_dng(again));

    // Nothing but the output is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
    // The two entries are the raw written above and the output, so a leftover temporary file would
    // make it three.
    EXPECT_EQ(entries, 2u);
}

TEST_F(DngConvertTest, DevelopValuesChangeThePreviewButNotItsGeometry) {
    const fs::path raw = dir_.path() / "IMG_0002.dng";
    testing::write_raw(raw, 320, 240);
    // The raw is first turned into a small DNG. Both later runs start from that DNG and ask for no
    // size, so the develop settings are the one difference between them.
    ASSERT_TRUE(convert(stand_in_, request(raw, "base.dng", 100)).ok());
    const fs::path base = dir_.path() / "base.dng";

    auto styled_request = request(base, "styled.dng", std::nullopt);
    // Exposure, contrast and temperature change together, so the brightness check below covers
    // their joint effect.
    styled_request.embed_xmp = testing::develop_xmp(
        "crs:Exposure2012=\"+1.00\" crs:Contrast2012=\"+20\" crs:Temperature=\"7000\"");
    ASSERT_TRUE(convert(stand_in_, styled_request).ok());
    ASSERT_TRUE(convert(stand_in_, request(base, "plain.dng", std::nullopt)).ok());

    auto styled = extract_preview(dir_.path() / "styled.dng");
    auto plain = extract_preview(dir_.path() / "plain.dng");
    ASSERT_TRUE(styled.ok() && plain.ok());
    std::uint32_t sw = 0, sh = 0, pw = 0, ph = 0;
    const double s = mean_of_jpeg(styled->bytes, &sw, &sh);
    const double p = mean_of_jpeg(plain->bytes, &pw, &ph);
    // The margin of 10 sample levels keeps small coding differences between the two JPEGs from
    // passing as the effect of the exposure.
    EXPECT_GT(s, p + 10);  // a stop brighter
    EXPECT_EQ(sw, pw);
    EXPECT_EQ(sh, ph);
    // The embedded XMP is the one applied.
    auto dng = read_linear_dng(testing::read_bytes(dir_.path() / "styled.dng"));
    ASSERT_TRUE(dng.ok());
    EXPECT_NE(dng->xmp.find("Exposure2012"), std::string::npos);
}

TEST_F(DngConvertTest, ALeastSideLetsARawStopAtItsHalfSizeDecode) {
    // 640x480 develops at half size to 320x240.
    const fs::path raw = dir_.path() / "IMG_0003.dng";
    testing::write_raw(raw, 640, 480);
    // One the stand-in wrote itself is read back exactly and only scaled.
    const fs::path own = dir_.path() / "own.dng";
    ASSERT_TRUE(convert(stand_in_, request(raw, "own.dng", 320)).ok());
    // An empty least side means that the option is not used. The last field is the longer side
    // expected of the image in the DNG.
    struct Case {
        fs::path input;
        std::uint32_t long_side;
        std::optional<std::uint32_t> least;
        std::uint32_t got;
    };
    const std::vector<Case> cases{
        {raw, 400, std::nullopt, 400},  // without a least side, always the asked side
        {raw, 400, 300, 320},           // the half-size decode reaches 300: kept, not enlarged
        {raw, 400, 320, 320},           // ... and exactly 320
        {raw, 400, 330, 400},           // it falls short of 330: the full decode
        {raw, 200, 100, 200},           // an asked side under half size is still met
        {own, 200, 100, 200},           // no decode to spare
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} long {} least {}", c.input.filename().string(), c.long_side,
                                 c.least.value_or(0)));
        // Every case writes to the same name, which is why the output is removed at the end of
        // each round: a run that wrote nothing could otherwise pass on the file of the case
        // before.
        auto r = request(c.input, "sized.dng", c.long_side);
        r.least_side = c.least;
        auto done = convert(stand_in_, r);
        ASSERT_TRUE(done.ok()) << done.error().chain();
        auto dng = read_linear_dng(testing::read_bytes(dir_.path() / "sized.dng"));
        ASSERT_TRUE(dng.ok()) << dng.error().chain();
        EXPECT_EQ(std::max(dng->image.width, dng->image.height), c.got);
        auto preview = extract_preview(dir_.path() / "sized.dng");
        ASSERT_TRUE(preview.ok()) << preview.error().chain();
        std::uint32_t w = 0, h = 0;
        mean_of_jpeg(preview->bytes, &w, &h);
        // The preview must match the image in both directions, also where the decode stopped
        // early: with 400 asked and 300 as the least, both have a longer side of 320.
        EXPECT_EQ(w, dng->image.width);
        EXPECT_EQ(h, dng->image.height);
        fs::remove(dir_.path() / "sized.dng");
    }

    // The program's own checks of the option.
    struct Refused {
        std::vector<std::string> args;
        std::string message;
    };
    // The paths are put in single quotes in the command because the shell splits it. The options
    // are added unquoted, which works as none of them holds a blank.
    const std::string in = raw.string(), out = (dir_.path() / "x.dng").string();
    const std::vector<Refused> refused{
        {{"--least-side", "100"}, "--least-side needs --long-side"},
        {{"--long-side", "200", "--least-side", "0"}, "--least-side is not a side in pixels: 0"},
        {{"--long-side", "200", "--least-side", "9x"}, "--least-side is not a side in pixels: 9x"},
    };
    for (const auto& c : refused) {
        // The program is run directly here, without the converter class, so that these options
        // reach its own argument checks.
        std::string command =
            std::string(TAVO_DNG_CONVERT_BINARY) + " --input '" + in + "' --output '" + out + "'";
        for (const auto& a : c.args) command += " " + a;
        const fs::path err = dir_.path() / "err.txt";
        // The redirection empties the error file at each run, so the text read afterwards belongs
        // to this case alone.
        const int status = std::system((command + " 2>'" + err.string() + "'").c_str());
        // std::system returns a wait status and not the exit code, so the code has to be taken out
        // of it first.
        EXPECT_EQ(WEXITSTATUS(status), 2) << command;
        std::string text;
        for (auto ch : testing::read_bytes(err)) text.push_back(static_cast<char>(ch));
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // The options are refused before an output file is created.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(DngConvertTest, AFailedRunIsRetriedOnceOnTheBackgroundConverter) {
    const fs::path raw = dir_.path() / "in.cr3";
    // The content does not matter: the scripts look at their arguments and do not open the input.
    testing::write_text(raw, "x");
    const fs::path runs = dir_.path() / "runs.txt";
    struct Case {
        const char* name;
        std::string body;
        std::string error;
        // The expected number of runs, followed by the word background if the second run, and not
        // the first, was given that flag.
        std::string runs;
    };
    // Each script appends its arguments as one line per run. The first fails with text on stderr,
    // which must end up in the message. The second exits with 0 but leaves no file, which counts
    // as a failure too. The third fails until it sees the background flag, then creates the
    // output, so the retry succeeds.
    const std::vector<Case> cases{
        {"fails", "echo \"$@\" >> '" + runs.string() + "'\necho boom >&2\nexit 3\n",
         "DNG conversion retry attempted, but failed again: DNG Converter exited with status 3: "
         "boom",
         "2 background"},
        {"writes nothing", "echo \"$@\" >> '" + runs.string() + "'\nexit 0\n",
         "DNG conversion retry attempted, but failed again: DNG converter wrote no output at " +
             (dir_.path() / "out.dng").string(),
         "2 background"},
        {"fails once",
         "echo \"$@\" >> '" + runs.string() + "'\ncase \"$*\" in *--background*) touch '" +
             (dir_.path() / "out.dng").string() + "'; exit 0;; esac\nexit 1\n",
         "", "2 background"},
    };
    for (const auto& c : cases) {
        // The scripts append, so the lines of an earlier case would be counted again if the file
        // stayed. An output left over would likewise hide a run that writes nothing.
        fs::remove(runs);
        fs::remove(dir_.path() / "out.dng");
        // Two of the case names hold a blank, so the program's own path must also survive without
        // being split.
        ProgramDngConverter converter(script(std::string("conv-") + c.name, c.body), 60s);
        auto done = convert(converter, request(raw, "out.dng", 10));
        if (c.error.empty()) {
            EXPECT_TRUE(done.ok()) << c.name << ": " << done.error().chain();
        } else {
            ASSERT_FALSE(done.ok()) << c.name;
            EXPECT_EQ(done.error().chain(), c.error) << c.name;
        }
        std::string text;
        for (auto ch : testing::read_bytes(runs)) text.push_back(static_cast<char>(ch));
        const auto lines = std::count(text.begin(), text.end(), '\n');
        // The flag must occur, and its first occurrence must lie after the first line break. Two
        // lines with the flag only in the second give "2 background"; a flag in the first line
        // would leave just "2".
        const bool second_background = text.rfind("--background") != std::string::npos &&
                                       text.find("--background") > text.find('\n');
        EXPECT_EQ(std::to_string(lines) + (second_background ? " background" : ""), c.runs)
            << c.name << "\n"
            << text;
        // Paths reach the program as separate, absolute arguments.
        EXPECT_NE(text.find("--input " + raw.string() + " --output " +
                            (dir_.path() / "out.dng").string() + " --long-side 10"),
                  std::string::npos)
            << text;
    }
}

// What the program's environment holds for its threads and its allocator, by lane and by
// what the engine's own environment sets.
TEST_F(DngConvertTest, TheProgramRunsWithSleepingThreadsAndHugePagesUnlessTheEngineSaysOtherwise) {
    const fs::path raw = dir_.path() / "in.cr3";
    testing::write_text(raw, "x");
    const fs::path seen = dir_.path() / "env.txt";
    // The script prints the three variables as it sees them. The form without a colon yields
    // "unset" only for a variable that is absent, so an empty one would show as empty. It also
    // creates the output, without which the run would count as failed.
    ProgramDngConverter converter(
        script("conv-env",
               "printf '%s %s %s' \"${OMP_WAIT_POLICY-unset}\" "
               "\"${OMP_NUM_THREADS-unset}\" \"${GLIBC_TUNABLES-unset}\" > '" +
                   seen.string() + "'\ntouch '" + (dir_.path() / "o.dng").string() + "'\n"),
        60s);
    struct Case {
        std::uint8_t lane;  // 1 bulk, 0 interactive
        // In this and the next two fields a null pointer leaves the variable out of the engine's
        // environment.
        const char* policy;
        const char* threads;
        const char* tunables;
        const char* seen;
    };
    // The bulk lane gets one thread while the interactive lane gets no thread limit. A value the
    // engine already has wins, each variable by itself: "active" in the third case still comes
    // with 1 thread. A tunables string is taken over whole, so glibc.malloc.check=3 is not joined
    // with the huge page setting.
    const Case cases[] = {
        {1, nullptr, nullptr, nullptr, "passive 1 glibc.malloc.hugetlb=1"},
        {0, nullptr, nullptr, nullptr, "passive unset glibc.malloc.hugetlb=1"},
        {1, "active", nullptr, nullptr, "active 1 glibc.malloc.hugetlb=1"},
        {1, nullptr, "3", nullptr, "passive 3 glibc.malloc.hugetlb=1"},
        {1, nullptr, nullptr, "glibc.malloc.hugetlb=0", "passive 1 glibc.malloc.hugetlb=0"},
        {0, "active", "3", "glibc.malloc.check=3", "active 3 glibc.malloc.check=3"},
    };
    // The test's own environment is set aside for the cases and put back after them.
    struct Saved {
        const char* name;
        // Empty if the variable was not set, in which case it is not set again afterwards.
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"OMP_WAIT_POLICY", "OMP_NUM_THREADS", "GLIBC_TUNABLES"}) {
        // The value is copied into a string before the variable is removed, since the pointer from
        // getenv need not stay valid after that.
        const char* v = std::getenv(name);
        saved.push_back({name, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
        ::unsetenv(name);
    }
    // Restoring in a destructor also covers an ASSERT that leaves the test early. It is declared
    // after the list it refers to and is therefore destroyed before it.
    struct Restore {
        std::vector<Saved>& saved;
        ~Restore() {
            for (const auto& s : saved)
                if (s.value) ::setenv(s.name, s.value->c_str(), 1);
        }
    } restore{saved};
    for (const auto& c : cases) {
        if (c.policy != nullptr) ASSERT_EQ(::setenv("OMP_WAIT_POLICY", c.policy, 1), 0);
        if (c.threads != nullptr) ASSERT_EQ(::setenv("OMP_NUM_THREADS", c.threads, 1), 0);
        if (c.tunables != nullptr) ASSERT_EQ(::setenv("GLIBC_TUNABLES", c.tunables, 1), 0);
        auto r = request(raw, "o.dng", 10);
        r.lane = c.lane;
        // The result is kept and asserted only once the variables are removed. Asserting at once
        // would leave the test with the case's values still set.
        const bool converted = convert(converter, r).ok();
        ::unsetenv("OMP_WAIT_POLICY");
        ::unsetenv("OMP_NUM_THREADS");
        ::unsetenv("GLIBC_TUNABLES");
        ASSERT_TRUE(converted);
        std::string text;
        for (auto ch : testing::read_bytes(seen)) text.push_back(static_cast<char>(ch));
        // The lane is an 8-bit number, which a stream would print as a character without the cast.
        EXPECT_EQ(text, c.seen) << static_cast<int>(c.lane) << " "
                                << (c.policy != nullptr ? c.policy : "-") << " "
                                << (c.threads != nullptr ? c.threads : "-") << " "
                                << (c.tunables != nullptr ? c.tunables : "-");
    }
}

TEST_F(DngConvertTest, RunsThatCannotStartOrDoNotEndFailPlainly) {
    const fs::path raw = dir_.path() / "in.cr3";
    testing::write_text(raw, "x");
    ProgramDngConverter missing(dir_.path() / "no-such-converter", 60s);
    // Calls the converter itself and not the fixture's helper, so there is a single run and the
    // message comes without the retry's prefix.
    auto r = run_coro(missing.convert(request(raw, "o.dng", 10), false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "DNG Converter is not installed at " + (dir_.path() / "no-such-converter").string());

    // With exec, the sleep replaces the shell, so the process that is killed is the sleeping one
    // and no child outlives it.
    ProgramDngConverter slow(script("slow", "exec sleep 30\n"), 200ms);
    const auto start = std::chrono::steady_clock::now();
    r = run_coro(slow.convert(request(raw, "o.dng", 10), false));
    ASSERT_FALSE(r.ok());
    // The limit is printed in whole seconds, so 200 ms reads as 0 s.
    EXPECT_EQ(r.error().message(), "DNG Converter did not finish within 0 s");
    // The bound lies well above the limit of 200 ms, to allow for a slow machine, and well below
    // the 30 s the script would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // killed, not waited for

    auto relative = request("in.cr3", "o.dng", 10);
    r = run_coro(stand_in_.convert(relative, false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "DNG conversion input is not an absolute path: in.cr3");
}

}  // namespace
}  // namespace tavo::edit
