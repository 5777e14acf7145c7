#pragma once
// What the edit inference benches share: a generated colour style packed as the model cache
// holds it, the generated cluster-embedding model, and inference services that convert with
// the stand-in DNG converter into a folder of the bench's own.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/uuid.hpp"
#include "edit/dng_convert.hpp"
#include "engine/edit_inference/items.hpp"
#include "ml/edit/packed_model.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::edit_inference::bench {

inline const char* kBenchStyleTemplate =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
    "xmlns:tavo_core=\"http://ns.tavoraw.com/tavo_core/1.0/\" crs:ProcessVersion=\"11.0\" "
    "tavo_core:StyleYear=\"2023\"/></rdf:RDF></x:xmpmeta>";

inline std::vector<std::uint8_t> bench_model(const std::string& name) {
    return xor_stream::testing::read_file(std::filesystem::path(TAVO_TEST_MODELS_DIR) /
                                          (name + ".onnx"));
}

struct BenchStyle {
    // The rotation model the style reads, kept while it runs.
    std::unique_ptr<ml::testing::ModelRoots> roots;
    std::shared_ptr<InferenceServices> services;
    ResolvedStyle style;
};

// The style of `colour_model` ("colour_v1"...) packed under `dir` at `version`, with
// services on a blocking pool of `threads`; none when a model does not load.
inline std::optional<BenchStyle> make_bench_style(const std::filesystem::path& dir,
                                                  const std::string& colour_model,
                                                  const std::string& version, std::size_t threads) {
    BenchStyle out;
    out.roots = std::make_unique<ml::testing::ModelRoots>();
    out.roots->add_bytes("rotation", bench_model("rotation"));
    style_package::testing::PackageFields fields;
    fields.onnx_model = bench_model(colour_model);
    fields.pre_applied_parameters = kBenchStyleTemplate;
    fields.version_string = version;
    const std::filesystem::path packed = dir / "style.nml";
    xor_stream::testing::write_obfuscated(packed,
                                          style_package::testing::build_style_package(fields));
    auto model = ml::new_from_packed(packed, false, out.roots->dirs());
    auto session = ml::new_session_from_bytes("edit_cluster", bench_model("edit_cluster"));
    if (!model.ok() || !session.ok()) return std::nullopt;
    auto blocking = std::make_shared<base::BlockingPool>("bench", threads);
    out.services = std::make_shared<InferenceServices>();
    out.services->conversion = {std::make_shared<edit::ProgramDngConverter>(
                                    TAVO_DNG_CONVERT_BINARY, std::chrono::minutes(2)),
                                std::make_shared<base::AsyncSemaphore>(4), blocking};
    out.services->derived_data_dir = dir / "derived-data";
    out.services->blocking = blocking;
    out.services->cluster_embedding = std::make_shared<ml::OnnxModelSlot>(std::move(*session));
    auto edit_model = std::make_shared<const ml::EditModel>(std::move(model).value());
    out.style = ResolvedStyle{.model = edit_model,
                              .common_xmp = edit_model->pre_applied_parameters,
                              .style_id = base::Uuid::new_v4(),
                              .camera_raw = true};
    return out;
}

}  // namespace tavo::engine::edit_inference::bench
