// Every runtime call of every library operation fails once, in turn, first
// as a failure the device survives and then as the device being lost at that
// call. The calls come from the trace of a clean run of the operation. Each
// time the operation must report the failure as specified and not crash,
// must leave nothing allocated that it could release, and once the fault is
// cleared the same operation must work again with the clean run's results.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "m31_poseidon2/m31_poseidon2.h"
#include "matrix/matrix.h"
#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using m31::M31;
using Hasher = poseidon2::Poseidon2<M31>;

namespace {

constexpr cudaError_t kSurvivable = cudaErrorMemoryAllocation;
constexpr cudaError_t kDeviceLost = cudaErrorIllegalAddress;
constexpr uint32_t kWidth = 16;
constexpr uint32_t kStates = 40;  // a partial block
constexpr uint32_t kRows = 40;    // matrix rows, and the size of the injected layer

// How an operation reports a failure it cannot hide.
enum class Reports {
  Code,    // returns the failing code
  Raises,  // raises KovrelError carrying the failing code
  Code999, // returns 999 (the C construction functions, and C hashing when the device is lost)
  Nothing, // returns 0 and raises nothing (destruction)
};

// Everything one operation needs; `run` acts on it, `teardown` releases what the test holds.
struct Env {
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  cudaStream_t own = nullptr;
  std::unique_ptr<Hasher> hasher;
  m31_poseidon2_hasher* handle = nullptr;
  std::vector<M31> input = reference::counting(kStates * kWidth, 11);
  std::vector<M31> output;
  M31* d_input = nullptr;
  M31* d_output = nullptr;
  matrix::Matrix<M31>* d_matrices = nullptr;
  M31* d_values = nullptr;
};

struct Operation {
  std::string name;
  std::function<void(Env&)> setup;    // not traced, not failed
  std::function<int32_t(Env&)> run;   // the operation under test
  std::function<std::vector<uint32_t>(Env&)> results;  // what a successful run produced
  Reports survivable, lost;
};

void* device_alloc(size_t bytes) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
  return p;
}

std::vector<uint32_t> copy_back(const M31* p, size_t count, bool on_device) {
  std::vector<uint32_t> v(count);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  if (on_device) {
    EXPECT_EQ(cudaMemcpy(v.data(), p, 4 * count, cudaMemcpyDeviceToHost), cudaSuccess);
  } else {
    for (size_t i = 0; i < count; ++i) v[i] = p[i].value();
  }
  return v;
}

std::vector<uint32_t> words(const std::vector<M31>& v) {
  std::vector<uint32_t> w;
  for (M31 x : v) w.push_back(x.value());
  return w;
}

void teardown(Env& env) {
  env.hasher.reset();
  if (env.handle) m31_poseidon2_delete_cuda(env.handle);
  env.handle = nullptr;
  cudaDeviceSynchronize();
  cudaFree(env.d_input);
  cudaFree(env.d_output);
  cudaFree(env.d_matrices);
  cudaFree(env.d_values);
  if (env.own) cudaStreamDestroy(env.own);
  env.own = nullptr;
  env.d_input = env.d_output = env.d_values = nullptr;
  env.d_matrices = nullptr;
}

void make_hasher(Env& env, uint32_t rate = kWidth) {
  env.hasher = std::make_unique<Hasher>(kWidth, rate, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, env.ctx);
}

std::vector<uint32_t> hash_with_hasher(Env& env) {
  std::vector<M31> out(kStates * 2);
  EXPECT_EQ(env.hasher->hash_many(env.input.data(), out.data(), kStates, kWidth, 2,
                                  hash::default_sponge_config(env.ctx)),
            cudaSuccess);
  return words(out);
}

// The C context refers to the Env's stream-handle variable (null: the default stream).
m31_device_context c_context(Env& env) { return m31_device_context{reinterpret_cast<void**>(&env.own), 0, nullptr}; }

std::vector<uint32_t> hash_with_handle(Env& env) {
  m31_sponge_config cfg{c_context(env), 0, 0, 0, {0}};
  std::vector<uint32_t> out(kStates * 2);
  EXPECT_EQ(m31_poseidon2_hash_many_cuda(env.handle, reinterpret_cast<const uint32_t*>(env.input.data()),
                                         out.data(), kStates, kWidth, 2, &cfg),
            cudaSuccess);
  return out;
}

std::vector<Operation> operations() {
  const auto host = reference::builtin_record(kWidth);
  std::vector<Operation> ops;

  ops.push_back({"construct by width", [](Env&) {},
                 [](Env& env) { make_hasher(env); return int32_t(cudaSuccess); }, hash_with_hasher, Reports::Raises,
                 Reports::Raises});
  ops.push_back({"construct from explicit constants", [](Env&) {},
                 [host](Env& env) {
                   env.hasher = std::make_unique<Hasher>(kWidth, kWidth, host.alpha, host.internal_rounds,
                                                         host.external_rounds, host.round_constants,
                                                         host.internal_matrix_diag, poseidon2::STANDARD_M4,
                                                         poseidon2::STANDARD_DIFFUSION, env.ctx);
                   return int32_t(cudaSuccess);
                 },
                 hash_with_hasher, Reports::Raises, Reports::Raises});
  ops.push_back({"destroy (release the constants)", [](Env& env) { make_hasher(env); },
                 [](Env& env) { env.hasher.reset(); return int32_t(cudaSuccess); },
                 [](Env&) { return std::vector<uint32_t>{}; }, Reports::Nothing, Reports::Nothing});

  // hash_many in every configuration, on a stream of its own.
  for (int flags = 0; flags < 8; ++flags) {
    const bool in_dev = flags & 1, out_dev = flags & 2, async = flags & 4;
    const std::string name = std::string("hash_many, input on ") + (in_dev ? "device" : "host") + ", output on " +
                             (out_dev ? "device" : "host") + (async ? ", asynchronous" : ", synchronous");
    ops.push_back({name,
                   [=](Env& env) {
                     make_hasher(env);
                     ASSERT_EQ(cudaStreamCreate(&env.own), cudaSuccess);
                     env.output.assign(kStates * 2, M31::zero());
                     if (in_dev) {
                       env.d_input = static_cast<M31*>(device_alloc(4 * env.input.size()));
                       ASSERT_EQ(cudaMemcpy(env.d_input, env.input.data(), 4 * env.input.size(),
                                            cudaMemcpyHostToDevice),
                                 cudaSuccess);
                     }
                     if (out_dev) env.d_output = static_cast<M31*>(device_alloc(4 * env.output.size()));
                   },
                   [=](Env& env) {
                     hash::SpongeConfig cfg{device_context::DeviceContext{env.own, 0, nullptr}, in_dev, out_dev, async};
                     return int32_t(env.hasher->hash_many(in_dev ? env.d_input : env.input.data(),
                                                          out_dev ? env.d_output : env.output.data(), kStates,
                                                          kWidth, 2, cfg));
                   },
                   [=](Env& env) {
                     return copy_back(out_dev ? env.d_output : env.output.data(), env.output.size(), out_dev);
                   },
                   Reports::Code, Reports::Raises});
  }

  // The matrix launchers: leaves of a 40-row matrix, and one layer with it injected.
  auto matrix_setup = [](Env& env) {
    make_hasher(env, 8);
    env.d_values = static_cast<M31*>(device_alloc(4 * kRows * 12));
    env.d_matrices = static_cast<matrix::Matrix<M31>*>(device_alloc(sizeof(matrix::Matrix<M31>)));
    const matrix::Matrix<M31> record{env.d_values, 12, kRows};
    ASSERT_EQ(cudaMemcpy(env.d_values, reference::counting(kRows * 12, 5).data(), 4 * kRows * 12,
                         cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(env.d_matrices, &record, sizeof(record), cudaMemcpyHostToDevice), cudaSuccess);
    // 64 nodes of 4 elements: the previous layer (2 x 64) then the next one.
    env.d_output = static_cast<M31*>(device_alloc(4 * 3 * 64 * 4));
    ASSERT_EQ(cudaMemcpy(env.d_output, reference::counting(3 * 64 * 4, 3).data(), 4 * 3 * 64 * 4,
                         cudaMemcpyHostToDevice),
              cudaSuccess);
  };
  auto layer = [](Env& env) { return copy_back(env.d_output, 3 * 64 * 4, true); };
  ops.push_back({"hash_2d", matrix_setup,
                 [](Env& env) { return int32_t(env.hasher->hash_2d(env.d_matrices, env.d_output, 1, 4, kRows, env.ctx)); },
                 layer, Reports::Code, Reports::Raises});
  ops.push_back({"compress_and_inject", matrix_setup,
                 [](Env& env) {
                   return int32_t(env.hasher->compress_and_inject(env.d_matrices, 1, 64, env.d_output,
                                                                  env.d_output + 2 * 64 * 4, 4, env.ctx));
                 },
                 layer, Reports::Code, Reports::Raises});

  // The C interface.
  ops.push_back({"m31_poseidon2_load_cuda", [](Env&) {},
                 [](Env& env) {
                   const m31_device_context ctx = c_context(env);
                   return m31_poseidon2_load_cuda(&env.handle, kWidth, kWidth, 0, 0, &ctx);
                 },
                 hash_with_handle, Reports::Code999, Reports::Code999});
  ops.push_back({"m31_poseidon2_create_cuda", [](Env&) {},
                 [host](Env& env) {
                   const m31_device_context ctx = c_context(env);
                   return m31_poseidon2_create_cuda(
                       &env.handle, kWidth, kWidth, uint32_t(host.alpha), uint32_t(host.internal_rounds),
                       uint32_t(host.external_rounds), reinterpret_cast<const uint32_t*>(host.round_constants),
                       reinterpret_cast<const uint32_t*>(host.internal_matrix_diag), 0, 0, &ctx);
                 },
                 hash_with_handle, Reports::Code999, Reports::Code999});
  for (bool own_stream : {false, true}) {
    ops.push_back({own_stream ? "m31_poseidon2_hash_many_cuda, own stream, asynchronous"
                              : "m31_poseidon2_hash_many_cuda, default stream",
                   [own_stream](Env& env) {
                     const m31_device_context ctx = c_context(env);
                     ASSERT_EQ(m31_poseidon2_load_cuda(&env.handle, kWidth, kWidth, 0, 0, &ctx), 0);
                     if (own_stream) {
                       ASSERT_EQ(cudaStreamCreate(&env.own), cudaSuccess);
                     }
                     env.output.assign(kStates * 2, M31::zero());
                   },
                   [own_stream](Env& env) {
                     const m31_sponge_config cfg{c_context(env), 0, 0, uint8_t(own_stream), {0}};
                     return m31_poseidon2_hash_many_cuda(env.handle, reinterpret_cast<const uint32_t*>(env.input.data()),
                                                         reinterpret_cast<uint32_t*>(env.output.data()), kStates,
                                                         kWidth, 2, &cfg);
                   },
                   [](Env& env) { return copy_back(env.output.data(), env.output.size(), false); }, Reports::Code,
                   Reports::Code999});
  }
  ops.push_back({"m31_poseidon2_delete_cuda",
                 [](Env& env) {
                   const m31_device_context ctx = c_context(env);
                   ASSERT_EQ(m31_poseidon2_load_cuda(&env.handle, kWidth, kWidth, 0, 0, &ctx), 0);
                 },
                 [](Env& env) {
                   const int32_t r = m31_poseidon2_delete_cuda(env.handle);
                   env.handle = nullptr;
                   return r;
                 },
                 [](Env&) { return std::vector<uint32_t>{}; }, Reports::Nothing, Reports::Nothing});
  return ops;
}

struct Outcome {
  int32_t code = cudaSuccess;
  bool raised = false;
};

Outcome attempt(const Operation& op, Env& env) {
  Outcome o;
  try {
    o.code = op.run(env);
  } catch (const KovrelError& e) {
    o.raised = true;
    o.code = e.error_code;
  }
  return o;
}

void expect_reported(Reports how, cudaError_t code, const Outcome& o) {
  switch (how) {
    case Reports::Code: EXPECT_FALSE(o.raised); EXPECT_EQ(o.code, code); break;
    case Reports::Raises: EXPECT_TRUE(o.raised); EXPECT_EQ(o.code, code); break;
    case Reports::Code999: EXPECT_FALSE(o.raised); EXPECT_EQ(o.code, cudaErrorUnknown); break;
    case Reports::Nothing: EXPECT_FALSE(o.raised); EXPECT_EQ(o.code, cudaSuccess); break;
  }
}

bool allocates(Op op) { return op == Op::Malloc || op == Op::MallocAsync; }
bool frees(Op op) { return op == Op::Free || op == Op::FreeAsync; }

class FaultSurvival : public CleanRuntime {};

}  // namespace

TEST_F(FaultSurvival, EveryCallOfEveryOperationFailingOnceIsSurvived) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    // A clean run gives the calls to fail and the results to get back afterwards.
    Env clean;
    op.setup(clean);
    hooks::start_trace();
    const Outcome ok = attempt(op, clean);
    const auto trace = hooks::stop_trace();
    ASSERT_FALSE(ok.raised);
    ASSERT_EQ(ok.code, cudaSuccess);
    const std::vector<uint32_t> results = op.results(clean);
    teardown(clean);
    ASSERT_EQ(leaked(), 0u);
    ASSERT_FALSE(trace.empty());

    for (size_t k = 0; k < trace.size(); ++k) {
      unsigned earlier = 0;  // calls of the same op before call k
      for (size_t j = 0; j < k; ++j) earlier += trace[j].op == trace[k].op;
      for (bool lost : {false, true}) {
        SCOPED_TRACE(testing::Message() << "call " << k << " (" << hooks::op_name(trace[k].op) << " #" << earlier + 1
                                        << ") " << (lost ? "loses the device" : "fails"));
        Env env;
        op.setup(env);
        const cudaError_t code = lost ? kDeviceLost : kSurvivable;
        if (lost) {
          hooks::set_sticky_at(trace[k].op, code, earlier);
        } else {
          hooks::fail_next(trace[k].op, code, earlier);
        }
        CaptureStderr();
        const Outcome o = attempt(op, env);
        const std::string printed = GetCapturedStderr();
        expect_reported(lost ? op.lost : op.survivable, code, o);
        EXPECT_NE(printed.find(cudaGetErrorString(code)), std::string::npos) << "unreported: " << printed;

        // Clearing the fault: the caller takes the pending error; a lost
        // device has to be reset.
        if (lost) {
          hooks::reset();
        } else {
          (void)cudaGetLastError();
        }
        CaptureStderr();
        teardown(env);
        EXPECT_EQ(GetCapturedStderr(), "") << "the fault outlived its clearing";
        if (lost) {
          // Only blocks that were live on the device when it was lost may stay.
          size_t bound = 0;
          for (size_t j = 0; j < trace.size(); ++j) bound += j < k ? allocates(trace[j].op) : frees(trace[j].op);
          EXPECT_LE(leaked(), bound);
        } else {
          EXPECT_EQ(leaked(), 0u);
        }
        rebaseline();  // one case's leak must not fail the next

        // The same operation works again.
        Env next;
        op.setup(next);
        const Outcome again = attempt(op, next);
        EXPECT_FALSE(again.raised);
        EXPECT_EQ(again.code, cudaSuccess);
        EXPECT_EQ(op.results(next), results);
        teardown(next);
        EXPECT_EQ(leaked(), 0u);
        hooks::reset();
        rebaseline();
      }
    }
  }
}

// The hash_many results of the clean runs above are the digests of the input.
TEST_F(FaultSurvival, TheCleanRunsHashCorrectly) {
  Env env;
  make_hasher(env);
  EXPECT_EQ(hash_with_hasher(env),
            words(reference::hash_many(env.input, kStates, kWidth, 2, reference::builtin_record(kWidth))));
  teardown(env);
}

// A failed batch leaves its error pending, as every checked call does. The
// hasher deleted next must still release its constants: once it is gone,
// nothing else can.
TEST_F(FaultSurvival, DeletingAfterAFailedBatchStillReleasesTheConstants) {
  Env env;
  const m31_device_context ctx = c_context(env);
  ASSERT_EQ(m31_poseidon2_load_cuda(&env.handle, kWidth, kWidth, 0, 0, &ctx), 0);
  const m31_sponge_config cfg{ctx, 0, 0, 0, {0}};
  std::vector<uint32_t> out(kStates);
  hooks::fail_next(Op::MallocAsync, cudaErrorMemoryAllocation);
  CaptureStderr();
  EXPECT_EQ(m31_poseidon2_hash_many_cuda(env.handle, reinterpret_cast<const uint32_t*>(env.input.data()),
                                         out.data(), kStates, kWidth, 1, &cfg),
            cudaErrorMemoryAllocation);
  EXPECT_EQ(m31_poseidon2_delete_cuda(env.handle), 0);
  env.handle = nullptr;
  GetCapturedStderr();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(leaked(), 0u);
}
