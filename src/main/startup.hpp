#pragma once
// The program's start-up, its set-up step and the single-instance callback.
#include <string>
#include <vector>

#include "core/app.hpp"
#include "common/result.hpp"
#include "shell_app.hpp"

namespace voxtrell {

// The whole start-up; the event loop then owns the main thread. Returns (101) only when the
// shell cannot run; otherwise the process ends with the code given to App::exit.
int run(int argc, char** argv);

// Once, on the main thread, after both windows exist and both pages are in.
Status app_setup(ShellApp& app);

// A Wayland session: the login's session type says so, or a Wayland display is there.
bool is_wayland_session(const char* session_type, const char* wayland_display);

// The text of the notice that says what a Wayland session leaves out.
inline constexpr const char* kWaylandSessionText =
    "Wayland-Sitzung: Hotkey und Einfügen erreichen nur X11-Anwendungen. Für alle Anwendungen eine "
    "X11-Sitzung („on Xorg“) wählen.";

// A later start handed its arguments and working folder over: the main window is shown and
// focused; the arguments are ignored.
void on_second_instance(App& app, const std::vector<std::string>& arguments, const std::string& working_folder);

}  // namespace voxtrell
