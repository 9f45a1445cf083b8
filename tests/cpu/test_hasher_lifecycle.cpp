// The hasher's life cycle seen through the runtime's trace and failure
// hooks: construction and its refusals, the constants block placed and
// released, and a destructor that survives a lost device.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "hash/hash.h"
#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"
#include "support/staged_host_buffers.h"

using m31::M31;

namespace {

// Builds Poseidon2 hashers, makes them fail or destroys them, then compares the runtime calls, the
// stderr reports and the memory still allocated with what is expected. A test starts a trace or
// arms a hook just before the step it examines, so that earlier setup calls stay out of the
// result. Frees are queued on a stream, which is why the device is synchronized before leaked() is
// read. A refusal arrives as KovrelError, while the destructor reports and returns.
class HasherLifecycle : public CleanRuntime {};

}  // namespace

TEST_F(HasherLifecycle, HasherConstructionEdgeCases) {
  auto ctx = device_context::get_default_device_context();
  const auto host = reference::builtin_record(16);
  // Lends the width-16 tables to whatever width is asked for, so width and rate are all that
  // differs between the calls.
  auto explicit_hasher = [&](uint32_t width, uint32_t rate) {
    return std::make_unique<poseidon2::Poseidon2<M31>>(width, rate, 5, 14, 8, host.round_constants,
                                                       host.internal_matrix_diag, poseidon2::STANDARD_M4,
                                                       poseidon2::STANDARD_DIFFUSION, ctx);
  };
  CaptureStderr();
  // Without explicit constants width 5 is refused, while explicit_hasher(5, 5) below is built.
  EXPECT_THROW(poseidon2::Poseidon2<M31>(5, 5, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx),
               KovrelError);
  EXPECT_THROW(explicit_hasher(16, 17), KovrelError);
  EXPECT_NE(GetCapturedStderr().find("error: Input rate can not be bigger than preimage max length"),
            std::string::npos);
  EXPECT_NO_THROW(explicit_hasher(16, 16));

  // Width 5 by explicit constants is built; its first batch is refused after the buffers were set up,
  // and only once the queued input copy has finished with the caller's buffer.
  const StagedHostBuffers staged;
  auto five = explicit_hasher(5, 5);
  std::vector<M31> in(5), out(1);
  // Started once the hasher exists, so the allocation and copy of its own constants are not in the
  // trace.
  hooks::start_trace();
  CaptureStderr();
  EXPECT_THROW(five->hash_many(in.data(), out.data(), 1, 5, 1, hash::default_sponge_config(ctx)), KovrelError);
  EXPECT_NE(GetCapturedStderr().find(" : by: run_hash_many_kernel at: "), std::string::npos);
  // The first allocation and the copy serve the input, the second allocation the output. No Launch
  // follows: the refusal unwinds through the synchronize and then frees both buffers.
  EXPECT_EQ(hooks::trace_names(hooks::stop_trace()),
            (Names{"MallocAsync", "MemcpyAsync", "MallocAsync", "StreamSynchronize", "FreeAsync", "FreeAsync"}));
  five.reset();
  cudaDeviceSynchronize();
  EXPECT_EQ(leaked(), 0u);
}

TEST_F(HasherLifecycle, ConstantsAreReleasedOnTheDefaultStreamWhateverStreamPlacedThem) {
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  device_context::DeviceContext sctx{stream, 0, nullptr};
  auto hasher = std::make_unique<poseidon2::Poseidon2<M31>>(8, 4, poseidon2::STANDARD_M4,
                                                            poseidon2::STANDARD_DIFFUSION, sctx);
  hooks::start_trace();
  hasher.reset();
  const auto trace = hooks::stop_trace();
  // An ASSERT, since the next line indexes the trace; the free sits between two reads of the last
  // error.
  ASSERT_EQ(hooks::trace_names(trace), (Names{"GetLastError", "FreeAsync", "GetLastError"}));
  // The null handle is the default stream, so the release does not depend on the caller's stream
  // still existing.
  EXPECT_EQ(trace[1].stream, nullptr);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  cudaDeviceSynchronize();
  EXPECT_EQ(leaked(), 0u);
}

// Destroyed through the interface, a hasher still releases what it owns.
TEST_F(HasherLifecycle, ADestructionThroughTheInterfaceReleasesTheConstants) {
  auto ctx = device_context::get_default_device_context();
  std::unique_ptr<hash::SpongeHasher<M31, M31>> hasher = std::make_unique<poseidon2::Poseidon2<M31>>(
      8, 4, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  // Deleting through a base pointer is defined only with a virtual destructor, and only then does
  // the derived part that owns the constants get destroyed.
  hasher.reset();
  cudaDeviceSynchronize();
  EXPECT_EQ(leaked(), 0u);
}

// The failure is reported by each check it passes, in this order, and by
// nothing else: the copy, init's closing check, the constructor's check. It
// leaves the constructor as KovrelError and is not left pending.
TEST_F(HasherLifecycle, APlacementFailureThatIsNotStickyStillFailsConstruction) {
  auto ctx = device_context::get_default_device_context();
  hooks::fail_next(Op::MemcpyAsync, cudaErrorInvalidValue);
  CaptureStderr();
  try {
    poseidon2::Poseidon2<M31> hasher(16, 16, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    FAIL() << "a hasher without device tables was built";
  } catch (const KovrelError& e) {
    EXPECT_EQ(e.error_code, cudaErrorInvalidValue);
    EXPECT_TRUE(e.is_runtime_error());
    // The exception carries the text of the outermost check, the constructor's own; the two inner
    // checks show up only on stderr.
    EXPECT_NE(std::string(e.what()).find("invalid argument : detected by: init_poseidon2_constants(width, mds_type, "
                                         "diffusion, ctx, &constants) at: "),
              std::string::npos)
        << e.what();
    const std::string printed = GetCapturedStderr();
    const std::regex reports(
        "CUDA Runtime Error by: cudaMemcpyAsync\\( d_internal_matrix, [^\n]+ at: [^\n]*constants[^\n]*:[0-9]+\n"
        "invalid argument\n\n"
        "CUDA Runtime Error by: cudaGetLastError at: [^\n]*constants[^\n]*:[0-9]+\ninvalid argument\n\n"
        "CUDA Runtime Error by: init_poseidon2_constants\\(width, mds_type, diffusion, ctx, &constants\\) at: "
        "[^\n]*poseidon2[^\n]*:[0-9]+\ninvalid argument\n\n");
    // regex_match has to consume the whole capture, so a fourth report, a lost one or a changed
    // order fails here.
    EXPECT_TRUE(std::regex_match(printed, reports)) << printed;
  }
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "the failure is left pending";
  cudaDeviceSynchronize();
  EXPECT_EQ(leaked(), 0u);
}

TEST_F(HasherLifecycle, DestructorSwallowsAStickyFailure) {
  auto ctx = device_context::get_default_device_context();
  auto hasher = std::make_unique<poseidon2::Poseidon2<M31>>(4, 4, poseidon2::STANDARD_M4,
                                                            poseidon2::STANDARD_DIFFUSION, ctx);
  // Set only after construction, which the sticky error would have made fail.
  hooks::set_sticky(cudaErrorLaunchFailure);
  CaptureStderr();
  // A destructor is noexcept unless declared otherwise, so an exception leaving it would end the
  // process instead of reaching this check.
  EXPECT_NO_THROW(hasher.reset());
  EXPECT_NE(GetCapturedStderr().find("!!!Unrecoverable!!! : unspecified launch failure"), std::string::npos);
  // Lifts the sticky failure, so that what runs next meets a working runtime.
  hooks::reset();
}

TEST_F(HasherLifecycle, TheBaseRefusesOperationsItDoesNotImplement) {
  struct Bare : hash::SpongeHasher<M31, M31> {
    Bare() : SpongeHasher(4, 4, 4, 0) {}
  } bare;
  auto ctx = device_context::get_default_device_context();
  std::vector<M31> in(4), out(4);
  CaptureStderr();
  // The base does have a hash_many flow and stops at its kernel step, so this report names
  // run_hash_many_kernel; the other two operations are named themselves.
  EXPECT_THROW(bare.hash_many(in.data(), out.data(), 1, 4, 4, hash::default_sponge_config(ctx)), KovrelError);
  EXPECT_THROW(bare.hash_2d(nullptr, nullptr, 0, 0, 0, ctx), KovrelError);
  EXPECT_THROW(bare.compress_and_inject(nullptr, 0, 0, nullptr, nullptr, 0, ctx), KovrelError);
  const std::string printed = GetCapturedStderr();
  for (const char* m : {"by: run_hash_many_kernel at: ", "error: Hash many kernel is not implemented for this hash",
                        "by: hash_2d at: ", "error: Absorb 2d is not implemented for this hash",
                        "by: compress_and_inject at: ", "error: Compress and inject is not implemented for this hash"})
    EXPECT_NE(printed.find(m), std::string::npos) << m;
  cudaDeviceSynchronize();
  EXPECT_EQ(leaked(), 0u);
}
