// The pool that shares one image's lines among threads: every task once, per-worker state never shared.
#include "ocr/platform/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ocr::platform {
namespace {

TEST(WorkerPool, RunsEveryTaskOnceAndNoWorkerTwiceAtATime) {
  for (const int helpers : {0, 1, 3, 7}) {
    WorkerPool pool(helpers);
    ASSERT_EQ(pool.workers(), helpers + 1);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{64}}) {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> calls(count);
        std::vector<std::atomic<int>> inside(static_cast<std::size_t>(pool.workers()));
        std::atomic<bool> out_of_range{false}, overlapped{false};
        pool.run(count, [&](std::size_t index, int worker) {
          if (worker < 0 || worker >= pool.workers() || index >= count) {
            out_of_range = true;
            return;
          }
          if (inside[worker].fetch_add(1) != 0) overlapped = true;
          std::this_thread::yield();
          ++calls[index];
          inside[worker].fetch_sub(1);
        });
        // run() returns only once every call has returned.
        for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(calls[k].load(), 1) << helpers << " helpers, task " << k;
        EXPECT_FALSE(out_of_range);
        EXPECT_FALSE(overlapped);
      }
    }
  }
}

TEST(WorkerPool, SharesTheTasksOutWhenTheyWait) {
  // Tasks that each wait for the others to start can only finish when run on different threads at once.
  WorkerPool pool(3);
  std::atomic<int> started{0};
  pool.run(4, [&](std::size_t, int) {
    ++started;
    while (started.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(started.load(), 4);
}

TEST(WorkerPool, RunsItsOwnWorkBesideTheTasksOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const int helpers : {0, 1, 3}) {
    WorkerPool pool(helpers);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{9}}) {
      std::vector<std::atomic<int>> calls(count);
      std::atomic<int> beside_calls{0};
      std::atomic<bool> beside_elsewhere{false};
      std::atomic<bool> taken_meanwhile{helpers == 0 || count == 0};
      std::atomic<int> done{0};
      pool.run(
          count,
          [&](std::size_t index, int) {
            ++calls[index];
            ++done;
          },
          [&] {
            ++beside_calls;
            if (std::this_thread::get_id() != caller) beside_elsewhere = true;
            // With helpers, the tasks start while the caller is still busy with its own work.
            // (A bound in time, not in yields: on a loaded machine a helper may wait long for a core.)
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!taken_meanwhile && std::chrono::steady_clock::now() < give_up) {
              if (done.load() > 0) taken_meanwhile = true;
              std::this_thread::yield();
            }
          });
      EXPECT_EQ(beside_calls.load(), 1) << helpers << " helpers, " << count << " tasks";
      EXPECT_FALSE(beside_elsewhere);
      EXPECT_TRUE(taken_meanwhile) << helpers << " helpers, " << count << " tasks";
      for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(calls[k].load(), 1) << helpers << " helpers, task " << k;
    }
  }
}

// Posted jobs run on the helpers while the caller goes on (here: while it waits for them to start), also during
// a round and beside its tasks; wait_posted returns only once every one has returned; without helpers each runs
// at once on the caller.
TEST(WorkerPool, RunsPostedJobsOnTheHelpersWhileTheCallerGoesOn) {
  for (const int helpers : {0, 1, 3}) {
    WorkerPool pool(helpers);
    constexpr int kJobs = 6;
    std::atomic<int> started{0}, finished{0};
    std::atomic<bool> release{helpers == 0};
    std::atomic<bool> on_caller{false};
    const std::thread::id caller = std::this_thread::get_id();
    for (int k = 0; k < kJobs; ++k) {
      pool.post([&] {
        ++started;
        if (std::this_thread::get_id() == caller) on_caller = true;
        while (!release) std::this_thread::yield();
        ++finished;
      });
    }
    if (helpers > 0) {
      // The caller is not held up: the first jobs start on the helpers while it is still here.
      while (started.load() < std::min(helpers, kJobs)) std::this_thread::yield();
      EXPECT_EQ(finished.load(), 0);
      EXPECT_FALSE(on_caller);
      // A round in the meantime still runs every task (on the caller, the helpers being held by the jobs).
      std::vector<std::atomic<int>> calls(5);
      pool.run(calls.size(), [&](std::size_t index, int) { ++calls[index]; });
      for (const std::atomic<int>& c : calls) EXPECT_EQ(c.load(), 1);
      release = true;
    } else {
      EXPECT_TRUE(on_caller);
    }
    pool.wait_posted();
    EXPECT_EQ(started.load(), kJobs) << helpers << " helpers";
    EXPECT_EQ(finished.load(), kJobs) << helpers << " helpers";
  }
}

TEST(AffinityCoreCount, IsTheCountOfTheMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(affinity_core_count(), CPU_COUNT(&mask));
}

}  // namespace
}  // namespace ocr::platform
