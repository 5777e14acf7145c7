// Rediscovery in a big session: 100,000 photo files found on the drives and 50,000 images
// that the catalogs miss, their file names shared by many files (five folders of the same
// camera numbering), arriving interleaved. Capture times come from memory, so what is timed
// is the matching itself.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/catalogs/preset_assembly/rediscovery.hpp"

namespace {

using namespace tavo::engine::catalogs::preset_assembly;
namespace fs = std::filesystem;

constexpr int kNames = 20'000;

CaptureTime time_of(int name, int copy) {
    return CaptureTime(std::chrono::seconds(1'500'000'000 + name * 10 + copy));
}

CaptureTimeSources memory_sources() {
    CaptureTimeSources s;
    s.known = [](const fs::path& p) -> boost::asio::awaitable<tavo::base::Result<CaptureTime>> {
        // "/media/d/<copy>/IMG_<name>.CR3"
        const std::string text = p.string();
        const int copy = text[9] - '0';
        const int name = std::stoi(text.substr(text.rfind('_') + 1));
        co_return time_of(name, copy);
    };
    s.catalog_text =
        [](const MissingImageId& m) -> boost::asio::awaitable<tavo::base::Result<std::string>> {
        // Every other missing image was taken in the second of one of the copies.
        const int name = static_cast<int>(m.lrcat_id % kNames);
        const int copy = static_cast<int>(m.lrcat_id / kNames) * 2;
        const auto seconds = std::chrono::floor<std::chrono::seconds>(time_of(name, copy));
        const auto days = std::chrono::floor<std::chrono::days>(seconds);
        const std::chrono::year_month_day ymd{std::chrono::sys_days(days.time_since_epoch())};
        const std::chrono::hh_mm_ss hms{seconds - days};
        co_return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.5", int(ymd.year()),
                              unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                              hms.minutes().count(), hms.seconds().count());
    };
    return s;
}

boost::asio::awaitable<void> fill(RediscoveryIndex& index, std::size_t& matches) {
    int known = 0, missing = 0;
    while (known < 5 * kNames || missing < 50'000) {
        for (int k = 0; k < 2 && known < 5 * kNames; ++k, ++known) {
            const int copy = known / kNames, name = known % kNames;
            auto path =
                "/media/d/" + std::to_string(copy) + "/IMG_" + std::to_string(name) + ".CR3";
            // Awaited before the test: some optimising compilers mishandle a co_await inside a
            // condition.
            const auto found = co_await index.add_known_asset(fs::path(path));
            if (found) ++matches;
        }
        if (missing < 50'000) {
            const int name = missing % kNames;
            MissingImageId m{"/cat/Catalog.lrcat", missing,
                             "/Volumes/Old/" + std::to_string(missing / kNames) + "/IMG_" +
                                 std::to_string(name) + ".CR3"};
            const auto found = co_await index.add_missing_asset(std::move(m));
            if (found) ++matches;
            ++missing;
        }
    }
}

void BM_Rediscovery100kKnown50kMissing(benchmark::State& state) {
    std::size_t matches = 0;
    for (auto _ : state) {
        boost::asio::io_context io;
        RediscoveryIndex index(memory_sources());
        matches = 0;
        boost::asio::co_spawn(io, fill(index, matches), boost::asio::detached);
        io.run();
        benchmark::DoNotOptimize(matches);
    }
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_Rediscovery100kKnown50kMissing)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
