#include "stream.h"

#include <new>

#include "spin.h"

namespace cpu_runtime::detail {
namespace {

// How long a worker polls for new work and a waiter for completion before
// sleeping: long enough to cover a short kernel, short enough not to hog a core.
constexpr std::chrono::microseconds kWorkerSpin{50};
constexpr std::chrono::microseconds kWaiterSpin{50};

}  // namespace

Stream::Stream() : worker_([this] { serve(); }) {}

// Only retired streams are ever destroyed, once their worker has exited.
Stream::~Stream() = default;

uint64_t Stream::push(Task task) {
  // Only a stream restarted in a forked child has no worker.
  if (!worker_.joinable()) worker_ = std::thread([this] { serve(); });
  uint64_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    count = enqueued_.load(std::memory_order_relaxed) + 1;
    enqueued_.store(count, std::memory_order_release);
    queued_.fetch_add(1, std::memory_order_release);
  }
  work_cv_.notify_one();
  return count;
}

// The scheduler's lock serialises every change of enqueued_; the worker never
// sees this task, so the stream's own lock has nothing to guard here.
uint64_t Stream::begin_inline() {
  const uint64_t count = enqueued_.load(std::memory_order_relaxed) + 1;
  enqueued_.store(count, std::memory_order_release);
  return count;
}

void Stream::end_inline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completed_.fetch_add(1, std::memory_order_release);
  }
  done_cv_.notify_all();
}

void Stream::wait_for(uint64_t count) {
  auto reached = [&] { return completed_.load(std::memory_order_acquire) >= count; };
  if (spin_until(reached, kWaiterSpin)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  done_cv_.wait(lock, reached);
}

void Stream::retire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_one();
  if (worker_.joinable())
    worker_.detach();
  else
    exited_.store(true, std::memory_order_release);  // no worker to exit
}

void Stream::restart_in_child() {
  // The thread object, the condition variables and the held lock describe
  // threads of the parent: they are replaced without being destroyed,
  // signalled or unlocked (a joinable std::thread would end the process when
  // destroyed). The queue drained before the fork.
  new (&worker_) std::thread();
  new (&work_cv_) std::condition_variable();
  new (&done_cv_) std::condition_variable();
  new (&mutex_) std::mutex();
  queue_.clear();
  if (stopping_) exited_.store(true, std::memory_order_release);
}

bool Stream::next_task(Task& task) {
  spin_until([&] { return queued_.load(std::memory_order_acquire) > taken_; }, kWorkerSpin);
  std::unique_lock<std::mutex> lock(mutex_);
  work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
  if (queue_.empty()) return false;
  task = std::move(queue_.front());
  queue_.pop_front();
  ++taken_;
  return true;
}

void Stream::serve() {
  Task task;
  while (next_task(task)) {
    for (const Ticket& t : task.after) t.stream->wait_for(t.count);
    {
      Occupied running;
      task.work->run();
    }
    // Release what the task owns (its kernel arguments, the tickets) before
    // anyone waiting on it can observe it as done.
    task = Task{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      completed_.fetch_add(1, std::memory_order_release);
    }
    done_cv_.notify_all();
  }
  // The last touch of this object: it may be freed right after.
  exited_.store(true, std::memory_order_release);
}

}  // namespace cpu_runtime::detail
