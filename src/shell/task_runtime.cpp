#include "shell/task_runtime.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace voxtrell {
namespace {
std::size_t workers_wanted(std::size_t wanted) {
  if (wanted) return wanted;
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

// how long a thread of the long jobs waits for the next one before it ends
constexpr auto kLongThreadIdle = std::chrono::seconds(30);
}  // namespace

// One thread per running long job: a job finds an idle thread or gets a new one, so no job
// waits for another to end. Each thread ends after it was idle for a while.
class TaskRuntime::LongThreads {
 public:
  ~LongThreads() { stop(); }

  void post(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
      queue_.push_back(std::move(task));
      ended.swap(ended_);
      if (idle_ >= queue_.size()) {
        work_.notify_one();
      } else {
        std::thread t([this] { serve(); });
        const auto id = t.get_id();
        live_.emplace(id, std::move(t));
      }
    }
    for (auto& t : ended) t.join();
  }

  // Drops queued jobs, wakes the idle threads and waits until every thread has ended.
  void stop() {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(m_);
      stopping_ = true;
      queue_.clear();
      work_.notify_all();
      gone_.wait(lock, [this] { return live_.empty(); });
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

 private:
  void serve() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      const bool got = work_.wait_for(lock, kLongThreadIdle, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!got || stopping_) break;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the thread is counted idle again
      lock.lock();
    }
    // the handle is joined by whoever comes next: a post or the stop
    auto node = live_.extract(std::this_thread::get_id());
    ended_.push_back(std::move(node.mapped()));
    gone_.notify_all();
  }

  std::mutex m_;
  std::condition_variable work_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> live_;
  std::vector<std::thread> ended_;
};

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads)
    : worker_count_(workers_wanted(workers)),
      workers_(worker_count_),
      blocking_(std::max<std::size_t>(1, blocking_threads)),
      timers_work_(asio::make_work_guard(timers_)),
      timer_thread_([this] { timers_.run(); }),
      long_(std::make_unique<LongThreads>()) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> task) { asio::post(blocking_, std::move(task)); }

void TaskRuntime::spawn_long(std::function<void()> task) { long_->post(std::move(task)); }

void TaskRuntime::post_dedicated(std::function<void()> task) { asio::post(dedicated_, std::move(task)); }

void TaskRuntime::after(Duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(timers_, delay);
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
}

void TaskRuntime::every(Duration period, std::function<bool()> fn) {
  schedule_every(std::make_shared<asio::steady_timer>(timers_), period, std::move(fn));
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
  timers_work_.reset();
  timers_.stop();
  if (timer_thread_.joinable()) timer_thread_.join();
  // The pools go first: their queued jobs are dropped, which ends the long jobs' waits for them.
  workers_.stop();
  blocking_.stop();
  dedicated_.stop();
  workers_.join();
  blocking_.join();
  dedicated_.join();
  long_->stop();
}

}  // namespace voxtrell
