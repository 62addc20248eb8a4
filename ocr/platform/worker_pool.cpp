/*
 * Shares indexed tasks and queued jobs among helper threads that sleep on one condition variable.
 * A round is published under the mutex as a task pointer, a count and a new round number; helpers
 * and caller then draw indices from one shared counter. Posted jobs go through a separate queue
 * that only helpers empty.
 */
#include "ocr/platform/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace ocr::platform {

int affinity_core_count() {
  // The mask is asked for in growing sizes: a machine may have more CPUs than a cpu_set_t holds.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(CPU_ALLOC(cpus), [](cpu_set_t* m) { CPU_FREE(m); });
    if (!mask) return 1;
    if (sched_getaffinity(0, bytes, mask.get()) == 0) return std::max(CPU_COUNT_S(bytes, mask.get()), 1);
    // EINVAL means the mask is smaller than the kernel's, so the size doubles; other errors would
    // not change with size.
    if (errno != EINVAL) return 1;
  }
  return 1;
}

WorkerPool::WorkerPool(int helpers) {
  for (int k = 1; k <= helpers; ++k) helpers_.emplace_back([this, k] { help(k); });
}

WorkerPool::~WorkerPool() {
  // Must come before stopping_ is set: help() tests that flag first and would leave queued jobs
  // unrun.
  wait_posted();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void WorkerPool::take_tasks(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (next_ < count_) {
    // The index is claimed under the lock and run outside it, so no two workers get the same one.
    const std::size_t index = next_++;
    lock.unlock();
    (*task_)(index, worker);
    lock.lock();
  }
}

void WorkerPool::help(int worker) {
  unsigned long seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || round_ != seen || !posted_.empty(); });
    if (stopping_) return;
    // No new round, so a job woke this helper; a pending round goes first.
    if (round_ == seen) {
      const std::function<void()> job = std::move(posted_.front());
      posted_.pop_front();
      // Counted under the same lock as the pop, so wait_posted() cannot see an empty queue while
      // this job is still unfinished.
      ++posted_running_;
      lock.unlock();
      job();
      lock.lock();
      if (--posted_running_ == 0 && posted_.empty()) posted_done_.notify_all();
      continue;
    }
    seen = round_;
    ++busy_;
    lock.unlock();
    take_tasks(worker);
    lock.lock();
    if (--busy_ == 0) work_done_.notify_one();
  }
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t, int)>& task) {
  if (count == 0) return;
  // A single task is not worth waking helpers when the caller has nothing else to do.
  if (helpers_.empty() || count == 1) {
    for (std::size_t k = 0; k < count; ++k) task(k, 0);
    return;
  }
  run(count, task, [] {});
}

void WorkerPool::post(std::function<void()> job) {
  if (helpers_.empty()) {
    job();
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(job));
  }
  work_ready_.notify_one();
}

void WorkerPool::wait_posted() {
  std::unique_lock<std::mutex> lock(mutex_);
  posted_done_.wait(lock, [&] { return posted_.empty() && posted_running_ == 0; });
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t, int)>& task,
                     const std::function<void()>& beside) {
  if (helpers_.empty() || count == 0) {
    beside();
    for (std::size_t k = 0; k < count; ++k) task(k, 0);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    ++round_;
  }
  work_ready_.notify_all();
  beside();
  take_tasks(0);
  // Every index is handed out; wait for the helpers still inside this round's tasks.
  std::unique_lock<std::mutex> lock(mutex_);
  work_done_.wait(lock, [&] { return busy_ == 0; });
  task_ = nullptr;
  // A helper waking late for this round finds 0 < 0 false and never touches the cleared task_.
  count_ = next_ = 0;
}

}  // namespace ocr::platform
