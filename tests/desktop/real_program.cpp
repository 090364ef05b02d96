/*
 * Runs the real desktop program for end-to-end tests, driven over WebDriver. RealProgram makes a
 * private temporary folder and starts WebKitWebDriver on a random loopback address, with an
 * environment that points the program's data and runtime folders into that folder. It then opens a
 * session whose browser binary is the launcher, and reads the program's PID and exit code from
 * files the launcher writes there. After start, page work goes through script(), which runs
 * asynchronous JavaScript in a page chosen by its label, and webdriver(), which unwraps the
 * driver's "value" field; stop tears down the session, program, launcher and driver in that order.
 * PasteTarget runs a helper program over pipes and collects its output lines on a reader thread.
 */
#include "real_program.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "test_support.hpp"


namespace voxtrell::test {
namespace fs = std::filesystem;

namespace {

// A loopback address of the test's own (127.x.y.z, never 127.0.0.1) and a port free on it, for
// the driver: no other test, and nothing of the machine's, listens there.
struct Endpoint {
  std::string host;
  int port = 0;
};
// Binds port 0 so the kernel picks a free port, reads it back with getsockname, then closes the
// socket. On any failure the port stays 0, which start checks.
Endpoint free_test_endpoint() {
  std::random_device random;
  std::uniform_int_distribution<int> byte(1, 254);
  // Each of the three low bytes is in 1..254. For example, bytes 5, 6 and 7 give
  // (127<<24)|(5<<16)|(6<<8)|7, which is 127.5.6.7.
  const in_addr_t address = (127u << 24) | (unsigned(byte(random)) << 16) | (unsigned(byte(random)) << 8) | unsigned(byte(random));
  Endpoint e;
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return e;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) e = {text, ntohs(a.sin_port)};
  }
  ::close(s);
  return e;
}

// Returns nullopt when the trimmed text is empty; std::stol throws on text that does not start
// with a number.
std::optional<pid_t> read_pid(const fs::path& file) {
  const std::string text = trim(read_file(file));
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// ---- the page side: everything a test keeps in a page lives in window.__e2e ----

constexpr const char* kRecordScript = R"JS(
const e2e = window.__e2e = window.__e2e || { events: {}, visibility: [] };
if (!e2e.watchingVisibility) {
  e2e.watchingVisibility = true;
  document.addEventListener('visibilitychange', () =>
    e2e.visibility.push({ payload: JSON.stringify(document.visibilityState), at: performance.now() }));
}
const name = arg;
if (e2e.events[name]) { done('ok'); return; }
const seen = e2e.events[name] = [];
window.__VOXTRELL__.listen(name, (e) => seen.push({ payload: JSON.stringify(e.payload), at: performance.now() }))
  .then(() => done('ok'), (err) => done('error: ' + err));
)JS";

// An empty arg returns the visibility list. Any other arg returns the events recorded under that
// name, or [] if kRecordScript never ran for it in this page.
constexpr const char* kEventsScript = R"JS(
const e2e = window.__e2e || { events: {}, visibility: [] };
done(JSON.stringify(arg === '' ? e2e.visibility : (e2e.events[arg] || [])));
)JS";

// The page promise always ends in done with {ok, value} or {ok:false, error}. An undefined result
// becomes null, so "value" is still present on success.
constexpr const char* kInvokeScript = R"JS(
const { command, args } = JSON.parse(arg);
window.__VOXTRELL__.invoke(command, args).then(
  (value) => done(JSON.stringify({ ok: true, value: value === undefined ? null : value })),
  (error) => done(JSON.stringify({ ok: false, error: String(error) })));
)JS";

// Each payload stays as the JSON text the page stringified, and "at" is performance.now() in
// milliseconds. Missing fields keep their defaults, and text that is not JSON gives an empty
// vector.
std::vector<PageEvent> parse_events(const std::string& text) {
  std::vector<PageEvent> out;
  auto v = json::parse(text);
  if (!v) return out;
  for (const auto& item : v->items) {
    PageEvent e;
    if (const auto* p = item.find("payload")) e.payload = p->text;
    if (const auto* a = item.find("at")) e.at_ms = std::stod(a->text);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string run_trimmed(const std::vector<std::string>& argv) { return trim(run_out(argv)); }

// Returns the text after "Map State: " (11 characters), so "  Map State: IsViewable" gives
// "IsViewable". Returns empty if xwininfo prints no such line.
std::string map_state(const std::string& window) {
  std::istringstream in(run_trimmed({"xwininfo", "-id", window}));
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find("Map State: "); at != std::string::npos) return trim(line.substr(at + 11));
  return "";
}

std::string active_window() { return run_trimmed({"xdotool", "getactivewindow"}); }

// ---- RealProgram ----

RealProgram::RealProgram() {
  // mkdtemp replaces XXXXXX in place, so base_ is a new folder unique to this instance.
  std::string tmpl = (fs::temp_directory_path() / "voxtrell-desktop.XXXXXX").string();
  base_ = ::mkdtemp(tmpl.data());
  fs::create_directories(data_dir());
  // This folder becomes XDG_RUNTIME_DIR, which the XDG base directory spec requires to be owned by
  // the user with mode 0700.
  fs::create_directories(base_ / "run");
  ::chmod((base_ / "run").c_str(), 0700);
}

RealProgram::~RealProgram() {
  stop();
  test::remove_program_folder(base_);
}

// The session is deleted first, while the driver and program can still answer. The PID files are
// read again in case start failed before reading them. The driver is reset to an empty
// ChildProcess so that a later stop, such as the one in the destructor, finds nothing to end.
void RealProgram::stop() {
  // closing the session ends the program of a driven session by itself
  if (!session_.empty() && http_ && alive()) (void)webdriver(http::Method::Delete, "/session/" + session_, std::nullopt);
  session_.clear();
  if (pid_ <= 0) {
    if (auto p = read_pid(base_ / "program.pid")) pid_ = *p;
  }
  end_by_pid(pid_);
  // the launcher writes the exit code and ends right after the program
  if (launcher_pid_ <= 0) {
    if (auto p = read_pid(base_ / "launcher.pid")) launcher_pid_ = *p;
  }
  if (!wait_until([&] { return !process_alive(launcher_pid_); }, 5s)) end_by_pid(launcher_pid_);
  driver_.end(10s);
  driver_ = ChildProcess();
}

std::map<std::string, std::string> RealProgram::environment_changes(const Options& options) const {
  std::map<std::string, std::string> changes = options.env;
  changes.insert({
      {"VOXTRELL_AUTOMATION", "1"},
      {"VOXTRELL_LOG", options.log_filter},
      {"XDG_DATA_HOME", (base_ / "data").string()},
      {"XDG_RUNTIME_DIR", (base_ / "run").string()},
      {"GDK_BACKEND", "x11"},
      {"VOXTRELL_E2E_DIR", base_.string()},
      {"VOXTRELL_E2E_PROGRAM", VOXTRELL_PROGRAM},
      // never the machine's own Ollama: port 0 refuses at once; a stand-in server sets its own
      {"VOXTRELL_TEST_OLLAMA_URL", "http://127.0.0.1:0"},
  });
  return changes;
}

Status RealProgram::start(const Options& options) {
  if (options.settings_json) write_file(data_dir() / "settings.json", *options.settings_json);
  // what an earlier start in these folders left
  for (const char* f : {"program.pid", "program.code", "launcher.pid"}) fs::remove(base_ / f);
  // Clears everything from an earlier start so that stop, alive and switch_to never act on an old
  // PID or handle.
  pid_ = launcher_pid_ = -1;
  exit_code_.reset();
  handles_.clear();
  current_.clear();
  main_window_.clear();
  overlay_window_.clear();
  options_ = options;
  const Endpoint driver_at = free_test_endpoint();
  if (driver_at.port == 0) return make_error("no free port on a loopback address of the test's own");
  driver_url_ = "http://" + driver_at.host + ":" + std::to_string(driver_at.port);

  // the driver hands its own environment to the program it starts
  const auto env = environment_with(environment_changes(options));
  const std::string driver_log = (base_ / "driver.log").string();
  driver_ = ChildProcess({"WebKitWebDriver", "--port=" + std::to_string(driver_at.port), "--host=" + driver_at.host}, env,
                         ChildIo{.out = driver_log, .err_to_out = true});
  if (!driver_.started()) return make_error("WebKitWebDriver cannot be started");

  // The 180 s request limit is above the 120 s script timeout set below, so the driver reports a
  // slow script before the request itself fails.
  auto client = http::Client::create({.total_timeout = std::chrono::milliseconds(180'000)});
  if (!client) return make_error(client.error());
  http_ = std::make_unique<http::Client>(std::move(*client));
  const std::string& base_url = driver_url_;
  // Polls the driver's /status for up to 20 s until it answers with a success status.
  const bool up = wait_until(
      [&] {
        auto r = http_->send({http::Method::Get, base_url + "/status", std::nullopt});
        return r && r->head.success();
      },
      20s);
  if (!up) return make_error("WebKitWebDriver does not answer: " + read_file(base_ / "driver.log"));

  json::Writer caps;
  // Builds
  // {"capabilities":{"alwaysMatch":{"browserName":"voxtrell","webkitgtk:browserOptions":{"binary":launcher,"args":[]},"timeouts":{"script":120000,"pageLoad":30000}}}}.
  caps.begin_object().key("capabilities").begin_object().key("alwaysMatch").begin_object();
  caps.key("browserName").value("voxtrell");
  caps.key("webkitgtk:browserOptions").begin_object().key("binary").value(VOXTRELL_LAUNCHER);
  caps.key("args").begin_array().end_array().end_object();
  // a page that never loads fails the command waiting for it, long before the request's limit
  caps.key("timeouts").begin_object().key("script").value(std::int64_t{120'000});
  caps.key("pageLoad").value(std::int64_t{30'000}).end_object();
  caps.end_object().end_object().end_object();
  auto created = webdriver(http::Method::Post, "/session", caps.take());
  if (!created) return make_error("no session: " + created.error() + "\n" + read_file(base_ / "driver.log"));
  if (const auto* id = created->find("sessionId")) session_ = id->text;
  if (session_.empty()) return make_error("the session has no id");

  // The launcher writes program.pid once it has started the program.
  if (!wait_until([&] { return read_pid(base_ / "program.pid").has_value(); }, 20s))
    return make_error("the launcher left no PID");
  pid_ = *read_pid(base_ / "program.pid");
  // launcher.pid is optional here; stop reads it again if it is still missing.
  if (auto p = read_pid(base_ / "launcher.pid")) launcher_pid_ = *p;
  if (!wait_log("[voxtrell_lib] [info] Voxtrell gestartet"))
    return make_error("no start-up line; log:\n" + log());

  // which handle is which page
  auto current = webdriver(http::Method::Get, "/session/" + session_ + "/window", std::nullopt);
  auto all = webdriver(http::Method::Get, "/session/" + session_ + "/window/handles", std::nullopt);
  if (!current || !all) return make_error("no window handles");
  current_ = current->text;
  // Switches to each handle in turn, asks the page for window.__VOXTRELL__.label, and maps that
  // label to the handle. current_ follows every switch so that switch_to knows where the session
  // is. If two pages share a label, the later handle wins.
  for (const auto& h : all->items) {
    if (auto st = webdriver(http::Method::Post, "/session/" + session_ + "/window",
                            json::Writer().begin_object().key("handle").value(h.text).end_object().take());
        !st)
      return make_error("cannot switch to " + h.text + ": " + st.error());
    current_ = h.text;
    json::Writer body;
    body.begin_object().key("script").value("return window.__VOXTRELL__.label").key("args").begin_array().end_array();
    body.end_object();
    auto label = webdriver(http::Method::Post, "/session/" + session_ + "/execute/sync", body.take());
    if (!label) return make_error("no label in " + h.text + ": " + label.error());
    handles_[label->text] = h.text;
  }
  if (!handles_.count("main") || !handles_.count("overlay")) return make_error("the pages main and overlay are not both there");
  // Leaves the session on the main page, which is where invoke runs.
  if (auto st = switch_to("main"); !st) return st;

  // the X windows: the main window is shown, the overlay is the notification window
  const std::string pid_text = std::to_string(pid_);
  // The result of this wait is ignored because the check below covers it. Of the visible windows
  // of the PID, the last one named "Voxtrell" is kept.
  wait_until([&] {
    std::istringstream in(run_trimmed({"xdotool", "search", "--onlyvisible", "--pid", pid_text}));
    for (std::string w; std::getline(in, w);)
      if (run_trimmed({"xdotool", "getwindowname", w}) == "Voxtrell") main_window_ = w;
    return !main_window_.empty();
  });
  // Searches all windows of the PID, not only visible ones, so a hidden overlay is still found.
  // The last window of notification type wins.
  std::istringstream in(run_trimmed({"xdotool", "search", "--pid", pid_text}));
  for (std::string w; std::getline(in, w);)
    if (run_trimmed({"xprop", "-id", w, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_NOTIFICATION") != std::string::npos)
      overlay_window_ = w;
  if (main_window_.empty() || overlay_window_.empty()) return make_error("the main or the overlay window is missing");
  return ok_status();
}

namespace {

// the processes `pid` started, from /proc
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

}  // namespace

// The children are read before the signal, because /proc no longer lists them once the program is
// gone. The program counts as ended when the launcher writes program.code. Each child then gets up
// to 20 s to end, and any still running are reported with their names from /proc/<pid>/comm.
Status RealProgram::kill_program(int signal) {
  if (pid_ <= 0) return make_error("no program");
  const std::vector<pid_t> children = children_of(pid_);
  if (children.empty()) return make_error("the program has started no processes: no web process?");
  if (::kill(pid_, signal) != 0) return make_error("cannot signal the program");
  if (!wait_exit(20s)) return make_error("the program did not end after signal " + std::to_string(signal));
  std::string left;
  for (pid_t c : children)
    if (!wait_until([&] { return !process_alive(c); }, 20s))
      left += " " + std::to_string(c) + " (" + trim(read_file("/proc/" + std::to_string(c) + "/comm")) + ")";
  stop();
  if (!left.empty()) return make_error("processes of the killed program still run:" + left);
  return ok_status();
}

// Starts the program binary directly, with the same environment except that VOXTRELL_AUTOMATION is
// unset, and writes its stderr to second.err. Returns the exit code, or nullopt if it failed to
// start or ran past the timeout; in that case it is ended. *err is filled even on a timeout.
std::optional<int> RealProgram::second_start(std::chrono::milliseconds timeout, std::string* err) {
  auto changes = environment_changes(options_);
  changes["VOXTRELL_AUTOMATION"] = kUnset;
  const std::string err_file = (base_ / "second.err").string();
  ChildProcess second({VOXTRELL_PROGRAM}, environment_with(changes), ChildIo{.err = err_file});
  if (!second.started()) return std::nullopt;
  auto code = second.wait_exit(timeout);
  if (err) *err = read_file(err_file);
  if (!code) second.end(1s);
  return code;
}

// A POST without a body sends "{}". Every driver reply wraps its result in "value". On an HTTP
// failure the error reads "<error>: <message>", for example "no such window: ...".
Result<json::Value> RealProgram::webdriver(http::Method method, const std::string& path, std::optional<std::string> body) {
  if (!http_) return make_error("no driver");
  if (method == http::Method::Post && !body) body = "{}";
  auto r = http_->send({method, driver_url_ + path, std::move(body)});
  if (!r) return make_error(r.error());
  auto v = json::parse(r->body);
  if (!v) return make_error("not JSON from the driver: " + r->body);
  const json::Value* value = v->find("value");
  if (!value) return make_error("no value from the driver: " + r->body);
  if (!r->head.success()) {
    const auto* msg = value->find("message");
    const auto* err = value->find("error");
    return make_error((err ? err->text : "") + ": " + (msg ? msg->text : r->body));
  }
  return *value;
}

// Skips the request when the session is already on that page; an unknown label is an error.
Status RealProgram::switch_to(const std::string& label) {
  auto h = handles_.find(label);
  if (h == handles_.end()) return make_error("no page " + label);
  if (current_ == h->second) return ok_status();
  auto st = webdriver(http::Method::Post, "/session/" + session_ + "/window",
                      json::Writer().begin_object().key("handle").value(h->second).end_object().take());
  if (!st) return make_error(st.error());
  current_ = h->second;
  return ok_status();
}

std::string RealProgram::log() const { return read_file(base_ / "program.err"); }

bool RealProgram::wait_log(const std::string& fragment, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return log().find(fragment) != std::string::npos; }, timeout);
}

// The exit code is cached after the first read. program.code is written by the launcher, and
// std::stoi throws if it does not start with a number.
std::optional<int> RealProgram::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const fs::path code = base_ / "program.code";
  if (!wait_until([&] { return !trim(read_file(code)).empty(); }, timeout)) return std::nullopt;
  exit_code_ = std::stoi(trim(read_file(code)));
  return exit_code_;
}

// wmctrl asks the window manager to close the window politely. Success means only that xwininfo
// reports IsUnMapped within the default wait, not that the program ended.
bool RealProgram::close_main_window() {
  run_trimmed({"wmctrl", "-i", "-c", main_window_});
  return wait_until([&] { return map_state(main_window_) == "IsUnMapped"; });
}

// The program counts as alive while its process runs and no exit code has been written yet.
bool RealProgram::alive() const { return process_alive(pid_) && trim(read_file(base_ / "program.code")).empty(); }

// WebDriver's execute/async passes the args first and the completion callback last; the prefix
// binds these to arg and done. The result must be a string: a body calling done('ok') returns
// "ok".
Result<std::string> RealProgram::script(const std::string& label, const std::string& body, const std::string& arg) {
  if (auto st = switch_to(label); !st) return make_error(st.error());
  const std::string wrapped = "const arg = arguments[0]; const done = arguments[arguments.length - 1];\n" + body;
  json::Writer w;
  w.begin_object().key("script").value(wrapped).key("args").begin_array().value(arg).end_array().end_object();
  auto v = webdriver(http::Method::Post, "/session/" + session_ + "/execute/async", w.take());
  if (!v) return make_error(v.error());
  if (v->type != json::Type::String) return make_error("the script gave no text");
  return v->text;
}

// args_json is inserted as is, so it must already be valid JSON. For example, command "ping" with
// "{}" sends {"command":"ping","args":{}}. reply.ok is false unless the page reported true.
PageReply RealProgram::invoke(const std::string& command, const std::string& args_json) {
  PageReply reply;
  const std::string arg = "{\"command\":" + json::quote(command) + ",\"args\":" + args_json + "}";
  auto text = script("main", kInvokeScript, arg);
  if (!text) {
    reply.error = "script failed: " + text.error();
    return reply;
  }
  auto v = json::parse(*text);
  if (!v) {
    reply.error = "not JSON: " + *text;
    return reply;
  }
  const auto* ok = v->find("ok");
  reply.ok = ok && ok->boolean;
  if (const auto* value = v->find("value")) reply.value = *value;
  if (const auto* error = v->find("error")) reply.error = error->text;
  return reply;
}

// kRecordScript creates window.__e2e, hooks visibilitychange once per page, and listens to each
// event name once. A repeated call returns "ok" without a second listener. A listen failure comes
// back as "error: ..." and becomes the error here.
Status RealProgram::record_events(const std::string& label, const std::string& event) {
  auto r = script(label, kRecordScript, event);
  if (!r) return make_error(r.error());
  if (*r != "ok") return make_error(*r);
  return ok_status();
}

// A failed script also gives an empty list, just as no events would.
std::vector<PageEvent> RealProgram::events(const std::string& label, const std::string& event) {
  auto r = script(label, kEventsScript, event);
  return r ? parse_events(*r) : std::vector<PageEvent>{};
}

// An empty name makes kEventsScript return the visibility list.
std::vector<PageEvent> RealProgram::visibility_changes(const std::string& label) { return events(label, ""); }

bool RealProgram::wait_events(const std::string& label, const std::string& event, std::size_t count,
                              std::chrono::milliseconds timeout) {
  return wait_until([&] { return events(label, event).size() >= count; }, timeout);
}

// ---- PasteTarget ----

struct PasteTarget::Lines {
  // Guards lines; it is mutable so that const readers can lock it.
  mutable std::mutex m;
  std::vector<std::string> lines;
  std::thread reader;
};

// The child reads from in_pipe[0] and writes to out_pipe[1]. The parent closes both ends right
// after starting it, so the child alone holds the write end and its exit gives the reader thread
// EOF.
bool PasteTarget::start(const std::string& program) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return false;
  }
  child_ = ChildProcess({program}, std::nullopt, ChildIo{.in = "", .out = "", .err = "", .in_fd = in_pipe[0], .out_fd = out_pipe[1]});
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  // Even when the child fails to start, in_ and out_ are already set, so the destructor closes
  // them.
  if (!child_.started()) return false;
  lines_ = std::make_shared<Lines>();
  // The shared_ptr keeps Lines alive for the thread. Output is split on '\n', and text left
  // without a final newline at EOF is never stored.
  lines_->reader = std::thread([fd = out_, lines = lines_] {
    std::string partial;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      partial.append(buf, static_cast<std::size_t>(n));
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        std::lock_guard lock(lines->m);
        lines->lines.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
  });
  return true;
}

// Closing the input first lets the child end; only then can the join return. The reader thread
// stops at EOF on the pipe once the child's write end is closed.
PasteTarget::~PasteTarget() {
  if (in_ >= 0) ::close(in_);  // the target ends when its input closes
  child_.reap(5s);
  if (lines_ && lines_->reader.joinable()) lines_->reader.join();
  if (out_ >= 0) ::close(out_);
}

// Compares whole lines exactly, without the newline.
bool PasteTarget::saw(const std::string& line) const {
  if (!lines_) return false;
  std::lock_guard lock(lines_->m);
  for (const auto& l : lines_->lines)
    if (l == line) return true;
  return false;
}

std::size_t PasteTarget::count(const std::string& line) const {
  if (!lines_) return 0;
  std::lock_guard lock(lines_->m);
  return static_cast<std::size_t>(std::count(lines_->lines.begin(), lines_->lines.end(), line));
}

bool PasteTarget::send(const std::string& command) {
  const std::string line = command + "\n";
  // Fails when there is no pipe or the write is short.
  return in_ >= 0 && ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Returns the newest line that starts with "TEXT=", without the prefix: "TEXT=hallo" gives
// "hallo".
std::string PasteTarget::text() const {
  if (!lines_) return "";
  std::lock_guard lock(lines_->m);
  for (auto it = lines_->lines.rbegin(); it != lines_->lines.rend(); ++it)
    if (it->rfind("TEXT=", 0) == 0) return it->substr(5);
  return "";
}

// Returns the first visible window of the child's PID, or empty if there is none.
std::string PasteTarget::window() const {
  if (!child_.started()) return "";
  const std::string all = run_trimmed({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(child_.pid())});
  return all.substr(0, all.find('\n'));
}

// Gives one "type|text" line per .toast element, where type comes from a toast-success,
// toast-error or toast-warning class and is empty otherwise. A script failure is returned in angle
// brackets.
std::string notices(RealProgram& program) {
  auto r = program.script("main", R"(
    done(Array.from(document.querySelectorAll('.toast')).map((e) => {
      const type = ['success', 'error', 'warning'].find((t) => e.classList.contains('toast-' + t)) || '';
      return type + '|' + e.textContent.trim();
    }).join('\n'));)");
  return r ? *r : "<" + r.error() + ">";
}

}  // namespace voxtrell::test
