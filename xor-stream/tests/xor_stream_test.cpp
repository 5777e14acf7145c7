#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "xor-stream/tests/obfuscate.hpp"
#include "xor-stream/xor_stream.hpp"

namespace tavo::xor_stream {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class XorStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("xor-stream-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write_raw(const Bytes& bytes) {
        auto path = dir_ / "payload_b.nml";
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static base::Result<Bytes> read(const fs::path& path) {
        return read_deobfuscated(std::fopen(path.c_str(), "rb"));
    }

    fs::path dir_;
};

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// Serves its bytes in reads of at most `piece` bytes, or fails on the read numbered
// `fail_at` (counting from 0).
class ChoppySource : public ByteSource {
  public:
    ChoppySource(Bytes bytes, std::size_t piece, int fail_at = -1)
        : bytes_(std::move(bytes)), piece_(piece), fail_at_(fail_at) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (reads_++ == fail_at_) return base::Error("Input/output error (os error 5)");
        const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - pos_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
        pos_ += n;
        return n;
    }

  private:
    Bytes bytes_;
    std::size_t piece_;
    int fail_at_;
    int reads_ = 0;
    std::size_t pos_ = 0;
};

TEST_F(XorStreamTest, APayloadBeyondTheBoundFailsWithoutGrowingPastIt) {
    // Deflated zeros: 8 MiB from a few kilobytes, the shape of a hostile model file.
    const Bytes zeros(8 << 20, 0);
    const Bytes file = testing::obfuscate(zeros);
    ASSERT_LT(file.size(), std::size_t{64} << 10);
    for (const std::size_t bound : {std::size_t{1} << 20, (std::size_t{8} << 20) - 1}) {
        auto got = read_deobfuscated(std::make_unique<MemorySource>(file), bound);
        ASSERT_FALSE(got.ok()) << bound;
        EXPECT_EQ(got.error().message(), kPayloadTooLarge);
    }
    // A payload of exactly the bound, and the default bound, read whole.
    auto exact = read_deobfuscated(std::make_unique<MemorySource>(file), zeros.size());
    ASSERT_TRUE(exact.ok()) << exact.error().chain();
    EXPECT_EQ(exact->size(), zeros.size());
    auto whole = read(write_raw(file));
    ASSERT_TRUE(whole.ok()) << whole.error().chain();
    EXPECT_EQ(whole->size(), zeros.size());
}

TEST_F(XorStreamTest, LargeDeflatedZerosInflateToExactlyTheirCount) {
    // The hostile files of the engine's tests are made by repeating one deflated block;
    // they must stand for the zeros they claim, across the blocks and the tail.
    for (const std::uint64_t count :
         {std::uint64_t{0}, std::uint64_t{5}, (std::uint64_t{24} << 20) + 7}) {
        const Bytes file = testing::obfuscated_zeros(count);
        auto got = read_deobfuscated(std::make_unique<MemorySource>(file), kMaxPayloadSize);
        ASSERT_TRUE(got.ok()) << count << ": " << got.error().chain();
        EXPECT_EQ(got->size(), count);
        EXPECT_TRUE(*got == Bytes(got->size(), 0)) << count;
    }
}

TEST_F(XorStreamTest, PayloadsOfEverySizeComeBackWhole) {
    // Random bytes barely compress, so the larger cases span several 32 KiB reads and
    // show the key position carrying over between them.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{13}, kBufferSize - 1,
                             kBufferSize + 7, std::size_t{200000}}) {
        const Bytes payload = random_bytes(size, static_cast<unsigned>(size));
        auto got = read(write_raw(testing::obfuscate(payload)));
        ASSERT_TRUE(got.ok()) << size << ": " << got.error().chain();
        EXPECT_EQ(*got, payload) << size;
    }
}

TEST_F(XorStreamTest, KeyPositionCarriesOverFullAndShortReads) {
    // Zero bytes through the key show the key itself: after a full 32768-byte read the
    // next byte pairs with key[32768 mod 13] = key[8].
    const Bytes zeros(kBufferSize + 20, 0);
    XorReader reader(std::make_unique<MemorySource>(zeros));
    auto first = reader.fill_buf();
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->size(), kBufferSize);
    EXPECT_EQ((*first)[13], kKey[0]);
    EXPECT_EQ(reader.key_position(), 8u);
    // Unconsumed bytes come back without another read.
    reader.consume(kBufferSize - 1);
    auto rest = reader.fill_buf();
    ASSERT_TRUE(rest.ok());
    ASSERT_EQ(rest->size(), 1u);
    reader.consume(1);
    auto second = reader.fill_buf();
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second->size(), 20u);
    EXPECT_EQ((*second)[0], kKey[8]);
    EXPECT_EQ(reader.key_position(), (8u + 20u) % 13u);

    // Short reads of every odd size decode to the same payload as whole ones.
    const Bytes payload = random_bytes(70000, 3);
    const Bytes file = testing::obfuscate(payload);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4099}, kBufferSize}) {
        auto got = read_deobfuscated(std::make_unique<ChoppySource>(file, piece));
        ASSERT_TRUE(got.ok()) << piece << ": " << got.error().chain();
        EXPECT_EQ(*got, payload) << piece;
    }
}

TEST_F(XorStreamTest, StreamingServesAnyRequestSize) {
    Bytes text(100000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i % 251);
    const Bytes file = testing::obfuscate(text);
    for (std::size_t request : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
        DeobfuscatedStream stream(std::make_unique<MemorySource>(file));
        Bytes got;
        Bytes chunk(request);
        for (;;) {
            auto n = stream.read(chunk);
            ASSERT_TRUE(n.ok()) << n.error().chain();
            if (*n == 0) break;
            got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(got, text) << request;
        auto after = stream.read(chunk);
        ASSERT_TRUE(after.ok());
        EXPECT_EQ(*after, 0u);
    }
}

TEST_F(XorStreamTest, EndsOfFiles) {
    const Bytes payload = random_bytes(100000, 7);
    const Bytes file = testing::obfuscate(payload);
    Bytes longer = file;
    for (int i = 0; i < 100; ++i) longer.push_back(static_cast<std::uint8_t>(i));
    struct Case {
        const char* name;
        Bytes bytes;
        const char* error;  // null: the payload comes back whole
        bool empty;
    };
    const std::vector<Case> cases = {
        {"bytes after the end marker", longer, nullptr, false},
        {"zero-length file", {}, nullptr, true},
        {"cut in the middle", Bytes(file.begin(), file.begin() + file.size() / 2), kTruncatedStream,
         false},
        {"cut one byte short", Bytes(file.begin(), file.end() - 1), kTruncatedStream, false},
        {"first byte only", Bytes(file.begin(), file.begin() + 1), kTruncatedStream, false},
    };
    for (const auto& c : cases) {
        auto got = read(write_raw(c.bytes));
        if (c.error != nullptr) {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().chain();
            EXPECT_EQ(*got, c.empty ? Bytes{} : payload) << c.name;
        }
    }
}

TEST_F(XorStreamTest, DamagedFilesFailOrDifferButNeverHang) {
    Bytes text(5000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>('a' + i % 7);
    const Bytes file = testing::obfuscate(text);
    // The last byte is left alone: its bits after the end marker are padding.
    for (std::size_t at = 0; at + 1 < file.size(); at += 37) {
        Bytes damaged = file;
        damaged[at] ^= 0x40;
        auto got = read(write_raw(damaged));
        if (got.ok()) {
            EXPECT_NE(*got, text) << at;
        } else {
            EXPECT_TRUE(got.error().message() == kCorruptStream ||
                        got.error().message() == kTruncatedStream)
                << at << ": " << got.error().message();
        }
    }
    // A block type that does not exist (the bits 11) is malformed for certain; so is a
    // plain file written without the key.
    const Bytes reserved = {static_cast<std::uint8_t>(0x07 ^ kKey[0]),
                            static_cast<std::uint8_t>(kKey[1])};
    auto got = read(write_raw(reserved));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), kCorruptStream);
}

TEST_F(XorStreamTest, ReadErrorsComeBackUnchanged) {
    const Bytes file = testing::obfuscate(random_bytes(100000, 9));
    for (int fail_at : {0, 1, 2}) {
        auto got = read_deobfuscated(std::make_unique<ChoppySource>(file, kBufferSize, fail_at));
        ASSERT_FALSE(got.ok()) << fail_at;
        EXPECT_EQ(got.error().message(), "Input/output error (os error 5)") << fail_at;
    }
    // A directory opens but cannot be read.
    auto got = read(dir_);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("os error"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace tavo::xor_stream
