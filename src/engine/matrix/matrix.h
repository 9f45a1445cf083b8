// One row-major matrix of field elements in device memory: element (row,
// column) is at values[width * row + column]. A width of 0 contributes nothing
// and its values are never read.
#pragma once

#include <cstdint>

namespace matrix {

template <class S>
struct Matrix {
  S* values;
  uint64_t width;
  uint64_t height;
};

}  // namespace matrix
