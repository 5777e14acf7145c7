/*
 * Turns the per-face assessments of a scene's photos into comparable scores, verdicts and ranks.
 * Control runs from `apply_scene_context` through steps that each read what earlier ones stored in
 * the caller's records: context types settle first, then face outcomes, focus scores, red and grey
 * scores, verdicts and finally ranks. Red scores sort out the clear outliers of a context group,
 * and grey scores then separate the photos that remain. A photo's verdict therefore depends on the
 * other photos of its group as well as on its own faces.
 */
#include "ml/context/scene_context.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavo::ml::context {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::inference::common::context";

// Red scores at or below this are kept out of the median and spread in `judge_group`, so one
// extreme photo cannot shift the limit for the rest.
constexpr float kOutlierFloor = -50.0f;
// A standard deviation up to this counts as no spread. Without it, near-identical scores would
// give a limit so close to the median that tiny differences made outliers.
constexpr float kFlatSpread = 0.08f;

// The values of `Kind` and `Term` are indices into the base tables, so their order must match the
// columns and rows there.
enum class Kind : std::size_t { Unknown = 0, Posed = 1, Candid = 2 };
enum class Term : std::size_t { Mouth = 0, Rating = 1, Focus = 2, Head = 3 };

// A base for a negative value and one for a value of 0 or more.
struct Bases {
    float negative;
    float positive;
};
using BaseTable = std::array<std::array<Bases, 3>, 4>;  // [term][kind]

// Rows follow `Term`, columns follow `Kind`, and each pair is negative base, then positive base.
// In a posed group shot a Bad rating (-1) gives -11 and VeryBad (-4) gives -(11^4) = -14641, while
// Preferred (2) adds just 1.25^2 = 1.5625, so one very bad face outweighs many good ones.
constexpr BaseTable kRedBases = {{
    {{{0.5f, 8.0f}, {2.0f, 2.0f}, {2.0f, 2.0f}}},    // mouth
    {{{8.0f, 3.0f}, {11.0f, 1.25f}, {3.0f, 2.0f}}},  // rating
    {{{8.0f, 0.5f}, {3.0f, 1.75f}, {0.5f, 0.5f}}},   // focus
    {{{2.0f, 0.5f}, {7.0f, 4.0f}, {2.0f, 2.0f}}},    // head
}};
// Same layout as the red table with different bases: the VeryBad rating in a posed group shot
// costs 3^4 = 81 here instead of 14641.
constexpr BaseTable kGreyBases = {{
    {{{0.5f, 2.0f}, {8.0f, 8.0f}, {2.0f, 8.0f}}},  // mouth
    {{{2.0f, 2.0f}, {3.0f, 3.0f}, {8.0f, 2.0f}}},  // rating
    {{{8.0f, 2.0f}, {2.0f, 8.0f}, {3.0f, 8.0f}}},  // focus
    {{{3.0f, 2.0f}, {2.0f, 3.0f}, {0.5f, 3.0f}}},  // head
}};

// Indexed by the whole part of the focus class, 0 to 10. The sign changes between classes 6 and 7,
// which also switches `term` from the negative to the positive base.
constexpr std::array<float, 11> kFocusValues = {-4.0f, -3.0f, -2.0f, -1.25f, -0.9f, -0.7f,
                                                -0.2f, 0.8f,  0.96f, 0.98f,  1.0f};

float rating_value(FaceAssessmentRating r) {
    switch (r) {
        case FaceAssessmentRating::VeryBad:
            return -4.0f;
        case FaceAssessmentRating::Bad:
            return -1.0f;
        case FaceAssessmentRating::Neutral:
            return 0.0f;
        case FaceAssessmentRating::Good:
            return 1.0f;
        case FaceAssessmentRating::Preferred:
            return 2.0f;
    }
    return 0.0f;
}

// The fraction is dropped, so class 6.9 reads entry 6 and gives -0.2, while 7.0 gives 0.8.
// Out-of-range classes take the nearest end of the table.
float focus_value(float focus_class) {
    const float c = std::clamp(focus_class, 0.0f, 10.0f);
    // A NaN passes through `std::clamp`, because its comparisons are false, and converting it to
    // an integer is undefined behaviour, so it is read as class 0.
    return kFocusValues[static_cast<std::size_t>(std::isnan(c) ? 0.0f : c)];
}

// Kissing codes, a closed neutral mouth and smiles without tongue count as 1. Codes 11 to 16 fall
// through to -1, and so does a code above 17.
float mouth_value(std::uint8_t code) {
    if (code <= mouth::kOpenWideSmile || code == mouth::kKissingSecond) return 1.0f;
    if (code == mouth::kNeutralOpen || code == mouth::kObscuredBySomething) return 0.0f;
    return -1.0f;
}

float head_value(std::uint8_t state) {
    if (state == head::kFacing) return 1.0f;
    if (state == head::kTurnedAway) return -2.0f;
    return 0.0f;
}

Kind kind_of(ContextType t) {
    switch (t) {
        case ContextType::PosedGroupShot:
            return Kind::Posed;
        case ContextType::CandidGroupShot:
            return Kind::Candid;
        case ContextType::Unknown:
        case ContextType::CandidGroupShotCandidate:
            return Kind::Unknown;
    }
    return Kind::Unknown;
}

// Raises the base to the magnitude of the value and puts the sign back afterwards, since
// `std::pow` gives NaN for a negative base with a fractional exponent. A value of 0 yields base^0
// = 1, not 0, so a neutral assessment still adds a point.
float term(const BaseTable& table, Term t, Kind k, float value) {
    const Bases& b = table[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)];  // NOLINT
    const float base = value < 0.0f ? b.negative : b.positive;
    const float sign = value < 0.0f ? -1.0f : 1.0f;
    return sign * std::pow(base, std::fabs(value));
}

bool is_main(const ContextFace& f) { return f.main_subject >= kMainSubjectThreshold; }

std::size_t main_face_count(const ContextImage& image) {
    return static_cast<std::size_t>(std::count_if(image.faces.begin(), image.faces.end(), is_main));
}

bool is_group_shot(ContextType t) {
    return t == ContextType::PosedGroupShot || t == ContextType::CandidGroupShot;
}

// Candidates are promoted when posed group shots number at least two and make up half of the scene
// or more: 2 of 4 photos is enough, 2 of 5 is not. This needs the context types of the whole
// scene, so it cannot run inside the per-photo loop.
void promote_candid_group_shots(std::span<ContextImage> images) {
    const auto posed = std::count_if(images.begin(), images.end(), [](const ContextImage& i) {
        return i.context_type == ContextType::PosedGroupShot;
    });
    // Also covers an empty scene, so the division below never has a zero divisor.
    if (posed <= 1) return;
    if (static_cast<float>(posed) / static_cast<float>(images.size()) < 0.5f) return;
    for (auto& image : images) {
        if (image.context_type == ContextType::CandidGroupShotCandidate)
            image.context_type = ContextType::CandidGroupShot;
    }
}

// States that say more about a face than its being part of a candid group.
bool has_specific_context(FaceContext c) {
    const auto code = static_cast<std::int32_t>(c);
    return code >= static_cast<std::int32_t>(FaceContext::BigSmile) &&
           code <= static_cast<std::int32_t>(FaceContext::Laughing);
}

void mark_candid_group_faces(ContextImage& image) {
    if (image.context_type != ContextType::CandidGroupShot) return;
    for (auto& f : image.faces) {
        if (has_specific_context(f.face_context)) continue;
        f.face_context = FaceContext::CandidGroup;
        // Without an eye expression the outcome table has no key, so the face takes the new state
        // but keeps the rating, icon and description it had.
        if (!f.eye_expression) continue;
        const FaceOutcome o = face_context_outcome(FaceContext::CandidGroup, *f.eye_expression);
        f.assessment_rating = o.assessment_rating;
        f.eye_icon_color = o.eye_icon_color;
        f.eye_icon = o.eye_icon;
        f.description = o.description;
    }
}

// Starts from the highest focus class of all faces, then replaces it in two cases. If two faces
// tie for the top main-subject value with classes 8 and 5 while a third face has 9, the score goes
// from 9 to 5, so both main subjects have to be sharp. Group shots take the lowest class among
// their main faces. A photo without faces has no score.
void set_focus_score(ContextImage& image) {
    image.focus_score.reset();
    image.focus_score_calculation = FocusScoreCalculation::None;
    const auto& faces = image.faces;
    if (!faces.empty()) {
        float m = faces.front().main_subject;
        float highest_class = faces.front().focus_class;
        for (const auto& f : faces) {
            m = std::max(m, f.main_subject);
            highest_class = std::max(highest_class, f.focus_class);
        }
        image.focus_score = highest_class;
        image.focus_score_calculation = FocusScoreCalculation::MaximumDefault;
        if (m >= kMainSubjectThreshold &&
            (image.context_type == ContextType::Unknown ||
             image.context_type == ContextType::CandidGroupShotCandidate)) {
            std::optional<float> lowest_of_top;
            std::size_t top = 0;
            for (const auto& f : faces) {
                // Exact equality is intended: `m` was copied from one of these faces, and a tie
                // counts when the values are identical.
                if (f.main_subject != m) continue;
                ++top;
                lowest_of_top = std::min(lowest_of_top.value_or(f.focus_class), f.focus_class);
            }
            if (top >= 2) {
                image.focus_score = lowest_of_top;
                image.focus_score_calculation = FocusScoreCalculation::MinimumCluster;
            }
        }
        if (is_group_shot(image.context_type)) {
            image.focus_score_calculation = image.context_type == ContextType::PosedGroupShot
                                                ? FocusScoreCalculation::MinimumPosedGroupShot
                                                : FocusScoreCalculation::MinimumCandidGroupShot;
            // Stays absent when no face reaches the main-subject threshold. The photo then has a
            // group-shot calculation but no focus score and no focus faces.
            std::optional<float> lowest;
            for (const auto& f : faces) {
                if (is_main(f)) lowest = std::min(lowest.value_or(f.focus_class), f.focus_class);
            }
            image.focus_score = lowest;
        }
    }
    image.focus_face_ids.clear();
    image.focus_face_names.clear();
    if (!image.focus_score) return;
    for (const auto& f : faces) {
        // The score is a copy of some face's class, so exact comparison finds at least that face.
        // Faces outside the main subjects are listed too when their class is equal.
        if (f.focus_class != *image.focus_score) continue;
        image.focus_face_ids.push_back(f.face_id);
        image.focus_face_names.push_back(f.id);
    }
}

// Averages the summed terms over the main faces. With red bases, a posed face with a smile, a Good
// rating, focus class 10 and a frontal head gives 2 + 1.25 + 1.75 + 4 = 9; with a Bad rating it
// gives 2 - 11 + 1.75 + 4 = -3.25. Together they average 2.875, which is rounded to 2.88. The
// result is absent without main faces, which later leaves the photo unassessed.
std::optional<float> score_of(const ContextImage& image, const BaseTable& table, bool warn) {
    const Kind kind = kind_of(image.context_type);
    float sum = 0.0f;
    std::size_t count = 0;
    for (std::size_t i = 0; i < image.faces.size(); ++i) {
        const ContextFace& f = image.faces[i];
        if (!is_main(f)) continue;
        ++count;
        // A missing mouth or head value adds nothing, whereas a neutral one adds 1; the face still
        // counts in the divisor.
        if (f.mouth_expression) {
            sum += term(table, Term::Mouth, kind, mouth_value(*f.mouth_expression));
        } else if (warn) {
            TAVO_WARN(kTarget, "image '{}' face {} missing mouth expression",
                      debug_name(image.name), i);
        }
        sum += term(table, Term::Rating, kind, rating_value(f.assessment_rating));
        sum += term(table, Term::Focus, kind, focus_value(f.focus_class));
        if (f.head_direction_state) {
            sum += term(table, Term::Head, kind, head_value(*f.head_direction_state));
        } else if (warn) {
            TAVO_WARN(kTarget, "image '{}' face {} missing head direction state",
                      debug_name(image.name), i);
        }
    }
    if (count == 0) return std::nullopt;
    return round_score(sum / static_cast<float>(count));
}

// Both tables read the same faces, so warnings are enabled for the red pass alone to report each
// gap once.
void set_assessment_scores(ContextImage& image) {
    image.image_assessment_score_red = score_of(image, kRedBases, true);
    image.image_assessment_score_grey = score_of(image, kGreyBases, false);
}

// Posed group shots with fewer main faces than most of their kind lose a point on both
// scores: someone is missing from the group.
void penalise_incomplete_posed_groups(std::span<ContextImage> images) {
    std::vector<ContextImage*> posed;
    for (auto& image : images) {
        if (image.context_type == ContextType::PosedGroupShot) posed.push_back(&image);
    }
    if (posed.empty()) return;
    std::map<std::size_t, std::size_t> photos_by_count;
    for (const ContextImage* image : posed) ++photos_by_count[main_face_count(*image)];
    // On equal numbers of photos the larger face count is taken: the fuller group shows
    // who belongs in it.
    std::optional<std::size_t> typical;
    std::size_t typical_photos = 0;
    for (const auto& [count, photos] : photos_by_count) {
        if (count == 0) continue;
        // The map iterates in ascending face count, so `>=` is what lets the larger count win a
        // tie.
        if (photos >= typical_photos) {
            typical = count;
            typical_photos = photos;
        }
    }
    // The typical count must be shared by about three quarters of the posed photos, rounded down:
    // 3 of 5, since 3.75 becomes 3. Below that there is no agreed group size to compare with.
    const auto needed =
        static_cast<std::size_t>(std::trunc(0.75f * static_cast<float>(posed.size())));
    if (!typical || typical_photos < needed) return;
    for (ContextImage* image : posed) {
        if (main_face_count(*image) >= *typical) continue;
        // An absent score is read as 0 and becomes -1, so a posed photo without main faces is
        // judged with its group instead of staying unassessed.
        image->image_assessment_score_red =
            round_score(image->image_assessment_score_red.value_or(0.0f) - 1.0f);
        image->image_assessment_score_grey =
            round_score(image->image_assessment_score_grey.value_or(0.0f) - 1.0f);
    }
}

// Needs a non-empty list, as do the two helpers below; an empty one would divide by zero here and
// index before the start in `median_of`.
float mean_of(const std::vector<float>& v) {
    float sum = 0.0f;
    for (const float x : v) sum += x;
    return sum / static_cast<float>(v.size());
}

float population_deviation(const std::vector<float>& v) {
    const float mean = mean_of(v);
    float sum = 0.0f;
    for (const float x : v) sum += (x - mean) * (x - mean);
    return std::sqrt(sum / static_cast<float>(v.size()));
}

// Takes its list by value because sorting must not reorder the caller's scores.
float median_of(std::vector<float> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) / 2.0f;
}

// Zero has no sign here, so 0 against -3 is not a conflict.
bool opposite_signs(float a, float b) { return (a < 0.0f && b > 0.0f) || (a > 0.0f && b < 0.0f); }

// Works in two passes over the photos that have both scores. The red pass gives verdict 2 to
// outliers; the grey pass looks at the remaining photos and can raise them to verdict 1. The grey
// pass must come second, because its statistics leave out the red outliers.
void judge_group(const std::vector<ContextImage*>& group, ContextType type) {
    const float k = scene_context_k(type);
    std::vector<ContextImage*> e;
    for (ContextImage* image : group) {
        if (image->image_assessment_score_red && image->image_assessment_score_grey)
            e.push_back(image);
    }
    auto red = [](const ContextImage* i) { return *i->image_assessment_score_red; };
    auto grey = [](const ContextImage* i) { return *i->image_assessment_score_grey; };

    if (e.size() == 1) {
        e[0]->group_size_class = 0;
        e[0]->verdict = 0;
    } else if (e.size() == 2) {
        for (ContextImage* image : e) {
            image->group_size_class = 1;
            image->verdict = 0;
        }
        // Two photos are too few for a median and spread, so they are compared directly. Scores of
        // 9 and -3.25 differ by 12.25 and in sign, so the lower one falls out; 9 and 2 both stay.
        // Just the rejected photo gets a red threshold, which is its own score.
        ContextImage* lo = red(e[1]) < red(e[0]) ? e[1] : e[0];
        if (std::fabs(red(e[0]) - red(e[1])) > 10.0f || opposite_signs(red(e[0]), red(e[1]))) {
            lo->verdict = 2;
            lo->red_threshold = red(lo);
        }
    } else if (e.size() >= 3) {
        std::vector<float> v;
        for (ContextImage* image : e) {
            image->group_size_class = 2;
            image->verdict = 0;
            if (red(image) > kOutlierFloor) v.push_back(red(image));
        }
        // The floor remains the limit when all scores lie at or below it or when the others hardly
        // differ.
        float t = kOutlierFloor;
        if (!v.empty()) {
            const float sigma = population_deviation(v);
            // For scores 4, 5, 6 and -60, the -60 is left out, the median is 5 and the deviation
            // about 0.816. With k = 1.2 the limit is about 4.02, so 4 falls out; with k = 2 it is
            // about 3.37 and 4 stays.
            if (sigma > kFlatSpread) t = median_of(v) - k * sigma;
        }
        for (ContextImage* image : e) {
            image->red_threshold = t;
            // The second test matters when a wide spread pushes `t` below the floor.
            if (red(image) < t || red(image) < kOutlierFloor) image->verdict = 2;
        }
    }

    // Takes effect in groups of one or two photos, since larger groups have already given verdict
    // 2 to scores below the floor.
    if (is_group_shot(type)) {
        for (ContextImage* image : e) {
            if (image->verdict == 0 && red(image) < kOutlierFloor) image->verdict = 1;
        }
    }

    // A group where every photo fell out keeps its best ones.
    if (!e.empty() &&
        std::all_of(e.begin(), e.end(), [](const ContextImage* i) { return i->verdict == 2; })) {
        float best = red(e[0]);
        for (const ContextImage* image : e) best = std::max(best, red(image));
        for (ContextImage* image : e) {
            // Equality marks each photo that ties for the best score. With verdict 1 they stay in
            // the list for the grey pass.
            if (red(image) == best) image->verdict = 1;
        }
    }

    // Photos already at verdict 1 take part too, and nothing below sets a verdict back to 0.
    std::vector<ContextImage*> f;
    for (ContextImage* image : e) {
        if (image->verdict != 2) f.push_back(image);
    }
    if (f.size() == 2) {
        ContextImage* lo = grey(f[1]) < grey(f[0]) ? f[1] : f[0];
        // The limit is 5 here, half of the red one. Both photos record the threshold, unlike in
        // the red comparison.
        if (std::fabs(grey(f[0]) - grey(f[1])) > 5.0f || opposite_signs(grey(f[0]), grey(f[1]))) {
            lo->verdict = 1;
            const float threshold = grey(lo);
            f[0]->grey_threshold = threshold;
            f[1]->grey_threshold = threshold;
        }
    } else if (f.size() >= 3) {
        std::vector<float> scores;
        for (const ContextImage* image : f) scores.push_back(grey(image));
        const float sigma = population_deviation(scores);
        // Scores this close leave the verdicts as they are and the grey threshold absent.
        if (sigma > kFlatSpread) {
            const float t = median_of(scores) - k * sigma;
            for (ContextImage* image : f) {
                image->grey_threshold = t;
                if (grey(image) < t) image->verdict = 1;
            }
        }
    }
}

}  // namespace

// Clears earlier results first, because the loop at the end recognises unassessed photos by their
// missing verdict. The groups hold pointers into the span, which must not be resized or reordered
// meanwhile.
void assign_verdicts(std::span<ContextImage> images) {
    std::map<ContextType, std::vector<ContextImage*>> groups;
    for (auto& image : images) {
        image.verdict.reset();
        image.group_size_class.reset();
        image.red_threshold.reset();
        image.grey_threshold.reset();
        groups[image.reported_context_type].push_back(&image);
    }
    for (const auto& [type, group] : groups) judge_group(group, type);
    // Photos lacking a score were skipped by `judge_group`. They are kept with verdict 0, and size
    // class 3 tells them apart from photos that earned it.
    for (auto& image : images) {
        if (image.verdict) continue;
        image.verdict = 0;
        image.group_size_class = 3;
    }
}

// The number of deviations below the median at which a photo falls out; the smaller factor makes
// group shots stricter.
float scene_context_k(ContextType reported) { return is_group_shot(reported) ? 1.2f : 2.0f; }

std::optional<float> round_score(float mean) {
    if (!std::isfinite(mean)) return std::nullopt;
    int exponent = 0;
    const float fraction = std::frexp(std::fabs(mean), &exponent);
    // |mean| = mantissa * 2^shift exactly, with a 24-bit mantissa.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 24));
    const int shift = exponent - 24;
    // A float of 2^24 or more is a whole number: both roundings leave it as it is.
    if (shift >= 0) return mean;
    // Hundred-thousandths, rounded to the nearest with ties to even, in exact integer
    // arithmetic on the float's binary value.
    unsigned __int128 hundred_thousandths = 0;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 100000u;
    const int right = -shift;
    // `scaled` is below 2^41, so a shift of 100 or more would leave zero anyway, and a shift of
    // 128 or more would be undefined for this type.
    if (right < 100) {
        hundred_thousandths = scaled >> right;
        const unsigned __int128 remainder = scaled - (hundred_thousandths << right);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (right - 1);
        if (remainder > half || (remainder == half && (hundred_thousandths & 1u) != 0))
            ++hundred_thousandths;
    }
    // Then hundredths, any remainder raising the magnitude.
    const auto hundredths = static_cast<std::uint64_t>((hundred_thousandths + 999u) / 1000u);
    // Going through decimal text yields the float nearest to the two-decimal value, so scores that
    // print alike also compare equal.
    const std::string text =
        fmt::format("{}{}.{:02}", mean < 0.0f ? "-" : "", hundredths / 100, hundredths % 100);
    float value = 0.0f;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The order of the loops matters. Promotion needs all context types, candid faces need the
// promotion, and the scores need the ratings those faces receive. The missing-person penalty must
// precede the verdicts. Call it once per set of records, since `apply_image_context` is not
// idempotent.
void apply_scene_context(std::span<ContextImage> images) {
    for (auto& image : images) apply_image_context(image);
    promote_candid_group_shots(images);
    for (auto& image : images) {
        // Unpromoted candidates are judged together with the unknown photos, while `context_type`
        // itself keeps the candidate value.
        image.reported_context_type = image.context_type == ContextType::CandidGroupShotCandidate
                                          ? ContextType::Unknown
                                          : image.context_type;
    }
    for (auto& image : images) mark_candid_group_faces(image);
    for (auto& image : images) set_focus_score(image);
    for (auto& image : images) set_assessment_scores(image);
    penalise_incomplete_posed_groups(images);
    assign_verdicts(images);
    rank_context_images(images);
}

// Orders by verdict, then assessed before unassessed, then higher score first. A kept photo with
// grey 4 gets rank 0, an unassessed one rank 1, and a verdict 1 photo with grey 9 rank 2. Needs
// the verdicts and size classes from `assign_verdicts`.
void rank_context_images(std::span<ContextImage> images) {
    std::vector<std::size_t> order(images.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto score = [&](std::size_t i) {
        // Red outliers never had their grey score judged, so they are compared by red. The two
        // scales do not mix, because scores are compared between photos of equal verdict.
        const ContextImage& image = images[i];
        const auto& s = image.verdict == 2 ? image.image_assessment_score_red
                                           : image.image_assessment_score_grey;
        return s.value_or(0.0f);
    };
    // A stable sort keeps photos with equal keys in their input order, so the ranks are
    // reproducible.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto va = images[a].verdict.value_or(0);
        const auto vb = images[b].verdict.value_or(0);
        if (va != vb) return va < vb;
        const bool unassessed_a = images[a].group_size_class == 3;
        const bool unassessed_b = images[b].group_size_class == 3;
        if (unassessed_a != unassessed_b) return unassessed_b;
        return score(a) > score(b);
    });
    for (std::size_t position = 0; position < order.size(); ++position) {
        images[order[position]].rank = static_cast<std::uint32_t>(position);
        images[order[position]].base_rank = static_cast<std::uint32_t>(position);
    }
}

}  // namespace tavo::ml::context
