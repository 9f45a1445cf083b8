// The built-in parameter sets of every width as one run-time list: the
// lookup by width of the constants lifecycle, and of tests that walk all widths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "poseidon2/m31_parameters.h"

namespace poseidon2_constants_m31 {

struct BuiltinSet {
  int width;
  int32_t alpha;
  int32_t internal_rounds;
  const m31::M31* mat_diag_m_1;
  size_t mat_diag_m_1_len;
  const m31::M31* round_constants;
  size_t round_constants_len;
};

template <size_t D, size_t R>
constexpr BuiltinSet make_builtin_set(int32_t alpha, int32_t internal_rounds, const m31::M31 (&diag)[D],
                                      const m31::M31 (&rc)[R]) {
  return {int(D), alpha, internal_rounds, diag, D, rc, R};
}

namespace builtin_detail {
namespace c = poseidon2_constants_m31;
inline constexpr BuiltinSet sets[] = {
    make_builtin_set(c::t2::alpha, c::t2::internal_rounds, c::t2::mat_diag_m_1, c::t2::round_constants),
    make_builtin_set(c::t3::alpha, c::t3::internal_rounds, c::t3::mat_diag_m_1, c::t3::round_constants),
    make_builtin_set(c::t4::alpha, c::t4::internal_rounds, c::t4::mat_diag_m_1, c::t4::round_constants),
    make_builtin_set(c::t8::alpha, c::t8::internal_rounds, c::t8::mat_diag_m_1, c::t8::round_constants),
    make_builtin_set(c::t12::alpha, c::t12::internal_rounds, c::t12::mat_diag_m_1, c::t12::round_constants),
    make_builtin_set(c::t16::alpha, c::t16::internal_rounds, c::t16::mat_diag_m_1, c::t16::round_constants),
    make_builtin_set(c::t20::alpha, c::t20::internal_rounds, c::t20::mat_diag_m_1, c::t20::round_constants),
    make_builtin_set(c::t24::alpha, c::t24::internal_rounds, c::t24::mat_diag_m_1, c::t24::round_constants),
};
}  // namespace builtin_detail

inline constexpr const BuiltinSet (&builtin_sets)[8] = builtin_detail::sets;

// The set of one width; widths outside the eight yield nullptr.
inline const BuiltinSet* find_builtin_set(int width) {
  for (const BuiltinSet& s : builtin_sets)
    if (s.width == width) return &s;
  return nullptr;
}

}  // namespace poseidon2_constants_m31
