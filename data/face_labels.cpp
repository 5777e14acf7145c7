/*
 * Converts the five face label enumerations to and from their texts and numeric codes. One
 * constant table per enumeration pairs each value with its text, and lookups in every direction
 * read that table, so a changed row changes all of them together. The text lists are derived from
 * the same tables at compile time. An unmatched text comes back as an empty optional, while an
 * unknown code becomes an error that names the enumeration and the code. Nothing here changes at
 * run time, so calls may come in any order.
 */
#include "data/face_labels.hpp"

#include <array>

#include "data/enum_table.hpp"

namespace tavo::data {
namespace {

using detail::EnumEntry;

// The rows stand in code order, 0 to 14, and callers of the text list are promised that order, so
// a new row belongs at the place its code gives it. The size is written by hand: one too small
// does not compile, but one too large compiles and leaves value-initialised rows at the end.
constexpr std::array<EnumEntry<FaceContext>, 15> kFaceContexts{{
    {FaceContext::Default, "Default"},
    {FaceContext::LevelShot, "Level shot"},
    {FaceContext::LevelShotSideFace, "Level shot side face"},
    {FaceContext::DirectShot, "Direct shot"},
    {FaceContext::BigSmile, "Big smile"},
    {FaceContext::LookingDown, "Looking down"},
    {FaceContext::LookingAtEachOther, "Looking at each other"},
    {FaceContext::LookingAway, "Looking away"},
    {FaceContext::Close, "Close"},
    {FaceContext::VeryClose, "Very close"},
    {FaceContext::PosedGroup, "Posed group"},
    {FaceContext::Kissing, "Kissing"},
    {FaceContext::Laughing, "Laughing"},
    {FaceContext::Hugging, "Hugging"},
    {FaceContext::CandidGroup, "Candid group"},
}};

// Capitals matter when a text is looked up: this table has "Very Close" where the face contexts
// have "Very close", and neither is found in the other's table. The suffix in parentheses is part
// of the text too, so "Glasses", "Glasses (Group Photo)" and "Glasses (Candid Group)" are three
// labels.
constexpr std::array<EnumEntry<Description>, 62> kDescriptions{{
    {Description::EyesObscured, "Eyes Obscured"},
    {Description::Glasses, "Glasses"},
    {Description::EyesFullyOpen, "Eyes Fully Open"},
    {Description::EyesMostlyOpen, "Eyes Mostly Open"},
    {Description::EyesPartiallyOpen, "Eyes Partially Open"},
    {Description::EyesBarelyOpen, "Eyes Barely Open"},
    {Description::EyesClosedProbablyOk, "Eyes Closed (Probably OK)"},
    {Description::MidBlink, "Mid Blink"},
    {Description::EyesClosed, "Eyes Closed"},
    {Description::SmilingGlasses, "Smiling + Glasses"},
    {Description::SmilingEyesOpen, "Smiling + Eyes Open"},
    {Description::SmilingEyesMostlyOpen, "Smiling + Eyes Mostly Open"},
    {Description::SmilingEyesPartiallyOpen, "Smiling + Eyes Partially Open"},
    {Description::SmilingEyesBarelyOpen, "Smiling + Eyes Barely Open"},
    {Description::SmilingEyesClosed, "Smiling + Eyes Closed"},
    {Description::PosingLookingDown, "Posing / Looking Down"},
    {Description::Close, "Close"},
    {Description::VeryClose, "Very Close"},
    {Description::FacingAwayFromCamera, "Facing Away From Camera"},
    {Description::EyesObscuredGroupPhoto, "Eyes Obscured (Group Photo)"},
    {Description::GlassesGroupPhoto, "Glasses (Group Photo)"},
    {Description::EyesFullyOpenGroupPhoto, "Eyes Fully Open (Group Photo)"},
    {Description::EyesMostlyOpenGroupPhoto, "Eyes Mostly Open (Group Photo)"},
    {Description::EyesPartiallyOpenGroupPhoto, "Eyes Partially Open (Group Photo)"},
    {Description::EyesBarelyOpenGroupPhoto, "Eyes Barely Open (Group Photo)"},
    {Description::EyesClosedGroupPhoto, "Eyes Closed (Group Photo)"},
    {Description::MidBlinkGroupPhoto, "Mid Blink (Group Photo)"},
    {Description::LaughingGlasses, "Laughing + Glasses"},
    {Description::LaughingEyesFullyOpen, "Laughing + Eyes Fully Open"},
    {Description::LaughingEyesMostlyOpen, "Laughing + Eyes Mostly Open"},
    {Description::LaughingEyesPartiallyOpen, "Laughing + Eyes Partially Open"},
    {Description::LaughingEyesBarelyOpen, "Laughing + Eyes Barely Open"},
    {Description::LaughingEyesClosed, "Laughing + Eyes Closed"},
    {Description::LaughingMidBlink, "Laughing + Mid Blink"},
    {Description::Kissing, "Kissing"},
    {Description::KissingGlasses, "Kissing + Glasses"},
    {Description::KissingEyesFullyOpen, "Kissing + Eyes Fully Open"},
    {Description::KissingEyesMostlyOpen, "Kissing + Eyes Mostly Open"},
    {Description::KissingEyesPartiallyOpen, "Kissing + Eyes Partially Open"},
    {Description::KissingEyesBarelyOpen, "Kissing + Eyes Barely Open"},
    {Description::KissingEyesClosed, "Kissing + Eyes Closed"},
    {Description::KissingMidBlink, "Kissing + Mid Blink"},
    {Description::EyesObscuredCandidGroup, "Eyes Obscured (Candid Group)"},
    {Description::GlassesCandidGroup, "Glasses (Candid Group)"},
    {Description::EyesFullyOpenCandidGroup, "Eyes Fully Open (Candid Group)"},
    {Description::EyesMostlyOpenCandidGroup, "Eyes Mostly Open (Candid Group)"},
    {Description::EyesPartiallyOpenCandidGroup, "Eyes Partially Open (Candid Group)"},
    {Description::EyesBarelyOpenCandidGroup, "Eyes Barely Open (Candid Group)"},
    {Description::EyesClosedCandidGroup, "Eyes Closed (Candid Group)"},
    {Description::MidBlinkCandidGroup, "Mid Blink (Candid Group)"},
    {Description::AppearsClosed, "Appears Closed"},
    {Description::AppearsOpen, "Appears Open"},
    {Description::SmilingAppearsClosed, "Smiling + Appears Closed"},
    {Description::SmilingAppearsOpen, "Smiling + Appears Open"},
    {Description::LaughingAppearsClosed, "Laughing + Appears Closed"},
    {Description::LaughingAppearsOpen, "Laughing + Appears Open"},
    {Description::KissingAppearsClosed, "Kissing + Appears Closed"},
    {Description::KissingAppearsOpen, "Kissing + Appears Open"},
    {Description::AppearsClosedGroupPhoto, "Appears Closed (Group Photo)"},
    {Description::AppearsOpenGroupPhoto, "Appears Open (Group Photo)"},
    {Description::AppearsClosedCandidGroup, "Appears Closed (Candid Group)"},
    {Description::AppearsOpenCandidGroup, "Appears Open (Candid Group)"},
}};

// Many of these texts also occur among the descriptions, but the codes are numbered separately.
// "Eyes Closed" is 6 here and 8 as a description, where 6 means "Eyes Closed (Probably OK)", so a
// code must be read with the enumeration it was stored under.
constexpr std::array<EnumEntry<Icon>, 19> kIcons{{
    {Icon::EyesObscured, "Eyes Obscured"},
    {Icon::Glasses, "Glasses"},
    {Icon::EyesFullyOpen, "Eyes Fully Open"},
    {Icon::EyesMostlyOpen, "Eyes Mostly Open"},
    {Icon::EyesPartiallyOpen, "Eyes Partially Open"},
    {Icon::EyesBarelyOpen, "Eyes Barely Open"},
    {Icon::EyesClosed, "Eyes Closed"},
    {Icon::MidBlink, "Mid Blink"},
    {Icon::SmilingEyesOpen, "Smiling + Eyes Open"},
    {Icon::SmilingEyesClosed, "Smiling + Eyes Closed"},
    {Icon::PosingLookingDown, "Posing / Looking Down"},
    {Icon::VeryClose, "Very Close"},
    {Icon::FacingAwayFromCamera, "Facing Away From Camera"},
    {Icon::SmilingLaughingEyesOpen, "Smiling / Laughing (Eyes Open)"},
    {Icon::SmilingLaughingEyesClosed, "Smiling / Laughing (Eyes Closed)"},
    {Icon::KissingEyesOpen, "Kissing + Eyes Open"},
    {Icon::KissingEyesClosed, "Kissing + Eyes Closed"},
    {Icon::SideEyeOpen, "Side Eye Open"},
    {Icon::SideEyeClosed, "Side Eye Closed"},
}};

constexpr std::array<EnumEntry<Color>, 5> kColors{{
    {Color::DarkGreen, "DarkGreen"},
    {Color::Green, "Green"},
    {Color::Yellow, "Yellow"},
    {Color::Orange, "Orange"},
    {Color::Red, "Red"},
}};

// These texts repeat the enumerator names, so "VeryBad" has no space, unlike the spaced
// descriptions and icons.
constexpr std::array<EnumEntry<FaceAssessmentRating>, 5> kRatings{{
    {FaceAssessmentRating::VeryBad, "VeryBad"},
    {FaceAssessmentRating::Bad, "Bad"},
    {FaceAssessmentRating::Neutral, "Neutral"},
    {FaceAssessmentRating::Good, "Good"},
    {FaceAssessmentRating::Preferred, "Preferred"},
}};

using detail::texts_of;

// The lists live at namespace scope because label_texts hands out spans over them; a list built
// inside that function would be gone by the time the caller read the span. As constants they are
// ready before any start-up code runs.
constexpr auto kFaceContextTexts = texts_of(kFaceContexts);
constexpr auto kDescriptionTexts = texts_of(kDescriptions);
constexpr auto kIconTexts = texts_of(kIcons);
constexpr auto kColorTexts = texts_of(kColors);
constexpr auto kRatingTexts = texts_of(kRatings);

}  // namespace

// The argument's enumeration picks the table. A bare integer matches none of these overloads, so a
// stored code has to pass through from_code first.
std::string_view to_text(FaceContext v) { return detail::text_of(kFaceContexts, v); }
std::string_view to_text(Description v) { return detail::text_of(kDescriptions, v); }
std::string_view to_text(Icon v) { return detail::text_of(kIcons, v); }
std::string_view to_text(Color v) { return detail::text_of(kColors, v); }
std::string_view to_text(FaceAssessmentRating v) { return detail::text_of(kRatings, v); }

// No parameter reveals the enumeration, so callers must name it, as in label_texts<Icon>(), which
// gives 19 texts. The general template has no body, and using it with another enumeration fails at
// link time.
template <>
std::span<const std::string_view> label_texts<FaceContext>() {
    return kFaceContextTexts;
}
template <>
std::span<const std::string_view> label_texts<Description>() {
    return kDescriptionTexts;
}
template <>
std::span<const std::string_view> label_texts<Icon>() {
    return kIconTexts;
}
template <>
std::span<const std::string_view> label_texts<Color>() {
    return kColorTexts;
}
template <>
std::span<const std::string_view> label_texts<FaceAssessmentRating>() {
    return kRatingTexts;
}

// A miss is an ordinary result here, so the caller decides what an unknown text means. "Big smile"
// gives BigSmile, while "Big Smile" and an empty text give none.
template <>
std::optional<FaceContext> label_from_text<FaceContext>(std::string_view text) {
    return detail::value_of_text(kFaceContexts, text);
}
template <>
std::optional<Description> label_from_text<Description>(std::string_view text) {
    return detail::value_of_text(kDescriptions, text);
}
template <>
std::optional<Icon> label_from_text<Icon>(std::string_view text) {
    return detail::value_of_text(kIcons, text);
}
template <>
std::optional<Color> label_from_text<Color>(std::string_view text) {
    return detail::value_of_text(kColors, text);
}
template <>
std::optional<FaceAssessmentRating> label_from_text<FaceAssessmentRating>(std::string_view text) {
    return detail::value_of_text(kRatings, text);
}

// The code comes in as 64 bits, wider than the enumeration, and must match a row to become a
// label. 14 gives CandidGroup; 15 and -1 give the error.
template <>
base::Result<FaceContext> from_code<FaceContext>(std::int64_t code) {
    // This tests whether a row was found, not whether the value is non-zero, so code 0 still gives
    // Default.
    if (auto v = detail::value_of_code(kFaceContexts, code)) return *v;
    return base::Error::format("'{}' is an unsupported variant of FaceContext", code);
}

template <>
base::Result<Description> from_code<Description>(std::int64_t code) {
    if (auto v = detail::value_of_code(kDescriptions, code)) return *v;
    // Two wordings are in use: face contexts and colours put the quoted code first, while
    // descriptions, icons and ratings put the type first. Code that matches these messages has to
    // know both.
    return base::Error::format("unsupported Description variant '{}'", code);
}

template <>
base::Result<Icon> from_code<Icon>(std::int64_t code) {
    if (auto v = detail::value_of_code(kIcons, code)) return *v;
    return base::Error::format("unsupported Icon variant '{}'", code);
}

template <>
base::Result<Color> from_code<Color>(std::int64_t code) {
    if (auto v = detail::value_of_code(kColors, code)) return *v;
    return base::Error::format("'{}' is an unsupported variant of Color", code);
}

template <>
base::Result<FaceAssessmentRating> from_code<FaceAssessmentRating>(std::int64_t code) {
    // The five ratings have codes 0 to 4, so 5 ends in "unsupported FaceAssessmentRating variant
    // '5'".
    if (auto v = detail::value_of_code(kRatings, code)) return *v;
    return base::Error::format("unsupported FaceAssessmentRating variant '{}'", code);
}

}  // namespace tavo::data
