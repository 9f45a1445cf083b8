// The C interface in process: parameters reach the hasher in their order,
// the records are read as laid out, and every failure comes back as a code.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "m31_poseidon2/m31_poseidon2.h"
#include "poseidon2/m31_parameters.h"
#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"
#include "support/staged_host_buffers.h"

using m31::M31;
namespace t16 = poseidon2_constants_m31::t16;

namespace {

constexpr uint32_t kStates = 40;

const uint32_t* words(const M31* p) { return reinterpret_cast<const uint32_t*>(p); }

class CInterface : public CleanRuntime {
 protected:
  void* stream = nullptr;  // the caller's stream-handle variable: the default stream
  m31_device_context ctx{&stream, 0, nullptr};
  m31_sponge_config cfg{{&stream, 0, nullptr}, 0, 0, 0, {0}};
  std::vector<M31> input = reference::counting(kStates * 16);

  m31_poseidon2_hasher* load(int32_t mds = M31_STANDARD_M4, int32_t diffusion = M31_STANDARD_DIFFUSION) {
    m31_poseidon2_hasher* h = nullptr;
    EXPECT_EQ(m31_poseidon2_load_cuda(&h, 16, 16, mds, diffusion, &ctx), M31_POSEIDON2_SUCCESS);
    return h;
  }
  std::vector<uint32_t> hash(const m31_poseidon2_hasher* h, uint32_t output_len = 2) {
    std::vector<uint32_t> out(kStates * output_len);
    EXPECT_EQ(m31_poseidon2_hash_many_cuda(h, words(input.data()), out.data(), kStates, 16, output_len, &cfg),
              M31_POSEIDON2_SUCCESS);
    return out;
  }
};

std::vector<uint32_t> expected(poseidon2::MdsType mds, poseidon2::DiffusionStrategy diffusion) {
  const auto digests = reference::hash_many(reference::counting(kStates * 16), kStates, 16, 2,
                                            reference::builtin_record(16, mds, diffusion));
  std::vector<uint32_t> v;
  for (M31 d : digests) v.push_back(d.value());
  return v;
}

}  // namespace

// The built-in width-16 tables handed to create give what load gives, for
// each choice of linear layers, and deleting releases everything.
TEST_F(CInterface, CreateWithTheBuiltinTablesEqualsLoad) {
  const std::pair<int32_t, int32_t> layers[] = {{M31_STANDARD_M4, M31_STANDARD_DIFFUSION},
                                                {M31_CIRCULANT_M4, M31_STANDARD_DIFFUSION},
                                                {M31_STANDARD_M4, M31_ALTERNATE_DIFFUSION}};
  for (const auto& [mds, diffusion] : layers) {
    SCOPED_TRACE(testing::Message() << "mds " << mds << " diffusion " << diffusion);
    m31_poseidon2_hasher* created = nullptr;
    ASSERT_EQ(m31_poseidon2_create_cuda(&created, 16, 16, uint32_t(t16::alpha), uint32_t(t16::internal_rounds),
                                        poseidon2::EXTERNAL_ROUNDS_DEFAULT, words(t16::round_constants),
                                        words(t16::mat_diag_m_1), mds, diffusion, &ctx),
              M31_POSEIDON2_SUCCESS);
    m31_poseidon2_hasher* loaded = load(mds, diffusion);
    ASSERT_NE(loaded, nullptr);
    const auto want = expected(poseidon2::MdsType(mds), poseidon2::DiffusionStrategy(diffusion));
    EXPECT_EQ(hash(created), want);
    EXPECT_EQ(hash(loaded), want);
    EXPECT_EQ(m31_poseidon2_delete_cuda(created), M31_POSEIDON2_SUCCESS);
    EXPECT_EQ(m31_poseidon2_delete_cuda(loaded), M31_POSEIDON2_SUCCESS);
  }
  hooks::reset();  // waits for the queued releases
  EXPECT_EQ(leaked(), 0u);
}

// Flags at bytes 24-26 and the stream behind the context's reference: each
// flag moves its own buffer (a host pointer taken for a device one is refused
// by the copy), only a synchronous call waits, and all work is queued on the
// caller's stream.
TEST_F(CInterface, TheConfigRecordIsReadAsLaidOut) {
  m31_poseidon2_hasher* h = load();
  ASSERT_NE(h, nullptr);
  cudaStream_t own = nullptr;
  ASSERT_EQ(cudaStreamCreate(&own), cudaSuccess);
  stream = own;
  uint32_t* d_input = nullptr;
  uint32_t* d_output = nullptr;
  ASSERT_EQ(cudaMalloc(&d_input, 4 * input.size()), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_output, 4 * kStates * 2), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_input, input.data(), 4 * input.size(), cudaMemcpyHostToDevice), cudaSuccess);
  const auto want = expected(poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION);

  const uint8_t flags[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  for (const auto& f : flags) {
    SCOPED_TRACE(testing::Message() << "flags " << int(f[0]) << int(f[1]) << int(f[2]));
    cfg.inputs_on_device = f[0];
    cfg.outputs_on_device = f[1];
    cfg.asynchronous = f[2];
    std::vector<uint32_t> out(kStates * 2);
    hooks::start_trace();
    EXPECT_EQ(m31_poseidon2_hash_many_cuda(h, f[0] ? d_input : words(input.data()), f[1] ? d_output : out.data(),
                                           kStates, 16, 2, &cfg),
              M31_POSEIDON2_SUCCESS);
    const auto trace = hooks::stop_trace();
    ASSERT_EQ(cudaStreamSynchronize(own), cudaSuccess);
    if (f[1]) {
      ASSERT_EQ(cudaMemcpy(out.data(), d_output, 4 * out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    EXPECT_EQ(out, want);
    bool waited = false;
    for (const auto& e : trace) {
      if (e.op == Op::StreamSynchronize) waited = true;
      if (e.op == Op::MallocAsync || e.op == Op::MemcpyAsync || e.op == Op::FreeAsync || e.op == Op::Launch ||
          e.op == Op::StreamSynchronize) {
        EXPECT_EQ(e.stream, own) << hooks::op_name(e.op);
      }
    }
    EXPECT_EQ(waited, f[2] == 0);
  }

  stream = nullptr;
  EXPECT_EQ(m31_poseidon2_delete_cuda(h), M31_POSEIDON2_SUCCESS);
  cudaFree(d_input);
  cudaFree(d_output);
  cudaStreamDestroy(own);
}

// A failure while placing the constants, recoverable or not, is 999 with the
// handle slot as it was and nothing left allocated.
TEST_F(CInterface, FailedConstructionsReturn999AndKeepTheSlot) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    uint32_t width, rate;
  };
  const Case cases[] = {
      {"allocation fails", [] { hooks::fail_next(Op::MallocAsync, cudaErrorMemoryAllocation); }, 16, 16},
      {"device lost", [] { hooks::set_sticky(cudaErrorIllegalAddress); }, 16, 16},
      {"rate above width", [] {}, 16, 17},
      {"no built-in set", [] {}, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    m31_poseidon2_hasher* const before = reinterpret_cast<m31_poseidon2_hasher*>(&ctx);
    m31_poseidon2_hasher* h = before;
    CaptureStderr();
    EXPECT_EQ(m31_poseidon2_load_cuda(&h, c.width, c.rate, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx),
              M31_POSEIDON2_ERROR_UNKNOWN);
    EXPECT_NE(GetCapturedStderr(), "") << "a 999 comes with its report";
    EXPECT_EQ(h, before);
    hooks::reset();
    (void)cudaGetLastError();
    EXPECT_EQ(leaked(), 0u);
  }
}

// Batch failures come back as codes and the caller carries on: a recoverable
// one as its own code, an unrecoverable one or a refused batch as 999. A
// failure returned is not left pending, where it would make the caller's next
// load fail.
TEST_F(CInterface, FailedBatchesReturnCodesAndTheHasherStaysUsable) {
  m31_poseidon2_hasher* h = load();
  ASSERT_NE(h, nullptr);
  const StagedHostBuffers staged;  // "copy fails" fails the copy of the input
  struct Case {
    const char* name;
    std::function<void()> arm;
    uint32_t input_len;
    int32_t code;
  };
  const Case cases[] = {
      {"copy fails", [] { hooks::fail_next(Op::MemcpyAsync, cudaErrorInvalidValue); }, 16, cudaErrorInvalidValue},
      {"device lost in the launch",
       [] {
         hooks::fail_next(Op::Launch, cudaErrorLaunchFailure);
         hooks::fail_next(Op::DeviceSynchronize, cudaErrorLaunchFailure);
       },
       16, M31_POSEIDON2_ERROR_UNKNOWN},
      {"record longer than the state", [] {}, 17, M31_POSEIDON2_ERROR_UNKNOWN},
  };
  std::vector<uint32_t> in(kStates * 17), out(kStates);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    CaptureStderr();
    EXPECT_EQ(m31_poseidon2_hash_many_cuda(h, in.data(), out.data(), kStates, c.input_len, 1, &cfg), c.code);
    EXPECT_NE(GetCapturedStderr(), "");
    m31_poseidon2_hasher* next = load();  // no reset first: it would clear a pending failure
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(m31_poseidon2_delete_cuda(next), M31_POSEIDON2_SUCCESS);
    EXPECT_EQ(hash(h), expected(poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION)) << "usable afterwards";
  }
  EXPECT_EQ(m31_poseidon2_delete_cuda(h), M31_POSEIDON2_SUCCESS);
  hooks::reset();
  EXPECT_EQ(leaked(), 0u);
}

// A failed call must not leave its failure pending: a C caller cannot clear
// it, and the next valid call would fail with it (a load returning 999, or a
// batch of a valid hasher returning the stale code with its output unwritten).
// The same holds for the C++ constructors when they throw.
TEST_F(CInterface, AFailedCallLeavesNoFailurePending) {
  m31_poseidon2_hasher* h = load();
  ASSERT_NE(h, nullptr);
  auto c_create = [&](const uint32_t* rc, const uint32_t* diag, uint32_t external) {
    m31_poseidon2_hasher* out = nullptr;
    return m31_poseidon2_create_cuda(&out, 16, 16, 5, 14, external, rc, diag, 0, 0, &ctx);
  };
  auto cpp_load = [&] {
    auto context = device_context::get_default_device_context();
    try {
      poseidon2::Poseidon2<M31> hasher(16, 16, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, context);
    } catch (const KovrelError&) {
      return int32_t(M31_POSEIDON2_ERROR_UNKNOWN);
    }
    return int32_t(M31_POSEIDON2_SUCCESS);
  };
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::function<int32_t()> call;
    int32_t code;
  };
  const Case cases[] = {
      {"create with null tables", [] {}, [&] { return c_create(nullptr, nullptr, 8); }, M31_POSEIDON2_ERROR_UNKNOWN},
      {"create with 2^30 full rounds", [] {},
       [&] { return c_create(words(t16::round_constants), words(t16::mat_diag_m_1), 1u << 30); },
       M31_POSEIDON2_ERROR_UNKNOWN},
      {"create whose stream synchronisation fails",
       [] { hooks::fail_next(Op::StreamSynchronize, cudaErrorLaunchFailure); },
       [&] { return c_create(words(t16::round_constants), words(t16::mat_diag_m_1), 8); },
       M31_POSEIDON2_ERROR_UNKNOWN},
      {"load whose allocation fails", [] { hooks::fail_next(Op::MallocAsync, cudaErrorMemoryAllocation); },
       [&] {
         m31_poseidon2_hasher* out = nullptr;
         return m31_poseidon2_load_cuda(&out, 16, 16, 0, 0, &ctx);
       },
       M31_POSEIDON2_ERROR_UNKNOWN},
      {"C++ constructor whose copy fails", [] { hooks::fail_next(Op::MemcpyAsync, cudaErrorInvalidValue); },
       cpp_load, M31_POSEIDON2_ERROR_UNKNOWN},
      {"delete whose release fails twice",
       [] {
         hooks::fail_next(Op::FreeAsync, cudaErrorInvalidValue);
         hooks::fail_next(Op::FreeAsync, cudaErrorInvalidValue);
       },
       [&] { return m31_poseidon2_delete_cuda(load()); }, M31_POSEIDON2_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    CaptureStderr();
    EXPECT_EQ(c.call(), c.code);
    GetCapturedStderr();
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "a failure is left pending";
    EXPECT_EQ(hash(h), expected(poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION)) << "the next batch";
    m31_poseidon2_hasher* next = load();
    EXPECT_NE(next, nullptr) << "the next load";
    m31_poseidon2_delete_cuda(next);
    hooks::reset();
    (void)cudaGetLastError();
  }
  EXPECT_EQ(m31_poseidon2_delete_cuda(h), M31_POSEIDON2_SUCCESS);
}

// The widths a foreign caller reads are the library's list, in its order.
TEST(CWidths, TheListIsTheLibrarysOwn) {
  const uint32_t* widths = nullptr;
  const uint32_t count = m31_poseidon2_supported_widths(&widths);
  ASSERT_NE(widths, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(widths, widths + count),
            std::vector<uint32_t>(std::begin(reference::kWidths), std::end(reference::kWidths)));
  EXPECT_EQ(m31_poseidon2_supported_widths(nullptr), count);
}
