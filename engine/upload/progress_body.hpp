#pragma once
// The streamed body of every machine-learning data PUT: it passes a file's bytes through
// unchanged, in chunks of at most 8192 bytes, and tells the debug log how the transfer
// goes: one record when it starts, one about every twentieth of the file, and one when the
// file has been read to its end. With debug records off it only counts bytes.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "cloud/http_client.hpp"

namespace tavo::engine::upload {

inline constexpr const char* kMlUploadTarget = "tavo_revera_engin::upload::ml_upload";
inline constexpr std::size_t kUploadChunkBytes = 8192;

class UploadProgressBody {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Logs the start record. `total` is the size the caller announces (the request's
    // Content-Length); `name` is what the records call the upload (the file's path).
    UploadProgressBody(cloud::http::ChunkSource inner, std::uint64_t total, std::string name,
                       Clock clock = {});

    // The next chunk, unchanged; none once the inner stream has ended (the end record is
    // logged then, once). A read error is handed on as it is, and the next call after it
    // ends the stream.
    boost::asio::awaitable<base::Result<std::optional<std::string>>> next();

    // A record every `interval` bytes: the total over 20, 0 below 20 bytes.
    [[nodiscard]] std::uint64_t interval() const { return interval_; }
    [[nodiscard]] std::uint64_t sent() const { return sent_; }

    // The body as the HTTP client pulls it.
    static cloud::http::ChunkSource into_source(std::shared_ptr<UploadProgressBody> body);

  private:
    void on_chunk(std::size_t n);
    void finish();

    cloud::http::ChunkSource inner_;
    std::string name_;
    Clock clock_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_at_;
    std::uint64_t total_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t sent_at_last_ = 0;
    std::uint64_t interval_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

// An open file read in order, one chunk of at most kUploadChunkBytes per pull, each read
// on `blocking` so that no runtime thread waits for the disk. The file is closed when the
// source is dropped.
class FileChunks {
  public:
    // Fails with the system's reason; the caller says what the file was.
    static base::Result<FileChunks> open(const std::filesystem::path& path);
    // The size of the open file.
    [[nodiscard]] base::Result<std::uint64_t> size() const;
    // The reader; it takes the file with it.
    static cloud::http::ChunkSource into_source(FileChunks file,
                                                std::shared_ptr<base::BlockingPool> blocking);

  private:
    struct Fd;
    explicit FileChunks(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
    std::shared_ptr<Fd> fd_;
};

}  // namespace tavo::engine::upload
