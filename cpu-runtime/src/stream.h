// A stream: a queue of work served in order by its own worker thread. Small
// work that finds the stream idle may instead run on the thread that submits
// it (see Scheduler::enqueue); it still takes its place in the stream's count,
// so everything ordered after it waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "work.h"

namespace cpu_runtime::detail {

class Stream;

// "Stream `stream` has completed its first `count` tasks."
struct Ticket {
  std::shared_ptr<Stream> stream;
  uint64_t count = 0;
};

// A task runs once every ticket in `after` is reached, then runs its work.
struct Task {
  std::unique_ptr<Work> work;
  std::vector<Ticket> after;
};

class Stream {
 public:
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Appends a task and returns how many tasks have been queued so far.
  // The scheduler serialises all pushes.
  uint64_t push(Task task);

  uint64_t enqueued() const { return enqueued_.load(std::memory_order_acquire); }
  uint64_t completed() const { return completed_.load(std::memory_order_acquire); }
  bool busy() const { return completed() < enqueued(); }

  // Work run on the submitting thread: counts as the next task from
  // begin_inline (which returns its count) until end_inline. The scheduler
  // calls begin_inline only on an idle stream, and records the count in
  // inline_mark (under its lock), so that work queued meanwhile waits for it.
  uint64_t begin_inline();
  void end_inline();
  uint64_t inline_mark = 0;

  // Blocks until the first `count` tasks have completed.
  void wait_for(uint64_t count);

  // The worker finishes what is queued, then exits on its own (it is
  // detached: nobody has to be there to join it). The object must live until
  // exited() holds; the worker touches nothing of it after that.
  void retire();
  bool exited() const { return exited_.load(std::memory_order_acquire); }

  // fork(): the forking thread holds the lock across the fork, once the
  // queue has drained, and releases it in the parent; in the child, where
  // the worker's thread does not exist, the stream starts over with a new
  // lock: the next push starts a new worker.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  void restart_in_child();

 private:
  void serve();
  bool next_task(Task& task);

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::atomic<uint64_t> enqueued_{0};  // tasks queued or run inline
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> queued_{0};  // tasks pushed onto queue_
  uint64_t taken_ = 0;               // tasks the worker took from queue_
  std::atomic<bool> exited_{false};
  std::thread worker_;
};

}  // namespace cpu_runtime::detail
