// The real program started from outside on the test desktop: its start-up lines, its windows,
// the single-instance rule, the close rule, the failure without a display and what it draws.
#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "child_process.hpp"
#include "display.hpp"
#include "plain_window.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(VOXTRELL_BINARY_DIR) / "voxtrell";

// the desktop takes its time under load
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  return test::wait_until(pred, timeout);
}
using test::run_out;
using test::trim;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

std::map<std::string, std::string> xwininfo(const std::string& wid) {
  std::map<std::string, std::string> out;
  for (auto& l : lines(run_out({"xwininfo", "-id", wid}))) {
    auto c = l.find(": ");
    if (c == std::string::npos) continue;
    std::string k = l.substr(0, c), v = l.substr(c + 2);
    k.erase(0, k.find_first_not_of(' '));
    out[k] = trim(v);
  }
  return out;
}

// One start of the program with its own data and runtime folders; ended by its PID.
class Program {
 public:
  // env: variables to set; a value of test::kUnset removes the variable
  Program(const fs::path& base, const std::map<std::string, std::string>& env, const std::string& name = "run")
      : err_path_(base / (name + ".err")),
        child_({kProgram.string()}, test::environment_with(env), test::ChildIo{.err = err_path_.string()}) {}
  pid_t pid() const { return child_.pid(); }
  std::string err() const { return test::read_file(err_path_); }
  bool wait_log(const std::string& fragment, std::chrono::milliseconds t = 20s) const {
    return wait_until([&] { return err().find(fragment) != std::string::npos; }, t);
  }
  // the exit code once the process has ended within the time, else none
  std::optional<int> wait_exit(std::chrono::milliseconds t) { return child_.wait_exit(t); }
  bool alive() { return child_.alive(); }
  std::vector<std::string> visible_windows() const {
    return lines(run_out({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid())}));
  }
  // the main window, once it is shown
  std::string wait_main_window() const {
    std::string id;
    wait_until([&] {
      for (auto& w : visible_windows())
        if (trim(run_out({"xdotool", "getwindowname", w})) == "Voxtrell") id = w;
      return !id.empty();
    });
    return id;
  }

 private:
  fs::path err_path_;
  test::ChildProcess child_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "voxtrell-prog.XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    fs::create_directories(base_ / "data" / "voxtrell");
    fs::create_directories(base_ / "run");
    ::chmod((base_ / "run").c_str(), 0700);
  }
  void TearDown() override { test::remove_program_folder(base_); }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {{"XDG_DATA_HOME", (base_ / "data").string()},
                                            {"XDG_RUNTIME_DIR", (base_ / "run").string()},
                                            {"VOXTRELL_LOG", "info"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  fs::path settings_file() const { return base_ / "data" / "voxtrell" / "settings.json"; }
  fs::path base_;
};

TEST_F(ProgramTest, ShowsOnlyTheMainWindowWithItsPageDrawn) {
  VOXTRELL_REQUIRE_DISPLAY();
  Program p(base_, env());
  ASSERT_TRUE(p.wait_log("[voxtrell_lib] [info] Voxtrell gestartet. Hotkey: ctrl+space")) << p.err();
  const std::string main = p.wait_main_window();
  ASSERT_FALSE(main.empty());
  auto info = xwininfo(main);
  EXPECT_EQ(info["Width"], "380");
  EXPECT_EQ(info["Height"], "770");
  // centred on the 1920 x 1080 screen, give or take the window manager's frame
  EXPECT_NEAR(std::stoi(info["Absolute upper-left X"]), (1920 - 380) / 2, 30);
  EXPECT_NEAR(std::stoi(info["Absolute upper-left Y"]), (1080 - 770) / 2, 40);
  EXPECT_EQ(p.visible_windows().size(), 1u) << "a second window is shown";

  // the overlay exists from the start, hidden and without a frame of its own
  std::string overlay;
  for (auto& w : lines(run_out({"xdotool", "search", "--pid", std::to_string(p.pid())})))
    if (run_out({"xprop", "-id", w, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_NOTIFICATION") != std::string::npos)
      overlay = w;
  ASSERT_FALSE(overlay.empty());
  EXPECT_EQ(xwininfo(overlay)["Map State"], "IsUnMapped");

  // what is on screen: the page drawn by its script (a blank page is one colour, the mounted page
  // shows its header, record area and texts)
  const int x = std::stoi(info["Absolute upper-left X"]), y = std::stoi(info["Absolute upper-left Y"]);
  const fs::path shot = base_ / "screen.png";
  std::string colours;
  EXPECT_TRUE(wait_until([&] {
    run_out({"import", "-window", "root", shot.string()});
    colours = trim(run_out({"convert", shot.string(), "-crop",
                            "380x770+" + std::to_string(x) + "+" + std::to_string(y), "-format", "%k", "info:"}));
    return !colours.empty() && std::stoi(colours) > 8;
  })) << "colours in the window: " << colours;
}

namespace {
// the log without the tray's line about a missing notification area
std::string without_tray_notice(const std::string& log) {
  std::string out, line;
  std::istringstream in(log);
  while (std::getline(in, line))
    if (line.find("StatusNotifierWatcher") == std::string::npos) out += line + "\n";
  return out;
}
}  // namespace

TEST_F(ProgramTest, StartLineCarriesTheStoredHotkeyAndBrokenSettingsGiveDefaults) {
  VOXTRELL_REQUIRE_DISPLAY();
  struct Case {
    std::string file;  // empty: no settings file
    std::string expected_line;
  };
  const std::vector<Case> cases = {
      {"", "Voxtrell gestartet. Hotkey: ctrl+space"},
      {"{\"hotkey\": \"ctrl+shift+s\"}", "Voxtrell gestartet. Hotkey: ctrl+shift+s"},
      {"{\"hotkey\": \"kein+gültiger+hotkey\"}", "Voxtrell gestartet. Hotkey: kein+gültiger+hotkey"},
      {"{ this is not json", "Voxtrell gestartet. Hotkey: ctrl+space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(settings_file());
    if (!c.file.empty()) test::write_file(settings_file(), c.file);
    Program p(base_, env());
    ASSERT_TRUE(p.wait_log(c.expected_line)) << p.err();
    // a broken file is neither reported nor replaced
    // (the test desktop has no notification area, which the tray reports)
    EXPECT_EQ(without_tray_notice(p.err()).find("[warning]"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("[error]"), std::string::npos) << p.err();
    if (!c.file.empty()) EXPECT_EQ(test::read_file(settings_file()), c.file);
  }
}

// FIFOs in the place of every stored file and of the model: none is opened for a read that waits
// for a writer, so the program starts, shows its window, and says which files it left alone.
TEST_F(ProgramTest, FifosInPlaceOfTheStoredFilesStillGiveTheWindowAndAWarning) {
  VOXTRELL_REQUIRE_DISPLAY();
  const fs::path data = base_ / "data" / "voxtrell";
  fs::create_directories(data / "models");
  const std::vector<fs::path> fifos = {data / "settings.json", data / "history.json", data / "dictionary.json",
                                       data / "models" / "ggml-base.bin"};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  Program p(base_, env());
  // a hang would also hold up the start line, which comes once the set-up has run
  ASSERT_TRUE(p.wait_log("Voxtrell gestartet. Hotkey: ctrl+space")) << p.err();
  EXPECT_FALSE(p.wait_main_window().empty()) << p.err();
  EXPECT_NE(p.err().find("[voxtrell_lib::settings] [warning] " + (data / "settings.json").string() +
                         " ist keine gewöhnliche Datei und wird nicht gelesen, verwende Standardwerte"),
            std::string::npos)
      << p.err();
  for (const auto& f : fifos) {
    struct stat st{};
    EXPECT_TRUE(::lstat(f.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << f << " was replaced";
  }
  EXPECT_TRUE(p.alive());
}

TEST_F(ProgramTest, WithoutLogFilterNoInfoLineIsWritten) {
  VOXTRELL_REQUIRE_DISPLAY();
  Program p(base_, env({{"VOXTRELL_LOG", test::kUnset}}));
  ASSERT_FALSE(p.wait_main_window().empty());
  // the start line comes once the main page is in; give it the same chance as above
  EXPECT_FALSE(p.wait_log("Voxtrell gestartet", 2s)) << p.err();
}

// Without a tray host the main window, once closed, comes back only through a later start.
TEST_F(ProgramTest, SecondStartShowsAndFocusesTheMainWindowAndEndsWithZero) {
  VOXTRELL_REQUIRE_DISPLAY();
  Program first(base_, env(), "first");
  ASSERT_TRUE(first.wait_log("Voxtrell gestartet")) << first.err();
  const std::string main = first.wait_main_window();
  ASSERT_FALSE(main.empty());
  const std::string log_before = first.err();

  // another application has the focus while the main window is hidden by a close request, then
  // while it is shown beneath that application's window: both times the main window ends up
  // shown and focused, and the later start creates nothing of its own
  test::PlainWindow other(700, 100, 600, 900);
  ASSERT_FALSE(other.id().empty());
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "main window closed" : "main window beneath another");
    if (closed) {
      run_out({"wmctrl", "-i", "-c", main});
      ASSERT_TRUE(wait_until([&] { return xwininfo(main)["Map State"] == "IsUnMapped"; }));
    }
    run_out({"xdotool", "windowactivate", other.id()});
    ASSERT_TRUE(wait_until([&] { return trim(run_out({"xdotool", "getactivewindow"})) == other.id(); }));
    Program second(base_, env(), closed ? "second" : "third");
    EXPECT_EQ(second.wait_exit(20s), std::optional<int>(0)) << second.err();
    // it handed over before it read anything of its own or set anything up
    EXPECT_EQ(second.err().find("Keine Einstellungsdatei gefunden"), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("Voxtrell gestartet"), std::string::npos) << second.err();
    EXPECT_TRUE(wait_until([&] { return xwininfo(main)["Map State"] == "IsViewable"; })) << xwininfo(main)["Map State"];
    EXPECT_TRUE(wait_until([&] { return trim(run_out({"xdotool", "getactivewindow"})) == main; }))
        << "active: " << run_out({"xdotool", "getactivewindow"});
    EXPECT_TRUE(first.alive());
    EXPECT_EQ(first.visible_windows(), std::vector<std::string>{main});
  }
  EXPECT_EQ(first.err(), log_before) << "the running instance logged the handover";
}

// Another process holds the lock but takes no handover: the later start must not become a
// second full instance with its own tray icon and hotkey grab.
TEST_F(ProgramTest, SecondStartEndsWithAnErrorWhenTheRunningInstanceCannotBeReached) {
  VOXTRELL_REQUIRE_DISPLAY();
  const fs::path dir = base_ / "run" / "voxtrell";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  struct Case {
    const char* name;
    bool listening;  // a socket that takes connections but never answers
  };
  for (const Case c : {Case{"nosocket", false}, Case{"silent", true}}) {
    SCOPED_TRACE(c.name);
    int listener = -1;
    if (c.listening) {
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = (dir / "instance.sock").string();
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listener, 8), 0);
    }
    Program p(base_, env({{"VOXTRELL_LOG", "debug"}}), c.name);
    const auto code = p.wait_exit(30s);
    ASSERT_TRUE(code) << "still running: " << p.err();
    EXPECT_NE(*code, 0);
    EXPECT_NE(p.err().find("Voxtrell läuft bereits, ist aber nicht erreichbar: "), std::string::npos) << p.err();
    // it opened no display, read no settings, set nothing up
    for (const char* line : {"Anzeige geöffnet", "Keine Einstellungsdatei gefunden", "Voxtrell gestartet"})
      EXPECT_EQ(p.err().find(line), std::string::npos) << line << " in\n" << p.err();
    if (listener >= 0) {
      ::close(listener);
      fs::remove(dir / "instance.sock");
    }
  }
  ::close(lock);
}

// A hotkey pressed in the first instant reaches an overlay page that listens already.
TEST_F(ProgramTest, TheSetUpStepComesAfterBothPages) {
  VOXTRELL_REQUIRE_DISPLAY();
  Program p(base_, env({{"VOXTRELL_LOG", "debug"}}));
  ASSERT_TRUE(p.wait_log("Voxtrell gestartet")) << p.err();
  const std::string log = p.err();
  const auto started = log.find("Voxtrell gestartet");
  for (const char* page : {"Seite geladen: voxtrell://localhost/index.html",
                           "Seite geladen: voxtrell://localhost/overlay.html"}) {
    const auto at = log.find(page);
    EXPECT_NE(at, std::string::npos) << page << " missing:\n" << log;
    EXPECT_LT(at, started) << page << " after the set-up:\n" << log;
  }
}

TEST_F(ProgramTest, ClosingTheMainWindowHidesIt) {
  VOXTRELL_REQUIRE_DISPLAY();
  Program p(base_, env());
  const std::string main = p.wait_main_window();
  ASSERT_FALSE(main.empty());
  // a close request through the window manager (WM_DELETE_WINDOW), as the title bar's button sends
  run_out({"wmctrl", "-i", "-c", main});
  EXPECT_TRUE(wait_until([&] { return xwininfo(main)["Map State"] == "IsUnMapped"; })) << xwininfo(main)["Map State"];
  EXPECT_FALSE(p.wait_exit(1s)) << "the program ended on a close";
  EXPECT_TRUE(p.visible_windows().empty());
}

TEST_F(ProgramTest, WithoutDisplayEndsWith101AndTheReason) {
  Program p(base_, env({{"DISPLAY", test::kUnset}, {"WAYLAND_DISPLAY", test::kUnset}}));
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(101));
  EXPECT_NE(p.err().find("Fehler beim Starten der Anwendung: "), std::string::npos) << p.err();
}

}  // namespace
}  // namespace voxtrell
