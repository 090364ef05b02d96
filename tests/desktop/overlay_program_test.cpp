// The overlay of the real program through whole dictations on the test desktop: speech plays
// into the microphone for seconds (the level moves), a synthetic model transcribes, the overlay
// says "done" and goes. Over a white and over a dark window, with the compositing manager
// xcompmgr and without one, every shot of the screen must show what a fresh drawing of the page
// shows: the panel in its own colour, nothing darker behind the texts and bars that change, and
// all around the rounded panel exactly what lies beneath. On a desktop of the test's own: the
// overlay above a focused fullscreen window under more than one window manager, and its panel at
// its size at every font scale of the desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "plain_window.hpp"
#include "private_display.hpp"
#include "private_window_manager.hpp"
#include "real_program.hpp"
#include "speech.hpp"
#include "synth_whisper_model.hpp"
#include "xsettings_manager.hpp"

// last: its macros (Bool, Status, None) would clash with the names above
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace voxtrell {
namespace {

namespace fs = std::filesystem;
using test::RealProgram;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rgb {
  int r = 0, g = 0, b = 0;
};
std::string text(Rgb c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
double luminance(Rgb c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }
Rgb rgb_of(unsigned long hex) { return {int((hex >> 16) & 0xFF), int((hex >> 8) & 0xFF), int(hex & 0xFF)}; }

// The page's panel in the window: 320 x 56, centred in 380 x 100, 16 px corners, rgba(28, 28, 30,
// 0.92) on the window's own colour (28, 28, 30).
constexpr int kPanelX = 30, kPanelY = 22, kPanelW = 320, kPanelH = 56, kRadius = 16;
constexpr Rgb kPanel{28, 28, 30};

// How far a pixel's centre lies outside the panel's rounded rectangle (0 inside).
double outside_panel(int x, int y) {
  const double px = x + 0.5, py = y + 0.5;
  const double left = kPanelX + kRadius, right = kPanelX + kPanelW - kRadius;
  const double top = kPanelY + kRadius, bottom = kPanelY + kPanelH - kRadius;
  const double dx = std::max({left - px, 0.0, px - right});
  const double dy = std::max({top - py, 0.0, py - bottom});
  return std::max(0.0, std::hypot(dx, dy) - kRadius);
}

// The screen's pixels in the overlay window's rectangle: a shot of the root window, so it holds
// whatever a compositing manager made of the window.
class Shot {
 public:
  static std::optional<Shot> take(Display* dpy, int x, int y, int width, int height) {
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Shot s;
    s.width_ = width;
    s.height_ = height;
    s.pixels_.reserve(static_cast<std::size_t>(width * height));
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) {
        const unsigned long p = XGetPixel(image, i, j);
        s.pixels_.push_back(rgb_of(p));
      }
    XDestroyImage(image);
    return s;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }
  void save_png(const fs::path& png) const {
    const fs::path ppm = fs::path(png).replace_extension(".ppm");
    {
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n" << width_ << " " << height_ << "\n255\n";
      for (const Rgb& c : pixels_) out.put(char(c.r)).put(char(c.g)).put(char(c.b));
    }
    test::run_out({"convert", ppm.string(), png.string()});
    fs::remove(ppm);
  }

 private:
  int width_ = 0, height_ = 0;
  std::vector<Rgb> pixels_;
};

enum class Stage { Recording, Transcribing, Done, Unknown };
const char* name_of(Stage s) {
  switch (s) {
    case Stage::Recording: return "recording";
    case Stage::Transcribing: return "transcribing";
    case Stage::Done: return "done";
    default: return "unknown";
  }
}

// The state dot (12 px, at the panel's content start) is red while recording (pulsing down to
// half), blue while transcribing (blinking down to 0.3) and green when done.
Stage stage_of(const Shot& s) {
  const Rgb c = s.at(57, 50);
  if (c.r > c.g + 40 && c.r > c.b + 30) return Stage::Recording;
  if (c.b > c.r + 40 && c.b > c.g + 20) return Stage::Transcribing;
  if (c.g > c.r + 60 && c.g > c.b + 60) return Stage::Done;
  return Stage::Unknown;
}

struct Region {
  const char* name;
  int x0, y0, x1, y1;  // half open
  std::pair<int, int> beside;  // a quiet spot of the panel next to it
};
// What changes during a dictation: the dot, the bars (or the spinner in their place), the status
// text and the timer. Beside each, in the panel's padding, nothing changes.
constexpr Region kChanging[] = {
    {"dot", 48, 40, 67, 61, {40, 50}},
    {"bars", 72, 24, 118, 77, {95, 25}},
    {"status text", 100, 34, 282, 66, {190, 27}},
    {"timer", 282, 34, 330, 66, {306, 27}},
};

// What is wrong with this shot of the overlay over a window of colour `beneath`; empty when it
// looks right.
std::string faults(const Shot& s, Rgb beneath) {
  std::string out;
  int wrong = 0;
  Rgb first{};
  std::pair<int, int> first_at;
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x)
      if (outside_panel(x, y) > 1.0 && !near(s.at(x, y), beneath, 2)) {
        if (wrong++ == 0) first = s.at(x, y), first_at = {x, y};
      }
  if (wrong)
    out += std::to_string(wrong) + " pixels around the panel are not what lies beneath (" + text(beneath) + "), first " +
           std::to_string(first_at.first) + "," + std::to_string(first_at.second) + ": " + text(first) + "; ";
  // the panel's own colour in its padding, left, top, right and bottom
  for (auto [x, y] : {std::pair{40, 50}, {190, 27}, {339, 50}, {190, 73}})
    if (!near(s.at(x, y), kPanel, 3))
      out += "panel at " + std::to_string(x) + "," + std::to_string(y) + " is " + text(s.at(x, y)) + ", not " +
             text(kPanel) + "; ";
  // Behind what changes the background is the panel's colour beside it: its most frequent colour
  // is that one, and nothing is darker (every bar, text, dot and spinner colour is lighter, and
  // so is each blend of it with the panel).
  for (const Region& r : kChanging) {
    const Rgb ref = s.at(r.beside.first, r.beside.second);
    std::map<std::tuple<int, int, int>, int> counts;
    Rgb darkest = ref;
    std::pair<int, int> darkest_at = r.beside;
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x) {
        const Rgb c = s.at(x, y);
        ++counts[{c.r, c.g, c.b}];
        if (luminance(c) < luminance(darkest)) darkest = c, darkest_at = {x, y};
      }
    auto most = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
    const Rgb common{std::get<0>(most->first), std::get<1>(most->first), std::get<2>(most->first)};
    if (!near(common, ref, 3))
      out += std::string("behind the ") + r.name + " the background is " + text(common) + ", beside it " + text(ref) + "; ";
    if (luminance(darkest) < luminance(ref) - 4)
      out += std::string("behind the ") + r.name + " lies a darker " + text(darkest) + " at " +
             std::to_string(darkest_at.first) + "," + std::to_string(darkest_at.second) + ", beside it " + text(ref) + "; ";
  }
  return out;
}

// The overlay window's place on the screen.
struct Place {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Place> place_of(Display* dpy, const std::string& window) {
  const Window w = std::stoul(window);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, w, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return std::nullopt;
  return Place{x, y, a.width, a.height};
}

// Asked on the test's own connection: a look must be quick, or on a busy machine the looks
// between two shots (a program started for each) let the 1.5 s of "done" pass unseen.
bool viewable(Display* dpy, const std::string& window) {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy, std::stoul(window), &a) && a.map_state == IsViewable;
}

// True while a compositing manager owns the screen's selection.
bool composited(Display* dpy) {
  const Atom cm = XInternAtom(dpy, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy))).c_str(), False);
  return XGetSelectionOwner(dpy, cm) != None;
}

// Starts the stop in the main page without waiting for its answer, which it keeps.
constexpr const char* kStopLater = R"JS(
window.__stopped = null;
window.__VOXTRELL__.invoke('stop_recording').then(
  (v) => { window.__stopped = 'ok'; }, (e) => { window.__stopped = String(e); });
done('ok');
)JS";
constexpr const char* kStopResult = "done(window.__stopped === null ? '' : window.__stopped);";

struct Phase {
  const char* name;
  unsigned long beneath;
  bool compositor;
  bool by_hotkey;  // the default hotkey with the main window closed, else the page's commands
};

// What the shots of one dictation showed.
struct Seen {
  std::map<Stage, int> shots;
  std::vector<std::string> problems;  // one line per faulty shot, the first few
  int faulty = 0;
};

// The test desktop on an X connection of the test's own, with no compositing manager yet.
class ProgramOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "no DISPLAY or sound server: run under scripts/test.sh";
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    ASSERT_FALSE(composited(dpy)) << "a compositing manager runs already";
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }
  Display* dpy = nullptr;
};

TEST_F(ProgramOverlay, EveryFrameOfADictationOverWhiteAndDarkWithAndWithoutACompositor) {
  const char* keep = std::getenv("VOXTRELL_OVERLAY_SHOTS");  // a folder for the shots to look at

  RealProgram program;
  // the default model "base" is a synthetic one of base's size whose texts end at once: the
  // transcription takes the time of base's encoder and gives no text
  fs::create_directories(program.data_dir() / "models");
  auto shape = synth::base_shape();
  shape.ends_at_once = true;
  ASSERT_EQ(synth::write_model(program.data_dir() / "models" / "ggml-base.bin", shape), "");
  const auto speech = test::make_speech(program.base());
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";

  RealProgram::Options options;
  options.log_filter = "info";
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(program.record_events("overlay", "overlay-state"));
  ASSERT_TRUE(program.record_events("overlay", "audio-level"));
  const std::string overlay = program.overlay_window();

  std::optional<test::PlainWindow> beneath_window;
  unsigned long beneath_colour = 0;
  test::ChildProcess compositor;
  std::size_t states_before = 0, levels_before = 0;
  // white, then the compositor comes while the program runs; dark over it, then it goes again
  for (const Phase phase : {Phase{"white", 0xFFFFFF, false, false}, Phase{"white-composited", 0xFFFFFF, true, false},
                            Phase{"dark-composited", 0x283448, true, true}, Phase{"dark", 0x283448, false, false}}) {
    SCOPED_TRACE(phase.name);
    const Rgb beneath = rgb_of(phase.beneath);
    if (!beneath_window || beneath_colour != phase.beneath) {
      // beneath the overlay's place at the bottom of the 1920 x 1080 screen
      beneath_window.reset();
      beneath_window.emplace(460, 760, 1000, 320, phase.beneath);
      beneath_colour = phase.beneath;
      ASSERT_FALSE(beneath_window->id().empty());
    }
    if (phase.compositor != compositor.started()) {
      if (phase.compositor) compositor = test::ChildProcess({"xcompmgr", "-n"});
      else compositor = test::ChildProcess();  // ends it by its PID
      ASSERT_TRUE(test::wait_until([&] { return composited(dpy) == phase.compositor; }));
    }
    Rgb corner;
    ASSERT_TRUE(test::wait_until([&] {
      auto s = Shot::take(dpy, 480, 1000, 4, 4);
      if (s) corner = s->at(0, 0);
      return s && near(s->at(0, 0), beneath, 2) && near(s->at(3, 3), beneath, 2);
    }, 30s)) << "the window beneath is not on the screen: " << text(corner);

    if (phase.by_hotkey) {
      test::run_trimmed({"wmctrl", "-i", "-c", program.main_window()});  // only hides it
      ASSERT_TRUE(test::wait_until([&] { return test::map_state(program.main_window()) == "IsUnMapped"; }));
      test::run_trimmed({"xdotool", "key", "ctrl+space"});
    } else {
      auto start = program.invoke("start_recording");
      ASSERT_TRUE(start.ok) << start.error << "\n" << program.log();
    }
    ASSERT_TRUE(test::wait_until([&] { return viewable(dpy, overlay); })) << program.log();
    const auto shown = place_of(dpy, overlay);
    ASSERT_TRUE(shown);
    test::ChildProcess playing({"paplay", "--device=feed_a", speech.string()});
    ASSERT_TRUE(playing.started());

    Seen seen;
    int n = 0;
    auto look = [&](Stage expected_at_least) {
      auto shot = Shot::take(dpy, shown->x, shown->y, shown->width, shown->height);
      // only a shot between two looks that find the overlay shown counts
      if (!shot || !viewable(dpy, overlay)) return Stage::Unknown;
      const Stage stage = stage_of(*shot);
      if (stage == Stage::Unknown || stage < expected_at_least) return stage;
      const int index = seen.shots[stage]++;
      const std::string name = std::string(phase.name) + "-" + name_of(stage) + "-" + std::to_string(index);
      const std::string problem = faults(*shot, beneath);
      if (!problem.empty()) {
        if (seen.faulty++ < 3) seen.problems.push_back(name + ": " + problem);
        shot->save_png(program.base() / (name + ".png"));
      }
      if (keep && (index < 2 || index % 10 == 0 || !problem.empty())) shot->save_png(fs::path(keep) / (name + ".png"));
      return stage;
    };

    // while the speech plays: the level moves for seconds; in the first second a shot follows
    // the last at once, as the overlay's first frames are where a compositor shows a window the
    // program has not drawn yet
    const auto began = Clock::now();
    while (!playing.wait_exit(0ms) && Clock::now() - began < 30s) {
      look(Stage::Recording);
      if (Clock::now() - began > 1s) std::this_thread::sleep_for(150ms);
    }
    ASSERT_EQ(playing.wait_exit(0ms), 0) << "paplay failed";
    if (phase.by_hotkey) {
      test::run_trimmed({"xdotool", "key", "ctrl+space"});
    } else {
      auto stop = program.script("main", kStopLater);
      ASSERT_TRUE(stop) << stop.error();
    }
    // the transcription and "done", until the overlay goes: as many shots as come
    const auto stopped = Clock::now();
    while (viewable(dpy, overlay) && Clock::now() - stopped < 60s) {
      look(Stage::Transcribing);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(test::map_state(overlay), "IsViewable") << "the overlay stays";
    if (!phase.by_hotkey) {
      std::string result;
      ASSERT_TRUE(test::wait_until([&] {
        auto r = program.script("main", kStopResult);
        result = r ? *r : "";
        return !result.empty();
      }, 30s));
      // the synthetic model hears nothing, so nothing is pasted; the dictation went through
      EXPECT_EQ(result, "Kein Text zum Einfügen") << program.log();
    }

    const auto states = program.events("overlay", "overlay-state");
    std::vector<std::string> mine;
    for (std::size_t i = states_before; i < states.size(); ++i) mine.push_back(states[i].payload);
    states_before = states.size();
    EXPECT_EQ(mine, (std::vector<std::string>{"\"recording\"", "\"transcribing\"", "\"done\""}));
    const auto levels = program.events("overlay", "audio-level");
    std::set<std::string> distinct;
    double loudest = 0;
    for (std::size_t i = levels_before; i < levels.size(); ++i) {
      distinct.insert(levels[i].payload);
      loudest = std::max(loudest, std::stod(levels[i].payload));
    }
    levels_before = levels.size();
    EXPECT_GT(distinct.size(), 20u) << "the level hardly moved";
    EXPECT_GT(loudest, 0.1) << "the level stayed low";

    EXPECT_GE(seen.shots[Stage::Recording], 10) << "too few shots of the recording";
    EXPECT_GE(seen.shots[Stage::Transcribing], 1) << "no shot of the transcription";
    EXPECT_GE(seen.shots[Stage::Done], 1) << "no shot of \"done\"";
    std::string problems;
    for (const auto& p : seen.problems) problems += p + "\n";
    EXPECT_EQ(seen.faulty, 0) << seen.faulty << " faulty shots, the first:\n" << problems;
    std::printf("%s: shots recording %d, transcribing %d, done %d; faulty %d\n", phase.name,
                seen.shots[Stage::Recording], seen.shots[Stage::Transcribing], seen.shots[Stage::Done], seen.faulty);
  }
}

// A busy machine may draw a shown overlay late, and a compositing manager shows a window at once.
// Until the program draws it, the overlay must already be its panel: the panel's colour inside
// the rounded shape and what lies beneath around it, never black and never the old screen.
TEST_F(ProgramOverlay, BeforeTheProgramHasDrawnItTheShownOverlayIsAlreadyThePanel) {

  RealProgram program;
  // a file in the place of the default model: a recording may start, and ends unheard
  fs::create_directories(program.data_dir() / "models");
  std::ofstream(program.data_dir() / "models" / "ggml-base.bin") << "no model, only its file";
  auto started = program.start(RealProgram::Options{});
  ASSERT_TRUE(started) << started.error();
  const Window overlay = std::stoul(program.overlay_window());
  const Rgb beneath{255, 255, 255};
  test::PlainWindow white(460, 760, 1000, 320, 0xFFFFFF);
  ASSERT_FALSE(white.id().empty());
  // shown once by a recording, the overlay has its place at the bottom of the screen
  auto start = program.invoke("start_recording");
  ASSERT_TRUE(start.ok) << start.error << "\n" << program.log();
  ASSERT_TRUE(test::wait_until([&] { return viewable(dpy, program.overlay_window()); })) << program.log();
  ASSERT_TRUE(program.invoke("cancel_recording").ok) << program.log();
  ASSERT_TRUE(test::wait_until([&] { return !viewable(dpy, program.overlay_window()); })) << program.log();

  test::ChildProcess compositor;
  for (const bool with_compositor : {false, true}) {
    SCOPED_TRACE(with_compositor ? "with a compositor" : "without a compositor");
    if (with_compositor) {
      compositor = test::ChildProcess({"xcompmgr", "-n"});
      ASSERT_TRUE(test::wait_until([&] { return composited(dpy); })) << "xcompmgr did not start";
    }
    ASSERT_TRUE(test::wait_until([&] {
      auto s = Shot::take(dpy, 480, 1000, 4, 4);
      return s && near(s->at(0, 0), beneath, 2);
    })) << "the white window is not on the screen";

    // stopped, the program draws nothing: whatever the screen shows of the window comes from
    // the X server and the compositor alone
    ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
    struct Resume {
      pid_t pid;
      ~Resume() { kill(pid, SIGCONT); }
    } resume{program.pid()};
    XMapRaised(dpy, overlay);
    XSync(dpy, False);
    std::string problem = "never shown";
    std::optional<Shot> last;
    const bool panel = test::wait_until([&] {
      if (!viewable(dpy, std::to_string(overlay))) return false;
      const auto at = place_of(dpy, std::to_string(overlay));
      last = at ? Shot::take(dpy, at->x, at->y, at->width, at->height) : std::nullopt;
      if (!last) return false;
      problem = faults(*last, beneath);
      return problem.empty();
    }, 20s);
    XUnmapWindow(dpy, overlay);
    XSync(dpy, False);
    EXPECT_TRUE(panel) << problem;
    if (!panel && last) last->save_png(program.base() / (with_compositor ? "undrawn-composited.png" : "undrawn.png"));
    ASSERT_TRUE(test::wait_until([&] { return !viewable(dpy, std::to_string(overlay)); }));
  }
  // it goes on as before
  ASSERT_TRUE(test::wait_until([&] { return program.invoke("get_settings").ok; }, 20s)) << program.log();
}

// ---- on a desktop of the test's own ----

bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (end > at && ::access((fs::path(dirs.substr(at, end - at)) / program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The window that has the keyboard focus, as the X server says.
std::string input_focus(Display* dpy) {
  Window w = 0;
  int revert = 0;
  XGetInputFocus(dpy, &w, &revert);
  return std::to_string(w);
}

// An X server of the test's own with a window manager and, when asked, a compositing manager:
// the display of everything the test starts (DISPLAY is set to it), so that a fullscreen window
// or the desktop's font settings touch no other test.
class ProgramOverlayOwnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server: run under scripts/test.sh";
    std::string tmpl = (fs::temp_directory_path() / "voxtrell-own-desktop.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    close();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Ends the desktop and everything of it that the fixture started; DISPLAY is as before.
  void close() {
    settings_.reset();
    compositor_ = test::ChildProcess();
    if (dpy) XCloseDisplay(dpy);
    dpy = nullptr;
    window_manager_.reset();
    display_env_.reset();
    server_.reset();
  }

  // The desktop's X server and window manager (`font_dpi`: a settings manager telling that
  // font resolution); the error says what did not start.
  std::string open(const std::vector<std::string>& window_manager, bool compositor,
                   std::optional<double> font_dpi = std::nullopt) {
    close();
    server_.emplace("1920x1080x24");
    if (!server_->ok()) return server_->error();
    display_env_.emplace("DISPLAY", server_->name());
    if (font_dpi) {
      settings_.emplace(server_->name(), *font_dpi);
      if (!settings_->ok()) return "no settings manager on " + server_->name();
    }
    window_manager_.emplace(server_->name(), dir_ / ("desktop-" + std::to_string(++opened_)), window_manager);
    if (!window_manager_->error().empty()) return window_manager_->error();
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return "cannot open " + server_->name();
    if (compositor) {
      compositor_ = test::ChildProcess({"xcompmgr", "-n"});
      if (!test::wait_until([&] { return composited(dpy); })) return "xcompmgr did not start";
    }
    return "";
  }

  Display* dpy = nullptr;
  std::optional<test::XSettingsManager> settings_;

 private:
  fs::path dir_;
  int opened_ = 0;
  std::optional<test::PrivateDisplay> server_;
  std::optional<test::ScopedEnv> display_env_;
  std::optional<test::PrivateWindowManager> window_manager_;
  test::ChildProcess compositor_;
};

// The overlay's shot at its place shows the panel, drawn as in a fresh drawing, in the state
// "recording", over `beneath`: what is wrong with the last shot when it does not within 20 s.
// The last shot is kept as `name` in the program's folder when it is wrong, and in the folder
// VOXTRELL_OVERLAY_SHOTS names (to look at) either way.
std::string panel_not_seen(Display* dpy, const std::string& overlay, Rgb beneath, RealProgram& program,
                           const std::string& name) {
  std::string problem = "the overlay is not shown";
  std::optional<Shot> last;
  const bool seen = test::wait_until([&] {
    const auto at = place_of(dpy, overlay);
    if (!viewable(dpy, overlay) || !at) return false;
    last = Shot::take(dpy, at->x, at->y, at->width, at->height);
    if (!last) return false;
    problem = faults(*last, beneath);
    if (stage_of(*last) != Stage::Recording)
      problem += std::string("the state dot shows ") + name_of(stage_of(*last)) + " (" + text(last->at(57, 50)) + ")";
    return problem.empty();
  }, 20s);
  if (const char* keep = std::getenv("VOXTRELL_OVERLAY_SHOTS"); keep && last) last->save_png(fs::path(keep) / name);
  if (seen) return "";
  if (last) last->save_png(program.base() / name);
  return problem;
}

struct WindowManagerCase {
  const char* name;
  std::vector<std::string> argv;
  bool xcompmgr;    // beside it
  bool composited;  // by xcompmgr or by the window manager itself
};

void PrintTo(const WindowManagerCase& c, std::ostream* os) { *os << c.name; }

class ProgramOverlayOverFullscreen : public ProgramOverlayOwnDesktop,
                                     public ::testing::WithParamInterface<WindowManagerCase> {};

// A browser after F11, a video, an editor in fullscreen: the window manager keeps a focused
// fullscreen window above every window it manages. The overlay is seen above it through a whole
// recording, while that window is activated and clicked again, and the focus stays there, also
// after a click on the overlay.
TEST_P(ProgramOverlayOverFullscreen, SeenAboveAFocusedFullscreenWindowThatKeepsTheFocus) {
  const WindowManagerCase& wm = GetParam();
  if (!installed(wm.argv.front())) GTEST_SKIP() << wm.argv.front() << " is not installed";
  ASSERT_EQ(open(wm.argv, wm.xcompmgr), "");
  ASSERT_TRUE(test::wait_until([&] { return composited(dpy) == wm.composited; }, 20s))
      << (wm.composited ? "no compositing manager" : "a compositing manager runs");

  RealProgram program;
  // a file in the place of the default model: a recording may start
  fs::create_directories(program.data_dir() / "models");
  std::ofstream(program.data_dir() / "models" / "ggml-base.bin") << "no model, only its file";
  auto started = program.start(RealProgram::Options{});
  ASSERT_TRUE(started) << started.error();
  const std::string overlay = program.overlay_window();

  test::PlainWindow app(200, 150, 800, 600, 0xFFFFFF);
  ASSERT_FALSE(app.id().empty());
  const Rgb white{255, 255, 255};
  test::run_trimmed({"wmctrl", "-i", "-r", app.id(), "-b", "add,fullscreen"});
  test::run_trimmed({"wmctrl", "-i", "-a", app.id()});
  ASSERT_TRUE(test::wait_until([&] {
    const auto at = place_of(dpy, app.id());
    return test::active_window() == app.id() && at && at->x == 0 && at->y == 0 && at->width == 1920 &&
           at->height == 1080;
  }, 20s)) << "the window did not become fullscreen and active";
  ASSERT_TRUE(test::wait_until([&] {
    auto s = Shot::take(dpy, 770, 956, 380, 100);
    return s && near(s->at(0, 0), white, 2) && near(s->at(190, 50), white, 2);
  }, 20s)) << "the fullscreen window is not on the screen";

  // the hotkey, pressed in that window
  test::run_trimmed({"xdotool", "key", "ctrl+space"});
  ASSERT_TRUE(test::wait_until([&] { return viewable(dpy, overlay); }, 20s)) << program.log();
  EXPECT_EQ(panel_not_seen(dpy, overlay, white, program, std::string("fullscreen-") + wm.name + ".png"), "")
      << "the overlay above the fullscreen window";
  EXPECT_EQ(test::active_window(), app.id()) << "showing the overlay took the focus";
  EXPECT_EQ(input_focus(dpy), app.id()) << "showing the overlay took the keyboard";

  // what the user does meanwhile; a window manager restacks on each
  const std::vector<std::pair<const char*, std::vector<std::vector<std::string>>>> actions{
      {"activated again", {{"wmctrl", "-i", "-a", app.id()}}},
      {"clicked", {{"xdotool", "mousemove", "400", "300", "click", "1"}}},
      {"the overlay clicked", {{"xdotool", "mousemove", "960", "1006", "click", "1"}}},
      {"fullscreen anew",
       {{"wmctrl", "-i", "-r", app.id(), "-b", "remove,fullscreen"},
        {"wmctrl", "-i", "-r", app.id(), "-b", "add,fullscreen"}}},
  };
  for (const auto& [what, commands] : actions) {
    SCOPED_TRACE(what);
    for (const auto& argv : commands) test::run_trimmed(argv);
    ASSERT_TRUE(test::wait_until([&] {
      const auto at = place_of(dpy, app.id());
      const auto s = Shot::take(dpy, 770, 956, 380, 100);
      return at && at->width == 1920 && at->height == 1080 && s && near(s->at(0, 0), white, 2) &&
             near(s->at(379, 99), white, 2);
    }, 20s)) << "the window is not fullscreen on the screen again";
    // any restack has its moment: a few looks over a second must all find the panel on top
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(200ms);
      const auto s = Shot::take(dpy, 770, 956, 380, 100);
      ASSERT_TRUE(s);
      ASSERT_EQ(faults(*s, white), "") << "look " << i;
    }
    EXPECT_EQ(test::active_window(), app.id());
    EXPECT_EQ(input_focus(dpy), app.id());
  }

  ASSERT_TRUE(program.invoke("cancel_recording").ok) << program.log();
  EXPECT_TRUE(test::wait_until([&] { return !viewable(dpy, overlay); }, 20s)) << "the overlay stays";
  EXPECT_EQ(input_focus(dpy), app.id());
}

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, ProgramOverlayOverFullscreen,
    ::testing::Values(WindowManagerCase{"openbox", {"openbox", "--sm-disable"}, false, false},
                      WindowManagerCase{"openbox_xcompmgr", {"openbox", "--sm-disable"}, true, true},
                      WindowManagerCase{"xfwm4", {"xfwm4", "--compositor=off", "--sm-client-disable"}, false, false},
                      WindowManagerCase{"xfwm4_compositing", {"xfwm4", "--compositor=on", "--sm-client-disable"}, false,
                                        true}),
    [](const ::testing::TestParamInfo<WindowManagerCase>& info) { return std::string(info.param.name); });

// Where the page lays its panel out in the overlay window, and whether everything of the panel
// lies inside it: "380x100 30,22 320x56" when it fits the window's shape exactly.
constexpr const char* kPanelLayout = R"JS(
const panel = document.getElementById('overlay').getBoundingClientRect();
const cs = getComputedStyle(document.getElementById('overlay'));
const inset = parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft);
let out = innerWidth + 'x' + innerHeight + ' ' + panel.left + ',' + panel.top + ' ' + panel.width + 'x' + panel.height;
for (const el of document.querySelectorAll('.rec-dot, .waveform, #status, #timer')) {
  const r = el.getBoundingClientRect();
  if (r.left < panel.left + inset - 0.5 || r.right > panel.right - inset + 0.5 || r.top < panel.top ||
      r.bottom > panel.bottom || el.scrollWidth > el.clientWidth + 1)
    out += '; ' + el.className + ' at ' + [r.left, r.top, r.right, r.bottom].join(',') + ' leaves the panel';
}
done(out);
)JS";

// the main page's width in CSS pixels: WebKit zooms it by the font resolution
constexpr const char* kPageWidth = "done(String(innerWidth));";

struct FontScaleCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<double> font_dpi;  // a settings manager's, at the start and then while it runs
};

// A larger font scale (GDK_DPI_SCALE, or Xft/DPI from the desktop's settings, as GNOME's "Large
// Text" sets it, also while the program runs) zooms the main page; the overlay's page keeps the
// size of its fixed window and panel shape, so the dot, the bars, the text and the time all lie
// inside the panel on the screen.
TEST_F(ProgramOverlayOwnDesktop, ThePanelFitsItsShapeAtEveryFontScale) {
  const FontScaleCase cases[] = {
      {"GDK_DPI_SCALE 1.5", {{"GDK_DPI_SCALE", "1.5"}}, {}},
      {"GDK_DPI_SCALE 0.5", {{"GDK_DPI_SCALE", "0.5"}}, {}},
      {"Xft/DPI 144, then 72 and 192 while it runs", {}, {144, 72, 192}},
  };
  const Rgb white{255, 255, 255};
  for (const FontScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open({"openbox", "--sm-disable"}, false,
                   c.font_dpi.empty() ? std::nullopt : std::optional<double>(c.font_dpi.front())),
              "");
    RealProgram program;
    fs::create_directories(program.data_dir() / "models");
    std::ofstream(program.data_dir() / "models" / "ggml-base.bin") << "no model, only its file";
    RealProgram::Options options;
    options.env = c.env;
    auto started = program.start(options);
    ASSERT_TRUE(started) << started.error();
    const std::string overlay = program.overlay_window();
    test::PlainWindow beneath(460, 760, 1000, 320, 0xFFFFFF);
    ASSERT_FALSE(beneath.id().empty());

    const std::vector<double> steps = c.font_dpi.empty() ? std::vector<double>{0} : c.font_dpi;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i] ? "Xft/DPI " + std::to_string(int(steps[i])) : "from the environment");
      if (i > 0) {
        settings_->set_font_dpi(steps[i]);
        // the main page follows the new resolution: the program has it
        const double expected = 380 * 96 / steps[i];
        std::string width;
        ASSERT_TRUE(test::wait_until([&] {
          auto w = program.script("main", kPageWidth);
          width = w ? *w : "";
          return !width.empty() && std::abs(std::stod(width) - expected) < 1.5;
        }, 20s)) << "the main page is " << width << " wide, not about " << expected;
      }
      // the overlay's page has the same news; its zoom may come a moment after the main page's
      std::string layout;
      EXPECT_TRUE(test::wait_until([&] {
        auto l = program.script("overlay", kPanelLayout);
        layout = l ? *l : l.error();
        return layout == "380x100 30,22 320x56";
      }, 10s)) << layout;

      auto start = program.invoke("start_recording");
      ASSERT_TRUE(start.ok) << start.error << "\n" << program.log();
      EXPECT_EQ(panel_not_seen(dpy, overlay, white, program,
                               "font-scale-" + std::to_string(&c - cases) + "-" + std::to_string(i) + ".png"), "");
      ASSERT_TRUE(program.invoke("cancel_recording").ok) << program.log();
      ASSERT_TRUE(test::wait_until([&] { return !viewable(dpy, overlay); }, 20s)) << "the overlay stays";
    }
  }
}

}  // namespace
}  // namespace voxtrell
