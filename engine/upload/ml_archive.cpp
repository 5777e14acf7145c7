#include "engine/upload/ml_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "cloud/cloud_api.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/upload/progress_body.hpp"
#include "feature-flags/feature_flag.hpp"
#include "os/async.hpp"
#include "query/scan_status.hpp"

namespace tavo::engine::upload {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string archive_os_error(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// ---- GNU tar

constexpr std::size_t kBlock = 512;

void put_octal(char* field, std::size_t width, std::uint64_t value) {
    // width - 1 digits and a NUL, as GNU tar writes them.
    const std::string digits = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(field, digits.data(), width - 1);
    field[width - 1] = '\0';
}

std::array<char, kBlock> header(std::string_view name, std::uint64_t size, char type) {
    std::array<char, kBlock> h{};
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    put_octal(h.data() + 100, 8, 0644);
    put_octal(h.data() + 124, 12, size);
    put_octal(h.data() + 136, 12, 0);
    h[156] = type;
    std::memcpy(h.data() + 257, "ustar ", 6);
    std::memcpy(h.data() + 263, " ", 2);  // " " and a NUL
    // The checksum counts its own field as eight spaces.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    const std::string digits = fmt::format("{:06o}", sum);
    std::memcpy(h.data() + 148, digits.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    return h;
}

base::Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Error(archive_os_error(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return base::ok();
}

base::Result<void> write_padded(int fd, std::string_view bytes) {
    TAVO_TRY_VOID(write_all(fd, bytes.data(), bytes.size()));
    static const std::array<char, kBlock> zeros{};
    const std::size_t pad = (kBlock - bytes.size() % kBlock) % kBlock;
    return write_all(fd, zeros.data(), pad);
}

}  // namespace

// ---- MlUploadError

std::string MlUploadError::message() const {
    if (!cause_) return "Cancelled";
    return fmt::format("Failed to upload ML previews: {}", cause_->message());
}

base::Error MlUploadError::to_error() const {
    if (!cause_) return base::Error("Cancelled");
    return base::Error(*cause_).context(message());
}

// ---- PrivateTempFolder

base::Result<PrivateTempFolder> PrivateTempFolder::create(const fs::path& root) {
    std::error_code ec;
    const fs::path under = root.empty() ? fs::temp_directory_path(ec) : root;
    if (ec) return base::Error(ec.message());
    std::string pattern = (under / ".tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return base::Error(archive_os_error(errno));
    return PrivateTempFolder(fs::path(pattern));
}

PrivateTempFolder::PrivateTempFolder(PrivateTempFolder&& other) noexcept
    : path_(std::move(other.path_)) {
    other.path_.clear();
}

PrivateTempFolder::~PrivateTempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// ---- MlArchiveBuilder

MlArchiveBuilder::MlArchiveBuilder(fs::path folder, std::uint64_t limit)
    : folder_(std::move(folder)), limit_(limit) {}

MlArchiveBuilder::MlArchiveBuilder(MlArchiveBuilder&& o) noexcept
    : folder_(std::move(o.folder_)),
      limit_(o.limit_),
      number_(o.number_),
      fd_(std::exchange(o.fd_, -1)),
      total_(o.total_),
      items_(std::move(o.items_)) {}

MlArchiveBuilder& MlArchiveBuilder::operator=(MlArchiveBuilder&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        folder_ = std::move(o.folder_);
        limit_ = o.limit_;
        number_ = o.number_;
        fd_ = std::exchange(o.fd_, -1);
        total_ = o.total_;
        items_ = std::move(o.items_);
    }
    return *this;
}

MlArchiveBuilder::~MlArchiveBuilder() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<MlArchiveBuilder> MlArchiveBuilder::start(fs::path folder, std::uint64_t limit) {
    MlArchiveBuilder builder(std::move(folder), limit);
    TAVO_TRY_VOID(builder.open_next());
    return builder;
}

base::Result<void> MlArchiveBuilder::open_next() {
    ++number_;
    const fs::path path = folder_ / fmt::format(".{}.tar", number_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode);
    if (fd_ < 0) return base::Error(archive_os_error(errno));
    total_ = 0;
    items_.clear();
    return base::ok();
}

base::Result<void> MlArchiveBuilder::close_current() {
    static const std::array<char, 2 * kBlock> marker{};
    TAVO_TRY_VOID(write_all(fd_, marker.data(), marker.size()));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Error(archive_os_error(errno));
    return base::ok();
}

bool MlArchiveBuilder::closes_before(std::uint64_t size) const { return total_ + size >= limit_; }

base::Result<std::optional<MlImageArchive>> MlArchiveBuilder::add(std::string_view name,
                                                                  std::string_view bytes,
                                                                  MlArchiveItem item) {
    if (fd_ < 0) return base::Error("the archive builder has finished");
    std::optional<MlImageArchive> closed;
    if (closes_before(bytes.size())) {
        TAVO_TRY_VOID(close_current());
        closed = MlImageArchive{folder_ / fmt::format(".{}.tar", number_), std::move(items_)};
        TAVO_TRY_VOID(open_next());
    }
    if (name.size() > 100) {
        // The GNU long-name record: the whole name, NUL-terminated, ahead of the header.
        const auto longlink = header("././@LongLink", name.size() + 1, 'L');
        TAVO_TRY_VOID(write_all(fd_, longlink.data(), longlink.size()));
        std::string with_nul(name);
        with_nul.push_back('\0');
        TAVO_TRY_VOID(write_padded(fd_, with_nul));
    }
    const auto h = header(name, bytes.size(), '\0');
    TAVO_TRY_VOID(write_all(fd_, h.data(), h.size()));
    TAVO_TRY_VOID(write_padded(fd_, bytes));
    items_.push_back(std::move(item));
    total_ += bytes.size();
    return closed;
}

base::Result<MlImageArchive> MlArchiveBuilder::finish() {
    if (fd_ < 0) return base::Error("the archive builder has finished");
    TAVO_TRY_VOID(close_current());
    return MlImageArchive{folder_ / fmt::format(".{}.tar", number_), std::move(items_)};
}

// ---- one archive's upload

boost::asio::awaitable<base::Result<void>> upload_ml_images_tar(const MlArchiveContext& context,
                                                                base::Uuid upload_id,
                                                                fs::path archive,
                                                                std::string version) {
    TAVO_DEBUG(kMlUploadTarget, "Uploading ML images tar {} for project {}", archive.string(),
               upload_id.to_hyphenated());
    auto url = co_await context.cloud->get_ml_data_upload_url(upload_id, version);
    if (!url.ok()) co_return std::move(url).error();
    auto open = [archive]() -> base::Result<std::pair<FileChunks, std::uint64_t>> {
        auto file = FileChunks::open(archive);
        if (!file.ok()) {
            return std::move(file).error().context(
                fmt::format("Could not open '{}'", archive.string()));
        }
        TAVO_TRY(const auto size, file->size());
        return std::make_pair(std::move(*file), size);
    };
    auto opened = co_await base::run_blocking(*context.blocking, std::move(open), "upload::open");
    if (!opened.ok()) co_return std::move(opened).error();
    const std::uint64_t size = opened->second;
    const std::string shown = url_without_query(url->buffer());
    auto body = std::make_shared<UploadProgressBody>(
        FileChunks::into_source(std::move(opened->first), context.blocking), size,
        archive.string());
    TAVO_DEBUG(kMlUploadTarget, "Starting upload of ML images tar to {} with size {} bytes", shown,
               size);
    const auto started = std::chrono::steady_clock::now();
    auto put = co_await context.cloud->put_pre_signed_upload(
        std::move(*url), "application/tar", size,
        cloud::http::RequestBody::stream(UploadProgressBody::into_source(std::move(body)), size));
    if (!put.ok()) co_return std::move(put).error();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    TAVO_DEBUG(kMlUploadTarget, "Successfully uploaded ML images tar to {} ({} bytes)", shown,
               size);
    if (context.analytics) {
        const auto ns = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        const std::uint64_t duration_ms = static_cast<std::uint64_t>(ns / 1'000'000);
        const double seconds = static_cast<double>(ns) / 1e9;
        nlohmann::ordered_json event;
        event["project_id"] = upload_id.to_hyphenated();
        event["version"] = version;
        event["file_size_bytes"] = size;
        event["duration_ms"] = duration_ms;
        event["bytes_per_second"] = duration_ms == 0 ? 0.0 : static_cast<double>(size) / seconds;
        auto sent = context.analytics->send_event("ml_upload_speed", nlohmann::json(event));
        if (!sent.ok()) {
            TAVO_WARN(kMlUploadTarget, "Failed to send ml_upload_speed analytics event: {}",
                      sent.error().chain());
        }
    }
    co_return base::ok();
}

namespace {

struct JobTexts {
    const char* check_failed;
    const char* low_data;
};

boost::asio::awaitable<std::optional<MlUploadError>> run_job(const MlArchiveContext& context,
                                                             base::Uuid upload_id,
                                                             MlImageArchive archive,
                                                             const char* version, JobTexts texts,
                                                             bool mark) {
    auto low = co_await os::is_low_data_mode_async(*context.blocking, context.network);
    if (!low.ok()) {
        TAVO_INFO(kMlUploadTarget, "{}", texts.check_failed);
        co_return MlUploadError::cancelled();
    }
    if (*low) {
        TAVO_INFO(kMlUploadTarget, "{}", texts.low_data);
        co_return MlUploadError::cancelled();
    }
    auto uploaded = co_await upload_ml_images_tar(context, upload_id, archive.path, version);
    if (!uploaded.ok()) co_return MlUploadError::upload(std::move(uploaded).error());
    if (mark && context.pool) {
        std::vector<base::Uuid> ids;
        for (const auto& item : archive.items) {
            if (const auto* asset = std::get_if<data::Asset>(&item)) ids.push_back(asset->id);
        }
        if (!ids.empty()) {
            auto job = [pool = *context.pool,
                        ids = std::move(ids)]() mutable -> base::Result<void> {
                auto conn = pool.get();
                if (!conn.ok()) {
                    return std::move(conn).error().context(
                        "Failed to connect to database to mark assets as ML uploaded");
                }
                auto marked = query::scan_status::add_asset_status_bits(
                    **conn, ids, data::AssetStatus::ML_UPLOADED);
                if (!marked.ok())
                    return std::move(marked).error().context("Failed to update asset status flags");
                return base::ok();
            };
            auto marked = co_await base::run_blocking(*context.blocking, std::move(job),
                                                      "upload::mark_ml_uploaded");
            if (!marked.ok()) co_return MlUploadError::upload(std::move(marked).error());
        }
    }
    std::error_code ec;
    if (!fs::remove(archive.path, ec) || ec) {
        co_return MlUploadError::upload(base::Error(ec ? ec.message() : "the file is gone")
                                            .context("Failed to delete temporary tar file"));
    }
    co_return std::nullopt;
}

}  // namespace

MlUploadJob preview_upload_job(MlArchiveContext context, base::Uuid project_id) {
    return [context = std::move(context), project_id](
               MlImageArchive archive) -> boost::asio::awaitable<std::optional<MlUploadError>> {
        return run_job(context, project_id, std::move(archive), kPreviewVersion,
                       {"Failed to check low data mode, skipping ML previews upload",
                        "Low data mode is on, skipping ML previews upload"},
                       true);
    };
}

MlUploadJob bw_upload_job(MlArchiveContext context, base::Uuid upload_id) {
    // Black-and-white uploads report no speed.
    context.analytics = nullptr;
    return [context = std::move(context), upload_id](
               MlImageArchive archive) -> boost::asio::awaitable<std::optional<MlUploadError>> {
        return run_job(context, upload_id, std::move(archive), kBwVersion,
                       {"Failed to check low data mode, skipping ML bw data upload",
                        "Low data mode is on, skipping ML bw data upload"},
                       false);
    };
}

// ---- the jobs of one run

using Completions = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::optional<MlUploadError>)>;

struct MlArchiveUploads::State {
    State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), done(ex, 16) {}
    asio::strand<asio::any_io_executor> strand;
    Completions done;
    mutable std::mutex mu;
    std::size_t running = 0;
    std::optional<MlUploadError> first_error;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
};

MlArchiveUploads::MlArchiveUploads(asio::any_io_executor executor, MlUploadJob job,
                                   std::shared_ptr<const void> hold)
    : state_(std::make_shared<State>(std::move(executor))),
      job_(std::move(job)),
      hold_(std::move(hold)) {}

MlArchiveUploads::~MlArchiveUploads() {
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    {
        std::lock_guard lock(state_->mu);
        signals = std::move(state_->signals);
    }
    for (auto& signal : signals) {
        asio::post(state_->strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
}

std::size_t MlArchiveUploads::in_progress() const {
    std::lock_guard lock(state_->mu);
    return state_->running;
}

std::optional<MlUploadError> MlArchiveUploads::failed() const {
    std::lock_guard lock(state_->mu);
    return state_->first_error;
}

void MlArchiveUploads::start(MlImageArchive archive) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    {
        std::lock_guard lock(state_->mu);
        ++state_->running;
        state_->signals.push_back(signal);
    }
    std::weak_ptr<State> weak = state_;
    auto body = job_(std::move(archive));
    asio::co_spawn(
        state_->strand, std::move(body),
        asio::bind_cancellation_slot(
            signal->slot(), [weak, signal, hold = hold_](std::exception_ptr e,
                                                         std::optional<MlUploadError> outcome) {
                auto state = weak.lock();
                if (!state) return;
                if (e) {
                    outcome = MlUploadError::upload(base::Error("the upload job ended abnormally"));
                }
                {
                    std::lock_guard lock(state->mu);
                    --state->running;
                    std::erase(state->signals, signal);
                    if (outcome && !state->first_error) state->first_error = outcome;
                }
                state->done.try_send(boost::system::error_code{}, std::move(outcome));
            }));
}

boost::asio::awaitable<std::optional<MlUploadError>> MlArchiveUploads::make_room() {
    for (;;) {
        {
            std::lock_guard lock(state_->mu);
            if (state_->first_error) co_return state_->first_error;
            if (state_->running < 2) co_return std::nullopt;
        }
        (void)co_await state_->done.async_receive(
            asio::experimental::as_tuple(asio::use_awaitable));
    }
}

boost::asio::awaitable<std::optional<MlUploadError>> MlArchiveUploads::finish() {
    for (;;) {
        {
            std::lock_guard lock(state_->mu);
            if (state_->first_error) co_return state_->first_error;
            if (state_->running == 0) co_return std::nullopt;
        }
        (void)co_await state_->done.async_receive(
            asio::experimental::as_tuple(asio::use_awaitable));
    }
}

// ---- black-and-white training files

boost::asio::awaitable<base::Result<void>> collect_ml_bw_data(MlArchiveContext context,
                                                              feature_flags::FeatureFlags flags,
                                                              base::Uuid upload_id,
                                                              std::vector<fs::path> paths,
                                                              fs::path temp_root) {
    base::log::Span span(base::log::Level::Info, kMlUploadTarget, "collect_ml_bw_data",
                         {{"upload_id", upload_id.to_hyphenated()}});
    // Training data derived from the user's photos leaves only with their consent.
    if (!flags.is_enabled(feature_flags::FeatureFlagKind::UploadMlPreviews)) {
        TAVO_INFO(kMlUploadTarget, "Skipping ML bw data collection, feature flag disabled");
        co_return base::ok();
    }
    auto user = co_await context.cloud->get_user();
    if (!user.ok()) co_return std::move(user).error().context("Failed to fetch user metadata");
    if (!(user->preferences && user->preferences->opt_in_image_data_collection.value_or(false))) {
        TAVO_INFO(kMlUploadTarget,
                  "ML bw data upload skipped: user has not consented to ML upload");
        co_return base::ok();
    }
    if (paths.empty()) {
        TAVO_INFO(kMlUploadTarget, "Successfully collected and uploaded ML bw data");
        co_return base::ok();
    }
    auto folder = PrivateTempFolder::create(temp_root);
    if (!folder.ok()) {
        co_return std::move(folder).error().context(
            "Failed to create temporary directory for BW uploads");
    }

    auto run = [&]() -> boost::asio::awaitable<std::optional<MlUploadError>> {
        auto builder = MlArchiveBuilder::start(folder->path(), context.limit);
        if (!builder.ok()) co_return MlUploadError::upload(std::move(builder).error());
        MlArchiveUploads uploads(co_await asio::this_coro::executor,
                                 bw_upload_job(context, upload_id));
        std::size_t errors = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const fs::path& path = paths[i];
            auto read = [path]() -> base::Result<std::string> {
                std::ifstream in(path, std::ios::binary);
                if (!in) return base::Error(archive_os_error(errno)).context("opening the file");
                std::string bytes((std::istreambuf_iterator<char>(in)), {});
                if (in.bad())
                    return base::Error(archive_os_error(errno)).context("reading the file");
                return bytes;
            };
            auto bytes =
                co_await base::run_blocking(*context.blocking, std::move(read), "upload::read_bw");
            if (!bytes.ok()) {
                TAVO_WARN(kMlUploadTarget, "Failed to read file {}: {}", path.string(),
                          bytes.error().chain());
                ++errors;
                continue;
            }
            // An index keeps two files of one name apart in the archive.
            const std::string file_name =
                path.has_filename() ? path.filename().string() : std::string("unknown");
            const std::string name = fmt::format("{}-{}", i, file_name);
            if (builder->closes_before(bytes->size())) {
                if (auto error = co_await uploads.make_room()) co_return error;
            }
            auto closed = builder->add(name, *bytes, path);
            if (!closed.ok()) co_return MlUploadError::upload(std::move(closed).error());
            if (*closed) uploads.start(std::move(**closed));
            if (auto error = uploads.failed()) co_return error;
        }
        auto last = builder->finish();
        if (!last.ok()) co_return MlUploadError::upload(std::move(last).error());
        if (errors == paths.size()) {
            TAVO_WARN(kMlUploadTarget, "Failed to read any files, encountered {} errors", errors);
        }
        if (auto error = co_await uploads.make_room()) co_return error;
        uploads.start(std::move(*last));
        co_return co_await uploads.finish();
    };
    const auto outcome = co_await run();
    if (!outcome) {
        TAVO_INFO(kMlUploadTarget, "Successfully collected and uploaded ML bw data");
        co_return base::ok();
    }
    if (outcome->is_cancelled()) {
        TAVO_INFO(kMlUploadTarget, "ML bw collection cancelled");
        co_return base::ok();
    }
    auto error = outcome->to_error();
    TAVO_WARN(kMlUploadTarget, "Failed to collect ML bw data: {}", error.chain());
    co_return error;
}

std::string url_without_query(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) {
        // Not a URL after all: cut at the first character that could start a query.
        return std::string(text.substr(0, text.find_first_of("?#")));
    }
    boost::urls::url url(*parsed);
    url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

}  // namespace tavo::engine::upload
