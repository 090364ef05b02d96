#pragma once
// The paste: the text onto the clipboard, then the paste keys into whichever window has the
// keyboard focus: Ctrl+V, or Shift+Insert from PRIMARY in a terminal emulator.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace voxtrell {

inline constexpr int kPasteKeyEvents = 4;

// The keys that paste in the focused window: modifier down, key down, key up, modifier up.
enum class PasteChord { CtrlV, ShiftInsert };

// The window with the keyboard focus, as far as the desktop tells.
struct FocusedWindow {
  // one of this program's own windows (false when unknown)
  bool own = false;
  // WM_CLASS of the focused window or of its nearest ancestor that has one; empty when none
  std::string instance;
  std::string class_name;
};

// Terminal emulators take Ctrl+V as the control character ^V and paste with Ctrl+Shift+V or
// Shift+Insert; Shift+Insert pastes PRIMARY in every one of them. Known by the instance or the
// class name of WM_CLASS, in any case; everything else pastes with Ctrl+V.
PasteChord paste_chord_for(std::string_view instance, std::string_view class_name);

// What the desktop must do for a paste.
class PastePlatform {
 public:
  virtual ~PastePlatform() = default;
  // Replaces the whole clipboard content with the text (UTF-8); the error is the clipboard
  // layer's message. The text stays on the clipboard afterwards.
  virtual Status set_clipboard_text(std::string_view text) = 0;
  // The same for PRIMARY, the selection Shift+Insert pastes.
  virtual Status set_primary_text(std::string_view text) = 0;
  // The chord's four key events; the number the system accepted.
  virtual int send_keys(PasteChord chord) = 0;
  virtual FocusedWindow focused_window() = 0;
};

// The desktop's clipboard and key injection, defined by the platform backend (on Linux the GTK
// clipboard, written on the GTK main thread, and XTest).
PastePlatform& desktop_paste_platform();

// Whether the paste keys follow the clipboard (the setting `auto_paste`).
enum class PasteKeys { Send, ClipboardOnly };

// What became of the text: pasted with the keys, or only put on the clipboard.
enum class PasteOutcome { KeysSent, ClipboardOnly };

// Blocks the calling thread (a worker, never the main thread's loop) for at least 50 ms when it
// sends the keys. An empty text and a clipboard failure are errors; fewer than four injected
// events are only a warning. When the focus is in one of our own windows no key is sent: the
// Ctrl+V would land in our own page. A terminal gets the text on PRIMARY as well, and
// Shift+Insert.
Result<PasteOutcome> paste_text(std::string_view text, PastePlatform& platform, PasteKeys keys = PasteKeys::Send);
Result<PasteOutcome> paste_text(std::string_view text, PasteKeys keys = PasteKeys::Send);

}  // namespace voxtrell
