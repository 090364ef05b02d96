/*
 * Shows desktop notifications without blocking. notify creates a heap Pending, which walks an
 * asynchronous chain: get the session bus, ask GetCapabilities, then call Notify. Each callback
 * starts the next step on the default main context. The Pending deletes itself after Notify
 * succeeds or in fail, so exactly one path frees it. State is held through a shared_ptr, so
 * callbacks still running keep it alive after DesktopNotifications is destroyed. Its warned flag
 * makes the first failure a warning, logs later ones at debug level, and is reset by a success.
 */
#include "platform/linux/gdbus_notifications.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace voxtrell::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Each of the two D-Bus calls gives up after 10 s and then ends in fail.
constexpr int kCallTimeoutMs = 10'000;

auto logger() { return log::get(log::kCore); }

// Takes ownership of err and frees it, stripping the remote-error prefix from the message. A null
// error or null message gives the generic text.
std::string error_text(GError* err) {
  if (!err) return "unbekannter Fehler";
  g_dbus_error_strip_remote_error(err);
  std::string text = err->message ? err->message : "unbekannter Fehler";
  g_error_free(err);
  return text;
}

}  // namespace

// Shared by the owner and every Pending on its way, and outlives the owner until the last Pending
// is deleted.
struct DesktopNotifications::State {
  std::string app_name;
  std::string desktop_entry;
  bool warned = false;  // since the last notification that got through
};

namespace {

// One notification on its way: the bus, then the service's capabilities (whether it reads the
// body as markup), then the notification itself.
struct Pending {
  std::shared_ptr<DesktopNotifications::State> state;
  std::string summary;
  std::string body;
  // Holds its own reference from g_bus_get_finish, released in the destructor.
  GDBusConnection* bus = nullptr;

  ~Pending() {
    if (bus) g_object_unref(bus);
  }

  // Deletes this Pending, so every caller returns immediately after calling it.
  void fail(const std::string& why) {
    if (!state->warned) logger()->warn("Desktop-Benachrichtigung nicht möglich: {}", why);
    else logger()->debug("Desktop-Benachrichtigung nicht möglich: {}", why);
    state->warned = true;
    delete this;
  }

  // Passes the same Pending on as user data, so it stays the one owner through the chain.
  static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    GError* err = nullptr;
    p->bus = g_bus_get_finish(res, &err);
    if (!p->bus) return p->fail(error_text(err));
    g_dbus_connection_call(p->bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_capabilities, p);
  }

  // markup is true only when the list has exactly "body-markup"; an empty list leaves the body
  // unescaped.
  static void on_capabilities(GObject* source, GAsyncResult* res, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (!reply) return p->fail(error_text(err));
    bool markup = false;
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    // With "&s" the strings are borrowed from the reply, so none is freed per item.
    for (const gchar* cap = nullptr; g_variant_iter_loop(caps, "&s", &cap);)
      if (std::string_view(cap) == "body-markup") markup = true;
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    p->send(markup);
  }

  void send(bool markup) {
    // a path or a quoted text in an error must reach the user as it is, not as markup
    gchar* escaped = markup ? g_markup_escape_text(body.c_str(), -1) : nullptr;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(state->desktop_entry.c_str()));
    // In the notifications specification, urgency byte 1 is normal.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    // Arguments: replaces_id 0 asks for a new notification, an empty icon, no actions, and
    // expire_timeout -1 leaves the duration to the server.
    GVariant* params = g_variant_new("(susssasa{sv}i)", state->app_name.c_str(), 0u, "", summary.c_str(),
                                     escaped ? escaped : body.c_str(), nullptr, &hints, -1);
    g_free(escaped);
    g_dbus_connection_call(bus, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_notified, this);
  }

  static void on_notified(GObject* source, GAsyncResult* res, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (!reply) return p->fail(error_text(err));
    g_variant_unref(reply);
    logger()->debug("Desktop-Benachrichtigung gesendet: {}", p->summary);
    // Resets warned, so the next failure logs a warning again.
    p->state->warned = false;
    delete p;
  }
};

}  // namespace

DesktopNotifications::DesktopNotifications(std::string app_name, std::string desktop_entry)
    : state_(std::make_shared<State>()) {
  state_->app_name = std::move(app_name);
  state_->desktop_entry = std::move(desktop_entry);
}

DesktopNotifications::~DesktopNotifications() = default;

namespace {
// D-Bus carries UTF-8 only; a broken byte in an error text must not lose the notification
std::string valid_utf8(const std::string& text) {
  // g_utf8_make_valid replaces invalid sequences with U+FFFD, so a partial byte keeps the rest of
  // the text.
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}
}  // namespace

void DesktopNotifications::notify(const std::string& summary, const std::string& body) {
  // Ownership of this raw allocation passes along the callbacks until fail or on_notified deletes
  // it.
  auto* p = new Pending{state_, valid_utf8(summary), valid_utf8(body)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, Pending::on_bus, p);
}

}  // namespace voxtrell::shell
