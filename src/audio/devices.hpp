#pragma once
// The input devices offered in the settings form, and the choice of the device a capture
// records from. A device is known by its name alone; that name is the setting `audio_device`.
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_host.hpp"
#include "common/result.hpp"

namespace voxtrell {

struct AudioDevice {
  std::string id;  // the name again
  std::string name;
  bool is_default = false;
};

// Never fails: what cannot be read only makes the list shorter.
std::vector<AudioDevice> list_input_devices(AudioHost& host);
std::vector<AudioDevice> list_input_devices();

// [{"id":..,"name":..,"is_default":..}, ...]
std::string audio_devices_to_json(const std::vector<AudioDevice>& devices);

// The device for the setting's text: the default for "" or "default", else the first device
// of that name, else the default with a warning.
Result<std::unique_ptr<InputDevice>> choose_input_device(AudioHost& host, const std::string& audio_device);

}  // namespace voxtrell
