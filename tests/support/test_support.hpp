#pragma once
// Helpers shared by the tests.
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "commands/dispatcher.hpp"
#include "hotkey/hotkey.hpp"

namespace voxtrell::test {

// How a test names its data home to the program.
enum class DataHomeVia {
  XdgDataHome,  // $XDG_DATA_HOME
  Home,         // $HOME/.local/share, with XDG_DATA_HOME unset
};

// A fresh XDG_DATA_HOME (and working folder) for one test; removed afterwards.
class TempDataHome {
 public:
  TempDataHome();
  // The data home in a folder named `name` (any bytes but '/' and NUL) inside a fresh temporary
  // folder, named through `via`.
  explicit TempDataHome(const std::string& name, DataHomeVia via = DataHomeVia::XdgDataHome);
  ~TempDataHome();
  // the base folder the data folder lies in
  const std::filesystem::path& base() const { return base_; }
  std::filesystem::path data_dir() const { return base_ / "voxtrell"; }
  std::filesystem::path file(const std::string& name) const { return data_dir() / name; }
  // A file in the place of the model `name`, so that a recording may start; it is no model.
  void place_model(const std::string& name = "base") const;

 private:
  struct SavedVar {
    const char* name;
    std::optional<std::string> value;
  };
  void set_var(const char* name, const char* value);

  std::filesystem::path root_;  // what is removed at the end
  std::filesystem::path base_;
  std::vector<SavedVar> saved_;
};

// Removes a folder a whole program used: its web processes outlive it by a moment and may still
// write their stores there, so removal is tried again until it holds (at most 15 s).
void remove_program_folder(const std::filesystem::path& dir);
std::string read_file(const std::filesystem::path& p);

// Checks pred every few milliseconds until it holds or the timeout passes; for states that
// announce themselves by no event.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
void write_file(const std::filesystem::path& p, const std::string& content);
// standard output of a program (argument vector), empty when it cannot be started
std::string run_out(const std::vector<std::string>& argv);
// without line breaks and blanks at the end
std::string trim(std::string s);

// Collects log lines ("level target message") while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& filter = "info");
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;
  std::size_t count(const std::string& fragment) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

struct RecordedEvent {
  std::string target;  // "*" for all windows, else the label
  std::string name;
  std::string payload;
};

// A hotkey service that records what is asked of it ("register ctrl+space", "unregister ...").
class FakeHotkeyService : public HotkeyService {
 public:
  Status register_hotkey(const HotkeyCombination& combination, HotkeyHandler handler) override;
  Status unregister_hotkey(const HotkeyCombination& combination) override;
  bool is_registered(const HotkeyCombination& combination) const override;
  std::vector<HotkeyCombination> registered_combinations() const override;
  void set_lost_handler(HotkeyLostHandler handler) override;

  std::vector<std::string> calls() const;
  // texts of the registered combinations, in registration order
  std::vector<std::string> registered() const;
  // calls the handler of a registered combination as the desktop would; false when none
  bool fire(const std::string& text, HotkeyEvent event);
  // reports a registered combination lost, as a keyboard mapping change would; false when none
  bool lose(const std::string& text, const std::string& reason);

  std::optional<std::string> fail_register;  // every registration fails with this text

 private:
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::pair<HotkeyCombination, HotkeyHandler>> handlers_;
  HotkeyLostHandler lost_handler_;
};

// An application handle that records what is asked of it, with a real task runtime.
class FakeApp : public App {
 public:
  explicit FakeApp(AppSettings settings = {});
  ~FakeApp() override;

  AppState& state() override { return state_; }
  TaskRuntime& runtime() override { return runtime_; }
  void emit_all(std::string_view event, const std::string& payload) override;
  void emit_to(std::string_view label, std::string_view event, const std::string& payload) override;
  bool has_window(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool set_window_position(std::string_view label, double x, double y) override;
  bool set_always_on_top(std::string_view label, bool on_top) override;
  // what show_window and hide_window made of it; "main" is visible at first
  bool is_window_visible(std::string_view label) override;
  void notify(std::string_view body) override;
  std::optional<std::vector<Monitor>> monitors() override;
  bool set_tray_icon(std::string_view id, const RgbaImage& image) override;
  void set_dark_preference(bool dark) override;
  void exit(int code) override;
  HotkeyService* hotkeys() override { return hotkey_service; }
  std::string hotkey_service_error() override { return hotkey_service_failure; }

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  // window operations as "show main", "position overlay 10,20", ...
  std::vector<std::string> window_ops() const;
  std::vector<RgbaImage> tray_images() const;
  // the bodies of the desktop notifications, in order
  std::vector<std::string> notifications() const;
  std::vector<bool> dark_preferences() const;
  // waits until pred holds for the recorded events, up to the timeout
  bool wait_for_events(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::optional<std::vector<Monitor>> monitor_list = std::vector<Monitor>{{"Test", 0, 0, 1920, 1080, 1.0}};
  std::optional<int> exit_code;
  std::vector<std::string> missing_windows;
  // runs inside show_window before it is recorded (a test can hold a caller there)
  std::function<void(std::string_view label)> before_show;
  FakeHotkeyService fake_hotkeys;
  // what hotkeys() returns: the fake above unless a test points it elsewhere (or at nothing)
  HotkeyService* hotkey_service = &fake_hotkeys;
  // why there is no service, when hotkey_service is none
  std::string hotkey_service_failure;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> window_ops_;
  std::vector<RgbaImage> tray_images_;
  std::vector<std::string> notifications_;
  std::vector<std::string> visible_{"main"};
  std::vector<bool> dark_preferences_;
  AppState state_;
  TaskRuntime runtime_;
};

}  // namespace voxtrell::test
