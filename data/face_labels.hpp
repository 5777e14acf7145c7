#pragma once
// The five labels that summarise a face's assessments for the user. The codes are what the
// `faces` table stores; the texts are what every JSON form of a face carries, and are part
// of the contract with the front-end and the cloud service.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "data/enum_codes.hpp"

namespace tavo::data {

enum class FaceContext : std::int32_t {
    Default = 0,
    LevelShot = 1,
    LevelShotSideFace = 2,
    DirectShot = 3,
    BigSmile = 4,
    LookingDown = 5,
    LookingAtEachOther = 6,
    LookingAway = 7,
    Close = 8,
    VeryClose = 9,
    PosedGroup = 10,
    Kissing = 11,
    Laughing = 12,
    Hugging = 13,
    CandidGroup = 14,
};

// "Eyes Closed (Probably OK)" (6) and "Eyes Closed" (8) are distinct values.
enum class Description : std::int32_t {
    EyesObscured = 0,
    Glasses = 1,
    EyesFullyOpen = 2,
    EyesMostlyOpen = 3,
    EyesPartiallyOpen = 4,
    EyesBarelyOpen = 5,
    EyesClosedProbablyOk = 6,
    MidBlink = 7,
    EyesClosed = 8,
    SmilingGlasses = 9,
    SmilingEyesOpen = 10,
    SmilingEyesMostlyOpen = 11,
    SmilingEyesPartiallyOpen = 12,
    SmilingEyesBarelyOpen = 13,
    SmilingEyesClosed = 14,
    PosingLookingDown = 15,
    Close = 16,
    VeryClose = 17,
    FacingAwayFromCamera = 18,
    EyesObscuredGroupPhoto = 19,
    GlassesGroupPhoto = 20,
    EyesFullyOpenGroupPhoto = 21,
    EyesMostlyOpenGroupPhoto = 22,
    EyesPartiallyOpenGroupPhoto = 23,
    EyesBarelyOpenGroupPhoto = 24,
    EyesClosedGroupPhoto = 25,
    MidBlinkGroupPhoto = 26,
    LaughingGlasses = 27,
    LaughingEyesFullyOpen = 28,
    LaughingEyesMostlyOpen = 29,
    LaughingEyesPartiallyOpen = 30,
    LaughingEyesBarelyOpen = 31,
    LaughingEyesClosed = 32,
    LaughingMidBlink = 33,
    Kissing = 34,
    KissingGlasses = 35,
    KissingEyesFullyOpen = 36,
    KissingEyesMostlyOpen = 37,
    KissingEyesPartiallyOpen = 38,
    KissingEyesBarelyOpen = 39,
    KissingEyesClosed = 40,
    KissingMidBlink = 41,
    EyesObscuredCandidGroup = 42,
    GlassesCandidGroup = 43,
    EyesFullyOpenCandidGroup = 44,
    EyesMostlyOpenCandidGroup = 45,
    EyesPartiallyOpenCandidGroup = 46,
    EyesBarelyOpenCandidGroup = 47,
    EyesClosedCandidGroup = 48,
    MidBlinkCandidGroup = 49,
    AppearsClosed = 50,
    AppearsOpen = 51,
    SmilingAppearsClosed = 52,
    SmilingAppearsOpen = 53,
    LaughingAppearsClosed = 54,
    LaughingAppearsOpen = 55,
    KissingAppearsClosed = 56,
    KissingAppearsOpen = 57,
    AppearsClosedGroupPhoto = 58,
    AppearsOpenGroupPhoto = 59,
    AppearsClosedCandidGroup = 60,
    AppearsOpenCandidGroup = 61,
};

enum class Icon : std::int32_t {
    EyesObscured = 0,
    Glasses = 1,
    EyesFullyOpen = 2,
    EyesMostlyOpen = 3,
    EyesPartiallyOpen = 4,
    EyesBarelyOpen = 5,
    EyesClosed = 6,
    MidBlink = 7,
    SmilingEyesOpen = 8,
    SmilingEyesClosed = 9,
    PosingLookingDown = 10,
    VeryClose = 11,
    FacingAwayFromCamera = 12,
    SmilingLaughingEyesOpen = 13,
    SmilingLaughingEyesClosed = 14,
    KissingEyesOpen = 15,
    KissingEyesClosed = 16,
    SideEyeOpen = 17,
    SideEyeClosed = 18,
};

enum class Color : std::int32_t { DarkGreen = 0, Green = 1, Yellow = 2, Orange = 3, Red = 4 };

// Worst first.
enum class FaceAssessmentRating : std::int32_t {
    VeryBad = 0,
    Bad = 1,
    Neutral = 2,
    Good = 3,
    Preferred = 4,
};

std::string_view to_text(FaceContext v);
std::string_view to_text(Description v);
std::string_view to_text(Icon v);
std::string_view to_text(Color v);
std::string_view to_text(FaceAssessmentRating v);

// Every label text of one of the five enumerations, in code order.
template <typename E>
std::span<const std::string_view> label_texts();
// The label spelled exactly `text` (case, spaces and punctuation), or none.
template <typename E>
std::optional<E> label_from_text(std::string_view text);

template <>
std::span<const std::string_view> label_texts<FaceContext>();
template <>
std::span<const std::string_view> label_texts<Description>();
template <>
std::span<const std::string_view> label_texts<Icon>();
template <>
std::span<const std::string_view> label_texts<Color>();
template <>
std::span<const std::string_view> label_texts<FaceAssessmentRating>();
template <>
std::optional<FaceContext> label_from_text<FaceContext>(std::string_view text);
template <>
std::optional<Description> label_from_text<Description>(std::string_view text);
template <>
std::optional<Icon> label_from_text<Icon>(std::string_view text);
template <>
std::optional<Color> label_from_text<Color>(std::string_view text);
template <>
std::optional<FaceAssessmentRating> label_from_text<FaceAssessmentRating>(std::string_view text);

// "'{}' is an unsupported variant of FaceContext"
template <>
base::Result<FaceContext> from_code<FaceContext>(std::int64_t code);
// "unsupported Description variant '{}'"
template <>
base::Result<Description> from_code<Description>(std::int64_t code);
// "unsupported Icon variant '{}'"
template <>
base::Result<Icon> from_code<Icon>(std::int64_t code);
// "'{}' is an unsupported variant of Color"
template <>
base::Result<Color> from_code<Color>(std::int64_t code);
// "unsupported FaceAssessmentRating variant '{}'"
template <>
base::Result<FaceAssessmentRating> from_code<FaceAssessmentRating>(std::int64_t code);

}  // namespace tavo::data
