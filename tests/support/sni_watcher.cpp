/*
 * Plays the part of a tray host's StatusNotifierWatcher on a separate session-bus connection, so a
 * test can examine the program's tray item. start() exports the watcher interface and owns its
 * name; the item then calls RegisterStatusNotifierItem, which records the item's service and
 * subscribes to its NewIcon signal. Every read goes through call(), which issues an asynchronous
 * D-Bus call and pumps the main context until the reply arrives, so an item served in the same
 * process can answer. menu() and click() speak dbusmenu at the path given by the item's Menu
 * property.
 */
#include "sni_watcher.hpp"

#include <cstring>
#include <ctime>

#include "main_loop.hpp"

namespace voxtrell::test {
namespace {

// Introspection data for the exported object; on_method answers its methods and on_get its
// properties.
constexpr const char* kWatcherXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)XML";

// Reply slot for call(): the asynchronous callback fills it on the stack of the waiting call.
struct Pending {
  bool done = false;
  GVariant* result = nullptr;
};

// Walks a dbusmenu layout (id, properties, children) depth first, parents before children; depth 0
// is the root, which is not an entry, so only its descendants are added.
void collect(GVariant* node, std::vector<MenuEntry>& out, int depth) {
  gint32 id;
  GVariant* props;
  GVariant* children;
  // The @ forms hand back references to props and children that are released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (depth > 0) {
    MenuEntry e;
    e.id = id;
    const char* s = nullptr;
    // &s borrows the string from props; it is copied into the entry before props is released.
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    gboolean b;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b;
    // Only whether a shortcut is present is recorded, not its keys.
    e.has_shortcut = g_variant_lookup_value(props, "shortcut", nullptr) != nullptr;
    out.push_back(e);
  }
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child;
  // Each child is boxed in a variant; "v" unboxes it into a new reference, released after the
  // recursion.
  while (g_variant_iter_next(&it, "v", &child)) {
    collect(child, out, depth + 1);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

SniWatcher::SniWatcher() = default;
SniWatcher::~SniWatcher() { stop(); }

bool SniWatcher::start() {
  // A connection of its own lets the watcher and an item in this process talk over the bus as two
  // separate clients.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return false;
  conn_ = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!conn_) return false;
  node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // Static so the table outlives the registration; with no set_property handler the properties are
  // read-only.
  static const GDBusInterfaceVTable vtable = {on_method, on_get, nullptr, {}};
  // The object is registered before the name is owned, so it is in place as soon as an item can
  // find the watcher.
  object_id_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
  own_id_ = g_bus_own_name_on_connection(
      conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer self) { static_cast<SniWatcher*>(self)->owned_ = true; },
      [](GDBusConnection*, const char*, gpointer self) { static_cast<SniWatcher*>(self)->lost_ = true; }, this, nullptr);
  // Waits until either name callback has run; true only when the name was acquired.
  return pump_until([&] { return owned_ || lost_; }) && owned_;
}

// The subscription, name and object are dropped while the connection is still open, then it is
// closed; the null conn_ makes a second call, e.g. from the destructor, do nothing.
void SniWatcher::stop() {
  if (!conn_) return;
  if (signal_id_) g_dbus_connection_signal_unsubscribe(conn_, signal_id_);
  if (own_id_) g_bus_unown_name(own_id_);
  if (object_id_) g_dbus_connection_unregister_object(conn_, object_id_);
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
  if (node_) g_dbus_node_info_unref(node_);
  conn_ = nullptr;
  node_ = nullptr;
  signal_id_ = own_id_ = object_id_ = 0;
  pump_pending();
}

// Done once RegisterStatusNotifierItem has stored a service; how long to wait is up to pump_until.
bool SniWatcher::wait_for_item() { return pump_until([&] { return !service_.empty(); }); }

// Only item registration has an effect; every method call, a host's registration included, gets an
// empty reply.
void SniWatcher::on_method(GDBusConnection* c, const char* sender, const char*, const char*, const char* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* w = static_cast<SniWatcher*>(self);
  if (!std::strcmp(method, "RegisterStatusNotifierItem")) {
    const char* arg;
    g_variant_get(params, "(&s)", &arg);
    // items name a bus name (or, in the other convention, an object path on the sender)
    w->service_ = arg[0] == '/' ? sender : arg;
    // by the sender's unique name: a well-known one is matched only once its owner is looked
    // up, and a signal sent right after the registration would be dropped meanwhile
    w->signal_id_ = g_dbus_connection_signal_subscribe(
        c, sender, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
          // Counted so a test can see, through new_icon_signals(), that the item announced a new
          // icon.
          ++static_cast<SniWatcher*>(self)->new_icon_;
        },
        w, nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* SniWatcher::on_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                             gpointer self) {
  auto* w = static_cast<SniWatcher*>(self);
  // A host is always reported present, so an item checking for one shows itself.
  if (!std::strcmp(name, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
  if (!std::strcmp(name, "ProtocolVersion")) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  // Lists the registered item as "<service>/StatusNotifierItem", or nothing before any
  // registration.
  if (!w->service_.empty()) g_variant_builder_add(&b, "s", (w->service_ + "/StatusNotifierItem").c_str());
  return g_variant_builder_end(&b);
}

// Null on any failure, with the error dropped; 5000 ms is the call's timeout and the floating
// params are consumed by the call.
GVariant* SniWatcher::call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                           GVariant* params) {
  Pending p;
  g_dbus_connection_call(
      conn_, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        p->done = true;
      },
      &p);
  // Waits by pumping the default context, which also lets an item served in this process answer.
  pump_until([&] { return p.done; });
  return p.result;
}

GVariant* SniWatcher::item_property(const char* name) {
  // Properties.Get answers (v); the inner value is unboxed and handed to the caller, who owns it.
  GVariant* r = call(service_, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!r) return nullptr;
  GVariant* v;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

std::vector<MenuEntry> SniWatcher::menu() {
  std::vector<MenuEntry> out;
  // The menu path is read once and kept for later calls.
  if (menu_path_.empty()) {
    GVariant* m = item_property("Menu");
    if (!m) return out;
    menu_path_ = g_variant_get_string(m, nullptr);
    g_variant_unref(m);
  }
  // An empty list of property names asks GetLayout for every property.
  const char* none[] = {nullptr};
  // the item's menu goes on the bus a moment after the item registers, as a host sees it too
  GVariant* r = nullptr;
  pump_until([&] {
    // Parent 0 with depth -1 asks for the whole tree; the call is repeated until a reply comes.
    r = call(service_, menu_path_, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
    return r != nullptr;
  });
  if (!r) return out;
  guint32 revision;
  GVariant* layout;
  // The layout's revision is read but not used.
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  collect(layout, out, 0);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

bool SniWatcher::click(int menu_id) {
  // Loads the menu path first when menu() has not run yet.
  if (menu_path_.empty()) menu();
  // Sends a "clicked" event with int 0 as data and the current time as timestamp; true means the
  // item replied without an error.
  GVariant* r = call(service_, menu_path_, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", menu_id, "clicked", g_variant_new_int32(0), static_cast<guint32>(std::time(nullptr))));
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

std::string string_property(SniWatcher& w, const char* name) {
  GVariant* v = w.item_property(name);
  if (!v) return "<error>";
  std::string s = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return s;
}

// Converts the single pixmap from A,R,G,B to R,G,B,A bytes, e.g. FF 10 20 30 becomes 10 20 30 FF;
// no pixmap or more than one gives an empty image.
RgbaImage read_pixmap(GVariant* pixmaps) {
  RgbaImage out;
  if (!pixmaps || g_variant_n_children(pixmaps) != 1) return out;
  gint32 w, h;
  GVariant* data;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &data);
  gsize n;
  // Element size 1: the bytes are read in place from the variant.
  auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgba.resize(n);
  // i + 3 < n skips a trailing partial pixel, whose bytes stay zero.
  for (gsize i = 0; i + 3 < n; i += 4) {
    out.rgba[i] = argb[i + 1];
    out.rgba[i + 1] = argb[i + 2];
    out.rgba[i + 2] = argb[i + 3];
    out.rgba[i + 3] = argb[i];
  }
  g_variant_unref(data);
  return out;
}

std::optional<Tooltip> read_tooltip(SniWatcher& w) {
  GVariant* tip = w.item_property("ToolTip");
  if (!tip) return std::nullopt;
  const char* icon_name;
  const char* title;
  const char* body;
  GVariant* pixmaps;
  // ToolTip is (icon name, pixmaps, title, body); only title and body are kept, copied before tip
  // is released.
  g_variant_get(tip, "(&s@a(iiay)&s&s)", &icon_name, &pixmaps, &title, &body);
  Tooltip out{title, body};
  g_variant_unref(pixmaps);
  g_variant_unref(tip);
  return out;
}

// The first entry with this label wins; each call fetches the menu anew.
int menu_id(SniWatcher& w, const std::string& label) {
  for (const auto& e : w.menu())
    if (e.label == label) return e.id;
  return -1;
}

}  // namespace voxtrell::test
