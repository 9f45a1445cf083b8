// fork() while the runtime is in use: the child starts with only the thread
// that forked, none of the runtime's workers.
#pragma once

namespace cpu_runtime::detail {

// Registers, once, the handlers that keep the runtime usable in a child:
// before the fork the queued work drains and every lock of the runtime is
// taken (so the child's copy of each structure is whole); after it the parent
// releases them, and the child replaces them with new locks and forgets the
// workers it copied, starting new ones on first use.
void register_fork_handlers();

}  // namespace cpu_runtime::detail
