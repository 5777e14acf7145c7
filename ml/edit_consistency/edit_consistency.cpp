/*
 * Puts photos in shooting order, cuts that order into clusters and gives the photos of a cluster
 * common edit values. The order comes from capture times and pseudo indexes first, then camera
 * file numbers, then paths. It is cut where the time gap is large, and each piece is cut again
 * where the look departs from that of the cluster's first photo. Segments and clusters are index
 * ranges over the ordered list, so the order must be final before gaps are taken, and the result
 * list must keep it for the smoothing to use the same ranges.
 */
#include "ml/edit_consistency/edit_consistency.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "ml/edit_consistency/dcf_order.hpp"
#include "ml/pseudo_index.hpp"

namespace tavo::ml {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::edit_consistency";
// Ordering values are divided by this before they are subtracted, so kTimeSplit is in units of
// 1000 of them.
constexpr std::int64_t kGapDivisor = 1000;
constexpr std::int64_t kTimeSplit = 800;
// Cosine distance from a cluster's first photo above which a new cluster starts; exactly 0.22 does
// not split.
constexpr double kVisualSplit = 0.22;
constexpr std::size_t kEmbeddingLength = 1280;

enum class KeyKind { timestamp, pseudo_index, dcf_name, plain_name };

// One photo on its way through the ordering and the cuts. `input_index` keeps its place in the
// caller's list, since sorting moves it.
struct Working {
    EditConsistencyInput input;
    std::size_t input_index = 0;
    KeyKind kind = KeyKind::plain_name;
    std::optional<std::int64_t> value;  // the ordering value the gap is taken from
    std::int64_t gap = 0;
    std::vector<float> feature;
    std::size_t segment_index = 0;
};

// The first key that is present wins, so a photo with a capture time is never ordered by its name.
// A name counts as a camera name here without its file number being checked; that happens later.
KeyKind key_of(const EditConsistencyInput& in) {
    if (in.capture_time) return KeyKind::timestamp;
    if (in.pseudo_index) return KeyKind::pseudo_index;
    if (asset_parent_dir(in.path).ok() && asset_extension(in.path).ok() &&
        dcf_prefix_from_path(in.path).ok()) {
        return KeyKind::dcf_name;
    }
    return KeyKind::plain_name;
}

// 0 for the same direction, 1 for perpendicular vectors. A NaN in either vector, or a zero length,
// makes the result NaN.
double cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0;
    double nb = 0;
    double na = 0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i];
        const double y = b[i];
        dot += x * y;
        nb += y * y;
        na += x * x;
    }
    return 1.0 - dot / (std::sqrt(nb) * std::sqrt(na));
}

// One field a line, so that line_diff can pair the fields by line position.
std::string debug_form(const EditInferenceOutput& e) {
    return fmt::format(
        "EditInferenceOutput {{\n    color_temp: {},\n    tint: {},\n    exposure: {},\n"
        "    contrast: {},\n    highlights: {},\n    shadows: {},\n    whites: {},\n"
        "    blacks: {},\n}}",
        e.color_temp, e.tint, e.exposure, e.contrast, e.highlights, e.shadows, e.whites, e.blacks);
}

// The two debug forms line by line: "  line" where they agree, "- old" and "+ new" where
// they do not.
std::string line_diff(const std::string& before, const std::string& after) {
    // The views point into `text`, which must outlive them. A newline at the end adds no empty
    // last line.
    const auto lines = [](const std::string& text) {
        std::vector<std::string_view> out;
        std::string_view rest(text);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            out.push_back(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return out;
    };
    const auto a = lines(before);
    const auto b = lines(after);
    std::string out;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string_view x = i < a.size() ? a[i] : std::string_view();
        const std::string_view y = i < b.size() ? b[i] : std::string_view();
        if (x == y) {
            out += fmt::format("\n  {}", x);
        } else {
            out += fmt::format("\n- {}\n+ {}", x, y);
        }
    }
    return out;
}

// The mean of a field over consecutive photos, the way the averaging was first written:
// runs of equal values are summed as value times run length, in single precision.
template <typename Get>
float run_mean(std::size_t from, std::size_t to, Get get) {
    // Negative zero is the neutral start of a float sum: fields that are all -0.0 keep their sign,
    // which a start of +0.0 would lose. For 0.5, 0.5, 0.2 the sum is 0.5 * 2 + 0.2 * 1 = 1.2 and
    // the mean 0.4.
    float sum = -0.0f;
    std::size_t i = from;
    while (i < to) {
        const float v = get(i);
        // Starting one past `i` ensures progress even for NaN, which equals nothing and so forms
        // runs of one.
        std::size_t j = i + 1;
        while (j < to && get(j) == v) ++j;
        sum += v * static_cast<float>(j - i);
        i = j;
    }
    // The range must not be empty, or this is 0 / 0; the callers pass runs and clusters of at
    // least one photo.
    return sum / static_cast<float>(to - from);
}

// Truncation toward zero that saturates at the integer range, NaN giving 0.
std::int64_t to_integer(float v) {
    if (std::isnan(v)) return 0;
    // The bound is 2^63, one more than the largest int64, so equality must saturate too. Casting a
    // float outside the range is undefined behaviour.
    if (v >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Overwrites the edits of items [from, to) in place. Exposure groups are taken as consecutive
// runs: groups 1, 1, 2, 1 give three separate means, the last 1 keeping its own exposure.
void smooth_cluster(std::vector<EditConsistencyItem>& items, std::size_t from, std::size_t to,
                    std::size_t cluster) {
    // Exposure, over runs of one exposure group.
    for (std::size_t i = from; i < to;) {
        std::size_t j = i + 1;
        while (j < to && items[j].exposure_group == items[i].exposure_group) ++j;
        const float mean = run_mean(i, j, [&](std::size_t k) { return items[k].edit.exposure; });
        for (std::size_t k = i; k < j; ++k) items[k].edit.exposure = mean;
        i = j;
    }
    // Copied after the exposure means are written, so the logged differences concern the integer
    // fields.
    std::vector<EditInferenceOutput> before;
    const bool debug = base::log::enabled(base::log::Level::Debug, kTarget);
    if (debug) {
        for (std::size_t k = from; k < to; ++k) before.push_back(items[k].edit);
    }
    // The integer values, over the whole cluster.
    for (std::int64_t EditInferenceOutput::* field :
         {&EditInferenceOutput::color_temp, &EditInferenceOutput::tint,
          &EditInferenceOutput::contrast, &EditInferenceOutput::highlights,
          &EditInferenceOutput::shadows, &EditInferenceOutput::whites,
          &EditInferenceOutput::blacks}) {
        const float mean = run_mean(
            from, to, [&](std::size_t k) { return static_cast<float>(items[k].edit.*field); });
        // The fraction is dropped, not rounded: contrasts 10 and 11 average 10.5 and become 10,
        // and -10 and -11 also become -10.
        const std::int64_t value = to_integer(mean);
        for (std::size_t k = from; k < to; ++k) items[k].edit.*field = value;
    }
    if (!debug) return;
    for (std::size_t k = from; k < to; ++k) {
        const EditInferenceOutput& old = before[k - from];
        const EditInferenceOutput& now = items[k].edit;
        EditInferenceOutput old_ints = old;
        old_ints.exposure = now.exposure;
        if (old_ints != now || std::isnan(now.exposure)) {
            TAVO_DEBUG(kTarget, "cluster {} item {} edit consistency: {}", cluster, k - from,
                       line_diff(debug_form(old), debug_form(now)));
        }
    }
}

std::string sizes_text(const std::vector<std::size_t>& sizes) {
    return fmt::format("[{}]", fmt::join(sizes, ", "));
}

}  // namespace

// Returns the photos in shooting order, not in the caller's; `input_index` leads back. File names
// that cannot be ordered are logged and do not fail the call.
base::Result<std::vector<EditConsistencyItem>> compute_edit_consistency(
    std::vector<EditConsistencyInput> inputs) {
    std::vector<Working> work;
    work.reserve(inputs.size());
    std::vector<std::size_t> timed;
    std::vector<std::size_t> dcf;
    std::vector<std::size_t> plain;
    std::vector<std::size_t> pseudo;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Working w;
        w.input_index = i;
        // The key must be read before the next line moves the input away.
        w.kind = key_of(inputs[i]);
        w.input = std::move(inputs[i]);
        switch (w.kind) {
            case KeyKind::timestamp:
                w.value = w.input.capture_time;
                timed.push_back(i);
                break;
            case KeyKind::pseudo_index:
                w.value = w.input.pseudo_index;
                pseudo.push_back(i);
                break;
            case KeyKind::dcf_name: {
                auto number = dcf_sequence_number(w.input.path);
                // A name without a usable number leaves `value` empty. The same name then makes
                // order_dcf_sequence fail, which sends the whole group to path order.
                if (number.ok()) w.value = number->number;
                dcf.push_back(i);
                break;
            }
            case KeyKind::plain_name:
                plain.push_back(i);
                break;
        }
        work.push_back(std::move(w));
    }
    inputs.clear();
    // Pseudo indexes share one scale with capture times and are sorted among them. They are
    // appended behind, so on equal values the stable sort puts the timed photo first.
    timed.insert(timed.end(), pseudo.begin(), pseudo.end());
    std::stable_sort(timed.begin(), timed.end(),
                     [&](std::size_t a, std::size_t b) { return *work[a].value < *work[b].value; });
    if (!dcf.empty()) {
        std::vector<std::string> paths;
        paths.reserve(dcf.size());
        for (std::size_t i : dcf) paths.push_back(work[i].input.path);
        auto order = order_dcf_sequence(paths);
        if (order.ok()) {
            std::vector<std::size_t> sorted;
            sorted.reserve(dcf.size());
            // order_dcf_sequence returns positions in `paths`; `dcf` turns them back into indexes
            // of `work`.
            for (std::size_t p : *order) sorted.push_back(dcf[p]);
            dcf = std::move(sorted);
        } else {
            TAVO_ERROR(kTarget, "could not sort DCF filenames: {}", order.error().message());
            // One bad name moves all camera-named photos here, but those whose number was read
            // keep it as `value` for the gaps.
            plain.insert(plain.end(), dcf.begin(), dcf.end());
            dcf.clear();
        }
    }
    // Paths compare as text, so IMG_10.jpg comes before IMG_9.jpg.
    std::stable_sort(plain.begin(), plain.end(), [&](std::size_t a, std::size_t b) {
        return work[a].input.path < work[b].input.path;
    });
    std::vector<std::size_t> order = std::move(timed);
    order.insert(order.end(), dcf.begin(), dcf.end());
    order.insert(order.end(), plain.begin(), plain.end());
    std::vector<Working> ordered;
    ordered.reserve(work.size());
    // Every index is in exactly one of the three lists, so each photo is moved once.
    for (std::size_t i : order) ordered.push_back(std::move(work[i]));
    work.clear();

    for (std::size_t i = 0; i < ordered.size(); ++i) {
        Working& w = ordered[i];
        if (i > 0 && w.value && ordered[i - 1].value) {
            // Each value is divided before the subtraction: 1999 and 2000 give 2 - 1 = 1, while
            // 1000 and 1999 give 0. File numbers that wrap from 9999 to 1 give 0 - 9 = -9, which
            // does not split.
            w.gap = *w.value / kGapDivisor - *ordered[i - 1].value / kGapDivisor;
        }
        if (w.input.embedding.size() == kEmbeddingLength) {
            w.feature = cluster_feature_vector(std::move(w.input.embedding), w.input.hsv_counts);
        } else {
            // Without a full embedding the look is unknown. NaN makes each distance to this photo
            // NaN, so it joins the current cluster, and if it is a cluster's first photo, the rest
            // of the segment joins it.
            w.feature.assign(kClusterFeatureLength, std::numeric_limits<float>::quiet_NaN());
        }
    }
    if (base::log::enabled(base::log::Level::Debug, kTarget)) {
        std::string list = "[";
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            list +=
                fmt::format("{}({:?}, {})", i ? ", " : "", ordered[i].input.path, ordered[i].gap);
        }
        TAVO_DEBUG(kTarget, "edit consistency ordered items: {}]", list);
    }

    // Time segments: [start, end) of `ordered`.
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    // Opens the first segment, which `segments.back()` below relies on; an empty input gives no
    // segments and an empty result.
    if (!ordered.empty()) segments.emplace_back(0, 1);
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        const bool split = ordered[i].gap > kTimeSplit;
        TAVO_TRACE(kTarget, "{}", ordered[i].input.path);
        TAVO_TRACE(kTarget, "first segmentation: {} > {} = {}", ordered[i].gap, kTimeSplit, split);
        if (split) {
            segments.emplace_back(i, i + 1);
        } else {
            segments.back().second = i + 1;
        }
    }
    std::vector<std::size_t> segment_sizes;
    for (const auto& [from, to] : segments) segment_sizes.push_back(to - from);
    TAVO_DEBUG(kTarget, "items after first segmentation: {}", sizes_text(segment_sizes));

    // Clusters inside each segment, each photo compared with its cluster's first photo.
    std::vector<std::pair<std::size_t, std::size_t>> clusters;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const auto [from, to] = segments[s];
        for (std::size_t i = from; i < to; ++i) ordered[i].segment_index = s;
        clusters.emplace_back(from, from + 1);
        for (std::size_t i = from + 1; i < to; ++i) {
            // Measuring from the first photo also catches slow drift: distances of 0.10, 0.20 and
            // 0.25 from it split at the third, though each step is small.
            const double distance =
                cosine_distance(ordered[clusters.back().first].feature, ordered[i].feature);
            // A comparison with NaN is false, so an unknown distance does not split.
            const bool split = distance > kVisualSplit;
            TAVO_TRACE(kTarget, "{}", ordered[i].input.path);
            TAVO_TRACE(kTarget, "second segmentation: {} > {} = {}", distance, kVisualSplit, split);
            if (split) {
                clusters.emplace_back(i, i + 1);
            } else {
                clusters.back().second = i + 1;
            }
        }
    }
    std::vector<std::size_t> cluster_sizes;
    for (const auto& [from, to] : clusters) cluster_sizes.push_back(to - from);
    TAVO_DEBUG(kTarget, "items after second segmentation: {}", sizes_text(cluster_sizes));

    std::vector<EditConsistencyItem> items;
    items.reserve(ordered.size());
    for (std::size_t c = 0; c < clusters.size(); ++c) {
        for (std::size_t i = clusters[c].first; i < clusters[c].second; ++i) {
            Working& w = ordered[i];
            // Items are appended in the order of `ordered`, so cluster ranges are valid for both
            // lists. The cluster number `c` runs on across segments and does not restart in each.
            items.push_back(EditConsistencyItem{w.input_index, std::move(w.input.path),
                                                w.input.edit, c, w.segment_index,
                                                w.input.exposure_group});
        }
    }
    // Frees the feature vectors, which the smoothing does not need.
    ordered.clear();
    TAVO_DEBUG(kTarget, "edit consistency post processing {} clusters", sizes_text(cluster_sizes));
    for (std::size_t c = 0; c < clusters.size(); ++c) {
        smooth_cluster(items, clusters[c].first, clusters[c].second, c);
    }
    return items;
}

}  // namespace tavo::ml
