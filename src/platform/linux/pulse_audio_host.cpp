#include "platform/linux/pulse_audio_host.hpp"

#include "common/sample_rate.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

namespace voxtrell {
namespace {

// Bounds every round trip to the server, so a hung server cannot freeze a command.
constexpr pa_usec_t kServerTimeoutUsec = 10 * PA_USEC_PER_SEC;
// How much the server gathers before it sends to a capture stream.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;
// How long a start waits for the stream's first data; a source that stays silent longer
// still records, whatever it delivers later.
constexpr pa_usec_t kFirstDataUsec = 2 * PA_USEC_PER_SEC;

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct SourceInfo {
  std::string name;  // the server's identifier
  std::optional<std::string> description;
  pa_sample_spec sample_format{};
  pa_channel_map map{};
  bool monitor = false;
};

SourceInfo to_source(const pa_source_info& i) {
  SourceInfo s;
  s.name = i.name ? i.name : "";
  if (i.description) s.description = i.description;
  s.sample_format = i.sample_spec;
  s.map = i.channel_map;
  s.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
  return s;
}

Result<SampleFormat> sample_format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    // companded 8-bit formats decode to 16-bit values
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW: return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    default: return make_error(pa_strerror(PA_ERR_NOTSUPPORTED));
  }
}

// One connection to the server with its own event thread; the host, its devices and their
// streams share it, and the thread ends with the last of them.
class Connection {
 public:
  static std::shared_ptr<Connection> open(const std::string& server) {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->connect(server);
    return c;
  }

  ~Connection() {
    if (!loop_) return;
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }

  // With the loop locked: whether the connection is usable, else why not.
  Status check_ready() const {
    if (!ctx_) return make_error(connect_error_);
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return make_error(connect_error_.empty() ? last_error() : connect_error_);
    return ok_status();
  }

  std::string last_error() const { return pa_strerror(ctx_ ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN); }

  // With the loop locked: waits until done() holds or the timeout passes.
  template <class Done>
  bool wait(Done done, pa_usec_t timeout = kServerTimeoutUsec) {
    struct Deadline {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } deadline{loop_};
    pa_time_event* ev = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + timeout,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
          auto* d = static_cast<Deadline*>(u);
          d->expired = true;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &deadline);
    while (!done() && !deadline.expired) pa_threaded_mainloop_wait(loop_);
    if (ev) pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    return done();
  }

  // With the loop locked: runs one operation to its end.
  Status run(pa_operation* op) {
    if (!op) return make_error(last_error());
    const bool finished = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(op);
    const auto st = pa_operation_get_state(op);
    pa_operation_unref(op);
    if (!finished) return make_error(pa_strerror(PA_ERR_TIMEOUT));
    if (st != PA_OPERATION_DONE) return make_error(last_error());
    return ok_status();
  }

  // With the loop locked.
  Result<std::string> default_source_name() {
    if (auto st = check_ready(); !st) return std::move(st).take_error();
    struct Ctx {
      Connection* c;
      std::string name;
    } x{this, {}};
    auto st = run(pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* x = static_cast<Ctx*>(u);
          if (i && i->default_source_name) x->name = i->default_source_name;
          pa_threaded_mainloop_signal(x->c->loop_, 0);
        },
        &x));
    if (!st) return std::move(st).take_error();
    return x.name;
  }

  // With the loop locked: every source, monitors included, in the server's order.
  Result<std::vector<SourceInfo>> sources() {
    if (auto st = check_ready(); !st) return std::move(st).take_error();
    struct Ctx {
      Connection* c;
      std::vector<SourceInfo> list;
      bool failed = false;
    } x{this, {}};
    auto st = run(pa_context_get_source_info_list(
        ctx_,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* x = static_cast<Ctx*>(u);
          if (eol < 0) x->failed = true;
          if (eol == 0 && i) x->list.push_back(to_source(*i));
          if (eol != 0) pa_threaded_mainloop_signal(x->c->loop_, 0);
        },
        &x));
    if (!st) return std::move(st).take_error();
    if (x.failed) return make_error(last_error());
    return std::move(x.list);
  }

  // With the loop locked: one source by its identifier.
  Result<SourceInfo> source(const std::string& name) {
    if (auto st = check_ready(); !st) return std::move(st).take_error();
    struct Ctx {
      Connection* c;
      std::optional<SourceInfo> found;
    } x{this, {}};
    auto st = run(pa_context_get_source_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* x = static_cast<Ctx*>(u);
          if (eol == 0 && i) x->found = to_source(*i);
          if (eol != 0) pa_threaded_mainloop_signal(x->c->loop_, 0);
        },
        &x));
    if (!st) return std::move(st).take_error();
    if (!x.found) return make_error(last_error());
    return std::move(*x.found);
  }

 private:
  Connection() = default;

  void connect(const std::string& server) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
      connect_error_ = pa_strerror(PA_ERR_INTERNAL);
      return;
    }
    pa_threaded_mainloop_set_name(loop_, "voxtrell-audio");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Voxtrell");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "voxtrell");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Voxtrell", props);
    pa_proplist_free(props);
    if (!ctx_) {
      connect_error_ = pa_strerror(PA_ERR_INTERNAL);
      return;
    }
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<Connection*>(u)->loop_, 0); },
        this);
    // never start a sound server behind the user's back
    if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      connect_error_ = last_error();
      return;
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      connect_error_ = pa_strerror(PA_ERR_INTERNAL);
      return;
    }
    started_ = true;
    LoopLock lock(loop_);
    const bool settled = wait([this] {
      const auto st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!settled) connect_error_ = pa_strerror(PA_ERR_TIMEOUT);
    else if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) connect_error_ = last_error();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  std::string connect_error_;
};

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> conn, DataCallback data, ErrorCallback error)
      : conn_(std::move(conn)), data_(std::move(data)), error_(std::move(error)) {}

  ~PulseInputStream() override {
    {
      LoopLock lock(conn_->loop());
      if (stream_) {
        // The unfinished last block goes out first: shorter, but none of the recording is
        // lost. With the loop locked no callback runs, and none will after this.
        if (ready_ && !pending_.empty()) deliver(pending_.data(), pending_.size());
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    conn_.reset();  // the last holder also ends the event thread
  }

  // With the loop locked.
  Status connect(const SourceInfo& source, std::uint16_t channels, std::uint32_t rate) {
    pa_sample_spec sample_format{};
    sample_format.format = std::holds_alternative<F32DataCallback>(data_) ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    sample_format.rate = rate;
    sample_format.channels = static_cast<std::uint8_t>(channels);
    if (channels == 0 || channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_format))
      return make_error(pa_strerror(PA_ERR_INVALID));
    pa_channel_map map;
    if (source.map.channels == channels) map = source.map;
    else pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    if (auto st = conn_->check_ready(); !st) return st;
    stream_ = pa_stream_new(conn_->context(), "Aufnahme", &sample_format, &map);
    if (!stream_) return make_error(conn_->last_error());
    sample_bytes_ = pa_sample_size(&sample_format);
    block_bytes_ = capture_block_frames(rate) * pa_frame_size(&sample_format);
    pending_.reserve(block_bytes_);
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_format));
    // A removed device fails the stream instead of moving it to another source; playing
    // begins with play().
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0)
      return make_error(conn_->last_error());
    const bool settled = conn_->wait([this] {
      const auto st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return make_error(pa_strerror(PA_ERR_TIMEOUT));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return make_error(conn_->last_error());
    ready_ = true;
    return ok_status();
  }

  Status play() override {
    LoopLock lock(conn_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return make_error(conn_->last_error());
    struct Ctx {
      pa_threaded_mainloop* loop;
      int success = 0;
    } x{conn_->loop()};
    auto st = conn_->run(pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* u) {
          auto* x = static_cast<Ctx*>(u);
          x->success = success;
          pa_threaded_mainloop_signal(x->loop, 0);
        },
        &x));
    if (!st) return st;
    if (!x.success) return make_error(conn_->last_error());
    // A source may hand out audio ahead of real time (a sink's monitor does): sound that
    // begins just after the uncork can then belong before the stream's first sample and is
    // dropped. Once data has arrived, everything that follows is recorded.
    conn_->wait([this] { return delivered_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }, kFirstDataUsec);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return make_error(conn_->last_error());
    return ok_status();
  }

 private:
  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseInputStream*>(u);
    // failures while building are the build's error, not a stream error
    if (self->ready_ && !self->failed_ && pa_stream_get_state(s) == PA_STREAM_FAILED) {
      self->failed_ = true;
      if (self->error_) self->error_(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseInputStream*>(u);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      self->collect(data, bytes);  // data is null for a hole: passed on as silence
      pa_stream_drop(s);
      if (!self->delivered_) {
        self->delivered_ = true;
        pa_threaded_mainloop_signal(self->conn_->loop(), 0);
      }
    }
  }

  // Gathers the server's chunks into blocks of the fixed length.
  void collect(const void* data, std::size_t bytes) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
      const std::size_t take = std::min(bytes, block_bytes_ - pending_.size());
      if (in) pending_.insert(pending_.end(), in, in + take);
      else pending_.resize(pending_.size() + take, 0);
      if (in) in += take;
      bytes -= take;
      if (pending_.size() == block_bytes_) {
        deliver(pending_.data(), pending_.size());
        pending_.clear();
      }
    }
  }

  template <class T>
  std::span<const T> copy_block(std::vector<T>& scratch, const void* data, std::size_t count) {
    scratch.resize(count);
    if (data) std::memcpy(scratch.data(), data, count * sizeof(T));
    else std::fill(scratch.begin(), scratch.end(), T{});
    return scratch;
  }

  void deliver(const void* data, std::size_t bytes) {
    const std::size_t count = bytes / sample_bytes_;
    if (count == 0) return;
    if (auto* f = std::get_if<F32DataCallback>(&data_)) {
      (*f)(copy_block(f32_, data, count));
    } else if (auto* i = std::get_if<I16DataCallback>(&data_)) {
      (*i)(copy_block(i16_, data, count));
    } else if (auto* un = std::get_if<U16DataCallback>(&data_)) {
      // the server has no unsigned 16-bit format: signed samples moved up by 32768
      copy_block(i16_, data, count);
      u16_.resize(count);
      for (std::size_t k = 0; k < count; ++k) u16_[k] = static_cast<std::uint16_t>(i16_[k]) ^ 0x8000u;
      (*un)(std::span<const std::uint16_t>(u16_));
    }
  }

  std::shared_ptr<Connection> conn_;
  DataCallback data_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  std::size_t sample_bytes_ = 1;
  std::size_t block_bytes_ = 1;
  std::vector<std::uint8_t> pending_;
  bool ready_ = false;
  bool failed_ = false;
  bool delivered_ = false;  // the server has sent data since the uncork
  std::vector<float> f32_;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<Connection> conn, SourceInfo source)
      : conn_(std::move(conn)), source_(std::move(source)) {}

  Result<std::string> name() const override {
    if (!source_.description) return make_error(pa_strerror(PA_ERR_NODATA));
    return *source_.description;
  }

  // Read afresh: the device may have changed or gone since it was listed.
  Result<StreamConfig> default_input_config() const override {
    LoopLock lock(conn_->loop());
    auto info = conn_->source(source_.name);
    if (!info) return std::move(info).take_error();
    auto format = sample_format_of(info->sample_format.format);
    if (!format) return std::move(format).take_error();
    return StreamConfig{info->sample_format.rate, info->sample_format.channels, *format};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(std::uint16_t channels, std::uint32_t rate, DataCallback data,
                                                          ErrorCallback error) override {
    auto stream = std::make_unique<PulseInputStream>(conn_, std::move(data), std::move(error));
    Status st = ok_status();
    {
      LoopLock lock(conn_->loop());
      st = stream->connect(source_, channels, rate);
    }
    if (!st) return std::move(st).take_error();
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Connection> conn_;
  SourceInfo source_;
};

class PulseAudioHost final : public AudioHost {
 public:
  explicit PulseAudioHost(const std::string& server) : conn_(Connection::open(server)) {}

  std::unique_ptr<InputDevice> default_input_device() override {
    LoopLock lock(conn_->loop());
    auto name = conn_->default_source_name();
    if (!name || name->empty()) return nullptr;
    auto info = conn_->source(*name);
    // the monitor of a sink is no microphone, even when the server names it the default
    if (!info || info->monitor) return nullptr;
    return std::make_unique<PulseInputDevice>(conn_, std::move(*info));
  }

  Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override {
    LoopLock lock(conn_->loop());
    auto list = conn_->sources();
    if (!list) return std::move(list).take_error();
    std::vector<std::unique_ptr<InputDevice>> out;
    for (auto& s : *list)
      if (!s.monitor) out.push_back(std::make_unique<PulseInputDevice>(conn_, std::move(s)));
    return out;
  }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_audio_host(const std::string& server) {
  return std::make_unique<PulseAudioHost>(server);
}

std::size_t capture_block_frames(std::uint32_t rate) {
  if (rate == 0) return 1;
  const std::size_t step = rate / std::gcd(rate, kSampleRate);
  const std::size_t min_frames = (rate + 99) / 100;  // 10 ms
  const std::size_t frames = (min_frames + step - 1) / step * step;
  if (frames <= rate / 20) return frames;
  return std::max<std::size_t>(1, rate / 100);
}

std::unique_ptr<AudioHost> default_audio_host() { return make_pulse_audio_host(); }

}  // namespace voxtrell
