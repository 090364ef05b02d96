// Hotkey texts, the start-up registration, the press handler and the re-registration on a save,
// against a recording hotkey service.
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "common/json.hpp"
#include "hotkey/hotkey.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

using namespace voxtrell;

// Each text must parse to the given modifier bits and key name. Case is ignored, modifiers may
// come in any order, control and win stand for ctrl and super, and return, arrowleft and plus come
// out as enter, left and +. A + right after a + is the key, as in ctrl++, and a lone + is a key
// without modifiers.
TEST(HotkeyParse, TextsOfTheSettingsFormAndCommonSpellings) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* key;
  } cases[] = {
      {"ctrl+space", kModCtrl, "space"},
      {"ctrl+shift+space", kModCtrl | kModShift, "space"},
      {"super+f9", kModSuper, "f9"},
      {"pause", 0, "pause"},
      {"f7", 0, "f7"},
      {"space", 0, "space"},
      {"alt+a", kModAlt, "a"},
      {"ctrl+alt+up", kModCtrl | kModAlt, "up"},
      {"ctrl+alt+r", kModCtrl | kModAlt, "r"},
      {"super+ctrl+alt+shift+7", kModSuper | kModCtrl | kModAlt | kModShift, "7"},
      {"ctrl+f24", kModCtrl, "f24"},
      {"ctrl+f10", kModCtrl, "f10"},
      {"ctrl+enter", kModCtrl, "enter"},
      {"ctrl+return", kModCtrl, "enter"},
      {"alt+tab", kModAlt, "tab"},
      {"ctrl+backspace", kModCtrl, "backspace"},
      {"ctrl+escape", kModCtrl, "escape"},
      {"insert", 0, "insert"},
      {"delete", 0, "delete"},
      {"home", 0, "home"},
      {"end", 0, "end"},
      {"pageup", 0, "pageup"},
      {"pagedown", 0, "pagedown"},
      {"scrolllock", 0, "scrolllock"},
      {"ctrl+arrowleft", kModCtrl, "left"},
      {"shift+down", kModShift, "down"},
      {"alt+right", kModAlt, "right"},
      {"ctrl++", kModCtrl, "+"},
      {"ctrl+plus", kModCtrl, "+"},
      {"+", 0, "+"},
      {"ctrl+-", kModCtrl, "-"},
      {"ctrl+,", kModCtrl, ","},
      {"ctrl+shift+!", kModCtrl | kModShift, "!"},
      {"ctrl+ä", kModCtrl, "ä"},
      {"Ctrl+Shift+S", kModCtrl | kModShift, "s"},
      {"shift+ctrl+x", kModCtrl | kModShift, "x"},
      {"control+win+b", kModCtrl | kModSuper, "b"},
  };
  // ASSERT stops at the first text that fails to parse, since r-> below would then read a value
  // that is not there.
  for (const auto& c : cases) {
    auto r = parse_hotkey(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(r->key, c.key) << c.text;
  }
  // the canonical text puts the modifiers in the settings form's order
  EXPECT_EQ(parse_hotkey("shift+alt+ctrl+super+arrowup")->text(), "super+ctrl+alt+shift+up");
  // ctrl++ keeps its + as the key in the canonical text, so that text parses back to the same
  // combination.
  EXPECT_EQ(parse_hotkey("ctrl++")->text(), "ctrl++");
}

TEST(HotkeyParse, RefusesTextsThatNameNoCombination) {
  // Refused: no key, a modifier only, a + at either end, a second key after the key, a repeated or
  // unknown modifier, unknown key names, function numbers outside 1 to 24 or with a leading zero,
  // and a space or tab.
  for (const char* text : {"", "ctrl", "ctrl+", "+ctrl", "ctrl+shift", "ctrl++a", "ctrl+ctrl+a", "hyper+a", "ctrl+f25",
                           "ctrl+f0", "ctrl+f01", "ctrl+foo", "ctrl+a+b", "a b", "++", "ctrl+\t", "ctrl+\xC3", "ctrl++shift"}) {
    auto r = parse_hotkey(text);
    // r->text() is read only when the parse wrongly succeeded, so the message never touches an
    // error result.
    EXPECT_FALSE(r) << "'" << text << "' parsed as " << (r ? r->text() : "");
    // Every refusal's reason carries this prefix, which the save command's error later quotes
    // after the hotkey's text.
    if (!r) EXPECT_NE(r.error().find("Ungültiger Hotkey"), std::string::npos);
  }
}

TEST(StartupHotkey, RegistersTheStoredTextOrTheFallbackAndTellsAFailure) {
  struct Case {
    const char* stored;
    std::optional<std::string> fail;
    bool no_service;
    bool main_visible;
    // calls lists the hotkey service's calls in order; a stored text that names no combination,
    // and an empty one, are registered as ctrl+alt+r without any log line.
    std::vector<std::string> calls;
    const char* reason;  // nullptr: registered, nothing logged or told
  } cases[] = {
      {"ctrl+space", std::nullopt, false, true, {"register ctrl+space"}, nullptr},
      {"super+f9", std::nullopt, false, true, {"register super+f9"}, nullptr},
      {"ctrl+nonsense", std::nullopt, false, true, {"register ctrl+alt+r"}, nullptr},
      {"", std::nullopt, false, true, {"register ctrl+alt+r"}, nullptr},
      {"ctrl+space", "belegt", false, true, {"register ctrl+space"}, "belegt"},
      {"ctrl+nonsense", "belegt", false, false, {"register ctrl+alt+r"}, "belegt"},
      // no service: its own creation error is the reason
      {"ctrl+space", std::nullopt, true, true, {}, "X-Display \":7\" kann nicht geöffnet werden"},
      {"ctrl+space", std::nullopt, true, false, {}, "X-Display \":7\" kann nicht geöffnet werden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + (c.main_visible ? ", main window shown" : ", main window closed"));
    // Capturing from debug up makes the success cases prove that nothing at all is logged, not
    // just that no warning is.
    test::LogCapture logs("debug");
    AppSettings s;
    s.hotkey = c.stored;
    test::FakeApp app(s);
    if (!c.main_visible) app.hide_window("main");
    // A set fail_register makes the registration be refused with that reason; nullopt lets it
    // succeed.
    app.fake_hotkeys.fail_register = c.fail;
    if (c.no_service) {
      // Without a service nothing can be registered, so calls stays empty and the service's
      // creation error is the reason that gets logged and sent.
      app.hotkey_service = nullptr;
      app.hotkey_service_failure = "X-Display \":7\" kann nicht geöffnet werden";
    }
    register_startup_hotkey(app);
    EXPECT_EQ(app.fake_hotkeys.calls(), c.calls);
    if (!c.reason) {
      // The streamed lines()[0] is only evaluated when the expectation fails, that is when some
      // line exists.
      EXPECT_TRUE(logs.lines().empty()) << logs.lines()[0];
      EXPECT_TRUE(app.events().empty());
      EXPECT_TRUE(app.notifications().empty());
      continue;
    }
    // A failure gives exactly one warning, one hotkey-failed event to the main page with the
    // reason as a JSON string, and a desktop notification only while the main window is closed.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], std::string("warning voxtrell_lib Globaler Hotkey konnte nicht registriert werden: ") + c.reason);
    const auto told = app.events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "main");
    EXPECT_EQ(told[0].name, "hotkey-failed");
    EXPECT_EQ(told[0].payload, json::quote(c.reason));
    EXPECT_EQ(app.notifications(),
              c.main_visible ? std::vector<std::string>{}
                             : std::vector<std::string>{std::string("Globaler Hotkey konnte nicht registriert werden: ") + c.reason});
  }
}

// FakeApp's default settings register ctrl+space. Each press sends toggle-recording with target *
// and a null payload while the release sends nothing, so two presses give two events.
TEST(GlobalShortcut, APressTogglesTheRecordingAndAReleaseDoesNothing) {
  test::FakeApp app;
  register_startup_hotkey(app);
  ASSERT_TRUE(app.fake_hotkeys.fire("ctrl+space", HotkeyEvent::Pressed));
  ASSERT_TRUE(app.fake_hotkeys.fire("ctrl+space", HotkeyEvent::Released));
  ASSERT_TRUE(app.fake_hotkeys.fire("ctrl+space", HotkeyEvent::Pressed));
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 2u);
  for (const auto& e : ev) {
    EXPECT_EQ(e.target, "*");
    EXPECT_EQ(e.name, "toggle-recording");
    EXPECT_EQ(e.payload, "null");
  }
}

// A hotkey the desktop takes away later (a keyboard layout switch moved its key to one another
// program holds) is told as one that failed at start; also when the start itself had failed and
// a save registered it.
TEST(LostHotkey, IsToldAsAtStart) {
  // start_fails makes the start's registration be refused; a saved ctrl+shift+s then registers the
  // hotkey that is later lost.
  struct Case {
    bool start_fails;
    bool main_visible;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start_fails ? "start failed" : "start registered") +
                 (c.main_visible ? ", main window shown" : ", main window closed"));
    test::TempDataHome home;
    test::FakeApp app;
    if (c.start_fails) app.fake_hotkeys.fail_register = "belegt";
    register_startup_hotkey(app);
    if (c.start_fails) {
      // Cleared before the save so that the save's registration succeeds.
      app.fake_hotkeys.fail_register.reset();
      AppSettings next;
      next.hotkey = "ctrl+shift+s";
      const Dispatcher commands(build_command_table());
      ASSERT_TRUE(commands.call(app, "save_settings", "{\"newSettings\":" + settings_to_json(next) + "}").ok);
    }
    // Either way exactly one hotkey is registered when it is taken away: the start's ctrl+space or
    // the saved ctrl+shift+s.
    ASSERT_EQ(app.fake_hotkeys.registered().size(), 1u);
    const std::string in_use = app.fake_hotkeys.registered()[0];
    if (!c.main_visible) app.hide_window("main");
    // The capture begins after the start, and the earlier counts are kept, because a failed start
    // has already logged and sent one hotkey-failed of its own.
    test::LogCapture logs("info");
    const auto before = app.events_named("hotkey-failed").size();
    const auto notified = app.notifications().size();
    const std::string why = "Tastenkombination " + in_use + " wird bereits von einem anderen Programm verwendet";
    // lose reports the registered text as taken with this reason; the handling must match a
    // failure at start word for word.
    ASSERT_TRUE(app.fake_hotkeys.lose(in_use, why));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"warning voxtrell_lib Globaler Hotkey konnte nicht registriert werden: " + why});
    const auto told = app.events_named("hotkey-failed");
    ASSERT_EQ(told.size(), before + 1);
    EXPECT_EQ(told.back().target, "main");
    EXPECT_EQ(told.back().payload, json::quote(why));
    const auto notes = app.notifications();
    ASSERT_EQ(notes.size(), notified + (c.main_visible ? 0 : 1));
    if (!c.main_visible) EXPECT_EQ(notes.back(), "Globaler Hotkey konnte nicht registriert werden: " + why);
  }
}

// Saves go through the dispatcher's save_settings command with the record wrapped as newSettings;
// the TempDataHome keeps the settings file in a folder of the test's own.
class SaveSettingsHotkey : public ::testing::Test {
 protected:
  Reply save(test::FakeApp& app, const AppSettings& s) {
    return dispatcher.call(app, "save_settings", "{\"newSettings\":" + settings_to_json(s) + "}");
  }
  test::TempDataHome home;
  Dispatcher dispatcher{build_command_table()};
};

TEST_F(SaveSettingsHotkey, AChangedTextMovesTheRegistration) {
  test::LogCapture logs("info");
  test::FakeApp app;
  register_startup_hotkey(app);
  AppSettings next;
  next.hotkey = "ctrl+shift+s";
  next.model = "small";
  auto r = save(app, next);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "null");
  // the new one first, so a refusal would leave the old one working
  EXPECT_EQ(app.fake_hotkeys.calls(),
            (std::vector<std::string>{"register ctrl+space", "register ctrl+shift+s", "unregister ctrl+space"}));
  // After the move only the new text is registered, and get_settings returns the saved record.
  EXPECT_EQ(app.fake_hotkeys.registered(), std::vector<std::string>{"ctrl+shift+s"});
  EXPECT_EQ(logs.count("info voxtrell_lib Hotkey geändert auf: ctrl+shift+s"), 1u);
  EXPECT_EQ(dispatcher.call(app, "get_settings").value, settings_to_json(next));

  // the new handler toggles like the old one
  ASSERT_TRUE(app.fake_hotkeys.fire("ctrl+shift+s", HotkeyEvent::Pressed));
  EXPECT_EQ(app.events_named("toggle-recording").size(), 1u);

  // the same text again: nothing moves, nothing is logged
  next.model = "base";
  // Only the model differs, so the hotkey service sees no call and no change is logged; the count
  // of 3 is the start's one call and the first save's two.
  ASSERT_TRUE(save(app, next).ok);
  EXPECT_EQ(app.fake_hotkeys.calls().size(), 3u);
  EXPECT_EQ(logs.count("Hotkey geändert"), 1u);
}

// A hotkey that cannot be registered is refused with its reason; the old one stays registered
// and in the record, and the file is not written.
TEST_F(SaveSettingsHotkey, ANewHotkeyIsRegisteredFirstAndARefusedOneChangesNothing) {
  // calls_after_start holds only the calls the save makes, registered is what stays registered
  // afterwards, and the kept text is checked both in get_settings and in the file.
  struct Case {
    const char* old_text;
    const char* new_text;
    std::optional<std::string> fail;
    std::vector<std::string> calls_after_start;
    std::vector<std::string> registered;
    std::optional<std::string> error;  // none: saved
  } cases[] = {
      // the fallback taken at start goes, although the old text names no combination
      {"ctrl+nonsense", "ctrl+space", std::nullopt, {"register ctrl+space", "unregister ctrl+alt+r"}, {"ctrl+space"},
       std::nullopt},
      // the fallback's own text: registered already
      {"ctrl+nonsense", "ctrl+alt+r", std::nullopt, {}, {"ctrl+alt+r"}, std::nullopt},
      // a refusal keeps the fallback, the hotkey that works
      {"ctrl+nonsense", "alt+f2", "belegt", {"register alt+f2"}, {"ctrl+alt+r"},
       "Hotkey 'alt+f2' konnte nicht registriert werden: belegt"},
      // another spelling of the same keys
      {"ctrl+space", "Ctrl+Space", std::nullopt, {}, {"ctrl+space"}, std::nullopt},
      {"ctrl+space", "ctrl+", std::nullopt, {}, {"ctrl+space"},
       "Hotkey 'ctrl+' konnte nicht registriert werden: Ungültiger Hotkey \"ctrl+\": keine Taste"},
      {"ctrl+space", "alt+f2", "Tastenkombination alt+f2 wird bereits von einem anderen Programm verwendet",
       {"register alt+f2"}, {"ctrl+space"},
       "Hotkey 'alt+f2' konnte nicht registriert werden: Tastenkombination alt+f2 wird bereits von einem anderen Programm "
       "verwendet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.old_text) + " -> " + c.new_text);
    test::LogCapture logs("info");
    AppSettings s;
    s.hotkey = c.old_text;
    // Writing the old record first gives load_settings a file that must still show it after a
    // refused save.
    ASSERT_TRUE(save_settings_file(s));
    test::FakeApp app(s);
    register_startup_hotkey(app);
    const auto at_start = app.fake_hotkeys.calls().size();
    // Set only after the start, so the start itself registers and only the save can be refused.
    app.fake_hotkeys.fail_register = c.fail;
    AppSettings next;
    next.hotkey = c.new_text;
    next.model = "small";
    auto r = save(app, next);
    // Any error text means the save was refused: r.ok must be false and r.value must be exactly
    // that text.
    EXPECT_EQ(r.ok, !c.error) << r.value;
    if (c.error) EXPECT_EQ(r.value, *c.error);
    auto calls = app.fake_hotkeys.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + at_start, calls.end()), c.calls_after_start);
    EXPECT_EQ(app.fake_hotkeys.registered(), c.registered);
    // After a refusal the old record s must remain both in memory and on disk; after success it is
    // next.
    const AppSettings& kept = c.error ? s : next;
    EXPECT_EQ(dispatcher.call(app, "get_settings").value, settings_to_json(kept));
    EXPECT_EQ(load_settings()->hotkey, kept.hotkey);
    // The log names the text as typed: Ctrl+Space is logged and stored as written although it
    // moves no registration, since it parses to the combination already held.
    EXPECT_EQ(logs.count(std::string("info voxtrell_lib Hotkey geändert auf: ") + c.new_text), c.error ? 0u : 1u);
  }
}

TEST_F(SaveSettingsHotkey, AFailedWriteKeepsTheRecordAndTheRegistration) {
  test::LogCapture logs("info");
  test::FakeApp app;
  register_startup_hotkey(app);
  // the data folder's name taken by a file: the write fails, even for root
  test::write_file(home.base() / "voxtrell", "not a folder");
  AppSettings next;
  next.hotkey = "ctrl+shift+s";
  next.model = "small";
  auto r = save(app, next);
  ASSERT_FALSE(r.ok);
  EXPECT_FALSE(r.value.empty());
  // The new hotkey is registered before the write, and the failed write unregisters it again, so
  // the service ends where it started.
  EXPECT_EQ(app.fake_hotkeys.calls(),
            (std::vector<std::string>{"register ctrl+space", "register ctrl+shift+s", "unregister ctrl+shift+s"}));
  EXPECT_EQ(app.fake_hotkeys.registered(), std::vector<std::string>{"ctrl+space"});
  EXPECT_EQ(logs.count("Hotkey geändert"), 0u);
  // the record in use is the one the file and the registration hold, so saving the new one
  // again moves the hotkey
  EXPECT_EQ(dispatcher.call(app, "get_settings").value, settings_to_json(AppSettings{}));
  // Removing the blocking file lets the same save succeed, and since the record still holds
  // ctrl+space the hotkey moves as on a first save.
  std::filesystem::remove(home.base() / "voxtrell");
  ASSERT_TRUE(save(app, next).ok);
  EXPECT_EQ(app.fake_hotkeys.registered(), std::vector<std::string>{"ctrl+shift+s"});
  EXPECT_EQ(logs.count("Hotkey geändert auf: ctrl+shift+s"), 1u);
  EXPECT_EQ(dispatcher.call(app, "get_settings").value, settings_to_json(next));
}

TEST_F(SaveSettingsHotkey, WithoutAHotkeyServiceANewHotkeyIsRefused) {
  test::FakeApp app;
  app.hotkey_service = nullptr;
  AppSettings next;
  next.hotkey = "ctrl+shift+s";
  auto r = save(app, next);
  ASSERT_FALSE(r.ok);
  // With no service a new hotkey text fails its registration with this reason, and nothing is
  // written: the settings file does not exist afterwards.
  EXPECT_EQ(r.value, "Hotkey 'ctrl+shift+s' konnte nicht registriert werden: kein globaler Hotkey-Dienst verfügbar");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
  // the other settings are saved as usual
  next.hotkey = AppSettings{}.hotkey;
  next.model = "small";
  ASSERT_TRUE(save(app, next).ok);
  EXPECT_EQ(load_settings()->model, "small");
}
