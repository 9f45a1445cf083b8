#include "block_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

#include "default_workers.h"
#include "spin.h"

namespace cpu_runtime::detail {

struct BlockPool::Job {
  LaunchBody* body;
  dim3 grid;
  dim3 block;
  uint64_t total;
  uint64_t chunk;
  std::atomic<uint64_t> next{0};
  unsigned holders = 0;  // helpers inside run_blocks, guarded by mutex_

  bool claimable() const { return next.load(std::memory_order_relaxed) < total; }
};

namespace {

// How long an idle helper polls for the next launch before it sleeps.
constexpr std::chrono::microseconds kHelperSpin{50};

// Claims chunks of blocks until none are left and runs them on this thread.
// A kernel that throws has no one to report to: the process ends, loudly.
void run_blocks(LaunchBody& body, dim3 grid, dim3 block, uint64_t total, uint64_t chunk,
                std::atomic<uint64_t>& next) noexcept {
  try {
    blockDim = block;
    gridDim = grid;
    const uint64_t plane = uint64_t{grid.x} * grid.y;
    for (;;) {
      const uint64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= total) break;
      const uint64_t end = std::min(total, first + chunk);
      for (uint64_t i = first; i < end; ++i) {
        const uint64_t in_plane = i % plane;
        blockIdx = uint3{static_cast<unsigned>(in_plane % grid.x), static_cast<unsigned>(in_plane / grid.x),
                         static_cast<unsigned>(i / plane)};
        body.run_block();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cpu_runtime: a kernel threw an exception: %s\n", e.what());
    std::terminate();
  } catch (...) {
    std::fprintf(stderr, "cpu_runtime: a kernel threw an exception\n");
    std::terminate();
  }
}

}  // namespace

BlockPool& BlockPool::instance() {
  // Never destroyed: helpers stay parked at exit instead of being joined
  // while other static objects are torn down.
  static BlockPool* pool = new BlockPool;
  return *pool;
}

BlockPool::BlockPool() : workers_(default_workers()) {}

void BlockPool::lock_for_fork() {
  config_mutex_.lock();
  mutex_.lock();
}

void BlockPool::unlock_after_fork() {
  mutex_.unlock();
  config_mutex_.unlock();
}

void BlockPool::restart_in_child() {
  // Replaced without being destroyed, signalled or unlocked: they describe
  // threads of the parent (a joinable std::thread would end the process when
  // destroyed).
  for (std::thread& t : helpers_) new (&t) std::thread();
  helpers_.clear();
  new (&work_cv_) std::condition_variable();
  new (&done_cv_) std::condition_variable();
  new (&mutex_) std::mutex();
  new (&config_mutex_) std::mutex();
  jobs_.clear();
  stopping_ = false;
  started_ = false;
}

void BlockPool::start_helpers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  for (unsigned i = 0; i + 1 < workers_; ++i) helpers_.emplace_back([this] { helper_loop(); });
  started_ = true;
}

void BlockPool::stop_helpers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    posted_.fetch_add(1, std::memory_order_release);
  }
  work_cv_.notify_all();
  for (std::thread& t : helpers_) t.join();
  helpers_.clear();
  started_ = false;
}

void BlockPool::set_workers(unsigned n) {
  std::lock_guard<std::mutex> config(config_mutex_);
  const unsigned wanted = n == 0 ? default_workers() : n;
  if (wanted == workers_) return;
  // Launches in flight keep running on their own threads meanwhile.
  const bool was_started = started_;
  if (was_started) stop_helpers();
  workers_ = wanted;
  if (was_started) start_helpers();
}

unsigned BlockPool::workers() {
  std::lock_guard<std::mutex> config(config_mutex_);
  return workers_;
}

BlockPool::Job* BlockPool::claimable_job() const {
  for (Job* job : jobs_)
    if (job->claimable()) return job;
  return nullptr;
}

void BlockPool::helper_loop() {
  uint64_t seen = posted_.load(std::memory_order_acquire);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Blocks are claimed without the lock, so the job found here is the one
    // joined: looking again could find it exhausted.
    Job* job = claimable_job();
    if (!job && !stopping_) {
      // Launches tend to come in runs: poll a little before sleeping, so the
      // next one does not wait for this thread to wake up.
      lock.unlock();
      spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; }, kHelperSpin);
      lock.lock();
      work_cv_.wait(lock, [&] { return stopping_ || (job = claimable_job()) != nullptr; });
    }
    if (stopping_) return;
    seen = posted_.load(std::memory_order_relaxed);
    ++job->holders;
    lock.unlock();
    run_blocks(*job->body, job->grid, job->block, job->total, job->chunk, job->next);
    lock.lock();
    if (--job->holders == 0) done_cv_.notify_all();
  }
}

void BlockPool::run(dim3 grid, dim3 block, LaunchBody& body) {
  const uint64_t total = uint64_t{grid.x} * grid.y * grid.z;
  unsigned helpers = 0;
  if (total > 1) {
    std::lock_guard<std::mutex> config(config_mutex_);
    if (!started_) start_helpers();
    helpers = workers_ - 1;
  }
  Job job{&body, grid, block, total, 1};
  if (helpers == 0) {
    run_blocks(body, grid, block, total, total, job.next);
    return;
  }
  // About 32 chunks per thread: few enough that the counter stays cold,
  // enough that uneven blocks still balance.
  const uint64_t participants = uint64_t{helpers} + 1;
  job.chunk = std::max<uint64_t>(1, total / (participants * 32));
  const uint64_t wake = std::min<uint64_t>(helpers, (total + job.chunk - 1) / job.chunk - 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
    posted_.fetch_add(1, std::memory_order_release);
  }
  if (wake >= helpers)
    work_cv_.notify_all();
  else
    for (uint64_t i = 0; i < wake; ++i) work_cv_.notify_one();

  run_blocks(body, grid, block, total, job.chunk, job.next);

  // Every block is claimed; retract the job so no helper picks it up, then
  // wait for the helpers still running the blocks they claimed.
  std::unique_lock<std::mutex> lock(mutex_);
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  done_cv_.wait(lock, [&] { return job.holders == 0; });
}

}  // namespace cpu_runtime::detail
