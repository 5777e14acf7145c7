/*
 * Folds a batch's failed outcomes into one group per error text and sends one event per group. A
 * first pass over the outcomes fills the groups and a second pass reports them, so no event goes
 * out before all counts are final. The path helpers cut and format the lists that the report text
 * shows.
 */
#include "engine/edit_inference/batch_errors.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "engine/edit_inference/inference_xmp.hpp"
#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::edit_inference {

namespace {

struct ErrorGroup {
    std::string message;
    std::size_t count = 0;
    std::vector<std::string> paths;
};

// The result is a view into `paths`, so it is valid only while that vector lives unchanged. Asking
// for 5 of 2 paths gives 2.
std::span<const std::string> first(const std::vector<std::string>& paths, std::size_t n) {
    return {paths.data(), std::min(n, paths.size())};
}

}  // namespace

std::string path_list_text(std::span<const std::string> paths) {
    std::string text = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i != 0) text += ", ";
        text += fmt::format("{:?}", paths[i]);
    }
    return text + "]";
}

void report_batch_errors(std::span<const BatchOutcome> outcomes) {
    // Groups keep the order in which their message first failed, so reports are repeatable.
    std::vector<ErrorGroup> groups;
    // Keys are views of the error strings in `outcomes`, which outlive the map.
    std::unordered_map<std::string_view, std::size_t> index;
    groups.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
        if (!outcome.error) continue;
        // A new message gets the index its group is about to take; a repeat keeps the stored one.
        // Errors A, B, A give 0, 1, 0.
        auto [it, added] = index.try_emplace(*outcome.error, groups.size());
        if (added) groups.push_back({*outcome.error, 0, {}});
        auto& group = groups[it->second];
        ++group.count;
        // An outcome without a file still counts, so `count` can exceed the number of paths.
        if (outcome.file) group.paths.push_back(*outcome.file);
    }
    for (const auto& group : groups) {
        if (group.count == 1) {
            sentry_util::capture_error_event(base::Error(group.message));
            continue;
        }
        auto error = base::Error::format("Batch processing failed: {}", group.message)
                         .context(fmt::format("\tAffected {} files. First few: {}", group.count,
                                              path_list_text(first(group.paths, 5))));
        sentry_util::capture_error_event(error);
        TAVO_WARN(kInferenceTarget,
                  "Deduplicated batch error: '{}' affected {} files. First few: {}", group.message,
                  group.count, path_list_text(first(group.paths, 3)));
    }
}

}  // namespace tavo::engine::edit_inference
