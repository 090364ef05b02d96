// The X11 hotkey service across keyboard layout switches (setxkbmap), on an X server of each
// test's own: a layout switch there cannot move the keys of tests that share the test desktop.
// Keys are pressed by their key code, so a test says which physical key it presses whatever the
// layout makes of it. As in the other hotkey tests, a sentinel combination is pressed after each
// sequence: once its release is seen, everything before it has been handled.
#include <gtest/gtest.h>
#include <X11/X.h>

#include <algorithm>
#include <optional>

#include "common/json.hpp"
#include "common/process.hpp"
#include "hotkey/hotkey.hpp"
#include "main_loop.hpp"
#include "private_display.hpp"
#include "test_support.hpp"
#include "x_keys.hpp"

using namespace voxtrell;

namespace {

constexpr const char* kSentinel = "ctrl+shift+f11";
constexpr unsigned kCtrlAlt = ControlMask | Mod1Mask;

class KeyboardLayoutChange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    display.emplace("DISPLAY", server.name());
    ASSERT_NO_FATAL_FAILURE(layout("us"));
    // the physical keys, named by what they give on the us layout
    z_key = test::key_code("z");
    y_key = test::key_code("y");
    ctrl = test::key_code("Control_L");
    alt = test::key_code("Alt_L");
    shift = test::key_code("Shift_L");
    f11 = test::key_code("F11");
    ASSERT_TRUE(z_key && y_key && ctrl && alt && shift && f11) << "the us layout lacks a key of the tests";
    auto svc = create_hotkey_service();
    ASSERT_TRUE(svc) << svc.error();
    service = std::move(*svc);
    ASSERT_TRUE(service->register_hotkey(*parse_hotkey(kSentinel), recorder()));
  }

  // The switch's mapping notices reach the service before any key pressed after it.
  static void layout(const char* name) {
    auto r = process::run({"setxkbmap", "-layout", name});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->exit_code, 0) << "setxkbmap " << name << ": " << r->err;
  }

  HotkeyHandler recorder() {
    return [this](const HotkeyCombination& c, HotkeyEvent e) {
      if (e == HotkeyEvent::Pressed) pressed.push_back(c.text());
      else if (c.text() == kSentinel) ++sentinel_releases;
    };
  }

  void press_with_ctrl_alt(unsigned code) { ASSERT_TRUE(test::press_key_code(code, {ctrl, alt})); }

  void settle() {
    const int before = sentinel_releases;
    ASSERT_TRUE(test::press_key_code(f11, {ctrl, shift}));
    ASSERT_TRUE(test::pump_until([&] { return sentinel_releases > before; })) << "the sentinel never arrived";
  }

  std::size_t presses_of(const std::string& text) const { return std::count(pressed.begin(), pressed.end(), text); }

  test::PrivateDisplay server;
  std::optional<test::ScopedEnv> display;
  unsigned z_key = 0, y_key = 0, ctrl = 0, alt = 0, shift = 0, f11 = 0;
  std::unique_ptr<HotkeyService> service;
  std::vector<std::string> pressed;
  int sentinel_releases = 0;
};

}  // namespace

// Z and Y trade places on the de layout: the hotkey goes along with the letter, and the key it
// left is free for other programs.
TEST_F(KeyboardLayoutChange, TheHotkeyStaysOnTheKeyThatGivesItsKeyName) {
  test::LogCapture logs("info");
  AppSettings s;
  s.hotkey = "ctrl+alt+z";
  test::FakeApp app(s);
  app.hotkey_service = service.get();
  register_startup_hotkey(app);
  ASSERT_TRUE(service->is_registered(*parse_hotkey("ctrl+alt+z")));

  struct Step {
    const char* layout;
    unsigned toggling;  // the key that gives z now
    unsigned other;
  } steps[] = {{"de", y_key, z_key}, {"us", z_key, y_key}, {"de", y_key, z_key}};
  std::size_t toggles = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string("layout ") + step.layout);
    ASSERT_NO_FATAL_FAILURE(layout(step.layout));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(test::key_code("z"), step.toggling) << "the layout did not put z there";
    // the key the hotkey left first: a toggle from it would arrive before the other one's
    ASSERT_NO_FATAL_FAILURE(press_with_ctrl_alt(step.other));
    ASSERT_NO_FATAL_FAILURE(press_with_ctrl_alt(step.toggling));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(app.events_named("toggle-recording").size(), ++toggles);
    EXPECT_TRUE(test::key_grabbed_elsewhere(step.toggling, kCtrlAlt)) << "the key of z is not grabbed";
    EXPECT_FALSE(test::key_grabbed_elsewhere(step.other, kCtrlAlt)) << "the old key is still grabbed";
    toggles = app.events_named("toggle-recording").size();
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.lines()[0];
  EXPECT_TRUE(app.events_named("hotkey-failed").empty());
}

// Two combinations whose keys swap: each ends on its own letter's key, none loses its grab to
// the other's move.
TEST_F(KeyboardLayoutChange, CombinationsThatSwapKeysBothFollow) {
  for (const char* text : {"ctrl+alt+z", "ctrl+alt+y"})
    ASSERT_TRUE(service->register_hotkey(*parse_hotkey(text), recorder()));
  ASSERT_NO_FATAL_FAILURE(layout("de"));
  ASSERT_NO_FATAL_FAILURE(settle());
  pressed.clear();
  ASSERT_NO_FATAL_FAILURE(press_with_ctrl_alt(y_key));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(press_with_ctrl_alt(z_key));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(pressed, (std::vector<std::string>{"ctrl+alt+z", kSentinel, "ctrl+alt+y", kSentinel}));
}

// A hotkey whose new key cannot be had is told as one that failed at start, once; its old key is
// let go all the same, and it comes back by itself with a layout that has its key free again.
TEST_F(KeyboardLayoutChange, AHotkeyLostToTheSwitchIsToldOnceAndComesBackWithTheLayout) {
  struct Case {
    const char* what;
    const char* start_layout;
    const char* hotkey;
    const char* keysym;       // the hotkey's key, as X names it
    const char* held_keysym;  // another program grabs this key of the start layout with Ctrl+Alt
    const char* new_layout;
    std::string reason;
    bool main_visible;
  } cases[] = {
      {"its new key is held by another program", "us", "ctrl+alt+z", "z", "y", "de",
       "Tastenkombination ctrl+alt+z wird bereits von einem anderen Programm verwendet", true},
      {"the new layout lacks its key", "de", "ctrl+alt+ö", "odiaeresis", nullptr, "us",
       "keine Taste für \"ö\" auf dieser Tastatur", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(layout(c.start_layout));
    ASSERT_NO_FATAL_FAILURE(settle());
    const unsigned old_key = test::key_code(c.keysym);
    ASSERT_NE(old_key, 0u);
    std::optional<test::HeldKeyGrab> held;
    if (c.held_keysym) {
      held.emplace(c.held_keysym, kCtrlAlt);
      ASSERT_TRUE(held->held());
    }
    test::LogCapture logs("info");
    AppSettings s;
    s.hotkey = c.hotkey;
    test::FakeApp app(s);
    app.hotkey_service = service.get();
    if (!c.main_visible) app.hide_window("main");
    register_startup_hotkey(app);
    ASSERT_TRUE(logs.lines().empty()) << logs.lines()[0];

    ASSERT_NO_FATAL_FAILURE(layout(c.new_layout));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "warning voxtrell_lib Globaler Hotkey konnte nicht registriert werden: " + c.reason);
    const auto told = app.events_named("hotkey-failed");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "main");
    EXPECT_EQ(told[0].payload, json::quote(c.reason));
    const std::string notice = "Globaler Hotkey konnte nicht registriert werden: " + c.reason;
    EXPECT_EQ(app.notifications(), c.main_visible ? std::vector<std::string>{} : std::vector<std::string>{notice});
    EXPECT_FALSE(test::key_grabbed_elsewhere(old_key, kCtrlAlt)) << "the old key is still grabbed";

    ASSERT_NO_FATAL_FAILURE(layout(c.start_layout));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(press_with_ctrl_alt(old_key));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(app.events_named("toggle-recording").size(), 1u) << "the hotkey did not come back";
    EXPECT_EQ(logs.lines().size(), 1u) << "told again: " << logs.lines().back();
    ASSERT_TRUE(service->unregister_hotkey(*parse_hotkey(c.hotkey)));
  }
}
