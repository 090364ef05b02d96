// detect_system_theme against a stand-in desktop portal on a private session bus, and the real
// gsettings tool on a private key file.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/commands.hpp"
#include "commands/theme.hpp"
#include "platform/linux/desktop_theme.hpp"
#include "common/process.hpp"
#include "child_process.hpp"
#include "private_bus.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::PrivateBus;

enum class Portal { None, ReadOne, ReadOnly };

const char kIntrospection[] = R"XML(<node><interface name="org.freedesktop.portal.Settings">
<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
</interface></node>)XML";

// org.freedesktop.portal.Desktop with the Settings interface, answering color-scheme.
class FakePortal {
 public:
  // Starts the serving thread and blocks until it sets ready_, so owns_name() already holds the
  // outcome once construction returns. ready_ is set even when the connection fails, so a failed
  // connect shows up as owns_name() being false rather than as a hang.
  FakePortal(std::string address, Portal kind, unsigned value) : address_(std::move(address)), kind_(kind), value_(value) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return ready_; });
  }
  // g_main_context_invoke hands the quit to the serving thread's own context, where loop_ runs;
  // the join then waits for serve() to close the connection and free the loop and context. Both
  // pointers are set before ready_, so they are valid here.
  ~FakePortal() {
    g_main_context_invoke(ctx_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                          loop_);
    thread_.join();
  }
  bool owns_name() const { return owned_; }

 private:
  // Checks run in a fixed order: a ReadOne call to a Read-only portal gets UnknownMethod before
  // the key is looked at, and any other namespace or key gets NotFound. For value 1, ReadOne
  // replies (v) holding uint32 1, while Read replies (v) holding a variant holding uint32 1.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const char *ns, *key;
    // The "(&s&s)" unpack borrows both strings from params and relies on both methods taking two
    // strings, as kIntrospection declares.
    g_variant_get(params, "(&s&s)", &ns, &key);
    const bool known = std::string(ns) == "org.freedesktop.appearance" && std::string(key) == "color-scheme";
    if (std::string(method) == "ReadOne" && self->kind_ != Portal::ReadOne)
      return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "no ReadOne");
    if (!known) return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound", "unknown");
    GVariant* u = g_variant_new_uint32(self->value_);
    // Read wraps the value in one more variant than ReadOne
    GVariant* v = std::string(method) == "Read" ? g_variant_new_variant(u) : u;
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
  }

  // Makes ctx_ the thread default before connecting, so the object's method calls are dispatched
  // on this thread's loop and not the test thread's.
  void serve() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(c, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(node);
      // Flag 4 asks the bus not to queue the request. A reply of 1 means this connection became
      // the primary owner, and only that counts as owning the name.
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        owned_ = reply == 1;
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard lock(m_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // Runs only after the destructor has quit the loop. Teardown is the reverse of setup, and the
    // context is popped before its last reference goes.
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  std::string address_;
  Portal kind_;
  unsigned value_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
};

// Sets a variable for a scope, or unsets it when given nullopt, and restores the earlier value or
// absence on destruction. Several in one scope are undone in reverse order.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(SystemTheme, PortalFirstThenGsettingsElseLight) {
  std::string tmpl = (fs::temp_directory_path() / "voxtrell-theme.XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, which is why tmpl is a mutable string.
  const fs::path dir = ::mkdtemp(tmpl.data());
  PrivateBus bus(dir);
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";
  const fs::path empty_bin = dir / "empty-bin";
  fs::create_directories(empty_bin);
  // An empty runtime directory, so looking for a session bus socket there finds none.
  const fs::path no_bus_runtime = dir / "rt";
  fs::create_directories(no_bus_runtime);

  struct Case {
    std::string name;
    Portal portal;
    unsigned value;
    std::string gsettings;  // the key's value; "" leaves the default, "-" hides the tool
    bool bus;
    std::string expected;
  };
  // For example, "portal without preference asks gsettings" has the portal answer 0, so the result
  // comes from the key prefer-dark and is dark.
  const std::vector<Case> cases = {
      {"portal dark", Portal::ReadOne, 1, "", true, "dark"},
      {"portal light wins over gsettings", Portal::ReadOne, 2, "prefer-dark", true, "light"},
      {"older portal with Read only", Portal::ReadOnly, 1, "", true, "dark"},
      {"portal without preference asks gsettings", Portal::ReadOne, 0, "prefer-dark", true, "dark"},
      {"no portal, gsettings dark", Portal::None, 0, "prefer-dark", true, "dark"},
      {"no portal, gsettings light", Portal::None, 0, "prefer-light", true, "light"},
      {"no portal, gsettings default", Portal::None, 0, "", true, "light"},
      {"no portal, no gsettings", Portal::None, 0, "-", true, "light"},
      {"no session bus at all, gsettings dark", Portal::None, 0, "prefer-dark", false, "dark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own config directory by index, so the third case writes under config-2.
    // Keys set in earlier cases therefore stay out of later ones.
    const fs::path config = dir / ("config-" + std::to_string(&c - cases.data()));
    fs::create_directories(config);
    // With the keyfile backend, gsettings reads and writes a file under XDG_CONFIG_HOME instead of
    // any real desktop settings.
    EnvVar backend("GSETTINGS_BACKEND", "keyfile");
    EnvVar config_home("XDG_CONFIG_HOME", config.string());
    EnvVar address("DBUS_SESSION_BUS_ADDRESS", c.bus ? std::optional<std::string>(bus.address()) : std::nullopt);
    EnvVar runtime("XDG_RUNTIME_DIR", no_bus_runtime.string());
    // Both "" and "-" skip the set, leaving the key at its default.
    if (!c.gsettings.empty() && c.gsettings != "-") {
      auto r = process::run({"gsettings", "set", "org.gnome.desktop.interface", "color-scheme", c.gsettings});
      ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
    }
    std::optional<EnvVar> path;
    // PATH is replaced only after the set above, so the setup can still find gsettings while
    // detection cannot.
    if (c.gsettings == "-") path.emplace("PATH", empty_bin.string());
    // Declared after the EnvVars, so the portal is torn down first at the end of each iteration.
    std::optional<FakePortal> portal;
    if (c.portal != Portal::None) {
      portal.emplace(bus.address(), c.portal, c.value);
      ASSERT_TRUE(portal->owns_name());
    }
    EXPECT_EQ(detect_system_theme(), c.expected);
  }
  fs::remove_all(dir);
}

TEST(SystemTheme, CommandRepliesWithAJsonString) {
  test::FakeApp app;
  Dispatcher d(build_command_table());
  EnvVar path("PATH", "/nonexistent");
  // With no bus address, an absent runtime directory and no gsettings on PATH, detection falls
  // through to light. The reply is that result as a quoted JSON string.
  EnvVar address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EnvVar runtime("XDG_RUNTIME_DIR", "/nonexistent");
  auto r = d.call(app, "detect_system_theme");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "\"light\"");
}

}  // namespace
}  // namespace voxtrell
