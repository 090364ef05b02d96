#pragma once
// A StatusNotifierWatcher of our own on a second connection to the session bus, as a tray host
// would run one: it takes the item's registration, reads its properties and its dbusmenu layout
// and clicks menu items. Every call is asynchronous and waited for by running the default main
// context, so the item, served by the same context, can answer.
#include <gio/gio.h>

#include <optional>
#include <string>

#include "core/app.hpp"
#include <vector>

namespace voxtrell::test {

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  bool has_shortcut = false;
  std::string type;
};

class SniWatcher {
 public:
  SniWatcher();
  ~SniWatcher();

  // owns org.kde.StatusNotifierWatcher; false when that fails
  bool start();
  void stop();

  // waits for an item's registration
  bool wait_for_item();
  const std::string& item_service() const { return service_; }

  // a property of the item (owned by the caller), null on error
  GVariant* item_property(const char* name);
  std::vector<MenuEntry> menu();
  bool click(int menu_id);
  int new_icon_signals() const { return new_icon_; }

 private:
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params);
  static void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                          gpointer self);

  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint signal_id_ = 0;
  bool owned_ = false;
  bool lost_ = false;
  std::string service_;
  std::string menu_path_;
  int new_icon_ = 0;
};

// A text property of the watched item; "<error>" when it cannot be read.
std::string string_property(SniWatcher& w, const char* name);
// An IconPixmap value (one pixmap) back as RGBA, from the A, R, G, B bytes the protocol carries.
RgbaImage read_pixmap(GVariant* pixmaps);
struct Tooltip {
  std::string title;
  std::string body;
};
// The item's ToolTip property; none when it cannot be read.
std::optional<Tooltip> read_tooltip(SniWatcher& w);
// The id of the menu item with this label, -1 when there is none.
int menu_id(SniWatcher& w, const std::string& label);

}  // namespace voxtrell::test
