#include "shell/task_runtime.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <thread>

namespace voxtrell {
namespace {
std::size_t worker_count(std::size_t wanted) {
  if (wanted) return wanted;
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}
}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads)
    : workers_(worker_count(workers)), blocking_(std::max<std::size_t>(1, blocking_threads)) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> task) { asio::post(blocking_, std::move(task)); }

void TaskRuntime::post_dedicated(std::function<void()> task) { asio::post(dedicated_, std::move(task)); }

void TaskRuntime::after(Duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(workers_.get_executor(), delay);
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
}

void TaskRuntime::every(Duration period, std::function<bool()> fn) {
  schedule_every(std::make_shared<asio::steady_timer>(workers_.get_executor()), period, std::move(fn));
}

void TaskRuntime::schedule_every(std::shared_ptr<asio::steady_timer> timer, Duration period,
                                 std::function<bool()> fn) {
  timer->expires_after(period);
  timer->async_wait([this, timer, period, fn = std::move(fn)](const std::error_code& ec) mutable {
    if (ec) return;
    if (fn()) schedule_every(std::move(timer), period, std::move(fn));
  });
}

void TaskRuntime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  workers_.stop();
  blocking_.stop();
  dedicated_.stop();
  workers_.join();
  blocking_.join();
  dedicated_.join();
}

}  // namespace voxtrell
