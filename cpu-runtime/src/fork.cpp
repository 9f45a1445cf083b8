#include "fork.h"

#include <pthread.h>

#include "allocation_table.h"
#include "block_cache.h"
#include "block_pool.h"
#include "scheduler.h"

namespace cpu_runtime::detail {
namespace {

// Lock order: the scheduler's first (its drain runs launches and releases,
// which take the pool's and the cache's locks), then what the work uses.
void prepare() {
  Scheduler::instance().lock_for_fork();
  BlockPool::instance().lock_for_fork();
  BlockCache::instance().lock_for_fork();
  AllocationTable::instance().lock_for_fork();
}

void in_parent() {
  AllocationTable::instance().unlock_after_fork();
  BlockCache::instance().unlock_after_fork();
  BlockPool::instance().unlock_after_fork();
  Scheduler::instance().unlock_after_fork();
}

void in_child() {
  AllocationTable::instance().unlock_in_child();
  BlockCache::instance().unlock_in_child();
  BlockPool::instance().restart_in_child();
  Scheduler::instance().restart_in_child();
}

}  // namespace

void register_fork_handlers() { pthread_atfork(prepare, in_parent, in_child); }

}  // namespace cpu_runtime::detail
