// The host flow of batch hashing, seen through the runtime's trace and
// failure hooks: the calls in order, each failing step, the refusals, the
// launch geometry and the pointer queries that choose the copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using m31::M31;

namespace {

// A width-16 hasher and a batch of N counting records of 16 elements in
// and OUT out, on the host and (for the device placements) on the device.
template <uint32_t N, uint32_t OUT>
class Flow : public CleanRuntime {
 protected:
  // Gives the non-template fixtures derived from this class the batch size under a name, since N
  // is not visible in them.
  static constexpr uint32_t n = N;
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  poseidon2::Poseidon2<M31> hasher{16, 16, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx};
  std::vector<M31> input = reference::counting(uint64_t(N) * 16);
  std::vector<M31> output = std::vector<M31>(uint64_t(N) * OUT);
  M31* d_input = nullptr;
  M31* d_output = nullptr;

  // ASSERT_EQ returns from this function on failure, so a later step may not have run. GoogleTest
  // still calls TearDown then, which is why both pointers start as null.
  void SetUp() override {
    CleanRuntime::SetUp();
    ASSERT_EQ(cudaMalloc(&d_input, 4 * input.size()), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_output, 4 * output.size()), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_input, input.data(), 4 * input.size(), cudaMemcpyHostToDevice), cudaSuccess);
    // The two device buffers stay allocated for the whole test, yet the tests expect leaked() to
    // be 0, so the baseline has to be taken after allocating them.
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
  // Chooses the pointers from the same flags that hash_many reads, so a configuration cannot claim
  // one placement and pass the other.
  cudaError_t run(const hash::SpongeConfig& cfg) {
    return hasher.hash_many(cfg.inputs_on_device ? d_input : input.data(),
                            cfg.outputs_on_device ? d_output : output.data(), N, 16, OUT, cfg);
  }
};

// 40 states fit in a single block of 128, so an unchunked call makes one launch with a grid of 1.
class HashManyFlow : public Flow<40, 1> {};

const Names kLaunch = {"Launch", "PeekAtLastError", "GetLastError"};

Names concat(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

// Compares the whole trace by name, so an added, dropped or reordered runtime call fails the test.
// Host input adds an allocation and a copy before the launch and a release after it. Host output
// adds an allocation before the launch, then a copy back and a release. A synchronous call adds
// StreamSynchronize. All host and synchronous gives 11 calls, all device and asynchronous gives 4.
TEST_F(HashManyFlow, RuntimeCallsInOrderForEachConfiguration) {
  struct Case {
    bool in_dev, out_dev, async;
    Names calls;
  };
  // The matching release is not part of this group because it comes after the launch, and before
  // the output is copied back.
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
    // Clears the digests of the previous case, which would otherwise let a call that wrote nothing
    // to the host output pass.
    std::fill(output.begin(), output.end(), M31::zero());
    hooks::start_trace();
    ASSERT_EQ(run(config(c.in_dev, c.out_dev, c.async)), cudaSuccess);
    const auto trace = hooks::stop_trace();
    EXPECT_EQ(hooks::trace_names(trace), c.calls);
    // ceil(40 / 128) is 1 block, and the block keeps its 128 threads even though there are 40
    // states.
    for (const auto& e : trace) {
      if (e.op == Op::Launch) {
        EXPECT_EQ(e.grid.x, 1u);
        EXPECT_EQ(e.block.x, 128u);
      }
    }
    // The asynchronous cases return with work still queued, so both host and device output may be
    // read only after this.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<M31> got = output;
    if (c.out_dev) {
      ASSERT_EQ(cudaMemcpy(got.data(), d_output, 4 * n, cudaMemcpyDeviceToHost), cudaSuccess);
    }
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(leaked(), 0u);
}

// Uses host input, host output and a synchronous call because that path contains every step
// listed: two allocations, two copies, one launch, two releases and one synchronisation. The cases
// follow the order of the flow.
TEST_F(HashManyFlow, EachFailingStepReturnsItsCodeQueuesNothingMoreAndLeaksNothing) {
  // Fail the k-th call of an op in the flow; the flow must stop there.
  struct Case {
    Op op;
    // Counts from 1 among the calls of the same op: MemcpyAsync 1 is the copy in, MemcpyAsync 2
    // the copy back.
    int occurrence;
    // Searched for character by character in the printed report, including the blank after the
    // opening parenthesis in the copy cases, so it has to change along with the wording of the
    // call.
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
    // The last argument is how many calls of the op succeed first: occurrence 2 passes 1, so one
    // call goes through and the next one fails.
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
    // Reaching the end of the trace would mean that no call failed, and the checks below would
    // then pass without testing anything.
    ASSERT_LT(failed, trace.size());
    for (size_t i = failed + 1; i < trace.size(); ++i) {
      EXPECT_TRUE(trace[i].op == Op::DeviceSynchronize || trace[i].op == Op::FreeAsync ||
                  trace[i].op == Op::PeekAtLastError || trace[i].op == Op::GetLastError)
          << hooks::op_name(trace[i].op);
      EXPECT_NE(trace[i].op, Op::StreamSynchronize);
    }
    (void)cudaGetLastError();
    // Releases are queued on a stream, so the queue is drained before leaked() is read.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(leaked(), 0u);
  }
}

// A refusal is thrown as a KovrelError, unlike runtime failures, which come back as a return
// value. The lengths cover an input one above the width, an output one above it, and the largest
// uint32_t, where adding 1 in 32 bits would wrap to 0.
TEST_F(HashManyFlow, LengthsAboveTheWidthAreRefusedBeforeAnyRuntimeCall) {
  const uint32_t lens[][2] = {{17, 1}, {16, 17}, {0xFFFFFFFFu, 0}};
  for (const auto& len : lens) {
    hooks::start_trace();
    CaptureStderr();
    try {
      // The input holds 640 elements, far fewer than the largest length claims, so the refusal has
      // to come before any element is read.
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
    // An empty trace shows that the lengths were checked before anything was allocated or queued.
    EXPECT_TRUE(hooks::stop_trace().empty());
  }
}

// An empty batch has no early return: 0 states give a grid of 0 blocks, which the launch rejects.
// The staging buffers are already allocated by then and still have to be released.
TEST_F(HashManyFlow, ZeroStatesComesBackAsTheRuntimesLaunchError) {
  CaptureStderr();
  EXPECT_EQ(hasher.hash_many(input.data(), output.data(), 0, 16, 1, config(false, false, false)),
            cudaErrorInvalidConfiguration);
  // The report names the peek that follows the launch, so that is the check through which the
  // launch error surfaces.
  EXPECT_NE(GetCapturedStderr().find("CUDA Runtime Error by: cudaPeekAtLastError() at: "), std::string::npos);
  (void)cudaGetLastError();
  cudaDeviceSynchronize();
  EXPECT_EQ(leaked(), 0u);
}

TEST_F(CleanRuntime, BlockCountsAreCeilingOfStatesOver128) {
  // 129 states need a second block for one state, and 1000 / 128 = 7.8 rounds up to 8. 2^32 / 128
  // = 2^25 needs a 64-bit count, as 2^32 cut to 32 bits would be 0.
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {128, 1}, {129, 2}, {1000, 8}, {1ull << 32, 1u << 25}};
  for (const auto& [items, blocks] : cases)
    EXPECT_EQ(poseidon2::Poseidon2<M31>::poseidon_number_of_blocks(items), blocks) << items;
}

TEST_F(CleanRuntime, PointerQueries) {
  std::vector<uint32_t> heap(4);
  uint32_t* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  EXPECT_TRUE(device_context::is_host_ptr(heap.data(), 0));
  // The device index does not matter for a host pointer, so even 7 is accepted.
  EXPECT_TRUE(device_context::is_host_ptr(heap.data(), 7));
  // A pointer into the middle of an allocation must be recognised as well as its base address.
  EXPECT_FALSE(device_context::is_host_ptr(d + 3, 0));
  EXPECT_EQ(device_context::get_cuda_device(heap.data()), -1);
  EXPECT_EQ(device_context::get_cuda_device(d), 0);
  CaptureStderr();
  try {
    // Memory of device 0 asked about as device 1 is an error, not a plain false.
    device_context::is_host_ptr(d, 1);
    FAIL();
  } catch (const KovrelError& e) {
    EXPECT_EQ(e.error_code, 1);
    const std::string printed = GetCapturedStderr();
    EXPECT_NE(printed.find(" error: Invalid ptr\n"), std::string::npos) << printed;
    // rfind with position 0 can match only at the start, so this tests that the report begins with
    // the text.
    EXPECT_EQ(printed.rfind("Invalid argument : by: is_host_ptr at: ", 0), 0u) << printed;
  }
  auto a = device_context::get_default_device_context();
  auto b = device_context::get_default_device_context();
  // a and b are separate objects, so their stream members can share an address only by being
  // references to one common handle.
  EXPECT_EQ(&a.stream, &b.stream);
  EXPECT_EQ(a.stream, nullptr);
  EXPECT_EQ(a.device_id, 0u);
  EXPECT_EQ(a.reserved_handle, nullptr);
  cudaFree(d);
}

// A synchronous call with host data of at least three chunks goes in chunks
// over two streams of its own, copy i + 1 and copy back i - 1 queued around
// kernel i. 16 elements in and out, so that each placement that stages
// anything moves at least 64 bytes per state.
class ChunkedFlow : public Flow<uint32_t(3 * hash::SpongeHasher<M31, M31>::kChunkBytes / 64), 16> {
 protected:
  // Hides the base version to clear the host output first, so that digests left by an earlier case
  // cannot satisfy a later comparison.
  cudaError_t run(bool in_dev, bool out_dev, bool async) {
    std::fill(output.begin(), output.end(), M31::zero());
    return Flow::run(config(in_dev, out_dev, async));
  }
  // The caller must have waited for the batch first, because nothing here synchronises an
  // asynchronous call.
  std::vector<M31> digests(bool out_dev) {
    std::vector<M31> got = output;
    if (out_dev) {
      EXPECT_EQ(cudaMemcpy(got.data(), d_output, 4 * got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return got;
  }
  // GoogleTest builds a new fixture for each test, so a function-local static keeps this large
  // reference batch from being hashed again each time. Being static, it cannot use the input
  // member and generates the same counting sequence anew.
  static const std::vector<M31>& expected() {
    static const std::vector<M31> digests =
        reference::hash_many(reference::counting(uint64_t(n) * 16), n, 16, 16, reference::builtin_record(16));
    return digests;
  }
};

// Builds the expected call names from the number of launches, then walks the trace by index to
// check streams, directions and sizes. The index arithmetic relies on the name comparison having
// passed, which is why that one is an ASSERT.
TEST_F(ChunkedFlow, CopiesOverlapKernelsOnTwoStreamsInOrder) {
  hooks::start_trace();
  ASSERT_EQ(run(false, false, false), cudaSuccess);
  const auto trace = hooks::stop_trace();
  EXPECT_EQ(digests(false), expected());
  EXPECT_EQ(leaked(), 0u);

  size_t chunks = 0;
  for (const auto& e : trace) chunks += e.op == Op::Launch;
  ASSERT_GE(chunks, 3u);
  // The caller's stream first, then the two streams of the call.
  Names want = {"StreamSynchronize", "StreamCreate", "StreamCreate"};
  // With three chunks the trace has 35 calls: 3 to set up, 7 for each chunk, 2 for each of the two
  // copies back inside the loop, and 7 to finish.
  for (size_t i = 0; i < chunks; ++i) {
    want = concat({want, {"MallocAsync", "MemcpyAsync", "MallocAsync"}, kLaunch, {"FreeAsync"}});
    if (i > 0) want = concat({want, {"MemcpyAsync", "FreeAsync"}});  // chunk i - 1 comes back
  }
  // The last chunk has no later kernel to overlap with, so its copy back follows the loop. Both
  // streams are then synchronised before being destroyed.
  want = concat({want, {"MemcpyAsync", "FreeAsync"}, {"StreamSynchronize", "StreamDestroy"},
                 {"StreamSynchronize", "StreamDestroy", "GetLastError"}});
  ASSERT_EQ(hooks::trace_names(trace), want);

  const cudaStream_t caller = trace[0].stream, s[2] = {trace[1].stream, trace[2].stream};
  EXPECT_EQ(caller, ctx.stream);
  EXPECT_NE(s[0], s[1]);
  EXPECT_NE(s[0], caller);
  EXPECT_NE(s[1], caller);
  // Walk the chunks: each one's work on its stream, the previous chunk's copy
  // back on the other after this kernel, every state copied in and back once.
  size_t at = 3, in_bytes = 0, out_bytes = 0;
  std::vector<size_t> chunk_bytes;
  // Here at is the first of a chunk's seven calls. With three chunks it takes the values 3, 10 and
  // 19, the last step being longer because the copy back and release of chunk 0 lie between, and
  // it ends at 28.
  for (size_t i = 0; i < chunks; ++i, at += 7) {
    // The two error queries take no stream, so they are left out of the comparison.
    for (size_t k = at; k < at + 7; ++k)
      if (trace[k].op != Op::PeekAtLastError && trace[k].op != Op::GetLastError) {
        EXPECT_EQ(trace[k].stream, s[i % 2]) << "chunk " << i << " call " << k;
      }
    EXPECT_EQ(trace[at + 1].kind, int(cudaMemcpyHostToDevice));
    in_bytes += trace[at + 1].bytes;
    chunk_bytes.push_back(trace[at + 1].bytes);
    EXPECT_EQ(trace[at + 2].bytes, trace[at + 1].bytes);  // as many digest words as input words
    // The call right after the chunk's seven is the copy back of the previous chunk, on the other
    // stream, and it must have the size that chunk had when copied in.
    if (i > 0) {
      EXPECT_EQ(trace[at + 7].stream, s[(i - 1) % 2]);
      EXPECT_EQ(trace[at + 7].kind, int(cudaMemcpyDeviceToHost));
      EXPECT_EQ(trace[at + 7].bytes, chunk_bytes[i - 1]);
      out_bytes += trace[at + 7].bytes;
      // Steps over the copy back and its release, in addition to the seven of the loop header.
      at += 2;
    }
  }
  // at now points to the copy back of the last chunk, which the loop did not count.
  EXPECT_EQ(trace[at].stream, s[(chunks - 1) % 2]);
  out_bytes += trace[at].bytes;
  EXPECT_EQ(in_bytes, 4 * uint64_t(n) * 16);
  EXPECT_EQ(out_bytes, 4 * uint64_t(n) * 16);
  // Writing the bound as i + 1 < chunks leaves out the last chunk, which takes whatever remains.
  for (size_t i = 0; i + 1 < chunks; ++i) EXPECT_EQ(chunk_bytes[i], chunk_bytes[0]) << "only the last is shorter";
}

TEST_F(ChunkedFlow, EveryPlacementThatStagesGoesInChunksAndAsynchronousCallsDoNot) {
  struct Case {
    bool in_dev, out_dev, async, chunked;
  };
  // Device to device has nothing to stage and host to host is asynchronous in the last row, so
  // these two stay in one piece although the batch is large enough for chunks.
  const Case cases[] = {
      {false, false, false, true}, {true, false, false, true},  {false, true, false, true},
      {true, true, false, false},  {false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_dev << c.out_dev << c.async);
    hooks::start_trace();
    ASSERT_EQ(run(c.in_dev, c.out_dev, c.async), cudaSuccess);
    const auto names = hooks::trace_names(hooks::stop_trace());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(digests(c.out_dev), expected());
    EXPECT_EQ(std::count(names.begin(), names.end(), "StreamCreate"), c.chunked ? 2 : 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "StreamDestroy"), c.chunked ? 2 : 0);
    // Compares two booleans, so a chunked case with too few launches fails, and so does an
    // unchunked case with three or more.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Launch") >= 3, c.chunked);
    EXPECT_EQ(leaked(), 0u);
  }
}

TEST_F(ChunkedFlow, AFailingStepReturnsItsCodeAndLeavesNoBufferOrStream) {
  struct Case {
    Op op;
    unsigned occurrence;
    const char* call_text;
  };
  // The occurrences pick points where work overlaps. StreamCreate 2 fails with one stream already
  // open. MallocAsync 3 is the second chunk's input buffer, as each chunk allocates twice. Copies
  // run in, in, back, so MemcpyAsync 2 is the second chunk's input and 3 the first chunk's
  // digests. StreamSynchronize 1 waits on the caller's stream, 2 on one of the call's own.
  const Case cases[] = {
      {Op::StreamSynchronize, 1, "cudaStreamSynchronize(cfg.ctx.stream)"},
      {Op::StreamCreate, 2, "cudaStreamCreate(&stream)"},
      {Op::MallocAsync, 3, "cudaMallocAsync(&d_alloc_input, chunk_states * input_len * sizeof(PreImage), stream)"},
      {Op::MemcpyAsync, 2, "cudaMemcpyAsync( d_alloc_input, input + first * input_len, chunk_states * input_len * "
                           "sizeof(PreImage), cudaMemcpyHostToDevice, stream)"},
      {Op::Launch, 2, "run_hash_many_kernel(d_input, d_output, chunk_states, input_len, output_len, ctx)"},
      {Op::MemcpyAsync, 3, "cudaMemcpyAsync( output + first * output_len, d_output, chunk_states * output_len * "
                           "sizeof(Image), cudaMemcpyDeviceToHost, stream)"},
      {Op::StreamSynchronize, 2, "cudaStreamSynchronize(stream)"},
      {Op::StreamDestroy, 1, "cudaStreamDestroy(stream)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call_text);
    hooks::fail_next(c.op, cudaErrorInvalidValue, c.occurrence - 1);
    hooks::start_trace();
    CaptureStderr();
    const cudaError_t status = run(false, false, false);
    const std::string printed = GetCapturedStderr();
    const auto trace = hooks::stop_trace();
    EXPECT_EQ(status, cudaErrorInvalidValue);
    EXPECT_NE(printed.find(std::string("CUDA Runtime Error by: ") + c.call_text + " at: "), std::string::npos)
        << printed;
    // Every stream the call created is gone again.
    int streams = 0;
    // Counts successful calls only. When the destroy itself is made to fail, a balance of 0 still
    // needs two destroys that succeed, so the stream has to be destroyed again after the failure.
    for (const auto& e : trace)
      if (e.result == cudaSuccess) streams += (e.op == Op::StreamCreate) - (e.op == Op::StreamDestroy);
    EXPECT_EQ(streams, 0);
    (void)cudaGetLastError();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(leaked(), 0u);
  }
}
