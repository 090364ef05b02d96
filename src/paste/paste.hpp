#pragma once
// The paste: the text onto the clipboard, then Ctrl+V into whichever window has the keyboard focus.
#include <string_view>

#include "common/result.hpp"

namespace voxtrell {

inline constexpr int kPasteKeyEvents = 4;

// What the desktop must do for a paste.
class PastePlatform {
 public:
  virtual ~PastePlatform() = default;
  // Replaces the whole clipboard content with the text (UTF-8); the error is the clipboard
  // layer's message. The text stays on the clipboard afterwards.
  virtual Status set_clipboard_text(std::string_view text) = 0;
  // Ctrl down, V down, V up, Ctrl up; the number of key events the system accepted.
  virtual int send_ctrl_v() = 0;
  // The window with the keyboard focus is one of this program's own (false when unknown).
  virtual bool focus_is_own_window() = 0;
};

// The desktop's clipboard and key injection, defined by the platform backend (on Linux the GTK
// clipboard, written on the GTK main thread, and XTest).
PastePlatform& desktop_paste_platform();

// Whether Ctrl+V follows the clipboard (the setting `auto_paste`).
enum class PasteKeys { Send, ClipboardOnly };

// What became of the text: pasted with Ctrl+V, or only put on the clipboard.
enum class PasteOutcome { KeysSent, ClipboardOnly };

// Blocks the calling thread (a worker, never the main thread's loop) for at least 50 ms when it
// sends the keys. An empty text and a clipboard failure are errors; fewer than four injected
// events are only a warning. When the focus is in one of our own windows no key is sent: the
// Ctrl+V would land in our own page.
Result<PasteOutcome> paste_text(std::string_view text, PastePlatform& platform, PasteKeys keys = PasteKeys::Send);
Result<PasteOutcome> paste_text(std::string_view text, PasteKeys keys = PasteKeys::Send);

}  // namespace voxtrell
