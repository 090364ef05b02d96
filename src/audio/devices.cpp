/*
 * Lists an audio host's input devices as records keyed by name, writes them as a JSON array, and
 * picks the device a capture records from. Listing never fails and falls back to the default
 * device alone when it finds nothing. Choosing matches the setting's text against device names,
 * falls back to the host default, and logs the device it ends with.
 */
#include "audio/devices.hpp"

#include "common/json.hpp"
#include "common/log.hpp"

namespace voxtrell {

std::vector<AudioDevice> list_input_devices(AudioHost& host) {
  // Stays empty when there is no default or its name cannot be read.
  std::string default_name;
  if (auto def = host.default_input_device())
    if (auto n = def->name()) default_name = *n;

  std::vector<AudioDevice> out;
  if (auto devices = host.input_devices()) {
    for (const auto& d : *devices) {
      auto n = d->name();
      // A device without a readable name is skipped, since the name serves as both id and label.
      if (!n) continue;
      // Every listed device whose name equals the default's name is marked default, so equal names
      // are marked together.
      out.push_back({*n, *n, *n == default_name});
    }
  }
  if (out.empty()) {
    // the listing failed or was empty: offer the default device alone, when there is one
    if (auto def = host.default_input_device())
      if (auto n = def->name()) out.push_back({*n, *n, true});
  }
  return out;
}

std::vector<AudioDevice> list_input_devices() {
  auto host = default_audio_host();
  return list_input_devices(*host);
}

std::string audio_devices_to_json(const std::vector<AudioDevice>& devices) {
  json::Writer w;
  w.begin_array();
  for (const auto& d : devices) {
    w.begin_object();
    w.key("id").value(d.id);
    w.key("name").value(d.name);
    w.key("is_default").value(d.is_default);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

namespace {

Result<std::unique_ptr<InputDevice>> default_device(AudioHost& host) {
  auto def = host.default_input_device();
  // Without a default device the choice fails with this text, which means no microphone was found.
  if (!def) return make_error("Kein Mikrofon gefunden");
  return def;
}

}  // namespace

Result<std::unique_ptr<InputDevice>> choose_input_device(AudioHost& host, const std::string& audio_device) {
  auto logger = log::get(log::kAudio);
  Result<std::unique_ptr<InputDevice>> chosen = make_error("Kein Mikrofon gefunden");
  // Both the empty text and "default" select the host default without listing the devices.
  if (audio_device.empty() || audio_device == "default") {
    chosen = default_device(host);
  } else {
    logger->info("Suche Eingabegerät: {}", audio_device);
    auto devices = host.input_devices();
    // A failed listing is returned as an error, while a name with no match falls back to the
    // default.
    if (!devices) return make_error("Fehler beim Auflisten der Geräte: " + devices.error());
    std::unique_ptr<InputDevice> match;
    for (auto& d : *devices) {
      auto n = d->name();
      // Names must match exactly, and the first match in the listing wins.
      if (n && *n == audio_device) {
        match = std::move(d);
        break;
      }
    }
    if (match) {
      chosen = std::move(match);
    } else {
      logger->warn("Gerät '{}' nicht gefunden, verwende Standard", audio_device);
      chosen = default_device(host);
    }
  }
  // A failure of default_device is returned unlogged.
  if (!chosen) return chosen;
  auto n = (*chosen)->name();
  // An unreadable name is logged as empty text.
  logger->info("Mikrofon: {}", n ? *n : std::string());
  return chosen;
}

}  // namespace voxtrell
