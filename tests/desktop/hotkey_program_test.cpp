// The real program's global hotkey, pressed on the test desktop's keyboard with XTest (xdotool):
// one "toggle-recording" in the page per press however long it is held, none on release, a
// hotkey saved from the page moves the X key grab (also away from the fallback taken at start),
// and a start after the program was killed takes the hotkey again.
#include <gtest/gtest.h>
#include <X11/X.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "display.hpp"
#include "real_program.hpp"

namespace voxtrell {
namespace {

using test::RealProgram;
using test::run_trimmed;
using namespace std::chrono_literals;

constexpr unsigned kCtrlShift = ControlMask | ShiftMask;

// Keys held down until released or until the object goes, so a failed check leaves no key
// pressed for the next test.
class HeldKeys {
 public:
  explicit HeldKeys(std::string keys) : keys_(std::move(keys)) { run_trimmed({"xdotool", "keydown", keys_}); }
  ~HeldKeys() { release(); }
  void release() {
    if (!held_) return;
    held_ = false;
    run_trimmed({"xdotool", "keyup", keys_});
  }

 private:
  std::string keys_;
  bool held_ = true;
};

class ProgramHotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXTRELL_REQUIRE_DISPLAY();
    // Ctrl+Alt+F-keys would switch the X server's virtual terminal
    RealProgram::Options o;
    o.settings_json = R"({"hotkey": "ctrl+shift+f9"})";
    auto st = program.start(o);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(program.wait_log("Voxtrell gestartet. Hotkey: ctrl+shift+f9")) << program.log();
    ASSERT_TRUE(program.record_events("main", "toggle-recording"));
  }
  std::size_t toggles() { return program.events("main", "toggle-recording").size(); }
  RealProgram program;
};

}  // namespace

TEST_F(ProgramHotkey, APressHeldPastAutoRepeatTogglesOnceAndItsReleaseNothing) {
  EXPECT_TRUE(test::key_grabbed_elsewhere("F9", kCtrlShift)) << "the program holds no grab on Ctrl+Shift+F9";
  for (std::size_t press = 1; press <= 2; ++press) {
    SCOPED_TRACE("press " + std::to_string(press));
    HeldKeys keys("ctrl+shift+F9");
    ASSERT_TRUE(program.wait_events("main", "toggle-recording", press)) << program.log();
    // the X server repeats a held key after 660 ms, 25 times a second; none of that counts
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(toggles(), press) << "while held";
    keys.release();
    // nothing announces that no event comes, so the release gets a second to show one
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(toggles(), press) << "after the release";
  }
  for (const auto& e : program.events("main", "toggle-recording")) EXPECT_EQ(e.payload, "null");
}

TEST_F(ProgramHotkey, ANewHotkeySavedFromThePageReplacesTheOldOne) {
  // the page changes only the hotkey of the record in use, as the settings panel does
  auto saved = program.script("main", R"JS(
    const bridge = window.__VOXTRELL__;
    bridge.invoke('get_settings')
      .then((s) => { s.hotkey = arg; return bridge.invoke('save_settings', { newSettings: s }); })
      .then((v) => done(JSON.stringify(v)), (e) => done('error: ' + e));
  )JS", "ctrl+shift+f10");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "null");
  ASSERT_TRUE(program.wait_log("[voxtrell_lib] [info] Hotkey geändert auf: ctrl+shift+f10")) << program.log();
  EXPECT_NE(test::read_file(program.data_dir() / "settings.json").find(R"("hotkey": "ctrl+shift+f10")"),
            std::string::npos);

  // the grab moved: another client may now take the old keys but not the new ones
  EXPECT_FALSE(test::key_grabbed_elsewhere("F9", kCtrlShift));
  EXPECT_TRUE(test::key_grabbed_elsewhere("F10", kCtrlShift));

  // the old keys first: the program reads its key events in order, so a toggle from them would
  // arrive before the one of the new keys
  run_trimmed({"xdotool", "key", "ctrl+shift+F9"});
  run_trimmed({"xdotool", "key", "ctrl+shift+F10"});
  ASSERT_TRUE(program.wait_events("main", "toggle-recording", 1)) << program.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(toggles(), 1u);
}

// A stored hotkey that does not parse gives Ctrl+Alt+R at start; a saved hotkey replaces it:
// the fallback's grab goes, so it toggles nothing and other programs can have it.
TEST(ProgramFallbackHotkey, ASavedHotkeyReleasesTheFallback) {
  VOXTRELL_REQUIRE_DISPLAY();
  constexpr unsigned kCtrlAlt = ControlMask | Mod1Mask;
  RealProgram program;
  RealProgram::Options o;
  o.settings_json = R"({"hotkey": "ctrl+nokey"})";
  auto st = program.start(o);
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(program.wait_log("Voxtrell gestartet. Hotkey: ctrl+nokey")) << program.log();
  ASSERT_TRUE(test::key_grabbed_elsewhere("r", kCtrlAlt)) << "the fallback is not grabbed";

  auto saved = program.script("main", R"JS(
    const bridge = window.__VOXTRELL__;
    bridge.invoke('get_settings')
      .then((s) => { s.hotkey = arg; return bridge.invoke('save_settings', { newSettings: s }); })
      .then((v) => done(JSON.stringify(v)), (e) => done('error: ' + e));
  )JS", "ctrl+shift+f9");
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(*saved, "null") << program.log();
  EXPECT_FALSE(test::key_grabbed_elsewhere("r", kCtrlAlt)) << "the fallback is still grabbed";
  EXPECT_TRUE(test::key_grabbed_elsewhere("F9", kCtrlShift));

  // the fallback first: a toggle from it would arrive before the one of the new keys
  ASSERT_TRUE(program.record_events("main", "toggle-recording"));
  run_trimmed({"xdotool", "key", "ctrl+alt+r"});
  run_trimmed({"xdotool", "key", "ctrl+shift+F9"});
  ASSERT_TRUE(program.wait_events("main", "toggle-recording", 1)) << program.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(program.events("main", "toggle-recording").size(), 1u);
}

// Another program holds the stored hotkey at start: the user is told in the page. A save of a
// combination another program holds is refused with the reason, and the hotkey in use stays
// registered, stored and working.
TEST(ProgramHotkeyHeldElsewhere, IsToldAtStartAndARefusedSaveKeepsTheWorkingHotkey) {
  VOXTRELL_REQUIRE_DISPLAY();
  RealProgram program;
  std::optional<test::HeldKeyGrab> f9(std::in_place, "F9", kCtrlShift);
  ASSERT_TRUE(f9->held());
  RealProgram::Options o;
  o.settings_json = R"({"hotkey": "ctrl+shift+f9"})";
  auto st = program.start(o);
  ASSERT_TRUE(st) << st.error();
  const std::string why = "Tastenkombination ctrl+shift+f9 wird bereits von einem anderen Programm verwendet";
  ASSERT_TRUE(program.wait_log("[voxtrell_lib] [warning] Globaler Hotkey konnte nicht registriert werden: " + why))
      << program.log();
  auto notice = program.script("main", R"JS(
    const until = Date.now() + 10000;
    const look = () => {
      const t = [...document.querySelectorAll('.toast-error')].map((e) => e.textContent.trim());
      if (t.length || Date.now() > until) done(t.join('|')); else setTimeout(look, 50);
    };
    look();
  )JS");
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_EQ(*notice, "Globaler Hotkey konnte nicht registriert werden: " + why);
  f9.reset();

  auto save = [&](const std::string& hotkey) {
    return program.script("main", R"JS(
      const bridge = window.__VOXTRELL__;
      bridge.invoke('get_settings')
        .then((s) => { s.hotkey = arg; return bridge.invoke('save_settings', { newSettings: s }); })
        .then((v) => done(JSON.stringify(v)), (e) => done('error: ' + e));
    )JS", hotkey);
  };
  auto saved = save("ctrl+shift+f10");
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(*saved, "null") << program.log();

  test::HeldKeyGrab f11("F11", kCtrlShift);
  ASSERT_TRUE(f11.held());
  auto refused = save("ctrl+shift+f11");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused,
            "error: Hotkey 'ctrl+shift+f11' konnte nicht registriert werden: Tastenkombination ctrl+shift+f11 wird "
            "bereits von einem anderen Programm verwendet");
  auto in_use = program.invoke("get_settings");
  ASSERT_TRUE(in_use.ok && in_use.value.find("hotkey")) << in_use.error;
  EXPECT_EQ(in_use.value.find("hotkey")->text, "ctrl+shift+f10");
  EXPECT_NE(test::read_file(program.data_dir() / "settings.json").find(R"("hotkey": "ctrl+shift+f10")"),
            std::string::npos);
  EXPECT_TRUE(test::key_grabbed_elsewhere("F10", kCtrlShift)) << "the working hotkey lost its grab";

  ASSERT_TRUE(program.record_events("main", "toggle-recording"));
  run_trimmed({"xdotool", "key", "ctrl+shift+F10"});
  EXPECT_TRUE(program.wait_events("main", "toggle-recording", 1)) << program.log();
}

}  // namespace voxtrell

namespace voxtrell {

// A program that dies without its own clean-up (SIGKILL, as a crash would end it) leaves its
// lock file and socket behind; the next start must work as on any start: its window, its hotkey,
// and a later start handed over to it.
TEST_F(ProgramHotkey, AStartAfterTheProgramWasKilledWorksAsAnyStart) {
  const auto instance = program.base() / "run" / "voxtrell";
  auto st = program.kill_program(SIGKILL);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(program.wait_exit(0s), std::optional<int>(128 + SIGKILL));
  EXPECT_FALSE(test::key_grabbed_elsewhere("F9", kCtrlShift)) << "the dead program's grab is still there";
  // what it left: the socket no one listens on
  ASSERT_TRUE(std::filesystem::exists(instance / "instance.sock"));
  ASSERT_TRUE(std::filesystem::exists(instance / "instance.lock"));

  RealProgram::Options o;
  st = program.start(o);  // the stored hotkey stays
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(program.wait_log("Voxtrell gestartet. Hotkey: ctrl+shift+f9")) << program.log();
  EXPECT_EQ(test::map_state(program.main_window()), "IsViewable");
  EXPECT_TRUE(test::key_grabbed_elsewhere("F9", kCtrlShift)) << program.log();
  ASSERT_TRUE(program.record_events("main", "toggle-recording"));
  run_trimmed({"xdotool", "key", "ctrl+shift+F9"});
  EXPECT_TRUE(program.wait_events("main", "toggle-recording", 1)) << program.log();

  // the new instance listens on the socket: a later start hands over to it and ends with 0
  ASSERT_TRUE(program.close_main_window());
  std::string err;
  EXPECT_EQ(program.second_start(30s, &err), std::optional<int>(0)) << err;
  EXPECT_TRUE(test::wait_until([&] { return test::map_state(program.main_window()) == "IsViewable"; }))
      << "the handover did not show the main window";
  EXPECT_TRUE(program.alive());
}

}  // namespace voxtrell
