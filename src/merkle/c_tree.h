// What a C tree handle points at, shared by every file of the Merkle C
// interface: the tree and whether a call is running on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "fields/m31.h"
#include "gpu-utils/error.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "merkle/tree.h"
#include "poseidon2/poseidon2.h"

struct m31_merkle_tree {
  m31_merkle_tree(const poseidon2::Poseidon2<m31::M31>& hasher, merkle::Layout layout, uint32_t digest_len)
      : tree(hasher, layout, digest_len) {}
  merkle::Tree tree;
  std::atomic<bool> busy{false};
};

// Calls on one tree must not overlap, and a tree must not be deleted during
// one. Builds with assertions (NDEBUG not defined) mark the tree while a call
// runs on it and refuse what would overlap, instead of running on a tree that
// another thread changes or frees.
#ifdef NDEBUG
inline constexpr bool kMarkCalls = false;
#else
inline constexpr bool kMarkCalls = true;
#endif

inline constexpr const char* kInUse =
    "Invalid tree: another call is using it (calls on one tree must not overlap, nor a delete any call)";

// Marks `handle` busy while it lives; refuses a call while another one has
// marked it (and leaves the mark alone, so a refused call never makes a third
// one look overlapping).
class CallOnTree {
 public:
  CallOnTree(m31_merkle_tree& handle, const char* function) : handle_(handle) {
    bool idle = false;
    if (kMarkCalls && !handle.busy.compare_exchange_strong(idle, true, std::memory_order_acquire))
      argument_error(kInUse, function, M31_HERE);
  }
  ~CallOnTree() {
    if (kMarkCalls) handle_.busy.store(false, std::memory_order_release);
  }
  CallOnTree(const CallOnTree&) = delete;
  CallOnTree& operator=(const CallOnTree&) = delete;

 private:
  m31_merkle_tree& handle_;
};
