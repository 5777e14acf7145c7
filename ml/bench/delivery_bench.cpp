// A verify pass over the userData models folder: cold (every file read and hashed) and
// warm (the fingerprint cache spares the reading). Prints bytes per second for the cold
// pass; the warm pass should cost one metadata query per component.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "ml/model_delivery/verifier.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo::ml;
using namespace tavo::ml::model_delivery;

// Times verify_all over a throwaway models folder. Folder writes one file for each model marked
// Downloaded and records the matching component list, and each benchmark builds its own before the
// timed loop, with the destructor deleting it on exit. The cold benchmark hands over an empty
// cache on every iteration, while the warm one makes a single untimed pass and gives its cache to
// all timed calls.
struct Folder {
    fs::path root;
    ModelDirs dirs;
    std::vector<Component> components;
    std::uint64_t bytes = 0;

    explicit Folder(std::size_t file_size) {
        root = fs::temp_directory_path() / ("delivery-bench-" + std::to_string(file_size));
        // The name depends only on the file size, so files left by an interrupted run would
        // otherwise still be here.
        fs::remove_all(root);
        fs::create_directories(root / "user");
        dirs.user_data_dir = root / "user";
        dirs.binary_dir = root / "bin";
        std::mt19937 rng(7);
        std::string data(file_size, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        for (const auto& model : ai_models()) {
            if (model.delivery != ModelDelivery::Downloaded) continue;
            std::ofstream(root / "user" / model_file_name(model), std::ios::binary) << data;
            Sha256 sha;
            sha.update(data.data(), data.size());
            // Digest and size come from the same buffer that was just written, so the files match
            // their components.
            components.push_back(
                {std::string(model.name), "m", hex_digest(sha.finish()), data.size()});
            bytes += data.size();
        }
    }
    ~Folder() { fs::remove_all(root); }
};

void BM_VerifyCold(benchmark::State& state) {
    (void)tavo::base::log::set_filter("off");
    Folder folder(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = verify_all(folder.components, folder.dirs, folder.dirs.user_data_dir, {});
        benchmark::DoNotOptimize(r);
    }
    // The byte count sums all files of one pass: with three models of 16 << 20 bytes, an iteration
    // would count 50,331,648.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder.bytes));
}
BENCHMARK(BM_VerifyCold)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_VerifyWarm(benchmark::State& state) {
    (void)tavo::base::log::set_filter("off");
    Folder folder(static_cast<std::size_t>(state.range(0)));
    const auto cache =
        verify_all(folder.components, folder.dirs, folder.dirs.user_data_dir, {}).cache;
    for (auto _ : state) {
        auto r = verify_all(folder.components, folder.dirs, folder.dirs.user_data_dir, cache);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_VerifyWarm)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
