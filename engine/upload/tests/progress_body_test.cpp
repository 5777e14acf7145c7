// The progress-logging upload body: bytes pass through unchanged, and the debug log hears
// about the transfer at its start, about every twentieth of it, and once at its end.

#include "engine/upload/progress_body.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cloud/tests/run_sync.hpp"
#include "db/tests/test_support.hpp"

namespace tavo::engine::upload::progress_body_test {
namespace {

using base::log::Level;
using cloud::testing::run_sync;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// `size` bytes in chunks of at most 8192, optionally failing once after `fail_after` chunks.
cloud::http::ChunkSource bytes_of(std::size_t size, std::optional<std::size_t> fail_after = {}) {
    auto state = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);  // sent, chunks
    return [state, size,
            fail_after]() -> boost::asio::awaitable<base::Result<std::optional<std::string>>> {
        if (fail_after && state->second == *fail_after) {
            ++state->second;
            co_return base::Error("disk gone");
        }
        if (state->first >= size) co_return std::optional<std::string>();
        const std::size_t n = std::min(kUploadChunkBytes, size - state->first);
        std::string chunk(n, '\0');
        for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((state->first + i) % 251);
        state->first += n;
        ++state->second;
        co_return std::optional<std::string>(std::move(chunk));
    };
}

struct Drained {
    std::string bytes;
    std::vector<std::string> errors;
};

Drained drain(UploadProgressBody& body) {
    Drained out;
    for (int guard = 0; guard < 100000; ++guard) {
        auto chunk = run_sync(body.next());
        if (!chunk.ok()) {
            out.errors.push_back(chunk.error().message());
            continue;
        }
        if (!chunk->has_value()) break;
        out.bytes += **chunk;
    }
    return out;
}

std::size_t count_of(base::log::CaptureSink& sink, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : sink.records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(UploadProgressBody, RecordsComeEveryTwentiethOfTheFileAndOnceAtTheEnd) {
    struct Case {
        std::size_t size;
        std::uint64_t interval;
        std::size_t progress_records;
    };
    // 100,000 bytes: a record after each of the 12 full chunks, none after the 1,696-byte
    // tail. Below 20 bytes the interval is 0 and every chunk has its record. A large file
    // has about 20: for 1,000,000 bytes a record every seventh chunk.
    for (const Case c :
         {Case{100'000, 5'000, 12}, Case{19, 0, 1}, Case{0, 0, 0}, Case{1'000'000, 50'000, 17}}) {
        SCOPED_TRACE(c.size);
        base::log::ScopedCapture log(Level::Debug);
        UploadProgressBody body(bytes_of(c.size), c.size, "/tmp/x/metadata.gz");
        EXPECT_EQ(body.interval(), c.interval);
        const auto drained = drain(body);
        EXPECT_EQ(drained.bytes.size(), c.size);
        EXPECT_TRUE(log->contains(Level::Debug,
                                  fmt::format("Starting upload of '/tmp/x/metadata.gz' ({} bytes, "
                                              "will log every {} bytes)",
                                              c.size, c.interval)));
        EXPECT_EQ(count_of(log.sink(), "Upload progress '/tmp/x/metadata.gz'"), c.progress_records);
        EXPECT_EQ(count_of(log.sink(), "Upload completed '/tmp/x/metadata.gz'"), 1u);
        // Asking again after the end gives the end again, with no second record.
        EXPECT_FALSE(run_sync(body.next())->has_value());
        EXPECT_EQ(count_of(log.sink(), "Upload completed"), 1u);
    }
}

TEST(UploadProgressBody, RatesAndTheRemainingTimeComeFromTheClock) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    UploadProgressBody::Clock clock = [now] { return *now; };
    base::log::ScopedCapture log(Level::Debug);
    // 20 chunks of 8192 bytes: a record after each.
    UploadProgressBody body(bytes_of(20 * 8192), 20 * 8192, "a.tar", clock);

    // Within the first second every rate and the remaining time read 0.
    *now += 500ms;
    ASSERT_TRUE(run_sync(body.next()).ok());
    EXPECT_TRUE(
        log->contains(Level::Debug,
                      "Upload progress 'a.tar': 5.0% (8192/163840 bytes) - 0.0 KB/s overall, "
                      "0.0 KB/s recent - ETA: 0s"));
    // Two seconds in: 16 KiB sent, 8 KiB/s overall; 8 KiB in the 1.5 s since the last.
    *now += 1500ms;
    ASSERT_TRUE(run_sync(body.next()).ok());
    EXPECT_TRUE(log->contains(Level::Debug,
                              "Upload progress 'a.tar': 10.0% (16384/163840 bytes) - 8.0 KB/s "
                              "overall, 5.3 KB/s recent - ETA: 18s"));
    *now += 2s;
    drain(body);
    EXPECT_TRUE(log->contains(
        Level::Debug, "Upload completed 'a.tar': 163840 bytes in 4.0s (40.0 KB/s average)"));
}

TEST(UploadProgressBody, TheEndRecordCountsWhatWasReadAndErrorsPassThrough) {
    base::log::ScopedCapture log(Level::Debug);
    // The file turned out shorter than announced, and one read failed on the way.
    UploadProgressBody body(bytes_of(10'000, 1), 50'000, "short.gz");
    auto first = run_sync(body.next());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)->size(), 8192u);
    auto failed = run_sync(body.next());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "disk gone");
    // After a read error the stream ends, with its end record.
    EXPECT_FALSE(run_sync(body.next())->has_value());
    EXPECT_TRUE(log->contains(Level::Debug, "Upload completed 'short.gz': 8192 bytes in"));
}

TEST(UploadProgressBody, WithDebugRecordsOffTheBytesPassAndNothingIsLogged) {
    base::log::ScopedCapture log(Level::Info);
    UploadProgressBody body(bytes_of(100'000), 100'000, "quiet.gz");
    const auto drained = drain(body);
    ASSERT_EQ(drained.bytes.size(), 100'000u);
    for (std::size_t i = 0; i < drained.bytes.size(); i += 997)
        ASSERT_EQ(static_cast<unsigned char>(drained.bytes[i]), i % 251);
    EXPECT_EQ(log->records().size(), 0u);
}

TEST(FileChunks, AFileIsReadInOrderInChunksOfAtMost8192Bytes) {
    db::testing::TempDir dir;
    std::string content(20'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const auto path = dir.write("f.bin", content);
    auto file = FileChunks::open(path);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->size().value(), 20'000u);
    auto blocking = std::make_shared<base::BlockingPool>("t", 1);
    auto source = FileChunks::into_source(std::move(*file), blocking);
    std::string read;
    std::vector<std::size_t> sizes;
    for (;;) {
        auto chunk = run_sync(source());
        ASSERT_TRUE(chunk.ok());
        if (!chunk->has_value()) break;
        sizes.push_back((*chunk)->size());
        read += **chunk;
    }
    EXPECT_EQ(read, content);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));
    EXPECT_FALSE(FileChunks::open(dir / "missing").ok());
}

}  // namespace
}  // namespace tavo::engine::upload::progress_body_test
