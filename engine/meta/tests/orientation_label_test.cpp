// The landscape/portrait label of a metadata record: the orientation code turns the stored
// size, a square photo is landscape and a missing or zero dimension gives no label.

#include <gtest/gtest.h>

#include "engine/meta/orientation_label.hpp"

namespace tavo::engine::meta {
namespace {

// One row of the table: the stored size and orientation code, and the label they must give. An
// empty expected means no label; name is printed when the row fails.
struct LabelCase {
    const char* name;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<data::Rotation> rotation;
    std::optional<std::string_view> expected;
};

TEST(OrientationLabel, FollowsTheShownShape) {
    // A quarter turn swaps the sides: 6000 by 4000 under CW90 is shown as 4000 by 6000, hence
    // portrait. A half turn or a vertical mirror leaves them in place, and a missing code counts
    // as upright. Equal sides stay equal under a turn, so both square rows are landscape.
    const LabelCase cases[] = {
        {"wide upright", 6000, 4000, data::Rotation::None, kLandscape},
        {"tall upright", 4000, 6000, data::Rotation::None, kPortrait},
        {"wide without code", 6000, 4000, std::nullopt, kLandscape},
        {"tall without code", 4000, 6000, std::nullopt, kPortrait},
        {"wide turned 180", 6000, 4000, data::Rotation::CW180, kLandscape},
        {"wide mirrored vertically", 6000, 4000, data::Rotation::MirrorV, kLandscape},
        {"wide turned 90", 6000, 4000, data::Rotation::CW90, kPortrait},
        {"wide turned 270", 6000, 4000, data::Rotation::CW270, kPortrait},
        {"wide transposed", 6000, 4000, data::Rotation::CW270MirrorV, kPortrait},
        {"tall turned 90", 4000, 6000, data::Rotation::CW90, kLandscape},
        {"square upright", 5000, 5000, data::Rotation::None, kLandscape},
        {"square turned 90", 5000, 5000, data::Rotation::CW90, kLandscape},
        {"no width", std::nullopt, 4000, data::Rotation::None, std::nullopt},
        {"no height", 6000, std::nullopt, data::Rotation::CW90, std::nullopt},
        {"zero width", 0, 4000, data::Rotation::None, std::nullopt},
        {"zero height", 6000, 0, data::Rotation::None, std::nullopt},
    };
    for (const auto& c : cases) {
        data::Metadata m;
        m.width = c.width;
        m.height = c.height;
        m.rotation = c.rotation;
        // The stored width and height go in unswapped; applying the rotation is left to
        // orientation_label.
        EXPECT_EQ(orientation_label(m), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tavo::engine::meta
