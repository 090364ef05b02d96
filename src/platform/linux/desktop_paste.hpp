#pragma once
// The Linux desktop's parts of a paste.
#include <string_view>

#include "common/result.hpp"
#include "paste/paste.hpp"

namespace voxtrell {

inline constexpr std::string_view kClipboardPlaceError =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";

enum class Selection { Clipboard, Primary };

// Owns the selection with the text, through GTK on the default main context's thread; waits for
// it when called from another thread.
Status gtk_set_selection_text(Selection selection, std::string_view text);

// The chord as four XTest key events on a connection of its own; the number accepted.
int xtest_send_keys(PasteChord chord);

// Asked on a connection of its own: whether the X window with the input focus, or the nearest of
// its ancestors that names its process (_NET_WM_PID), belongs to this process; and the WM_CLASS
// of the focused window or of its nearest ancestor that has one.
FocusedWindow x11_focused_window();

}  // namespace voxtrell
