// Writing and reading the upload document of a large shoot: 5,000 photos with five faces
// each, as the metadata upload writes it and a package rebuild reads it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/upload/document.hpp"
#include "engine/upload/document_writer.hpp"

namespace {

using namespace tavo;
using namespace tavo::engine::upload;

// Three benchmarks share one document, built on first use, and one scratch path. The first times
// turning the document into text alone, the second adds compression and the file write, and the
// third times reading that file back. Building the document and the read benchmark's own write
// happen before the timed loops.
constexpr int kImages = 5000;
constexpr int kFaces = 5;

data::FaceUploadElement face(int n) {
    data::FaceUploadElement e;
    e.face.id = base::Uuid::new_v4();
    e.face.person_id = base::Uuid::new_v4();
    e.person_name = "Guest " + std::to_string(n);
    // The left edge moves with n while the right edge stays at 0.3: faces 0 to 4 start at 0.10 to
    // 0.14. An n above 20 would invert the box.
    e.face.xmin = 0.1f + static_cast<float>(n) * 0.01f;
    e.face.xmax = 0.3f;
    e.face.ymin = 0.2f;
    e.face.ymax = 0.41f;
    e.face.objness = 0.987654f;
    e.face.class_ = 0.123456f;
    e.face.tracking_id = n;
    e.face.context = data::FaceContext::Kissing;
    e.face.eye_icon = data::Icon::EyesFullyOpen;
    e.eyes.open_eye = 0.7123f;
    e.focus.perfect = 0.55f;
    e.focus.score = 81.25f;
    e.focus.user_facing_score = 8;
    e.mouth.open_smile = 0.3333f;
    // This and the two assessments below copy the face's id, so it must be set before them.
    e.head_direction = data::HeadDirection{{}, e.face.id, 12.5f, -3.25f};
    e.looking_down = data::LookingDownAssessment{{}, e.face.id, false};
    e.subject_significance =
        data::MainSubjectAssessment{e.face.id, 0.5f, 0.25f, 0.25f, 0.6f, 0.3f, 0.1f};
    return e;
}

Document shoot() {
    Document d;
    d.project_id = base::Uuid::new_v4().to_hyphenated();
    d.tavo_ai_version = "7.228.0";
    d.select_version = "3.1";
    d.format_version = "0.1.0";
    d.user_id = "user";
    for (int i = 0; i < kImages; ++i) {
        DocumentImage image;
        image.id = base::Uuid::new_v4().to_hyphenated();
        data::Scene s;
        // Integer division puts 20 consecutive images in a scene: images 0 to 19 get scene 0 and
        // image 4999 gets scene 249.
        s.scene_id = i / 20;
        s.focus_score = 0.5f;
        s.scene_ranking_score = 0.25f + static_cast<float>(i) * 1e-5f;
        image.scene = DocumentScene{std::nullopt, s};
        image.meta.width = 6000;
        image.meta.height = 4000;
        image.meta.model = "Camera";
        image.meta.iso = 800.0f;
        image.meta.aperture = 2.8f;
        image.meta.capture_time = base::from_unix_seconds(1700000000 + i);
        for (int f = 0; f < kFaces; ++f) image.faces.push_back(face(f));
        image.saliency_sharpness = SaliencySharpness{1.5f, 2.5f, 0.1f};
        d.images.push_back(std::move(image));
    }
    return d;
}

const Document& the_shoot() {
    // Built once per process, so the benchmarks work on the same random ids; callers fetch it
    // before their loop to keep its cost out of the timing.
    static const Document d = shoot();
    return d;
}

std::filesystem::path scratch_file() {
    // The process id keeps benchmark processes running at the same time from overwriting each
    // other's file.
    static const std::filesystem::path p =
        std::filesystem::temp_directory_path() /
        ("document_bench_" + std::to_string(::getpid()) + ".v3.gz");
    return p;
}

void BM_WriteDocumentText(benchmark::State& state) {
    const Document& d = the_shoot();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = write_document_text(d);
        bytes = text.size();
        // Marks the text as used, so the compiler cannot discard the work being timed.
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteDocumentText)->Unit(benchmark::kMillisecond);

void BM_WriteDocumentGzip(benchmark::State& state) {
    const Document& d = the_shoot();
    for (auto _ : state) {
        if (!gzip_ml_upload_metadata(scratch_file(), d).ok()) state.SkipWithError("write failed");
    }
    state.counters["gzip_bytes"] = static_cast<double>(std::filesystem::file_size(scratch_file()));
}
BENCHMARK(BM_WriteDocumentGzip)->Unit(benchmark::kMillisecond);

void BM_ReadDocumentGzip(benchmark::State& state) {
    // Writing its own input lets this benchmark run when a filter leaves out the others.
    if (!gzip_ml_upload_metadata(scratch_file(), the_shoot()).ok()) {
        state.SkipWithError("write failed");
        return;
    }
    for (auto _ : state) {
        auto doc = read_document_file(scratch_file());
        // The ok check comes first because the image count exists only in a successful result.
        if (!doc.ok() || doc->images.size() != kImages) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(doc);
    }
    std::filesystem::remove(scratch_file());
}
BENCHMARK(BM_ReadDocumentGzip)->Unit(benchmark::kMillisecond);

}  // namespace
