/*
 * Exercises the ONNX Runtime setup close to the library: a small generated model is loaded from
 * disk and run on the CPU through the raw Ort calls, four threads asking for the environment must
 * receive the same one, and unusable paths must come back as errors. Loading goes through
 * load_cpu_session, whose result holds either a session or an error with a cause. The tests share
 * no state of their own beyond the process-wide environment.
 */
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ml/ort_env.hpp"

namespace tavo::ml {
namespace {

namespace fs = std::filesystem;

TEST(OnnxSmokeTest, GeneratedAddReluModelRunsOnTheCpu) {
    auto session = load_cpu_session(TAVO_ADD_RELU_MODEL, {.intra_op_threads = 1});
    ASSERT_TRUE(session.ok()) << session.error().chain();

    Ort::AllocatorWithDefaultOptions allocator;
    // The returned name is an owning pointer that dies at the end of the expression, so it is
    // copied into a string at once.
    EXPECT_EQ(std::string(session->GetInputNameAllocated(0, allocator).get()), "X");
    EXPECT_EQ(std::string(session->GetOutputNameAllocated(0, allocator).get()), "Y");

    std::array<float, 3> x{1.0f, 3.0f, -1.0f};
    std::array<int64_t, 2> shape{1, 3};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor wraps x without copying it, so the array has to stay alive until Run has
    // returned.
    auto input =
        Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
    const char* input_names[] = {"X"};
    const char* output_names[] = {"Y"};
    auto outputs = session->Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
    ASSERT_EQ(outputs.size(), 1u);
    auto info = outputs[0].GetTensorTypeAndShapeInfo();
    EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{1, 3}));
    const float* y = outputs[0].GetTensorData<float>();
    EXPECT_EQ((std::vector<float>(y, y + 3)), (std::vector<float>{2.0f, 1.0f, 0.0f}));
}

TEST(OnnxSmokeTest, EnvironmentIsCreatedOnceForAllThreads) {
    std::vector<Ort::Env*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            auto env = ort_env();
            if (env.ok()) seen[i] = *env;
        });
    }
    for (auto& t : threads) t.join();
    std::set<Ort::Env*> distinct(seen.begin(), seen.end());
    // Failed threads leave null, so a single distinct value only counts together with the null
    // check below.
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), nullptr);
}

TEST(OnnxSmokeTest, MissingOrBrokenModelIsAnErrorNamingTheFile) {
    auto dir = fs::path(TAVO_TEST_BINARY_DIR) / "onnx-smoke-bad-models";
    fs::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& bytes) {
        // The stream is a temporary, destroyed at the end of this statement. The file is therefore
        // flushed and closed before anything tries to load it.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    const std::vector<fs::path> bad = {
        dir / "missing.onnx",
        write("empty.onnx", ""),
        write("garbage.onnx", "\x08\x07garbage that is not a protobuf\xff\xfe"),
        write("truncated.onnx", "\x08\x08\x12\x0atavo-tests:\x80\x01"),
        dir,  // a folder
    };
    for (const auto& path : bad) {
        auto session = load_cpu_session(path);
        ASSERT_FALSE(session.ok()) << path;
        // The message must carry the full path for each kind of failure, while the specific reason
        // sits in the cause.
        EXPECT_EQ(session.error().message(), "Failed to load ONNX model " + path.string());
        ASSERT_NE(session.error().cause(), nullptr);
        EXPECT_FALSE(session.error().cause()->message().empty());
    }
}

}  // namespace
}  // namespace tavo::ml
