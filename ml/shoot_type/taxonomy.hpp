#pragma once
// The shoot-type taxonomy: the labels a project can be given, their groups, thresholds and
// aliases (the prompt sidecar, a small JSON document), and one prompt embedding per label
// and per group (the packed prompt matrix). Both are built into the engine; the loader
// checks them the same way whatever their source, so a replaced artifact that does not
// hold together is refused instead of classifying every project wrongly.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavo::ml::shoot_type {

using ThresholdMap = std::map<std::string, float>;
using NameMap = std::map<std::string, std::string>;

struct ShootTypeTaxonomy {
    std::uint64_t embedding_dim = 0;
    std::vector<std::string> labels;
    std::optional<ThresholdMap> per_label_thresholds;
    // Present: group-first (every label belongs to a group); absent: flat.
    std::optional<std::vector<std::string>> groups;
    std::optional<ThresholdMap> group_thresholds;
    std::optional<NameMap> label_group;
    // The rejector group: it never competes for a label, it only vetoes one.
    std::optional<std::string> unknown_group;
    std::optional<NameMap> aliases;
    // Row-major, one row per label then one per group.
    std::vector<float> matrix;
    std::size_t num_labels = 0;
    std::size_t num_rows = 0;

    [[nodiscard]] bool group_first() const { return groups.has_value(); }
    // The group a label belongs to: its `label_group` entry, else the group of its own name.
    [[nodiscard]] std::string_view group_of(std::string_view label) const;
    [[nodiscard]] std::span<const float> row(std::size_t index) const;
};

// The shape of the built-in prompt matrix.
inline constexpr std::uint32_t kPromptRows = 15;
inline constexpr std::uint32_t kPromptColumns = 768;

// The built-in sidecar text and packed matrix, empty when the build has none (a header of two
// little-endian u32, rows and columns, then rows x columns little-endian f32, row-major).
std::string_view embedded_prompt_sidecar();
std::span<const std::uint8_t> embedded_prompt_matrix();

// Reads and checks the built-in taxonomy. Fails with "the calibrated prompt matrix is not
// part of this build" while the build carries no prompt matrix (`embedded_prompt_matrix`
// is empty then).
base::Result<ShootTypeTaxonomy> load_embedded_prompts();
// Reads and checks a taxonomy from a sidecar text and a packed matrix, by the same rules.
base::Result<ShootTypeTaxonomy> load_prompts(std::string_view sidecar,
                                             std::span<const std::uint8_t> packed);

// A name-to-threshold map must be non-empty, with finite values and only the allowed names;
// `description` names the map in the messages.
base::Result<void> validate_threshold_map(std::span<const std::string> allowed,
                                          const ThresholdMap& map, std::string_view description);

// ["a", "b"]: how messages show a list of names.
std::string name_list(std::span<const std::string> names);
// How messages show a 32-bit float: "NaN", "inf", "-inf", else its shortest form.
std::string float_text(float value);

}  // namespace tavo::ml::shoot_type
