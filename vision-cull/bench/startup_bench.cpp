// The cost of one run of the tool as the desktop starts it: `rgb 256` and `preview` on a small
// JPEG, each a whole process from spawn to exit, beside a bare process that does nothing. The
// difference is what loading the tool and its libraries costs per photo.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vision-cull/platform/image_encode.hpp"

extern char** environ;

namespace {

std::string small_photo() {
    const auto path = std::filesystem::temp_directory_path() / "tavo-vision-cull-startup.jpg";
    if (!std::filesystem::exists(path)) {
        cv::Mat rgb(480, 640, CV_8UC3);
        cv::randu(rgb, 0, 256);
        auto bytes = tavo::vision_cull::encode_jpeg(rgb, {}, 90);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()),
                   static_cast<std::streamsize>(bytes->size()));
    }
    return path.string();
}

// Runs the program with its output thrown away and waits for it; false when it fails.
bool run_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_each(benchmark::State& state, const std::vector<std::string>& args) {
    for (auto _ : state) {
        if (!run_process(args)) {
            state.SkipWithError("the process failed");
            return;
        }
    }
}

void BM_BareProcess(benchmark::State& state) { run_each(state, {"/bin/true"}); }
BENCHMARK(BM_BareProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rgb256(benchmark::State& state) {
    run_each(state, {TAVO_VISION_CULL_BIN, "rgb", small_photo(), "256"});
}
BENCHMARK(BM_Rgb256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Preview(benchmark::State& state) {
    run_each(state, {TAVO_VISION_CULL_BIN, "preview", small_photo()});
}
BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
