// The web-view shell in this process on the test desktop: the bridge, events to all windows or
// to one label, the link rules, and the overlay placed and shown by the real window code.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "dictation/windows.hpp"
#include "app_config.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "shell/brotli_stored.hpp"
#include "shell/shell.hpp"
#include "shell_app.hpp"
#include "display.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- pages of this test, served from the same scheme as the program's ----

const char kMainPage[] = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>shell-test-main</title>
<script>
  // runs before any other page script: the bridge must already be there
  const early = typeof window.__VOXTRELL__;
  const v = window.__VOXTRELL__;
  const report = (what, data) => v.invoke('report', { what, data });
  // WebKit's end of the load reaches a listener from before it and one from after it, once each
  v.listen('page-loaded', (e) => report('loaded-early', e.payload));
  window.listenLate = () => v.listen('page-loaded', (e) => report('loaded-late', e.payload));
  // a held event sent before anyone listens reaches a later listener with its latest payload;
  // another event sent then is gone
  window.listenHeld = () => { v.listen('held', (e) => report('held-late', e.payload));
    v.listen('unheld', (e) => report('unheld-late', e.payload)); };
  (async () => {
    const echo = await v.invoke('echo', { text: 'Grüße 🎤', n: 41 });
    let failed = null;
    try { await v.invoke('fail'); } catch (e) { failed = e; }
    const later = await v.invoke('later');
    await v.listen('ping', (e) => report('main-ping', e.payload));
    await v.listen('solo', (e) => report('main-solo', e.payload));
    await v.listen('bytes', (e) => report('main-bytes', e.payload));
    const off = await v.listen('gone', (e) => report('main-gone', e.payload));
    off();
    await v.listen('do', (e) => window[e.payload.fn](e.payload.arg));
    await report('main-ready', { early, echo, failed, later, label: v.label });
  })();
  window.clickBlank = (href) => { const a = document.createElement('a'); a.href = href; a.target = '_blank';
    a.textContent = 'x'; document.body.appendChild(a); a.click(); a.remove(); };
  window.scriptNavigate = (href) => { location.href = href; };
  window.alive = (tag) => report('alive', tag);
  document.addEventListener('mousemove', () => { if (!window.hovered) { window.hovered = 1; report('hover', 1); } });
</script><style>body { margin: 0 } #plain { display: block; width: 100vw; height: 100vh; background: #123456 }</style></head>
<body><a id="plain" href="https://example.invalid/plain">plain link</a></body></html>)HTML";

const char kOverlayPage[] = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>shell-test-overlay</title>
<script>
  const v = window.__VOXTRELL__;
  (async () => {
    await v.listen('ping', (e) => v.invoke('report', { what: 'overlay-ping', data: e.payload }));
    await v.listen('solo', (e) => v.invoke('report', { what: 'overlay-solo', data: e.payload }));
    await v.invoke('report', { what: 'overlay-ready', data: v.label });
  })();
</script></head><body></body></html>)HTML";

// A page held by the test: stream is its stored brotli form, and raw is its uncompressed length.
struct StoredAsset {
  std::string path, mime, stream;
  std::size_t raw;
};

// The table entries point into the strings in store, so store must outlive them and must not grow
// or be reordered afterwards.
std::vector<shell::EmbeddedAsset> make_assets(std::vector<StoredAsset>& store) {
  std::vector<shell::EmbeddedAsset> out;
  for (auto& a : store)
    out.push_back({a.path.c_str(), a.mime.c_str(), reinterpret_cast<const unsigned char*>(a.stream.data()),
                   a.stream.size(), a.raw, true});
  return out;
}

// The shell's identity in these tests, with the main window showing /index.html.
shell::ShellConfig config_with_main(const char* title, int width, int height) {
  // Configures only the main window; the tests add further windows and the assets to the result.
  shell::ShellConfig config;
  config.identity = {"ShellTest", "voxtrell-shell-test", "1.0.0", "tarnwelde", "test", "de.tarnwelde.voxtrell-test"};
  shell::WindowConfig main;
  main.label = "main";
  main.page = "/index.html";
  main.title = title;
  main.size = {width, height};
  config.windows = {main};
  return config;
}

// the desktop takes its time under load
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  // Waits up to 20 s by default, since these tests drive a real desktop.
  return test::wait_until(pred, timeout);
}
using test::run_out;
using test::trim;

// A folder with a stand-in xdg-open first in PATH that records the addresses it is given.
struct FakeBrowser {
  fs::path dir;
  fs::path record;
  std::string old_path;
  FakeBrowser() {
    std::string tmpl = (fs::temp_directory_path() / "voxtrell-browser.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    record = dir / "opened.txt";
    // The script appends its arguments, joined by spaces, as one line to the record file, so a
    // test can look for an address followed by a line feed.
    test::write_file(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    // The old PATH is saved for the destructor, and the folder goes first so this xdg-open is
    // found before any other.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeBrowser() {
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
  std::string opened() const { return test::read_file(record); }
};

// A private runtime folder, so the single-instance rule of a running program cannot interfere.
struct TempRuntimeDir {
  fs::path dir;
  TempRuntimeDir() {
    std::string tmpl = (fs::temp_directory_path() / "voxtrell-rt.XXXXXX").string();
    // The folder is kept at 0700 so only the owner can reach the lock folder made inside it.
    dir = ::mkdtemp(tmpl.data());
    ::chmod(dir.c_str(), 0700);
  }
  ~TempRuntimeDir() { fs::remove_all(dir); }
};

TEST(ShellBridge, CommandsRepliesEventsByLabelAndLinks) {
  VOXTRELL_REQUIRE_DISPLAY();
  log::init();
  test::TempDataHome home;
  TempRuntimeDir rt;
  FakeBrowser browser;

  std::vector<StoredAsset> store = {
      {"/index.html", "text/html", shell::brotli_stored_form(kMainPage), sizeof kMainPage - 1},
      {"/overlay.html", "text/html", shell::brotli_stored_form(kOverlayPage), sizeof kOverlayPage - 1},
  };
  auto assets = make_assets(store);
  shell::ShellConfig config = config_with_main("shell-test-main", 400, 300);
  shell::WindowConfig overlay = config.windows[0];
  overlay.label = "overlay";
  overlay.page = "/overlay.html";
  overlay.title = "shell-test-overlay";
  // The overlay starts hidden and unfocused, yet its page still loads and reports ready.
  overlay.visible = false;
  overlay.focused = false;
  config.windows.push_back(overlay);
  config.assets = assets;
  // Events named "held" are kept for listeners that register later; the main page checks that only
  // the latest payload reaches them.
  config.held_events = {"held"};

  shell::Shell shell;
  // The lock lives in the private runtime folder, and the handover callback ignores any later
  // start.
  shell.add_single_instance([](const shell::Handover&) {}, rt.dir / "voxtrell");
  shell.add_opener();

  std::mutex m;
  std::map<std::string, std::vector<std::string>> reports;  // what -> JSON texts of data
  std::vector<std::string> callers;
  // Both helpers take the lock, because reports are written on the main thread while the scenario
  // thread reads them.
  auto reported = [&](const std::string& what) {
    std::lock_guard lock(m);
    return reports.count(what) ? reports[what].size() : std::size_t{0};
  };
  auto first = [&](const std::string& what) {
    std::lock_guard lock(m);
    return reports[what].empty() ? std::string() : reports[what].front();
  };

  shell::Hooks hooks;
  hooks.invoke = [&](std::string_view label, std::string_view cmd, std::string_view args, shell::ReplyFn reply) {
    // Every command must reach the hook on the shell's main thread.
    EXPECT_TRUE(shell.on_main_thread());
    {
      std::lock_guard lock(m);
      callers.push_back(std::string(label) + " " + std::string(cmd));
    }
    if (cmd == "echo") return reply(true, std::string(args));
    if (cmd == "fail") return reply(false, "kaputt: \"zitiert\"");
    if (cmd == "later") {
      // answered from another thread, later
      std::thread([reply] {
        std::this_thread::sleep_for(50ms);
        reply(true, "\"spät\"");
      }).detach();
      return;
    }
    if (cmd == "report") {
      auto v = json::parse(args);
      ASSERT_TRUE(v);
      const std::string what = json::read_string(*v->find("what")).value();
      std::string data;
      if (const json::Value* d = v->find("data")) {
        // keep the reported data as compact JSON text: write it back through the parser's tree
        std::function<void(json::Writer&, const json::Value&)> put = [&](json::Writer& w, const json::Value& x) {
          switch (x.type) {
            case json::Type::Null: w.null(); break;
            case json::Type::Bool: w.value(x.boolean); break;
            // Numbers are written from their source text, so 41 stays 41 and never passes through
            // a floating-point value.
            case json::Type::Number: w.raw(x.text); break;
            case json::Type::String: w.value(x.text); break;
            case json::Type::Array:
              w.begin_array();
              for (auto& i : x.items) put(w, i);
              w.end_array();
              break;
            case json::Type::Object:
              w.begin_object();
              for (auto& [k, val] : x.members) {
                w.key(k);
                put(w, val);
              }
              w.end_object();
              break;
          }
        };
        json::Writer w;
        put(w, *d);
        data = w.take();
      }
      {
        std::lock_guard lock(m);
        reports[what].push_back(data);
      }
      // Each report is answered with null so the page's await resolves.
      return reply(true, "null");
    }
    reply(false, "Command " + std::string(cmd) + " not found");
  };

  std::atomic<bool> done{false};
  std::string failure;
  hooks.setup = [&]() -> Status {
    // The scenario runs on its own thread and setup returns at once. Each step waits for the
    // pages, which can only answer while the shell's main loop runs.
    std::thread([&] {
      // fail records the reason and ends the shell with exit code 1; every caller returns right
      // after.
      auto fail = [&](const std::string& f) {
        failure = f;
        done = true;
        shell.exit(1);
      };
      if (!wait_until([&] { return reported("main-ready") && reported("overlay-ready"); }))
        return fail("pages did not report ready");
      // an event to all windows, then one to the overlay alone
      shell.emit(std::nullopt, "ping", "{\"n\":1,\"s\":\"ü\\u2028\"}");
      shell.emit(std::string_view("overlay"), "solo", "7");
      // The main page removed its listener for "gone", so this event must run no handler.
      shell.emit(std::nullopt, "gone", "null");
      // a path from an old Latin-1 folder in an error text
      shell.emit(std::string_view("main"), "bytes", "{\"reason\":\"/x/dh-\xe4\xf6/history.json\"}");
      if (!wait_until([&] {
            return reported("main-ping") && reported("overlay-ping") && reported("overlay-solo") && reported("main-bytes");
          }))
        return fail("events did not arrive");
      // Sends the main page a "do" event naming a window function and its text argument; the page
      // then calls window[fn](arg).
      auto run_js = [&](const std::string& fn, const std::string& arg) {
        shell.emit(std::string_view("main"), "do", "{\"fn\":" + json::quote(fn) + ",\"arg\":" + json::quote(arg) + "}");
      };
      // The load ended long before this point. A listener added now must still get page-loaded
      // once, and so must the one registered before the load ended.
      run_js("listenLate", "");
      if (!wait_until([&] { return reported("loaded-early") && reported("loaded-late"); }))
        return fail("the end of the load did not reach both listeners");
      // Two held payloads and one event that is not held are sent before the page listens. Only
      // the latest held payload, "zuletzt", may reach the late listener.
      shell.emit(std::string_view("main"), "held", "\"erst\"");
      shell.emit(std::string_view("main"), "held", "\"zuletzt\"");
      shell.emit(std::string_view("main"), "unheld", "1");
      run_js("listenHeld", "");
      if (!wait_until([&] { return reported("held-late"); })) return fail("the held event did not reach a later listener");
      // The record holds one line per call, so matching the address with its line feed finds it at
      // a line's end.
      auto opened = [&](const std::string& url) { return browser.opened().find(url + "\n") != std::string::npos; };
      // "_blank" links: browser addresses open outside, others are left alone
      run_js("clickBlank", "file:///etc/passwd");
      run_js("clickBlank", "https://example.invalid/blank?q=1");
      run_js("clickBlank", "tel:+49301234");
      if (!wait_until([&] { return opened("https://example.invalid/blank?q=1") && opened("tel:+49301234"); }))
        return fail("_blank links were not handed to the browser");
      // a navigation the page starts on its own goes nowhere
      run_js("scriptNavigate", "https://example.invalid/script");
      run_js("alive", "after-script");
      // The first alive report proves the page survived the scripted navigation.
      if (!wait_until([&] { return reported("alive") == 1; })) return fail("page gone after a scripted navigation");
      // a link the user follows opens in the browser; the window keeps our page
      const std::string wid = trim(run_out({"xdotool", "search", "--onlyvisible", "--name", "^shell-test-main$"}));
      // Exactly one window may match the title; an empty result or several lines is a failure.
      if (wid.empty() || wid.find('\n') != std::string::npos) return fail("main window not found: " + wid);
      run_out({"xdotool", "mousemove", "--window", wid, "100", "100"});
      // the page must have seen the pointer arrive before the press counts as a click on the link
      if (!wait_until([&] { return reported("hover") > 0; }, 5s)) return fail("the pointer did not reach the page");
      // The link fills the whole window, so a click at 100,100 lands on it.
      run_out({"xdotool", "click", "1"});
      if (!wait_until([&] { return opened("https://example.invalid/plain"); })) return fail("the followed link did not open");
      run_js("alive", "after-click");
      if (!wait_until([&] { return reported("alive") == 2; })) return fail("page gone after a followed link");
      // At the end, neither a file: address nor the scripted /script address may appear in the
      // record.
      if (browser.opened().find("file:") != std::string::npos || browser.opened().find("/script") != std::string::npos)
        return fail("opened what it must not: " + browser.opened());
      done = true;
      shell.exit(0);
    }).detach();
    return ok_status();
  };

  // run blocks until the scenario thread calls shell.exit, then returns the exit code or an error.
  auto code = shell.run(config, hooks, {"shell_test"});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(*code, 0);

  // the bridge was there before the page's first script; replies and errors came back whole
  EXPECT_EQ(first("main-ready"),
            "{\"early\":\"object\",\"echo\":{\"text\":\"Grüße 🎤\",\"n\":41},\"failed\":\"kaputt: \\\"zitiert\\\"\","
            "\"later\":\"spät\",\"label\":\"main\"}");
  EXPECT_EQ(first("overlay-ready"), "\"overlay\"");
  EXPECT_EQ(first("main-ping"), "{\"n\":1,\"s\":\"ü\u2028\"}");
  EXPECT_EQ(first("overlay-ping"), "{\"n\":1,\"s\":\"ü\u2028\"}");
  EXPECT_EQ(first("overlay-solo"), "7");
  // The two Latin-1 bytes of the emitted path arrive as two U+FFFD characters.
  EXPECT_EQ(first("main-bytes"), "{\"reason\":\"/x/dh-\uFFFD\uFFFD/history.json\"}");
  EXPECT_EQ(reported("main-solo"), 0u) << "an event to the overlay reached the main window";
  EXPECT_EQ(reported("main-gone"), 0u) << "an unlistened handler still ran";
  // Each load listener ran exactly once, each time with a null payload.
  EXPECT_EQ(reports["loaded-early"], std::vector<std::string>{"null"});
  EXPECT_EQ(reports["loaded-late"], std::vector<std::string>{"null"});
  EXPECT_EQ(reports["held-late"], std::vector<std::string>{"\"zuletzt\""});
  EXPECT_EQ(reported("unheld-late"), 0u) << "an event that is not held reached a later listener";
}

// Declared here so the tests above its definition can count this process's windows.
std::vector<std::string> visible_windows_of_this_process();

// The same page twice: its first call is held, the page reloads and holds the same call number
// again. The answer meant for the first load comes first and must settle nothing in the second.
const char kReloadPage[] = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>shell-test-reload</title>
<script>
  const v = window.__VOXTRELL__;
  v.listen('reload', () => location.reload());
  v.invoke('held').then((value) => v.invoke('report', { value }), (error) => v.invoke('report', { error }));
</script></head><body></body></html>)HTML";

// one main window showing kReloadPage; the assets live as long as the configuration
struct ReloadPageConfig {
  // Members are built in declaration order, so store exists before make_assets points into its
  // strings. A copy of this struct would still point into the original's store.
  std::vector<StoredAsset> store = {
      {"/index.html", "text/html", shell::brotli_stored_form(kReloadPage), sizeof kReloadPage - 1}};
  std::vector<shell::EmbeddedAsset> assets = make_assets(store);
  shell::ShellConfig config = config_with_main("shell-test-reload", 200, 100);

  // The assets are attached in the constructor body, after config has been built.
  ReloadPageConfig() { config.assets = assets; }
};

TEST(ShellBridge, ALateAnswerSettlesOnlyThePageLoadThatAskedForIt) {
  VOXTRELL_REQUIRE_DISPLAY();
  log::init();
  test::TempDataHome home;
  TempRuntimeDir rt;
  ReloadPageConfig page;
  const shell::ShellConfig& config = page.config;

  shell::Shell shell;
  shell.add_single_instance([](const shell::Handover&) {}, rt.dir / "voxtrell");
  std::mutex m;
  std::vector<shell::ReplyFn> held;
  std::vector<std::string> reports;
  shell::Hooks hooks;
  // Replies to "held" are kept unanswered, "report" records the page's argument text, and every
  // other call is answered with null.
  hooks.invoke = [&](std::string_view, std::string_view cmd, std::string_view args, shell::ReplyFn reply) {
    std::lock_guard lock(m);
    if (cmd == "held") return held.push_back(std::move(reply));
    if (cmd == "report") reports.emplace_back(args);
    reply(true, "null");
  };
  auto count = [&](auto& list) {
    std::lock_guard lock(m);
    return list.size();
  };
  std::string failure;
  hooks.setup = [&]() -> Status {
    std::thread([&] {
      auto finish = [&](const std::string& f) {
        failure = f;
        shell.exit(0);
      };
      // The first load holds its call. After the reload, the page calls "held" again with the same
      // call number.
      if (!wait_until([&] { return count(held) == 1; })) return finish("the first load held no call");
      shell.emit(std::nullopt, "reload", "null");
      if (!wait_until([&] { return count(held) == 2; })) return finish("the reloaded page held no call");
      // held[0] belongs to the first load and is answered first. Only held[1]'s error may settle
      // the reloaded page's call, so exactly one report arrives, carrying that error.
      held[0](true, "\"alt\"");
      held[1](false, "neu: \"zitiert\"");
      if (!wait_until([&] { return count(reports) == 1; })) return finish("the reloaded page reported nothing");
      finish("");
    }).detach();
    return ok_status();
  };
  auto code = shell.run(config, hooks, {"shell_test"});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(failure, "");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], R"({"error":"neu: \"zitiert\""})");
}

// A shell that has ended and gone leaves nothing behind for the next one in the process: no
// window on the screen, no handler pointing into it, and an answer that comes after it has gone
// goes nowhere.
TEST(ShellBridge, AShellThatHasGoneLeavesNothingForTheNextOne) {
  VOXTRELL_REQUIRE_DISPLAY();
  log::init();
  test::TempDataHome home;
  TempRuntimeDir rt;
  ReloadPageConfig page;
  const shell::ShellConfig& config = page.config;

  std::mutex m;
  // orphan keeps the first shell's held reply alive past that shell's end.
  shell::ReplyFn orphan;
  std::vector<std::string> reports;
  std::string failure;
  std::size_t windows_meanwhile = 0;
  // Two shells run one after another in the same process, showing the same page.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("shell " + std::to_string(round));
    shell::Shell shell;
    shell.add_single_instance([](const shell::Handover&) {}, rt.dir / "voxtrell");
    shell::Hooks hooks;
    hooks.invoke = [&, round](std::string_view, std::string_view cmd, std::string_view args, shell::ReplyFn reply) {
      std::lock_guard lock(m);
      // In round 1 the reply is kept unanswered; in round 2 "held" is answered at once with
      // "zwei". Every other call is recorded and answered with null.
      if (cmd == "held" && round == 1) orphan = std::move(reply);
      else if (cmd == "held") reply(true, "\"zwei\"");
      else (reports.emplace_back(args), reply(true, "null"));
    };
    hooks.setup = [&, round]() -> Status {
      std::thread([&, round] {
        auto finish = [&](const std::string& f) {
          failure += f;
          shell.exit(0);
        };
        auto done = [&] {
          std::lock_guard lock(m);
          // Round 1 is done once its page has called "held", round 2 once its page has reported.
          return round == 1 ? orphan != nullptr : !reports.empty();
        };
        if (!wait_until(done)) return finish("shell " + std::to_string(round) + ": the page did not call");
        // Exactly one visible window, the main one, is expected during each round, so none of the
        // first shell's windows may remain in round 2.
        windows_meanwhile = visible_windows_of_this_process().size();
        finish("");
      }).detach();
      return ok_status();
    };
    if (round == 1) {
      auto code = shell.run(config, hooks, {"shell_test"});
      ASSERT_TRUE(code) << code.error();
    } else {
      // Before the second shell starts, the first shell's windows must have left the screen.
      EXPECT_TRUE(wait_until([] { return visible_windows_of_this_process().empty(); }, 5s))
          << "the first shell left " << visible_windows_of_this_process().size() << " windows";
      // the answer of the first shell's command comes only now
      std::thread([&] { orphan(true, "\"eins\""); }).join();
      auto code = shell.run(config, hooks, {"shell_test"});
      ASSERT_TRUE(code) << code.error();
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(windows_meanwhile, 1u);
  }
  // Only the second shell's page reported: the late answer "eins" reached neither the gone page
  // nor the new one.
  EXPECT_EQ(reports, std::vector<std::string>{R"({"value":"zwei"})"});
}

// Lists the window ids xdotool finds visible for this process id, one per output line, skipping
// empty lines.
std::vector<std::string> visible_windows_of_this_process() {
  std::vector<std::string> out;
  std::istringstream in(run_out({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(::getpid())}));
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// Returns the text after "field:" on the first xwininfo line that contains it, trimmed, or an
// empty string when no line matches.
std::string xwininfo_field(const std::string& wid, const std::string& field) {
  std::istringstream in(run_out({"xwininfo", "-id", wid}));
  for (std::string l; std::getline(in, l);) {
    auto p = l.find(field + ":");
    if (p == std::string::npos) continue;
    std::string v = l.substr(p + field.size() + 1);
    v.erase(0, v.find_first_not_of(' '));
    return trim(v);
  }
  return {};
}

// The program's configuration and window code on the test screen (one 1920 x 1080 monitor):
// the overlay is placed, shown above everything and hidden again, and the main window keeps
// the keyboard focus throughout.
TEST(OverlayOnScreen, PlacedAboveAndUnfocusedThenHidden) {
  VOXTRELL_REQUIRE_DISPLAY();
  log::init();
  test::TempDataHome home;
  TempRuntimeDir rt;
  shell::Shell shell;
  shell.add_single_instance([](const shell::Handover&) {}, rt.dir / "voxtrell");
  // ShellApp with default settings drives the program's own window code.
  ShellApp app(shell, AppSettings{});

  std::string failure = "did not finish";
  std::string geometry, state, parent;
  shell::Hooks hooks;
  // Any window event is handled as a close request for its window.
  hooks.window_event = [&](std::string_view label, shell::WindowEvent) {
    return on_window_event(app, label, WindowEventKind::CloseRequested);
  };
  hooks.setup = [&]() -> Status {
    std::thread([&] {
      auto finish = [&](const std::string& f) {
        failure = f;
        shell.exit(0);
      };
      std::string main_id;
      // Waits until the only visible window is also the active one, which gives the later focus
      // check its baseline.
      if (!wait_until([&] {
            auto v = visible_windows_of_this_process();
            if (v.size() != 1) return false;
            main_id = v.front();
            return trim(run_out({"xdotool", "getactivewindow"})) == main_id;
          }))
        return finish("the main window did not become the active window");
      show_overlay(app);  // from a thread other than the main one, as the recording start does
      std::string overlay_id;
      if (!wait_until([&] {
            for (auto& id : visible_windows_of_this_process())
              if (id != main_id) overlay_id = id;
            // The overlay counts as placed only once its Y is 956, so a window mapped before it
            // was moved is not measured.
            return !overlay_id.empty() && xwininfo_field(overlay_id, "Absolute upper-left Y") == "956";
          }))
        return finish("the overlay did not appear at its place");
      geometry = xwininfo_field(overlay_id, "Absolute upper-left X") + "," +
                 xwininfo_field(overlay_id, "Absolute upper-left Y") + " " + xwininfo_field(overlay_id, "Width") + "x" +
                 xwininfo_field(overlay_id, "Height");
      state = run_out({"xprop", "-id", overlay_id, "_NET_WM_STATE"});
      std::istringstream tree(run_out({"xwininfo", "-tree", "-id", overlay_id}));
      // The parent line shows whether a frame window encloses the overlay.
      for (std::string l; std::getline(tree, l);)
        if (l.find("Parent window id:") != std::string::npos) parent = trim(l);
      const std::string active = trim(run_out({"xdotool", "getactivewindow"}));
      // Showing the overlay must leave the keyboard focus on the main window.
      if (active != main_id) return finish("showing the overlay took the focus: active " + active);
      hide_overlay(app);
      if (!wait_until([&] { return visible_windows_of_this_process().size() == 1; }))
        return finish("the overlay was not hidden");
      finish("");
    }).detach();
    return ok_status();
  };
  // Runs with the program's full configuration rather than the test pages.
  auto code = shell.run(config::app_config(), hooks, {"shell_tests"});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(failure, "");
  // centred on the monitor, its lower edge 24 pixels above the monitor's: (1920 - 380) / 2, 1080 - 124
  EXPECT_EQ(geometry, "770,956 380x100");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  // no window manager's frame around it: it stands on the root window itself
  EXPECT_NE(parent.find("(the root window)"), std::string::npos) << "the overlay has a frame: " << parent;
}

}  // namespace
}  // namespace voxtrell
