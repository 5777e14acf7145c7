// Payload reader throughput, in payload bytes per second, for a model-sized file read
// from disk: an incompressible payload (the XOR pass and file reads dominate) and a
// compressible one (inflation dominates).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "xor-stream/tests/obfuscate.hpp"
#include "xor-stream/xor_stream.hpp"

namespace {

namespace fs = std::filesystem;
using tavo::xor_stream::read_deobfuscated;

std::vector<std::uint8_t> payload(bool compressible, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::mt19937 gen(42);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = compressible ? static_cast<std::uint8_t>((i / 64) % 17 + (gen() % 4))
                              : static_cast<std::uint8_t>(gen());
    }
    return out;
}

void BM_ReadDeobfuscated(benchmark::State& state) {
    const bool compressible = state.range(0) != 0;
    const std::size_t size = std::size_t{16} << 20;
    const auto path = fs::temp_directory_path() /
                      (compressible ? "xor-bench-compressible_b.nml" : "xor-bench-random_b.nml");
    tavo::xor_stream::testing::write_obfuscated(path, payload(compressible, size));
    for (auto _ : state) {
        auto bytes = read_deobfuscated(std::fopen(path.c_str(), "rb"));
        if (!bytes.ok() || bytes->size() != size) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    fs::remove(path);
}
BENCHMARK(BM_ReadDeobfuscated)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
