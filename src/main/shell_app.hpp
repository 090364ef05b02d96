#pragma once
// The application handle of the running program, on top of our web-view shell.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/app.hpp"
#include "hotkey/hotkey.hpp"
#include "tray/tray.hpp"
#include "shell/shell.hpp"

namespace voxtrell {

class ShellApp : public App {
 public:
  ShellApp(shell::Shell& shell, AppSettings settings);
  ~ShellApp() override;

  AppState& state() override { return state_; }
  TaskRuntime& runtime() override { return runtime_; }
  void emit_all(std::string_view event, const std::string& payload_json) override;
  void emit_to(std::string_view label, std::string_view event, const std::string& payload_json) override;
  bool has_window(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool set_window_position(std::string_view label, double x, double y) override;
  bool set_always_on_top(std::string_view label, bool on_top) override;
  bool is_window_visible(std::string_view label) override;
  void notify(std::string_view body) override;
  std::optional<std::vector<Monitor>> monitors() override;
  bool set_tray_icon(std::string_view id, const RgbaImage& image) override;
  void set_dark_preference(bool dark) override { shell_.set_dark_preference(dark); }
  void exit(int code) override;
  HotkeyService* hotkeys() override { return hotkeys_.get(); }
  std::string hotkey_service_error() override { return hotkey_error_; }

  // The set-up step hands over what it built; both live as long as the program.
  void keep_tray(std::unique_ptr<TrayIcon> tray);
  // The hotkey service, or why it could not be created.
  void keep_hotkeys(Result<std::unique_ptr<HotkeyService>> service) {
    if (service) hotkeys_ = std::move(*service);
    else hotkey_error_ = service.error();
  }

  // The tray registers how the image of its icon `id` is replaced; until then set_tray_icon
  // fails for that id.
  using TrayImageFn = std::function<bool(const RgbaImage&)>;
  void set_tray_image_handler(std::string id, TrayImageFn fn);

 private:
  shell::Shell& shell_;
  AppState state_;
  TaskRuntime runtime_;
  std::mutex tray_mutex_;
  std::map<std::string, TrayImageFn, std::less<>> tray_;
  std::unique_ptr<TrayIcon> tray_icon_;
  std::unique_ptr<HotkeyService> hotkeys_;
  std::string hotkey_error_;
};

}  // namespace voxtrell
