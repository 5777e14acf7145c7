#pragma once
// The end of a run: what the quit command, SIGINT, SIGTERM and the shell's final exit event
// stop before the process goes (the vision-tool children and the engine child), so that
// no child outlives the application.

namespace tavo::desktop {

class AppHandle;

// The quit command, also run for SIGINT and SIGTERM: the folder analysis is killed, the
// quitting flag set and the engine child stopped before the shell is asked to exit with 0.
void quit_application(AppHandle& app);

// The clean-up of the shell's final exit event, also run after the quit command: the
// vision-tool children (folder analysis, export workflow, full-size render) are killed,
// the quitting flag set, and the engine child stopped. Running it twice is harmless.
void handle_exit_event(AppHandle& app);

// The end of the program once the shell's loop and exit handling have run, with `status`.
// The application's own threads may still be at work then (the seeding of the projects'
// folders, the project watcher, the engine keep-alive, an upload), and they read objects of
// static lifetime, the folder policy among them: an ordinary exit destroys those under them.
// The standard streams are flushed and the program ends without destroying anything.
[[noreturn]] void end_program(int status);

}  // namespace tavo::desktop
