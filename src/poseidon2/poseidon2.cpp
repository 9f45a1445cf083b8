// The Poseidon2 hasher's construction, teardown and batch launcher; the
// kernels are instantiated here, in the library, for every supported width.
#include "poseidon2/poseidon2.h"

#include <type_traits>

#include "gpu-utils/error.h"
#include "gpu-utils/launch.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/constants.h"
#include "poseidon2/kernels/hash_many.h"
#include "poseidon2/kernels/launch_geometry.h"
#include "poseidon2/kernels/variants.h"
#include "poseidon2/kernels/width_dispatch.h"

namespace poseidon2 {

namespace {

// Runs `place`, which fills `placed`, and passes its status through the
// sticky test (a sticky failure throws from there). A constructor has no
// result to carry a failure that is not sticky, and a hasher without device
// tables must not exist, so that failure is raised as well, without a report
// of its own: the checks have printed it. A failure reported by a closing
// check comes after the tables were placed; they are released first, since no
// hasher will own them. Whatever leaves the constructor leaves no failure
// pending in the runtime, where the caller's next call would stop at it.
template <class S, class Place>
void place_constants(Place place, const char* call, CheckSite at, Poseidon2Constants<S>& placed,
                     device_context::DeviceContext& ctx) {
  cudaError_t status;
  try {
    status = checked(place(), call, at);
    if (status != cudaSuccess && placed.internal_matrix_diag != nullptr) {
      (void)cudaGetLastError();  // reported; it would stop the release at its entry check
      (void)release_poseidon2_constants<S>(&placed, ctx);
    }
  } catch (...) {
    (void)cudaGetLastError();
    throw;
  }
  if (status == cudaSuccess) return;
  (void)cudaGetLastError();
  throw KovrelError(status, kovrel_cuda_error_text(status, call, at.file, at.line, false));
}

}  // namespace

template <class S>
Poseidon2<S>::Poseidon2(uint32_t width, uint32_t rate, uint32_t alpha, uint32_t internal_rounds,
                        uint32_t external_rounds, const S* round_constants, const S* internal_matrix_diag,
                        MdsType mds_type, DiffusionStrategy diffusion, device_context::DeviceContext& ctx)
    : hash::SpongeHasher<S, S>(width, width, rate, 0), device_id(ctx.device_id) {
  Poseidon2Constants<S> placed;
  place_constants<S>(
      [&] {
        return create_poseidon2_constants<S>(width, alpha, internal_rounds, external_rounds, round_constants,
                                             internal_matrix_diag, mds_type, diffusion, ctx, &placed);
      },
      "create_poseidon2_constants( width, alpha, internal_rounds, external_rounds, round_constants, "
      "internal_matrix_diag, mds_type, diffusion, ctx, &constants)",
      M31_HERE, placed, ctx);
  constants = placed;
  // The tables were accepted, so they are as long as the counts say.
  const Poseidon2Constants<S> host{int32_t(width),
                                   int32_t(alpha),
                                   int32_t(internal_rounds),
                                   int32_t(external_rounds),
                                   const_cast<S*>(round_constants),
                                   const_cast<S*>(internal_matrix_diag),
                                   mds_type,
                                   diffusion};
  round_table_fits_ = fill_round_table(host, round_table_);
}

template <class S>
Poseidon2<S>::Poseidon2(uint32_t width, uint32_t rate, MdsType mds_type, DiffusionStrategy diffusion,
                        device_context::DeviceContext& ctx)
    : hash::SpongeHasher<S, S>(width, width, rate, 0), device_id(ctx.device_id) {
  Poseidon2Constants<S> placed;
  place_constants<S>([&] { return init_poseidon2_constants<S>(width, mds_type, diffusion, ctx, &placed); },
                     "init_poseidon2_constants(width, mds_type, diffusion, ctx, &constants)", M31_HERE, placed, ctx);
  constants = placed;
  round_table_fits_ = fill_round_table(poseidon2_constants_m31::builtin_record(int(width), mds_type, diffusion),
                                       round_table_);
}

template <class S>
Poseidon2<S>::~Poseidon2() {
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  ctx.device_id = device_id;
  const char* const text = "release_poseidon2_constants<S>(&this->constants, ctx)";
  try {
    const cudaError_t status = checked(release_poseidon2_constants<S>(&this->constants, ctx), text, M31_HERE);
    // A failure that is not sticky (an earlier call's error still pending,
    // which stops the release at its entry check, or a refused free) leaves
    // the block allocated, and once the hasher is gone nothing can free it:
    // take the reported error and release once more.
    if (status != cudaSuccess && this->constants.internal_matrix_diag != nullptr) {
      (void)cudaGetLastError();
      (void)checked(release_poseidon2_constants<S>(&this->constants, ctx), text, M31_HERE);
    }
  } catch (const KovrelError&) {
    // A sticky failure was reported by the check; a destructor must not end the process for it.
  }
}

template <class S>
cudaError_t Poseidon2<S>::run_hash_many_kernel(const S* input, S* output, uint32_t number_of_states,
                                               uint32_t input_len, uint32_t output_len,
                                               const device_context::DeviceContext& ctx) const {
  const bool launched = with_width(this->width, [&](auto width) {
    constexpr int T = decltype(width)::value;
    // The batch kernel has instances with the built-in set's schedule fixed.
    with_kernel_constants<S, T, true>(constants, round_table(), [&](const auto& c) {
      using C = std::decay_t<decltype(c)>;
      gpu::launch_kernel<HashManyBlock<S, T>>(hash_many_kernel<S, T, C>, dim3(blocks_for(number_of_states)),
                                                 dim3(kThreadsPerBlock), 0, ctx.stream, input, output,
                                                 uint64_t(number_of_states), input_len, output_len, c);
    });
  });
  if (!launched) {
    argument_error(unsupported_width_text("PoseidonPermutation").c_str(), "run_hash_many_kernel", M31_HERE);
  }
  if (const cudaError_t failed = launch_status(M31_HERE)) return failed;
  return closing_check(M31_HERE);
}

template class Poseidon2<m31::M31>;

}  // namespace poseidon2
