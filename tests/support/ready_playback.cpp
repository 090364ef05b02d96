/*
 * Prepares a PulseAudio playback that is connected, filled and corked, so a test can start the
 * sound at a moment of its choosing. A threaded main loop runs the client; the constructor and
 * start() take its lock, issue a request and wait on the loop until a state or reply callback
 * signals it. The constructor connects the context, connects a corked stream to the sink and
 * writes all frames, leaving a reason in error_ on any failure. start() uncorks and waits for the
 * server's acknowledgement, and every wait is bounded by a five-second timer.
 */
#include "ready_playback.hpp"

#include <pulse/pulseaudio.h>

namespace voxtrell::test {
namespace {

// Wakes the thread blocked in pa_threaded_mainloop_wait; the callbacks run on the loop's own
// thread.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// With the loop locked: waits until done() holds, at most five seconds.
template <class Done>
bool wait_locked(pa_threaded_mainloop* loop, pa_context* ctx, Done done) {
  // Lives on this stack frame and is handed to the timer callback, which marks the five seconds as
  // spent and wakes the waiter.
  struct Deadline {
    pa_threaded_mainloop* loop;
    bool expired = false;
  } deadline{loop};
  pa_time_event* ev = pa_context_rttime_new(
      ctx, pa_rtclock_now() + 5 * PA_USEC_PER_SEC,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
        auto* d = static_cast<Deadline*>(u);
        d->expired = true;
        signal_loop(d->loop);
      },
      &deadline);
  while (!done() && !deadline.expired) pa_threaded_mainloop_wait(loop);
  // Freeing the timer before return keeps it from firing later with a pointer to this frame's
  // Deadline.
  if (ev) pa_threaded_mainloop_get_api(loop)->time_free(ev);
  // done is checked again rather than the timer, since the condition may hold even when the timer
  // fired too.
  return done();
}

}  // namespace

ReadyPlayback::ReadyPlayback(const std::string& sink, const std::vector<std::int16_t>& frames) {
  loop_ = pa_threaded_mainloop_new();
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "ready-playback");
  pa_context_set_state_callback(
      ctx_, [](pa_context*, void* u) { signal_loop(static_cast<pa_threaded_mainloop*>(u)); }, loop_);
  // NOAUTOSPAWN: only a server that already runs is used; the loop thread must run for the state
  // callback to be delivered.
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 || pa_threaded_mainloop_start(loop_) < 0) {
    error_ = "no connection to the sound server";
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  // Stops on READY or on any failed or terminated state, so a refused connection ends the wait
  // without taking five seconds.
  const bool connected = wait_locked(loop_, ctx_, [this] {
    const auto st = pa_context_get_state(ctx_);
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  });
  if (!connected || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
    error_ = "no connection to the sound server";
    pa_threaded_mainloop_unlock(loop_);
    return;
  }
  const pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 2};
  // frames holds 16-bit samples, so one second of 48 kHz stereo, 96000 samples, becomes 192000
  // bytes.
  const auto bytes = static_cast<std::uint32_t>(frames.size() * sizeof(std::int16_t));
  stream_ = pa_stream_new(ctx_, "ready-playback", &format, nullptr);
  pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* u) { signal_loop(static_cast<pa_threaded_mainloop*>(u)); }, loop_);
  // the whole sound is queued before the start, and playing begins without a prebuffer
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), bytes, 0, static_cast<std::uint32_t>(-1),
                      static_cast<std::uint32_t>(-1)};
  // Started corked: the stream reaches READY and accepts data but plays nothing until start()
  // uncorks it.
  pa_stream_connect_playback(stream_, sink.c_str(), &attr, PA_STREAM_START_CORKED, nullptr, nullptr);
  const bool ready = wait_locked(loop_, ctx_, [this] {
    const auto st = pa_stream_get_state(stream_);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  // Frames are written only into a ready stream; either error text comes from the context's last
  // error.
  if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY)
    error_ = "no playback into " + sink + ": " + pa_strerror(pa_context_errno(ctx_));
  else if (pa_stream_write(stream_, frames.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
    error_ = std::string("write: ") + pa_strerror(pa_context_errno(ctx_));
  pa_threaded_mainloop_unlock(loop_);
}

// The uncork reply comes asynchronously: the callback fills d and wakes the loop, and the wait
// ends on that reply or after five seconds.
bool ReadyPlayback::start() {
  if (!ready()) return false;
  pa_threaded_mainloop_lock(loop_);
  struct Done {
    pa_threaded_mainloop* loop;
    bool done = false;
    int success = 0;
  } d{loop_};
  pa_operation* op = pa_stream_cork(
      stream_, 0,
      [](pa_stream*, int success, void* u) {
        auto* d = static_cast<Done*>(u);
        d->success = success;
        d->done = true;
        signal_loop(d->loop);
      },
      &d);
  const bool finished = op && wait_locked(loop_, ctx_, [&d] { return d.done; });
  if (op) {
    // Cancelling an unfinished operation keeps its callback from writing into d after this frame
    // is gone.
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!finished || !d.success) error_ = std::string("uncork: ") + pa_strerror(pa_context_errno(ctx_));
  pa_threaded_mainloop_unlock(loop_);
  return finished && d.success;
}

// The stream callback is cleared under the lock so the loop thread stops signalling; the loop is
// stopped before the context is torn down without the lock.
ReadyPlayback::~ReadyPlayback() {
  if (!loop_) return;
  if (stream_) {
    pa_threaded_mainloop_lock(loop_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_threaded_mainloop_unlock(loop_);
  }
  pa_threaded_mainloop_stop(loop_);
  if (ctx_) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  pa_threaded_mainloop_free(loop_);
}

}  // namespace voxtrell::test
