// What a C tree handle points at, shared by every file of the Merkle C
// interface: the tree and whether a call is running on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "fields/m31.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "merkle/tree.h"
#include "poseidon2/poseidon2.h"

struct m31_merkle_tree {
  m31_merkle_tree(const poseidon2::Poseidon2<m31::M31>& hasher, merkle::Layout layout, uint32_t digest_len)
      : tree(hasher, layout, digest_len) {}
  merkle::Tree tree;
  std::atomic<bool> busy{false};
};
