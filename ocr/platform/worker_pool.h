// A few threads of the recogniser's own, which share out the independent parts of one image's work with the thread
// that asks. Private to ocr/platform.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ocr::platform {

// The number of cores the process may run on: those of its affinity mask (what `taskset` narrows), at least 1.
int affinity_core_count();

// `helpers` threads started at construction, each asleep on a condition variable whenever there is no work (they
// never spin), joined at destruction. Not thread-safe: one thread calls run() at a time.
class WorkerPool {
 public:
  explicit WorkerPool(int helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads that run tasks: the helpers and the caller.
  int workers() const { return static_cast<int>(helpers_.size()) + 1; }

  // Calls task(index, worker) once for every index in [0, count), on the calling thread (worker 0) and the
  // helpers (workers 1 to workers() - 1), taking the indices in order as each worker comes free; returns when
  // every call has returned. One worker's calls never overlap, so per-worker state needs no lock. `task` must not
  // throw.
  void run(std::size_t count, const std::function<void(std::size_t index, int worker)>& task);
  // The same, with the calling thread first calling `beside` (work of its own, such as what only it may do) while
  // the helpers take the tasks; it takes what is left once `beside` returns. Without helpers, `beside` comes first
  // and then every task. `beside` must not throw.
  void run(std::size_t count, const std::function<void(std::size_t index, int worker)>& task,
           const std::function<void()>& beside);

  // Hands `job` to the first helper that is free, between rounds or in one (a helper inside a round takes it once
  // every task of the round is handed out), and returns at once; without helpers it runs it here. For work whose
  // result the caller needs only later, such as what the single-threaded stages ahead of it do not depend on. `job`
  // must not throw and must not call run(). A round begun while jobs still run has the helpers they leave free,
  // and the calling thread, for its tasks.
  void post(std::function<void()> job);
  // Returns once every job posted so far has returned.
  void wait_posted();

 private:
  void help(int worker);
  void take_tasks(int worker);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  const std::function<void(std::size_t, int)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;     // next index to hand out
  int busy_ = 0;             // helpers inside the current round
  unsigned long round_ = 0;  // incremented for every run()
  bool stopping_ = false;
  std::deque<std::function<void()>> posted_;  // jobs not yet taken
  int posted_running_ = 0;
  std::condition_variable posted_done_;
  std::vector<std::thread> helpers_;
};

}  // namespace ocr::platform
