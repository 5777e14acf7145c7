#pragma once
// Model roots holding the generated program graphs under the program models' names, and
// a module factory that records where and how often modules are opened.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/concurrency/thread_name.hpp"
#include "ml/program_hosts.hpp"
#include "ml/program_temp_file.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml::testing {

inline std::vector<std::uint8_t> program_bytes(const std::string& stem) {
    return xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/" + stem + ".onnx");
}

// Files in the process's private program folder: the programs of live modules.
inline std::size_t program_files() {
    auto dir = program::private_program_dir();
    if (!dir.ok()) return 0;
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
        (void)entry;
        ++n;
    }
    return n;
}

struct OpenRecord {
    std::string thread_name;
    int nice = 0;
};

// Opens the real modules, counting the calls and noting the calling thread.
struct RecordingFactory {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<OpenRecord>> records = std::make_shared<std::vector<OpenRecord>>();

    program::ProgramModuleFactory factory() const {
        return [calls = calls, mu = mu, records = records](const std::filesystem::path& path) {
            ++*calls;
            const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
            std::lock_guard lock(*mu);
            records->push_back({base::current_os_thread_name(), ::getpriority(PRIO_PROCESS, tid)});
            return program::open_onnx_program_module(path);
        };
    }
    program::ProgramHostOptions options(bool os_floor_met = true) const {
        return {os_floor_met, factory()};
    }
};

}  // namespace tavo::ml::testing
