#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vision-cull/io.hpp"

#include "base/tests/temp_dir.hpp"

namespace tavo::vision_cull::testing {

using TempDir = ::tavo::base::testing::TempDir;

// 8-bit RGB gradient pictures and patterns.
cv::Mat gradient_rgb(int width, int height);
cv::Mat checkerboard_rgb(int width, int height, int square);

// Writes a JPEG of 8-bit RGB pixels.
void write_jpeg(const std::filesystem::path& path, const cv::Mat& rgb, int quality = 90);

// EXIF tags written into an existing file with Exiv2 ("Exif.Image.Orientation" -> "6").
void set_exif(const std::filesystem::path& path, const std::map<std::string, std::string>& tags);

// Every EXIF, IPTC and XMP field of a file as Exiv2 prints it ("Exif.Image.Make" -> "Canon");
// repeated IPTC datasets are joined with "|". Empty when the file cannot be read.
std::map<std::string, std::string> read_metadata(const std::filesystem::path& path);

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool's binary with the arguments (program name added) and the extra environment.
ProcessResult run_tool(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {});

// The path of a dlib example face picture; fails the test when the examples are missing.
std::filesystem::path example_face(const std::string& name);

// Captures what the tool writes.
class CaptureIo final : public Io {
  public:
    void write_out(std::string_view bytes) override;
    void write_err(std::string_view text) override;
    std::string out;
    std::string err;

  private:
    std::mutex mutex_;
};

}  // namespace tavo::vision_cull::testing
