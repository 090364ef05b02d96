#pragma once
// The task runtime: a worker pool for asynchronous commands and timers, a separate pool for
// blocking work (file operations of downloads) and one dedicated thread for the recogniser.
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace voxtrell {

class TaskRuntime {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit TaskRuntime(std::size_t workers = 0, std::size_t blocking_threads = 16);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);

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

  // fn runs once on a worker after the delay
  void after(Duration delay, std::function<void()> fn);
  // fn runs on a worker every period (the first time after one period) until it returns false
  void every(Duration period, std::function<bool()> fn);

  // Ends the pools: waits for running tasks, drops pending timers.
  void shutdown();

 private:
  void post_dedicated(std::function<void()> task);
  void schedule_every(std::shared_ptr<asio::steady_timer> timer, Duration period, std::function<bool()> fn);
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::thread_pool dedicated_{1};
  bool stopped_ = false;
};

}  // namespace voxtrell
