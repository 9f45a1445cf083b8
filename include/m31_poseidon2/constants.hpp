// The state widths the library supports and the built-in parameter set of
// each, as plain data: the tables a hasher built from explicit constants
// would take to equal the built-in hasher of that width.
#pragma once

#include <cstdint>
#include <vector>

#include <m31_poseidon2/export.h>

namespace m31p2 {

// The widths with kernels and a built-in set, ascending.
M31_POSEIDON2_API std::vector<uint32_t> supported_widths();
M31_POSEIDON2_API bool is_supported_width(uint32_t width) noexcept;

// One built-in set. The tables are static data of the library, canonical
// field elements, valid for the life of the process.
struct BuiltinParameters {
  uint32_t width;
  uint32_t alpha;                        // the S-box exponent
  uint32_t internal_rounds;              // partial rounds
  uint32_t external_rounds;              // full rounds
  const uint32_t* round_constants;       // width * external_rounds + internal_rounds, in the order the rounds read them
  uint64_t round_constants_len;
  const uint32_t* internal_matrix_diag;  // width: the internal matrix's diagonal minus one
};

// The built-in set of `width`; an unsupported width raises KovrelError
// (InvalidArgument).
M31_POSEIDON2_API BuiltinParameters builtin_parameters(uint32_t width);

}  // namespace m31p2
