#pragma once
// Puts the capture work of start_recording, stop_recording and cancel_recording in the order the
// page sent them. Their tasks run side by side on the worker pool, and a start first waits for
// the main thread (the overlay), so a stop sent right after a start could otherwise reach the
// capture first and leave the microphone running with nobody to stop it.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace voxtrell {

class CaptureOrder {
 public:
  // On the dispatching thread, when the command is received.
  std::uint64_t take() {
    std::lock_guard lock(m_);
    return next_++;
  }

  // Holds the capture for one ticket's work: waits until every earlier ticket is done.
  class Turn {
   public:
    Turn(CaptureOrder& order, std::uint64_t ticket) : order_(&order), ticket_(ticket) {
      std::unique_lock lock(order_->m_);
      order_->cv_.wait(lock, [&] { return order_->serving_ == ticket_; });
    }
    ~Turn() { release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void release() {
      if (!order_) return;
      {
        std::lock_guard lock(order_->m_);
        ++order_->serving_;
      }
      order_->cv_.notify_all();
      order_ = nullptr;
    }

   private:
    CaptureOrder* order_;
    std::uint64_t ticket_;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace voxtrell
