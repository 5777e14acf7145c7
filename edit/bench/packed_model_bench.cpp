// Validating a packed style model of 150 MB, the size of the larger trained styles: the
// obfuscation removed, the stream inflated and the package verified.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "edit/style/packed_model.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& package_150mb() {
    static const fs::path path = [] {
        tavo::style_package::testing::PackageFields f;
        // Model weights compress poorly: random bytes stand in for them.
        std::vector<std::uint8_t> model(150u << 20);
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i + 8 <= model.size(); i += 8) {
            const auto v = rng();
            std::memcpy(model.data() + i, &v, 8);
        }
        f.onnx_model = std::move(model);
        f.pre_applied_parameters = "<x:xmpmeta/>";
        const auto bytes = tavo::xor_stream::testing::obfuscate(
            tavo::style_package::testing::build_style_package(f));
        const auto p = fs::temp_directory_path() / "tavo-bench-150mb.nml";
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }();
    return path;
}

void BM_ValidatePackedModel150MB(benchmark::State& state) {
    const auto& p = package_150mb();
    for (auto _ : state) {
        auto r = tavo::edit::style::validate_packed_model(p);
        if (!r.ok()) state.SkipWithError(r.error().chain().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(p)));
}
BENCHMARK(BM_ValidatePackedModel150MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
