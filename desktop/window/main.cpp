#include <cstdlib>

#include "desktop/window/gtk_shell.hpp"

int main() { std::exit(tavo::desktop::run_desktop_app()); }
