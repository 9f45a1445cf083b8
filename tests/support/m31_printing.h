// Field elements in GoogleTest's failure messages print as numbers, not as
// the bytes of an unknown type.
#pragma once

#include <ostream>

#include "fields/m31.h"

namespace m31 {
inline void PrintTo(const M31& x, std::ostream* os) { *os << x.value(); }
}  // namespace m31
