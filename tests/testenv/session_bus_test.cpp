// The tests' session buses start no service on demand: an activation file where a desktop
// package or the user puts one (the user's data folder, a folder of XDG_DATA_DIRS), as a
// notification daemon or a portal installs it, offers nothing on them. The machine's own session
// configuration, started on the same folders, offers and starts it: the fixture would be found.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "private_bus.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kName = "org.voxtrell.test.OnDemand";

struct Answer {
  bool connected = false;
  bool listed = false;      // among ListActivatableNames
  std::string start_error;  // the D-Bus error name of StartServiceByName, empty when it started
};

// Asks the bus which names it can start, then to start kName.
Answer ask(const std::string& address) {
  Answer a;
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    g_clear_error(&error);
    return a;
  }
  a.connected = true;
  const auto call = [&](const char* method, GVariant* params, const GVariantType* reply) {
    return g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                       params, reply, G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, &error);
  };
  if (GVariant* r = call("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* names;
    const char* name;
    g_variant_get(r, "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name)) a.listed = a.listed || std::string(name) == kName;
    g_variant_iter_free(names);
    g_variant_unref(r);
  }
  g_clear_error(&error);
  if (GVariant* r = call("StartServiceByName", g_variant_new("(su)", kName, 0u), G_VARIANT_TYPE("(u)"))) {
    g_variant_unref(r);
  } else {
    gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
    a.start_error = remote ? remote : (error ? error->message : "no error");
    g_free(remote);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return a;
}

class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "voxtrell-bus.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

}  // namespace

TEST_F(SessionBus, StartsNoServiceThatTheUsersOrTheMachinesDataFoldersOffer) {
  struct Case {
    const char* name;
    const char* services;  // where the activation file lies, under the case's folder
    std::map<std::string, std::string> env;  // "@" stands for the case's folder
  };
  const std::vector<Case> cases = {
      {"the user's data folder", "data-home/dbus-1/services", {{"XDG_DATA_HOME", "@/data-home"}}},
      {"a folder of XDG_DATA_DIRS", "desktop/dbus-1/services", {{"XDG_DATA_DIRS", "@/desktop:/usr/share"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base_ / std::to_string(&c - cases.data());
    const fs::path started = dir / "started";
    fs::create_directories(dir / c.services);
    // the "service" leaves a mark and ends at once, so the bus answers the start without waiting
    test::write_file(dir / c.services / (std::string(kName) + ".service"),
                     "[D-BUS Service]\nName=" + std::string(kName) + "\nExec=/bin/sh -c 'touch " + started.string() +
                         "; exit 1'\n");
    std::map<std::string, std::string> changes;
    for (auto [k, v] : c.env) {
      if (v.starts_with("@")) v = dir.string() + v.substr(1);
      changes[k] = v;
    }
    const auto env = test::environment_with(changes);

    {
      fs::create_directories(dir / "machine");
      const std::string address = "unix:path=" + (dir / "machine" / "bus").string();
      test::ChildProcess machine({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, env);
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir / "machine" / "bus"); }, 20s))
          << "dbus-daemon with the machine's session configuration did not start";
      const Answer a = ask(address);
      ASSERT_TRUE(a.connected);
      ASSERT_TRUE(a.listed) << "the machine's configuration does not read this folder: the case proves nothing";
      EXPECT_EQ(a.start_error, "org.freedesktop.DBus.Error.Spawn.ChildExited");
      EXPECT_TRUE(fs::exists(started));
    }
    fs::remove(started);

    fs::create_directories(dir / "private");
    test::PrivateBus bus(dir / "private", changes);
    ASSERT_TRUE(bus.ok()) << "dbus-daemon with the test desktop's configuration did not start";
    const Answer a = ask(bus.address());
    ASSERT_TRUE(a.connected);
    EXPECT_FALSE(a.listed);
    EXPECT_EQ(a.start_error, "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_FALSE(fs::exists(started));
  }
}

}  // namespace voxtrell
