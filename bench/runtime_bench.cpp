// The task runtime under long jobs: how fast a short task and a timer come round while many long
// jobs wait on threads of their own, and what starting a long job costs (a new thread, or an idle
// one taken again).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>

#include "shell/task_runtime.hpp"

namespace {

using voxtrell::TaskRuntime;
using Clock = std::chrono::steady_clock;

// k long jobs that wait until the object goes
struct WaitingLongJobs {
  WaitingLongJobs(TaskRuntime& rt, int k) {
    std::atomic<int> started{0};
    for (int i = 0; i < k; ++i)
      rt.spawn_long([&started, gate = gate_future] {
        ++started;
        gate.wait();
      });
    while (started.load() < k) std::this_thread::yield();
  }
  ~WaitingLongJobs() { gate.set_value(); }
  std::promise<void> gate;
  std::shared_future<void> gate_future = gate.get_future().share();
};

void BM_ShortTaskRoundTrip(benchmark::State& state) {
  TaskRuntime rt;
  WaitingLongJobs waiting(rt, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::promise<void> done;
    rt.spawn([&] { done.set_value(); });
    done.get_future().wait();
  }
  state.counters["workers"] = static_cast<double>(rt.worker_count());
}
BENCHMARK(BM_ShortTaskRoundTrip)->Arg(0)->Arg(16)->Arg(64)->UseRealTime();

// how late a 1 ms timer fires
void BM_TimerLateness(benchmark::State& state) {
  TaskRuntime rt;
  WaitingLongJobs waiting(rt, static_cast<int>(state.range(0)));
  double late_us = 0;
  for (auto _ : state) {
    std::promise<Clock::time_point> fired;
    const auto due = Clock::now() + std::chrono::milliseconds(1);
    rt.after(std::chrono::milliseconds(1), [&] { fired.set_value(Clock::now()); });
    late_us += std::chrono::duration<double, std::micro>(fired.get_future().get() - due).count();
  }
  state.counters["late_us"] = benchmark::Counter(late_us / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TimerLateness)->Arg(0)->Arg(64)->UseRealTime();

// one long job after another: the idle thread of the last one takes the next
void BM_LongJobReusesAnIdleThread(benchmark::State& state) {
  TaskRuntime rt;
  for (auto _ : state) {
    std::promise<void> done;
    rt.spawn_long([&] { done.set_value(); });
    done.get_future().wait();
  }
}
BENCHMARK(BM_LongJobReusesAnIdleThread)->UseRealTime();

// every long job while the others still run: a new thread each time
void BM_LongJobOnANewThread(benchmark::State& state) {
  TaskRuntime rt;
  std::promise<void> gate;
  auto open = gate.get_future().share();
  for (auto _ : state) {
    std::promise<void> started;
    rt.spawn_long([&started, open] {
      started.set_value();
      open.wait();
    });
    started.get_future().wait();
  }
  gate.set_value();
}
BENCHMARK(BM_LongJobOnANewThread)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
