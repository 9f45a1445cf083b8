// All streams of the device and the order between them. Work on the default
// stream (handle 0) waits for all earlier work on every stream; work on any
// other stream waits for earlier work on the default stream, as with the
// legacy default stream. One lock puts every enqueue into a single order, so
// every task waits only for tasks queued before it and no cycle can form.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cpu_runtime/runtime.h"
#include "stream.h"

namespace cpu_runtime::detail {

class Scheduler {
 public:
  static Scheduler& instance();

  // Where work may run: always on the stream's worker, or on the calling
  // thread when nothing it must wait for is pending (the stream and, by the
  // order between streams, the default stream or all others are idle). Work
  // run there is done when enqueue returns: small work, that way, costs no
  // hand-over between threads (and on a single CPU no context switch).
  enum class Place { queue, inline_when_idle };

  // Queues `work` on `stream` (or runs it, see Place);
  // cudaErrorInvalidResourceHandle (and nothing queued or run) for a handle
  // that names no live stream. `done`, when given, receives the task's ticket.
  cudaError_t enqueue(cudaStream_t stream, std::unique_ptr<Work> work, Ticket* done = nullptr,
                      Place place = Place::queue);
  bool is_live(cudaStream_t stream);

  cudaError_t create(cudaStream_t* stream);
  // The handle dies at once; queued work still runs, then the worker exits.
  cudaError_t destroy(cudaStream_t stream);

  // Waits for all work queued on `stream` so far; on the default stream, for
  // all work queued anywhere so far.
  cudaError_t synchronize(cudaStream_t stream);
  void synchronize_device();
  static void wait(const Ticket& ticket) { ticket.stream->wait_for(ticket.count); }

  // fork() (fork.cpp). Before: stops all enqueueing, waits for the queued
  // work of every stream (the child has no thread to finish it) and takes
  // every stream's lock. After, in the parent: releases them all. In the
  // child: every stream starts over with no worker, started again on first use.
  void lock_for_fork();
  void unlock_after_fork();
  void restart_in_child();

 private:
  Scheduler();
  // Caller holds mutex_. Null for an unknown handle.
  Stream* find(cudaStream_t stream) const;
  // Caller holds mutex_. Tickets for the queued work of every stream but the default one.
  void other_streams_tickets(std::vector<Ticket>& tickets) const;
  // Caller holds mutex_. Whether work on `target` would wait for nothing.
  bool nothing_pending_for(const Stream* target) const;
  // Caller holds mutex_. The owning pointer of a stream find() returned.
  std::shared_ptr<Stream> owner(Stream* target) const;
  // Caller holds mutex_. Drops destroyed streams whose worker has exited.
  void sweep_retired();
  // Caller holds mutex_. Calls f(stream) for the default, live and retired streams.
  template <class F>
  void for_each_stream(F f);

  std::mutex mutex_;
  std::shared_ptr<Stream> default_;
  std::unordered_map<Stream*, std::shared_ptr<Stream>> live_;
  std::vector<std::shared_ptr<Stream>> retired_;
};

}  // namespace cpu_runtime::detail
