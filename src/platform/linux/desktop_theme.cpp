/*
 * Finds the desktop's light or dark preference. It first asks the settings portal over a private
 * session-bus connection, then runs gsettings, and falls back to "light". session_bus_address
 * finds the bus without autolaunching one. call_settings makes one portal call and unwrap_u32
 * peels nested variants off the reply. The two parsers turn each source's raw answer into "dark",
 * "light" or none, so the next source is tried only when a source has no usable answer.
 */
#include "platform/linux/desktop_theme.hpp"

#include "commands/theme.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "common/process.hpp"
#include "common/utf8.hpp"

namespace voxtrell {
namespace {

// Bounds each portal call. With ReadOne and then Read both timing out, the portal step can wait
// about 4 s.
constexpr int kPortalTimeoutMs = 2000;

// The session bus address without starting a bus of our own (GLib would autolaunch one).
std::optional<std::string> session_bus_address() {
  // The environment variable wins; an empty value counts as unset.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    const auto bus = std::filesystem::path(rt) / "bus";
    std::error_code ec;
    // The error_code overload means a failed check counts as no bus instead of throwing.
    if (std::filesystem::exists(bus, ec)) return "unix:path=" + bus.string();
  }
  return std::nullopt;
}

// A variant possibly wrapped in further variants, down to its uint32.
std::optional<unsigned> unwrap_u32(GVariant* v) {
  // Takes its own reference so each layer can be released the same way, leaving the caller's
  // reference intact. A reply wrapped as v(v(u 1)) loses two layers and yields 1.
  g_variant_ref(v);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<unsigned> out;
  // Any innermost type other than uint32 gives none.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  g_variant_unref(v);
  return out;
}

std::optional<unsigned> call_settings(GDBusConnection* bus, const char* method) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.Settings", method,
                                            g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, &err);
  // Any D-Bus failure gives none: no portal, no such method, or the timeout. The GError is freed
  // here.
  if (!r) {
    g_error_free(err);
    return std::nullopt;
  }
  // Child 0 of the "(v)" reply is the variant that holds the value.
  GVariant* v = g_variant_get_child_value(r, 0);
  auto out = unwrap_u32(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

}  // namespace

std::optional<std::string> theme_from_portal_value(unsigned value) {
  if (value == 1) return std::string("dark");
  if (value == 2) return std::string("light");
  // Any other value, including 0, gives none, so detect_system_theme asks gsettings next.
  return std::nullopt;
}

std::optional<std::string> theme_from_gsettings_output(std::string_view out) {
  // The lossy conversion keeps a stray invalid byte from stopping the search.
  const std::string text = utf8::to_valid_lossy(out);
  // "prefer-dark" is checked first; "'default'\n" counts as light, and any other output gives
  // none.
  if (text.find("prefer-dark") != std::string::npos) return std::string("dark");
  if (text.find("prefer-light") != std::string::npos || text.find("default") != std::string::npos)
    return std::string("light");
  return std::nullopt;
}

std::optional<unsigned> read_portal_color_scheme() {
  const auto address = session_bus_address();
  if (!address) return std::nullopt;
  GError* err = nullptr;
  // a connection of its own: the command is rare, and it must not share state with other users
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    g_error_free(err);
    return std::nullopt;
  }
  // ReadOne is the portal's newer method; older portals only have Read, which wraps the value twice
  auto value = call_settings(bus, "ReadOne");
  // Read is tried only when ReadOne gave none, whether the call failed or the value was not a
  // uint32.
  if (!value) value = call_settings(bus, "Read");
  // The connection is closed and released on every path after it opened.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return value;
}

std::string detect_system_theme() {
  if (auto v = read_portal_color_scheme())
    if (auto t = theme_from_portal_value(*v)) return *t;
  // A failed start or a nonzero exit skips gsettings.
  if (auto r = process::run({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"}); r && r->exit_code == 0)
    if (auto t = theme_from_gsettings_output(r->out)) return *t;
  return "light";
}

}  // namespace voxtrell
