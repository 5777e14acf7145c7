/*
 * Names the kind of shot a scene shows. The label vote comes first and decides whether there is an
 * answer at all; the mean probability of each class is then ranked, and the top class, sometimes
 * with the runner-up, picks the name. The overloads taking owned values build views or pointers
 * and forward to the main ones.
 */
#include "ml/scene/shot_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>

namespace tavo::ml::scene {
namespace {

// These are positions in kContextClasses and must change with its order.
constexpr std::size_t kPair = 1;
constexpr std::size_t kGroup = 2;
constexpr std::size_t kSingle = 3;
constexpr std::size_t kDetail = 4;

struct ClassMean {
    std::size_t cls = 0;
    double mean = 0;
};

// Highest mean first, equal means in class order. A NaN mean (a NaN probability) sorts
// after every number so that the order stays a strict weak one.
bool ranks_higher(const ClassMean& a, const ClassMean& b) {
    const bool a_nan = std::isnan(a.mean);
    const bool b_nan = std::isnan(b.mean);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.mean > b.mean;
}

}  // namespace

std::optional<std::string> most_frequent_label(std::span<const std::string_view> labels) {
    std::unordered_map<std::string_view, std::size_t> slot;
    std::vector<std::size_t> counts;  // by first occurrence
    std::vector<std::string_view> distinct;
    for (std::string_view label : labels) {
        // The size is read before the push below, so a new label's slot is its index in both
        // vectors.
        const auto [it, inserted] = slot.try_emplace(label, distinct.size());
        if (inserted) {
            distinct.push_back(label);
            counts.push_back(0);
        }
        ++counts[it->second];
    }
    if (distinct.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < distinct.size(); ++i) {
        // The strict comparison keeps the earlier label on a tie: for a, b, b, a the counts are 2
        // and 2, and a wins.
        if (counts[i] > counts[best]) best = i;
    }
    return std::string(distinct[best]);
}

std::optional<std::string> most_frequent_label(std::span<const std::string> labels) {
    const std::vector<std::string_view> views(labels.begin(), labels.end());
    return most_frequent_label(std::span<const std::string_view>(views));
}

std::optional<std::string> scene_context(std::span<const SceneMemberMeta* const> metas) {
    std::vector<std::string_view> labels;
    for (const SceneMemberMeta* meta : metas) {
        if (meta != nullptr && meta->context_label) labels.emplace_back(*meta->context_label);
    }
    auto vote = most_frequent_label(std::span<const std::string_view>(labels));
    if (!vote) return std::nullopt;

    std::vector<ClassMean> means;
    for (std::size_t k = 0; k < kContextClasses.size(); ++k) {
        double sum = 0;
        std::size_t count = 0;
        for (const SceneMemberMeta* meta : metas) {
            if (meta == nullptr || !meta->context_probabilities) continue;
            const auto& p = *meta->context_probabilities;
            // A short list counts only for the classes it reaches. From {0.2, 0.8} and {0.6},
            // class 0 averages 40 over two photos and class 1 is 80 from one.
            if (p.size() <= k) continue;
            sum += p[k] * 100.0;
            ++count;
        }
        if (count > 0) means.push_back({k, sum / static_cast<double>(count)});
    }
    // Empty probability lists add no mean either, so they also end here.
    if (means.empty()) return vote;
    std::stable_sort(means.begin(), means.end(), ranks_higher);

    const ClassMean& top = means[0];
    const ClassMean* second = means.size() > 1 ? &means[1] : nullptr;
    switch (top.cls) {
        case kSingle:
            return std::string(top.mean >= 75.0 ? "single" : "candid");
        case kGroup:
            // Below 61 the runner-up decides: group 55 with pair 35 stays "group", with pair 30 it
            // becomes "candid", and with detail second it becomes "detail".
            if (top.mean >= 61.0) return "group";
            if (second != nullptr && second->cls == kPair && second->mean > 30.0) return "group";
            if (second != nullptr && second->cls == kDetail) return "detail";
            return "candid";
        default:
            return std::string(kContextClasses[top.cls]);
    }
}

std::optional<std::string> scene_context(std::span<const SceneMemberMeta> metas) {
    // The pointers refer to the caller's elements and are used only during this call.
    std::vector<const SceneMemberMeta*> pointers;
    pointers.reserve(metas.size());
    for (const auto& meta : metas) pointers.push_back(&meta);
    return scene_context(std::span<const SceneMemberMeta* const>(pointers));
}

}  // namespace tavo::ml::scene
