// One hasher shared by many host threads, each on its own stream: the library
// keeps no mutable state and the pending error belongs to each thread, so
// every digest must equal the single-threaded one and nothing may be left
// allocated. Also run under ThreadSanitizer (label `concurrency`).
#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "m31_poseidon2/m31_poseidon2.h"
#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using m31::M31;

namespace {

constexpr int kThreads = 8;
constexpr int kCalls = 1000;
constexpr uint32_t kStates = 5;  // small batches keep 8000 calls fast, also under TSan
constexpr uint32_t kWidth = 8;

struct Mode {
  const char* name;
  bool inputs_on_device, outputs_on_device, asynchronous;
};

const Mode kModes[] = {
    {"host buffers, synchronous", false, false, false},
    {"host buffers, asynchronous", false, false, true},
    {"device buffers, synchronous", true, true, false},
    {"device buffers, asynchronous", true, true, true},
};

// One thread's share: its stream, its inputs and (for the device modes) its
// device buffers. Call c of a thread hashes the counting input starting at
// a value unique to (thread, call), so a digest landing in the wrong place
// or computed from the wrong input shows.
class Worker {
 public:
  Worker(const poseidon2::Poseidon2<M31>& hasher, const Mode& mode, int id) : hasher_(hasher), mode_(mode), id_(id) {}

  // Returns an empty string on success, else what went wrong first.
  std::string run() {
    cudaStream_t stream = nullptr;
    if (cudaStreamCreate(&stream) != cudaSuccess) return "stream creation failed";
    std::string failure = hash_all(stream);
    if (cudaStreamDestroy(stream) != cudaSuccess && failure.empty()) failure = "stream destruction failed";
    return failure;
  }

 private:
  std::string hash_all(cudaStream_t& stream) {
    const device_context::DeviceContext ctx{stream, 0, nullptr};
    hash::SpongeConfig cfg = hash::default_sponge_config(ctx);
    cfg.inputs_on_device = mode_.inputs_on_device;
    cfg.outputs_on_device = mode_.outputs_on_device;
    cfg.asynchronous = mode_.asynchronous;
    const auto record = reference::builtin_record(kWidth);

    M31* d_input = nullptr;
    M31* d_output = nullptr;
    if (mode_.inputs_on_device && cudaMalloc(&d_input, 4 * kStates * kWidth) != cudaSuccess) return "cudaMalloc";
    if (mode_.outputs_on_device && cudaMalloc(&d_output, 4 * kStates * 2) != cudaSuccess) return "cudaMalloc";
    std::string failure;
    for (int c = 0; c < kCalls && failure.empty(); ++c) {
      const uint32_t start = uint32_t(id_) * 1000003u + uint32_t(c) * 97u;
      const std::vector<M31> input = reference::counting(kStates * kWidth, start);
      std::vector<M31> output(kStates * 2);
      if (d_input && cudaMemcpyAsync(d_input, input.data(), 4 * input.size(), cudaMemcpyHostToDevice, stream))
        failure = "input copy";
      const cudaError_t status = failure.empty()
                                     ? hasher_.hash_many(d_input ? d_input : input.data(),
                                                         d_output ? d_output : output.data(), kStates, kWidth, 2, cfg)
                                     : cudaSuccess;
      if (status != cudaSuccess) failure = std::string("hash_many: ") + cudaGetErrorName(status);
      if (d_output && cudaMemcpyAsync(output.data(), d_output, 4 * output.size(), cudaMemcpyDeviceToHost, stream))
        failure = "output copy";
      // The asynchronous calls are complete only once their stream is.
      if (cudaStreamSynchronize(stream) != cudaSuccess) failure = "stream synchronisation";
      if (failure.empty() && output != reference::hash_many(input, kStates, kWidth, 2, record))
        failure = "wrong digests at call " + std::to_string(c);
    }
    cudaFree(d_input);
    cudaFree(d_output);
    return failure;
  }

  const poseidon2::Poseidon2<M31>& hasher_;
  const Mode& mode_;
  const int id_;
};

class Concurrency : public CleanRuntime, public testing::WithParamInterface<Mode> {};

}  // namespace

TEST_P(Concurrency, ThreadsSharingOneHasherGetTheSingleThreadedDigests) {
  const Mode& mode = GetParam();
  auto ctx = device_context::get_default_device_context();
  {
    const poseidon2::Poseidon2<M31> hasher(kWidth, kWidth, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION,
                                           ctx);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { failures[t] = Worker(hasher, mode, t).run(); });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(leaked(), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(EachMode, Concurrency, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// Hashers built and deleted concurrently through the C interface: each
// thread places its constants on its own stream while the others' are
// released on the default stream and batches run everywhere.
class Lifecycles : public CleanRuntime {};

TEST_F(Lifecycles, ThreadsBuildingHashingAndDeletingTheirOwnHashers) {
  constexpr int kCycles = 200;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      void* stream = nullptr;
      if (cudaStreamCreate(reinterpret_cast<cudaStream_t*>(&stream)) != cudaSuccess) {
        failures[t] = "stream creation failed";
        return;
      }
      const m31_device_context ctx{&stream, 0, nullptr};
      const m31_sponge_config cfg{{&stream, 0, nullptr}, 0, 0, 0, {0}};
      for (int c = 0; c < kCycles && failures[t].empty(); ++c) {
        const uint32_t width = reference::kWidths[(t + c) % std::size(reference::kWidths)];
        const auto input = reference::counting(kStates * width, uint32_t(t * 7919 + c));
        std::vector<uint32_t> in, out(kStates), want;
        for (M31 x : input) in.push_back(x.value());
        for (M31 x : reference::hash_many(input, kStates, width, 1, reference::builtin_record(width)))
          want.push_back(x.value());
        m31_poseidon2_hasher* h = nullptr;
        if (m31_poseidon2_load_cuda(&h, width, width, 0, 0, &ctx) != 0) {
          failures[t] = "load failed at cycle " + std::to_string(c);
        } else {
          if (m31_poseidon2_hash_many_cuda(h, in.data(), out.data(), kStates, width, 1, &cfg) != 0 || out != want)
            failures[t] = "wrong batch at cycle " + std::to_string(c);
          m31_poseidon2_delete_cuda(h);
        }
      }
      if (cudaStreamDestroy(static_cast<cudaStream_t>(stream)) != cudaSuccess) failures[t] = "stream destruction";
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(leaked(), 0u);
}
