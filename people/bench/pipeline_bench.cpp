// The people identification of a 5,000-photo wedding, end to end over a migrated database:
// the one load of the faces with their embeddings and assessments, the scene assignments,
// tracking of every scene, global matching and the one transaction that replaces the
// automatically formed people. 250 scenes of 20 photos; each scene has 4 of the 60 guests,
// 2 of them on each photo (10,000 faces).

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "db/pool.hpp"
#include "people/people_pipeline.hpp"
#include "query/face_embeddings.hpp"
#include "query/scenes.hpp"

namespace {

using namespace tavo;

constexpr int kScenes = 250;
constexpr int kPhotosPerScene = 20;
constexpr int kGuests = 60;
// Scenes take the guests in consecutive blocks of four, so the same cast returns every 60 / 4 = 15
// scenes.
constexpr int kGuestsPerScene = 4;
constexpr std::size_t kDim = 512;

// The kind in the first byte keeps photo 5 and face 5 apart. The number fills the last three
// bytes, highest first: 9,999 is 0x270f and ends in 27 0f. Numbers from 2^24 on would repeat ids.
base::Uuid numbered(std::uint8_t kind, int n) {
    base::Uuid::Bytes b{};
    b[0] = kind;
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

std::string literal(const base::Uuid& id) { return fmt::format("x'{}'", id.to_simple()); }

// A unit vector near `centre`.
std::vector<float> near(const std::vector<float>& centre, std::mt19937& rng, float spread) {
    // The spread applies to each of the 512 components, so it adds up: at 0.02 the noise has a
    // length of about 0.02 * sqrt(512) = 0.45 beside a centre of length 1. Two faces of one guest
    // then have a cosine of about 1 / (1 + 0.2) = 0.83.
    std::normal_distribution<float> noise(0.0f, spread);
    std::vector<float> v(centre);
    double norm = 0;
    for (float& x : v) {
        x += noise(rng);
        norm += double{x} * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

// Builds the whole database in its constructor and owns the temporary folder that holds it. Any
// failed step throws, so a benchmark never runs on half the data.
struct Wedding {
    Wedding() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // mkdtemp has replaced the X's inside `pattern`, so only now does it hold the real folder
        // name.
        dir = pattern;
        auto built = db::build_db_pool((dir / "data.db").string());
        if (!built.ok()) throw std::runtime_error(built.error().chain());
        pool.emplace(std::move(*built));
        auto conn = pool->get();
        if (!conn.ok()) throw std::runtime_error(conn.error().chain());
        auto check = [](base::Result<void> r) {
            if (!r.ok()) throw std::runtime_error(r.error().chain());
        };
        check((*conn)->exec(
            fmt::format("INSERT INTO projects (id, status, created_at, name, path) VALUES ({}, 0, "
                        "'2024-06-15 00:00:00', 'wedding', '/wedding')",
                        literal(project))));

        // The fixed seed gives the same guests and faces on every run, which keeps timings
        // comparable.
        std::mt19937 rng(7);
        std::vector<std::vector<float>> guests;
        for (int g = 0; g < kGuests; ++g) {
            std::vector<float> axis(kDim, 0.0f);
            // Around a zero centre only the noise remains. Directions drawn this way in 512
            // dimensions are nearly perpendicular, so different guests have a cosine near 0.
            guests.push_back(near(axis, rng, 1.0f));  // a random direction
        }
        // One transaction for all the rows; otherwise each statement would commit on its own and
        // the setup would take far longer.
        check((*conn)->exec("BEGIN"));
        int photo = 0, face = 0;
        for (int s = 0; s < kScenes; ++s) {
            for (int p = 0; p < kPhotosPerScene; ++p, ++photo) {
                const auto asset = numbered(0xaa, photo);
                check((*conn)->exec(fmt::format(
                    "INSERT INTO assets (id, project_id, status, path, capture_time) VALUES ({}, "
                    "{}, 0, '/wedding/IMG_{:05}.JPG', '2024-06-15 12:{:02}:{:02}')",
                    literal(asset), literal(project), photo, photo / 60 % 60, photo % 60)));
                data::Scene scene;
                scene.asset_id = asset;
                scene.scene_id = s;
                auto placed = query::scenes::replace_scene(**conn, scene);
                if (!placed.ok()) throw std::runtime_error(placed.error().chain());
                for (int k = 0; k < 2; ++k, ++face) {
                    // The modulo inside keeps the pair within the scene's four guests, and the two
                    // always differ. In scene 16, photo 3, the block starts at 64: k = 0 gives 67
                    // % 60 = 7 and k = 1 gives 64 % 60 = 4. Each guest of a scene is thus on 10 of
                    // its 20 photos.
                    const int guest = (s * kGuestsPerScene + (p + k) % kGuestsPerScene) % kGuests;
                    const auto id = numbered(0xfa, face);
                    // The boxes span 0.2 to 0.3 and 0.6 to 0.7, so the two faces of a photo do not
                    // overlap.
                    const float left = k == 0 ? 0.2f : 0.6f;
                    check((*conn)->exec(fmt::format(
                        "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class, "
                        "background, area_px) VALUES ({}, {}, {}, {}, 0.3, 0.45, 0.97, 1, 0, "
                        "20000)",
                        literal(id), literal(asset), left, left + 0.1f)));
                    check((*conn)->exec(fmt::format(
                        "INSERT INTO main_subject_assessments (face_id, main, secondary, "
                        "not_important) VALUES ({}, 0.96, 0.02, 0.02)",
                        literal(id))));
                    check((*conn)->exec(fmt::format(
                        "INSERT INTO focus_assessments (id, face_id, terrible, bad, soft, ok, "
                        "good, perfect, score) VALUES ({}, {}, 0, 0, 0, 0.2, 0.5, 0.3, 70)",
                        literal(numbered(0xfc, face)), literal(id))));
                    auto stored = query::face_embeddings::upsert(
                        **conn, id, {near(guests[guest], rng, 0.02f), {}});
                    if (!stored.ok()) throw std::runtime_error(stored.error().chain());
                }
            }
        }
        check((*conn)->exec("COMMIT"));
    }
    ~Wedding() {
        // The pool must let go of the database before its files are deleted. The error_code form
        // of remove_all keeps a failed cleanup from throwing out of the destructor.
        pool.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path dir;
    base::Uuid project = numbered(0x01, 1);
    // Optional because it can be built only once the folder exists, and must be emptied before the
    // folder goes.
    std::optional<db::ConnectionPool> pool;
};

class NoProgress final : public people::ProgressReporter {
  public:
    void start_phase(std::uint64_t, std::uint8_t) override {}
    void advance() override {}
};

void BM_IdentifyTheWeddingsPeople(benchmark::State& state) {
    // Static, so the costly setup runs once even when the library calls this function again to
    // settle its iteration count. The database is not reset between iterations.
    static Wedding wedding;
    // Stays false, so no run is cut short.
    const std::atomic<bool> interrupted{false};
    NoProgress progress;
    std::size_t identities = 0;
    for (auto _ : state) {
        auto outcome =
            people::run_people_pipeline(*wedding.pool, wedding.project, interrupted, progress);
        if (!outcome.ok()) {
            // After SkipWithError the loop must be left at once, and the return also skips the
            // counters.
            state.SkipWithError(outcome.error().chain().c_str());
            return;
        }
        identities = outcome->identity_count;
    }
    state.counters["identities"] = static_cast<double>(identities);
    // Worked out from the constants, 250 * 20 * 2 = 10,000, where the 2 must match the inner loop
    // over `k` in the setup.
    state.counters["faces"] = kScenes * kPhotosPerScene * 2;
}
BENCHMARK(BM_IdentifyTheWeddingsPeople)->Unit(benchmark::kMillisecond);

}  // namespace
