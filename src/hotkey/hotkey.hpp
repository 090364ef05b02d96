#pragma once
// The global hotkey: key-combination texts, the service that registers combinations with the
// desktop, and what the program does with a press.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace voxtrell {

class App;

enum HotkeyModifier : std::uint8_t {
  kModSuper = 1,
  kModCtrl = 2,
  kModAlt = 4,
  kModShift = 8,
};

// Modifiers and one key. `key` is a canonical name: a named key ("space", "f9", "enter", "up",
// "pageup", ...) or a single character in lower case ("a", "7", "+", "ä").
struct HotkeyCombination {
  std::uint8_t modifiers = 0;
  std::string key;

  bool operator==(const HotkeyCombination&) const = default;
  // "super+ctrl+alt+shift+key", modifiers in that order
  std::string text() const;
};

// Parses "ctrl+shift+space", "super+f9", "pause", "ctrl++", ... (ASCII case ignored).
Result<HotkeyCombination> parse_hotkey(std::string_view text);

enum class HotkeyEvent { Pressed, Released };
using HotkeyHandler = std::function<void(const HotkeyCombination&, HotkeyEvent)>;
// A registered combination the desktop no longer takes, with the reason (the wording of
// register_hotkey's errors).
using HotkeyLostHandler = std::function<void(const HotkeyCombination&, const std::string& reason)>;

// Registers combinations with the desktop. A combination held down is reported as one press,
// then one release. Called on the main thread only; handlers run there too.
//
// A combination stays on the key that gives its key name: when the keyboard mapping changes (a
// layout switch), the service registers it again on that key and lets the old one go. When that
// fails, the lost handler is called once and the combination stays registered, without a key,
// so the next mapping change tries again.
class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  virtual Status register_hotkey(const HotkeyCombination& combination, HotkeyHandler handler) = 0;
  virtual Status unregister_hotkey(const HotkeyCombination& combination) = 0;
  virtual bool is_registered(const HotkeyCombination& combination) const = 0;
  // every registered combination, in registration order
  virtual std::vector<HotkeyCombination> registered_combinations() const = 0;
  virtual void set_lost_handler(HotkeyLostHandler handler) = 0;
};

// The desktop's hotkey service, defined by the platform backend (on Linux: X11 key grabs on the
// root window, read on the default GLib main context). Fails when the desktop offers none.
Result<std::unique_ptr<HotkeyService>> create_hotkey_service();

inline constexpr std::string_view kFallbackHotkey = "ctrl+alt+r";

// Set-up step: registers the stored hotkey, or "ctrl+alt+r" when it does not parse. A failure
// does not stop the set-up; it is logged and told to the user: "hotkey-failed" to the main page
// and, while the main window is not visible, a desktop notification. A hotkey lost later to a
// keyboard mapping change is told the same way.
void register_startup_hotkey(App& app);

// The handler of every registered combination: a press sends "toggle-recording" to all windows.
void on_global_shortcut(App& app, const HotkeyCombination& combination, HotkeyEvent event);

// A save's move from the old hotkey text to a new one. The new combination is registered first;
// the save then either finishes the move (every other registered combination goes, whatever text
// it came from, as the fallback taken at start) or undoes it (the new one goes), so exactly the
// hotkey of the record in use stays registered.
class HotkeyChange {
 public:
  HotkeyChange(HotkeyChange&&) = default;
  void finish();
  void undo();

 private:
  friend Result<HotkeyChange> begin_hotkey_change(App&, const std::string&);
  HotkeyChange(App& app, HotkeyCombination new_c, bool registered_new, std::string new_text)
      : app_(&app), new_(std::move(new_c)), registered_new_(registered_new), new_text_(std::move(new_text)) {}
  App* app_;
  HotkeyCombination new_;
  bool registered_new_;
  std::string new_text_;
};

// Registers the new text's combination (unless it is registered already); the error
// "Hotkey '{new_text}' konnte nicht registriert werden: {reason}" when it does not parse or the
// desktop refuses it. Nothing changes then.
Result<HotkeyChange> begin_hotkey_change(App& app, const std::string& new_text);

}  // namespace voxtrell
