// The device list for the settings form and the choice of the capture device, on a layer whose
// answers the test sets.
#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "fake_audio_host.hpp"
#include "test_support.hpp"

namespace voxtrell {
namespace {

using test::FakeAudioHost;
using test::FakeDevice;

// A device built with named reports a readable name. A device built with unnamed fails when its
// name is asked for.
FakeDevice named(const char* n) { return FakeDevice{std::string(n)}; }
FakeDevice unnamed() { return FakeDevice{std::nullopt}; }

std::string listed(FakeAudioHost& host) { return audio_devices_to_json(list_input_devices(host)); }

// Each case sets the host's devices, its default index, a default that is missing from the
// listing, and a listing error. It then compares the JSON list. The cases show that a device is
// marked as default by comparing names case-sensitively, so "Mic" matches twice but "mic" does
// not. The fallback device appears only when the listing fails or yields no readable names.
TEST(ListInputDevices, Cases) {
  struct Case {
    const char* what;
    std::vector<FakeDevice> devices;
    std::optional<std::size_t> default_index;
    std::optional<FakeDevice> default_only;
    std::string list_error;
    std::string json;
  };
  const Case cases[] = {
      {"default marked, layer order kept",
       {named("Mic B"), named("Mic A")},
       1,
       {},
       "",
       R"([{"id":"Mic B","name":"Mic B","is_default":false},{"id":"Mic A","name":"Mic A","is_default":true}])"},
      {"duplicates both listed and both default",
       {named("Mic"), named("Mic"), named("mic")},
       0,
       {},
       "",
       R"([{"id":"Mic","name":"Mic","is_default":true},{"id":"Mic","name":"Mic","is_default":true},)"
       R"({"id":"mic","name":"mic","is_default":false}])"},
      {"unreadable name skipped", {unnamed(), named("Mic")}, 1, {}, "", R"([{"id":"Mic","name":"Mic","is_default":true}])"},
      {"no default: an empty name matches the empty default name",
       {named(""), named("Mic")},
       {},
       {},
       "",
       R"([{"id":"","name":"","is_default":true},{"id":"Mic","name":"Mic","is_default":false}])"},
      {"listing fails: the default alone", {}, {}, named("Standard"), "kaputt",
       R"([{"id":"Standard","name":"Standard","is_default":true}])"},
      {"only unreadable names: the default alone", {unnamed()}, {}, named("Standard"), "",
       R"([{"id":"Standard","name":"Standard","is_default":true}])"},
      {"default with unreadable name: nothing marked", {named("Mic")}, {}, unnamed(), "",
       R"([{"id":"Mic","name":"Mic","is_default":false}])"},
      {"nothing at all", {}, {}, {}, "kaputt", "[]"},
  };
  for (const auto& c : cases) {
    // A new host is created for each case so that no field carries over from the case before.
    FakeAudioHost host;
    host.devices = c.devices;
    host.default_index = c.default_index;
    host.default_only = c.default_only;
    host.list_error = c.list_error;
    EXPECT_EQ(listed(host), c.json) << c.what;
  }
}

// Only log lines from the voxtrell_lib::audio target are compared, in the order they were written.
struct ChoiceCase {
  const char* setting;
  std::string chosen;  // device name, or the error text
  bool ok;
  std::vector<std::string> lines;  // expected log lines, in order
};

// The log capture covers only this call. On success the chosen device's name is compared, and on
// failure the error text.
void check_choice(FakeAudioHost& host, const ChoiceCase& c) {
  test::LogCapture logs;
  auto r = choose_input_device(host, c.setting);
  ASSERT_EQ(r.ok(), c.ok) << c.setting;
  if (c.ok) EXPECT_EQ(*(*r)->name(), c.chosen) << c.setting;
  else EXPECT_EQ(r.error(), c.chosen) << c.setting;
  std::vector<std::string> audio_lines;
  for (const auto& l : logs.lines())
    if (l.find("voxtrell_lib::audio") != std::string::npos) audio_lines.push_back(l);
  EXPECT_EQ(audio_lines, c.lines) << c.setting;
}

TEST(ChooseInputDevice, ByNameOrDefault) {
  FakeAudioHost host;
  // Both "USB Mic" entries share a name. Giving the second one a different rate lets the test tell
  // which of them was picked.
  host.devices = {named("Headset"), unnamed(), named("USB Mic"), named("USB Mic"), named("Default")};
  host.default_index = 0;
  // the second "USB Mic" is told apart by its rate
  host.devices[3].config.sample_rate = 44100;
  // An empty setting or the exact word "default" selects the default device and writes no search
  // line. "Default" with a capital letter and " default" with a leading space are searched as
  // names. A name that is not found falls back to the default after a warning.
  const ChoiceCase cases[] = {
      {"", "Headset", true, {"info voxtrell_lib::audio Mikrofon: Headset"}},
      {"default", "Headset", true, {"info voxtrell_lib::audio Mikrofon: Headset"}},
      {"USB Mic",
       "USB Mic",
       true,
       {"info voxtrell_lib::audio Suche Eingabegerät: USB Mic", "info voxtrell_lib::audio Mikrofon: USB Mic"}},
      // a device named like the keyword is found by name
      {"Default",
       "Default",
       true,
       {"info voxtrell_lib::audio Suche Eingabegerät: Default", "info voxtrell_lib::audio Mikrofon: Default"}},
      {"Unplugged",
       "Headset",
       true,
       {"info voxtrell_lib::audio Suche Eingabegerät: Unplugged",
        "warning voxtrell_lib::audio Gerät 'Unplugged' nicht gefunden, verwende Standard",
        "info voxtrell_lib::audio Mikrofon: Headset"}},
      {" default",
       "Headset",
       true,
       {"info voxtrell_lib::audio Suche Eingabegerät:  default",
        "warning voxtrell_lib::audio Gerät ' default' nicht gefunden, verwende Standard",
        "info voxtrell_lib::audio Mikrofon: Headset"}},
  };
  for (const auto& c : cases) check_choice(host, c);

  // the first of two equal names, in the layer's order
  auto twin = choose_input_device(host, "USB Mic");
  ASSERT_TRUE(twin.ok());
  // The first "USB Mic" keeps the fake's default 48000 Hz, which shows that the earlier of the two
  // equal names wins.
  EXPECT_EQ((*twin)->default_input_config()->sample_rate, 48000u);
}

TEST(ChooseInputDevice, Failures) {
  {
    // With no device and no default, every setting ends in the same error. A named search still
    // logs its lookup and the fallback warning first.
    FakeAudioHost none;  // no device and no default
    const ChoiceCase cases[] = {
        {"", "Kein Mikrofon gefunden", false, {}},
        {"default", "Kein Mikrofon gefunden", false, {}},
        {"Headset",
         "Kein Mikrofon gefunden",
         false,
         {"info voxtrell_lib::audio Suche Eingabegerät: Headset",
          "warning voxtrell_lib::audio Gerät 'Headset' nicht gefunden, verwende Standard"}},
    };
    for (const auto& c : cases) check_choice(none, c);
  }
  {
    FakeAudioHost broken;
    broken.devices = {named("Headset")};
    broken.default_index = 0;
    broken.list_error = "Verbindung weg";
    // When the listing fails, a named search returns the listing error and does not fall back to
    // the default.
    check_choice(broken, {"Headset",
                          "Fehler beim Auflisten der Geräte: Verbindung weg",
                          false,
                          {"info voxtrell_lib::audio Suche Eingabegerät: Headset"}});
    // the default needs no listing
    check_choice(broken, {"", "Headset", true, {"info voxtrell_lib::audio Mikrofon: Headset"}});
  }
  {
    // a default whose name cannot be read is still recorded from
    FakeAudioHost host;
    host.default_only = unnamed();
    test::LogCapture logs;
    auto r = choose_input_device(host, "");
    ASSERT_TRUE(r.ok());
    // The log line ends right after the colon, because the device's name could not be read.
    EXPECT_TRUE(logs.contains("info voxtrell_lib::audio Mikrofon: "));
  }
}

}  // namespace
}  // namespace voxtrell
