// The X11 hotkey service against the test desktop's X server, keys typed with xdotool.
// A second registered combination, the sentinel, is pressed after each sequence: X delivers a
// client's events in order, so once the sentinel's release is seen nothing else is on its way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "commands/commands.hpp"
#include "hotkey/hotkey.hpp"
#include "settings/settings.hpp"
#include "common/process.hpp"
#include "main_loop.hpp"
#include "display.hpp"
#include "test_support.hpp"

using namespace voxtrell;
using namespace std::chrono_literals;

namespace {

// (Ctrl+Alt+F-keys would switch virtual terminals on the server)
constexpr const char* kSentinel = "ctrl+shift+f11";

struct Seen {
  std::string text;
  HotkeyEvent event;
};

class X11Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXTRELL_REQUIRE_DISPLAY();
    auto svc = create_hotkey_service();
    ASSERT_TRUE(svc) << svc.error();
    service = std::move(*svc);
    ASSERT_TRUE(service->register_hotkey(*parse_hotkey(kSentinel), recorder())) ;
  }

  HotkeyHandler recorder() {
    return [this](const HotkeyCombination& c, HotkeyEvent e) { seen.push_back({c.text(), e}); };
  }

  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = process::run(args);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  // types the sentinel and handles every event up to its release
  void settle() {
    const auto before = count(kSentinel, HotkeyEvent::Released);
    xdotool({"key", "ctrl+shift+F11"});
    ASSERT_TRUE(test::pump_until([&] { return count(kSentinel, HotkeyEvent::Released) > before; }))
        << "the sentinel never arrived";
  }

  std::size_t count(const std::string& text, HotkeyEvent e) const {
    std::size_t n = 0;
    for (const auto& s : seen)
      if (s.text == text && s.event == e) ++n;
    return n;
  }

  std::unique_ptr<HotkeyService> service;
  std::vector<Seen> seen;
};

}  // namespace

TEST_F(X11Hotkeys, OnePressAndOneReleasePerTypedCombination) {
  struct Case {
    const char* registered;
    std::vector<std::string> typed;  // xdotool arguments
    std::size_t presses;
  } cases[] = {
      {"ctrl+alt+r", {"key", "ctrl+alt+r"}, 1},
      {"ctrl+alt+r", {"key", "Num_Lock", "ctrl+alt+r", "Num_Lock"}, 1},
      {"ctrl+alt+r", {"key", "Caps_Lock", "ctrl+alt+r", "Caps_Lock"}, 1},
      {"ctrl+alt+r", {"key", "ctrl+shift+r", "alt+r", "r"}, 0},
      {"ctrl+space", {"key", "ctrl+space", "ctrl+space"}, 2},
      {"ctrl+shift+s", {"key", "ctrl+shift+s"}, 1},
      {"super+f9", {"key", "super+F9"}, 1},
      {"alt+up", {"key", "alt+Up"}, 1},
      {"pause", {"key", "Pause"}, 1},
      {"ctrl+enter", {"key", "ctrl+Return"}, 1},
      {"ctrl+7", {"key", "ctrl+7"}, 1},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto combination = parse_hotkey(c.registered);
    ASSERT_TRUE(combination);
    ASSERT_TRUE(service->register_hotkey(*combination, recorder())) << c.registered;
    xdotool(c.typed);
    settle();
    EXPECT_EQ(count(c.registered, HotkeyEvent::Pressed), c.presses) << c.registered << " " << c.typed[1];
    EXPECT_EQ(count(c.registered, HotkeyEvent::Released), c.presses) << c.registered << " " << c.typed[1];
    // each press comes before its release
    for (std::size_t i = 0; i + 1 < seen.size(); ++i)
      if (seen[i].text == c.registered) EXPECT_NE(seen[i].event, seen[i + 1].event);
    ASSERT_TRUE(service->unregister_hotkey(*combination));
  }
}

TEST_F(X11Hotkeys, AHeldCombinationIsOnePress) {
  ASSERT_TRUE(service->register_hotkey(*parse_hotkey("ctrl+space"), recorder()));
  xdotool({"keydown", "ctrl+space"});
  // held well past the auto-repeat delay, so the server repeats the key meanwhile
  std::this_thread::sleep_for(1200ms);
  xdotool({"keyup", "space", "ctrl"});
  settle();
  EXPECT_EQ(count("ctrl+space", HotkeyEvent::Pressed), 1u);
  EXPECT_EQ(count("ctrl+space", HotkeyEvent::Released), 1u);
}

TEST_F(X11Hotkeys, AReleaseTogglesNothingAndAPressDoes) {
  test::FakeApp app;
  app.hotkey_service = service.get();
  register_startup_hotkey(app);  // ctrl+space, the default
  EXPECT_TRUE(service->is_registered(*parse_hotkey("ctrl+space")));
  xdotool({"keydown", "ctrl+space"});
  ASSERT_TRUE(test::pump_until([&] { return app.events().size() == 1u; }));
  xdotool({"keyup", "space", "ctrl"});
  settle();
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "*");
  EXPECT_EQ(ev[0].name, "toggle-recording");
  EXPECT_EQ(ev[0].payload, "null");
  ASSERT_TRUE(service->unregister_hotkey(*parse_hotkey("ctrl+space")));
}

TEST_F(X11Hotkeys, NothingArrivesAfterUnregisteringAndTheGrabIsFreed) {
  auto combination = *parse_hotkey("ctrl+alt+r");
  ASSERT_TRUE(service->register_hotkey(combination, recorder()));
  EXPECT_FALSE(service->register_hotkey(combination, recorder())) << "registered twice";
  ASSERT_TRUE(service->unregister_hotkey(combination));
  EXPECT_FALSE(service->is_registered(combination));
  EXPECT_FALSE(service->unregister_hotkey(combination));
  xdotool({"key", "ctrl+alt+r"});
  settle();
  EXPECT_EQ(count("ctrl+alt+r", HotkeyEvent::Pressed), 0u);
  // another client can take it now
  auto other = create_hotkey_service();
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->register_hotkey(combination, [](auto&, auto) {}));
}

TEST_F(X11Hotkeys, AGrabHeldByAnotherClientFailsWithTheWarning) {
  auto other = create_hotkey_service();
  ASSERT_TRUE(other);
  std::size_t other_presses = 0;
  ASSERT_TRUE((*other)->register_hotkey(*parse_hotkey("ctrl+alt+r"), [&](auto&, HotkeyEvent e) {
    if (e == HotkeyEvent::Pressed) ++other_presses;
  }));

  auto refused = service->register_hotkey(*parse_hotkey("ctrl+alt+r"), recorder());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("anderen Programm"), std::string::npos) << refused.error();
  EXPECT_FALSE(service->is_registered(*parse_hotkey("ctrl+alt+r")));

  // at start: an unparsable stored text falls back to ctrl+alt+r, which is taken
  test::LogCapture logs("info");
  AppSettings s;
  s.hotkey = "ctrl+";
  test::FakeApp app(s);
  app.hotkey_service = service.get();
  register_startup_hotkey(app);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0], "warning voxtrell_lib Globaler Hotkey konnte nicht registriert werden: " + refused.error());
  ASSERT_EQ(app.events_named("hotkey-failed").size(), 1u);

  // the refusal took nothing from the holder
  xdotool({"key", "ctrl+alt+r"});
  settle();
  EXPECT_TRUE(test::pump_until([&] { return other_presses == 1; }, 5s));
  EXPECT_EQ(count("ctrl+alt+r", HotkeyEvent::Pressed), 0u);
  EXPECT_TRUE(app.events_named("toggle-recording").empty());
}

// Input methods commonly hold a combination: saving it as the hotkey is refused with the reason,
// and the hotkey in use keeps its grab and keeps working.
TEST_F(X11Hotkeys, SavingAHotkeyAnotherClientHoldsIsRefusedAndTheOldOneKeepsWorking) {
  test::TempDataHome home;
  auto other = create_hotkey_service();  // a second X client
  ASSERT_TRUE(other);
  std::size_t other_presses = 0;
  ASSERT_TRUE((*other)->register_hotkey(*parse_hotkey("ctrl+alt+r"), [&](auto&, HotkeyEvent e) {
    if (e == HotkeyEvent::Pressed) ++other_presses;
  }));
  test::FakeApp app;
  app.hotkey_service = service.get();
  register_startup_hotkey(app);  // ctrl+space
  const Dispatcher commands(build_command_table());
  AppSettings next;
  next.hotkey = "ctrl+alt+r";
  auto r = commands.call(app, "save_settings", "{\"newSettings\":" + settings_to_json(next) + "}");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "Hotkey 'ctrl+alt+r' konnte nicht registriert werden: Tastenkombination ctrl+alt+r wird bereits von einem "
            "anderen Programm verwendet");
  EXPECT_TRUE(service->is_registered(*parse_hotkey("ctrl+space")));
  EXPECT_FALSE(service->is_registered(*parse_hotkey("ctrl+alt+r")));
  EXPECT_EQ(app.state().copy_settings().hotkey, "ctrl+space");

  xdotool({"key", "ctrl+space"});
  ASSERT_TRUE(test::pump_until([&] { return app.events_named("toggle-recording").size() == 1u; }))
      << "the old hotkey stopped working";
  xdotool({"key", "ctrl+alt+r"});
  settle();
  EXPECT_TRUE(test::pump_until([&] { return other_presses == 1; }, 5s));
  EXPECT_EQ(app.events_named("toggle-recording").size(), 1u);
  ASSERT_TRUE(service->unregister_hotkey(*parse_hotkey("ctrl+space")));
}

TEST_F(X11Hotkeys, AKeyTheKeyboardLacksIsAnError) {
  auto r = service->register_hotkey(*parse_hotkey("ctrl+ß"), recorder());
  // the test keyboard is a US layout
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("keine Taste"), std::string::npos) << r.error();
}
