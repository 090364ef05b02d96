// The tray icon as a StatusNotifierItem on the test desktop's session bus, seen and clicked by a
// watcher of our own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tray/tray.hpp"
#include "main_loop.hpp"
#include "sni_watcher.hpp"
#include "test_support.hpp"

using namespace voxtrell;

namespace {

using test::menu_id;
using test::read_pixmap;
using test::read_tooltip;
using test::string_property;

// every pixel different, so a swapped channel or a shifted pixel shows
RgbaImage pattern(std::uint8_t seed) {
  // Byte i is i * 7 + seed + i / 4, truncated to 8 bits. With seed 3, byte 0 is 3 and byte 4 is 28
  // + 3 + 1 = 32.
  RgbaImage img{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 4);
  return img;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests need a real session bus, so the test is skipped rather than failed when the
    // environment variable is unset.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under scripts/test.sh";
  }
  void TearDown() override {
    // The tray is destroyed before the pending main-loop work runs, so the work its destruction
    // queues is handled within this test.
    tray.reset();
    test::pump_pending();
  }
  test::FakeApp app;
  // The pointer stays null until a test stores a created tray; reset() in TearDown also handles
  // the null case.
  std::unique_ptr<TrayIcon> tray;
};

}  // namespace

TEST_F(Tray, TheItemShowsItsIdImageTooltipAndMenu) {
  test::SniWatcher watcher;
  ASSERT_TRUE(watcher.start());
  const RgbaImage idle = pattern(3);
  auto created = create_tray(app, idle);
  ASSERT_TRUE(created) << created.error();
  tray = std::move(*created);
  // Properties can only be read once the watcher has seen the item register.
  ASSERT_TRUE(watcher.wait_for_item());
  // rfind with start 0 returning 0 is a prefix check on the bus name.
  EXPECT_EQ(watcher.item_service().rfind("org.kde.StatusNotifierItem-", 0), 0u) << watcher.item_service();

  EXPECT_EQ(string_property(watcher, "Id"), "main");
  EXPECT_EQ(string_property(watcher, "Status"), "Active");
  // IconName is empty, so the image reaches hosts only through IconPixmap.
  EXPECT_EQ(string_property(watcher, "IconName"), "");

  GVariant* pixmaps = watcher.item_property("IconPixmap");
  ASSERT_TRUE(pixmaps);
  // a(iiay) is an array of (width, height, bytes) entries; read_pixmap decodes it, and the bytes
  // must match the given image exactly.
  EXPECT_STREQ(g_variant_get_type_string(pixmaps), "a(iiay)");
  const RgbaImage seen = read_pixmap(pixmaps);
  g_variant_unref(pixmaps);
  EXPECT_EQ(seen.width, 32u);
  EXPECT_EQ(seen.height, 32u);
  EXPECT_EQ(seen.rgba, idle.rgba);

  auto tip = read_tooltip(watcher);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->title, "Voxtrell - Bereit");
  EXPECT_EQ(tip->body, "");

  GVariant* is_menu = watcher.item_property("ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_TRUE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  auto entries = watcher.menu();
  // The menu has exactly three entries, in this order. Each must be enabled, visible, have no
  // shortcut, and be of standard type.
  ASSERT_EQ(entries.size(), 3u);
  const char* labels[] = {"Aufnahme starten", "Einstellungen", "Beenden"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].label, labels[i]);
    EXPECT_TRUE(entries[i].enabled) << labels[i];
    EXPECT_TRUE(entries[i].visible) << labels[i];
    EXPECT_FALSE(entries[i].has_shortcut) << labels[i];
    EXPECT_TRUE(entries[i].type.empty() || entries[i].type == "standard") << entries[i].type;
  }
  // Registering and reading properties or the menu sends no event to the app.
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Tray, MenuClicksToggleShowAndQuit) {
  test::LogCapture logs("info");
  test::SniWatcher watcher;
  ASSERT_TRUE(watcher.start());
  auto created = create_tray(app, pattern(1));
  ASSERT_TRUE(created) << created.error();
  tray = std::move(*created);
  ASSERT_TRUE(watcher.wait_for_item());

  // twice: each choice sends the event again; the page decides what it means
  const int toggle = menu_id(watcher, "Aufnahme starten");
  ASSERT_TRUE(watcher.click(toggle));
  ASSERT_TRUE(watcher.click(toggle));
  // Clicks arrive over the bus, so the main loop is pumped until both events have been delivered.
  ASSERT_TRUE(test::pump_until([&] { return app.events().size() == 2; }));
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.target, "*");
    EXPECT_EQ(e.name, "toggle-recording");
    EXPECT_EQ(e.payload, "null");
  }
  EXPECT_TRUE(app.window_ops().empty());

  ASSERT_TRUE(watcher.click(menu_id(watcher, "Einstellungen")));
  ASSERT_TRUE(test::pump_until([&] { return app.window_ops().size() == 2; }));
  // "Einstellungen" shows the main window and then focuses it, in that order, and it does not
  // exit.
  EXPECT_EQ(app.window_ops(), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_FALSE(app.exit_code);

  ASSERT_TRUE(watcher.click(menu_id(watcher, "Beenden")));
  ASSERT_TRUE(test::pump_until([&] { return app.exit_code.has_value(); }));
  EXPECT_EQ(*app.exit_code, 0);
  // Quitting sets exit code 0 and logs its message exactly once.
  EXPECT_EQ(logs.count("info voxtrell_lib App wird beendet"), 1u);
  // Neither "Einstellungen" nor "Beenden" sends any app event beyond the two toggles.
  EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(Tray, MenuHandlerLeavesOtherIdsAndAMissingWindowAlone) {
  test::FakeApp no_main;
  no_main.missing_windows = {"main"};
  // The handler is called directly, without a bus. None of these ids, combined with a missing main
  // window, may cause a window operation, an event or an exit.
  on_tray_menu_event(no_main, "show");
  on_tray_menu_event(no_main, "settings");
  on_tray_menu_event(no_main, "");
  EXPECT_TRUE(no_main.window_ops().empty());
  EXPECT_TRUE(no_main.events().empty());
  EXPECT_FALSE(no_main.exit_code);
}

TEST_F(Tray, ANewImageFromAnotherThreadReplacesThePixmap) {
  test::SniWatcher watcher;
  ASSERT_TRUE(watcher.start());
  auto created = create_tray(app, pattern(1));
  ASSERT_TRUE(created) << created.error();
  tray = std::move(*created);
  ASSERT_TRUE(watcher.wait_for_item());

  const RgbaImage level = pattern(99);
  bool replaced = false;
  // set_icon runs on a second thread and is joined before its result is checked.
  std::thread painter([&] { replaced = tray->set_icon(level); });
  painter.join();
  EXPECT_TRUE(replaced);
  // Exactly one NewIcon signal must follow the accepted image.
  ASSERT_TRUE(test::pump_until([&] { return watcher.new_icon_signals() == 1; }));
  GVariant* pixmaps = watcher.item_property("IconPixmap");
  EXPECT_EQ(read_pixmap(pixmaps).rgba, level.rgba);
  g_variant_unref(pixmaps);

  // an image of the wrong size is dropped; the last good one stays
  EXPECT_FALSE(tray->set_icon(RgbaImage{32, 32, std::vector<std::uint8_t>(100)}));
  // Pending work is run so that any signal wrongly sent for the rejected image would be counted.
  test::pump_pending();
  pixmaps = watcher.item_property("IconPixmap");
  EXPECT_EQ(read_pixmap(pixmaps).rgba, level.rgba);
  g_variant_unref(pixmaps);
  EXPECT_EQ(watcher.new_icon_signals(), 1);
}

TEST_F(Tray, WithoutAWatcherItWarnsRunsOnAndRegistersWhenOneAppears) {
  test::LogCapture logs("info");
  auto created = create_tray(app, pattern(1));
  ASSERT_TRUE(created) << created.error();
  tray = std::move(*created);
  // With no watcher on the bus, creation still succeeds, and the warning is logged exactly once.
  ASSERT_TRUE(test::pump_until([&] { return logs.count("warning voxtrell_lib Kein StatusNotifierWatcher") == 1; }));

  test::SniWatcher watcher;
  ASSERT_TRUE(watcher.start());
  // The item registers by itself once a watcher appears later, and its menu then works.
  ASSERT_TRUE(watcher.wait_for_item());
  EXPECT_EQ(string_property(watcher, "Id"), "main");
  ASSERT_TRUE(watcher.click(menu_id(watcher, "Aufnahme starten")));
  ASSERT_TRUE(test::pump_until([&] { return app.events().size() == 1; }));
  // Apart from the missing-watcher warning, no other warning is logged.
  EXPECT_EQ(logs.count("warning "), 1u);
}

TEST_F(Tray, AnItemThatCannotBeBuiltIsAnError) {
  // A 10-byte buffer for a 32×32 image, which needs 4096 bytes, makes creation fail with a
  // non-empty message.
  auto bad_image = create_tray(app, RgbaImage{32, 32, std::vector<std::uint8_t>(10)});
  ASSERT_FALSE(bad_image);
  EXPECT_FALSE(bad_image.error().empty());

  // a second item on the same connection cannot take the item's object path
  auto first = create_tray(app, pattern(1));
  ASSERT_TRUE(first) << first.error();
  // The second item fails because the first already holds the object path, and its error mentions
  // the session bus.
  auto second = create_tray(app, pattern(2));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("Sitzungsbus"), std::string::npos) << second.error();
}
