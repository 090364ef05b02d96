#pragma once
// The task runtime: a worker pool for asynchronous commands, a thread of their own for jobs that
// wait long (network transfers, a dictation waiting for its transcription), one timer thread, a
// separate pool for blocking work (file operations of downloads) and one dedicated thread for
// the recogniser. Long waits never hold a worker, so the short commands and the timers keep
// answering however much network work is in flight.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace voxtrell {

class TaskRuntime {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit TaskRuntime(std::size_t workers = 0, std::size_t blocking_threads = 16);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  std::size_t worker_count() const { return worker_count_; }

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  // Runs task on a thread of its own, for work that spends its time waiting. A thread left idle
  // takes the next such task or ends after a while.
  void spawn_long(std::function<void()> task);

  // Runs f on the blocking pool; the future holds its result.
  template <class F>
  auto run_blocking(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
  }

  // Runs f on the runtime's one dedicated thread, after whatever was queued there before. The
  // thread lives as long as the runtime, so what a job frees stays in one malloc arena for the
  // next job instead of piling up in an arena per pool thread.
  template <class F>
  auto run_dedicated(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    post_dedicated([task] { (*task)(); });
    return fut;
  }

  // Timers run their fn on the timer thread, so fn must be short and must not wait.
  // fn runs once after the delay
  void after(Duration delay, std::function<void()> fn);
  // fn runs every period (the first time after one period) until it returns false
  void every(Duration period, std::function<bool()> fn);

  // Ends the runtime: drops pending timers and queued work, waits for running tasks (also the
  // long ones, which end once what they wait for is gone).
  void shutdown();

 private:
  class LongThreads;
  void post_dedicated(std::function<void()> task);
  void schedule_every(std::shared_ptr<asio::steady_timer> timer, Duration period, std::function<bool()> fn);
  std::size_t worker_count_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::thread_pool dedicated_{1};
  asio::io_context timers_;
  asio::executor_work_guard<asio::io_context::executor_type> timers_work_;
  std::thread timer_thread_;
  std::unique_ptr<LongThreads> long_;
  bool stopped_ = false;
};

}  // namespace voxtrell
