/*
 * Puts a text on the clipboard and then, unless told not to, injects a paste chord into the
 * focused window through a PastePlatform passed in by the caller. paste_text works in a fixed
 * order: it rejects empty text, writes the clipboard, stops early for ClipboardOnly or for one of
 * our own windows, then picks the chord from the window's WM_CLASS. Only for a terminal does it
 * also write PRIMARY before sending keys. A clipboard failure is the only error after the empty
 * check; every later problem ends in a warning and an outcome.
 */
#include "paste/paste.hpp"

#include <algorithm>
#include <iterator>
#include <chrono>
#include <thread>

#include "common/log.hpp"

namespace voxtrell {
namespace {

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. For example,
// "für" is 4 bytes but counts as 3. The count is used only for the log line.
std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// WM_CLASS names (instance or class) of terminal emulators, lower case. Those started through
// Debian's x-terminal-emulator link may carry its name.
constexpr std::string_view kTerminalClasses[] = {
    "xterm", "uxterm", "lxterm", "x-terminal-emulator",
    "gnome-terminal", "gnome-terminal-server", "konsole", "yakuake",
    "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal",
    "terminator", "tilix", "kitty", "alacritty",
    "foot", "footclient", "wezterm", "org.wezfurlong.wezterm",
    "urxvt", "rxvt", "rxvt-unicode", "eterm",
    "st", "st-256color", "stterm", "mlterm",
    "sakura", "terminology", "guake", "tilda", "roxterm",
    "kgx", "org.gnome.console", "cool-retro-term",
};

// Folds only ASCII A–Z, so multi-byte UTF-8 compares byte for byte. Names of different lengths
// fail before any byte is compared.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_terminal_class(std::string_view name) {
  return std::any_of(std::begin(kTerminalClasses), std::end(kTerminalClasses),
                     [&](std::string_view known) { return equals_ignoring_case(name, known); });
}

}  // namespace

// A match on either half of WM_CLASS is enough. Instance "Alacritty" matches "alacritty" and gives
// ShiftInsert; two empty names give CtrlV.
PasteChord paste_chord_for(std::string_view instance, std::string_view class_name) {
  return is_terminal_class(instance) || is_terminal_class(class_name) ? PasteChord::ShiftInsert : PasteChord::CtrlV;
}

Result<PasteOutcome> paste_text(std::string_view text, PastePlatform& platform, PasteKeys keys) {
  if (text.empty()) return make_error("Kein Text zum Einfügen");
  if (auto st = platform.set_clipboard_text(text); !st) return make_error("Fehler beim Kopieren: " + st.error());
  auto log = log::get(log::kClipboard);
  log->info("Text in Zwischenablage kopiert ({} Zeichen)", count_code_points(text));
  if (keys == PasteKeys::ClipboardOnly) {
    log->info("Automatisches Einfügen ist aus; der Text bleibt in der Zwischenablage");
    return PasteOutcome::ClipboardOnly;
  }

  // lets the clipboard owner settle before the target asks for the content
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // a dictation started from our own window: the keys would go into our own page
  const FocusedWindow focus = platform.focused_window();
  // Returns before PRIMARY is touched or any key is sent, so the text is only on the clipboard.
  if (focus.own) {
    log->info("Der Fokus liegt in einem Fenster von Voxtrell; der Text bleibt in der Zwischenablage");
    return PasteOutcome::ClipboardOnly;
  }

  const PasteChord chord = paste_chord_for(focus.instance, focus.class_name);
  if (chord == PasteChord::ShiftInsert) {
    log->debug("Terminal im Fokus ({}): Einfügen mit Umschalt+Einfg aus PRIMARY",
               focus.class_name.empty() ? focus.instance : focus.class_name);
    // Shift+Insert would paste whatever PRIMARY held before: no key at all is safer
    if (auto st = platform.set_primary_text(text); !st) {
      log->debug("PRIMARY nicht gesetzt: {}", st.error());
      log->warn("Automatisches Einfügen fehlgeschlagen. Text ist in der Zwischenablage.");
      return PasteOutcome::ClipboardOnly;
    }
  }

  // Reached for CtrlV, or for ShiftInsert once PRIMARY holds the text.
  const int accepted = platform.send_keys(chord);
  if (accepted == kPasteKeyEvents) {
    log->debug("Einfügen via SendInput erfolgreich");
    log->info("Text erfolgreich eingefügt");
  } else {
    log->debug("SendInput unvollständig: {} von {}", accepted, kPasteKeyEvents);
    log->warn("Automatisches Einfügen fehlgeschlagen. Text ist in der Zwischenablage.");
  }
  // Returns KeysSent even when fewer than kPasteKeyEvents were accepted; that case was only logged
  // as a warning.
  return PasteOutcome::KeysSent;
}

// Same as the overload above, using the process-wide desktop platform.
Result<PasteOutcome> paste_text(std::string_view text, PasteKeys keys) {
  return paste_text(text, desktop_paste_platform(), keys);
}

}  // namespace voxtrell
