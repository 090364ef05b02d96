/*
 * Lets a WebDriver automation session control the program's web views. When a session starts, the
 * target's package name and dotted version go into WebKit's application info. The session's view
 * requests and its close are then routed to the target's callbacks. One Automation record is
 * shared by both session handlers.
 */
#include "platform/linux/webkitgtk_automation.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace voxtrell::shell {
namespace {

struct Automation {
  AutomationTarget target;
  // Counts view requests over every session this record serves.
  int create_web_view_calls = 0;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<Automation*>(data);
  // the first request of a session gets our main window; we make no further ones
  if (self->create_web_view_calls++ > 0) return nullptr;
  return self->target.main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<Automation*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->target.package_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are missing or unreadable stay 0; "2.5" gives version 2.5.0.
  std::sscanf(self->target.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  // The unary plus turns the captureless lambda into a plain function pointer, as G_CALLBACK
  // needs.
  g_signal_connect(session, "will-close", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                     static_cast<Automation*>(d)->target.session_closed();
                   }),
                   self);
}

}  // namespace

bool automation_requested() {
  const char* automation = std::getenv("VOXTRELL_AUTOMATION");
  // Only exactly "1" enables automation; "true" or "01" do not.
  return automation && std::strcmp(automation, "1") == 0;
}

void allow_automation(WebKitWebContext* context, AutomationTarget target) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // lives as long as the context, which lives as long as the program
  auto* automation = new Automation{std::move(target)};
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), automation);
}

}  // namespace voxtrell::shell
