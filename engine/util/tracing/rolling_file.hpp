#pragma once
// The writer behind the engine's log file: appends whole lines and flushes each at once;
// when the file has reached its maximum size it is compressed into "<file>.1.gz", older
// archives move up one number, the oldest beyond the archive count is deleted, and the
// file starts again empty.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavo::engine::util::tracing {

struct RollingFileOptions {
    std::uint64_t max_size = 10'000'000;
    std::uint64_t archive_count = 10;
    // After a rotation failed (disk full, say) the file keeps growing and no rotation is
    // tried again before this much time has passed, so a failing disk neither stalls
    // every line with a new compression nor wears the archives away.
    std::chrono::steady_clock::duration retry_delay = std::chrono::minutes(1);
    std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock::now when empty
    // Where rotation warnings go; the standard error stream when empty.
    std::function<void(std::string_view)> warn;
};

class RollingFile {
  public:
    static constexpr std::size_t kBufferSize = 8192;
    static constexpr std::size_t kReadSize = 65536;

    // Opens (or creates) the file for appending.
    static base::Result<std::shared_ptr<RollingFile>> create(std::filesystem::path path,
                                                             RollingFileOptions options = {});

    // Writes one whole line, rotating first when the file has reached its maximum size.
    // When the file cannot be opened the bytes are lost and the next call tries again.
    base::Result<void> write_all(std::string_view bytes);

    // "<path>" for 0, else "<path>.<i>.gz".
    static std::string rotated_name(const std::filesystem::path& path, std::uint64_t i);

    const std::filesystem::path& path() const { return path_; }

    ~RollingFile();
    RollingFile(const RollingFile&) = delete;
    RollingFile& operator=(const RollingFile&) = delete;

  private:
    RollingFile(std::filesystem::path path, RollingFileOptions options);

    base::Result<void> open_writer();
    base::Result<void> flush_buffer();
    void close_writer();
    void rotate();
    // Compresses the log file into `archive` and syncs it.
    base::Result<void> compress_to(const std::string& archive);
    std::chrono::steady_clock::time_point now() const;
    void warn(std::string_view text) const;

    std::mutex mu_;
    std::filesystem::path path_;
    RollingFileOptions options_;
    int fd_ = -1;  // the writer: absent when -1
    std::string buffer_;
    std::uint64_t bytes_written_ = 0;
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    bool poisoned_ = false;  // an exception escaped while the lock was held
};

}  // namespace tavo::engine::util::tracing
