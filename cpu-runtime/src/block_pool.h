// The persistent worker pool that runs the blocks of a launch. The thread
// that runs the launch (its stream's worker, or the caller for a launch run
// inline) takes part; helpers join it. The blocks are split into one
// contiguous range per participant; each claims chunks from the front of its
// own range with an atomic add on a counter no one else touches until it is
// nearly done, then steals chunks from the other ranges the same way, so
// every block is claimed exactly once and the last chunks still balance.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "cpu_runtime/launch.h"

namespace cpu_runtime::detail {

class BlockPool {
 public:
  static BlockPool& instance();

  // Number of threads that run the blocks of one launch, the launching thread
  // included; 0 selects the default (see default_workers.h).
  void set_workers(unsigned n);
  unsigned workers();

  // Runs every block of grid x block; returns when all have run.
  void run(dim3 grid, dim3 block, LaunchBody& body);

  // A launch of `blocks` blocks has been queued: wakes the sleeping helpers
  // it can use now, so that their wake-up (tens of microseconds on some
  // machines, and a system call each for the waker) overlaps the hand-over
  // to the stream's worker instead of delaying the worker and its job.
  void rouse(uint64_t blocks);

  // fork() (fork.cpp), once no launch runs: the forking thread holds both
  // locks across the fork. In the child the helpers' threads do not exist:
  // the pool forgets them, takes new locks, and starts new helpers with the
  // next launch.
  void lock_for_fork();
  void unlock_after_fork();
  void restart_in_child();

  // One launch in progress: its ranges of blocks and the helpers holding it.
  struct Job;

 private:
  BlockPool();
  void start_helpers();  // caller holds config_mutex_
  void stop_helpers();   // caller holds config_mutex_
  void helper_loop();
  Job* claimable_job() const;  // caller holds mutex_
  void wait_for_job(Job*& job, std::unique_lock<std::mutex>& lock);

  // Serialises changes of the worker count.
  std::mutex config_mutex_;
  unsigned workers_;
  bool started_ = false;
  std::vector<std::thread> helpers_;

  // Guards jobs_, stopping_, sleepers_ and a job's joining (its holders may
  // leave without it).
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::vector<Job*> jobs_;
  bool stopping_ = false;
  unsigned sleepers_ = 0;  // helpers asleep on posted_ (futex.h)
  // Bumped (under mutex_) whenever a job is posted or the helpers are told to
  // stop, so that polling helpers notice without taking the lock, and the
  // word sleeping helpers wait on.
  std::atomic<uint32_t> posted_{0};
};

}  // namespace cpu_runtime::detail
