// One POST /edit/infer over 100 generated photos with one style, against the engine program:
// from the request to "edit_inference_completed" on the event stream, with the generated
// levelling and cluster-embedding networks, a generated packed style and the stand-in DNG
// converter. The photos are the 2400 x 1600 DNGs of the in-process inference bench, and
// its peer is the same: LibRaw's half-size decode of every photo, here in the bench's
// process after the request. Reports the seconds, the photos per second, the engine's CPU
// a photo (its own and its converter runs', read from /proc while it works, and the
// converter's part of it), the peer's, and their ratio. Like the in-process bench it runs
// only with OMP_WAIT_POLICY=passive, so that the peer's idle threads sleep. Run by hand,
// never by ctest.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/edit_inference/bench/bench_photos.hpp"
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

// A process's CPU in milliseconds: its own and that of the children it has waited for (the
// engine reaps every converter run); none when /proc cannot tell.
struct TreeCpu {
    double own_ms = 0;
    double children_ms = 0;
};
std::optional<TreeCpu> process_tree_cpu_ms(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold spaces.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // utime, stime, cutime and cstime are fields 14 to 17; f[0] is field 3.
    if (f.size() < 15) return std::nullopt;
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return TreeCpu{(std::stod(f[11]) + std::stod(f[12])) * tick_ms,
                   (std::stod(f[13]) + std::stod(f[14])) * tick_ms};
}

void BM_InferOneHundredPhotos(benchmark::State& state) {
    if (!engine::edit_inference::bench::peer_threads_sleep()) {
        state.SkipWithError("run with OMP_WAIT_POLICY=passive: LibRaw's idle threads spin");
        return;
    }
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
    std::vector<fs::path> photos;
    for (int n = 1; n <= kPhotos; ++n) {
        photos.push_back(dir / "shoot" / fmt::format("IMG_{:04}.dng", n));
        engine::edit_inference::bench::write_photo(photos.back(), n);
        files.push_back(photos.back().string());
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
    double engine_ms = 0;
    double converter_ms = 0;
    double peer_ms = 0;
    for (auto _ : state) {
        Client events(*port);
        events.write(
            raw_request("GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", *port)}}, ""));
        events.read_until("\r\n\r\n", 10s);
        const auto cpu_before = process_tree_cpu_ms(child.pid());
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
        const auto cpu_after = process_tree_cpu_ms(child.pid());
        if (!cpu_before || !cpu_after) {
            state.SkipWithError("the engine's CPU could not be read");
            break;
        }
        seconds = took.count();
        state.SetIterationTime(seconds);
        converter_ms = cpu_after->children_ms - cpu_before->children_ms;
        engine_ms = cpu_after->own_ms - cpu_before->own_ms + converter_ms;

        const double peer_before = engine::edit_inference::bench::process_cpu_ms();
        for (const auto& photo : photos) {
            if (!engine::edit_inference::bench::half_size_decode(photo)) {
                state.SkipWithError("the peer could not decode a photo");
                break;
            }
        }
        peer_ms = engine::edit_inference::bench::process_cpu_ms() - peer_before;
    }
    state.counters["seconds"] = seconds;
    state.counters["photos_per_second"] = seconds > 0 ? kPhotos / seconds : 0;
    state.counters["inference_cpu_ms_per_photo"] = engine_ms / kPhotos;
    state.counters["half_size_decode_cpu_ms_per_photo"] = peer_ms / kPhotos;
    state.counters["ratio"] = peer_ms > 0 ? engine_ms / peer_ms : 0;
    // The part of the engine's CPU its converter runs took.
    state.counters["converter_cpu_ms_per_photo"] = converter_ms / kPhotos;
    child.stop();
    fs::remove_all(dir);
}
BENCHMARK(BM_InferOneHundredPhotos)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
