// The camera key: the trimmed serial first, else the normalised model without its maker.

#include "ml/scene/camera_key.hpp"

#include <gtest/gtest.h>

namespace tavo::ml::scene {
namespace {

TEST(CameraKey, SerialThenNormalisedModel) {
    using Text = std::optional<std::string>;
    struct Case {
        Text serial;
        Text model;
        Text expected;
    };
    const Case cases[] = {
        {"032021001234", "Canon EOS R5", "032021001234"},
        {"  AbC123\t", std::nullopt, "AbC123"},          // trimmed, letter case kept
        {"\u3000AbC123\u00a0", std::nullopt, "AbC123"},  // Unicode white space too
        {"   ", "Canon EOS R5", "eos r5"},               // a blank serial is no serial
        {"", "canon  eos   r5", "eos r5"},
        {std::nullopt, "Canon EOS R5", "eos r5"},
        {std::nullopt, "NIKON Z 9", "z 9"},
        {std::nullopt, "  SONY ILCE-7M4  ", "ilce-7m4"},
        {std::nullopt, "FUJIFILM X-T5", "x-t5"},
        {std::nullopt, "OM Digital Solutions OM-1", "om-1"},
        {std::nullopt, "Phase One IQ4 150MP", "iq4 150mp"},
        {std::nullopt, "Hasselblad X2D 100C", "x2d 100c"},
        {std::nullopt, "Canon Canon R", "canon r"},       // at most one maker removed
        {std::nullopt, "Canon", "canon"},                 // only a maker's name keeps it
        {std::nullopt, "Canon\tEOS R6", "canon eos r6"},  // the prefix needs a blank
        {std::nullopt, "Apple iPhone 15 Pro", "apple iphone 15 pro"},
        {std::nullopt, "ÉOS\u2003R", "éos r"},  // non-ASCII letters lowercased too
        {std::nullopt, "   ", std::nullopt},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(camera_key(c.serial, c.model), c.expected)
            << c.serial.value_or("<none>") << " / " << c.model.value_or("<none>");
    }
}

}  // namespace
}  // namespace tavo::ml::scene
