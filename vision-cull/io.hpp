#pragma once

#include <functional>
#include <mutex>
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

}  // namespace tavo::vision_cull
