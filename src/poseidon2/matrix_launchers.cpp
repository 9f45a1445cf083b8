// The Poseidon2 hasher's matrix launchers; the matrix kernels are
// instantiated here, in the library, for every supported width.
#include <string>
#include <type_traits>

#include "gpu-utils/error.h"
#include "gpu-utils/launch.h"
#include "poseidon2/kernels/compress_and_inject.h"
#include "poseidon2/kernels/hash_2d.h"
#include "poseidon2/kernels/launch_geometry.h"
#include "poseidon2/kernels/variants.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/poseidon2.h"

namespace poseidon2 {

namespace {

// A digest longer than the state would be written with gaps and lanes
// missing. `subject` names the length and its value.
[[noreturn]] void refuse_length(const std::string& subject, uint32_t width, const char* function) {
  const std::string message = subject + " must not exceed the width " + std::to_string(width);
  argument_error(message.c_str(), function, M31_HERE);
}

// With rate 0 the absorb position never reaches the rate, so the elements
// would run past the state unpermuted.
void require_rate(uint32_t rate, const char* function) {
  if (rate == 0) argument_error("the hasher's rate 0 must be at least 1", function, M31_HERE);
}

// A thread's row index is 32 bits (so is the grid's block count): more rows
// would leave those past 2^32 unhashed.
void require_rows(uint64_t rows, const char* function) {
  if (rows > (uint64_t(1) << 32)) {
    const std::string message = std::to_string(rows) + " rows: at most 2^32 rows per call";
    argument_error(message.c_str(), function, M31_HERE);
  }
}

}  // namespace

template <class S>
cudaError_t Poseidon2<S>::hash_2d(const matrix::Matrix<S>* matrices, S* output, uint32_t number_of_matrices,
                                  uint32_t output_len, uint64_t number_of_rows,
                                  const device_context::DeviceContext& ctx) const {
  const bool launched = with_width(this->width, [&](auto width) {
    constexpr int T = decltype(width)::value;
    if (output_len > this->width) refuse_length("output_len " + std::to_string(output_len), this->width, "hash_2d");
    require_rate(this->rate, "hash_2d");
    require_rows(number_of_rows, "hash_2d");
    with_kernel_constants<S, T, false>(constants, this->round_table(), [&](const auto& c) {
      using C = std::decay_t<decltype(c)>;
      gpu::launch_kernel<Hash2dBlock<S, T>>(hash_2d_kernel<S, T, C>, dim3(blocks_for(number_of_rows)),
                                               dim3(kThreadsPerBlock), 0, ctx.stream, matrices, output,
                                               number_of_matrices, this->rate, output_len, c);
    });
  });
  if (!launched) {
    argument_error(unsupported_width_text("PoseidonAbsorb2d").c_str(), "hash_2d", M31_HERE);
  }
  if (const cudaError_t failed = launch_status(M31_HERE)) return failed;
  return closing_check(M31_HERE);
}

template <class S>
cudaError_t Poseidon2<S>::compress_and_inject(const matrix::Matrix<S>* matrices, uint32_t number_of_matrices,
                                              uint64_t number_of_rows, const S* prev_layer, S* next_layer,
                                              uint32_t digest_len, const device_context::DeviceContext& ctx) const {
  const bool launched = with_width(this->width, [&](auto width) {
    constexpr int T = decltype(width)::value;
    // In 64 bits, so that 2 * digest_len cannot wrap.
    if (2 * uint64_t(digest_len) > this->width)
      refuse_length("2 * digest_len (digest_len " + std::to_string(digest_len) + ")", this->width,
                    "compress_and_inject");
    require_rate(this->rate, "compress_and_inject");
    require_rows(number_of_rows, "compress_and_inject");
    with_kernel_constants<S, T, false>(constants, this->round_table(), [&](const auto& c) {
      using C = std::decay_t<decltype(c)>;
      gpu::launch_kernel<CompressAndInjectBlock<S, T>>(
          compress_and_inject_kernel<S, T, C>, dim3(blocks_for(number_of_rows)), dim3(kThreadsPerBlock), 0,
          ctx.stream, matrices, number_of_matrices, prev_layer, next_layer, this->rate, digest_len, c);
    });
  });
  if (!launched) {
    argument_error(unsupported_width_text("PoseidonPermutation").c_str(), "compress_and_inject", M31_HERE);
  }
  if (const cudaError_t failed = launch_status(M31_HERE)) return failed;
  return closing_check(M31_HERE);
}

template cudaError_t Poseidon2<m31::M31>::hash_2d(const matrix::Matrix<m31::M31>*, m31::M31*, uint32_t, uint32_t,
                                                  uint64_t, const device_context::DeviceContext&) const;
template cudaError_t Poseidon2<m31::M31>::compress_and_inject(const matrix::Matrix<m31::M31>*, uint32_t, uint64_t,
                                                              const m31::M31*, m31::M31*, uint32_t,
                                                              const device_context::DeviceContext&) const;

}  // namespace poseidon2
