/*
 * Runs the desktop window to its end, then passes its exit status to `end_program`.
 */
#include "desktop/session/app_exit.hpp"
#include "desktop/window/gtk_shell.hpp"

int main() { tavo::desktop::end_program(tavo::desktop::run_desktop_app()); }
