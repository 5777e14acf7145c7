#pragma once
// Fixtures of the in-memory cache tests: generated JPEG photos on disk, assets with their
// files, and running a coroutine to its end from a test.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "data/asset.hpp"
#include "db/tests/test_support.hpp"
#include "engine/meta/metadata_read.hpp"

namespace tavo::engine::cache::testing {

using Bytes = std::vector<std::uint8_t>;

// A JPEG of one colour.
Bytes solid_jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t red = 200,
                 std::uint8_t green = 120, std::uint8_t blue = 40);
// `jpeg` with an EXIF block holding the orientation and, when given, a thumbnail.
Bytes with_exif(const Bytes& jpeg, std::uint16_t orientation, const Bytes& thumbnail = {});
void write_file(const std::filesystem::path& path, const Bytes& bytes);

// Width and height read from a JPEG header; throws when it is not one.
std::pair<std::uint32_t, std::uint32_t> size_of(const Bytes& jpeg);

// A photo folder: assets made of files written into it.
class PhotoFolder {
  public:
    // An asset whose one file is `name`, of `type`, holding `bytes`.
    meta::AssetWithFiles asset(const std::string& name, const Bytes& bytes,
                               data::FileType type = data::FileType::JPEG);
    // An entry for `name` (written when `bytes` is given) appended to the asset's files.
    void add_file(meta::AssetWithFiles& asset, const std::string& name, data::FileType type,
                  const std::optional<Bytes>& bytes, std::optional<base::Uuid> style = {});
    [[nodiscard]] std::filesystem::path path(const std::string& name) const {
        return m_dir.path() / name;
    }

  private:
    tavo::db::testing::TempDir m_dir;
};

// Runs the coroutine on `pool` and waits for its result (a Result comes back as it is).
template <typename T>
T run(base::ThreadPool& pool, boost::asio::awaitable<T> body) {
    auto handle = base::spawn_task(pool.executor(), std::move(body), "test");
    auto done = handle.wait_for(std::chrono::seconds(60));
    if (!done) throw std::runtime_error("the coroutine did not end");
    if constexpr (std::is_same_v<base::task_result_t<T>, T>) {
        return std::move(*done);
    } else {
        if (!done->ok()) throw std::runtime_error(done->error().chain());
        if constexpr (!std::is_void_v<T>) return std::move(**done);
    }
}

}  // namespace tavo::engine::cache::testing
