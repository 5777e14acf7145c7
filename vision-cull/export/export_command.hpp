#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavo::vision_cull {

// The failure of `export` or `retag`: one text.
struct ExportFailure {
    std::string message;
};

// `export` and `retag` with the whole argument list; nothing on success.
std::optional<ExportFailure> run_export(const std::vector<std::string>& args);
std::optional<ExportFailure> run_retag(const std::vector<std::string>& args);

}  // namespace tavo::vision_cull
