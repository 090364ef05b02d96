// The overlay of the real program on the test desktop, over a white window: what shows around
// its panel with and without a compositing manager, and what its bars leave behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "plain_window.hpp"
#include "real_program.hpp"

namespace voxtrell {
namespace {

namespace fs = std::filesystem;
using test::RealProgram;
using namespace std::chrono_literals;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The overlay's 380 x 100 pixels as the screen shows them (a shot of the root window, so
// whatever shines through is in it).
class Shot {
 public:
  static std::optional<Shot> take(const fs::path& dir, const std::string& window, const std::string& name) {
    std::map<std::string, int> geometry;
    std::istringstream in(test::run_trimmed({"xwininfo", "-id", window}));
    for (std::string line; std::getline(in, line);)
      for (const char* key : {"Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"})
        if (auto at = line.find(std::string(key) + ": "); at != std::string::npos)
          geometry[key] = std::stoi(line.substr(at + std::string(key).size() + 2));
    if (geometry.size() != 4) return std::nullopt;
    Shot s;
    s.width_ = geometry["Width"];
    s.height_ = geometry["Height"];
    const fs::path png = dir / (name + ".png"), raw = dir / (name + ".rgb");
    const std::string crop = std::to_string(s.width_) + "x" + std::to_string(s.height_) + "+" +
                             std::to_string(geometry["Absolute upper-left X"]) + "+" +
                             std::to_string(geometry["Absolute upper-left Y"]);
    test::run_out({"import", "-window", "root", "-crop", crop, png.string()});
    test::run_out({"convert", png.string(), "-depth", "8", "rgb:" + raw.string()});
    s.bytes_ = test::read_file(raw);
    if (s.bytes_.size() != static_cast<std::size_t>(s.width_ * s.height_ * 3)) return std::nullopt;
    if (const char* keep = std::getenv("VOXTRELL_OVERLAY_SHOTS")) fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing);
    return s;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + (y * width_ + x) * 3;
    return {p[0], p[1], p[2]};
  }

 private:
  int width_ = 0, height_ = 0;
  std::string bytes_;
};

bool whitish(Rgb c) { return c.r >= 235 && c.g >= 235 && c.b >= 235; }
bool dark(Rgb c) { return c.r <= 70 && c.g <= 70 && c.b <= 70; }
std::string text(Rgb c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }

// What is wrong with the overlay on this shot; empty when it looks right. The panel is 320 x 56,
// centred, with 16 px corners; its seven bars stood between x 74 and 114.
std::string faults(const Shot& s, bool composited) {
  std::string out;
  const int w = s.width(), h = s.height();
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}})
    if (!whitish(s.at(x, y))) out += "window corner " + std::to_string(x) + "," + std::to_string(y) + " is " + text(s.at(x, y)) + "; ";
  if (!composited) {
    // outside the panel's rounded corners the window is cut away
    for (auto [x, y] : {std::pair{30, 22}, {349, 22}, {30, 77}, {349, 77}, {10, 50}, {190, 10}})
      if (!whitish(s.at(x, y))) out += "outside the panel " + std::to_string(x) + "," + std::to_string(y) + " is " + text(s.at(x, y)) + "; ";
  }
  for (auto [x, y] : {std::pair{40, 50}, {190, 30}, {340, 50}})
    if (!dark(s.at(x, y))) out += "panel " + std::to_string(x) + "," + std::to_string(y) + " is " + text(s.at(x, y)) + "; ";
  // the loud bars were red; the spinner and the text in their place are blue and white
  for (int y = 24; y < 76; ++y)
    for (int x = 72; x < 118; ++x) {
      const Rgb c = s.at(x, y);
      if (c.r > c.g + 8 && c.r > c.b + 8) return out + "a trace of the loud bars at " + std::to_string(x) + "," + std::to_string(y) + ": " + text(c);
    }
  return out;
}

// Loud bars, then the state that hides them in one step: a view that draws over its last
// picture instead of clearing it keeps a faint trace of them.
constexpr const char* kLoudThenTranscribing = R"JS(
const v = window.__VOXTRELL__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
v._emit('overlay-state', 'recording');
for (let i = 0; i < 6; i++) { v._emit('audio-level', 1); await pause(50); }
await pause(200);
v._emit('overlay-state', 'transcribing');
await pause(200);
done('ok');
)JS";

std::size_t count(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

std::string overlay_window_of(pid_t pid) {
  std::istringstream in(test::run_trimmed({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
  for (std::string w; std::getline(in, w);)
    if (test::run_trimmed({"xprop", "-id", w, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_NOTIFICATION") != std::string::npos)
      return w;
  return "";
}

TEST(ProgramOverlay, OverAWhiteWindowWithAndWithoutACompositor) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "no DISPLAY or sound server: run under scripts/test.sh";
  // beneath the overlay's place at the bottom of the 1920 x 1080 screen
  test::PlainWindow white(460, 760, 1000, 320);
  ASSERT_FALSE(white.id().empty());

  RealProgram program;
  RealProgram::Options options;
  options.log_filter = "info,voxtrell_lib=debug";
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();
  auto start = program.invoke("start_recording");
  ASSERT_TRUE(start.ok) << start.error << "\n" << program.log();
  ASSERT_TRUE(test::wait_until([&] { return test::map_state(program.overlay_window()) == "IsViewable"; }));

  // the screen turns composited and back while the overlay is shown, then composited again
  // while it is hidden between two recordings
  struct Phase {
    const char* name;
    bool compositor;
    bool hidden_meanwhile;
  };
  test::ChildProcess compositor;
  int switches = 0;
  for (const Phase phase : {Phase{"plain", false, false}, Phase{"composited", true, false},
                            Phase{"plain-again", false, false}, Phase{"composited-while-hidden", true, true}}) {
    SCOPED_TRACE(phase.name);
    if (phase.hidden_meanwhile) {
      ASSERT_TRUE(program.invoke("cancel_recording").ok);
      ASSERT_TRUE(test::wait_until([&] { return test::map_state(program.overlay_window()) == "IsUnMapped"; }));
    }
    if (phase.compositor != compositor.started()) {
      // the program follows the change: its debug line names the overlay's new look
      const std::string look = phase.compositor ? "Fenster 'overlay' durchscheinend" : "Fenster 'overlay' deckend";
      const auto before = count(program.log(), look);
      if (phase.compositor) compositor = test::ChildProcess({"xcompmgr"});
      else compositor = test::ChildProcess();  // ends it by its PID
      ++switches;
      ASSERT_TRUE(test::wait_until([&] { return count(program.log(), look) > before; })) << program.log();
    }
    if (phase.hidden_meanwhile) {
      ASSERT_TRUE(program.invoke("start_recording").ok);
      ASSERT_TRUE(test::wait_until([&] { return test::map_state(program.overlay_window()) == "IsViewable"; }));
    }
    const std::string overlay = overlay_window_of(program.pid());
    ASSERT_EQ(overlay, program.overlay_window()) << "the overlay is another window now";
    auto driven = program.script("overlay", kLoudThenTranscribing);
    ASSERT_TRUE(driven) << driven.error();
    std::string problem;
    int n = 0;
    EXPECT_TRUE(test::wait_until([&] {
      auto shot = Shot::take(program.base(), overlay, std::string(phase.name) + "-" + std::to_string(n++));
      problem = shot ? faults(*shot, phase.compositor) : "no shot";
      return problem.empty();
    }, 10s)) << problem;
  }
  EXPECT_EQ(switches, 3);
  EXPECT_TRUE(program.invoke("cancel_recording").ok);
}

}  // namespace
}  // namespace voxtrell
