// Openings between the public type and the engine's: the same fields, rows
// and digests copied element for element.
#pragma once

#include <m31_poseidon2/merkle.hpp>

#include "bridge.h"
#include "merkle/tree.h"

namespace m31p2::bridge {

template <class To, class From>
To opening_as(const From& o) {
  To t{o.index, {}, {}};
  for (const auto& row : o.opened_rows) t.opened_rows.push_back(table(row));
  for (const auto& digest : o.siblings) t.siblings.push_back(table(digest));
  return t;
}

}  // namespace m31p2::bridge
