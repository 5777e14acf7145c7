// Image ids read back from the XMP sidecars of a 10,000-photo shoot, per look-up of the whole
// list (sidecars in the page cache, as right after the front-end listed the folder).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/request_path.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/edit_image_ids.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)

// Writes 10,000 sidecars once, then times the look-up of the whole list. The look-up is a
// coroutine that gets the pool and is driven to its end by run_sync, so an iteration covers
// handing out the work as well as reading the files.
void BM_SidecarImageIds10k(benchmark::State& state) {
    base::testing::TempDir dir("sidecar-ids-bench");
    std::vector<base::RequestPath> photos;
    for (int i = 0; i < 10'000; ++i) {
        const auto stem = fmt::format("IMG_{:05}", i);
        // The photo number is zero-padded to the last twelve digits of the id, so photo 42 ends in
        // 000000000042 and no two photos share an id. The temporary stream closes the file at the
        // end of the statement.
        std::ofstream(dir.path() / (stem + ".xmp"))
            << R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
            << R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description )"
            << R"(rdf:about="" xmlns:tavo_core="http://ns.tavoraw.com/tavo_core/1.0/" )"
            << fmt::format(R"(tavo_core:ImageId="00000000-0000-4000-8000-{:012}"/>)", i)
            << "</rdf:RDF></x:xmpmeta>";
        // The parsed path is dereferenced without a check, which relies on the temporary directory
        // giving a path the parser accepts.
        photos.push_back(
            *base::parse_request_path("photo", (dir.path() / (stem + ".CR3")).native()));
    }
    // Created outside the loop so that starting the workers is not part of the measured time.
    base::BlockingPool pool("sidecar-ids-bench", 8);
    for (auto _ : state) {
        auto ids = engine::http::testing::run_sync(
            engine::operators::image_ids_from_sidecars(pool, photos));
        // Compares counts alone, not the ids themselves.
        if (ids.size() != photos.size()) {
            state.SkipWithError("not every sidecar was read");
            break;
        }
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(photos.size()));
}
BENCHMARK(BM_SidecarImageIds10k)->Unit(benchmark::kMillisecond);

}  // namespace
