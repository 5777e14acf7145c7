// The built-in shoot-type taxonomy.
//
// The sidecar below is the calibrated one: its labels, groups, group thresholds and aliases
// are what the classifier ships with.
//
// The prompt matrix is a placeholder of the right shape. The real prompt embeddings are the
// text-tower outputs of the semantic embedding model for each label's and group's prompts,
// produced together with the group thresholds by the shoot-type calibration pipeline;
// that artifact is not part of this repository. Until it is, the matrix is generated here
// from a fixed seed, so every build carries the same bytes: each row is a pseudo-random
// direction scaled to a length between 10.5 (first row) and 14.7 (last row), as the real
// embeddings are not normalised and lie in that range, and the row of the group "pet"
// repeats the row of the label "pet", as the real artifact's do. To ship the real artifact, replace
// `embedded_prompt_matrix` by the packed file's bytes; the loader's checks stay the same.

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ml/shoot_type/taxonomy.hpp"

namespace tavo::ml::shoot_type {
namespace {

constexpr std::string_view kSidecar = R"json({
  "embedding_dim": 768,
  "labels": ["couples", "event", "family", "maternity", "newborn", "pet", "portrait",
             "school", "senior", "sports", "wedding"],
  "per_label_thresholds": null,
  "groups": ["eventish", "person", "pet", "unknown"],
  "group_thresholds": {
    "eventish": 0.44550982117652893,
    "person": 0.15229374170303345,
    "pet": 0.39924356341362
  },
  "label_group": {
    "couples": "person",
    "event": "eventish",
    "family": "person",
    "maternity": "person",
    "newborn": "person",
    "pet": "pet",
    "portrait": "person",
    "school": "person",
    "senior": "person",
    "sports": "eventish",
    "wedding": "eventish"
  },
  "unknown_group": "unknown",
  "aliases": {"senior": "portrait", "school": "portrait"}
}
)json";

constexpr std::size_t kPetLabelRow = 5;
constexpr std::size_t kPetGroupRow = 11 + 2;
constexpr double kShortestRow = 10.5;
constexpr double kLongestRow = 14.7;

// splitmix64: a fixed, portable sequence.
std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::vector<std::uint8_t> build_placeholder_matrix() {
    std::vector<std::vector<float>> rows(kPromptRows, std::vector<float>(kPromptColumns));
    std::uint64_t state = 0x5EED'0000'0015'0768ULL;
    for (std::size_t r = 0; r < kPromptRows; ++r) {
        std::vector<double> direction(kPromptColumns);
        double norm = 0.0;
        for (auto& x : direction) {
            // Uniform in [-1, 1) from the top 53 bits.
            x = static_cast<double>(next(state) >> 11) * 0x1.0p-52 - 1.0;
            norm += x * x;
        }
        norm = std::sqrt(norm);
        const double length = kShortestRow + (kLongestRow - kShortestRow) * static_cast<double>(r) /
                                                 (kPromptRows - 1);
        for (std::size_t c = 0; c < kPromptColumns; ++c)
            rows[r][c] = static_cast<float>(direction[c] / norm * length);
    }
    rows[kPetGroupRow] = rows[kPetLabelRow];

    std::vector<std::uint8_t> out;
    out.reserve(8 + std::size_t{kPromptRows} * kPromptColumns * 4);
    put_u32(out, kPromptRows);
    put_u32(out, kPromptColumns);
    for (const auto& row : rows) {
        for (const float v : row) put_u32(out, std::bit_cast<std::uint32_t>(v));
    }
    return out;
}

}  // namespace

std::string_view embedded_prompt_sidecar() { return kSidecar; }

std::span<const std::uint8_t> embedded_prompt_matrix() {
    static const std::vector<std::uint8_t> bytes = build_placeholder_matrix();
    return bytes;
}

}  // namespace tavo::ml::shoot_type
