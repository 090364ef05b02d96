#pragma once
// Our web-view shell: windows with web views that show the built-in pages from the custom scheme
// voxtrell://localhost/, the page bridge (commands in, replies and events out), the monitor
// list, the single-instance rule and the exit. The event loop owns the main thread; every public
// operation may be called from any thread and is carried to the main thread. The platform
// backend defines the class (on Linux GTK 3 + WebKitGTK 4.1, src/platform/linux/).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/shell_config.hpp"
#include "shell/single_instance.hpp"

namespace voxtrell::shell {

// One monitor: position and size in physical pixels.
struct MonitorInfo {
  std::string name;  // empty when the platform has none
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};

enum class WindowEvent { CloseRequested };

// What the single-instance rule made of this start.
enum class InstanceRole {
  kFirst,       // this start is the running instance (or the rule could not be checked)
  kHandedOver,  // another instance runs and took our arguments
};

// A reply to a page: ok with the value's JSON text, or the error text. Callable from any thread,
// once.
using ReplyFn = std::function<void(bool ok, std::string text)>;

struct Hooks {
  // every command a page of ours invokes, on the main thread
  std::function<void(std::string_view label, std::string_view command, std::string_view args_json, ReplyFn reply)>
      invoke;
  // true when the handler took care of the event and the default (closing) must not happen
  std::function<bool(std::string_view label, WindowEvent event)> window_event;
  // once, on the main thread, when every window exists and every page is in (or has not come
  // within a few seconds); an error ends the run
  std::function<Status()> setup;
};

class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Plug-in services; they set themselves up in the order added when the shell runs.
  void add_single_instance(std::function<void(const Handover&)> on_second_instance,
                           std::filesystem::path dir = InstanceLock::default_dir());
  // Desktop notifications (notify below), with the product name as sender and summary.
  void add_notifications();
  // "_blank" links and user navigations to http(s)/mailto/tel go to the default browser.
  void add_opener();

  // The single-instance rule, before anything else is read or created: an error when another
  // instance holds the lock but did not take our handover. run() claims itself when this was not
  // called.
  Result<InstanceRole> claim_instance(const std::vector<std::string>& args);

  // Runs the shell: the services, the display, the windows, the set-up hook, the loop. Returns the
  // exit code: 0 at once for a second start, else the code given to exit(); an error when the
  // shell cannot run (no display, a failed set-up, an instance that cannot be reached).
  Result<int> run(const ShellConfig& config, Hooks hooks, const std::vector<std::string>& args);

  // ---- from any thread ----
  // to every window (label none) or to the windows with this label
  void emit(std::optional<std::string_view> label, std::string_view event, std::string_view payload_json);
  bool has_window(std::string_view label);
  bool show_window(std::string_view label);
  bool hide_window(std::string_view label);
  bool focus_window(std::string_view label);
  bool set_window_position(std::string_view label, double x, double y);  // logical units
  bool set_always_on_top(std::string_view label, bool on_top);
  // mapped and not minimised
  bool is_window_visible(std::string_view label);
  // A desktop notification, not waited for; dropped unless add_notifications() was called.
  void notify(std::string body);
  std::optional<std::vector<MonitorInfo>> monitors();
  // The toolkit's own lists and menus (a select's open list) in the dark variant of the desktop
  // theme, or not; queued on the main loop, so calls take effect in their order.
  void set_dark_preference(bool dark);
  // Ends the loop; run() returns this code.
  void exit(int code);

  bool on_main_thread() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxtrell::shell
