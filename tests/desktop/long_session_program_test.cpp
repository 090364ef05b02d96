// A long mixed session of the real program, as a working day brings it: dozens of dictations by
// the hotkey with the main window closed, each pasted into another program's field; between
// them the main window comes and goes and the theme and both languages change; during
// transcriptions the tray's menu is opened and chosen from; and bursts of page commands run
// while recordings and transcriptions do. At the end the program still answers, every dictation
// has its history entry, and it ends with 0 and no sanitizer report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "real_program.hpp"
#include "sni_watcher.hpp"
#include "speech.hpp"
#include "synth_whisper_model.hpp"

namespace voxtrell {
namespace {

using test::RealProgram;
using namespace std::chrono_literals;

constexpr int kByHotkey = 50;
constexpr int kByTray = 4;  // started and stopped from the tray's menu, among the others
constexpr int kDictations = kByHotkey + kByTray;
// generous, for the sanitizer build on a busy machine
constexpr auto kStartLimit = 30s;
constexpr auto kDictationLimit = 90s;

// What a sanitizer writes on standard error when it finds something.
constexpr const char* kSanitizerReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                             "SUMMARY: UndefinedBehaviorSanitizer"};

constexpr const char* kStore =
    "const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('app');\n";

// Read-only commands of every kind (answered on the main thread and by workers), with the kind of
// value each answers with.
struct Reads {
  const char* command;
  const char* kind;
};
constexpr Reads kReads[] = {
    {"get_settings", "object"},      {"get_history", "object"},     {"is_recording", "boolean"},
    {"get_stats", "object"},         {"get_model_status", "object"}, {"get_dictionary", "object"},
    {"list_audio_devices", "array"}, {"list_monitors", "array"},   {"get_platform", "string"},
    {"detect_system_theme", "string"},
};
constexpr int kBurstRounds = 4;  // each burst sends every read this often, all at once

// Sends every command of the list at once and returns without waiting; the outcomes, as
// "command kind" or "command error: text", gather in window.__burst.
constexpr const char* kBurstStart = R"JS(
const commands = JSON.parse(arg);
const kind = (v) => (Array.isArray(v) ? 'array' : v === null ? 'null' : typeof v);
window.__burst = Promise.allSettled(commands.map((c) => window.__VOXTRELL__.invoke(c))).then((all) =>
  all.map((r, i) => commands[i] + (r.status === 'fulfilled' ? ' ' + kind(r.value) : ' error: ' + r.reason)));
done('sent');
)JS";
constexpr const char* kBurstResult = "window.__burst.then((lines) => done(lines.join('\\n')));";

std::size_t count(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from < text.size();) {
    auto nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

// the entries of history.json, newest first; none when it cannot be read
std::optional<std::vector<json::Value>> history_entries(const RealProgram& program) {
  auto v = json::parse(test::read_file(program.data_dir() / "history.json"));
  if (!v) return std::nullopt;
  const json::Value* entries = v->find("entries");
  if (!entries) return std::nullopt;
  return entries->items;
}
std::size_t history_size(const RealProgram& program) {
  auto e = history_entries(program);
  return e ? e->size() : 0;
}

// The session's looks and languages, in turn.
struct Look {
  const char* theme;
  const char* shown_theme;  // the page's data-theme; empty: the desktop's
  const char* ui_language;
  const char* general_tab;  // the settings tab's name in that language
  const char* language;     // of the speech
};
constexpr Look kLooks[] = {
    {"dark", "dark", "en", "General", "en"},
    {"light", "light", "de", "Allgemein", "de"},
    {"system", "", "en", "General", "auto"},
    {"dark", "dark", "de", "Allgemein", "de"},
};

class LongSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no DISPLAY, sound server or session bus: run under scripts/test.sh";
  }
  // a failure far into the session shows how the program's run went, a sanitizer's report too
  void TearDown() override {
    if (!HasFailure()) return;
    const auto code = program.wait_exit(0ms);
    std::cerr << "the program " << (program.alive() ? "runs" : code ? "ended with " + std::to_string(*code) : "is gone")
              << "; its standard error:\n" << program.log() << "\n";
  }

  // the page's recording state ("idle", "recording", ...), the error text in brackets
  std::string page_state() {
    auto r = program.script("main", std::string(kStore) + "done(store.recordingState);");
    return r ? *r : "<" + r.error() + ">";
  }
  std::size_t started() { return count(program.log(), "[info] Aufnahme gestartet"); }

  test::SniWatcher watcher;
  RealProgram program;
};

}  // namespace

TEST_F(LongSession, FiftyDictationsAmongWindowsTrayChoicesLooksAndCommandBurstsLoseNothing) {
  // the notification area comes first, as on a desktop
  ASSERT_TRUE(watcher.start()) << "cannot own org.kde.StatusNotifierWatcher";
  // the default model "base" is a small synthetic one: quick, and it says something or nothing
  std::filesystem::create_directories(program.data_dir() / "models");
  ASSERT_EQ(synth::write_model(program.data_dir() / "models" / "ggml-base.bin", {}), "");
  const auto speech = test::make_speech(program.base(), "Hello world.", "short");
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
  const double speech_secs = std::stod(test::run_trimmed({"soxi", "-D", speech.string()}));

  auto st = program.start({});
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(watcher.wait_for_item()) << "no tray item";
  const int toggle = test::menu_id(watcher, "Aufnahme starten");
  const int show = test::menu_id(watcher, "Einstellungen");
  const int quit = test::menu_id(watcher, "Beenden");
  ASSERT_TRUE(toggle >= 0 && show >= 0 && quit >= 0);
  // the page listens for the hotkey once its settings are in
  ASSERT_TRUE(test::wait_until([&] {
    auto r = program.script("main", "const b = document.querySelector('.hotkey-badge'); done(b ? b.textContent : '');");
    return r && *r == "ctrl+space";
  }, 30s)) << "the page has not loaded its settings";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(program.close_main_window());

  test::PasteTarget target;
  ASSERT_TRUE(target.start(PASTE_TARGET));
  ASSERT_TRUE(test::wait_until([&] { return target.saw("FOCUS") && !target.window().empty(); }));
  const std::string field = target.window();

  std::string burst;
  for (int round = 0; round < kBurstRounds; ++round)
    for (const auto& r : kReads) burst += std::string(burst.empty() ? "" : ",") + json::quote(r.command);
  burst = "[" + burst + "]";
  auto check_burst = [&](int dictation) {
    auto result = program.script("main", kBurstResult);
    ASSERT_TRUE(result) << "dictation " << dictation << ": the burst gave no outcome: " << result.error();
    const auto outcomes = lines_of(*result);
    ASSERT_EQ(outcomes.size(), std::size(kReads) * kBurstRounds) << *result;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const auto& read = kReads[i % std::size(kReads)];
      EXPECT_EQ(outcomes[i], std::string(read.command) + " " + read.kind) << "dictation " << dictation;
    }
  };

  int bursts = 0, tray_choices = 0, tray_during_transcription = 0, window_rounds = 0, looks = 0;
  int by_hotkey = 0, by_tray = 0, pasted = 0, nothing_said = 0, windows_during_dictations = 0;
  for (int i = 0; i < kDictations; ++i) {
    SCOPED_TRACE("dictation " + std::to_string(i + 1));
    const bool tray = i % 13 == 6;  // 6, 19, 32, 45
    const bool burst_while_recording = i % 3 == 1;
    const bool burst_while_transcribing = i % 3 == 2;
    const bool menu_while_transcribing = i % 5 == 3;

    // the field is empty and has the keyboard focus
    const std::size_t cleared = target.count("CLEARED");
    ASSERT_TRUE(target.send("clear"));
    ASSERT_TRUE(test::wait_until([&] { return target.count("CLEARED") > cleared; })) << "the field is not cleared";
    test::run_trimmed({"xdotool", "windowactivate", "--sync", field});
    ASSERT_TRUE(test::wait_until([&] { return test::active_window() == field; })) << test::active_window();

    // start
    const std::size_t starts = started();
    if (tray) ASSERT_TRUE(watcher.click(toggle));
    else test::run_trimmed({"xdotool", "key", "ctrl+space"});
    // a program that died fails at once, not at the end of the wait
    ASSERT_TRUE(test::wait_until([&] { return !program.alive() || (started() > starts && page_state() == "recording"); },
                                 kStartLimit))
        << "no recording began; page: " << page_state();
    ASSERT_TRUE(program.alive()) << "the program died at the start";
    if (burst_while_recording) {
      ASSERT_TRUE(program.script("main", kBurstStart, burst));
      ++bursts;
    }
    ASSERT_TRUE(test::play_into("feed_a", speech));

    // stop
    if (tray) {
      ASSERT_TRUE(watcher.click(toggle));
      ++by_tray;
    } else {
      test::run_trimmed({"xdotool", "key", "ctrl+space"});
      ++by_hotkey;
    }
    if (burst_while_transcribing) {
      ASSERT_TRUE(program.script("main", kBurstStart, burst));
      ++bursts;
    }
    bool window_came = false;
    if (menu_while_transcribing) {
      // a host reads the whole menu when it opens; then "Einstellungen" is chosen
      const auto done_before = count(program.log(), "Transkription abgeschlossen");
      ASSERT_EQ(watcher.menu().size(), 3u);
      ASSERT_TRUE(watcher.click(show));
      ++tray_choices;
      if (count(program.log(), "Transkription abgeschlossen") == done_before) ++tray_during_transcription;
      window_came = true;
      ++windows_during_dictations;
    }
    ASSERT_TRUE(test::wait_until([&] {
      if (!program.alive()) return true;
      if (history_size(program) != static_cast<std::size_t>(i + 1)) return false;
      const std::string s = page_state();
      return s != "recording" && s != "transcribing";
    }, kDictationLimit)) << "the dictation did not end: " << history_size(program) << " entries, page " << page_state();
    ASSERT_TRUE(program.alive()) << "the program died during the dictation";
    if (burst_while_recording || burst_while_transcribing) check_burst(i + 1);

    // what it said is in the field, unless the main window took the focus meanwhile
    const auto entries = history_entries(program);
    ASSERT_TRUE(entries && !entries->empty());
    const json::Value& newest = entries->front();
    ASSERT_TRUE(newest.find("raw_text") && newest.find("duration_secs"));
    EXPECT_GE(std::stod(newest.find("duration_secs")->text), speech_secs - 0.1) << "shorter than the speech";
    const std::string said = newest.find("raw_text")->text;
    if (said.empty()) {
      ++nothing_said;
      EXPECT_TRUE(target.text().empty()) << target.text();
    } else if (!window_came) {
      EXPECT_TRUE(test::wait_until([&] { return target.text() == said; }, 20s))
          << "said \"" << said << "\", field \"" << target.text() << "\"";
      if (target.text() == said) ++pasted;
    }

    const std::string main = program.main_window();
    if (window_came) {
      ASSERT_TRUE(test::wait_until([&] { return test::map_state(main) == "IsViewable"; }, 20s)) << "no main window";
      ASSERT_TRUE(program.close_main_window()) << test::map_state(main);
    } else if (i % 4 == 0) {
      // between dictations the main window comes up from the tray, shows, and is closed again;
      // every other time with a new look and new languages
      ASSERT_TRUE(watcher.click(show));
      ++tray_choices;
      ASSERT_TRUE(test::wait_until([&] { return test::map_state(main) == "IsViewable"; }, 20s)) << "no main window";
      ++window_rounds;
      if (i % 8 == 0) {
        const Look& look = kLooks[looks++ % std::size(kLooks)];
        auto saved = program.script("main", std::string(kStore) + R"JS(
          const look = JSON.parse(arg);
          Object.assign(store.settings, look);
          store.saveSettings().then(() => done('saved'), (e) => done('error: ' + e));)JS",
                                    json::Writer()
                                        .begin_object()
                                        .key("theme").value(look.theme)
                                        .key("ui_language").value(look.ui_language)
                                        .key("language").value(look.language)
                                        .end_object()
                                        .take());
        ASSERT_TRUE(saved && *saved == "saved") << (saved ? *saved : saved.error());
        const std::string shown = look.shown_theme;
        std::string seen;
        ASSERT_TRUE(test::wait_until([&] {
          auto r = program.script("main", R"JS(
            const tab = document.querySelector('.tab[data-tab="general"]');
            done(document.documentElement.getAttribute('data-theme') + '|' + (tab ? tab.getAttribute('title') : ''));)JS");
          seen = r ? *r : r.error();
          const auto bar = seen.find('|');
          if (bar == std::string::npos) return false;
          const std::string theme = seen.substr(0, bar);
          return (shown.empty() ? theme == "light" || theme == "dark" : theme == shown) &&
                 seen.substr(bar + 1) == look.general_tab;
        }, 20s)) << "the page does not show " << look.theme << " in " << look.ui_language << ": " << seen;
        const std::string file = test::read_file(program.data_dir() / "settings.json");
        EXPECT_NE(file.find(std::string("\"theme\": \"") + look.theme + "\""), std::string::npos) << file;
        EXPECT_NE(file.find(std::string("\"ui_language\": \"") + look.ui_language + "\""), std::string::npos) << file;
      }
      ASSERT_TRUE(program.close_main_window()) << test::map_state(main);
    }
    ASSERT_TRUE(program.alive()) << "the program died";
  }
  std::cout << "dictations " << kDictations << " (hotkey " << by_hotkey << ", tray " << by_tray << "), pasted "
            << pasted << ", nothing said " << nothing_said << ", bursts " << bursts << ", tray choices "
            << tray_choices << " (" << tray_during_transcription << " during a transcription), window rounds "
            << window_rounds << ", looks " << looks << "\n";
  EXPECT_EQ(by_hotkey, kByHotkey);
  EXPECT_EQ(by_tray, kByTray);
  EXPECT_GE(tray_during_transcription, 1) << "no tray choice came during a transcription";

  // the program answers, and every dictation is in its history, each once
  auto history = program.invoke("get_history");
  ASSERT_TRUE(history.ok) << history.error;
  const json::Value* answered = history.value.find("entries");
  ASSERT_TRUE(answered) << json::describe(history.value);
  EXPECT_EQ(answered->items.size(), static_cast<std::size_t>(kDictations));
  const auto entries = history_entries(program);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), static_cast<std::size_t>(kDictations));
  std::set<std::string> ids;
  for (const auto& e : *entries)
    if (const auto* id = e.find("id")) ids.insert(id->text);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDictations)) << "entries share an id";
  auto recording = program.invoke("is_recording");
  ASSERT_TRUE(recording.ok && recording.value.type == json::Type::Bool);
  EXPECT_FALSE(recording.value.boolean);

  const std::string log = program.log();
  EXPECT_EQ(count(log, "[info] Aufnahme gestartet"), static_cast<std::size_t>(kDictations));
  EXPECT_EQ(count(log, "[info] Aufnahme gestoppt"), static_cast<std::size_t>(kDictations));
  // a text whose paste found the main window focused, brought up meanwhile, stays on the clipboard
  const std::size_t kept = count(log, "[info] Der Fokus liegt in einem Fenster von Voxtrell");
  EXPECT_LE(kept, static_cast<std::size_t>(windows_during_dictations));
  EXPECT_EQ(count(log, "[info] Text erfolgreich eingefügt") + kept, static_cast<std::size_t>(kDictations - nothing_said));
  EXPECT_EQ(count(log, "[error]"), 0u);

  // and it ends as asked, with nothing found by a sanitizer
  watcher.click(quit);  // it may be gone before it answers
  EXPECT_EQ(program.wait_exit(60s), std::optional<int>(0)) << "no clean end";
  const std::string last = program.log();
  for (const char* report : kSanitizerReports) EXPECT_EQ(last.find(report), std::string::npos) << report;
}

}  // namespace voxtrell
