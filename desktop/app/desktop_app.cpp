/*
 * Builds the state shared by the desktop commands and starts the background threads that work
 * beside them. register_desktop_states comes first: it creates the AppSharedState and files it in
 * ManagedStates, where setup_app later looks it up to start the folder watcher. The threads are
 * detached, so the keepalive loop and the watcher's stop hook poll app_quitting() to learn of
 * shutdown.
 */
#include "desktop/app/desktop_app.hpp"

#include "desktop/engine/engine_child.hpp"
#include "desktop/folders/project_refresh.hpp"
#include "desktop/folders/project_watcher.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/services/account_state.hpp"
#include "desktop/services/ota_commands.hpp"
#include "desktop/services/usage_telemetry.hpp"

namespace tavo::desktop {

void seed_granted_folders(const std::shared_ptr<AppSharedState>& state) {
    std::vector<StudioProject> projects = read_projects_or_empty();
    refresh_project_list(projects);
    for (const StudioProject& project : projects) {
        grant_folder_access(state->granted_folders, project.root_folder);
        for (const std::string& extra : project.extra_folders)
            grant_folder_access(state->granted_folders, extra);
    }
}

void engine_keepalive_loop(std::chrono::milliseconds period, std::chrono::milliseconds slice) {
    // The wait is cut into slices so that quitting is noticed after about one slice, not a whole
    // period. The division rounds down: 1000 ms in 300 ms slices gives 3, so 900 ms of sleep. A
    // period shorter than a slice still sleeps once; slice must not be zero.
    const auto slices = std::max<std::int64_t>(1, period / slice);
    while (!app_quitting()) {
        (void)ensure_engine_running();
        for (std::int64_t i = 0; i < slices; ++i) {
            if (app_quitting()) return;
            std::this_thread::sleep_for(slice);
        }
    }
}

ProjectWatcherHooks project_watcher_hooks(const std::shared_ptr<AppHandle>& app,
                                          const std::shared_ptr<AppSharedState>& state) {
    ProjectWatcherHooks hooks;
    hooks.emit = [app](const ProjectFolderChange& change) {
        app->emit(kProjectFolderChangedEvent, to_json(change));
    };
    hooks.settled = [state](const std::string& folder) {
        // A recount that fails leaves the saved project as it was; the next settled change
        // or listing tries again.
        (void)refresh_project_by_root(folder, vision_helper_path());
        // Runs even when the recount failed, as its result is discarded above.
        drop_cached_photo_lists(state->photo_list_cache, folder);
    };
    hooks.stop = [] { return app_quitting(); };
    return hooks;
}

void watch_project_folders(const std::shared_ptr<AppHandle>& app,
                           const std::shared_ptr<AppSharedState>& state) {
    run_project_folder_watcher(*state, project_watcher_hooks(app, state));
}

std::shared_ptr<AppSharedState> register_desktop_states(ManagedStates& states, bool start_threads) {
    auto shared = std::make_shared<AppSharedState>();
    if (start_threads) {
        // std::thread copies the shared_ptr, so the state outlives this call. Seeding may still be
        // running when the function returns.
        std::thread(seed_granted_folders, shared).detach();
        std::thread([] { engine_keepalive_loop(); }).detach();
    }
    states.manage(shared);
    states.manage(std::make_shared<OtaState>());
    states.manage(std::make_shared<UsageTelemetryStore>(telemetry_queue_path()));
    states.manage(std::make_shared<AccountState>());
    return shared;
}

void setup_app(const std::shared_ptr<AppHandle>& app) {
    spawn_usage_upload(app);
    if (auto state = app->states().get<AppSharedState>())
        std::thread([app, state] { watch_project_folders(app, state); }).detach();
}

}  // namespace tavo::desktop
