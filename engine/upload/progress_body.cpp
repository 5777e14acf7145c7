/*
 * Streams a file to an HTTP request in chunks and logs how the transfer is going. FileChunks reads
 * the open file on the blocking pool, and UploadProgressBody wraps such a source, counts what
 * passes through and hands the chunks on unchanged. Both become a ChunkSource, a callable that
 * yields the next chunk, an empty optional at the end, or an error. The sources share ownership of
 * what they read from, so the caller may let go of its own handle.
 */
#include "engine/upload/progress_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::upload {
namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds and the remainder are converted apart: 1,500,000,000 ns gives 1 + 0.5 = 1.5.
double seconds_between(Clock::time_point from, Clock::time_point to) {
    // A clock that reads earlier than the mark counts as no time at all.
    if (to <= from) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::string progress_os_error(int err) {
    return std::error_code(err, std::generic_category()).message();
}

}  // namespace

// Within the class, Clock is a callable that returns a time point, not the steady_clock alias
// above. An empty one is replaced by the steady clock.
UploadProgressBody::UploadProgressBody(cloud::http::ChunkSource inner, std::uint64_t total,
                                       std::string name, Clock clock)
    : inner_(std::move(inner)),
      name_(std::move(name)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      total_(total),
      interval_(total / 20) {
    start_ = clock_();
    last_at_ = start_;
    TAVO_DEBUG(kMlUploadTarget, "Starting upload of '{}' ({} bytes, will log every {} bytes)",
               name_, total_, interval_);
}

// Logs about every twentieth of the total. With 1,000,000 bytes the interval is 50,000: a first
// chunk of 30,000 stays silent, a second brings 60,000 and logs 6.0%, and the next line comes at
// 110,000 or later. A total below 20 gives interval 0, so each chunk qualifies.
void UploadProgressBody::on_chunk(std::size_t n) {
    sent_ += n;
    if (sent_ - sent_at_last_ < interval_) return;
    if (!base::log::enabled(base::log::Level::Debug, kMlUploadTarget)) return;
    const auto now = clock_();
    const double percent =
        total_ == 0 ? 0.0 : static_cast<double>(sent_) / static_cast<double>(total_) * 100.0;
    const double since_start = seconds_between(start_, now);
    const double since_last = seconds_between(last_at_, now);
    // Rates only once a whole second has passed: earlier they would say more about the
    // clock than about the connection.
    const double overall = since_start >= 1.0 ? static_cast<double>(sent_) / since_start : 0.0;
    const double recent =
        since_last >= 1.0 ? static_cast<double>(sent_ - sent_at_last_) / since_last / 1024.0 : 0.0;
    const std::uint64_t left = sent_ < total_ ? total_ - sent_ : 0;
    // `overall` is still in bytes per second here: 60,000 bytes in 2 s is 30,000, so 940,000 left
    // shows as 31s. Zero means the rate is not known yet.
    const double eta = overall > 0.0 ? static_cast<double>(left) / overall : 0.0;
    TAVO_DEBUG(kMlUploadTarget,
               "Upload progress '{}': {:.1f}% ({}/{} bytes) - {:.1f} KB/s overall, {:.1f} KB/s "
               "recent - ETA: {:.0f}s",
               name_, percent, sent_, total_, overall / 1024.0, recent, eta);
    sent_at_last_ = sent_;
    last_at_ = now;
}

// May be called repeatedly; only the first call logs.
void UploadProgressBody::finish() {
    if (ended_) return;
    ended_ = true;
    const double elapsed = seconds_between(start_, clock_());
    const double average = elapsed > 0.0 ? static_cast<double>(sent_) / elapsed / 1024.0 : 0.0;
    TAVO_DEBUG(kMlUploadTarget, "Upload completed '{}': {} bytes in {:.1f}s ({:.1f} KB/s average)",
               name_, sent_, elapsed, average);
}

// Once the inner source has ended or failed it is not asked again; later calls just report the
// end.
boost::asio::awaitable<base::Result<std::optional<std::string>>> UploadProgressBody::next() {
    if (ended_ || failed_) {
        finish();
        co_return std::optional<std::string>();
    }
    auto chunk = co_await inner_();
    if (!chunk.ok()) {
        failed_ = true;
        co_return std::move(chunk).error();
    }
    if (!chunk->has_value()) {
        finish();
        co_return std::optional<std::string>();
    }
    on_chunk((*chunk)->size());
    co_return std::move(*chunk);
}

// The callable owns the body, but the coroutine it returns holds a bare `this`, so the callable
// must outlive each pending call.
cloud::http::ChunkSource UploadProgressBody::into_source(std::shared_ptr<UploadProgressBody> body) {
    return [body = std::move(body)]() { return body->next(); };
}

// Closes the descriptor when the last owner goes; after a failed open it stays -1 and nothing is
// closed.
struct FileChunks::Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

base::Result<FileChunks> FileChunks::open(const std::filesystem::path& path) {
    auto fd = std::make_shared<Fd>();
    fd->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd->fd < 0) return base::Error(progress_os_error(errno));
    return FileChunks(std::move(fd));
}

// Works on the descriptor, so it still answers after the file has been unlinked.
base::Result<std::uint64_t> FileChunks::size() const {
    struct stat st{};
    if (::fstat(fd_->fd, &st) != 0) return base::Error(progress_os_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

cloud::http::ChunkSource FileChunks::into_source(FileChunks file,
                                                 std::shared_ptr<base::BlockingPool> blocking) {
    return [fd = std::move(file.fd_), blocking = std::move(blocking)]()
               -> boost::asio::awaitable<base::Result<std::optional<std::string>>> {
        // Copies the shared descriptor, which keeps it open while a read is running even if the
        // source is dropped.
        auto read = [fd]() -> base::Result<std::optional<std::string>> {
            std::string chunk(kUploadChunkBytes, '\0');
            for (;;) {
                // May return less than a full chunk, hence the resize. An interrupted read is
                // tried again, and 0 is the end of the file.
                const ssize_t n = ::read(fd->fd, chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return base::Error(progress_os_error(errno));
                if (n == 0) return std::optional<std::string>();
                chunk.resize(static_cast<std::size_t>(n));
                return std::optional<std::string>(std::move(chunk));
            }
        };
        co_return co_await base::run_blocking(*blocking, std::move(read), "upload::read_chunk");
    };
}

}  // namespace tavo::engine::upload
