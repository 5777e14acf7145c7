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

TEST_F(XorStreamTest, PayloadsOfEverySizeComeBackWhole) {
    // Random bytes barely compress, so the largest case spans several 32 KiB reads and
    // shows the key position carrying over between them.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{13}, kBufferSize - 1,
                             kBufferSize + 7, std::size_t{200000}}) {
        const Bytes payload = random_bytes(size, static_cast<unsigned>(size));
        auto got = read(write_raw(testing::obfuscate(payload)));
        ASSERT_TRUE(got.ok()) << size << ": " << got.error().chain();
        EXPECT_EQ(*got, payload) << size;
    }
}

TEST_F(XorStreamTest, BytesAfterTheEndMarkerAreIgnoredAndACutFileGivesItsLeadingPart) {
    const Bytes payload = random_bytes(100000, 7);
    Bytes file = testing::obfuscate(payload);

    Bytes longer = file;
    for (int i = 0; i < 100; ++i) longer.push_back(static_cast<std::uint8_t>(i));
    auto got = read(write_raw(longer));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, payload);

    Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
    got = read(write_raw(cut));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_LT(got->size(), payload.size());
    EXPECT_TRUE(std::equal(got->begin(), got->end(), payload.begin()));

    got = read(write_raw({}));
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
}

TEST_F(XorStreamTest, DamagedFilesFailOrDifferButNeverHang) {
    Bytes text(5000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>('a' + i % 7);
    const Bytes file = testing::obfuscate(text);
    // Flipping a byte near the start or in the middle changes the stream.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, file.size() / 2}) {
        Bytes damaged = file;
        damaged[at] ^= 0x40;
        auto got = read(write_raw(damaged));
        if (got.ok()) {
            EXPECT_NE(*got, text) << at;
        } else {
            EXPECT_EQ(got.error().message(), "corrupt deflate stream") << at;
        }
    }
    // A block type that does not exist (the bits 11) is malformed for certain.
    Bytes reserved = {static_cast<std::uint8_t>(0x07 ^ kKey[0]),
                      static_cast<std::uint8_t>(kKey[1])};
    auto got = read(write_raw(reserved));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "corrupt deflate stream");
}

}  // namespace
}  // namespace tavo::xor_stream
