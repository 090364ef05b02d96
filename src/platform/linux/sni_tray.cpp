// The tray icon as a StatusNotifierItem (freedesktop/KDE tray protocol) with a dbusmenu menu,
// on the shared session bus connection (libdbusmenu-glib exports its menu there too).
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "tray/tray.hpp"
#include "common/log.hpp"

namespace voxtrell {
namespace {

// The item's object is exported at this path on the shared bus. The path a host reads the menu
// from comes from the "Menu" property, and the dbusmenu server is exported under kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// kItemXml parses to exactly one interface, which is why start() registers node_->interfaces[0].
// Every property is read-only, so the vtable needs no setter.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// A process-wide counter that makes each tray's bus name unique. For example, the second tray in
// process 4242 requests "org.kde.StatusNotifierItem-4242-2".
std::atomic<int> g_instance{0};

// A 2×2 image passes only with exactly 2*2*4 = 16 bytes of RGBA data. A zero width or height, or a
// buffer of any other length, is rejected before to_argb or pixmap() sees it.
bool image_is_valid(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

// The protocol wants ARGB32 in network byte order: A, R, G, B per pixel.
std::vector<std::uint8_t> to_argb(const RgbaImage& image) {
  std::vector<std::uint8_t> argb(image.rgba.size());
  // Each pixel is rotated in place within its four bytes. For example, RGBA (10, 20, 30, 255)
  // becomes (255, 10, 20, 30).
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return argb;
}

// This is a floating empty a(iiay) value, used for the overlay, attention and tooltip pixmaps,
// which this tray never sets.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The object lives from create_tray_icon until destruction. libdbusmenu and GDBus callbacks reach
// it through the `this` passed as user data.
class SniTray final : public TrayIcon {
 public:
  explicit SniTray(TrayConfig config) : config_(std::move(config)) {}

  // Teardown runs in a set order. Cancelling first ends any pending RegisterStatusNotifierItem
  // call with G_IO_ERROR_CANCELLED. Then the name watch, the name ownership and the object export
  // are dropped before the menu and the bus they refer to. Each member is checked, so a start()
  // that failed partway is torn down correctly too.
  ~SniTray() override {
    g_cancellable_cancel(cancellable_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    if (node_) g_dbus_node_info_unref(node_);
    g_object_unref(cancellable_);
    if (bus_) g_object_unref(bus_);
  }

  // argb_ is converted before the object is exported, because a host may read IconPixmap as soon
  // as the registration exists. width_ and height_ already hold the config image's size from their
  // initializers.
  Status start() {
    if (!image_is_valid(config_.image)) return make_error("Tray-Bild hat eine ungültige Größe");
    argb_ = to_argb(config_.image);

    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) return fail("Keine Verbindung zum D-Bus-Sitzungsbus", err);

    node_ = g_dbus_node_info_new_for_xml(kItemXml, &err);
    if (!node_) return fail("Tray-Schnittstelle ungültig", err);
    // No set_property handler is given, because every property in kItemXml is read-only.
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable, this, nullptr, &err);
    if (!object_id_) return fail("Tray-Symbol kann nicht auf dem Sitzungsbus angeboten werden", err);

    server_ = dbusmenu_server_new(kMenuPath);
    root_ = dbusmenu_menuitem_new_with_id(0);
    if (!server_ || !root_) return make_error("Tray-Menü kann nicht erstellt werden");
    // Ids start at 1 because 0 is taken by the root.
    int next_id = 1;
    for (const auto& item : config_.items) {
      DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(next_id++);
      if (!mi) return make_error("Tray-Menüeintrag kann nicht erstellt werden: " + item.id);
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      // The item carries the caller's id string, which on_item_activated reads back. g_free
      // releases it when the item is destroyed.
      g_object_set_data_full(G_OBJECT(mi), "voxtrell-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
      dbusmenu_menuitem_child_append(root_, mi);
      g_object_unref(mi);  // the root holds it
    }
    dbusmenu_server_set_root(server_, root_);

    // The name must be unique on the bus, so it combines the process id with g_instance.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_instance);
    // Registration with the watcher needs both this name and a present watcher. Each callback sets
    // its own flag and tries again, so the order in which they arrive does not matter.
    own_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                           on_name_lost, this, nullptr);
    // also covers a tray host that starts, or restarts, after us
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                               on_watcher_vanished, this, nullptr);
    return ok_status();
  }

  // m_ guards argb_, width_ and height_ against a concurrent pixmap() read. The signal is emitted
  // after the lock is released.
  bool set_icon(const RgbaImage& image) override {
    if (!image_is_valid(image)) return false;
    {
      std::lock_guard lock(m_);
      argb_ = to_argb(image);
      width_ = image.width;
      height_ = image.height;
    }
    // NewIcon carries no data. Hosts react by reading IconPixmap again, which pixmap() answers
    // from the new buffer.
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr, nullptr);
    return true;
  }

 private:
  // fail takes ownership of err, which may be null, and frees it after copying its message.
  Status fail(const std::string& what, GError* err) {
    std::string text = what + (err ? std::string(": ") + err->message : std::string());
    if (err) g_error_free(err);
    return make_error(std::move(text));
  }

  // Holding the lock until the variant is built keeps width_, height_ and the bytes from a single
  // set_icon call together.
  GVariant* pixmap() {
    std::lock_guard lock(m_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(width_), static_cast<gint32>(height_),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1));
    return g_variant_builder_end(&b);
  }

  // Each name in kItemXml is answered here. Any name not matched by a branch falls through to an
  // empty string.
  GVariant* property(const char* name) {
    if (!std::strcmp(name, "Category")) return g_variant_new_string("ApplicationStatus");
    if (!std::strcmp(name, "Id")) return g_variant_new_string(config_.id.c_str());
    if (!std::strcmp(name, "Title")) return g_variant_new_string(config_.title.c_str());
    if (!std::strcmp(name, "Status")) return g_variant_new_string("Active");
    if (!std::strcmp(name, "WindowId")) return g_variant_new_int32(0);
    if (!std::strcmp(name, "IconPixmap")) return pixmap();
    if (!std::strcmp(name, "OverlayIconPixmap") || !std::strcmp(name, "AttentionIconPixmap")) return empty_pixmaps();
    if (!std::strcmp(name, "ToolTip"))
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), config_.tooltip.c_str(), "");
    // a click on the icon opens the menu; the program has no handler of its own for it
    if (!std::strcmp(name, "ItemIsMenu")) return g_variant_new_boolean(TRUE);
    if (!std::strcmp(name, "Menu")) return g_variant_new_object_path(kMenuPath);
    // IconName, IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName
    return g_variant_new_string("");
  }

  // This is called from both the name callback and the watcher callback. It does nothing until
  // both flags are true, and it registers again each time the watcher reappears after a restart.
  void register_with_watcher() {
    if (!name_acquired_ || !watcher_present_) return;
    g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
                           on_registered, this);
  }

  // This is the completion of RegisterStatusNotifierItem. A success reply is simply released.
  static void on_registered(GObject* source, GAsyncResult* res, gpointer self) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (r) {
      g_variant_unref(r);
      return;
    }
    // cancelled means the tray is gone: touch nothing of it
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      log::get(log::kCore)->warn("Tray-Symbol konnte nicht beim StatusNotifierWatcher angemeldet werden: {}", err->message);
    g_error_free(err);
  }

  // Names are acquired asynchronously after g_bus_own_name_on_connection. Registration is
  // attempted only from here or from on_watcher_appeared.
  static void on_name_acquired(GDBusConnection*, const char*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->name_acquired_ = true;
    t->register_with_watcher();
  }
  // The flag is cleared so that a watcher appearing later does not register a name this tray no
  // longer owns.
  static void on_name_lost(GDBusConnection*, const char* name, gpointer self) {
    static_cast<SniTray*>(self)->name_acquired_ = false;
    log::get(log::kCore)->warn("Tray-Symbol: Busname {} nicht verfügbar", name);
  }
  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->watcher_present_ = true;
    t->register_with_watcher();
  }
  // watcher_present_ stays false until the watcher returns. on_watcher_appeared then registers
  // again.
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
    static_cast<SniTray*>(self)->watcher_present_ = false;
    log::get(log::kCore)->warn(
        "Kein StatusNotifierWatcher auf dem Sitzungsbus: das Tray-Symbol erscheint, sobald ein Infobereich läuft");
  }

  // The item's id is read back from the data attached in start() and handed to on_menu. Nothing is
  // called when either the id or the handler is missing.
  static void on_item_activated(DbusmenuMenuitem* mi, guint, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "voxtrell-id"));
    if (id && t->config_.on_menu) t->config_.on_menu(id);
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError**, gpointer self) {
    return static_cast<SniTray*>(self)->property(name);
  }
  // Every method gets an empty reply, so callers are answered without any action being taken.
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) {
    // Activate, ContextMenu, SecondaryActivate, Scroll: the host opens the menu itself
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  TrayConfig config_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  GCancellable* cancellable_ = g_cancellable_new();
  std::string bus_name_;
  bool name_acquired_ = false;
  bool watcher_present_ = false;

  std::mutex m_;
  std::vector<std::uint8_t> argb_;
  // This initializer relies on config_ being declared above it, so the image has already been
  // moved in.
  std::uint32_t width_ = config_.image.width;
  std::uint32_t height_ = config_.image.height;
};

}  // namespace

// If start() fails, the tray is destroyed here, and its destructor undoes whatever was set up
// before the failure.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config) {
  auto tray = std::make_unique<SniTray>(std::move(config));
  if (auto st = tray->start(); !st) return std::move(st).take_error();
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace voxtrell
