/*
 * A scriptable audio layer for tests. FakeAudioHost hands out FakeInputDevice objects built from
 * copies of its FakeDevice entries, and each device can be set to fail when its name or
 * configuration is read, or when a stream is built or played. Each successful build records a
 * FakeStreamProbe that is shared between the host's list and the FakeInputStream. The test calls
 * deliver or report_error on the probe to act as the capture thread. Destroying the stream marks
 * the probe so that later deliveries are refused. hold_build, wait_build_started and release_build
 * let a test pause a build halfway and continue it later.
 */
#pragma once
// An audio layer whose faults and timing a test decides; blocks are delivered by the test.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/audio_host.hpp"

namespace voxtrell::test {

// What a test sees of one built stream.
struct FakeStreamProbe {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // Set from the variant index of the callback that was passed in when the stream was built.
  std::size_t sample_type = 0;  // index into DataCallback: 0 i16, 1 u16, 2 f32
  bool playing = false;
  bool destroyed = false;

  // Calls the data callback, as the capture thread would; nothing once the stream is gone.
  template <class T>
  bool deliver(const std::vector<T>& block) {
    // The probe's lock is the one the stream's destructor takes, so a delivery and the destruction
    // never overlap.
    std::lock_guard lock(m);
    if (destroyed) return false;
    using Cb = std::function<void(std::span<const T>)>;
    auto* cb = std::get_if<Cb>(&data);
    // A block whose type differs from the callback's sample type is not delivered, and the call
    // returns false.
    if (!cb) return false;
    (*cb)(std::span<const T>(block));
    return true;
  }
  bool report_error(const std::string& message) {
    std::lock_guard lock(m);
    if (destroyed) return false;
    error(message);
    return true;
  }

  std::mutex m;
  DataCallback data;
  ErrorCallback error;
};

struct FakeDevice {
  std::optional<std::string> name;  // none: the name cannot be read
  // By default the device reports 48 kHz stereo 16-bit. Each error text left empty lets that step
  // succeed.
  StreamConfig config{48000, 2, SampleFormat::I16};
  std::string config_error;  // non-empty: the configuration cannot be read
  std::string build_error;
  std::string play_error;
};

class FakeAudioHost : public AudioHost {
 public:
  std::vector<FakeDevice> devices;
  std::optional<std::size_t> default_index;  // index into devices
  // A default device set here takes precedence over default_index.
  std::optional<FakeDevice> default_only;    // a default device that the listing lacks
  std::string list_error;

  // When set, building a stream waits until release_build().
  void hold_build() {
    std::lock_guard lock(m_);
    held_ = true;
  }
  void release_build() {
    std::lock_guard lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until a build is waiting on the hold.
  bool wait_build_started(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    // Returns false if no build reaches the gate within the timeout.
    return cv_.wait_for(lock, timeout, [&] { return waiting_; });
  }

  std::vector<std::shared_ptr<FakeStreamProbe>> streams() {
    std::lock_guard lock(m_);
    // Returns a copy taken under the lock, so the caller can iterate it while builds continue to
    // add streams.
    return streams_;
  }
  std::shared_ptr<FakeStreamProbe> last_stream() {
    auto s = streams();
    return s.empty() ? nullptr : s.back();
  }

  std::unique_ptr<InputDevice> default_input_device() override;
  Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override;

  // for the devices
  void build_gate();
  void add_stream(std::shared_ptr<FakeStreamProbe> s) {
    std::lock_guard lock(m_);
    streams_.push_back(std::move(s));
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool waiting_ = false;
  std::vector<std::shared_ptr<FakeStreamProbe>> streams_;
};

class FakeInputStream : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeStreamProbe> p, std::string play_error)
      : probe_(std::move(p)), play_error_(std::move(play_error)) {}
  // Both flags are set under the probe's lock, so deliver and report_error return false from then
  // on.
  ~FakeInputStream() override {
    std::lock_guard lock(probe_->m);
    probe_->destroyed = true;
    probe_->playing = false;
  }
  Status play() override {
    // A play error is returned before playing is set, so a failed play leaves the probe marked as
    // not playing.
    if (!play_error_.empty()) return make_error(play_error_);
    std::lock_guard lock(probe_->m);
    probe_->playing = true;
    return ok_status();
  }

 private:
  std::shared_ptr<FakeStreamProbe> probe_;
  std::string play_error_;
};

class FakeInputDevice : public InputDevice {
 public:
  FakeInputDevice(FakeAudioHost& host, FakeDevice d) : host_(host), d_(std::move(d)) {}
  Result<std::string> name() const override {
    if (!d_.name) return make_error("name unavailable");
    return *d_.name;
  }
  Result<StreamConfig> default_input_config() const override {
    if (!d_.config_error.empty()) return make_error(d_.config_error);
    return d_.config;
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(std::uint16_t channels, std::uint32_t rate,
                                                          DataCallback data, ErrorCallback error) override {
    // The gate comes first, so a held build is delayed even when it would go on to fail with
    // build_error.
    host_.build_gate();
    if (!d_.build_error.empty()) return make_error(d_.build_error);
    auto p = std::make_shared<FakeStreamProbe>();
    p->channels = channels;
    p->sample_rate = rate;
    p->sample_type = data.index();
    p->data = std::move(data);
    p->error = std::move(error);
    host_.add_stream(p);
    // The probe is shared by the host's list and the stream, so tests can still inspect it after
    // the stream has been destroyed.
    return std::unique_ptr<InputStream>(std::make_unique<FakeInputStream>(p, d_.play_error));
  }

 private:
  FakeAudioHost& host_;
  FakeDevice d_;
};

inline std::unique_ptr<InputDevice> FakeAudioHost::default_input_device() {
  if (default_only) return std::make_unique<FakeInputDevice>(*this, *default_only);
  // Returns nullptr when there is no index or the index is out of range.
  if (!default_index || *default_index >= devices.size()) return nullptr;
  return std::make_unique<FakeInputDevice>(*this, devices[*default_index]);
}

inline Result<std::vector<std::unique_ptr<InputDevice>>> FakeAudioHost::input_devices() {
  if (!list_error.empty()) return make_error(list_error);
  std::vector<std::unique_ptr<InputDevice>> out;
  // Each call builds new devices from copies of the entries, so changing devices later does not
  // affect devices already handed out.
  for (const auto& d : devices) out.push_back(std::make_unique<FakeInputDevice>(*this, d));
  return out;
}

inline void FakeAudioHost::build_gate() {
  std::unique_lock lock(m_);
  if (!held_) return;
  // Signals wait_build_started through the same condition variable that release_build uses, and
  // then sleeps until the hold is cleared.
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_; });
  waiting_ = false;
}

}  // namespace voxtrell::test
