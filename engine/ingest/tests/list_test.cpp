// The folder browser's listing on temporary folder trees: two levels and no deeper, only
// real folders (links and files skipped, hidden folders kept), byte order, the empty
// listing for what cannot be opened, and the JSON form.

#include "engine/ingest/list.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "db/tests/test_support.hpp"

namespace tavo::engine::ingest::list_test {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

DirectoryList listed(std::string path, std::uint64_t count) {
    return DirectoryList{std::move(path), std::nullopt, count};
}

struct ListTest : ::testing::Test {
    db::testing::TempDir dir;
    fs::path card = dir.path() / "CARD";
    std::string at(const std::string& rest) const { return (card / rest).string(); }
};

TEST_F(ListTest, ListsFoldersTwoLevelsDeepInByteOrder) {
    fs::create_directories(card / "b" / "x" / "deeper");
    fs::create_directories(card / "B");
    fs::create_directories(card / "a" / "one");
    fs::create_directories(card / "a" / "two");
    fs::create_directories(card / ".hidden" / "in");
    touch(card / "a" / "file.jpg");
    touch(card / "IMG_0001.JPG");
    fs::create_directory_symlink(card / "a", card / "link-to-a");
    fs::create_directory_symlink(card / "a", card / "b" / "link-in-b");
    ASSERT_EQ(::mkfifo((card / "fifo").c_str(), 0600), 0);

    const DirectoryList got = list_directory_blocking(card.string());
    const DirectoryList want{card.string(),
                             std::vector<DirectoryList>{
                                 listed(at(".hidden"), 1),
                                 listed(at("B"), 0),
                                 listed(at("a"), 2),
                                 // Its link to a folder is no folder; "deeper" is not read.
                                 listed(at("b"), 1),
                             },
                             4};
    EXPECT_EQ(got, want);
}

TEST_F(ListTest, WhatCannotBeListedGivesTheEmptyListing) {
    fs::create_directories(card / "only-files");
    touch(card / "only-files" / "a.jpg");
    touch(card / "file.jpg");
    fs::create_directory_symlink(card / "gone", card / "dangling");
    for (const std::string& path : {at("only-files"), at("file.jpg"), at("missing"), at("dangling"),
                                    std::string(""), at("a") + '\0' + "b"}) {
        EXPECT_EQ(list_directory_blocking(path), listed(path, 0)) << path;
    }
    // A link to a folder given as the path itself is followed: the user chose it.
    fs::create_directories(card / "real" / "sub");
    fs::create_directory_symlink(card / "real", card / "chosen");
    EXPECT_EQ(list_directory_blocking(at("chosen")).subdirectory_count, 1u);
}

TEST_F(ListTest, ATrailingSeparatorIsKeptOnTheFolderButNotDoubled) {
    fs::create_directories(card / "DCIM" / "100CANON");
    const std::string path = card.string() + "/";
    const DirectoryList got = list_directory_blocking(path);
    EXPECT_EQ(got.path, path);
    ASSERT_TRUE(got.subdirectories.has_value());
    EXPECT_EQ(got.subdirectories->at(0), listed(at("DCIM"), 1));
}

TEST_F(ListTest, ANameThatIsNotUtf8ListsWithAnEmptyPath) {
    fs::create_directories(card / "ok");
    fs::create_directories(card / std::string("bad\xff"));
    const DirectoryList got = list_directory_blocking(card.string());
    ASSERT_EQ(got.subdirectory_count, 2u);
    // The empty text sorts first.
    EXPECT_EQ(got.subdirectories->at(0), listed("", 0));
    EXPECT_EQ(got.subdirectories->at(1), listed(at("ok"), 0));
}

TEST_F(ListTest, JsonFormKeepsItsMemberOrder) {
    fs::create_directories(card / "DCIM" / "100CANON");
    fs::create_directories(card / "MISC");
    const auto text = list_directory_blocking(card.string()).to_json_text();
    ASSERT_TRUE(text.ok());
    const std::string c = card.string();
    EXPECT_EQ(*text, R"({"path":")" + c + R"(","subdirectory_count":2,"subdirectories":[)" +
                         R"({"path":")" + c + R"(/DCIM","subdirectory_count":1},)" +
                         R"({"path":")" + c + R"(/MISC","subdirectory_count":0}]})");
    EXPECT_EQ(*listed("/x \"q\"", 0).to_json_text(),
              R"({"path":"/x \"q\"","subdirectory_count":0})");
    // The folder's own text comes from the request; bytes that are not UTF-8 cannot be
    // written as JSON.
    EXPECT_FALSE(listed("/x\xff", 0).to_json_text().ok());
}

TEST_F(ListTest, TheAsynchronousListingReadsOnTheBlockingPool) {
    fs::create_directories(card / "DCIM");
    base::BlockingPool blocking("list-test", 1);
    boost::asio::io_context ioc;
    std::optional<DirectoryList> got;
    // Named, so that the captures outlive the coroutine.
    auto body = [&]() -> boost::asio::awaitable<void> {
        got = co_await list_directory(blocking, *base::parse_request_path("_path", card.native()));
    };
    boost::asio::co_spawn(ioc, body(), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    ioc.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->subdirectory_count, 1u);
}

}  // namespace
}  // namespace tavo::engine::ingest::list_test
