#pragma once
// Automation of the web view by WebKitWebDriver, for the page tests only: allowed when the
// program runs with VOXTRELL_AUTOMATION=1.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace voxtrell::shell {

// VOXTRELL_AUTOMATION is "1"
bool automation_requested();

struct AutomationTarget {
  std::string package_name;
  std::string version;  // "major.minor.micro"
  // the main window's view, presented; null when there is none
  std::function<WebKitWebView*()> main_view;
  // the driver ended its session
  std::function<void()> session_closed;
};

// Lets a driver control the views of this context. A session's first request for a view gets
// the main window's; no further ones are made.
void allow_automation(WebKitWebContext* context, AutomationTarget target);

}  // namespace voxtrell::shell
