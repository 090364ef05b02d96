#pragma once
// The monitors as GDK sees them.
#include <optional>
#include <vector>

#include "shell/shell.hpp"

namespace voxtrell::shell {

// On the main thread, after GTK is up; none when there is no display.
std::optional<std::vector<MonitorInfo>> gdk_monitors();

}  // namespace voxtrell::shell
