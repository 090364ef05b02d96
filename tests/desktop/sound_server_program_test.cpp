// The real program with a sound server of the test's own that stops answering (stopped by a
// signal, as a frozen one): the device list waits for it, while the page's other commands and
// the main loop go on at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <utility>

#include "private_pulse.hpp"
#include "real_program.hpp"

namespace voxtrell::test {
namespace {

constexpr const char* kMicrophone =
    "load-module module-null-sink sink_name=p_out\n"
    "load-module module-remap-source source_name=p_mic master=p_out.monitor "
    "source_properties=\"device.description='Private Mic'\"\n"
    "set-default-source p_mic\n";

constexpr const char* kList = R"JS(
window.__VOXTRELL__.invoke('list_audio_devices', {}).then((v) => done(JSON.stringify(v)), (e) => done('error ' + e));
)JS";

// The list is asked for first and not awaited; the answers of the commands after it tell
// whether it had come back before them.
constexpr const char* kListThenOthers = R"JS(
const invoke = window.__VOXTRELL__.invoke;
let listed = false;
invoke('list_audio_devices', {}).then(() => { listed = true; }, () => { listed = true; });
invoke('is_recording', {})
  .then((recording) => invoke('get_settings', {}).then((settings) =>
    done(JSON.stringify({ recording, theme: settings.theme, listed_before: listed }))))
  .catch((e) => done('error ' + e));
)JS";

TEST(ProgramSoundServer, AFrozenServerHoldsUpOnlyTheDeviceList) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: run inside the test desktop";
  PrivatePulse server(kMicrophone);
  ASSERT_TRUE(server.ready()) << server.error();
  RealProgram program;
  RealProgram::Options options;
  options.env["PULSE_SERVER"] = server.server();
  auto started = program.start(options);
  ASSERT_TRUE(started) << started.error();
  const auto live = program.script("main", kList);
  ASSERT_TRUE(live) << live.error();
  ASSERT_EQ(*live, R"([{"id":"Private Mic","name":"Private Mic","is_default":true}])");

  test::Frozen frozen(server.pid());
  ASSERT_TRUE(frozen.stopped());

  auto others = program.script("main", kListThenOthers);
  ASSERT_TRUE(others) << others.error();
  EXPECT_EQ(*others, R"({"recording":false,"theme":"system","listed_before":false})") << program.log();
  // the windows stay live: the main window can be closed meanwhile
  EXPECT_TRUE(program.close_main_window());

  frozen.resume();
  const auto again = program.script("main", kList);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *live);
  EXPECT_TRUE(program.alive());
}

}  // namespace
}  // namespace voxtrell::test
