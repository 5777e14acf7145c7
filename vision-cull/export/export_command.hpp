#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vision-cull/export/job.hpp"

namespace tavo::vision_cull {

// `export` and `retag` with the whole argument list; nothing on success.
std::optional<ExportFailure> run_export(const std::vector<std::string>& args);
std::optional<ExportFailure> run_retag(const std::vector<std::string>& args);

}  // namespace tavo::vision_cull
