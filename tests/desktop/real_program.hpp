#pragma once
// The real program on the test desktop, driven from outside: WebKitWebDriver starts it (through
// launch_program.sh, which keeps its PID, standard error and exit code in the run folder), the
// test runs scripts in its pages, and X tools look at its windows. Everything started here is
// ended by PID when the object goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "child_process.hpp"
#include "test_support.hpp"
#include "x_keys.hpp"

namespace voxtrell::test {

using namespace std::chrono_literals;

// Runs a program found through PATH and gives its standard output without the trailing newline.
std::string run_trimmed(const std::vector<std::string>& argv);

// ---- X windows (ids as xdotool prints them) ----
std::string map_state(const std::string& window);  // "IsViewable", "IsUnMapped", ...
std::string active_window();
// (key grabs of other clients: x_keys.hpp)

// A page command's answer: ok with the value, or the error text.
struct PageReply {
  bool ok = false;
  json::Value value;
  std::string error;
};

// One event as a page's listener saw it.
struct PageEvent {
  std::string payload;     // JSON text
  double at_ms = 0;        // performance.now() in that page
};

class RealProgram {
 public:
  struct Options {
    std::string log_filter = "info";
    std::optional<std::string> settings_json;  // written as settings.json before the start
    std::map<std::string, std::string> env;      // more for the program's environment
  };

  RealProgram();
  ~RealProgram();
  RealProgram(const RealProgram&) = delete;
  RealProgram& operator=(const RealProgram&) = delete;

  // the program's data folder ($XDG_DATA_HOME/voxtrell), there before the start
  std::filesystem::path data_dir() const { return base_ / "data" / "voxtrell"; }
  const std::filesystem::path& base() const { return base_; }

  // Starts the driver and a session (which starts the program), waits for the start-up line and
  // finds both pages and windows. The error says what did not happen.
  Status start(const Options& options);

  // Kills the program with `signal`, so none of its own clean-up runs, waits until it and the
  // processes it started have ended, and ends the driver. The folders stay, with whatever the
  // program left in them, for another start(). The error says what did not end.
  Status kill_program(int signal);
  // Runs the program once more beside the running one, with its environment and without the
  // driver, as a user's second start would; its exit code once it has ended within the time.
  std::optional<int> second_start(std::chrono::milliseconds timeout, std::string* err = nullptr);

  pid_t pid() const { return pid_; }
  std::string log() const;
  bool wait_log(const std::string& fragment, std::chrono::milliseconds timeout = 20s) const;
  // the exit code once the program has ended within the time
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool alive() const;

  const std::string& main_window() const { return main_window_; }
  // A close request through the window manager, as the title bar's button sends; true once the
  // main window is hidden.
  bool close_main_window();
  const std::string& overlay_window() const { return overlay_window_; }

  // ---- in a page ("main" or "overlay") ----
  // Runs an async script body; it ends by calling done(text). The text it gives, or the error.
  Result<std::string> script(const std::string& label, const std::string& body, const std::string& arg = "");
  PageReply invoke(const std::string& command, const std::string& args_json = "{}");
  // From now on every `event` reaching the page is kept, in order.
  Status record_events(const std::string& label, const std::string& event);
  std::vector<PageEvent> events(const std::string& label, const std::string& event);
  bool wait_events(const std::string& label, const std::string& event, std::size_t count,
                   std::chrono::milliseconds timeout = 20s);
  // document.visibilityState changes of the page since record_events was first called there
  std::vector<PageEvent> visibility_changes(const std::string& label);

 private:
  Result<json::Value> webdriver(http::Method method, const std::string& path, std::optional<std::string> body);
  Status switch_to(const std::string& label);
  void stop();
  std::map<std::string, std::string> environment_changes(const Options& options) const;

  std::filesystem::path base_;
  Options options_;
  ChildProcess driver_;
  std::string driver_url_;  // the driver's address, e.g. http://127.12.34.56:41234
  std::unique_ptr<http::Client> http_;
  std::string session_;
  std::map<std::string, std::string> handles_;  // label -> window handle
  std::string current_;
  pid_t pid_ = -1;
  pid_t launcher_pid_ = -1;
  std::optional<int> exit_code_;
  std::string main_window_;
  std::string overlay_window_;
};

// the main page's notices as "type|text", one a line
std::string notices(RealProgram& program);

// The program a paste goes into (tests/support/paste_target): a window with a focused text
// field that reports on its standard output. Ended by closing its input, then by PID.
class PasteTarget {
 public:
  PasteTarget() = default;
  ~PasteTarget();
  bool start(const std::string& program);
  bool saw(const std::string& line) const;
  std::size_t count(const std::string& line) const;  // how often it reported this line
  bool send(const std::string& command);              // a line on its input ("clear")
  std::string text() const;  // the field's last reported text
  std::string window() const;

 private:
  ChildProcess child_;
  int in_ = -1;
  int out_ = -1;
  struct Lines;
  std::shared_ptr<Lines> lines_;
};

}  // namespace voxtrell::test
