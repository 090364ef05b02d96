#pragma once
// Desktop notifications over org.freedesktop.Notifications on the session bus (GDBus). Used on
// the thread that runs the default GLib main context (the shell's main thread); every call is
// asynchronous, so a slow or missing notification service holds up nothing.
#include <memory>
#include <string>

namespace voxtrell::shell {

class DesktopNotifications {
 public:
  // app_name: the sender's name; desktop_entry: the base name of its .desktop file
  DesktopNotifications(std::string app_name, std::string desktop_entry);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // The body is escaped for services that read it as markup. Without a service on the bus the
  // notification is dropped; one warning says so until a notification gets through again.
  void notify(const std::string& summary, const std::string& body);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace voxtrell::shell
