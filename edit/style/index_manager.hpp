#pragma once
// The style index manager: keeps "models/index.json" current and publishes every new copy
// on the style index channel. At start it loads the copy on disk; then at once and every
// hour it downloads the index from the edit-resources service (unless a copy of version
// 17 or later was written less than 30 minutes ago), saves it and publishes it. It ends when
// its owner's stop fires or the program's (`program_stop`), whichever comes first.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/watch.hpp"
#include "base/error.hpp"
#include "edit/style/http_get.hpp"
#include "edit/style/index.hpp"

namespace tavo::edit::style {

inline constexpr const char* kIndexTarget = "tavo_ai_edit::style::index";

struct StyleIndexManagerTiming {
    std::chrono::milliseconds refresh_interval{3'600'000};
    // A copy on disk younger than this, of version kFreshVersion or later, is kept.
    std::chrono::milliseconds fresh_age{1'800'000};
    // The index request's own time-outs; it uses no proxy.
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds total_timeout{120'000};
};

inline constexpr std::uint32_t kFreshVersion = 17;

class StyleIndexManager {
  public:
    StyleIndexManager(std::string styles_base_url, std::filesystem::path index_path,
                      base::watch::Sender<DownloadableStyleIndex> publisher, base::StopToken stop,
                      std::shared_ptr<base::BlockingPool> blocking,
                      StyleIndexManagerTiming timing = {}, base::StopToken program_stop = {})
        : styles_base_url_(std::move(styles_base_url)),
          index_path_(std::move(index_path)),
          publisher_(std::move(publisher)),
          stop_(std::move(stop)),
          program_stop_(std::move(program_stop)),
          blocking_(std::move(blocking)),
          timing_(timing) {}

    // The task body; ends only when one of the stop signals fires (while it waits for a
    // tick, or during a download, which is then abandoned).
    static boost::asio::awaitable<void> run(std::shared_ptr<StyleIndexManager> self);

  private:
    boost::asio::awaitable<void> load_from_disk();
    boost::asio::awaitable<bool> is_fresh();
    boost::asio::awaitable<void> refresh();
    boost::asio::awaitable<void> save(const DownloadableStyleIndex& index);
    void publish(DownloadableStyleIndex index);
    [[nodiscard]] bool stopped() const;
    boost::asio::awaitable<void> wait_stopped() const;

    std::string styles_base_url_;
    std::filesystem::path index_path_;
    base::watch::Sender<DownloadableStyleIndex> publisher_;
    base::StopToken stop_;
    base::StopToken program_stop_;
    std::shared_ptr<base::BlockingPool> blocking_;
    StyleIndexManagerTiming timing_;
    std::uint32_t published_version_ = 0;
};

}  // namespace tavo::edit::style
