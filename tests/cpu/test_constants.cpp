// Placing and releasing parameter sets: validation order, the block's layout,
// each runtime step failing in turn, and nothing left allocated.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "poseidon2/constants.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using m31::M31;
using poseidon2::Poseidon2Constants;

namespace {

// Each test gets a fresh fixture, so ctx and the host tables are rebuilt every time. Refusal and
// failure cases go through create with hand-picked numbers, while tests of the built-in sets call
// init_poseidon2_constants directly.
class Constants : public CleanRuntime {
 protected:
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  // 212 words: twelve full rounds of 16 constants plus 20 partial ones. The largest read here is 8
  // * 16 + 14 = 142, so a case with more rounds must still fit, or the copy would run past the
  // vector.
  std::vector<M31> rc = reference::counting(16 * 12 + 20, 1);
  std::vector<M31> diag = reference::counting(16, 7);

  // The width is fixed at 16. Without out the result lands in a local that is gone on return,
  // which suits calls expected to throw; a test expecting success passes out so that it can
  // release the block.
  cudaError_t create(int alpha, int internal, int external, int mds = 0, int diffusion = 0,
                     Poseidon2Constants<M31>* out = nullptr) {
    Poseidon2Constants<M31> local;
    return poseidon2::create_poseidon2_constants<M31>(16, alpha, internal, external, rc.data(), diag.data(),
                                                      poseidon2::MdsType(mds),
                                                      poseidon2::DiffusionStrategy(diffusion), ctx,
                                                      out ? out : &local);
  }
};

// The library error line for a refusal in the constants source.
std::regex refusal_line(const std::string& function, const std::string& message) {
  // The message is matched literally, so its regex metacharacters get a backslash first: "#width"
  // becomes "\#width". The path only has to contain "constants" and the line number may be
  // anything, so edits to the source do not break the match.
  return std::regex("Invalid argument : by: " + function + " at: [^\n]*constants[^\n]*:[0-9]+ error: " +
                    std::regex_replace(message, std::regex(R"([\[\]\(\)\.#:])"), R"(\$&)") + "\n");
}

}  // namespace

TEST_F(Constants, RefusedParametersRaiseBeforeAnyRuntimeCall) {
  struct Case {
    int alpha, internal, external, mds, diffusion;
    const char* message;
  };
  // The order of the tests shows in the messages: 7 and -1 are odd and get the plain external
  // rounds text, while -2 is even, passes that test and reaches the one for negative counts.
  const Case cases[] = {
      {1, 14, 8, 0, 0, "Invalid alpha value"},
      {2, 14, 8, 0, 0, "Invalid alpha value"},
      {4, 14, 8, 0, 0, "Invalid alpha value"},
      {9, 14, 8, 0, 0, "Invalid alpha value"},
      {4, 14, 7, 0, 0, "Invalid alpha value"},  // the alpha test comes first
      {5, 14, 7, 0, 0, "Invalid external rounds"},
      {5, 14, -1, 0, 0, "Invalid external rounds"},
      {5, 14, -2, 0, 0, "Invalid external rounds: must not be negative"},
      {5, -1, 8, 0, 0, "Invalid internal rounds: must not be negative"},
      {5, 14, 8, 2, 0, "Invalid mds type: must be 0 or 1"},
      {5, 14, 8, -1, 0, "Invalid mds type: must be 0 or 1"},
      {5, 14, 8, 0, 2, "Invalid diffusion strategy: must be 0 or 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    hooks::start_trace();
    CaptureStderr();
    try {
      create(c.alpha, c.internal, c.external, c.mds, c.diffusion);
      ADD_FAILURE() << "accepted";
    } catch (const KovrelError& e) {
      // Ending the capture here yields the one line printed before the throw. regex_match must
      // consume all of it, so a second report would fail the test.
      const std::string printed = GetCapturedStderr();
      EXPECT_TRUE(std::regex_match(printed, refusal_line("create_poseidon2_constants", c.message))) << printed;
      // The exception text is the printed line without its newline, behind a prefix. The printed
      // line starts with "Invalid argument" itself, so those words appear twice.
      EXPECT_EQ(std::string(e.what()), "Kovrel Error: Invalid argument " + printed.substr(0, printed.size() - 1));
      EXPECT_EQ(e.error_code, InvalidArgument);
    }
    // Even the pending-error check must not have run: create validates its arguments first, unlike
    // init, which checks for a pending error before it looks at the width.
    EXPECT_TRUE(hooks::stop_trace().empty());
  }
}

TEST_F(Constants, AcceptedAlphasAndRoundCounts) {
  for (int alpha : {3, 5, 7, 11}) {
    Poseidon2Constants<M31> c;
    ASSERT_EQ(create(alpha, 14, 8, 0, 0, &c), cudaSuccess);
    EXPECT_EQ(c.alpha, alpha);
    ASSERT_EQ(poseidon2::release_poseidon2_constants<M31>(&c, ctx), cudaSuccess);
  }
  hooks::start_trace();
  Poseidon2Constants<M31> c;
  ASSERT_EQ(create(5, 20, 0, 1, 1, &c), cudaSuccess);  // no full rounds: diagonal + partial constants only
  const auto trace = hooks::stop_trace();
  // The two copies are the diagonal and then the round constants. The synchronisation comes after
  // both, so the host tables need not outlive the call.
  EXPECT_EQ(hooks::trace_names(trace), (std::vector<std::string>{"GetLastError", "MallocAsync", "MemcpyAsync",
                                                                  "MemcpyAsync", "StreamSynchronize",
                                                                  "GetLastError"}));
  // 0 * 16 full-round constants + 20 partial ones, behind 16 diagonal words: 36 words, 144 bytes.
  EXPECT_EQ(trace[1].bytes, 4u * (16 + 20));
  EXPECT_EQ(c.mds_type, poseidon2::CIRCULANT_M4);
  EXPECT_EQ(c.diffusion, poseidon2::ALTERNATE_DIFFUSION);
  ASSERT_EQ(poseidon2::release_poseidon2_constants<M31>(&c, ctx), cudaSuccess);
  // Releases are queued on the stream, so the device has to catch up before leaked() is read.
  cudaDeviceSynchronize();
  EXPECT_EQ(leaked(), 0u);
}

TEST_F(Constants, InitPlacesTheBuiltinSetInOneBlock) {
  // Pairs of width and number of round constants, the latter being 8 * width plus one for each
  // partial round: width 16 gives 128 + 14 = 142.
  const std::pair<int, int> widths[] = {{2, 41}, {3, 43}, {4, 54}, {8, 77}, {12, 108}, {16, 142}, {20, 178}, {24, 214}};
  for (const auto& [width, copied] : widths) {
    SCOPED_TRACE(width);
    Poseidon2Constants<M31> c;
    hooks::start_trace();
    ASSERT_EQ(poseidon2::init_poseidon2_constants<M31>(width, poseidon2::STANDARD_M4,
                                                       poseidon2::STANDARD_DIFFUSION, ctx, &c),
              cudaSuccess);
    const auto trace = hooks::stop_trace();
    ASSERT_EQ(trace.size(), 8u);  // entry check, create's six calls, closing check
    // Index 0 is init's entry check and 1 is create's, so the allocation is at 2 and the copies at
    // 3 and 4. For width 16 they are 632, 64 and 568 bytes.
    EXPECT_EQ(trace[2].bytes, 4u * (width + copied));
    EXPECT_EQ(trace[3].bytes, 4u * width);
    EXPECT_EQ(trace[4].bytes, 4u * copied);
    EXPECT_EQ(c.width, width);
    EXPECT_EQ(c.alpha, 5);
    EXPECT_EQ(c.external_rounds, 8);
    EXPECT_EQ(c.internal_rounds, copied - 8 * width);
    // Both pointers lie in a single allocation, which is why one free releases the set.
    EXPECT_EQ(c.round_constants, c.internal_matrix_diag + width);

    // The block holds the diagonal, then the round constants, as in the tables.
    const auto host = reference::builtin_record(width);
    std::vector<M31> block(width + copied);
    ASSERT_EQ(cudaMemcpy(block.data(), c.internal_matrix_diag, 4 * block.size(), cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int i = 0; i < width; ++i) EXPECT_EQ(block[i], host.internal_matrix_diag[i]);
    for (int i = 0; i < copied; ++i) EXPECT_EQ(block[width + i], host.round_constants[i]);

    ASSERT_EQ(poseidon2::release_poseidon2_constants<M31>(&c, ctx), cudaSuccess);
    // The OR is zero only if all four fields are.
    EXPECT_EQ(c.width | c.alpha | c.internal_rounds | c.external_rounds, 0);
    EXPECT_EQ(c.round_constants, nullptr);
    EXPECT_EQ(c.internal_matrix_diag, nullptr);
    EXPECT_EQ(c.mds_type, poseidon2::STANDARD_M4);
  }
  cudaDeviceSynchronize();
  EXPECT_EQ(leaked(), 0u);
}

TEST_F(Constants, InitRefusesAnUnsupportedWidthUnlessAnErrorIsPending) {
  Poseidon2Constants<M31> c;
  hooks::start_trace();
  CaptureStderr();
  EXPECT_THROW(poseidon2::init_poseidon2_constants<M31>(5, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION,
                                                        ctx, &c),
               KovrelError);
  EXPECT_TRUE(std::regex_match(GetCapturedStderr(),
                               refusal_line("init_poseidon2_constants", "init_poseidon2_constants: #width must be one of " +
                                                                            poseidon2::supported_widths_text())));
  EXPECT_EQ(hooks::trace_names(hooks::stop_trace()), std::vector<std::string>{"GetLastError"});

  // An earlier, unrelated failure is pending: the entry check returns it.
  void* p = nullptr;
  // The injected failure stays pending after cudaMalloc returns it. The same width 5 that threw
  // above now yields this code, since the entry check returns before the width is tested.
  hooks::fail_next(Op::Malloc, cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
  CaptureStderr();
  EXPECT_EQ(poseidon2::init_poseidon2_constants<M31>(5, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx,
                                                     &c),
            cudaErrorMemoryAllocation);
  EXPECT_NE(GetCapturedStderr().find("CUDA Runtime Error by: cudaGetLastError at: "), std::string::npos);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the entry check cleared it
}

TEST_F(Constants, EachFailingStepReturnsItsCodeAndLeavesNothingAllocated) {
  // (step to fail, calls seen in the trace up to and including the failure)
  const std::pair<Op, size_t> steps[] = {
      {Op::GetLastError, 1}, {Op::MallocAsync, 2}, {Op::MemcpyAsync, 3}, {Op::StreamSynchronize, 5}};
  for (const auto& [op, calls] : steps) {
    SCOPED_TRACE(hooks::op_name(op));
    Poseidon2Constants<M31> c;
    // A sentinel no successful call would store, since create writes the width 16.
    c.width = -7;  // untouched on failure
    hooks::fail_next(op, cudaErrorInvalidValue);
    hooks::start_trace();
    CaptureStderr();
    EXPECT_EQ(create(5, 14, 8, 0, 0, &c), cudaErrorInvalidValue);
    const std::string printed = GetCapturedStderr();
    const auto trace = hooks::stop_trace();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(printed.rfind("CUDA Runtime Error by: ", 0), 0u) << printed;
    ASSERT_GE(trace.size(), calls);
    EXPECT_EQ(trace[calls - 1].result, cudaErrorInvalidValue);
    // After the failure only the sticky test's synchronisation and the release of the block follow.
    for (size_t i = calls; i < trace.size(); ++i)
      EXPECT_TRUE(trace[i].op == Op::DeviceSynchronize || trace[i].op == Op::FreeAsync) << hooks::op_name(trace[i].op);
    EXPECT_EQ(c.width, -7);
    (void)cudaGetLastError();
    cudaDeviceSynchronize();
    EXPECT_EQ(leaked(), 0u);
  }
}

// The failed allocation is reported inside create and stays pending, so init's closing check finds
// it and prints a second report with the same code.
TEST_F(Constants, InitReportsAFailureInsideCreateAgain) {
  Poseidon2Constants<M31> c;
  hooks::fail_next(Op::MallocAsync, cudaErrorMemoryAllocation);
  CaptureStderr();
  EXPECT_EQ(poseidon2::init_poseidon2_constants<M31>(16, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION,
                                                     ctx, &c),
            cudaErrorMemoryAllocation);
  const std::string printed = GetCapturedStderr();
  // The report quotes the failing expression as written in the source, so renaming a variable in
  // that allocation call means changing this string too.
  EXPECT_NE(printed.find("cudaMallocAsync(&d_constants, sizeof(S) * (internal_matrix_len + round_constants_len), "
                         "stream)"),
            std::string::npos);
  EXPECT_NE(printed.find("CUDA Runtime Error by: cudaGetLastError"), std::string::npos);
}

// A failed release must leave the record intact, because its pointer is the only way to free the
// block; the second call then succeeds with the same record.
TEST_F(Constants, FailingReleaseKeepsThePointers) {
  Poseidon2Constants<M31> c;
  ASSERT_EQ(create(5, 14, 8, 0, 0, &c), cudaSuccess);
  M31* const block = c.internal_matrix_diag;
  hooks::fail_next(Op::FreeAsync, cudaErrorInvalidValue);
  CaptureStderr();
  EXPECT_EQ(poseidon2::release_poseidon2_constants<M31>(&c, ctx), cudaErrorInvalidValue);
  GetCapturedStderr();
  EXPECT_EQ(c.internal_matrix_diag, block);
  EXPECT_EQ(c.width, 16);
  (void)cudaGetLastError();
  EXPECT_EQ(poseidon2::release_poseidon2_constants<M31>(&c, ctx), cudaSuccess);
}

// An unrecoverable error is thrown, where a recoverable one is returned as a code. The exception
// carries the CUDA code itself, not InvalidArgument as for refused parameters.
TEST_F(Constants, StickyFailureRaises) {
  hooks::set_sticky(cudaErrorIllegalAddress);
  CaptureStderr();
  try {
    create(5, 14, 8);
    FAIL() << "no exception";
  } catch (const KovrelError& e) {
    EXPECT_EQ(e.error_code, cudaErrorIllegalAddress);
    EXPECT_NE(GetCapturedStderr().find("!!!Unrecoverable!!! : an illegal memory access was encountered"),
              std::string::npos);
  }
}
