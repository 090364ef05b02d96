#pragma once
// What the program does with its two windows: placing, showing and hiding the overlay, and the
// monitor list offered for it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"

namespace voxtrell {

inline constexpr double kOverlayWidth = 380;
inline constexpr double kOverlayHeight = 100;
inline constexpr double kOverlayBottomGap = 24;

struct LogicalPoint {
  double x = 0;
  double y = 0;
};

// The monitor that shows the overlay: the one at `overlay_monitor` when that index exists,
// otherwise the first; none for an empty list.
std::optional<Monitor> choose_overlay_monitor(const std::vector<Monitor>& monitors, std::int32_t overlay_monitor);
// Centred horizontally, lower edge 24 logical pixels above the monitor's lower edge.
LogicalPoint overlay_position(const Monitor& m);

// Places the overlay on the chosen monitor, shows it on top and sends it "overlay-state"
// "recording". Every failure is ignored.
void show_overlay(App& app);
void hide_overlay(App& app);

// People dictate with the main window closed, where its page's notices go unseen: then a failure
// comes as a desktop notification.
void notify_unless_main_visible(App& app, std::string_view text);

enum class WindowEventKind { CloseRequested, Other };

// The rule for every window's events: a close request hides the window and is cancelled, so
// no window is destroyed while the program runs. True when the close is cancelled.
bool on_window_event(App& app, std::string_view label, WindowEventKind event);

// The reply of list_monitors: keys in alphabetical order; an empty list when none can be read.
std::string monitors_to_json(const std::optional<std::vector<Monitor>>& monitors);

}  // namespace voxtrell
