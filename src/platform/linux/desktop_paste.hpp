#pragma once
// The Linux desktop's parts of a paste.
#include <string_view>

#include "common/result.hpp"

namespace voxtrell {

inline constexpr std::string_view kClipboardPlaceError =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";

// Owns the CLIPBOARD selection with the text, through GTK on the default main context's thread;
// waits for it when called from another thread.
Status gtk_set_clipboard_text(std::string_view text);

// Ctrl+V as four XTest key events on a connection of its own; the number accepted.
int xtest_send_ctrl_v();

// The X window with the input focus, or the nearest of its ancestors that names its process,
// belongs to this process (_NET_WM_PID); asked on a connection of its own.
bool x11_focus_is_own_window();

}  // namespace voxtrell
