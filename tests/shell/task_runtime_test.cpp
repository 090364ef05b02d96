// The task runtime keeps its workers and timers for short work however many long jobs wait.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "shell/task_runtime.hpp"
#include "test_support.hpp"

using namespace voxtrell;
using namespace std::chrono_literals;

namespace {

// Opens once for every waiter; opened at the end of a test at the latest, so nothing stays blocked.
class Release {
 public:
  ~Release() { open(); }
  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  // what a job waits on: its own copy, so the job may still wake after this object is gone
  std::shared_future<void> opened() const { return future_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

}  // namespace

TEST(TaskRuntime, MoreLongJobsThanWorkersLeaveWorkersAndTimersFree) {
  // what the jobs touch outlives the runtime; the releases open before its shutdown waits
  std::atomic<std::size_t> waiting{0}, busy{0};
  std::atomic<int> short_done{0}, ticks{0};
  std::atomic<bool> fired{false}, another_long{false};
  std::mutex m;
  std::set<std::thread::id> long_threads;
  TaskRuntime rt(2);
  Release long_release, worker_release;
  const std::size_t n = rt.worker_count() + 3;
  for (std::size_t i = 0; i < n; ++i) {
    rt.spawn_long([&, opened = long_release.opened()] {
      {
        std::lock_guard lock(m);
        long_threads.insert(std::this_thread::get_id());
      }
      ++waiting;
      opened.wait();
    });
  }
  // all of them wait at once, each on a thread of its own
  ASSERT_TRUE(test::wait_until([&] { return waiting == n; })) << waiting << " of " << n << " long jobs started";
  EXPECT_EQ(long_threads.size(), n);

  for (int i = 0; i < 10; ++i) rt.spawn([&] { ++short_done; });
  EXPECT_TRUE(test::wait_until([&] { return short_done == 10; })) << short_done << " short jobs ran";

  // now every worker is taken as well: timers and further long jobs still run
  for (std::size_t i = 0; i < rt.worker_count(); ++i) {
    rt.spawn([&, opened = worker_release.opened()] {
      ++busy;
      opened.wait();
    });
  }
  ASSERT_TRUE(test::wait_until([&] { return busy == rt.worker_count(); }));
  rt.after(10ms, [&] { fired = true; });
  rt.every(10ms, [&] { return ++ticks < 5; });
  rt.spawn_long([&] { another_long = true; });
  EXPECT_TRUE(test::wait_until([&] { return fired.load(); })) << "a one-time timer waited for a worker";
  EXPECT_TRUE(test::wait_until([&] { return ticks == 5; })) << ticks << " ticks of a repeated timer";
  EXPECT_TRUE(test::wait_until([&] { return another_long.load(); })) << "a long job waited for the others";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, 5) << "the repeated timer went on after it returned false";
  // the short jobs queued behind the busy workers run once those are free
  for (int i = 0; i < 3; ++i) rt.spawn([&] { ++short_done; });
  worker_release.open();
  EXPECT_TRUE(test::wait_until([&] { return short_done == 13; }));
  long_release.open();
}

TEST(TaskRuntime, ShutdownWaitsForRunningLongJobsOnlyAndDropsLaterOnes) {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  TaskRuntime rt(1);
  // its thread stays idle for the next job; the shutdown must not wait for it to give up
  rt.spawn_long([&] { ++runs; });
  ASSERT_TRUE(test::wait_until([&] { return runs == 1; }));

  Release release;
  rt.spawn_long([&, opened = release.opened()] {
    opened.wait();
    finished = true;
  });
  auto stopping = std::async(std::launch::async, [&] { rt.shutdown(); });
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout) << "the shutdown left a long job running";
  release.open();
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready) << "the shutdown waited for an idle thread";
  EXPECT_TRUE(finished);

  rt.spawn_long([&] { ++runs; });
  rt.spawn([&] { ++runs; });
  rt.after(1ms, [&] { ++runs; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, 1);
}
