// Benchmarks of the model pack and update checks that read whole files: the digest of one
// 64 MiB model file (the pack's files are tens to hundreds of megabytes; a first status
// after an install hashes them all), and a status of the nine-file pack once every file is
// proved (what each later status pays: one stat per file).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "desktop/services/model_packs.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

void BM_HashModelFile(benchmark::State& state) {
    testing::TempDir dir{"hash-bench"};
    const auto path = dir.path() / "model_b.nml";
    testing::write_file(path, std::string(64u << 20, 'm'));
    for (auto _ : state) benchmark::DoNotOptimize(hash_model_file(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_HashModelFile)->Unit(benchmark::kMillisecond);

void BM_ProvedPackStatus(benchmark::State& state) {
    testing::TempDir dir{"pack-bench"};
    ModelPackSettings settings;
    for (const std::string_view name : model_pack_file_names()) {
        const std::string bytes(1 << 20, name[0]);
        testing::write_file(dir.path() / name, bytes);
        settings.files.push_back({std::string(name), std::string(name.substr(0, name.size() - 6)),
                                  bytes.size(), *hash_model_file(dir.path() / name)});
    }
    if (!compute_model_pack_status(dir.path(), settings).ready) state.SkipWithError("not ready");
    for (auto _ : state) benchmark::DoNotOptimize(compute_model_pack_status(dir.path(), settings));
}
BENCHMARK(BM_ProvedPackStatus)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavo::desktop
