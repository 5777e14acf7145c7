#pragma once
// The scheduling priority of a pool's workers, for background work that must leave the cores
// to interactive requests when both want them.

#include <string_view>

namespace tavo::base {

// Sets the calling thread's nice value to `increment` above the process's own (its main
// thread's). A thread inherits the nice value of the thread that started it: a worker started
// by a job of another lowered pool would otherwise add both increments and run at the very
// bottom, where beside one busy program at the normal priority it gets a sliver of a core
// for work the engine waits on (a scan's photo, the process's last thread at exit). A thread
// already lower is left as it is: a raise needs privileges. `name` is for the log's message
// when the change is refused.
void lower_current_thread_priority(int increment, std::string_view name);

}  // namespace tavo::base
