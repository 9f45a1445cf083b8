// The host flow of batch hashing, seen through the runtime's trace and
// failure hooks: the calls in order, each failing step, the refusals, the
// launch geometry and the pointer queries that choose the copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using m31::M31;

namespace {

class HashManyFlow : public CleanRuntime {
 protected:
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  poseidon2::Poseidon2<M31> hasher{16, 16, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx};
  static constexpr uint32_t n = 40;
  std::vector<M31> input = reference::counting(n * 16);
  std::vector<M31> output = std::vector<M31>(n);
  M31* d_input = nullptr;
  M31* d_output = nullptr;

  void SetUp() override {
    CleanRuntime::SetUp();
    ASSERT_EQ(cudaMalloc(&d_input, 4 * input.size()), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_output, 4 * n), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_input, input.data(), 4 * input.size(), cudaMemcpyHostToDevice), cudaSuccess);
    rebaseline();
  }
  void TearDown() override {
    cudaFree(d_input);
    cudaFree(d_output);
    CleanRuntime::TearDown();
  }

  hash::SpongeConfig config(bool in_dev, bool out_dev, bool async) {
    hash::SpongeConfig cfg = hash::default_sponge_config(ctx);
    cfg.inputs_on_device = in_dev;
    cfg.outputs_on_device = out_dev;
    cfg.asynchronous = async;
    return cfg;
  }
  cudaError_t run(const hash::SpongeConfig& cfg) {
    return hasher.hash_many(cfg.inputs_on_device ? d_input : input.data(),
                            cfg.outputs_on_device ? d_output : output.data(), n, 16, 1, cfg);
  }
};

const Names kLaunch = {"Launch", "PeekAtLastError", "GetLastError"};

Names concat(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

TEST_F(HashManyFlow, RuntimeCallsInOrderForEachConfiguration) {
  struct Case {
    bool in_dev, out_dev, async;
    Names calls;
  };
  const Names input_in = {"MallocAsync", "MemcpyAsync"};
  const Names output_alloc = {"MallocAsync"};
  const Names output_back = {"MemcpyAsync", "FreeAsync"};
  const Case cases[] = {
      {false, false, false,
       concat({input_in, output_alloc, kLaunch, {"FreeAsync"}, output_back, {"StreamSynchronize", "GetLastError"}})},
      {true, true, true, concat({kLaunch, {"GetLastError"}})},
      {true, false, false, concat({output_alloc, kLaunch, output_back, {"StreamSynchronize", "GetLastError"}})},
      {false, true, false, concat({input_in, kLaunch, {"FreeAsync", "StreamSynchronize", "GetLastError"}})},
      {false, false, true, concat({input_in, output_alloc, kLaunch, {"FreeAsync"}, output_back, {"GetLastError"}})},
  };
  const auto expected = reference::hash_many(input, n, 16, 1, reference::builtin_record(16));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_dev << c.out_dev << c.async);
    std::fill(output.begin(), output.end(), M31::zero());
    hooks::start_trace();
    ASSERT_EQ(run(config(c.in_dev, c.out_dev, c.async)), cudaSuccess);
    const auto trace = hooks::stop_trace();
    EXPECT_EQ(hooks::trace_names(trace), c.calls);
    for (const auto& e : trace) {
      if (e.op == Op::Launch) {
        EXPECT_EQ(e.grid.x, 2u);
        EXPECT_EQ(e.block.x, 32u);
      }
    }
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<M31> got = output;
    if (c.out_dev) {
      ASSERT_EQ(cudaMemcpy(got.data(), d_output, 4 * n, cudaMemcpyDeviceToHost), cudaSuccess);
    }
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(leaked(), 0u);
}

TEST_F(HashManyFlow, EachFailingStepReturnsItsCodeQueuesNothingMoreAndLeaksNothing) {
  // Fail the k-th call of an op in the flow; the flow must stop there.
  struct Case {
    Op op;
    int occurrence;
    const char* call_text;
  };
  const Case cases[] = {
      {Op::MallocAsync, 1, "cudaMallocAsync(&d_alloc_input, number_of_states * input_len * sizeof(PreImage), "
                           "cfg.ctx.stream)"},
      {Op::MemcpyAsync, 1, "cudaMemcpyAsync( d_alloc_input, input, number_of_states * input_len * "
                           "sizeof(PreImage), cudaMemcpyHostToDevice, cfg.ctx.stream)"},
      {Op::MallocAsync, 2, "cudaMallocAsync(&d_output, number_of_states * output_len * sizeof(Image), "
                           "cfg.ctx.stream)"},
      {Op::Launch, 1, "run_hash_many_kernel(d_input, d_output, number_of_states, input_len, output_len, cfg.ctx)"},
      {Op::FreeAsync, 1, "cudaFreeAsync(d_alloc_input, cfg.ctx.stream)"},
      {Op::MemcpyAsync, 2, "cudaMemcpyAsync( output, d_output, number_of_states * output_len * sizeof(Image), "
                           "cudaMemcpyDeviceToHost, cfg.ctx.stream)"},
      {Op::FreeAsync, 2, "cudaFreeAsync(d_output, cfg.ctx.stream)"},
      {Op::StreamSynchronize, 1, "cudaStreamSynchronize(cfg.ctx.stream)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call_text);
    hooks::fail_next(c.op, cudaErrorInvalidValue, c.occurrence - 1);
    hooks::start_trace();
    CaptureStderr();
    const cudaError_t status = run(config(false, false, false));
    const std::string printed = GetCapturedStderr();
    const auto trace = hooks::stop_trace();
    EXPECT_EQ(status, cudaErrorInvalidValue);
    EXPECT_NE(printed.find(std::string("CUDA Runtime Error by: ") + c.call_text + " at: "), std::string::npos)
        << printed;
    // Nothing after the failing call but the sticky test's synchronisation and cleanup releases.
    size_t failed = 0;
    while (failed < trace.size() && trace[failed].result == cudaSuccess) ++failed;
    ASSERT_LT(failed, trace.size());
    for (size_t i = failed + 1; i < trace.size(); ++i) {
      EXPECT_TRUE(trace[i].op == Op::DeviceSynchronize || trace[i].op == Op::FreeAsync ||
                  trace[i].op == Op::PeekAtLastError || trace[i].op == Op::GetLastError)
          << hooks::op_name(trace[i].op);
      EXPECT_NE(trace[i].op, Op::StreamSynchronize);
    }
    (void)cudaGetLastError();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(leaked(), 0u);
  }
}

TEST_F(HashManyFlow, LengthsAboveTheWidthAreRefusedBeforeAnyRuntimeCall) {
  const uint32_t lens[][2] = {{17, 1}, {16, 17}, {0xFFFFFFFFu, 0}};
  for (const auto& len : lens) {
    hooks::start_trace();
    CaptureStderr();
    try {
      hasher.hash_many(input.data(), output.data(), 1, len[0], len[1], config(false, false, false));
      ADD_FAILURE() << "accepted";
    } catch (const KovrelError& e) {
      EXPECT_EQ(e.error_code, InvalidArgument);
      const std::string printed = GetCapturedStderr();
      const std::string message = "input_len " + std::to_string(len[0]) + " and output_len " +
                                  std::to_string(len[1]) + " must not exceed the width 16";
      EXPECT_NE(printed.find(" : by: hash_many at: "), std::string::npos) << printed;
      EXPECT_NE(printed.find(" error: " + message), std::string::npos) << printed;
    }
    EXPECT_TRUE(hooks::stop_trace().empty());
  }
}

TEST_F(HashManyFlow, ZeroStatesComesBackAsTheRuntimesLaunchError) {
  CaptureStderr();
  EXPECT_EQ(hasher.hash_many(input.data(), output.data(), 0, 16, 1, config(false, false, false)),
            cudaErrorInvalidConfiguration);
  EXPECT_NE(GetCapturedStderr().find("CUDA Runtime Error by: cudaPeekAtLastError() at: "), std::string::npos);
  (void)cudaGetLastError();
  cudaDeviceSynchronize();
  EXPECT_EQ(leaked(), 0u);
}

TEST_F(CleanRuntime, BlockCountsAreCeilingOfStatesOver32) {
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {1000, 32}, {1ull << 32, 1u << 27}};
  for (const auto& [items, blocks] : cases)
    EXPECT_EQ(poseidon2::Poseidon2<M31>::poseidon_number_of_blocks(items), blocks) << items;
}

TEST_F(CleanRuntime, PointerQueries) {
  std::vector<uint32_t> heap(4);
  uint32_t* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  EXPECT_TRUE(device_context::is_host_ptr(heap.data(), 0));
  EXPECT_TRUE(device_context::is_host_ptr(heap.data(), 7));
  EXPECT_FALSE(device_context::is_host_ptr(d + 3, 0));
  EXPECT_EQ(device_context::get_cuda_device(heap.data()), -1);
  EXPECT_EQ(device_context::get_cuda_device(d), 0);
  CaptureStderr();
  try {
    device_context::is_host_ptr(d, 1);
    FAIL();
  } catch (const KovrelError& e) {
    EXPECT_EQ(e.error_code, 1);
    const std::string printed = GetCapturedStderr();
    EXPECT_NE(printed.find(" error: Invalid ptr\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.rfind("Invalid argument : by: is_host_ptr at: ", 0), 0u) << printed;
  }
  auto a = device_context::get_default_device_context();
  auto b = device_context::get_default_device_context();
  EXPECT_EQ(&a.stream, &b.stream);
  EXPECT_EQ(a.stream, nullptr);
  EXPECT_EQ(a.device_id, 0u);
  EXPECT_EQ(a.reserved_handle, nullptr);
  cudaFree(d);
}
