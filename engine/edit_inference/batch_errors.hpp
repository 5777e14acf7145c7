#pragma once
// Reporting a batch's failures once per distinct error text, so that hundreds of photos
// failing for one reason make one crash report, not hundreds.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavo::engine::edit_inference {

// One photo's outcome as the report reads it; no error means success.
struct BatchOutcome {
    std::optional<std::string> file;
    std::optional<std::string> error;
};

// Paths as a list: ["a", "b"], each quoted with quotes, backslashes and control
// characters escaped.
std::string path_list_text(std::span<const std::string> paths);

// Groups the failures by their exact message (letter case counts) and reports each group
// to the crash-report service: a single failure with its bare message; several as
// "Batch processing failed: {}" under "\tAffected {} files. First few: {}" (5 paths),
// with a warning naming 3 paths. Never fails.
void report_batch_errors(std::span<const BatchOutcome> outcomes);

}  // namespace tavo::engine::edit_inference
