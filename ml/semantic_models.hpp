#pragma once
// The two whole-photo program models, run in place behind their module's lock: the
// semantic-tagging model (five shot categories with their probabilities, and one of 29
// wedding sub-events) and the semantic-embedding vision tower (one embedding vector).
// Both decode the photo's JPEG at a reduced scale, turn it upright, stretch it to their
// square input and lay it out as channel planes before the lock is taken; only tagging
// normalises with the image statistics.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/program_hosts.hpp"

namespace tavo::ml::semantic {

inline constexpr std::size_t kTaggingLogits = 34;
inline constexpr std::array<const char*, 5> kCategories = {"candid", "pair", "group", "single",
                                                           "detail"};
inline constexpr std::array<const char*, 29> kSubEvents = {"grooming",
                                                           "putting_on_dress",
                                                           "putting_on_jewelry",
                                                           "first_look",
                                                           "couple_portraits",
                                                           "bridal_party_prep",
                                                           "processional",
                                                           "vow_exchange",
                                                           "ring_exchange",
                                                           "first_kiss",
                                                           "recessional",
                                                           "signing_document",
                                                           "family_portraits",
                                                           "bridal_party_portraits",
                                                           "cocktail_hour",
                                                           "grand_entrance",
                                                           "first_dance",
                                                           "parent_dances",
                                                           "speeches_and_toasts",
                                                           "cake_cutting",
                                                           "bouquet_toss",
                                                           "garter_toss",
                                                           "party",
                                                           "candid",
                                                           "pair",
                                                           "group",
                                                           "single",
                                                           "detail",
                                                           "unknown"};

struct SemanticTagResult {
    std::string category;
    std::array<double, 5> category_probs{};
    std::string sub_event;
};

enum class Member { Tagging, Embedding };

// The square sides of the two models' inputs, also the targets of their decodes.
inline constexpr std::uint32_t kTaggingSide = 512;
inline constexpr std::uint32_t kEmbeddingSide = 448;

// The JPEG as the model's input: (1, 3, side, side) float values, side 512 for tagging
// and 448 for the embedding. Orientation 0 counts as 1 (upright).
base::Result<std::vector<float>> prepare_input(Member member, std::span<const std::uint8_t> jpeg,
                                               std::uint32_t orientation);
// The same from the JPEG already decoded for the side (decode_jpeg_scaled with the target
// 512 or 448) and turned upright.
base::Result<std::vector<float>> prepare_input(Member member, const image::Rgb8Image& upright);

// The tagging result from the model's 34 logits: five categories, then 29 sub-events.
base::Result<SemanticTagResult> decode_tagging_logits(std::span<const float> logits);

struct SemanticTaggingModel {
    std::unique_ptr<program::InPlaceProgram> program;
};

struct SemanticEmbeddingModel {
    std::unique_ptr<program::InPlaceProgram> program;
    // The length of the latest embedding produced; empty before the first.
    [[nodiscard]] std::optional<std::size_t> observed_dimension() const;

    mutable std::mutex dimension_mu;
    std::optional<std::size_t> dimension;
};

base::Result<SemanticTagResult> tag_jpeg(SemanticTaggingModel& model,
                                         std::span<const std::uint8_t> jpeg,
                                         std::uint32_t orientation);
base::Result<std::vector<float>> embed(SemanticEmbeddingModel& model,
                                       std::span<const std::uint8_t> jpeg,
                                       std::uint32_t orientation);
// The same two from the JPEG already decoded for the model's side and turned upright.
base::Result<SemanticTagResult> tag_upright(SemanticTaggingModel& model,
                                            const image::Rgb8Image& upright);
base::Result<std::vector<float>> embed_upright(SemanticEmbeddingModel& model,
                                               const image::Rgb8Image& upright);

// The hosts of the two models. Block.
base::Result<std::unique_ptr<SemanticTaggingModel>> load_tagging(
    const ModelDirs& dirs, const program::ProgramHostOptions& options);
base::Result<std::unique_ptr<SemanticEmbeddingModel>> load_embedding(
    const ModelDirs& dirs, const program::ProgramHostOptions& options);

}  // namespace tavo::ml::semantic
