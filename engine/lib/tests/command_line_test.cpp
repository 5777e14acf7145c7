/*
 * Feeds argument lists and environment variables to parse_command_line and checks what comes back.
 * The parse helper captures the outcome together with both output streams; the outcome holds
 * either a CommandLine or an integer exit status. Because environment variables can supply values
 * too, the fixture clears them around each test.
 */
#include "engine/lib/command_line.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

namespace tavo::engine::lib {
namespace {

struct Parsed {
    std::variant<CommandLine, int> result;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<const char*> args) {
    // The program name takes slot zero, where argv conventionally holds it. The vector is a
    // by-value copy, so callers that print args[0] afterwards still see their own first option.
    args.insert(args.begin(), "tavo-revera-engine");
    std::ostringstream out, err;
    auto r = parse_command_line(static_cast<int>(args.size()), args.data(), out, err);
    return {std::move(r), out.str(), err.str()};
}

class CommandLineTest : public ::testing::Test {
  protected:
    // The environment is shared by the whole process, so values from the calling shell or an
    // earlier test would otherwise leak in. TearDown repeats this to drop whatever a test set
    // itself.
    void SetUp() override {
        for (const char* v : {"TAVO_AI_BIND", "TAVO_AI_DB_PATH", "FEATURE_FLAG",
                              "DNG_CONVERTER_MULTIPROCESSING_BATCH_SIZE"}) {
            ::unsetenv(v);
        }
    }
    void TearDown() override { SetUp(); }
};

TEST_F(CommandLineTest, DefaultsWithoutOptions) {
    auto p = parse({});
    // Stops here with the parser's error text on failure, since std::get on the wrong alternative
    // would throw.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(p.result)) << p.err;
    const auto& cl = std::get<CommandLine>(p.result);
    EXPECT_EQ(cl.address.to_string(), "127.0.0.1:33003");
    EXPECT_FALSE(cl.database.has_value());
    EXPECT_FALSE(cl.install_lrc_plugin);
    EXPECT_TRUE(cl.feature_flags.empty());
    EXPECT_FALSE(cl.dng_converter_multiprocessing_batch_size.has_value());
}

TEST_F(CommandLineTest, CommandLineWinsOverEnvironment) {
    ::setenv("TAVO_AI_BIND", "127.0.0.1:0", 1);
    ::setenv("TAVO_AI_DB_PATH", "/env/data.db", 1);
    // Only the address is given as an option, so port 45000 replaces the 0 from the environment
    // while the database path still comes from its variable.
    auto p = parse({"--address", "127.0.0.1:45000"});
    const auto& cl = std::get<CommandLine>(p.result);
    EXPECT_EQ(cl.address.port, 45000);
    EXPECT_EQ(cl.database, "/env/data.db");
    // Covers the equals-sign form; the brackets separate the colons of an IPv6 address from the
    // one before the port.
    auto v6 = parse({"--address=[::1]:8080"});
    EXPECT_EQ(std::get<CommandLine>(v6.result).address.to_string(), "[::1]:8080");
}

TEST_F(CommandLineTest, RejectsBadValuesWithStatusOne) {
    // Each row is a complete argument list with one defect, such as a host name instead of a
    // numeric address, port 70000 above the 65535 limit, or a batch size too large for 64 bits.
    const std::vector<std::vector<const char*>> bad = {
        {"--address", "localhost:80"},
        {"--address", "127.0.0.1"},
        {"--address", "127.0.0.1:70000"},
        {"--run-id", "abc"},
        {"--dng-converter-multiprocessing-batch-size", "-3"},
        {"--dng-converter-multiprocessing-batch-size", "3x"},
        {"--dng-converter-multiprocessing-batch-size", ""},
        {"--dng-converter-multiprocessing-batch-size", "0"},
        {"--dng-converter-multiprocessing-batch-size", "99999999999999999999999"},
        {"--install-lrc-plugin", "yes"},
        {"--no-such-option"},
        {"--database"},
    };
    for (const auto& args : bad) {
        auto p = parse(args);
        ASSERT_TRUE(std::holds_alternative<int>(p.result)) << args[0];
        EXPECT_EQ(std::get<int>(p.result), 1) << args[0];
        EXPECT_FALSE(p.err.empty()) << args[0];
    }
}

TEST_F(CommandLineTest, AcceptsWellFormedValues) {
    // One -f takes both eyeModelV2 and misspeltFlag, and they add to the earlier --feature-flag
    // value, giving three flags in command-line order.
    auto p = parse({"--run-id", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                    "--dng-converter-multiprocessing-batch-size", "+3", "--install-lrc-plugin",
                    "--feature-flag", "faceEmbeddingV2", "-f", "eyeModelV2", "misspeltFlag",
                    "--database", ""});
    ASSERT_TRUE(std::holds_alternative<CommandLine>(p.result)) << p.err;
    const auto& cl = std::get<CommandLine>(p.result);
    EXPECT_EQ(cl.run_id->to_simple(), "67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_EQ(cl.dng_converter_multiprocessing_batch_size, 3u);
    EXPECT_TRUE(cl.install_lrc_plugin);
    ASSERT_EQ(cl.feature_flags.size(), 3u);
    EXPECT_EQ(cl.feature_flags[0].kind(), feature_flags::FeatureFlagKind::FaceEmbeddingV2);
    EXPECT_EQ(cl.feature_flags[1].kind(), feature_flags::FeatureFlagKind::EyeModelV2);
    EXPECT_TRUE(cl.feature_flags[2].is_unknown());  // dropped later, not at parse time
    EXPECT_EQ(cl.database, "");
}

TEST_F(CommandLineTest, FeatureFlagFromEnvironment) {
    ::setenv("FEATURE_FLAG", "shipViaPlugin", 1);
    auto p = parse({});
    const auto& cl = std::get<CommandLine>(p.result);
    ASSERT_EQ(cl.feature_flags.size(), 1u);
    EXPECT_EQ(cl.feature_flags[0].kind(), feature_flags::FeatureFlagKind::ShipViaPlugin);
}

TEST_F(CommandLineTest, HelpAndVersionExitZero) {
    // Success without a CommandLine also uses the integer alternative, but with status 0 and the
    // text on out instead of err.
    auto v = parse({"--version"});
    EXPECT_EQ(std::get<int>(v.result), 0);
    EXPECT_NE(v.out.find("Tavo Revera Model 7.228.0"), std::string::npos);
    auto h = parse({"--help"});
    EXPECT_EQ(std::get<int>(h.result), 0);
    EXPECT_NE(h.out.find("Set the address and port to bind to"), std::string::npos);
    EXPECT_NE(h.out.find("TAVO_AI_BIND"), std::string::npos);
}

}  // namespace
}  // namespace tavo::engine::lib
