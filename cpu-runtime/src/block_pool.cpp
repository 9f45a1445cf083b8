#include "block_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

#include "default_workers.h"
#include "futex.h"
#include "spin.h"

namespace cpu_runtime::detail {

namespace {

// One participant's share of a launch: blocks [next, end) are still to be
// claimed. On a cache line of its own, so its owner's claims stay local.
struct alignas(64) Range {
  std::atomic<uint64_t> next{0};
  uint64_t end = 0;
};

// Chunks per range: small enough that the last ones balance uneven blocks and
// late helpers, large enough that claiming one is noise next to running it.
constexpr uint64_t kChunksPerRange = 128;

// How long an idle helper polls for the next launch before it sleeps, and a
// launch for the helpers still running its last chunks.
constexpr std::chrono::microseconds kHelperSpin{50};
constexpr std::chrono::microseconds kJoinSpin{200};

// Helpers woken together all take the pool's lock at once, each for a moment:
// one that finds it taken polls briefly instead of sleeping, which would make
// the next one wait for its wake-up.
void lock_soon(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 256; ++i) {
    if (lock.try_lock()) return;
    cpu_relax();
  }
  lock.lock();
}

}  // namespace

struct BlockPool::Job {
  Job(LaunchBody& b, dim3 g, dim3 bl, uint64_t total, unsigned participants)
      : body(&b), grid(g), block(bl), parts(unsigned(std::min<uint64_t>(participants, total))), ranges(parts) {
    for (unsigned i = 0; i < parts; ++i) {
      ranges[i].next.store(total * i / parts, std::memory_order_relaxed);
      ranges[i].end = total * (i + 1) / parts;
    }
    chunk = std::max<uint64_t>(1, total / (uint64_t{parts} * kChunksPerRange));
  }

  LaunchBody* body;
  dim3 grid;
  dim3 block;
  unsigned parts;
  uint64_t chunk = 1;
  std::vector<Range> ranges;
  std::atomic<unsigned> slots{1};    // slot 0 is the launching thread's range
  std::atomic<unsigned> holders{0};  // helpers inside run_job

  bool claimable() const {
    for (const Range& r : ranges)
      if (r.next.load(std::memory_order_relaxed) < r.end) return true;
    return false;
  }
};

namespace {

// Runs the chunks of range `slot` (a late helper without a range of its own
// starts at another's), then steals the chunks left in the other ranges.
// A kernel that throws has no one to report to: the process ends, loudly.
void run_job(BlockPool::Job& job, unsigned slot) noexcept {
  try {
    blockDim = job.block;
    gridDim = job.grid;
    const uint64_t plane = uint64_t{job.grid.x} * job.grid.y;
    for (unsigned k = 0; k < job.parts; ++k) {
      Range& r = job.ranges[(slot + k) % job.parts];
      // The load first: an exhausted range's line is read, never written.
      while (r.next.load(std::memory_order_relaxed) < r.end) {
        const uint64_t first = r.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (first >= r.end) break;
        const uint64_t end = std::min(r.end, first + job.chunk);
        for (uint64_t i = first; i < end; ++i) {
          const uint64_t in_plane = i % plane;
          blockIdx = uint3{static_cast<unsigned>(in_plane % job.grid.x), static_cast<unsigned>(in_plane / job.grid.x),
                           static_cast<unsigned>(i / plane)};
          job.body->run_block();
        }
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

BlockPool::BlockPool() : workers_(default_workers()) { refresh_cpus(); }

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
  sleepers_ = 0;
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
  futex_wake(posted_);
  for (std::thread& t : helpers_) t.join();
  helpers_.clear();
  started_ = false;
}

void BlockPool::set_workers(unsigned n) {
  std::lock_guard<std::mutex> config(config_mutex_);
  const unsigned wanted = n == 0 ? default_workers() : n;
  refresh_cpus();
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

void BlockPool::wait_for_job(Job*& job, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    // Launches tend to come in runs, and a queued launch rouses the sleepers
    // before its job is posted: poll a little before sleeping, so the next
    // job does not wait for this thread to wake up.
    const uint32_t seen = posted_.load(std::memory_order_acquire);
    lock.unlock();
    spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; }, kHelperSpin, Spinner::helper);
    lock_soon(lock);
    if (stopping_ || (job = claimable_job()) != nullptr) return;
    // Read under the lock, as posters bump it: a post after the unlock
    // changes the word, and the wait returns at once.
    const uint32_t now = posted_.load(std::memory_order_relaxed);
    if (now != seen) continue;  // roused, or the job posted is already claimed
    ++sleepers_;
    lock.unlock();
    futex_wait(posted_, now);
    lock_soon(lock);
    --sleepers_;
    if (stopping_ || (job = claimable_job()) != nullptr) return;
  }
}

void BlockPool::rouse(uint64_t blocks) {
  unsigned wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sleepers_ == 0 || blocks < 2) return;
    wake = unsigned(std::min<uint64_t>(sleepers_, blocks - 1));
    posted_.fetch_add(1, std::memory_order_release);
  }
  futex_wake(posted_, int(wake));
}

void BlockPool::helper_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Blocks are claimed without the lock, so the job found here is the one
    // joined: looking again could find it exhausted.
    Job* job = claimable_job();
    if (!job && !stopping_) wait_for_job(job, lock);
    if (stopping_) return;
    // Joined under the lock, so a launch that has retracted its job sees
    // every helper that will ever hold it.
    job->holders.fetch_add(1, std::memory_order_relaxed);
    const unsigned slot = job->slots.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    {
      Occupied running;
      run_job(*job, slot);
    }
    // The launch may return (and free the job) as soon as the count drops.
    const bool last = job->holders.fetch_sub(1, std::memory_order_acq_rel) == 1;
    lock_soon(lock);
    if (last) done_cv_.notify_all();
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
  Job job(body, grid, block, total, helpers + 1);
  if (job.parts == 1) {
    run_job(job, 0);
    return;
  }
  unsigned sleeping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
    posted_.fetch_add(1, std::memory_order_release);
    sleeping = sleepers_;
  }
  // One system call wakes as many as the job has ranges for; helpers that
  // find nothing left go back to polling.
  if (sleeping > 0) futex_wake(posted_, int(std::min(sleeping, job.parts - 1)));

  run_job(job, 0);

  // Every block is claimed; retract the job so no helper picks it up, then
  // wait for the helpers still running the blocks they claimed.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  }
  auto joined = [&] { return job.holders.load(std::memory_order_acquire) == 0; };
  if (spin_until(joined, kJoinSpin, Spinner::running)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  done_cv_.wait(lock, joined);
}

}  // namespace cpu_runtime::detail
