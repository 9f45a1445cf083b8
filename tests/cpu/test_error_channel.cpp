// The error channel of the C interface: a failing call keeps its code and,
// byte for byte, the reports it printed; printing can be turned off without
// losing them; a success, and only a call through the C interface, replaces
// the record.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "../../src/poseidon2/c_boundary.h"
#include "gpu-utils/error.h"
#include "gpu-utils/report.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "support/runtime_fixture.h"
#include "support/staged_host_buffers.h"

namespace {

const std::string kReport = "CUDA Runtime Error by: cudaMallocAsync(&p, n, s) at: ./file:42\nout of memory\n\n";

class ErrorChannel : public CleanRuntime {
 protected:
  void TearDown() override {
    m31_set_error_printing(1);
    CleanRuntime::TearDown();
  }

  void* stream = nullptr;
  m31_device_context ctx{&stream, 0, nullptr};
  m31_sponge_config cfg{{&stream, 0, nullptr}, 0, 0, 0, {0}};
};

// What a call returned and printed, and the record it left.
struct Outcome {
  int32_t code;
  std::string printed;
  std::string message;
};

template <class Call>
Outcome run(Call call) {
  CaptureStderr();
  const int32_t code = call();
  Outcome o{code, GetCapturedStderr(), m31_last_error_message()};
  EXPECT_EQ(m31_last_error_code(), code);
  return o;
}

}  // namespace

// Every way a C function fails, through the boundary every one of them uses.
TEST_F(ErrorChannel, ExactTextOfEveryKindOfFailure) {
  struct Case {
    const char* name;
    int32_t (*body)();
    int32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"argument error",
       [] () -> int32_t { throwKovrelErr(InvalidArgument, "Invalid alpha value", "create_poseidon2_constants", "./c", 7); },
       999, "Invalid argument : by: create_poseidon2_constants at: ./c:7 error: Invalid alpha value\n"},
      {"failed runtime call",
       [] { return int32_t(checked(cudaErrorMemoryAllocation, "cudaMallocAsync(&p, n, s)", CheckSite{"./file", 42})); },
       2, kReport},
      {"two reports of one failure",
       [] {
         (void)check(cudaErrorMemoryAllocation, "cudaMallocAsync(&p, n, s)", "./file", 42);
         return int32_t(check(cudaErrorMemoryAllocation, "cudaMallocAsync(&p, n, s)", "./file", 42));
       },
       2, kReport + kReport},
      {"lost device",
       [] {
         hooks::set_sticky(cudaErrorIllegalAddress);
         return int32_t(checked(cudaErrorMemoryAllocation, "cudaMallocAsync(&p, n, s)", CheckSite{"./file", 42}));
       },
       999,
       kReport +
           "!!!Unrecoverable!!! : out of memory : detected by: cudaMallocAsync(&p, n, s) at: ./file:42\n"
           "The error is reported there and may be caused by prior calls.\n\n"},
      {"host memory exhausted", [] () -> int32_t { throw std::bad_alloc(); }, 999, "f: std::bad_alloc\n"},
      {"anything else thrown", [] () -> int32_t { throw 42; }, 999, "f: unknown exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run([&] { return c_boundary::call("f", c.body); });
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.text);
    EXPECT_EQ(o.printed, c.text);
    hooks::reset();
  }
}

// The exported functions, failing in the library, in the runtime and on a
// lost device: each keeps exactly what it printed; a success clears it.
TEST_F(ErrorChannel, ExportedFunctionsRecordWhatTheyPrint) {
  const StagedHostBuffers staged;  // "failed allocation" fails the input's device buffer
  m31_poseidon2_hasher* h = nullptr;
  ASSERT_EQ(m31_poseidon2_load_cuda(&h, 16, 16, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx), 0);
  const std::vector<uint32_t> in(16, 1);
  std::vector<uint32_t> out(1);
  const auto hash = [&] { return m31_poseidon2_hash_many_cuda(h, in.data(), out.data(), 1, 16, 1, &cfg); };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<int32_t()> call;
    int32_t code;
    const char* fragment;
  };
  const Case cases[] = {
      {"refused width", [] {},
       [&] {
         m31_poseidon2_hasher* none = nullptr;
         return m31_poseidon2_load_cuda(&none, 5, 5, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx);
       },
       999, "error: init_poseidon2_constants: #width must be one of"},
      {"failed allocation", [] { hooks::fail_next(Op::MallocAsync, cudaErrorMemoryAllocation); }, hash, 2,
       "CUDA Runtime Error by: cudaMallocAsync("},
      {"lost device", [] { hooks::set_sticky_at(Op::Launch, cudaErrorIllegalAddress, 0); }, hash, 999,
       "!!!Unrecoverable!!! : an illegal memory access was encountered : detected by: "},
      {"refused commit", [] {},
       [&] {
         m31_merkle_tree* tree = nullptr;
         return m31_merkle_commit(&tree, h, M31_MERKLE_NATIVE, 4, nullptr, 0, &ctx);
       },
       999, "a commitment needs at least one matrix\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const Outcome failed = run(c.call);
    EXPECT_EQ(failed.code, c.code);
    EXPECT_NE(failed.message.find(c.fragment), std::string::npos) << failed.message;
    EXPECT_EQ(failed.printed, failed.message);
    hooks::reset();
    (void)cudaGetLastError();
    const Outcome succeeded = run(hash);
    EXPECT_EQ(succeeded.code, 0);
    EXPECT_EQ(succeeded.message, "");
  }
  EXPECT_EQ(m31_poseidon2_delete_cuda(h), 0);
}

// Off, nothing is printed, by C and C++ callers alike, and the record is
// the same as with printing on.
TEST_F(ErrorChannel, PrintingOffKeepsTheRecord) {
  const auto refused = [&] {
    m31_poseidon2_hasher* none = nullptr;
    return m31_poseidon2_load_cuda(&none, 5, 5, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx);
  };
  const Outcome on = run(refused);
  m31_set_error_printing(0);
  const Outcome off = run(refused);
  EXPECT_EQ(off.code, 999);
  EXPECT_EQ(off.printed, "");
  EXPECT_EQ(off.message, on.message);
  EXPECT_EQ(on.printed, on.message);
  CaptureStderr();
  (void)check(cudaErrorMemoryAllocation, "cudaMallocAsync(&p, n, s)", "./file", 42);
  EXPECT_EQ(GetCapturedStderr(), "");
}

// A failure of the C++ interface is printed (and raised) as before and
// leaves the last C call's record alone.
TEST_F(ErrorChannel, ReportsOutsideACCallLeaveTheRecord) {
  const Outcome failed = run([] {
    return c_boundary::call(
        "f", [] { return int32_t(check(cudaErrorMemoryAllocation, "cudaMallocAsync(&p, n, s)", "./file", 42)); });
  });
  ASSERT_EQ(failed.message, kReport);
  CaptureStderr();
  (void)check(cudaErrorInvalidValue, "cudaFree(p)", "./other", 1);
  EXPECT_THROW(throwKovrelErr(InvalidArgument, "m", "g", "./other", 2), KovrelError);
  EXPECT_EQ(GetCapturedStderr(),
            "CUDA Runtime Error by: cudaFree(p) at: ./other:1\ninvalid argument\n\n"
            "Invalid argument : by: g at: ./other:2 error: m\n");
  EXPECT_EQ(m31_last_error_code(), 2);
  EXPECT_EQ(std::string(m31_last_error_message()), kReport);
}

// A call that succeeds after reporting on the way (delete, whose release
// failed) records 0 and "", though the report was printed.
TEST_F(ErrorChannel, ASuccessRecordsNoMessage) {
  m31_poseidon2_hasher* h = nullptr;
  ASSERT_EQ(m31_poseidon2_load_cuda(&h, 16, 16, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx), 0);
  hooks::fail_next(Op::FreeAsync, cudaErrorInvalidValue);
  const Outcome deleted = run([&] { return m31_poseidon2_delete_cuda(h); });
  EXPECT_EQ(deleted.code, 0);
  EXPECT_NE(deleted.printed.find("CUDA Runtime Error by: cudaFreeAsync("), std::string::npos) << deleted.printed;
  EXPECT_EQ(deleted.message, "");
}
