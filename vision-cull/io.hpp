#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tavo::vision_cull {

// The two output streams of the tool. Each call writes one block; calls from several
// threads never interleave within a block.
class Io {
  public:
    virtual ~Io() = default;
    virtual void write_out(std::string_view bytes) = 0;
    virtual void write_err(std::string_view text) = 0;
};

// Standard output and standard error of the process.
class ProcessIo final : public Io {
  public:
    void write_out(std::string_view bytes) override;
    void write_err(std::string_view text) override;

  private:
    std::mutex mutex_;
};

// A message made fit for one line of standard error, which the desktop reads line by line:
// every run of line breaks and tabs becomes one blank, and blanks at either end go.
std::string one_line(std::string_view text);

}  // namespace tavo::vision_cull
