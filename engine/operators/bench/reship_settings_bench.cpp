// The develop settings of a reship of 1,000 photos, three snapshots each, read from their
// sidecars (in the page cache), per pass over the whole request.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/tests/temp_dir.hpp"
#include "engine/operators/edit/reship_settings.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)

// Builds one saved-settings entry as sidecar XML. The exposure is pasted in as digits right after
// "+0.", so 7 becomes +0.7 and 42 becomes +0.42; it has to stay within 0 to 99 to remain a
// fraction below one. The name goes in unescaped, so it must not contain XML markup characters.
std::string snapshot(const std::string& name, int exposure) {
    return fmt::format(
        R"(<rdf:li rdf:parseType="Resource"><crss:Name>{}</crss:Name><crss:Type>Snapshot</crss:Type>)"
        R"(<crss:Parameters rdf:parseType="Resource"><crs:Version>15.4</crs:Version>)"
        R"(<crs:ProcessVersion>11.0</crs:ProcessVersion><crs:Exposure2012>+0.{}</crs:Exposure2012>)"
        R"(<crs:Temperature>5500</crs:Temperature><crs:Tint>+12</crs:Tint>)"
        R"(<crs:Contrast2012>-8</crs:Contrast2012><crs:Highlights2012>-40</crs:Highlights2012>)"
        R"(<crs:Shadows2012>+35</crs:Shadows2012><crs:AutoLateralCA>True</crs:AutoLateralCA>)"
        R"(<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>64, 60</rdf:li>)"
        R"(<rdf:li>192, 200</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq></crs:ToneCurvePV2012>)"
        R"(</crss:Parameters></rdf:li>)",
        name, exposure);
}

void BM_ReshipSettings1000x3(benchmark::State& state) {
    base::testing::TempDir dir("reship-settings-bench");
    const std::vector<std::string> names = {"Wedding", "Portrait", "Mono"};
    std::vector<std::filesystem::path> photos;
    for (int i = 0; i < 1'000; ++i) {
        const auto stem = fmt::format("IMG_{:05}", i);
        std::string snapshots;
        for (std::size_t n = 0; n < names.size(); ++n) {
            // The stored name carries a suffix while the reader below is asked for the bare names,
            // so the read also covers matching one to the other. The exposure wraps to stay in two
            // digits: photo 99 gets 99, 0 and 1 for its three snapshots.
            snapshots += snapshot(names[n] + " (via TavoCore )", (i + static_cast<int>(n)) % 100);
        }
        // The stream is a temporary, destroyed at the end of this statement, so each sidecar is
        // flushed and closed before the timed reads begin.
        std::ofstream(dir.path() / (stem + ".xmp"))
            << R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
            << R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description )"
            << R"(rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" )"
            << R"(xmlns:crss="http://ns.adobe.com/camera-raw-saved-settings/1.0/">)"
            << "<crss:SavedSettings><rdf:Seq>" << snapshots
            << "</rdf:Seq></crss:SavedSettings></rdf:Description></rdf:RDF></x:xmpmeta>";
        // Just the path is recorded and no raw file is written; the sidecar is tied to it by the
        // shared stem.
        photos.push_back(dir.path() / (stem + ".CR3"));
    }
    for (auto _ : state) {
        std::size_t items = 0;
        for (const auto& photo : photos) {
            auto read = engine::operators::edit::read_reship_item_settings(photo, names);
            items += read.items.size();
            benchmark::DoNotOptimize(read);
        }
        // A full pass gives 3,000 items, 1,000 photos times 3 names. A reader that dropped some
        // would look faster, so a short count ends the run as an error.
        if (items != photos.size() * names.size()) {
            state.SkipWithError("not every snapshot was read");
            break;
        }
    }
    // Items are photos, not snapshots: each iteration adds 1,000.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(photos.size()));
}
BENCHMARK(BM_ReshipSettings1000x3)->Unit(benchmark::kMillisecond);

}  // namespace
