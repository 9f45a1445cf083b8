#include "scheduler.h"

#include <algorithm>
#include <new>

#include "fork.h"
#include "spin.h"

namespace cpu_runtime::detail {

Scheduler& Scheduler::instance() {
  // Never destroyed: work queued from static destructors at exit still has
  // its streams, and no worker is joined while the process tears down.
  static Scheduler* scheduler = [] {
    Scheduler* s = new Scheduler;
    register_fork_handlers();
    return s;
  }();
  return *scheduler;
}

Scheduler::Scheduler() : default_(std::make_shared<Stream>()) {}

Stream* Scheduler::find(cudaStream_t stream) const {
  if (stream == nullptr) return default_.get();
  auto it = live_.find(reinterpret_cast<Stream*>(stream));
  return it == live_.end() ? nullptr : it->second.get();
}

void Scheduler::other_streams_tickets(std::vector<Ticket>& tickets) const {
  auto add = [&](const std::shared_ptr<Stream>& s) {
    if (s->busy()) tickets.push_back(Ticket{s, s->enqueued()});
  };
  for (const auto& entry : live_) add(entry.second);
  for (const auto& s : retired_) add(s);
}

bool Scheduler::nothing_pending_for(const Stream* target) const {
  if (target->busy()) return false;
  if (target != default_.get()) return !default_->busy();
  for (const auto& entry : live_)
    if (entry.second->busy()) return false;
  for (const auto& s : retired_)
    if (s->busy()) return false;
  return true;
}

std::shared_ptr<Stream> Scheduler::owner(Stream* target) const {
  return target == default_.get() ? default_ : live_.at(target);
}

void Scheduler::sweep_retired() {
  // A retired stream's worker may exit while work run inline on it is still
  // running; that work must stay visible to the default stream's order.
  auto done = [](const std::shared_ptr<Stream>& s) { return s->exited() && !s->busy(); };
  retired_.erase(std::remove_if(retired_.begin(), retired_.end(), done), retired_.end());
}

cudaError_t Scheduler::enqueue(cudaStream_t stream, std::unique_ptr<Work> work, Ticket* done, Place place) {
  std::shared_ptr<Stream> runs_here;  // set when the work runs on this thread
  uint64_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* target = find(stream);
    if (!target) return cudaErrorInvalidResourceHandle;
    if (place == Place::inline_when_idle && nothing_pending_for(target)) {
      runs_here = owner(target);
      count = target->begin_inline();
      target->inline_mark = count;
    } else {
      Task task{std::move(work), {}};
      if (target == default_.get())
        other_streams_tickets(task.after);
      else if (default_->busy())
        task.after.push_back(Ticket{default_, default_->enqueued()});
      // The worker would not otherwise wait for work running on another thread.
      if (target->completed() < target->inline_mark) task.after.push_back(Ticket{owner(target), target->inline_mark});
      count = target->push(std::move(task));
    }
    if (done) {
      done->stream = owner(target);
      done->count = count;
    }
  }
  if (runs_here) {
    {
      Occupied running;
      work->run();
    }
    // What the work owns goes before anyone can see it done, as on a worker.
    work.reset();
    runs_here->end_inline();
  }
  return cudaSuccess;
}

bool Scheduler::is_live(cudaStream_t stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(stream) != nullptr;
}

cudaError_t Scheduler::create(cudaStream_t* stream) {
  auto s = std::make_shared<Stream>();
  std::lock_guard<std::mutex> lock(mutex_);
  sweep_retired();
  live_.emplace(s.get(), s);
  *stream = reinterpret_cast<cudaStream_t>(s.get());
  return cudaSuccess;
}

cudaError_t Scheduler::destroy(cudaStream_t stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream == nullptr) return cudaErrorInvalidResourceHandle;
  auto it = live_.find(reinterpret_cast<Stream*>(stream));
  if (it == live_.end()) return cudaErrorInvalidResourceHandle;
  it->second->retire();
  retired_.push_back(std::move(it->second));
  live_.erase(it);
  sweep_retired();
  return cudaSuccess;
}

cudaError_t Scheduler::synchronize(cudaStream_t stream) {
  std::vector<Ticket> tickets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* target = find(stream);
    if (!target) return cudaErrorInvalidResourceHandle;
    if (target == default_.get()) {
      other_streams_tickets(tickets);
      tickets.push_back(Ticket{default_, default_->enqueued()});
    } else {
      tickets.push_back(Ticket{live_.at(target), target->enqueued()});
    }
  }
  for (const Ticket& t : tickets) wait(t);
  return cudaSuccess;
}

template <class F>
void Scheduler::for_each_stream(F f) {
  f(*default_);
  for (const auto& entry : live_) f(*entry.second);
  for (const auto& s : retired_) f(*s);
}

void Scheduler::lock_for_fork() {
  mutex_.lock();
  // No work is queued any more, and none of the work queued needs this lock.
  for_each_stream([](Stream& s) { s.wait_for(s.enqueued()); });
  for_each_stream([](Stream& s) { s.lock_for_fork(); });
}

void Scheduler::unlock_after_fork() {
  for_each_stream([](Stream& s) { s.unlock_after_fork(); });
  mutex_.unlock();
}

void Scheduler::restart_in_child() {
  for_each_stream([](Stream& s) { s.restart_in_child(); });
  sweep_retired();
  new (&mutex_) std::mutex();  // a new lock: the held one is the parent thread's
}

void Scheduler::synchronize_device() {
  synchronize(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  sweep_retired();
}

}  // namespace cpu_runtime::detail
