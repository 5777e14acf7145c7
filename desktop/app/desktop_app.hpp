#pragma once
// The spine of the desktop application: the process-wide state it registers with its
// shell, the background threads of start-up (re-granting the saved projects' folders, and
// keeping the engine alive), the setup hook and the clean-up when the application ends.

#include <chrono>
#include <memory>
#include <thread>

#include "desktop/core/app_shell.hpp"
#include "desktop/folders/project_watcher.hpp"
#include "desktop/session/app_exit.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

// Re-grants the root and extra folders of every saved project, in list order, once the
// list has been refreshed (covers included). Nothing is written back.
void seed_granted_folders(const std::shared_ptr<AppSharedState>& state);

// Calls `ensure_engine_running` now and then every `period` until the application quits,
// sleeping in slices of `slice` so that quitting is noticed within one slice.
void engine_keepalive_loop(std::chrono::milliseconds period = std::chrono::seconds(5),
                           std::chrono::milliseconds slice = std::chrono::milliseconds(250));

// What the project-folder watcher does with what it sees: events to the front-end, and on a
// settled change the folder's project recounted and its cached photo lists dropped; it
// stops when the application quits.
ProjectWatcherHooks project_watcher_hooks(const std::shared_ptr<AppHandle>& app,
                                          const std::shared_ptr<AppSharedState>& state);

// Watches the project folders until the application quits: a settled change recounts the
// folder's project and drops its cached photo lists; changes reach the front-end as
// `project-folder-changed` events.
void watch_project_folders(const std::shared_ptr<AppHandle>& app,
                           const std::shared_ptr<AppSharedState>& state);

// Start-up before the window exists: the folder seeding and engine keep-alive threads
// (not waited for), then the three managed states in order: `AppSharedState`, `OtaState`,
// and `UsageTelemetryStore` with its queue path (which creates the home folder). With
// `start_threads` clear the two threads are not started.
std::shared_ptr<AppSharedState> register_desktop_states(ManagedStates& states,
                                                        bool start_threads = true);

// The setup hook: one usage upload pass as a task, and the project-folder watcher thread.
void setup_app(const std::shared_ptr<AppHandle>& app);

}  // namespace tavo::desktop
