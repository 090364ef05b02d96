// Hotkey texts, the start-up registration, the press handler and the re-registration on a save,
// against a recording hotkey service.
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "hotkey/hotkey.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

using namespace voxtrell;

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
  for (const auto& c : cases) {
    auto r = parse_hotkey(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(r->key, c.key) << c.text;
  }
  // the canonical text puts the modifiers in the settings form's order
  EXPECT_EQ(parse_hotkey("shift+alt+ctrl+super+arrowup")->text(), "super+ctrl+alt+shift+up");
  EXPECT_EQ(parse_hotkey("ctrl++")->text(), "ctrl++");
}

TEST(HotkeyParse, RefusesTextsThatNameNoCombination) {
  for (const char* text : {"", "ctrl", "ctrl+", "+ctrl", "ctrl+shift", "ctrl++a", "ctrl+ctrl+a", "hyper+a", "ctrl+f25",
                           "ctrl+f0", "ctrl+f01", "ctrl+foo", "ctrl+a+b", "a b", "++", "ctrl+\t", "ctrl+\xC3", "ctrl++shift"}) {
    auto r = parse_hotkey(text);
    EXPECT_FALSE(r) << "'" << text << "' parsed as " << (r ? r->text() : "");
    if (!r) EXPECT_NE(r.error().find("Ungültiger Hotkey"), std::string::npos);
  }
}

TEST(StartupHotkey, RegistersTheStoredTextOrTheFallbackAndOnlyWarnsOnFailure) {
  struct Case {
    const char* stored;
    std::optional<std::string> fail;
    bool no_service;
    std::vector<std::string> calls;
    const char* warning;  // nullptr: no line at all
  } cases[] = {
      {"ctrl+space", std::nullopt, false, {"register ctrl+space"}, nullptr},
      {"super+f9", std::nullopt, false, {"register super+f9"}, nullptr},
      {"ctrl+nonsense", std::nullopt, false, {"register ctrl+alt+r"}, nullptr},
      {"", std::nullopt, false, {"register ctrl+alt+r"}, nullptr},
      {"ctrl+space", "belegt", false, {"register ctrl+space"},
       "warning voxtrell_lib Globaler Hotkey konnte nicht registriert werden: belegt"},
      // no service: its own creation error is the reason
      {"ctrl+space", std::nullopt, true, {},
       "warning voxtrell_lib Globaler Hotkey konnte nicht registriert werden: X-Display \":7\" kann nicht geöffnet werden"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs("debug");
    AppSettings s;
    s.hotkey = c.stored;
    test::FakeApp app(s);
    app.fake_hotkeys.fail_register = c.fail;
    if (c.no_service) {
      app.hotkey_service = nullptr;
      app.hotkey_service_failure = "X-Display \":7\" kann nicht geöffnet werden";
    }
    register_startup_hotkey(app);
    EXPECT_EQ(app.fake_hotkeys.calls(), c.calls) << c.stored;
    if (c.warning) {
      ASSERT_EQ(logs.lines().size(), 1u) << c.stored;
      EXPECT_EQ(logs.lines()[0], c.warning);
    } else {
      EXPECT_TRUE(logs.lines().empty()) << c.stored << ": " << logs.lines()[0];
    }
    EXPECT_TRUE(app.events().empty());
  }
}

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
  EXPECT_EQ(app.fake_hotkeys.calls(),
            (std::vector<std::string>{"register ctrl+space", "unregister ctrl+space", "register ctrl+shift+s"}));
  EXPECT_EQ(app.fake_hotkeys.registered(), std::vector<std::string>{"ctrl+shift+s"});
  EXPECT_EQ(logs.count("info voxtrell_lib Hotkey geändert auf: ctrl+shift+s"), 1u);
  EXPECT_EQ(dispatcher.call(app, "get_settings").value, settings_to_json(next));

  // the new handler toggles like the old one
  ASSERT_TRUE(app.fake_hotkeys.fire("ctrl+shift+s", HotkeyEvent::Pressed));
  EXPECT_EQ(app.events_named("toggle-recording").size(), 1u);

  // the same text again: nothing moves, nothing is logged
  next.model = "base";
  ASSERT_TRUE(save(app, next).ok);
  EXPECT_EQ(app.fake_hotkeys.calls().size(), 3u);
  EXPECT_EQ(logs.count("Hotkey geändert"), 1u);
}

TEST_F(SaveSettingsHotkey, TheRegistrationFollowsTheTextsNotWhatWasRegistered) {
  struct Case {
    const char* old_text;
    const char* new_text;
    std::optional<std::string> fail;
    std::vector<std::string> calls_after_start;
    std::vector<std::string> registered;
    bool logged;
  } cases[] = {
      // the fallback stays beside the new combination
      {"ctrl+nonsense", "ctrl+space", std::nullopt, {"register ctrl+space"}, {"ctrl+alt+r", "ctrl+space"}, true},
      // an unparsable new text leaves nothing registered and logs nothing
      {"ctrl+space", "ctrl+nonsense", std::nullopt, {"unregister ctrl+space"}, {}, false},
      // a failed registration is ignored and still logged as changed
      {"ctrl+space", "alt+f2", "belegt", {"unregister ctrl+space", "register alt+f2"}, {}, true},
  };
  for (const auto& c : cases) {
    test::LogCapture logs("info");
    AppSettings s;
    s.hotkey = c.old_text;
    test::FakeApp app(s);
    register_startup_hotkey(app);
    const auto at_start = app.fake_hotkeys.calls().size();
    app.fake_hotkeys.fail_register = c.fail;
    AppSettings next;
    next.hotkey = c.new_text;
    auto r = save(app, next);
    ASSERT_TRUE(r.ok) << r.value;
    auto calls = app.fake_hotkeys.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + at_start, calls.end()), c.calls_after_start) << c.new_text;
    EXPECT_EQ(app.fake_hotkeys.registered(), c.registered) << c.new_text;
    EXPECT_EQ(logs.count(std::string("info voxtrell_lib Hotkey geändert auf: ") + c.new_text), c.logged ? 1u : 0u);
    EXPECT_EQ(logs.count("warning "), 0u);
  }
}

TEST_F(SaveSettingsHotkey, AFailedWriteRepliesTheErrorAndLeavesTheRegistration) {
  test::LogCapture logs("info");
  test::FakeApp app;
  register_startup_hotkey(app);
  // the data folder's name taken by a file: the write fails, even for root
  test::write_file(home.base() / "voxtrell", "not a folder");
  AppSettings next;
  next.hotkey = "ctrl+shift+s";
  auto r = save(app, next);
  ASSERT_FALSE(r.ok);
  EXPECT_FALSE(r.value.empty());
  EXPECT_EQ(app.fake_hotkeys.calls(), std::vector<std::string>{"register ctrl+space"});
  EXPECT_EQ(logs.count("Hotkey geändert"), 0u);
  // the new record is in use all the same, so saving it again finds no change
  EXPECT_EQ(dispatcher.call(app, "get_settings").value, settings_to_json(next));
  std::filesystem::remove(home.base() / "voxtrell");
  ASSERT_TRUE(save(app, next).ok);
  EXPECT_EQ(app.fake_hotkeys.calls(), std::vector<std::string>{"register ctrl+space"});
}

TEST_F(SaveSettingsHotkey, NoHotkeyServiceStillSavesAndLogsTheChange) {
  test::LogCapture logs("info");
  test::FakeApp app;
  app.hotkey_service = nullptr;
  AppSettings next;
  next.hotkey = "ctrl+shift+s";
  ASSERT_TRUE(save(app, next).ok);
  EXPECT_EQ(logs.count("Hotkey geändert auf: ctrl+shift+s"), 1u);
  EXPECT_EQ(load_settings()->hotkey, "ctrl+shift+s");
}

TEST(X11HotkeyService, AnUnreachableDisplayIsAnError) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":9999", 1);
  auto service = create_hotkey_service();
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().find(":9999"), std::string::npos) << service.error();
}
