// Global identity matching at the sizes of a 5,000-photo wedding: the tracks of all its
// scenes (2,000 for a small cast, 5,000 for a large one) matched into people, one threshold
// pass on its own, and the bride, whose one identity gathers some 2,000 faces.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "people/embedding_math.hpp"
#include "people/face_catalog.hpp"
#include "people/global_matching.hpp"
#include "people/identity_prototypes.hpp"
#include "people/progress.hpp"

namespace {

using namespace tavo;
using people::AlignmentClass;
using people::FaceCatalog;
using people::FaceObservation;
using people::MatchTrack;

constexpr std::size_t kDim = 512;

class NoProgress final : public people::ProgressReporter {
  public:
    void start_phase(std::uint64_t, std::uint8_t) override {}
    void advance() override {}
};

std::vector<float> unit_gaussian(std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    std::vector<float> out;
    people::unit_vector(v, out);
    return out;
}

std::vector<float> near(const std::vector<float>& v, float sigma, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, sigma);
    std::vector<float> e = v;
    for (float& x : e) x += noise(rng);
    std::vector<float> out;
    people::unit_vector(e, out);
    return out;
}

base::Uuid make_id(std::uint64_t n, std::uint8_t kind) {
    base::Uuid::Bytes bytes{};
    bytes[0] = kind;
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return base::Uuid(bytes);
}

struct Shoot {
    FaceCatalog catalog;
    std::vector<MatchTrack> tracks;
    std::size_t faces = 0;
};

// Scenes of 20 photos until `track_count` tracks exist. A scene shows 3 to 8 of `people`
// people, the first few (the couple, the families) far more often than the guests; each is
// on about half the scene's photos, in one track or two. Tracks are mostly frontal, some
// profile or mixed, with a few faces in extreme poses.
Shoot shoot(std::size_t track_count, std::size_t people) {
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> weights(people);
    for (std::size_t p = 0; p < people; ++p) weights[p] = 1.0 / std::pow(double(p + 1), 0.8);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::vector<std::vector<float>> frontal;
    std::vector<std::vector<float>> profile;
    for (std::size_t p = 0; p < people; ++p) {
        frontal.push_back(unit_gaussian(rng));
        std::vector<float> turned = frontal.back();
        const auto side = unit_gaussian(rng);
        for (std::size_t k = 0; k < kDim; ++k) turned[k] += 0.6f * side[k];
        std::vector<float> out;
        people::unit_vector(turned, out);
        profile.push_back(std::move(out));
    }
    std::vector<FaceObservation> faces;
    std::vector<std::vector<base::Uuid>> track_faces;
    std::uint64_t next_face = 1;
    std::uint64_t next_photo = 1;
    while (track_faces.size() < track_count) {
        const std::uint64_t first_photo = next_photo;
        next_photo += 20;
        std::vector<std::size_t> cast;
        const std::size_t size = 3 + static_cast<std::size_t>(rng() % 6);
        while (cast.size() < std::min(size, people)) {
            const std::size_t p = pick(rng);
            if (std::find(cast.begin(), cast.end(), p) == cast.end()) cast.push_back(p);
        }
        for (const std::size_t p : cast) {
            std::vector<std::uint64_t> photos;
            for (std::uint64_t ph = 0; ph < 20; ++ph) {
                if (unit(rng) < 0.5) photos.push_back(first_photo + ph);
            }
            if (photos.empty()) photos.push_back(first_photo);
            std::vector<std::vector<std::uint64_t>> parts{photos};
            if (photos.size() >= 6 && unit(rng) < 0.3) {
                const auto half = static_cast<std::ptrdiff_t>(photos.size() / 2);
                parts = {{photos.begin(), photos.begin() + half},
                         {photos.begin() + half, photos.end()}};
            }
            for (const auto& part : parts) {
                const double kind = unit(rng);
                std::vector<base::Uuid> ids;
                for (std::size_t i = 0; i < part.size(); ++i) {
                    AlignmentClass alignment = AlignmentClass::Frontal;
                    if (kind < 0.15 || (kind < 0.2 && i % 2 == 1))
                        alignment = AlignmentClass::LeftProfile;
                    if (unit(rng) < 0.08) alignment = AlignmentClass::Extreme;
                    FaceObservation o;
                    o.face_id = make_id(next_face++, 0);
                    o.asset_id = make_id(part[i], 1);
                    o.embedding =
                        near(alignment == AlignmentClass::LeftProfile ? profile[p] : frontal[p],
                             0.02f, rng);
                    o.objness = 0.95f;
                    o.main_subject = 0.95f;
                    o.focus_score = 60.0f;
                    o.area_px = 8000;
                    o.aspect_ratio = 1.2f;
                    o.alignment_class = alignment;
                    ids.push_back(o.face_id);
                    faces.push_back(std::move(o));
                }
                track_faces.push_back(std::move(ids));
            }
        }
    }
    track_faces.resize(track_count);
    Shoot out;
    out.faces = faces.size();
    out.catalog = FaceCatalog(std::move(faces));
    for (auto& ids : track_faces)
        out.tracks.push_back(people::match_track(std::move(ids), out.catalog));
    return out;
}

void match_all(benchmark::State& state, const Shoot& s) {
    const people::GlobalMatchingConfig config;
    NoProgress progress;
    std::size_t identities = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<MatchTrack> tracks = s.tracks;
        state.ResumeTiming();
        auto result = people::match_identities(config, std::move(tracks), s.catalog, progress);
        identities = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["tracks"] = static_cast<double>(s.tracks.size());
    state.counters["faces"] = static_cast<double>(s.faces);
    state.counters["identities"] = static_cast<double>(identities);
}

// A wedding's tracks, about a dozen per person.
void BM_MatchIdentities(benchmark::State& state) {
    const auto tracks = static_cast<std::size_t>(state.range(0));
    const Shoot s = shoot(tracks, tracks / 12);
    match_all(state, s);
}
BENCHMARK(BM_MatchIdentities)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The couple alone, on every photo of 200 scenes: some 2,000 faces that end in one
// identity, whose outlier check compares every two of them.
void BM_MatchTheCouple(benchmark::State& state) {
    const Shoot s = shoot(400, 2);
    match_all(state, s);
}
BENCHMARK(BM_MatchTheCouple)->Unit(benchmark::kMillisecond);

// One threshold pass on its own over one slot per track (every pair's similarity computed
// afresh, as a caller of the pass without matching's kept similarities pays).
void BM_MergeAtThreshold(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const Shoot s = shoot(count, count / 12);
    const people::GlobalMatchingConfig config;
    std::vector<people::IdentitySlot> slots;
    std::vector<people::Prototype> prototypes;
    for (const MatchTrack& track : s.tracks) {
        people::IdentitySlot slot;
        slot.tracks.push_back(track);
        slot.photos = track.photos;
        prototypes.push_back(people::slot_prototype(slot.tracks, s.catalog, config));
        slots.push_back(std::move(slot));
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto work_slots = slots;
        auto work_prototypes = prototypes;
        state.ResumeTiming();
        people::merge_at_threshold(config, work_slots, work_prototypes, s.catalog, 0.8f);
        benchmark::DoNotOptimize(work_slots.data());
    }
}
BENCHMARK(BM_MergeAtThreshold)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
