// One POST /edit/infer over 100 generated photos with one style, against the engine program:
// from the request to "edit_inference_completed" on the event stream, with the generated
// levelling and cluster-embedding networks, a generated packed style and the stand-in DNG
// converter. Reports the seconds and the photos per second. Run by hand, never by ctest.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "ml/model_files.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xmp/tests/test_support.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::http::testing::Client;
using engine::http::testing::raw_request;

constexpr int kPhotos = 100;

std::vector<std::uint8_t> test_model(const std::string& name) {
    return xor_stream::testing::read_file(fs::path(TAVO_TEST_MODELS_DIR) / (name + ".onnx"));
}

void BM_InferOneHundredPhotos(benchmark::State& state) {
    const fs::path dir =
        fs::temp_directory_path() / ("tavo-infer-bench-" + base::Uuid::new_v4().to_simple());
    // The program hard-linked beside the generated networks, where the engine looks for its
    // bundled models.
    fs::create_directories(dir / "bin" / "models");
    const std::string program = (dir / "bin" / "tavo-revera-engine").string();
    std::error_code ec;
    fs::create_hard_link(TAVO_ENGINE_BINARY, program, ec);
    if (ec) fs::copy_file(TAVO_ENGINE_BINARY, program);
    for (const auto& [name, stem] :
         {std::pair{"rotation", "rotation"}, std::pair{"edit_cluster_embedding", "edit_cluster"}}) {
        xor_stream::testing::write_obfuscated(
            dir / "bin" / "models" / ml::model_file_name(*ml::ai_model(name)), test_model(stem));
    }
    const auto style = base::Uuid::new_v4();
    const auto sharelink = base::Uuid::new_v4();
    style_package::testing::PackageFields fields;
    fields.onnx_model = test_model("colour_v1");
    fields.pre_applied_parameters = xmp::testing::xmp_doc("crs:ProcessVersion=\"11.0\"");
    fields.version_string = "1.0.0";
    const fs::path packed =
        dir / "edit" / "models" / style.to_hyphenated() / (sharelink.to_hyphenated() + ".nml");
    fs::create_directories(packed.parent_path());
    xor_stream::testing::write_obfuscated(packed,
                                          style_package::testing::build_style_package(fields));
    fs::create_directories(dir / "shoot");
    nlohmann::json files = nlohmann::json::array();
    for (int n = 1; n <= kPhotos; ++n) {
        libraw::testing::DngLayout layout;
        layout.raw_width = 1200;
        layout.raw_height = 800;
        jaypeg::PixelImage preview{
            std::vector<std::uint8_t>(1200 * 800 * 3, static_cast<std::uint8_t>(40 + n)),
            std::nullopt, 1200, 800, 3};
        layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
        layout.jpeg_width = 1200;
        layout.jpeg_height = 800;
        const fs::path photo = dir / "shoot" / fmt::format("IMG_{:04}.dng", n);
        libraw::testing::write_file(photo, libraw::testing::make_dng(layout).bytes);
        files.push_back(photo.string());
    }

    engine::testing::EngineChild child(dir);
    if (!child.start(program, {"--dng-converter", TAVO_DNG_CONVERT_BINARY})) {
        state.SkipWithError("the engine did not start");
        return;
    }
    const auto port = child.wait_listening();
    if (!port) {
        state.SkipWithError("the engine never listened");
        return;
    }
    const nlohmann::json body = {{"style_id", style.to_hyphenated()},
                                 {"sharelink_id", sharelink.to_hyphenated()},
                                 {"camera_raw", true},
                                 {"files", files},
                                 {"online", false}};
    double seconds = 0;
    for (auto _ : state) {
        Client events(*port);
        events.write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
        events.read_until("\r\n\r\n", 10s);
        const auto start = std::chrono::steady_clock::now();
        Client client(*port);
        const auto reply = client.request(
            "POST", "/edit/infer",
            {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}, body.dump());
        if (reply.status != 202) {
            state.SkipWithError(
                ("POST /edit/infer answered " + std::to_string(reply.status)).c_str());
            break;
        }
        if (!events.read_until("event:edit_inference_completed", 1200s)) {
            state.SkipWithError("no edit_inference_completed");
            break;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        seconds = took.count();
        state.SetIterationTime(seconds);
    }
    state.counters["seconds"] = seconds;
    state.counters["photos_per_second"] = seconds > 0 ? kPhotos / seconds : 0;
    child.stop();
    fs::remove_all(dir);
}
BENCHMARK(BM_InferOneHundredPhotos)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
