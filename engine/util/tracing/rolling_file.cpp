/*
 * Appends log lines to a file and turns the file into numbered gzip archives as it fills up.
 * write_all is the entry point: under the mutex it rotates if the size limit is reached, opens the
 * writer if it is closed, and pushes the line through the buffer to the descriptor. rotate closes
 * the writer and leaves reopening to the open_writer call that follows in write_all. The private
 * helpers take no lock themselves and rely on their caller holding it.
 */
#include "engine/util/tracing/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/private_files.hpp"

namespace tavo::engine::util::tracing {
namespace {

base::Error os_error(int err) { return base::Error(std::strerror(err)); }

// Writes everything, retrying interrupted writes; a write that takes no byte is an error.
base::Result<void> write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take just part of the bytes, so the view shrinks by what was taken and the
        // loop goes on with the rest.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return base::Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Owns a descriptor so that the early returns in compress_to close it. A negative value from a
// failed open is allowed and is not closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the error a late write-back may surface.
    base::Result<void> close() {
        const int fd = fd_;
        // Cleared before the call so that the destructor does not close the same number again,
        // which might by then belong to another file.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
        return {};
    }

  private:
    int fd_;
};

}  // namespace

RollingFile::RollingFile(std::filesystem::path path, RollingFileOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
    buffer_.reserve(kBufferSize);
}

RollingFile::~RollingFile() {
    std::lock_guard lock(mu_);
    close_writer();
}

base::Result<std::shared_ptr<RollingFile>> RollingFile::create(std::filesystem::path path,
                                                               RollingFileOptions options) {
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<RollingFile> file(new RollingFile(std::move(path), std::move(options)));
    {
        std::lock_guard lock(file->mu_);
        if (auto r = file->open_writer(); !r) return std::move(r).error();
    }
    return file;
}

std::string RollingFile::rotated_name(const std::filesystem::path& path, std::uint64_t i) {
    if (i == 0) return path.string();
    return fmt::format("{}.{}.gz", path.string(), i);
}

std::chrono::steady_clock::time_point RollingFile::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void RollingFile::warn(std::string_view text) const {
    if (options_.warn) {
        options_.warn(text);
    } else {
        (void)write_fully(STDERR_FILENO, text);
    }
}

base::Result<void> RollingFile::open_writer() {
    // Makes the call cheap for write_all, which comes through here for each line; a real open
    // happens at the start and after a rotation closed the writer.
    if (fd_ >= 0) return {};
    // Logs name the user's folders and photos: theirs alone, as is a log of an older run.
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, base::kPrivateFileMode);
    if (fd < 0) return os_error(errno);
    base::make_private(fd);
    struct stat st{};
    // Taking the size from the file counts what an earlier run wrote. It also restores the count
    // that rotate set to zero when the rotation then failed and the file is still full.
    bytes_written_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    fd_ = fd;
    buffer_.clear();
    return {};
}

base::Result<void> RollingFile::flush_buffer() {
    if (buffer_.empty()) return {};
    auto r = write_fully(fd_, buffer_);
    // What could not be written stays buffered for the next flush, like any write buffer.
    if (r) buffer_.clear();
    return r;
}

void RollingFile::close_writer() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

base::Result<void> RollingFile::write_all(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (poisoned_) {
        (void)write_fully(STDOUT_FILENO, bytes);
        return {};
    }
    try {
        // The size is checked before the write, so a line is not split between two files and the
        // limit can be passed by one line. With a limit of 10,000,000, a file at 9,999,990 still
        // takes a 200-byte line, and the next call rotates.
        if (bytes_written_ >= options_.max_size && (!retry_at_ || now() >= *retry_at_)) rotate();
        if (auto r = open_writer(); !r) return r;
        if (buffer_.size() + bytes.size() > kBufferSize) {
            if (auto r = flush_buffer(); !r) return r;
        }
        // A line of kBufferSize or more would not fit the buffer and goes straight to the file;
        // the flush above has already put older bytes ahead of it.
        if (bytes.size() >= kBufferSize) {
            if (auto r = write_fully(fd_, bytes); !r) return r;
        } else {
            buffer_.append(bytes);
        }
        bytes_written_ += bytes.size();
        return flush_buffer();
    } catch (...) {
        // The file's state is unknown from here on; keep the lines on the standard output.
        poisoned_ = true;
        (void)write_fully(STDOUT_FILENO, bytes);
        return {};
    }
}

base::Result<void> RollingFile::compress_to(const std::string& archive) {
    // O_TRUNC discards what an interrupted earlier attempt may have left under this name.
    Fd out(
        ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode));
    if (out.get() < 0) return os_error(errno).context(fmt::format("creating {}", archive));
    Fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return os_error(errno);

    z_stream zs{};
    // Level 1 favours speed, since the caller's log line waits for the compression. The value 31
    // is the largest window, 15, plus 16 for a gzip header and trailer.
    if (deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return base::Error("could not start the gzip encoder");
    }
    // Frees the encoder's memory on each of the returns below.
    struct EndDeflate {
        z_stream* zs;
        ~EndDeflate() { deflateEnd(zs); }
    } end{&zs};

    std::vector<unsigned char> input(kReadSize);
    std::vector<unsigned char> output(kReadSize);
    bool done = false;
    while (!done) {
        ssize_t n = 0;
        do {
            n = ::read(in.get(), input.data(), input.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return os_error(errno);
        // A read of zero bytes is the end of the log file and tells the encoder to write out what
        // it still holds.
        const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = input.data();
        zs.avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        // A completely filled output buffer may mean more is waiting, so deflate runs again until
        // it leaves room. If 100 of the 65536 bytes stay free, 65436 are written and the next read
        // follows.
        do {
            zs.next_out = output.data();
            zs.avail_out = static_cast<uInt>(output.size());
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) return base::Error("gzip encoder failed");
            const std::size_t have = output.size() - zs.avail_out;
            TAVO_TRY_VOID(write_fully(
                out.get(), std::string_view(reinterpret_cast<const char*>(output.data()), have)));
        } while (zs.avail_out == 0);
        done = flush == Z_FINISH && rc == Z_STREAM_END;
        if (flush == Z_FINISH && rc != Z_STREAM_END)
            return base::Error("gzip encoder did not finish");
    }
    // The data must reach the disk before rotate empties the log file, which until then holds the
    // other copy of these lines.
    if (::fsync(out.get()) != 0) return os_error(errno);
    return out.close();
}

void RollingFile::rotate() {
    // Ends a failed attempt with a warning and a pause; write_all then carries on with the present
    // file.
    const auto fail = [&](std::string_view cause) {
        warn(fmt::format("WARNING: failed to rotate logfile {}: {}\n", path_.string(), cause));
        retry_at_ = now() + options_.retry_delay;
    };

    if (fd_ >= 0) {
        if (auto r = flush_buffer(); !r) {
            fail(r.error().chain());
            return;
        }
        close_writer();
    }
    // Provisional: the next open_writer replaces it with the real size of the file.
    bytes_written_ = 0;

    if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) {
        // Someone removed the log file: nothing to archive; a new file starts.
        retry_at_.reset();
        return;
    }

    // The archive is written completely under a temporary name before any older archive
    // moves, so a failure leaves the history and the log file as they were.
    const std::string temp = rotated_name(path_, 1) + ".tmp";
    if (auto r = compress_to(temp); !r) {
        ::unlink(temp.c_str());
        fail(r.error().chain());
        return;
    }

    // An archive count of 0 is treated as 1, so the newest archive is kept in any case.
    const std::uint64_t count = std::max<std::uint64_t>(options_.archive_count, 1);
    ::unlink(rotated_name(path_, count).c_str());
    // Runs from the highest number down so that each target is already free: with a count of 3, 2
    // moves to 3, then 1 to 2. The other direction would overwrite archives. Gaps in the numbering
    // show up as ENOENT and are skipped.
    for (std::uint64_t i = count; i >= 2; --i) {
        const std::string from = rotated_name(path_, i - 1);
        const std::string to = rotated_name(path_, i);
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            warn(fmt::format("WARNING: failed to rotate {} \u2192 {}: {}\n", from, to,
                             std::strerror(errno)));
        }
    }
    if (::rename(temp.c_str(), rotated_name(path_, 1).c_str()) != 0) {
        // Saved first because unlink may change errno.
        const int err = errno;
        ::unlink(temp.c_str());
        fail(std::strerror(err));
        return;
    }
    // Empties the file only now that the archive has its final name. The descriptor is closed
    // again at once, as the writer needs one opened with O_APPEND.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        fail(std::strerror(errno));
        return;
    }
    ::close(fd);
    retry_at_.reset();
}

}  // namespace tavo::engine::util::tracing
