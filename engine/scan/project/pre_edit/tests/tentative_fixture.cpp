#include "engine/scan/project/pre_edit/tests/tentative_fixture.hpp"

#include <fmt/format.h>

#include "edit/dng_convert.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "ml/edit/packed_model.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/ort_env.hpp"
#include "style-package/tests/style_package_builder.hpp"
#include "xmp/tests/test_support.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::scan::project::pre_edit::testing {

namespace fs = std::filesystem;
using query::testing::lit;
using query::testing::uid;

namespace {

std::vector<std::uint8_t> test_model(const std::string& name) {
    return xor_stream::testing::read_file(fs::path(TAVO_TEST_MODELS_DIR) / (name + ".onnx"));
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Row k's id: uid(k) while k fits in a byte, so that tests may name the first photos so;
// past that, a pattern no uid() has (`tag`, then k's high and low bytes).
base::Uuid row_id(int k, std::uint8_t tag) {
    if (k < 256) return uid(k);
    base::Uuid::Bytes bytes;
    bytes.fill(static_cast<std::uint8_t>(k & 0xff));
    bytes[0] = tag;
    bytes[1] = static_cast<std::uint8_t>(k >> 8);
    return base::Uuid(bytes);
}

std::string literal(const base::Uuid& id) {
    std::string hex;
    for (const std::uint8_t b : id.bytes()) hex += fmt::format("{:02x}", b);
    return "x'" + hex + "'";
}

constexpr std::uint8_t kAssetTag = 0xfe;
constexpr std::uint8_t kFileTag = 0xfd;

}  // namespace

TentativeFixture::TentativeFixture(int photos, std::size_t blocking_threads)
    : blocking_(std::make_shared<base::BlockingPool>("tentative", blocking_threads)) {
    workspace_ = dir_.path() / "edit";
    auto env = std::make_shared<scan::EditEnvironment>();
    env->edit_workspace_dir = workspace_;
    env->derived_data_dir = dir_.path() / "derived-data";
    env->converter = std::make_shared<edit::ProgramDngConverter>(TAVO_DNG_CONVERT_BINARY,
                                                                 std::chrono::minutes(2));
    env_ = env;
    cells_ = std::make_shared<IntermediateDngCells>(env_, blocking_);

    roots_.add_bytes("rotation", test_model("rotation"));
    style_package::testing::PackageFields fields;
    fields.onnx_model = test_model("colour_v1");
    fields.pre_applied_parameters = xmp::testing::xmp_doc(
        "crs:ProcessVersion=\"11.0\" tavo_core:StyleYear=\"2023\"",
        "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li>"
        "</rdf:Seq></crs:ToneCurvePV2012>");
    fields.version_string = "1.0.0";
    const fs::path packed = dir_.path() / "models" / "style.nml";
    fs::create_directories(packed.parent_path());
    xor_stream::testing::write_obfuscated(packed,
                                          style_package::testing::build_style_package(fields));
    auto model = ml::new_from_packed(packed, false, roots_.dirs());
    if (!model.ok()) fail(model.error().chain());
    model_ = std::make_shared<const ml::EditModel>(std::move(model).value());
    auto session = ml::new_session_from_bytes("edit_cluster", test_model("edit_cluster"));
    if (!session.ok()) fail(session.error().chain());
    cluster_ = std::make_shared<ml::OnnxModelSlot>(std::move(*session));

    db_.project(1);
    fs::create_directories(dir_.path() / "shoot");
    for (int n = 0; n < photos; ++n) {
        libraw::testing::DngLayout layout;
        layout.raw_width = 640;
        layout.raw_height = 480;
        jaypeg::PixelImage preview{
            std::vector<std::uint8_t>(640 * 480 * 3, static_cast<std::uint8_t>(40 + 30 * (n % 6))),
            std::nullopt, 640, 480, 3};
        layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 85).into_result();
        layout.jpeg_width = 640;
        layout.jpeg_height = 480;
        layout.date_time_original = fmt::format("2023:08:15 12:00:{:02}", n % 60);
        libraw::testing::write_file(raw(n), libraw::testing::make_dng(layout).bytes);
        const base::Uuid file_id = row_id(100 + n, kFileTag);
        db_.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES ({}, {}, "
                        "0, '{}')",
                        literal(asset(n)), lit(1), raw(n).string()));
        db_.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 1)",
                        literal(file_id), literal(asset(n)), raw(n).string()));
        data::AssetGroup group;
        group.asset.id = asset(n);
        group.asset.path = raw(n).string();
        data::File file;
        file.id = file_id;
        file.asset_id = asset(n);
        file.path = raw(n).string();
        file.file_type = data::FileType::RAW;
        group.files.push_back(std::move(file));
        groups_.push_back(std::move(group));
    }
}

TentativeFixture::~TentativeFixture() = default;

std::shared_ptr<ProjectPreEditState> TentativeFixture::state() {
    auto state = std::make_shared<ProjectPreEditState>();
    state->project_id = uid(1);
    state->primary_style.style_id = uid(20);
    state->model = model_;
    auto table = build_raw_files(groups_);
    state->raw_files = std::move(table.raw_files);
    state->xmp_paths = build_xmp_paths(state->raw_files, workspace_, uid(1), uid(20));
    state->jpeg = std::make_shared<PreEditJpegContext>(PreEditJpegContext{
        .settings = env_,
        .blocking = blocking_,
        .db = db_.pool(),
        .project_id = uid(1),
    });
    state->intermediate_dngs = cells_;
    state->derived_data_dir = env_->derived_data_dir;
    return state;
}

base::Uuid TentativeFixture::asset(int n) const { return row_id(10 + n, kAssetTag); }
fs::path TentativeFixture::raw(int n) const {
    return dir_.path() / "shoot" / fmt::format("IMG_{:04}.dng", n + 1);
}
fs::path TentativeFixture::sidecar(int n) const {
    return dir_.path() / "shoot" / fmt::format("IMG_{:04}.xmp", n + 1);
}

}  // namespace tavo::engine::scan::project::pre_edit::testing
