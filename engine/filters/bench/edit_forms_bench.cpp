// Plain request bodies per second through the edit body reader: the strict parse that
// refuses repeated keys, then the typed form. Sizes are those of a whole wedding sent at
// once: 10,000 photos to edit, 10,000 catalog paths, 10,000 container ids, a filter list of
// 10,000 names.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "engine/filters/edit_forms.hpp"
#include "engine/http/json_reader.hpp"
#include "engine/http/plain_form.hpp"

namespace edit_forms_bench {
namespace {

using namespace tavo::engine;  // NOLINT(google-build-using-namespace)

// Builds the text of a bulk request with the given number of catalog paths. The comma goes in
// front of every path but the first, so 2 files give "Catalog 0" and "Catalog 1" with one comma
// between them.
std::string bulk_body(int files) {
    std::string body = R"({"lrcat_paths":[)";
    for (int i = 0; i < files; ++i) {
        if (i > 0) body += ',';
        body += "\"/media/card/2026-06-14 Wedding/Catalog " + std::to_string(i) + ".lrcat\"";
    }
    body += R"(],"filters":{"star_ratings":["ThreeStars","FourStars","FiveStars"],)"
            R"("colour_type":"colour"},"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})";
    return body;
}

std::string id_list(int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ',';
        // The ids start beyond the signed 32-bit range and rise by 17, so index 2 gives
        // 4000000034; the reader is measured on values that need 64 bits.
        body += std::to_string(4'000'000'000LL + i * 17);
    }
    return body + "]";
}

// An edit-inference request for 10,000 photos: their paths, the style and the options, read
// through the object form the way the inference body's reader takes its known keys.
std::string inference_body(int files) {
    std::string body = R"({"files":[)";
    for (int i = 0; i < files; ++i) {
        if (i > 0) body += ',';
        // The number grows from four to five digits at index 9000: index 8999 gives IMG_9999 and
        // index 9000 gives IMG_10000.
        body += "\"/media/card/2026-06-14 Wedding/DCIM/100CANON/IMG_" + std::to_string(1000 + i) +
                ".CR3\"";
    }
    // style_id and version are in the body but not in the kFields list of the benchmark that reads
    // it, so the form is opened on an object with more keys than it names.
    body += R"(],"online":false,"should_perform_auto_rotation":true,"force_model_download":null,)"
            R"("style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","version":3})";
    return body;
}

// The body is built once, before the timed loop. Its parse results are dereferenced unchecked, so
// the body must stay one that the reader accepts.
void BM_InferenceSizedBody10k(benchmark::State& state) {
    static constexpr std::array<std::string_view, 4> kFields = {
        "files", "online", "should_perform_auto_rotation", "force_model_download"};
    const auto body = inference_body(10'000);
    for (auto _ : state) {
        auto value = http::read_plain_json(body);
        auto fields = http::plain::Fields::open(*value, {"EditInferenceParameters", kFields, 0,
                                                         /*array_form=*/false});
        auto files = http::plain::read_string_list(**fields->required(0));
        benchmark::DoNotOptimize(files);
    }
    // An item is one whole body, so the rate shown is bodies per second and not photos per second.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_InferenceSizedBody10k);

void BM_FilterList10k(benchmark::State& state) {
    static constexpr std::array<const char*, 4> kNames = {"OneStar", "TwoStars", "ThreeStars",
                                                          "FiveStars"};
    std::string body = R"({"star_ratings":[)";
    for (int i = 0; i < 10'000; ++i) {
        if (i > 0) body += ',';
        // The names repeat in a cycle of four, so index 5 gives "TwoStars": a long list with few
        // distinct values.
        body += std::string("\"") + kNames[i % kNames.size()] + "\"";
    }
    body += R"(],"history_steps":"Edited","colour_type":"bw"})";
    for (auto _ : state) {
        auto value = http::read_plain_json(body);
        // This step includes writing the value out as text and parsing it again, as
        // read_filtering_options does for each call.
        auto filter = filters::read_filtering_options(*value);
        benchmark::DoNotOptimize(filter);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_FilterList10k);

void BM_BulkFetchBody10k(benchmark::State& state) {
    const auto body = bulk_body(10'000);
    for (auto _ : state) {
        auto value = http::read_plain_json(body);
        // Covers a long path list together with a short filter object, so the cost of the paths
        // dominates.
        auto form = filters::BulkFetchLrcatContainerIdsParameters::from_json(*value);
        benchmark::DoNotOptimize(form);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_BulkFetchBody10k);

// The body is a bare array with no form around it, and only bodies per second are reported, not
// bytes.
void BM_ContainerIds10k(benchmark::State& state) {
    const auto body = id_list(10'000);
    for (auto _ : state) {
        auto value = http::read_plain_json(body);
        auto ids = filters::read_lrcat_container_ids(*value);
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainerIds10k);

}  // namespace
}  // namespace edit_forms_bench
