// Desktop notifications against a stand-in notification service on a session bus of this test
// program's own: what the service receives, escaping for services that read markup, and the one
// warning while no service is there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "main_loop.hpp"
#include "notification_service.hpp"
#include "platform/linux/gdbus_notifications.hpp"
#include "private_bus.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

using test::NotificationService;

constexpr const char* kWarning = "warning voxtrell_lib Desktop-Benachrichtigung nicht möglich: ";

// The bus connection of a process is made once, so the bus is one for the whole program.
class DesktopNotificationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new test::TempDataHome;
    bus_ = new test::PrivateBus(home_->base());
    if (bus_->ok()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete home_;
  }
  void SetUp() override { ASSERT_TRUE(bus_->ok()) << "dbus-daemon did not start"; }

  static test::TempDataHome* home_;
  static test::PrivateBus* bus_;
  shell::DesktopNotifications notifications{"Voxtrell", "voxtrell"};
};
test::TempDataHome* DesktopNotificationsTest::home_ = nullptr;
test::PrivateBus* DesktopNotificationsTest::bus_ = nullptr;

bool received(const NotificationService& s, std::size_t n) {
  return test::pump_until([&] { return s.received().size() >= n; });
}

}  // namespace

TEST_F(DesktopNotificationsTest, TheServiceGetsTheSenderTheSummaryAndTheBodyAsTheServiceReadsIt) {
  const std::string text = "Datei '/tmp/a&b <1>.json' konnte nicht geschrieben werden";
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string body;
    std::string seen;
  } cases[] = {
      {"plain text", {"body", "actions"}, text, text},
      {"markup", {"body", "body-markup"}, text,
       "Datei &apos;/tmp/a&amp;b &lt;1&gt;.json&apos; konnte nicht geschrieben werden"},
      {"broken UTF-8", {"body"}, "Gr\xFC\xDF" "e", "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationService service(c.capabilities);
    ASSERT_TRUE(service.start());
    notifications.notify("Voxtrell", c.body);
    ASSERT_TRUE(received(service, 1));
    const auto n = service.received().at(0);
    EXPECT_EQ(n.app_name, "Voxtrell");
    EXPECT_EQ(n.summary, "Voxtrell");
    EXPECT_EQ(n.body, c.seen);
    EXPECT_EQ(n.desktop_entry, "voxtrell");
  }
}

TEST_F(DesktopNotificationsTest, WithoutAServiceOneWarningUntilANotificationGetsThroughAgain) {
  test::LogCapture logs("debug");
  auto failures = [&] { return logs.count("Desktop-Benachrichtigung nicht möglich"); };
  notifications.notify("Voxtrell", "eins");
  notifications.notify("Voxtrell", "zwei");
  ASSERT_TRUE(test::pump_until([&] { return failures() == 2; }));
  EXPECT_EQ(logs.count(kWarning), 1u);

  {
    NotificationService service;
    ASSERT_TRUE(service.start());
    notifications.notify("Voxtrell", "drei");
    ASSERT_TRUE(received(service, 1));
    EXPECT_EQ(service.received().at(0).body, "drei");
  }
  // gone again: the next failure is worth a warning of its own
  notifications.notify("Voxtrell", "vier");
  ASSERT_TRUE(test::pump_until([&] { return failures() == 3; }));
  EXPECT_EQ(logs.count(kWarning), 2u);
}

}  // namespace voxtrell
