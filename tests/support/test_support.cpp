/*
 * Gives tests a private data home with the environment put back afterwards, small file, process
 * and polling helpers, a log sink that keeps formatted lines, and fakes of the hotkey service and
 * the application handle. Each fake locks its own mutex around every record, so tests may read it
 * while tasks on other threads write. Callbacks that tests supply (hotkey handlers, lost handlers,
 * before_show) run outside that mutex. FakeApp signals its condition variable on each event and
 * notification, which lets wait_for_events block instead of polling.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/log.hpp"
#include "common/process.hpp"

namespace voxtrell::test {

namespace {

std::filesystem::path make_temp_folder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "voxtrell-test.XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder with
  // owner-only access, so the path is read back from tmpl.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
  return tmpl;
}

}  // namespace

// Each call pushes the earlier value, or its absence, before changing the variable. The destructor
// replays the list backwards, so a variable set twice ends at the value it had before the first
// call.
void TempDataHome::set_var(const char* name, const char* value) {
  const char* old = std::getenv(name);
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// Here the temporary folder itself is the data home, so base_ and root_ are the same path.
TempDataHome::TempDataHome() : root_(make_temp_folder()), base_(root_) {
  set_var("XDG_DATA_HOME", base_.c_str());
}

TempDataHome::TempDataHome(const std::string& name, DataHomeVia via) : root_(make_temp_folder()) {
  const auto home = root_ / name;
  std::filesystem::create_directories(home);
  if (via == DataHomeVia::XdgDataHome) {
    base_ = home;
    set_var("XDG_DATA_HOME", home.c_str());
  } else {
    // With XDG_DATA_HOME unset the program falls back to HOME/.local/share. Only home is created
    // here; the .local/share part is made by whoever writes there first, for instance place_model.
    base_ = home / ".local" / "share";
    set_var("XDG_DATA_HOME", nullptr);
    set_var("HOME", home.c_str());
  }
}

// For the default name this writes models/ggml-base.bin in the data folder; its text is no model,
// only something that exists.
void TempDataHome::place_model(const std::string& name) const {
  std::filesystem::create_directories(data_dir() / "models");
  write_file(data_dir() / "models" / ("ggml-" + name + ".bin"), "no model, only its file");
}

// Variables are restored before the folder goes. owner_all on base_ lets remove_all enter a data
// home a test made unreadable or unwritable. Errors, as for a base_ that was never created, are
// ignored through ec.
TempDataHome::~TempDataHome() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) ::setenv(it->name, it->value->c_str(), 1);
    else ::unsetenv(it->name);
  }
  std::error_code ec;
  std::filesystem::permissions(base_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(root_, ec);
}

// Retries every 200 ms. After 15 s it gives up without reporting, leaving whatever could not be
// removed.
void remove_program_folder(const std::filesystem::path& dir) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec || std::chrono::steady_clock::now() > end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// After the deadline pred is asked once more, so a state reached during the last 5 ms sleep still
// counts as success.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Any failure of process::run, such as a program that cannot be started, gives an empty string,
// the same as a program that printed nothing.
std::string run_out(const std::vector<std::string>& argv) {
  auto r = process::run(argv);
  return r ? r->out : std::string();
}

// Only '\n' and ' ' are cut, and only at the end: "ok \n\n" becomes "ok", while "\tok\r\n" becomes
// "\tok\r".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// base_sink locks its mutex_ around each sink_it_ call, so lines grows under that lock and
// snapshot takes the same lock to copy it. Each line is level, logger name and message joined by
// single spaces.
struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                    std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return lines;
  }
};

// The sink is attached only after the filter is set, and the destructor detaches it before
// clearing the filter, so lines holds only messages that passed this filter.
LogCapture::LogCapture(const std::string& filter) : sink_(std::make_shared<Sink>()) {
  log::init();
  log::set_filter(filter);
  log::set_extra_sink(sink_);
}

LogCapture::~LogCapture() {
  log::set_extra_sink(nullptr);
  log::set_filter("");
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

bool LogCapture::contains(const std::string& fragment) const { return count(fragment) > 0; }

// Counts lines, not occurrences: a line that holds the fragment twice counts once.
std::size_t LogCapture::count(const std::string& fragment) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.find(fragment) != std::string::npos) ++n;
  return n;
}

// The call is recorded before fail_register and the duplicate check, so calls() lists refused
// attempts too. Refusing a duplicate keeps at most one handler per combination.
Status FakeHotkeyService::register_hotkey(const HotkeyCombination& c, HotkeyHandler handler) {
  std::lock_guard lock(m_);
  calls_.push_back("register " + c.text());
  if (fail_register) return make_error(*fail_register);
  for (auto& [combination, h] : handlers_)
    if (combination == c) return make_error("already registered: " + c.text());
  handlers_.emplace_back(c, std::move(handler));
  return ok_status();
}

// Also recorded when the combination was not registered, which returns an error.
Status FakeHotkeyService::unregister_hotkey(const HotkeyCombination& c) {
  std::lock_guard lock(m_);
  calls_.push_back("unregister " + c.text());
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it)
    if (it->first == c) {
      handlers_.erase(it);
      return ok_status();
    }
  return make_error("not registered: " + c.text());
}

bool FakeHotkeyService::is_registered(const HotkeyCombination& c) const {
  std::lock_guard lock(m_);
  for (auto& [combination, h] : handlers_)
    if (combination == c) return true;
  return false;
}

std::vector<HotkeyCombination> FakeHotkeyService::registered_combinations() const {
  std::lock_guard lock(m_);
  std::vector<HotkeyCombination> out;
  for (auto& [combination, h] : handlers_) out.push_back(combination);
  return out;
}

void FakeHotkeyService::set_lost_handler(HotkeyLostHandler handler) {
  std::lock_guard lock(m_);
  lost_handler_ = std::move(handler);
}

// is_registered takes m_ itself, so it is called before locking. The handler is copied under the
// lock and run outside it, so it may call back into this service, for instance unregister, without
// deadlocking on the non-recursive mutex. Unparsable text gives false.
bool FakeHotkeyService::lose(const std::string& text, const std::string& reason) {
  auto parsed = parse_hotkey(text);
  if (!parsed || !is_registered(*parsed)) return false;
  HotkeyLostHandler handler;
  {
    std::lock_guard lock(m_);
    handler = lost_handler_;
  }
  if (handler) handler(*parsed, reason);
  return true;
}

std::vector<std::string> FakeHotkeyService::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

std::vector<std::string> FakeHotkeyService::registered() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (auto& [combination, h] : handlers_) out.push_back(combination.text());
  return out;
}

// Same pattern as lose: the handler is copied under m_ and called after the lock is released.
bool FakeHotkeyService::fire(const std::string& text, HotkeyEvent event) {
  auto parsed = parse_hotkey(text);
  if (!parsed) return false;
  HotkeyHandler handler;
  {
    std::lock_guard lock(m_);
    for (auto& [combination, h] : handlers_)
      if (combination == *parsed) handler = h;
  }
  if (!handler) return false;
  handler(*parsed, event);
  return true;
}

FakeApp::FakeApp(AppSettings settings) : state_(std::move(settings)) {}
// The runtime is shut down in the destructor's body, while every recorded member still exists.
FakeApp::~FakeApp() { runtime_.shutdown(); }

// Each record wakes wait_for_events through cv_. "*" marks a broadcast in RecordedEvent::target.
void FakeApp::emit_all(std::string_view event, const std::string& payload) {
  std::lock_guard lock(m_);
  events_.push_back({"*", std::string(event), payload});
  cv_.notify_all();
}

void FakeApp::emit_to(std::string_view label, std::string_view event, const std::string& payload) {
  std::lock_guard lock(m_);
  events_.push_back({std::string(label), std::string(event), payload});
  cv_.notify_all();
}

// Appends the text under m_ and ends the enclosing function with true, so every recorded window
// operation reports success.
#define VOX_RECORD(text)          \
  {                               \
    std::lock_guard lock(m_);     \
    window_ops_.push_back(text);  \
  }                               \
  return true;

// Reads missing_windows without m_. Every label not listed counts as existing.
bool FakeApp::has_window(std::string_view l) {
  return std::find(missing_windows.begin(), missing_windows.end(), l) == missing_windows.end();
}

// before_show runs before m_ is taken, so a test hook that blocks holds this caller but not other
// threads recording into the fake. A label already visible is not added twice.
bool FakeApp::show_window(std::string_view l) {
  if (before_show) before_show(l);
  {
    std::lock_guard lock(m_);
    if (std::find(visible_.begin(), visible_.end(), l) == visible_.end()) visible_.emplace_back(l);
  }
  VOX_RECORD("show " + std::string(l))
}
bool FakeApp::hide_window(std::string_view l) {
  {
    std::lock_guard lock(m_);
    // std::erase drops every copy of the label. Hiding a window that is not visible still records
    // the operation.
    std::erase(visible_, l);
  }
  VOX_RECORD("hide " + std::string(l))
}
bool FakeApp::focus_window(std::string_view l) { VOX_RECORD("focus " + std::string(l)) }
bool FakeApp::set_window_position(std::string_view l, double x, double y) {
  // Default stream formatting: x 10.0 and y 20.0 are recorded as "position overlay 10,20".
  std::ostringstream s;
  s << "position " << l << " " << x << "," << y;
  VOX_RECORD(s.str())
}
bool FakeApp::set_always_on_top(std::string_view l, bool on) {
  VOX_RECORD("on_top " + std::string(l) + (on ? " true" : " false"))
}
#undef VOX_RECORD

bool FakeApp::is_window_visible(std::string_view l) {
  std::lock_guard lock(m_);
  return std::find(visible_.begin(), visible_.end(), l) != visible_.end();
}

void FakeApp::notify(std::string_view body) {
  std::lock_guard lock(m_);
  notifications_.emplace_back(body);
  cv_.notify_all();
}

std::vector<std::string> FakeApp::notifications() const {
  std::lock_guard lock(m_);
  return notifications_;
}

// Returns the test's monitor_list as it stands, so a test that sets it to nullopt gets no monitor
// list.
std::optional<std::vector<Monitor>> FakeApp::monitors() { return monitor_list; }

bool FakeApp::set_tray_icon(std::string_view, const RgbaImage& image) {
  std::lock_guard lock(m_);
  tray_images_.push_back(image);
  return true;
}

void FakeApp::set_dark_preference(bool dark) {
  std::lock_guard lock(m_);
  dark_preferences_.push_back(dark);
}

std::vector<bool> FakeApp::dark_preferences() const {
  std::lock_guard lock(m_);
  return dark_preferences_;
}

// Only stores the code; nothing stops.
void FakeApp::exit(int code) { exit_code = code; }

std::vector<RecordedEvent> FakeApp::events() const {
  std::lock_guard lock(m_);
  return events_;
}

// Filters a copy taken by events(), so the lock is not held while comparing.
std::vector<RecordedEvent> FakeApp::events_named(const std::string& name) const {
  std::vector<RecordedEvent> out;
  for (auto& e : events())
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> FakeApp::window_ops() const {
  std::lock_guard lock(m_);
  return window_ops_;
}

std::vector<RgbaImage> FakeApp::tray_images() const {
  std::lock_guard lock(m_);
  return tray_images_;
}

// pred runs with m_ held, once at the start and on each wake by emit_all, emit_to or notify, so it
// must not call accessors such as events() that lock m_ again. At the timeout it returns pred's
// last result.
bool FakeApp::wait_for_events(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

}  // namespace voxtrell::test
