#include "engine/tests/edit_fixtures.hpp"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ml/model_files.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xmp/tests/test_support.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> test_model(const fs::path& test_models, const std::string& stem) {
    return xor_stream::testing::read_file(test_models / (stem + ".onnx"));
}

}  // namespace

fs::path program_with_edit_models(const fs::path& bin, const fs::path& engine,
                                  const fs::path& test_models) {
    fs::create_directories(bin / "models");
    const fs::path program = bin / engine.filename();
    // The engine with the catalog reader it runs from beside itself, as installed.
    for (const auto& [from, to] :
         {std::pair{engine, program},
          std::pair{engine.parent_path() / "tavo-catalog-reader", bin / "tavo-catalog-reader"}}) {
        std::error_code ec;
        // A hard link cannot cross file systems, among other failures, so the error code is taken
        // instead of an exception and a copy is tried. The copy has no overwrite option and throws
        // if the target exists.
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    }
    // Registry name first, then the stem of the test network; they differ for the cluster
    // embedding, which is read from edit_cluster.onnx.
    for (const auto& [name, stem] :
         {std::pair{"rotation", "rotation"}, std::pair{"edit_cluster_embedding", "edit_cluster"}}) {
        const auto* model = ml::ai_model(name);
        if (model == nullptr) throw std::runtime_error(std::string("no bundled model ") + name);
        xor_stream::testing::write_obfuscated(bin / "models" / ml::model_file_name(*model),
                                              test_model(test_models, stem));
    }
    return program;
}

void write_packed_style(const fs::path& edit_workspace, const base::Uuid& style,
                        const base::Uuid& sharelink, const fs::path& test_models) {
    style_package::testing::PackageFields fields;
    fields.onnx_model = test_model(test_models, "colour_v1");
    fields.pre_applied_parameters = xmp::testing::xmp_doc(
        "crs:ProcessVersion=\"11.0\" tavo_core:StyleYear=\"2023\"",
        "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li>"
        "</rdf:Seq></crs:ToneCurvePV2012>");
    fields.version_string = "1.0.0";
    // The path holds both ids, so a request finds this style only if it names the same pair.
    const fs::path packed =
        edit_workspace / "models" / style.to_hyphenated() / (sharelink.to_hyphenated() + ".nml");
    fs::create_directories(packed.parent_path());
    xor_stream::testing::write_obfuscated(packed,
                                          style_package::testing::build_style_package(fields));
}

}  // namespace tavo::engine::testing
