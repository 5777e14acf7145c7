#pragma once
// Named points of opening a database safely (copies written and installed, damaged files
// moved aside, migrations committed). An observer sees each point as it is passed; the
// crash tests stop a child process at one of them to show that no point loses data.

#include <string_view>

namespace tavo::db {

using StepObserver = void (*)(std::string_view step);

// Installs the observer (nullptr removes it). Meant to be set once, before any database
// is opened.
void set_step_observer(StepObserver observer);

// Tells the observer, if any, that `step` has been passed.
void passed_step(std::string_view step);

}  // namespace tavo::db
