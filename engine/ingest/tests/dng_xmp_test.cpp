// Develop settings written into a DNG that the tests make, read back through the XMP
// toolkit and through exiftool, and the three failures with the file left as it was.

#include "engine/ingest/dng_xmp.hpp"

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "db/tests/test_support.hpp"
#include "xmp/file_io.hpp"
#include "xmp/tests/test_support.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Lookups go by this URI, not by the crs prefix, so it has to equal the xmlns:crs value inside
// kDevelop.
constexpr const char* kCrs = "http://ns.adobe.com/camera-raw-settings/1.0/";

constexpr const char* kDevelop = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    crs:Exposure2012="+0.50" crs:Contrast2012="+12" crs:WhiteBalance="Custom"
    crs:Temperature="5600"/>
 </rdf:RDF>
</x:xmpmeta>)";

// Read in binary so that two calls can be compared byte for byte. A path that cannot be opened
// gives an empty string, not an error.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the command through the shell and returns what it printed. The exit status is dropped, so a
// command that fails shows up only through its output.
std::string run(const std::string& command) {
    std::string out;
    // unique_ptr skips its deleter for null, so pclose runs only on a pipe that opened.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
    return out;
}

class DngXmpTest : public ::testing::Test {
  protected:
    DngXmpTest() { xmp::testing::write_tiff(dng); }

    // Runs the coroutine to its end on this thread. A second call in one test needs io.restart()
    // first, because a context that ran out of work stays stopped.
    base::Result<void> embed(std::string packet, fs::path path) {
        auto body = embed_xmp_into_dng(blocking, std::move(packet), std::move(path));
        auto task = base::spawn_task(io.get_executor(), std::move(body), "embed");
        io.run();
        return task.wait();
    }

    db::testing::TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    fs::path dng = dir.path() / "intermediate.dng";
    // Before the pool, so that the pool's threads are joined while it still exists.
    boost::asio::io_context io;
    base::BlockingPool blocking{"dng-xmp-test", 2};
};

TEST_F(DngXmpTest, TheDevelopSettingsReadBackFromTheDng) {
    auto done = embed(kDevelop, dng);
    ASSERT_TRUE(done.ok()) << done.error().chain();

    // Opened afresh from disk, so the values below are those that reached the file.
    auto file = xmp::file_io::open(dng, xmp::file_io::kReadOnlyXmp);
    ASSERT_TRUE(file.ok()) << file.error().chain();
    auto packet = xmp::file_io::read_xmp(*file);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->get_text(kCrs, "Exposure2012"), "+0.50");
    EXPECT_EQ(packet->get_text(kCrs, "WhiteBalance"), "Custom");
    EXPECT_EQ(packet->get_i32(kCrs, "Temperature"), 5600);

    // A reader that is not the toolkit finds them in the file as well.
    const std::string seen = run("exiftool -s -s -s -XMP-crs:Exposure2012 -XMP-crs:Contrast2012 '" +
                                 dng.string() + "' 2>&1");
    // With -s three times exiftool prints bare values, one a line, in the order asked for. 2>&1
    // puts a missing tool's message into the comparison.
    EXPECT_EQ(seen, "+0.50\n+12\n");
}

TEST_F(DngXmpTest, FailuresNameTheirStepAndAPacketThatDoesNotParseLeavesTheFile) {
    const std::string before = bytes_of(dng);
    // The first three packets stop at the parse step with a good path. The last one parses and
    // stops at opening, so each message belongs to one step.
    const struct {
        std::string packet;
        fs::path path;
        const char* message;
    } cases[] = {
        {"", dng, "Failed to parse XMP to embed into DNG"},
        {" \n", dng, "Failed to parse XMP to embed into DNG"},
        {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF", dng,
         "Failed to parse XMP to embed into DNG"},
        {kDevelop, dir.path() / "missing.dng", "Failed to open DNG for XMP embedding"},
    };
    for (const auto& c : cases) {
        io.restart();
        auto done = embed(c.packet, c.path);
        ASSERT_FALSE(done.ok()) << c.message;
        EXPECT_EQ(done.error().message(), c.message);
        // The message names the step; the reason below it has to survive as the cause.
        EXPECT_NE(done.error().cause(), nullptr) << c.message;
        EXPECT_EQ(bytes_of(dng), before) << c.message;
    }
    // Opening for update must not create the file.
    EXPECT_FALSE(fs::exists(dir.path() / "missing.dng"));
}

TEST_F(DngXmpTest, AFileTheToolkitCannotUpdateFailsToOpen) {
    // A folder in the DNG's place.
    fs::create_directory(dir.path() / "folder.dng");
    auto done = embed(kDevelop, dir.path() / "folder.dng");
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().chain(), HasSubstr("Failed to open DNG for XMP embedding"));
}

}  // namespace
}  // namespace tavo::engine::ingest
