// Runs a fuzz target over saved inputs when no fuzzing engine is linked: every argument
// is a file, or a folder whose files are all run (in name order). Used by ctest to replay
// the seed corpus and the inputs earlier fuzzing runs found, and by hand to replay a crash.
//
// Each input's path goes to the error stream before it runs, so whatever ends the process
// (a sanitizer report, a failed assertion, a signal, ctest's time-out) the last path
// printed names the input that did it. An input still running after kSecondsPerInput is
// reported as a hang, as libFuzzer's -timeout does in the fuzzing runs.

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Generous, as the replay runs under the sanitizers on a loaded CI machine; a seed takes
// milliseconds.
constexpr unsigned kSecondsPerInput = 120;

void write_stderr(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

extern "C" void on_hang(int) {
    write_stderr(
        "fuzz replay: the input above still runs after the time allowed for one "
        "input: a hang\n");
    ::_exit(1);
}

int run_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f),
                                          std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "fuzz replay: %s\n", path.c_str());
    std::fflush(stderr);
    ::alarm(kSecondsPerInput);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ::alarm(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::signal(SIGALRM, on_hang);
    int failures = 0;
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::vector<fs::path> files;
        if (fs::is_directory(arg)) {
            for (const auto& entry : fs::directory_iterator(arg)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (const auto& file : files) {
            failures += run_file(file);
            ++runs;
        }
    }
    std::printf("fuzz replay: %zu input(s) replayed\n", runs);
    if (runs == 0) std::fprintf(stderr, "fuzz replay: no input found\n");
    return failures == 0 && runs > 0 ? 0 : 1;
}
