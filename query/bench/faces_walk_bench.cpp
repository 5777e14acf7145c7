// The reads behind a listing that includes its faces with their five kinds of assessment:
// the faces and each kind by a statement of its own, one after another, beside one walk of
// the project's faces that joins every kind; for a project of 100 photos and one of 15,000
// in a library of 15,100 photos, each photo with one or two faces and their assessments.
// The walk's CPU time is printed as a ratio of the statements' (CPU time: the machine may
// be shared, and both read from the page cache).

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include "db/pool.hpp"
#include "query/bench/bench_library.hpp"
#include "query/faces.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)

constexpr int kSmallPhotos = 100;
constexpr int kLargePhotos = 15'000;

base::Uuid numbered(std::uint8_t tag, int n) {
    base::Uuid::Bytes b{};
    b[0] = tag;
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

base::Uuid project_of(int photos) { return numbered(0x01, photos == kSmallPhotos ? 1 : 2); }

// One migrated library in a temporary folder, filled once for every benchmark.
struct Library : query::bench::MigratedLibrary {
    Library() {
        auto conn = connection();
        auto exec = [&](const std::string& sql) {
            auto r = conn->exec(sql);
            if (!r.ok()) throw std::runtime_error(r.error().chain());
        };
        exec("BEGIN");
        int serial = 0;
        for (const int photos : {kSmallPhotos, kLargePhotos}) {
            const auto project = project_of(photos).to_simple();
            exec(fmt::format(
                "INSERT INTO projects (id, status, created_at, name, path) VALUES (x'{}', 0, "
                "'2024-01-01 00:00:00', 'bench', '/bench')",
                project));
            for (int n = 0; n < photos; ++n) {
                const auto asset = numbered(0x02, ++serial).to_simple();
                exec(fmt::format(
                    "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', x'{}', 7, "
                    "'/bench/IMG_{:05}.CR3')",
                    asset, project, serial));
                for (int k = 0; k < 1 + n % 2; ++k) {
                    const auto face = numbered(0x03, serial * 2 + k).to_simple();
                    const auto row = [&](std::uint8_t tag) {
                        return numbered(tag, serial * 2 + k).to_simple();
                    };
                    exec(fmt::format(
                        "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, "
                        "class) VALUES (x'{}', x'{}', 0.1, 0.3, 0.1, 0.3, 0.9, 1)",
                        face, asset));
                    exec(fmt::format(
                        "INSERT INTO eye_assessments VALUES (x'{}', x'{}', 0.1, 0.1, 0.1, 0.5, "
                        "0.1, 0.05, 0.02, 0.01, 0.02)",
                        row(0x04), face));
                    exec(fmt::format(
                        "INSERT INTO focus_assessments VALUES (x'{}', x'{}', 0.0, 0.0, 0.1, 0.2, "
                        "0.4, 0.3, 0.8, 4)",
                        row(0x05), face));
                    exec(fmt::format(
                        "INSERT INTO mouth_assessments (id, face_id, closed_smile, "
                        "mouth_angled_down, neutral_closed, open_smile, open_wide_smile, "
                        "open_smile_with_tongue, open_wide_smile_with_tongue, neutral_open, "
                        "open_not_smiling, pursed_lips, tongue_out, kissing, "
                        "obscured_by_something) VALUES (x'{}', x'{}', 0.1, 0.1, 0.1, 0.1, 0.1, "
                        "0.1, 0.1, 0.1, 0.05, 0.01, 0.01, 0.01, 0.01)",
                        row(0x06), face));
                    exec(
                        fmt::format("INSERT INTO looking_down_assessments VALUES (x'{}', x'{}', 0)",
                                    row(0x07), face));
                    if (n % 2 == 0) {
                        exec(fmt::format(
                            "INSERT INTO main_subject_assessments (face_id, main, secondary, "
                            "not_important) VALUES (x'{}', 0.5, 0.25, 0.25)",
                            face));
                    }
                }
            }
        }
        exec("COMMIT");
    }
};

Library& library() {
    static Library lib;
    return lib;
}

// The thread's CPU time so far.
double cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The mean CPU time of one read of each project's faces, kind by kind, for the walk's ratio.
std::map<int, double> kind_by_kind_ns;

template <typename T>
void check(const base::Result<T>& read) {
    if (!read.ok()) throw std::runtime_error(read.error().chain());
}

// The statements a listing ran before the walk: the faces, then each kind for the
// project's foreground faces.
void BM_ProjectFacesKindByKind(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    auto conn = library().pool->get();
    check(conn);
    const auto project = project_of(photos);
    std::size_t rows = 0;
    const double start = cpu_ns();
    for (auto _ : state) {
        auto faces = query::faces::faces_of_project(**conn, project);
        auto eyes = query::faces::eye_assessment_rows_of_project(**conn, project);
        auto focus = query::faces::focus_assessment_rows_of_project(**conn, project);
        auto mouths = query::faces::mouth_assessment_rows_of_project(**conn, project);
        auto down = query::faces::looking_down_assessment_rows_of_project(**conn, project);
        auto main = query::faces::main_subject_assessment_rows_of_project(**conn, project);
        check(faces), check(eyes), check(focus), check(mouths), check(down), check(main);
        rows = faces->size() + eyes->size() + focus->size() + mouths->size() + down->size() +
               main->size();
        benchmark::DoNotOptimize(rows);
    }
    kind_by_kind_ns[photos] = (cpu_ns() - start) / static_cast<double>(state.iterations());
    state.counters["records"] = static_cast<double>(rows);
}
BENCHMARK(BM_ProjectFacesKindByKind)
    ->Arg(kSmallPhotos)
    ->Arg(kLargePhotos)
    ->Unit(benchmark::kMicrosecond);

void BM_ProjectFacesInOneWalk(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    auto conn = library().pool->get();
    check(conn);
    const auto project = project_of(photos);
    const query::faces::WalkKinds every{true, true, true, true, true};
    std::size_t rows = 0;
    const double start = cpu_ns();
    for (auto _ : state) {
        auto walked = query::faces::walk_project_faces(**conn, project, every);
        check(walked);
        rows = walked->faces.size() + walked->eyes.size() + walked->focus.size() +
               walked->mouths.size() + walked->looking_down.size() + walked->main_subjects.size();
        benchmark::DoNotOptimize(rows);
    }
    const double ns = (cpu_ns() - start) / static_cast<double>(state.iterations());
    state.counters["records"] = static_cast<double>(rows);
    if (const auto peer = kind_by_kind_ns.find(photos); peer != kind_by_kind_ns.end()) {
        fmt::print(
            "    {} photos, CPU: one walk {:.1f} us, kind by kind {:.1f} us, ratio {:.2f}x\n",
            photos, ns / 1000.0, peer->second / 1000.0, ns / peer->second);
    }
}
BENCHMARK(BM_ProjectFacesInOneWalk)
    ->Arg(kSmallPhotos)
    ->Arg(kLargePhotos)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
