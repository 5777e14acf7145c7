// The writing path of edit inference: sidecars built (template copy, carried-over
// summary, camera-raw settings and a snapshot), serialised and written; and the repair of
// a large batch of predictions.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "base/tests/temp_dir.hpp"
#include "engine/edit_inference/inference_xmp.hpp"
#include "engine/edit_inference/repair.hpp"
#include "engine/edit_inference/sidecar_output.hpp"
#include "engine/edit_inference/writing.hpp"
#include "xmp/packet.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/summary.hpp"

namespace {

using namespace tavo;
using namespace tavo::engine::edit_inference;

// Holds plain attributes and a nested tone curve, so cloning and serialising it covers both simple
// and list properties.
const char* kTemplate =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
    "xmlns:tavo_core=\"http://ns.tavoraw.com/tavo_core/1.0/\" crs:ProcessVersion=\"11.0\" "
    "crs:Vibrance=\"+10\" tavo_core:StyleYear=\"2023\"><crs:ToneCurvePV2012><rdf:Seq>"
    "<rdf:li>0, 0</rdf:li><rdf:li>64, 60</rdf:li><rdf:li>128, 140</rdf:li><rdf:li>255, 255"
    "</rdf:li></rdf:Seq></crs:ToneCurvePV2012></rdf:Description></rdf:RDF></x:xmpmeta>";

// 1,000 photos, each written by two styles: the first camera-raw, the second a snapshot
// into the file the first wrote.
void BM_WriteSidecars1000x2Styles(benchmark::State& state) {
    // Parsed once, outside the timed loop; each photo then clones it, so parsing the template is
    // not part of the figure.
    auto templ = xmp::try_from_str(kTemplate);
    if (!templ.ok()) {
        state.SkipWithError("template");
        return;
    }
    constexpr int kPhotos = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        // On the heap so that it can be destroyed at a chosen point, while the timer is paused. A
        // fresh folder each iteration means the first style never finds a sidecar from an earlier
        // one.
        auto folder = std::make_unique<base::testing::TempDir>("inference-xmp-bench");
        const auto& dir = *folder;
        state.ResumeTiming();
        for (int i = 0; i < kPhotos; ++i) {
            const auto sidecar = dir.path() / fmt::format("IMG_{:04}.xmp", i);
            // One prediction serves both styles of the photo. The temperature runs from 5000 to
            // 5999, so the texts differ between photos.
            const PhotoInferenceResult result{
                .output = {.color_temp = 5000 + i, .tint = 5, .exposure = 0.1F, .contrast = -40},
                .auto_level =
                    AutoLevelPrediction{.degree = 1.5F, .confidence = 0.9F, .apply = true},
                .width = 6000,
                .height = 4000};
            // Camera-raw style.
            auto doc = templ->clone();
            // Runs before the settings are applied, and its result is needed again at the write.
            // The sidecar does not exist yet here, so this measures the carry-over with nothing to
            // carry.
            auto carry = carry_over_existing_sidecar(*doc, std::nullopt, sidecar);
            (void)set_style_id(*doc, "6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
            (void)set_image_id(*doc, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
            (void)apply_inference_settings(*doc, result);
            // The carry and the text are checked first in the condition below; `||` stops at the
            // first failure, so neither is dereferenced without a value.
            auto text = doc->to_string();
            if (!carry.ok() || !text.ok() ||
                !write_inference_sidecar(sidecar, *text, *carry).ok()) {
                state.SkipWithError("camera-raw write");
                return;
            }
            // Snapshot style into the same file.
            auto existing = read_xmp_from_path(sidecar);
            if (!existing.ok()) {
                state.SkipWithError("read back");
                return;
            }
            (void)set_style_id(*existing, "2c1f1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
            (void)write_inference_snapshot(*existing, &*templ, result,
                                           xmp::append_via_suffix("Wedding"));
            auto again = existing->to_string();
            // The document already came from this file, so an empty carry is passed instead of a
            // second carry-over.
            if (!again.ok() || !write_inference_sidecar(sidecar, *again, {}).ok()) {
                state.SkipWithError("snapshot write");
                return;
            }
        }
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    // Two writes per photo, 2,000 per iteration. The library picks the number of iterations here,
    // hence the factor.
    state.counters["sidecars_per_s"] = benchmark::Counter(
        static_cast<double>(kPhotos * 2) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteSidecars1000x2Styles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest sidecars another program may leave that a run reads and rewrites: just
// within the bounds, with room for what the run adds. 0: property attributes; 1: one
// caption in many languages; 2: keywords; 3: property attributes each of its own namespace. Each
// iteration is one photo's work on its sidecar: the read when it is inferred, then the camera-raw
// rewrite (read, carry, write, the backup decided from the file at the write). The peak memory of
// the process is reported beside it; run one form at a time to read it for that form.
std::string bounded_sidecar(int form) {
    std::string body;
    // The opening Description tag is left unclosed on purpose: forms 0 and 3 put their attributes
    // into it, and every form adds the closing bracket itself.
    const std::string head =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n  <rdf:Description "
        "rdf:about=\"\"\n    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n    "
        "xmlns:acme=\"http://acme.example/ns/1.0/\"";
    const std::string tail = "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>";
    if (form == 0 || form == 3) {
        std::string attributes;
        // A namespace of its own counts as a second property.
        const std::size_t count = (xmp::kMaxSidecarProperties - 64) / (form == 0 ? 1 : 2);
        // With a limit of 1,064, form 0 would write 1,000 attributes and form 3 would write 500
        // pairs, so both reach the same property count.
        for (std::size_t i = 0; i < count; ++i) {
            attributes += form == 0 ? fmt::format("\n   acme:p{}=\"value {}\"", i, i)
                                    : fmt::format(
                                          "\n   xmlns:n{0}=\"http://n{0}.example/\" "
                                          "n{0}:p=\"value {0}\"",
                                          i);
        }
        return head + attributes + ">\n" + tail;
    }
    const std::string property = form == 1 ? "acme:Note" : "dc:subject";
    const std::string array = form == 1 ? "Alt" : "Bag";
    std::string items;
    // The last 64 bytes pay for the tags around the list, which take 64 with `dc:subject` and 62
    // with `acme:Note`. The 16 KiB is left free for the text the run adds; without it the
    // rewritten sidecar could pass the limit.
    const std::size_t room = xmp::kMaxSidecarBytes - (16 << 10) - head.size() - tail.size() - 64;
    // The size is checked before each item is added, so the last one may run past `room` by less
    // than its own length. The free 16 KiB takes that up.
    for (std::size_t i = 0; items.size() < room; ++i) {
        // Each caption has a language tag of its own, x-l0, x-l1 and so on, so no two entries of
        // the Alt list share a language.
        items += form == 1
                     ? fmt::format("     <rdf:li xml:lang=\"x-l{}\">caption {}</rdf:li>\n", i, i)
                     : fmt::format("     <rdf:li>keyword {}</rdf:li>\n", i);
    }
    return head + ">\n   <" + property + ">\n    <rdf:" + array + ">\n" + items +
           "    </rdf:" + array + ">\n   </" + property + ">\n" + tail;
}

// Restores the same large sidecar before every iteration, then times the read and the rewrite as
// one unit. The photo itself is only a stub, since this path works on the sidecar beside it.
void BM_RewriteSidecarAtTheBounds(benchmark::State& state) {
    auto templ = xmp::try_from_str(kTemplate);
    if (!templ.ok()) {
        state.SkipWithError("template");
        return;
    }
    const std::string original = bounded_sidecar(static_cast<int>(state.range(0)));
    base::testing::TempDir dir("inference-bounds-bench");
    const auto photo = dir.path() / "IMG_0001.CR3";
    const auto sidecar = dir.path() / "IMG_0001.xmp";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything looks for it.
    std::ofstream(photo) << "raw";
    const base::Uuid style = *base::Uuid::parse("6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
    for (auto _ : state) {
        state.PauseTiming();
        // The rewrite below changes this file, so it is put back each time; otherwise later
        // iterations would start from the run's own output.
        std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << original;
        state.ResumeTiming();
        // Takes the photo's path, not the sidecar's. The image id and summary found here go into
        // the write below, so the two calls must stay in this order.
        const auto reading = read_sidecar_for_inference(photo);
        const PhotoWrite write{
            .file = photo,
            .image_id = reading.image_id,
            .summary = reading.summary,
            .result = {
                .output = {.color_temp = 5000, .exposure = 0.1F}, .width = 6000, .height = 4000}};
        auto written =
            write_inference_xmp(&*templ, std::nullopt, write, std::nullopt, style, true, false);
        // An unreadable sidecar fails the bench even if the write went through, because the figure
        // would then not cover a full read. Its error is reported first; the write's error is read
        // only when the sidecar was readable.
        if (reading.unreadable || !written.ok()) {
            state.SkipWithError(reading.unreadable ? reading.unreadable->chain().c_str()
                                                   : written.error().chain().c_str());
            return;
        }
        state.PauseTiming();
        // Backups left beside the sidecar are removed untimed, so that they do not pile up and
        // each iteration starts with just the photo and its sidecar.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().find("backup") != std::string::npos)
                std::filesystem::remove(e.path());
        state.ResumeTiming();
    }
    // On Linux `ru_maxrss` is in KiB, so 204,800 becomes 200. It is the highest value since the
    // process started and does not fall between forms.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["bytes"] = static_cast<double>(original.size());
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_RewriteSidecarAtTheBounds)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// 10,000 predictions, a tenth of them flagged.
void BM_RepairFlagged10000(benchmark::State& state) {
    // A fixed seed gives the same predictions on every run of one build, so timings can be
    // compared.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> tone(-100, 100);
    std::uniform_real_distribution<float> ev(-2, 2);
    std::vector<ml::EditInferenceOutput> source(10000);
    for (std::size_t i = 0; i < source.size(); ++i) {
        auto& s = source[i];
        // Temperatures fall between 0 and 6000 and tints between -25 and 25. Braced initialisers
        // are evaluated left to right, so reordering the fields would change which draw each one
        // gets.
        s = {.color_temp = 3000 + tone(rng) * 30,
             .tint = tone(rng) / 4,
             .exposure = ev(rng),
             .contrast = tone(rng),
             .highlights = tone(rng),
             .shadows = tone(rng),
             .whites = tone(rng),
             .blacks = tone(rng)};
        // Indexes 0, 10, 20 and so on up to 9,990, which makes 1,000 predictions with all three
        // values at the bottom of the range.
        if (i % 10 == 0) s.contrast = s.highlights = s.shadows = -100;
    }
    FlaggedValueLists lists;
    for (auto _ : state) {
        // The repair writes through the pointers, so each iteration needs a fresh copy; with
        // `source` itself, later iterations would get values already repaired. The copy and the
        // pointer list are part of the measured time.
        auto batch = source;
        std::vector<ml::EditInferenceOutput*> refs;
        refs.reserve(batch.size());
        // The pointers lead into `batch`, which must not grow or move until the repair has
        // returned.
        for (auto& b : batch) refs.push_back(&b);
        replace_flagged_edit_params(refs, lists);
        benchmark::DoNotOptimize(batch.data());
    }
}
BENCHMARK(BM_RepairFlagged10000)->Unit(benchmark::kMillisecond);

}  // namespace
