// Recordings of the real program that end by something other than a plain second press: the web
// process lost during a recording, a microphone that goes away, and the maximum duration with the
// main window closed. Each ends as a dictation does: a stop, a transcription and a history entry.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "child_process.hpp"
#include "common/json.hpp"
#include "notification_service.hpp"
#include "private_pulse.hpp"
#include "real_program.hpp"
#include "synth_whisper_model.hpp"

namespace voxtrell {
namespace {

using test::RealProgram;
using namespace std::chrono_literals;

constexpr const char* kHotkeySettings = R"({"hotkey": "ctrl+shift+f9")";
const std::string kMicrophoneLost = "Mikrofon getrennt, Aufnahme beendet";

std::size_t count(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// The children of `parent` whose command name is `comm` (as /proc shows it, at most 15 letters).
std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the name may hold blanks, so read around its parentheses
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
  }
  return out;
}

// the newest history entry, or none
std::optional<json::Value> newest_entry(RealProgram& program) {
  auto history = json::parse(test::read_file(program.data_dir() / "history.json"));
  if (!history) return std::nullopt;
  const json::Value* entries = history->find("entries");
  if (!entries || entries->items.empty()) return std::nullopt;
  return entries->items.front();
}
std::size_t entry_count(RealProgram& program) {
  auto history = json::parse(test::read_file(program.data_dir() / "history.json"));
  const json::Value* entries = history ? history->find("entries") : nullptr;
  return entries ? entries->items.size() : 0;
}

std::string store_state(RealProgram& program) {
  auto r = program.script("main", R"(
    const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app');
    done(store.recordingState);)");
  return r ? *r : "<" + r.error() + ">";
}

bool recording(RealProgram& program) {
  auto r = program.invoke("is_recording");
  return r.ok && r.value.type == json::Type::Bool && r.value.boolean;
}

void press_hotkey() { test::run_trimmed({"xdotool", "key", "ctrl+shift+F9"}); }

class ProgramRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "no DISPLAY or sound server: run under scripts/test.sh";
    std::filesystem::create_directories(program.data_dir() / "models");
    ASSERT_EQ(synth::write_model(program.data_dir() / "models" / "ggml-base.bin", {}), "");
  }
  Status start(const std::string& more_settings = "", std::map<std::string, std::string> env = {}) {
    RealProgram::Options options;
    options.settings_json = std::string(kHotkeySettings) + more_settings + "}";
    options.env = std::move(env);
    auto started = program.start(options);
    if (!started) return started;
    if (!program.wait_log("Voxtrell gestartet. Hotkey: ctrl+shift+f9")) return make_error("no hotkey:\n" + program.log());
    return ok_status();
  }
  // The dictation that a stop began is over: its entry is written and the page has its answer.
  ::testing::AssertionResult dictation_ended(std::size_t entries_before) {
    if (!test::wait_until([&] { return entry_count(program) > entries_before; }, 60s))
      return ::testing::AssertionFailure() << "no history entry\n" << program.log();
    return ::testing::AssertionSuccess();
  }
  RealProgram program;
};

}  // namespace

// The web process dies during a recording and both pages load afresh. They take the running
// recording up: the next press stops and transcribes it, and nothing is refused as "already
// running". The program runs without the automation driver here, which would end it with the
// web process.
TEST(ProgramWebProcess, AfterItDiedTheNextPressStopsTheRecordingAndTranscribesIt) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "no DISPLAY or sound server: run under scripts/test.sh";
  test::TempDataHome home;
  const auto data = home.data_dir();
  std::filesystem::create_directories(data / "models");
  ASSERT_EQ(synth::write_model(data / "models" / "ggml-base.bin", {}), "");
  test::write_file(data / "settings.json", std::string(kHotkeySettings) + "}");
  const auto run = home.base() / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  const auto err = home.base() / "program.err";
  test::ChildIo io;
  io.err = err.string();
  test::ChildProcess program({VOXTRELL_PROGRAM},
                             test::environment_with({{"XDG_DATA_HOME", home.base().string()},
                                                     {"XDG_RUNTIME_DIR", run.string()},
                                                     {"VOXTRELL_LOG", "info"},
                                                     {"VOXTRELL_AUTOMATION", test::kUnset},
                                                     {"GDK_BACKEND", "x11"}}),
                             io);
  ASSERT_TRUE(program.started());
  const auto log = [&] { return test::read_file(err); };
  const auto logged = [&](const std::string& fragment) { return log().find(fragment) != std::string::npos; };
  ASSERT_TRUE(test::wait_until([&] { return logged("Voxtrell gestartet. Hotkey: ctrl+shift+f9"); }, 30s)) << log();
  const auto entries = [&] {
    auto history = json::parse(test::read_file(data / "history.json"));
    const json::Value* list = history ? history->find("entries") : nullptr;
    return list ? list->items : std::vector<json::Value>{};
  };

  // A press before the page listens is lost: press until one is answered.
  const auto press_until = [&](const std::function<bool()>& answered) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!answered() && std::chrono::steady_clock::now() < deadline) {
      press_hotkey();
      test::wait_until(answered, 1500ms);
    }
    return answered();
  };
  ASSERT_TRUE(press_until([&] { return logged("[voxtrell_lib] [info] Aufnahme gestartet"); })) << log();
  ASSERT_TRUE(test::wait_until([&] { return logged("Audio-Aufnahme gestartet"); })) << log();
  std::this_thread::sleep_for(500ms);

  const auto web = children_named(program.pid(), "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u) << "the web process of the program is not found";
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return logged("Der Web-Prozess des Fensters 'main' wurde beendet"); })) << log();
  ASSERT_TRUE(test::wait_until([&] { return logged("Der Web-Prozess des Fensters 'overlay' wurde beendet"); })) << log();

  // answered by a stop of the recording taken up, or by a start refused beside it
  ASSERT_TRUE(press_until([&] {
    return logged("[voxtrell_lib] [info] Aufnahme gestoppt") || logged("Aufnahme läuft bereits");
  })) << log();
  ASSERT_FALSE(logged("Aufnahme läuft bereits")) << "the fresh page believed it was idle\n" << log();
  ASSERT_TRUE(test::wait_until([&] { return !entries().empty(); }, 60s)) << "no history entry\n" << log();
  EXPECT_TRUE(program.alive());
  const std::string text = log();
  EXPECT_EQ(count(text, "[voxtrell_lib] [info] Aufnahme gestartet"), 1u) << text;
  EXPECT_EQ(count(text, "[voxtrell_lib] [info] Aufnahme gestoppt"), 1u) << text;
  EXPECT_EQ(count(text, "Aufnahme abgebrochen"), 0u) << text;
  ASSERT_EQ(entries().size(), 1u);
  // recorded from the first press to the second, across the reload
  EXPECT_GT(std::stod(entries().front().find("duration_secs")->text), 0.5);
  program.end();
}

// The chosen microphone goes away mid-recording (its module unloaded from the test's own sound
// server): the recording ends as if the user had stopped it, what was captured is transcribed
// and kept, and the user is told, in the page while its window is shown and by the desktop while
// it is closed.
TEST_F(ProgramRecording, AMicrophoneThatGoesAwayEndsTheRecordingWhichIsTranscribedAndTold) {
  test::NotificationService desktop;
  ASSERT_TRUE(desktop.start()) << "cannot own org.freedesktop.Notifications";
  test::PrivatePulse server("");
  ASSERT_TRUE(server.ready()) << server.error();
  const auto pactl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "--server=" + server.server()});
    return test::run_trimmed(args);
  };
  ASSERT_TRUE(start("", {{"PULSE_SERVER", server.server()}}));

  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "main window shown" : "main window closed");
    const std::size_t entries = entry_count(program);
    const std::string mic = pactl({"load-module", "module-sine-source", "source_name=p_mic", "rate=48000"});
    ASSERT_FALSE(mic.empty());
    pactl({"set-default-source", "p_mic"});
    if (!shown) ASSERT_TRUE(program.close_main_window());

    press_hotkey();
    ASSERT_TRUE(test::wait_until([&] { return recording(program); }, 20s)) << program.log();
    std::this_thread::sleep_for(500ms);
    pactl({"unload-module", mic});

    // told at once; the notice stays for 4 s only, less than a slow transcription may take
    if (shown) {
      EXPECT_TRUE(test::wait_until([&] { return notices(program).find("warning|" + kMicrophoneLost) != std::string::npos; }))
          << notices(program);
    } else {
      ASSERT_TRUE(desktop.wait_for(1)) << program.log();
      EXPECT_EQ(desktop.received().at(0).body, kMicrophoneLost);
    }
    ASSERT_TRUE(dictation_ended(entries));
    EXPECT_FALSE(recording(program));
    auto entry = newest_entry(program);
    ASSERT_TRUE(entry);
    EXPECT_GT(std::stod(entry->find("duration_secs")->text), 0.2) << "the captured sound is not kept";
    if (shown) EXPECT_TRUE(desktop.received().empty());
    ASSERT_TRUE(test::wait_until([&] { return store_state(program) == "idle" || store_state(program) == "done"; }, 30s))
        << store_state(program);
  }
  const std::string log = program.log();
  EXPECT_EQ(count(log, "[voxtrell_lib] [warning] " + kMicrophoneLost + ": "), 2u) << log;
  EXPECT_EQ(count(log, "[voxtrell_lib] [info] Aufnahme gestoppt"), 2u) << log;
}

// With the main window closed its page's timers run late; the maximum holds all the same, and the
// recording is stopped once, by the page answering the native limit.
TEST_F(ProgramRecording, WithTheMainWindowClosedTheMaximumDurationStopsTheRecordingOnce) {
  ASSERT_TRUE(start(R"(, "max_duration_secs": 3)"));
  ASSERT_TRUE(program.close_main_window());
  press_hotkey();
  ASSERT_TRUE(dictation_ended(0));
  std::this_thread::sleep_for(1s);  // a second stop, if any, would come by now
  const std::string log = program.log();
  const auto reached = log.find("[voxtrell_lib] [info] Maximale Aufnahmedauer erreicht (3 s)");
  ASSERT_NE(reached, std::string::npos) << log;
  EXPECT_LT(reached, log.find("[voxtrell_lib] [info] Aufnahme gestoppt")) << log;
  EXPECT_EQ(count(log, "[voxtrell_lib] [info] Aufnahme gestoppt"), 1u) << log;
  auto entry = newest_entry(program);
  ASSERT_TRUE(entry);
  const double secs = std::stod(entry->find("duration_secs")->text);
  std::cout << "recorded " << secs << " s against the maximum of 3 s\n";
  EXPECT_GE(secs, 2.95);
  EXPECT_FALSE(recording(program));
}

}  // namespace voxtrell
