/*
 * Tests status bits, maps rescan kinds to and from their names through one table, and refuses
 * unusable photo folders, all without keeping state.
 */
#include "engine/operators/project_rules.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "data/asset.hpp"

namespace tavo::engine::operators {
namespace {

// Read in both directions; a kind without a row here would be rejected when parsed and printed as
// "force".
constexpr std::array<std::pair<std::string_view, RescanKind>, 3> kRescanKinds = {{
    {"force", RescanKind::Force},
    {"update", RescanKind::Update},
    {"rederive", RescanKind::Rederive},
}};

}  // namespace

bool is_complete(std::int32_t status) {
    // Every bit must be set: were COMPLETE 0b111, a status of 0b011 would fail and 0b1111 would
    // pass.
    const auto complete = data::ProjectStatus::COMPLETE.bits();
    return (static_cast<std::uint32_t>(status) & complete) == complete;
}

bool is_archived(std::int32_t status) {
    return (static_cast<std::uint32_t>(status) & data::ProjectStatus::ARCHIVED.bits()) != 0;
}

base::Result<RescanKind> parse_rescan_mode(std::string_view text) {
    for (const auto& [name, kind] : kRescanKinds) {
        if (text == name) return kind;
    }
    return base::Error(
        fmt::format("unknown variant `{}`, expected one of `force`, `update`, `rederive`", text));
}

std::string_view to_text(RescanKind kind) {
    for (const auto& [name, k] : kRescanKinds) {
        if (k == kind) return name;
    }
    return "force";
}

base::Result<void> check_project_folder(std::string_view path) {
    const std::filesystem::path folder(path);
    std::error_code ec;
    // With the error code, is_directory does not throw; a folder that cannot be examined gets the
    // same 400.
    if (folder.is_absolute() && std::filesystem::is_directory(folder, ec)) return {};
    return base::Error(fmt::format("'{}' is not an existing folder", path), 400);
}

}  // namespace tavo::engine::operators
