/*
 * Checks where the recording overlay is placed and how it is shown, plus two window commands.
 * choose_overlay_monitor picks a monitor by the settings index, and overlay_position gives the
 * overlay's top-left point on it. show_overlay takes both from FakeApp's monitor list, then shows
 * and raises the window and sends the overlay page its state. list_monitors and get_platform run
 * through a Dispatcher built from the command table.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/commands.hpp"
#include "dictation/windows.hpp"
#include "test_support.hpp"

using namespace voxtrell;

TEST(OverlayPlacement, CentredAboveTheLowerEdgeOfTheChosenMonitor) {
  const Monitor primary{"A", 0, 0, 1920, 1080, 1.0};
  const Monitor primary_scaled{"A", 0, 0, 1920, 1080, 1.5};
  const Monitor second{"B", 1920, 0, 2560, 1440, 1.0};
  const Monitor left{"L", -1920, 0, 1920, 1080, 1.0};
  // Index -1 and any index past the list's end (5, or 2 of two monitors) fall back to the first
  // monitor.
  struct Case {
    std::vector<Monitor> monitors;
    std::int32_t index;
    // The expected points fit a 380-wide overlay whose top sits 124 above the lower edge, as 770 =
    // (1920 - 380) / 2 and 956 = 1080 - 124; at scale 1.5 the monitor counts as 1280 by 720,
    // giving 450 and 596.
    double x, y;
  } cases[] = {
      {{primary}, -1, 770, 956},
      {{primary_scaled}, -1, 450, 596},
      {{primary, second}, 1, 3010, 1316},
      {{primary, second}, 5, 770, 956},
      {{primary, left}, 1, -1150, 956},
      {{primary, second}, 2, 770, 956},
  };
  for (const auto& c : cases) {
    auto m = choose_overlay_monitor(c.monitors, c.index);
    ASSERT_TRUE(m);
    auto p = overlay_position(*m);
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.index;
    EXPECT_DOUBLE_EQ(p.y, c.y) << c.index;
  }
  EXPECT_FALSE(choose_overlay_monitor({}, 0));
}

TEST(OverlayWindow, ShowPlacesShowsRaisesThenTellsThePage) {
  AppSettings s;
  s.overlay_monitor = 1;
  test::FakeApp app(s);
  app.monitor_list = std::vector<Monitor>{{"A", 0, 0, 1920, 1080, 1.0}, {"B", 1920, 0, 2560, 1440, 1.0}};
  show_overlay(app);
  EXPECT_EQ(app.window_ops(), (std::vector<std::string>{"position overlay 3010,1316", "show overlay", "on_top overlay true"}));
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "overlay");
  EXPECT_EQ(ev[0].name, "overlay-state");
  EXPECT_EQ(ev[0].payload, "\"recording\"");

  // no readable monitor list: shown where it was
  test::FakeApp no_list;
  no_list.monitor_list.reset();
  show_overlay(no_list);
  EXPECT_EQ(no_list.window_ops(), (std::vector<std::string>{"show overlay", "on_top overlay true"}));

  // no overlay window: nothing at all
  test::FakeApp missing;
  missing.missing_windows = {"overlay"};
  show_overlay(missing);
  hide_overlay(missing);
  EXPECT_TRUE(missing.window_ops().empty());
  EXPECT_TRUE(missing.events().empty());
}

TEST(WindowCommands, MonitorListAndPlatform) {
  test::FakeApp app;
  app.monitor_list = std::vector<Monitor>{{"", 0, 0, 1920, 1080, 1.0}, {"HDMI-1", -1920, -10, 1280, 1024, 2.0}};
  Dispatcher d(build_command_table());
  auto r = d.call(app, "list_monitors");
  ASSERT_TRUE(r.ok);
  // Keys come in alphabetical order, the scale is left out, and a monitor without a name is called
  // by its position counting from 1.
  EXPECT_EQ(r.value,
            "[{\"height\":1080,\"id\":0,\"name\":\"Monitor 1\",\"width\":1920,\"x\":0,\"y\":0},"
            "{\"height\":1024,\"id\":1,\"name\":\"HDMI-1\",\"width\":1280,\"x\":-1920,\"y\":-10}]");
  app.monitor_list.reset();
  EXPECT_EQ(d.call(app, "list_monitors").value, "[]");
  EXPECT_EQ(d.call(app, "get_platform").value, "\"linux\"");
}
