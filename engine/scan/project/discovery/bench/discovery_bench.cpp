// Discovery of a wedding-sized project: N photos, each a RAW file and its JPEG, in one
// folder, against a freshly migrated database. "First" is the discovery of a new project
// (every asset and file inserted); "Rescan" is the discovery of the same unchanged,
// scanned folder again (every asset read, matched and written back, as discovery always
// does). The files are empty: discovery never opens them. The pseudo capture index over
// the same number of assets is measured alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/pool.hpp"
#include "engine/scan/project/discovery/discovery.hpp"
#include "engine/scan/project/discovery/pseudo_index.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;
using namespace tavo::engine::scan::project::discovery;

struct Project {
    fs::path root;
    data::Project record;
    db::ConnectionPool pool;
};

fs::path temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "tavo-discovery-bench-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    return fs::path(made);
}

Project make_project(std::size_t photos) {
    const fs::path root = temp_folder();
    const fs::path shoot = root / "shoot";
    fs::create_directories(shoot);
    if (photos > 9999) std::abort();  // one camera counter's worth
    for (std::size_t i = 1; i <= photos; ++i)
        for (const char* ext : {"CR3", "JPG"})
            std::ofstream(shoot / fmt::format("IMG_{:04}.{}", i, ext)).flush();
    auto pool = db::build_db_pool((root / "data.db").string());
    if (!pool.ok()) std::abort();
    data::Project record;
    record.id = base::Uuid::new_v4();
    record.path = shoot.string();
    record.name = "bench";
    auto conn = pool->get();
    if (!conn.ok()) std::abort();
    const std::string insert = fmt::format(
        "INSERT INTO projects (id, status, created_at, name, path) VALUES (x'{}', 0, "
        "'2024-01-01 10:00:00', 'bench', '{}')",
        record.id.to_simple(), record.path);
    if (!(*conn)->exec(insert).ok()) std::abort();
    return Project{root, record, std::move(*pool)};
}

DiscoveryServices services_for(Project& p) {
    return DiscoveryServices{p.pool, std::make_shared<base::BlockingPool>("bench", 2), nullptr, {}};
}

base::Result<DiscoveryLists> discover(Project& p, const DiscoveryServices& services) {
    auto walked = engine::scan::walk_project_dir(p.record.path);
    if (!walked.ok()) std::abort();
    return reconcile(p.record, services, std::move(walked).value());
}

void quiet() { base::log::set_stderr_enabled(false); }

void BM_DiscoveryFirst(benchmark::State& state) {
    quiet();
    const auto photos = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Project p = make_project(photos);
        const auto services = services_for(p);
        state.ResumeTiming();
        auto lists = discover(p, services);
        if (!lists.ok() || lists->write.size() != photos) std::abort();
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(p.root, ec);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * photos));
}

void BM_DiscoveryRescan(benchmark::State& state) {
    quiet();
    const auto photos = static_cast<std::size_t>(state.range(0));
    Project p = make_project(photos);
    const auto services = services_for(p);
    if (!discover(p, services).ok()) std::abort();
    {
        auto conn = p.pool.get();
        if (!conn.ok() || !(*conn)->exec("UPDATE assets SET status = 7").ok()) std::abort();
    }
    for (auto _ : state) {
        auto lists = discover(p, services);
        if (!lists.ok() || lists->unchanged.size() != photos) std::abort();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * photos));
    std::error_code ec;
    fs::remove_all(p.root, ec);
}

void BM_PseudoIndex(benchmark::State& state) {
    quiet();
    const auto photos = static_cast<std::size_t>(state.range(0));
    std::vector<AssetGroup> groups(photos);
    for (std::size_t i = 0; i < photos; ++i) {
        // Numbers run from 9000 and wrap past 9999, in reverse input order.
        const std::size_t n = (9000 + photos - i) % 9999 + 1;
        data::File raw;
        raw.path = fmt::format("/shoot/IMG_{:04}.CR3", n);
        raw.file_type = data::FileType::RAW;
        groups[i].files = {raw};
    }
    for (auto _ : state) {
        if (!pseudo_index::generate(groups).ok()) std::abort();
        benchmark::DoNotOptimize(groups.front().asset.pseudo_index);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * photos));
}

}  // namespace

BENCHMARK(BM_DiscoveryFirst)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoveryRescan)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PseudoIndex)->Arg(5000)->Arg(9000)->Unit(benchmark::kMicrosecond);
