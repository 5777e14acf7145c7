// Edit predictions through a loaded packed model's session pool, from 1, 2 and 4 threads
// at once, with the pool's capacity set to 1, 2 and 4: the cost of taking and giving back
// a set and how throughput follows the capacity. The network is the tiny generated colour
// model, so the figures are the pool's and the runtime's overhead per prediction.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/uuid.hpp"
#include "image/util.hpp"
#include "ml/edit/colour.hpp"
#include "ml/edit/packed_model.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml {
namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path root;
    ModelDirs dirs;
    fs::path package;
    EditModelInput input;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        x.root =
            fs::temp_directory_path() / ("edit-pool-bench-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(x.root / "binary");
        const std::string models = TAVO_TEST_MODELS_DIR;
        xor_stream::testing::write_obfuscated(
            x.root / "binary" / model_file_name(*ai_model("rotation")),
            xor_stream::testing::read_file(models + "/rotation.onnx"));
        x.dirs = ModelDirs{std::nullopt, x.root / "user-data", x.root / "binary", std::nullopt};
        style_package::testing::PackageFields fields;
        fields.onnx_model = xor_stream::testing::read_file(models + "/colour_v3.onnx");
        fields.pre_applied_parameters = "<x:xmpmeta/>";
        fields.version_string = "3.0.0";
        x.package = x.root / "style.nml";
        xor_stream::testing::write_obfuscated(x.package,
                                              style_package::testing::build_style_package(fields));
        const image::Rgb8Image photo{320, 240, std::vector<std::uint8_t>(320 * 240 * 3, 90)};
        x.input = *ColourEditModelV3().prepare_input(*image::encode_jpeg(photo, 90), {});
        return x;
    }();
    return f;
}

// One loaded model per capacity, shared by the benchmark's threads.
const EditModel& model_with_capacity(std::int64_t capacity) {
    static std::mutex mu;
    static std::map<std::int64_t, EditModel> models;
    std::lock_guard lock(mu);
    auto it = models.find(capacity);
    if (it == models.end()) {
        ::setenv(kPoolCapacityVariable, std::to_string(capacity).c_str(), 1);
        auto loaded = new_from_packed(fixture().package, false, fixture().dirs);
        ::unsetenv(kPoolCapacityVariable);
        if (!loaded.ok()) std::abort();
        it = models.emplace(capacity, std::move(*loaded)).first;
    }
    return it->second;
}

void BM_PredictThroughPool(benchmark::State& state) {
    const EditModel& model = model_with_capacity(state.range(0));
    for (auto _ : state) {
        auto out = predict(model, fixture().input);
        if (!out.ok()) state.SkipWithError("prediction failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredictThroughPool)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
}  // namespace tavo::ml
