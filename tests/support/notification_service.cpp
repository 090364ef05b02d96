/*
 * Serves org.freedesktop.Notifications from a worker thread. start() creates a private main
 * context and loop, and the thread runs Impl::run, which opens its own session-bus connection,
 * registers the object described by kXml and requests the name. settle() then tells start(),
 * through m_ and cv_, whether the name was won. Notify calls become Notification records appended
 * to received_ under m_ and announced on cv_, which received() and wait_for() read. stop() queues
 * a quit on the worker's context, joins the thread and frees the loop and context, after run() has
 * unregistered and closed everything.
 */
#include "notification_service.hpp"

#include <gio/gio.h>

#include <cstring>

namespace voxtrell::test {
namespace {

// run() registers interfaces[0], so this one interface is what gets served; Notify's argument
// order here is the order on_method unpacks.
constexpr const char* kXml = R"XML(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
   <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
 </interface>
</node>)XML";

}  // namespace

struct NotificationService::Impl {
  NotificationService* owner = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint own_id = 0;
  // Notify answers with ids counting up from 1; only the worker thread touches this counter.
  guint32 next_id = 1;

  // Only the first call decides owned_: a later name-lost after name-acquired sets nothing but
  // settled_. notify_all outside the lock wakes start().
  void settle(bool owned) {
    {
      std::lock_guard lock(owner->m_);
      if (!owner->settled_) owner->owned_ = owned;
      owner->settled_ = true;
    }
    owner->cv_.notify_all();
  }

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    NotificationService* s = self->owner;
    if (!std::strcmp(method, "GetCapabilities")) {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      // capabilities_ is read without the lock because only the constructor writes it.
      for (const auto& c : s->capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (!std::strcmp(method, "Notify")) {
      const char *app_name, *app_icon, *summary, *body;
      guint32 replaces;
      GVariant* actions;
      GVariant* hints;
      gint32 expire;
      // The & formats borrow strings from params, so they are copied into std::string before
      // params goes; the @ formats return new references, released below.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions,
                    &hints, &expire);
      Notification n{app_name, app_icon, summary, body, {}};
      const char* entry = nullptr;
      // Without a desktop-entry hint, or with one that is not a string, desktop_entry stays empty.
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
      g_variant_unref(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(s->m_);
        s->received_.push_back(std::move(n));
      }
      s->cv_.notify_all();
      // The reply comes after the record is stored, so a sender that has seen the reply finds the
      // notification in received().
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_id++));
    } else if (!std::strcmp(method, "GetServerInformation")) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "voxtrell tests", "1", "1.2"));
    } else {
      // CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run() {
    // Pushing the context first makes the connection, the object and the name-owning callbacks
    // dispatch on this thread's context instead of the test's default one.
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // This connection is separate from the shared bus connection, so its callbacks stay on this
    // thread and closing it leaves the test's connection alone.
    if (address)
      conn = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    g_free(address);
    // With no bus, start() learns of the failure at once instead of waiting out its 10 s.
    if (!conn) {
      settle(false);
      g_main_context_pop_thread_default(context);
      return;
    }
    node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    object_id = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
    // DO_NOT_QUEUE: when another owner holds the name, the lost callback fires and start() returns
    // false instead of waiting in the queue.
    own_id = g_bus_own_name_on_connection(
        conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer data) { static_cast<Impl*>(data)->settle(true); },
        [](GDBusConnection*, const char*, gpointer data) { static_cast<Impl*>(data)->settle(false); }, this, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(own_id);
    g_dbus_connection_unregister_object(conn, object_id);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_dbus_node_info_unref(node);
    // Drains whatever is still pending on the context before it is popped and later freed.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

NotificationService::NotificationService(std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)) {}

NotificationService::~NotificationService() { stop(); }

bool NotificationService::start() {
  // A second start() returns the first result without starting a new thread.
  if (impl_) return owned_;
  impl_ = new Impl;
  impl_->owner = this;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  thread_ = std::thread([this] { impl_->run(); });
  std::unique_lock lock(m_);
  // Waits up to 10 s for settle(); on timeout owned_ is still false and the worker keeps running
  // until stop().
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return settled_; });
  return owned_;
}

void NotificationService::stop() {
  if (!impl_) return;
  // The quit must run on the worker's context; g_main_context_invoke queues it there because this
  // thread does not own that context.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  // The thread is joined before the loop and context are unreffed, since run() uses both until it
  // returns.
  thread_.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  delete impl_;
  impl_ = nullptr;
}

std::vector<Notification> NotificationService::received() const {
  std::lock_guard lock(m_);
  return received_;
}

// True once count notifications have arrived in total, including those from before the call; false
// on timeout.
bool NotificationService::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

}  // namespace voxtrell::test
