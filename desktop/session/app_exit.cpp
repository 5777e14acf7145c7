/*
 * Both shutdown paths stop child processes, then set the quitting flag, then stop the engine;
 * end_program is the last step. Helper slots live in AppSharedState, so that part is skipped when
 * the state is absent.
 */
#include "desktop/session/app_exit.hpp"

#include <cstdio>
#include <cstdlib>

#include "desktop/core/app_shell.hpp"
#include "desktop/core/helper_process.hpp"
#include "desktop/engine/engine_child.hpp"
#include "desktop/session/shared_state.hpp"

namespace tavo::desktop {

void quit_application(AppHandle& app) {
    if (auto state = app.states().get<AppSharedState>())
        kill_helper_child(state->analysis_helper_slot);
    set_app_quitting();
    stop_engine();
    app.exit(0);
}

void handle_exit_event(AppHandle& app) {
    if (auto state = app.states().get<AppSharedState>()) {
        kill_helper_child(state->analysis_helper_slot);
        cancel_workflow(state->workflow_cancellation);
        kill_helper_child(state->full_preview_slot.helper);
    }
    set_app_quitting();
    stop_engine();
}

void end_program(int status) {
    // A null argument flushes every open output stream; text still buffered could be lost at
    // _Exit.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tavo::desktop
