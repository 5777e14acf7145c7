/*
 * Fills an asset record from its file and then streams that file to the upload API. The metadata
 * and develop settings are read first and stored whatever happens later, so they remain in the
 * record when opening or sending fails. The body stream owns the file descriptor and hands the API
 * one chunk per call, until an empty result marks the end.
 */
#include "xmp/training_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "xmp/develop_settings.hpp"
#include "xmp/file_io.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {

namespace {

// Sent for every asset, whatever the file contains.
constexpr const char* kContentType = "image/x-adobe-dng";

// Reads an open file from its start in chunks of at most kUploadChunkSize bytes.
class FileBodyStream final : public UploadBodyStream {
  public:
    // Takes over the descriptor, and the destructor closes it.
    explicit FileBodyStream(int fd) : fd_(fd) {}
    ~FileBodyStream() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    FileBodyStream(const FileBodyStream&) = delete;
    FileBodyStream& operator=(const FileBodyStream&) = delete;

    // Gives a chunk, an empty optional at the end of the file, or an error. After the end or an
    // error, done_ makes further calls return the empty optional without reading.
    base::Result<std::optional<std::vector<std::uint8_t>>> next() override {
        if (done_) return std::optional<std::vector<std::uint8_t>>();
        std::vector<std::uint8_t> chunk(kUploadChunkSize);
        for (;;) {
            ssize_t n = ::read(fd_, chunk.data(), chunk.size());
            if (n < 0) {
                // A signal interrupted the read before any data came, so it is tried again.
                if (errno == EINTR) continue;
                done_ = true;
                return base::Error(std::strerror(errno));
            }
            if (n == 0) {
                done_ = true;
                return std::optional<std::vector<std::uint8_t>>();
            }
            // A read may return less than was asked for, so the chunk is cut to the bytes that
            // arrived.
            chunk.resize(static_cast<std::size_t>(n));
            return std::optional(std::move(chunk));
        }
    }

  private:
    int fd_;
    bool done_ = false;
};

}  // namespace

// No value means that the file or its packet could not be read or the text did not decode; JSON
// null means a packet without the property.
std::optional<nlohmann::json> read_file_develop_settings(const std::filesystem::path& path) {
    auto handle = file_io::open(path);
    if (!handle.ok()) return std::nullopt;
    auto packet = file_io::read_xmp(*handle);
    // The handle is released unwritten at the end of this scope.
    if (!packet) return std::nullopt;
    auto text = packet->get_text(ns::tavo_core, "DevelopSettings");
    if (!text) return nlohmann::json(nullptr);
    auto decoded = decode_develop_settings(*text);
    if (!decoded.ok()) return std::nullopt;
    return std::move(decoded).value();
}

base::Result<void> upload_training_asset(AssetUploadApi& api, TrainingUploadAsset& asset,
                                         const RawMetadataObjectReader& read_raw_metadata) {
    asset.metadata = read_raw_metadata ? read_raw_metadata(asset.path) : std::nullopt;
    asset.develop_settings = read_file_develop_settings(asset.path);

    int fd = ::open(asset.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error(std::strerror(errno)).context("Failed to open asset file");
    // From here on each return closes the descriptor through body. The stream ends with this
    // function, so the API must be done with it when its call returns.
    FileBodyStream body(fd);

    struct stat st{};
    if (::stat(asset.path.c_str(), &st) != 0)
        return base::Error(std::strerror(errno))
            .context("Failed to get file length for asset file");
    const auto length = static_cast<std::uint64_t>(st.st_size);

    TAVO_INFO("tavo_ai_edit::style", "Uploading asset '{}' len {} for edit model training",
              asset.path.string(), length);
    auto uploaded = api.upload_asset(asset.upload_url, kContentType, length, body);
    if (!uploaded.ok()) return std::move(uploaded).error().context("Failed to upload asset");
    return {};
}

}  // namespace tavo::xmp
