#pragma once
// The log target every part of the styled-render service writes under.

namespace tavo::engine::scan::project::pre_edit {

inline constexpr const char* kServiceTarget = "tavo_revera_engin::scan::project::pre_edit::service";

}  // namespace tavo::engine::scan::project::pre_edit
