// The matrix launchers seen through the runtime's trace and failure hooks:
// refusals touch no runtime, launches have the requested geometry and their
// failures come back through the launch check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "matrix/matrix.h"
#include "poseidon2/kernels/compress_and_inject.h"
#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using m31::M31;
using Hasher = poseidon2::Poseidon2<M31>;

namespace {

// Runs hash_2d and compress_and_inject through one common call shape, so the tests can loop over
// both with the same lengths and row counts. The fixture owns the device buffers and a matrix
// record that points into them, and the launchers read those pointers when called. Bad shapes
// throw before the runtime is touched, while a failed launch returns its code; trace, stderr text
// and last error tell the two apart. The closing test calls a kernel directly on the host thread
// instead.
const std::string kWidthList = "#width must be one of " + poseidon2::supported_widths_text();

// Calls one launcher with a length (output_len, or digest_len) and a grid
// size; the buffers are those of the fixture.
struct Launcher {
  const char* name;
  std::function<cudaError_t(const Hasher&, uint32_t len, uint64_t rows, const device_context::DeviceContext&)> call;
};

class MatrixLaunchers : public CleanRuntime {
 protected:
  static constexpr uint64_t kHeight = 8;
  static constexpr uint32_t kDigest = 4;

  void SetUp() override {
    CleanRuntime::SetUp();
    ASSERT_EQ(cudaMalloc(&d_values, 4 * kHeight * 3), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_matrices, sizeof(matrix::Matrix<M31>)), cudaSuccess);
    // Two child digests for each parent: 4 * 2 * 8 * 4 = 256 bytes, against 128 for d_next. The
    // leading 4 is the byte size of an element.
    ASSERT_EQ(cudaMalloc(&d_prev, 4 * 2 * kHeight * kDigest), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_next, 4 * kHeight * kDigest), cudaSuccess);
    const auto values = reference::counting(kHeight * 3);
    // The record is itself copied to the device and holds the device address of the values, so
    // d_values has to be allocated before it is filled in.
    const matrix::Matrix<M31> record{d_values, 3, kHeight};
    ASSERT_EQ(cudaMemcpy(d_values, values.data(), 4 * values.size(), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_matrices, &record, sizeof(record), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_prev, reference::counting(2 * kHeight * kDigest).data(), 4 * 2 * kHeight * kDigest,
                         cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  // Waits first, so that no queued launch still uses the buffers. GoogleTest calls this even when
  // SetUp stopped at an ASSERT; the pointers start out null, and cudaFree accepts null.
  void TearDown() override {
    cudaDeviceSynchronize();
    cudaFree(d_values);
    cudaFree(d_matrices);
    cudaFree(d_prev);
    cudaFree(d_next);
    CleanRuntime::TearDown();
  }

  // The refusal test relies on this order: index 0 is hash_2d, index 1 compress_and_inject. The
  // callables capture this, so they must not outlive the fixture.
  std::vector<Launcher> launchers() {
    return {
        {"hash_2d",
         [this](const Hasher& h, uint32_t len, uint64_t rows, const device_context::DeviceContext& c) {
           return h.hash_2d(d_matrices, d_next, 1, len, rows, c);
         }},
        {"compress_and_inject",
         [this](const Hasher& h, uint32_t len, uint64_t rows, const device_context::DeviceContext& c) {
           return h.compress_and_inject(d_matrices, 1, rows, d_prev, d_next, len, c);
         }},
    };
  }

  device_context::DeviceContext ctx = device_context::get_default_device_context();
  M31* d_values = nullptr;
  matrix::Matrix<M31>* d_matrices = nullptr;
  M31* d_prev = nullptr;
  M31* d_next = nullptr;
};

}  // namespace

TEST_F(MatrixLaunchers, RefusalsRaiseTheirMessageAndTouchNoRuntime) {
  const auto host = reference::builtin_record(16);
  // Width 5 is built only with explicit constants; the tables are long enough.
  Hasher width5(5, 5, 5, 14, 8, host.round_constants, host.internal_matrix_diag, poseidon2::STANDARD_M4,
                poseidon2::STANDARD_DIFFUSION, ctx);
  Hasher rate8(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  // Rate 0 passes construction and is refused only when a launcher is called.
  Hasher rate0(16, 0, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  const Launcher hash_2d = launchers()[0], compress = launchers()[1];
  struct Case {
    const Hasher& hasher;
    const Launcher& launcher;
    // The output_len of hash_2d or the digest_len of compress_and_inject. For the latter 9 is
    // refused because 2 * 9 = 18 exceeds 16, and 0x80000000 doubled wraps to 0 in 32 bits, so a
    // check on a 32-bit product would let it pass.
    uint32_t len;
    std::string message;
  };
  // The width is checked first, then the digest length, then the rate.
  const Case cases[] = {
      {width5, hash_2d, 4, std::string("PoseidonAbsorb2d: ") + kWidthList},
      {width5, compress, 2, std::string("PoseidonPermutation: ") + kWidthList},
      {width5, hash_2d, 99, std::string("PoseidonAbsorb2d: ") + kWidthList},
      {rate8, hash_2d, 17, "output_len 17 must not exceed the width 16"},
      {rate8, compress, 9, "2 * digest_len (digest_len 9) must not exceed the width 16"},
      {rate8, compress, 0x80000000u, "2 * digest_len (digest_len 2147483648) must not exceed the width 16"},
      {rate0, hash_2d, 4, "the hasher's rate 0 must be at least 1"},
      {rate0, compress, 4, "the hasher's rate 0 must be at least 1"},
      {rate0, hash_2d, 17, "output_len 17 must not exceed the width 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.launcher.name << " len " << c.len << ": " << c.message);
    hooks::start_trace();
    CaptureStderr();
    try {
      c.launcher.call(c.hasher, c.len, kHeight, ctx);
      ADD_FAILURE() << "accepted";
    } catch (const KovrelError& e) {
      EXPECT_EQ(e.error_code, InvalidArgument);
      const std::string printed = GetCapturedStderr();
      const std::string by = std::string("Invalid argument : by: ") + c.launcher.name + " at: ";
      EXPECT_EQ(printed.rfind(by, 0), 0u) << printed;
      EXPECT_NE(printed.find("matrix_launchers.cpp:"), std::string::npos) << printed;
      const std::string tail = " error: " + c.message + "\n";
      // Keeps the unsigned subtraction below from wrapping when the report is shorter than the
      // tail.
      ASSERT_GE(printed.size(), tail.size());
      EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);
      // what() is a fixed prefix followed by the printed report without its final newline.
      EXPECT_EQ(std::string(e.what()), "Kovrel Error: Invalid argument " + printed.substr(0, printed.size() - 1));
    }
    EXPECT_TRUE(hooks::stop_trace().empty());
  }
}

TEST_F(MatrixLaunchers, OneLaunchOf128ThreadBlocksOnTheContextStream) {
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const device_context::DeviceContext sctx{stream, 0, nullptr};
  {
    // Built on the default context while the launches get sctx, so the stream in the trace has to
    // come from the call's own argument.
    const Hasher h(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    // The block count is the rows divided by 128, rounded up: 129 rows need 2 blocks, 300 need 3,
    // and 5 still need 1.
    const std::pair<uint64_t, unsigned> grids[] = {{1, 1}, {128, 1}, {129, 2}, {100, 1}, {300, 3}, {5, 1}};
    for (const Launcher& l : launchers()) {
      for (const auto& [rows, blocks] : grids) {
        SCOPED_TRACE(testing::Message() << l.name << " number_of_rows " << rows);
        hooks::start_trace();
        ASSERT_EQ(l.call(h, kDigest, rows, sctx), cudaSuccess);
        const auto trace = hooks::stop_trace();
        ASSERT_EQ(hooks::trace_names(trace), (Names{"Launch", "PeekAtLastError", "GetLastError"}));
        EXPECT_EQ(trace[0].grid.x, blocks);
        EXPECT_EQ(trace[0].grid.y * trace[0].grid.z, 1u);
        EXPECT_EQ(trace[0].block.x, 128u);
        EXPECT_EQ(trace[0].block.y * trace[0].block.z, 1u);
        EXPECT_EQ(trace[0].stream, stream);
      }
    }
    // Waits before the scope ends, because the hasher then releases the constants that the queued
    // launches read.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  }
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(MatrixLaunchers, LaunchFailuresComeBackThroughTheLaunchCheck) {
  const Hasher h(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  struct Case {
    const char* what;
    uint64_t rows;
    bool inject;
    cudaError_t code;
  };
  // Zero rows need no injected fault, since the launch itself rejects a grid of 0 blocks. The
  // second case has a valid grid and fails through the hook.
  const Case cases[] = {
      {"a grid of 0 blocks", 0, false, cudaErrorInvalidConfiguration},
      {"a refused launch", kHeight, true, cudaErrorLaunchOutOfResources},
  };
  for (const Launcher& l : launchers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << l.name << ": " << c.what);
      if (c.inject) hooks::fail_next(Op::Launch, c.code);
      CaptureStderr();
      EXPECT_EQ(l.call(h, kDigest, c.rows, ctx), c.code);
      const std::string printed = GetCapturedStderr();
      EXPECT_EQ(printed.rfind("CUDA Runtime Error by: cudaPeekAtLastError() at: ", 0), 0u) << printed;
      EXPECT_NE(printed.find(std::string("\n") + cudaGetErrorString(c.code) + "\n\n"), std::string::npos) << printed;
      // The peek leaves the failure recorded for the caller.
      EXPECT_EQ(cudaGetLastError(), c.code);
    }
  }
}

// A thread index from 2^31 on is above every layer size; read as a signed
// value it would be a negative node below the bound. Run as one GPU thread of
// block 2^26 on this host thread, over a layer of N = 2^31 nodes.
TEST_F(CleanRuntime, CompressThreadsFrom2To31AreBeyondEveryLayer) {
  const matrix::Matrix<M31> record{nullptr, 0, uint64_t(1) << 31};
  // The fill value of next is below 2^31 - 1, hence a canonical element, and it marks the output
  // so that a write would show.
  std::vector<M31> prev(16, M31::from_u32(1)), next(4, M31::from_u32(0x7eadbeef));
  const uint3 saved_block = blockIdx, saved_thread = threadIdx;
  const dim3 saved_dim = blockDim;
  // The thread index becomes 2^26 * 32 + 0 = 2^31, equal to N and so the first one past the layer.
  // As a signed 32-bit number it would be -2^31 and pass a less-than test.
  blockDim = dim3(32);
  blockIdx = uint3{1u << 26, 0, 0};
  threadIdx = uint3{0, 0, 0};
  poseidon2::compress_and_inject_kernel<M31, 8>(&record, 1, prev.data(), next.data(), 4, 4,
                                                reference::builtin_record(8));
  // Put back before the check, so that later kernels on this host thread do not see the forged
  // position.
  blockIdx = saved_block;
  threadIdx = saved_thread;
  blockDim = saved_dim;
  EXPECT_EQ(next, std::vector<M31>(4, M31::from_u32(0x7eadbeef)));
}
