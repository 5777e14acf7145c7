// Optimal assignment and local face tracking at the sizes of a 5,000-photo wedding: a
// photo's faces against the previous photo's (a few up to the 100 that enter tracking), the
// faces left over against up to 5,000 tracks, and the tracking of every scene of the
// wedding.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "people/face_catalog.hpp"
#include "people/hungarian.hpp"
#include "people/local_tracking.hpp"

namespace {

using namespace tavo;
using people::FaceCatalog;
using people::FaceObservation;
using people::PhotoFaces;

constexpr std::size_t kDim = 512;

// Similarities as tracking sees them: near 0 between different people, and for most rows
// one column of the same person, near 0.8.
people::SimilarityMatrix face_like(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> stranger(-0.1f, 0.25f);
    std::uniform_real_distribution<float> same(0.55f, 0.95f);
    people::SimilarityMatrix m(rows, cols);
    std::vector<std::size_t> columns(cols);
    for (std::size_t c = 0; c < cols; ++c) columns[c] = c;
    std::shuffle(columns.begin(), columns.end(), rng);
    for (std::size_t r = 0; r < rows; ++r) {
        for (float& s : m.row(r)) s = stranger(rng);
        if (r < cols && rng() % 10 < 8) m(r, columns[r]) = same(rng);
    }
    return m;
}

void BM_AssignPairs(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto cols = static_cast<std::size_t>(state.range(1));
    const auto m = face_like(rows, cols, 1);
    for (auto _ : state) {
        auto pairs = people::assign_pairs(m, 0.4f);
        benchmark::DoNotOptimize(pairs.data());
    }
    state.SetLabel(std::to_string(rows) + " faces x " + std::to_string(cols));
}
BENCHMARK(BM_AssignPairs)
    ->Args({4, 4})
    ->Args({12, 12})
    ->Args({30, 30})
    ->Args({100, 100})
    ->Args({10, 500})
    ->Args({30, 2000})
    ->Args({100, 5000})
    ->Args({100, 20})
    ->Unit(benchmark::kMicrosecond);

// The literal square form on the same inputs, for comparison: it pads to max(R, C).
void BM_AssignPairsSquare(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto cols = static_cast<std::size_t>(state.range(1));
    const auto m = face_like(rows, cols, 1);
    for (auto _ : state) {
        auto pairs = people::assign_pairs_square(m, 0.4f);
        benchmark::DoNotOptimize(pairs.data());
    }
}
BENCHMARK(BM_AssignPairsSquare)
    ->Args({100, 100})
    ->Args({10, 500})
    ->Args({30, 2000})
    ->Unit(benchmark::kMillisecond);

std::vector<float> unit_gaussian(std::mt19937& rng, float scale = 1.0f) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(kDim);
    double norm = 0;
    for (float& x : v) {
        x = normal(rng);
        norm += double{x} * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

// A face of `person`: its direction plus noise, about 0.7 from another face of them.
std::vector<float> face_of(const std::vector<float>& person, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> v(kDim);
    double norm = 0;
    for (std::size_t k = 0; k < kDim; ++k) {
        v[k] = person[k] + noise(rng);
        norm += double{v[k]} * v[k];
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

struct Wedding {
    FaceCatalog catalog;
    std::vector<std::vector<PhotoFaces>> scenes;
    std::size_t faces = 0;
};

// `scenes` scenes of `photos` photos; each scene has `people` people, each on a photo with
// probability `presence`, near a place of their own. `strangers` more faces per photo
// are people seen once (a crowd), which keeps every earlier track a candidate.
Wedding wedding(std::size_t scenes, std::size_t photos, std::size_t people, double presence,
                std::size_t strangers) {
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<float> jitter(0.0f, 0.01f);
    std::vector<FaceObservation> faces;
    Wedding out;
    std::uint64_t next_id = 1;
    auto make_id = [&next_id] {
        base::Uuid::Bytes bytes{};
        for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(next_id >> (8 * i));
        ++next_id;
        return base::Uuid(bytes);
    };
    for (std::size_t s = 0; s < scenes; ++s) {
        std::vector<std::vector<float>> cast;
        for (std::size_t p = 0; p < people; ++p) cast.push_back(unit_gaussian(rng));
        std::vector<PhotoFaces> scene;
        for (std::size_t ph = 0; ph < photos; ++ph) {
            PhotoFaces photo{make_id(), {}};
            auto add = [&](std::vector<float> embedding, float x) {
                FaceObservation o;
                o.embedding = std::move(embedding);
                o.face_id = make_id();
                o.asset_id = photo.asset_id;
                o.objness = 0.95f;
                o.main_subject = 0.95f;
                o.center_x = x + jitter(rng);
                o.center_y = 0.5f + jitter(rng);
                o.width = 0.04f;
                o.height = 0.05f;
                photo.positions.push_back(faces.size());
                faces.push_back(std::move(o));
            };
            for (std::size_t p = 0; p < people; ++p) {
                if (unit(rng) < presence)
                    add(face_of(cast[p], rng),
                        0.05f + 0.9f * static_cast<float>(p) / static_cast<float>(people));
            }
            for (std::size_t k = 0; k < strangers; ++k)
                add(unit_gaussian(rng), static_cast<float>(unit(rng)));
            if (!photo.positions.empty()) scene.push_back(std::move(photo));
        }
        out.scenes.push_back(std::move(scene));
    }
    out.faces = faces.size();
    out.catalog = FaceCatalog(std::move(faces));
    return out;
}

void track_all(benchmark::State& state, const Wedding& w) {
    const people::LocalTrackingConfig config;
    std::size_t tracks = 0;
    for (auto _ : state) {
        tracks = 0;
        for (std::size_t s = 0; s < w.scenes.size(); ++s) {
            auto result = people::track_faces_in_scene(config, static_cast<std::int32_t>(s),
                                                       w.scenes[s], w.catalog);
            if (result) tracks += result->faces_of_track.size();
            benchmark::DoNotOptimize(result);
        }
    }
    state.counters["faces"] = static_cast<double>(w.faces);
    state.counters["tracks"] = static_cast<double>(tracks);
}

// 5,000 photos in 250 scenes of 20, six people to a scene, each on 70 % of its photos.
void BM_TrackWedding(benchmark::State& state) {
    static const Wedding w = wedding(250, 20, 6, 0.7, 0);
    track_all(state, w);
}
BENCHMARK(BM_TrackWedding)->Unit(benchmark::kMillisecond);

// The reception as one long scene: 500 photos, 40 guests, each on a quarter of them.
void BM_TrackReceptionScene(benchmark::State& state) {
    static const Wedding w = wedding(1, 500, 40, 0.25, 0);
    track_all(state, w);
}
BENCHMARK(BM_TrackReceptionScene)->Unit(benchmark::kMillisecond);

// The worst a scene can ask: 100 photos of 50 faces never seen again, so that tracks pile up
// to 5,000 and every photo's faces are offered all of them.
void BM_TrackCrowdScene(benchmark::State& state) {
    static const Wedding w = wedding(1, 100, 0, 0.0, 50);
    track_all(state, w);
}
BENCHMARK(BM_TrackCrowdScene)->Unit(benchmark::kMillisecond);

}  // namespace
