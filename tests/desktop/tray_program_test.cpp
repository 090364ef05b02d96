// The real program's tray item, seen by a StatusNotifierWatcher of ours that runs before the
// program starts: its properties, its menu, and what each menu choice does to the program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tray/tray_image.hpp"
#include "main_loop.hpp"
#include "real_program.hpp"
#include "sni_watcher.hpp"

namespace voxtrell {
namespace {

using test::menu_id;
using test::read_pixmap;
using test::read_tooltip;
using test::string_property;

using test::RealProgram;
using namespace std::chrono_literals;

class ProgramTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no DISPLAY or session bus: run under scripts/test.sh";
    // the notification area comes first, as on a desktop
    ASSERT_TRUE(watcher.start()) << "cannot own org.kde.StatusNotifierWatcher";
    auto st = program.start({});
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(watcher.wait_for_item()) << program.log();
  }
  test::SniWatcher watcher;
  RealProgram program;
};

}  // namespace

TEST_F(ProgramTray, TheItemShowsItsIdTooltipIdleImageAndThreeItems) {
  EXPECT_EQ(string_property(watcher, "Id"), "main");

  auto tip = read_tooltip(watcher);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->title, "Voxtrell - Bereit");

  GVariant* pixmaps = watcher.item_property("IconPixmap");
  ASSERT_TRUE(pixmaps);
  const RgbaImage seen = read_pixmap(pixmaps);
  g_variant_unref(pixmaps);
  EXPECT_EQ(seen.width, 32u);
  EXPECT_EQ(seen.height, 32u);
  EXPECT_EQ(seen.rgba.size(), 4096u);
  EXPECT_EQ(seen.rgba, idle_tray_icon().rgba) << "not the idle microphone";

  const auto entries = watcher.menu();
  std::vector<std::string> labels;
  for (const auto& e : entries) {
    labels.push_back(e.label);
    EXPECT_TRUE(e.enabled && e.visible) << e.label;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Aufnahme starten", "Einstellungen", "Beenden"}));
  // the program found its own watcher and no other complaint
  EXPECT_EQ(program.log().find("[warning]"), std::string::npos) << program.log();

  // a notification area that restarts gets the item again
  watcher.stop();
  test::SniWatcher restarted;
  ASSERT_TRUE(restarted.start());
  ASSERT_TRUE(restarted.wait_for_item()) << program.log();
  EXPECT_EQ(string_property(restarted, "Id"), "main");
  EXPECT_EQ(restarted.menu().size(), 3u);
}

TEST_F(ProgramTray, MenuChoicesToggleInThePagesShowTheHiddenMainWindowAndQuitWithZero) {
  ASSERT_TRUE(program.record_events("main", "toggle-recording"));
  ASSERT_TRUE(program.record_events("overlay", "toggle-recording"));

  // "Aufnahme starten" twice: the event twice, without payload, in both pages
  const int toggle = menu_id(watcher, "Aufnahme starten");
  ASSERT_GE(toggle, 0);
  ASSERT_TRUE(watcher.click(toggle));
  ASSERT_TRUE(watcher.click(toggle));
  for (const char* page : {"main", "overlay"}) {
    ASSERT_TRUE(program.wait_events(page, "toggle-recording", 2)) << page;
    const auto seen = program.events(page, "toggle-recording");
    ASSERT_EQ(seen.size(), 2u) << page;
    for (const auto& e : seen) EXPECT_EQ(e.payload, "null") << page;
  }

  // "Einstellungen" brings the closed main window back, with the keyboard focus
  const std::string main = program.main_window();
  ASSERT_TRUE(program.close_main_window()) << test::map_state(main);
  ASSERT_TRUE(watcher.click(menu_id(watcher, "Einstellungen")));
  EXPECT_TRUE(test::wait_until([&] { return test::map_state(main) == "IsViewable"; })) << test::map_state(main);
  EXPECT_TRUE(test::wait_until([&] { return test::active_window() == main; }))
      << "active: " << test::active_window() << ", main: " << main;
  EXPECT_EQ(program.events("main", "toggle-recording").size(), 2u);

  // "Beenden" ends the program with exit code 0 and says so
  // (the program may be gone before it answers the click)
  const int quit = menu_id(watcher, "Beenden");
  ASSERT_GE(quit, 0);
  watcher.click(quit);
  EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << program.log();
  EXPECT_NE(program.log().find("[voxtrell_lib] [info] App wird beendet"), std::string::npos) << program.log();
}

}  // namespace voxtrell
