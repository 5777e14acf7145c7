// Fuzz target: any bytes as the items of a tone curve, one per line, as develop settings
// carry them. Parsing gives one point per item or an error; the points sample without a
// crash, and records carrying them group with every record in exactly one group.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "ml/xmp_splitting/tone_curves.hpp"
#include "ml/xmp_splitting/xmp_splitting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo;
    static const bool quiet = [] {
        base::log::set_stderr_enabled(false);
        return true;
    }();
    (void)quiet;
    std::vector<std::string> items;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        items.emplace_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    auto points = xmp::parse_tone_curve_points(items);
    if (!points.ok()) return 0;
    if (points->size() != items.size()) std::abort();
    (void)ml::sample_tone_curve(*points);

    std::vector<xmp::ClusteringRecord> records(3);
    records[0].curves[0] = *points;
    records[1].curves[0] = ml::ToneCurve{{0, 0}, {255, 255}};
    records[2].curves[0] = *points;
    records[2].curves[5] = *points;
    std::vector<int> seen(records.size(), 0);
    for (const auto& group : ml::cluster_xmps(records)) {
        for (std::size_t m : group.members) ++seen.at(m);
    }
    for (int n : seen) {
        if (n != 1) std::abort();
    }
    return 0;
}
