/*
 * Turns hotkey texts into combinations and keeps the desktop's registrations in step with the
 * settings. parse_hotkey lowers the text and splits it at '+'. The last piece is the key, read
 * through the alias table, the f1 to f24 rule or a single printable character, and each earlier
 * piece is a distinct modifier bit. register_startup_hotkey registers the stored text at set-up.
 * begin_hotkey_change registers a save's new combination before HotkeyChange decides which
 * registrations go. Every registration shares one handler, which only forwards presses.
 */
#include "hotkey/hotkey.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/names.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace voxtrell {
namespace {

struct Alias {
  std::string_view name;
  std::string_view canonical;
};

// Several spellings share one bit, so "win+super+a" is refused as a doubled modifier.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 9> kModifierNames{{
    {"super", kModSuper},
    {"win", kModSuper},
    {"meta", kModSuper},
    {"cmd", kModSuper},
    {"ctrl", kModCtrl},
    {"control", kModCtrl},
    {"alt", kModAlt},
    {"option", kModAlt},
    {"shift", kModShift},
}};

// Named keys and the other spellings a user may type for them.
constexpr std::array<Alias, 44> kKeyNames{{
    {"space", "space"},         {"spacebar", "space"},     {" ", "space"},
    {"enter", "enter"},         {"return", "enter"},       {"tab", "tab"},
    {"escape", "escape"},       {"esc", "escape"},         {"backspace", "backspace"},
    {"insert", "insert"},       {"ins", "insert"},         {"delete", "delete"},
    {"del", "delete"},          {"home", "home"},          {"end", "end"},
    {"pageup", "pageup"},       {"pgup", "pageup"},        {"pagedown", "pagedown"},
    {"pgdn", "pagedown"},       {"up", "up"},              {"arrowup", "up"},
    {"down", "down"},           {"arrowdown", "down"},     {"left", "left"},
    {"arrowleft", "left"},      {"right", "right"},        {"arrowright", "right"},
    {"pause", "pause"},         {"scrolllock", "scrolllock"}, {"printscreen", "printscreen"},
    {"print", "printscreen"},   {"menu", "menu"},          {"contextmenu", "menu"},
    {"plus", "+"},              {"minus", "-"},            {"comma", ","},
    {"period", "."},            {"slash", "/"},            {"backslash", "\\"},
    {"semicolon", ";"},         {"apostrophe", "'"},       {"equal", "="},
    {"bracketleft", "["},       {"bracketright", "]"},
}};

// Only A to Z are lowered; the bytes of a multi-byte character pass unchanged, so "Ä" stays
// distinct from "ä".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint8_t> modifier_bit(std::string_view token) {
  for (auto [name, bit] : kModifierNames)
    if (name == token) return bit;
  return std::nullopt;
}

// One printable character (a single code point that is no control character).
bool is_single_character(std::string_view s) {
  if (s.empty() || !utf8::is_valid(s)) return false;
  // Counts the bytes that are not continuation bytes (10xxxxxx); exactly one means a single code
  // point.
  const auto leads = std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (leads != 1) return false;
  const auto first = static_cast<unsigned char>(s[0]);
  // Refuses the C0 controls and DEL by the first byte, and U+0080 to U+009F, which UTF-8 writes as
  // C2 80 to C2 9F.
  return !(first < 0x20 || first == 0x7F || (s.size() == 2 && first == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0));
}

std::optional<std::string> canonical_key(std::string_view token) {
  for (const auto& a : kKeyNames)
    if (a.name == token) return std::string(a.canonical);
  // f1 to f24
  if (token.size() >= 2 && token.size() <= 3 && token[0] == 'f' &&
      std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; }) && token[1] != '0') {
    // The checks above mean stoi sees one or two digits without a leading zero, so it cannot
    // throw, and only "f25" to "f99" fail the range.
    const int n = std::stoi(std::string(token.substr(1)));
    if (n >= 1 && n <= 24) return std::string(token);
  }
  // A lone "f" is too short for the function-key rule and is accepted here as a character key.
  if (is_single_character(token)) return std::string(token);
  return std::nullopt;
}

Error bad_hotkey(std::string_view text, std::string_view why) {
  return make_error("Ungültiger Hotkey \"" + std::string(text) + "\": " + std::string(why));
}

HotkeyHandler shortcut_handler(App& app) {
  return [&app](const HotkeyCombination& c, HotkeyEvent e) { on_global_shortcut(app, c, e); };
}

}  // namespace

// Modifiers come out in fixed bit order whatever order was typed, so "shift+ctrl+a" gives
// "ctrl+shift+a".
std::string HotkeyCombination::text() const {
  std::string out;
  for (auto [bit, name] : {std::pair{kModSuper, "super"}, {kModCtrl, "ctrl"}, {kModAlt, "alt"}, {kModShift, "shift"}})
    if (modifiers & bit) (out += name) += '+';
  return out + key;
}

Result<HotkeyCombination> parse_hotkey(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string_view rest = lower;
  std::string_view key_token;
  // the plus key itself: "+" alone or a trailing "++"
  if (rest == "+") {
    key_token = rest;
    rest = {};
  } else if (rest.size() >= 2 && rest.ends_with("++")) {
    key_token = rest.substr(rest.size() - 1);
    rest = rest.substr(0, rest.size() - 2);
    if (rest.empty()) return bad_hotkey(text, "leerer Teil");
  } else {
    // "ctrl+shift+space" gives key "space" and rest "ctrl+shift"; a trailing single '+' leaves an
    // empty key, and a leading one ("+a") an empty modifier part.
    const auto last = rest.rfind('+');
    key_token = last == std::string_view::npos ? rest : rest.substr(last + 1);
    rest = last == std::string_view::npos ? std::string_view{} : rest.substr(0, last);
    if (key_token.empty()) return bad_hotkey(text, "keine Taste");
    if (last != std::string_view::npos && rest.empty()) return bad_hotkey(text, "leerer Teil");
  }

  HotkeyCombination c;
  while (!rest.empty()) {
    const auto plus = rest.find('+');
    const auto token = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
    // The second test catches a rest that ends in '+': "ctrl+++" leaves "ctrl+" after the "++"
    // split.
    if (token.empty() || (plus != std::string_view::npos && rest.empty())) return bad_hotkey(text, "leerer Teil");
    const auto bit = modifier_bit(token);
    if (!bit) return bad_hotkey(text, "\"" + std::string(token) + "\" ist kein Modifikator");
    if (c.modifiers & *bit) return bad_hotkey(text, "Modifikator doppelt");
    c.modifiers |= *bit;
  }
  // A text of modifiers only, such as "ctrl+shift", gets this message instead of an unknown-key
  // one.
  if (modifier_bit(key_token)) return bad_hotkey(text, "keine Taste nach den Modifikatoren");
  auto key = canonical_key(key_token);
  if (!key) return bad_hotkey(text, "unbekannte Taste \"" + std::string(key_token) + "\"");
  c.key = std::move(*key);
  return c;
}

namespace {

Status no_service(App& app) {
  // the service's own reason says what the user can do about it
  std::string why = app.hotkey_service_error();
  return make_error(why.empty() ? "kein globaler Hotkey-Dienst verfügbar" : std::move(why));
}

// A hotkey the user presses in vain would never tell why.
void tell_hotkey_failed(App& app, const std::string& why) {
  log::get(log::kCore)->warn("Globaler Hotkey konnte nicht registriert werden: {}", why);
  app.emit_to(kMainWindow, kHotkeyFailedEvent, json::quote(why));
  if (!app.is_window_visible(kMainWindow)) app.notify("Globaler Hotkey konnte nicht registriert werden: " + why);
}

}  // namespace

void register_startup_hotkey(App& app) {
  const std::string stored = app.state().copy_settings().hotkey;
  // "ctrl+alt+r" parses under the rules above, so the fallback is dereferenced unchecked, and only
  // when the stored text failed.
  auto parsed = parse_hotkey(stored);
  auto fallback = parse_hotkey(kFallbackHotkey);
  const HotkeyCombination combination = parsed ? *parsed : *fallback;

  HotkeyService* service = app.hotkeys();
  // also when this registration fails: a later save may register one that a layout switch takes
  if (service)
    service->set_lost_handler([&app](const HotkeyCombination&, const std::string& why) { tell_hotkey_failed(app, why); });
  // Without a service, the reason from no_service is reported the same way as a refused
  // registration.
  const Status st = service ? service->register_hotkey(combination, shortcut_handler(app)) : no_service(app);
  if (!st) tell_hotkey_failed(app, st.error());
}

void on_global_shortcut(App& app, const HotkeyCombination&, HotkeyEvent event) {
  // Releases are ignored, so holding the keys toggles the recording only once.
  if (event == HotkeyEvent::Pressed) app.emit_all(kToggleRecordingEvent, "null");
}

Result<HotkeyChange> begin_hotkey_change(App& app, const std::string& new_text) {
  auto refused = [&](const std::string& why) {
    return make_error("Hotkey '" + new_text + "' konnte nicht registriert werden: " + why);
  };
  auto new_combination = parse_hotkey(new_text);
  if (!new_combination) return refused(new_combination.error());
  HotkeyService* service = app.hotkeys();
  if (!service) return refused(no_service(app).error());
  // another spelling of the same keys, or the fallback taken at start, is registered already
  const bool registered_new = !service->is_registered(*new_combination);
  if (registered_new) {
    if (auto st = service->register_hotkey(*new_combination, shortcut_handler(app)); !st) return refused(st.error());
  }
  // registered_new tells undo whether it may drop the combination; one registered before the
  // change stays when the save is undone.
  return HotkeyChange(app, std::move(*new_combination), registered_new, new_text);
}

// Registrations are compared as whole combinations, so the modifier order in either text does not
// matter.
void HotkeyChange::finish() {
  // what is registered, not what the old text names: an old text that did not parse left the
  // fallback registered
  if (HotkeyService* service = app_->hotkeys())
    for (const auto& c : service->registered_combinations())
      if (c != new_) (void)service->unregister_hotkey(c);
  log::get(log::kCore)->info("Hotkey geändert auf: {}", new_text_);
}

// Every older registration is left in place, so the hotkey in use before the save keeps working.
void HotkeyChange::undo() {
  HotkeyService* service = app_->hotkeys();
  if (registered_new_ && service) (void)service->unregister_hotkey(new_);
}

}  // namespace voxtrell
