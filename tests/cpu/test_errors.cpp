// Error codes, the exception and the exact texts of the three report forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gpu-utils/error.h"
#include "support/runtime_fixture.h"


namespace {

// The checks feed fixed call texts, files and line numbers to the reporting functions and compare
// every character of the result. raised() gathers the exception and the printed text of a throwing
// call, while calls that return are captured directly. A sticky error set through the hooks stands
// for a lost device and decides whether a failure is returned or thrown.
const std::string kReport = "CUDA Runtime Error by: cudaMallocAsync(&p, n, s) at: ./file:42\nout of memory\n\n";

// Ends with a single newline, as what() does. The printed form has one more, which the callers
// append.
std::string unrecoverable(const char* code_text) {
  return std::string("!!!Unrecoverable!!! : ") + code_text +
         " : detected by: cudaMallocAsync(&p, n, s) at: ./file:42\n"
         "The error is reported there and may be caused by prior calls.\n";
}

class ErrorReports : public CleanRuntime {};

// The KovrelError `call` raised and what it printed to the error stream. A
// call that raises nothing fails the test.
struct Raised {
  // Stays empty when nothing was raised, so callers must assert it before dereferencing.
  std::optional<KovrelError> error;
  std::string printed;
};

template <class Call>
Raised raised(Call call) {
  Raised r;
  CaptureStderr();
  try {
    call();
  } catch (const KovrelError& e) {
    r.error = e;
  }
  r.printed = GetCapturedStderr();
  // Records a failure without leaving the function, because a fatal assertion cannot be used where
  // a value is returned.
  if (!r.error) ADD_FAILURE() << "no KovrelError was raised";
  return r;
}

}  // namespace

TEST(KovrelErrorString, TextsOfEveryCode) {
  // Besides the four defined codes, the table tries a gap (3), a negative value and the number
  // just past 999999999; these all share one fallback text.
  const std::pair<int, const char*> cases[] = {{0, "Success"},
                                               {1, "Invalid argument"},
                                               {2, "Memory allocation error"},
                                               {999999999, "Undefined error occurred"},
                                               {3, "Unknown error code"},
                                               {-1, "Unknown error code"},
                                               {1000000000, "Unknown error code"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(KovrelGetErrorString(KovrelError_t(code)), text) << code;
}

// Code 1 is cudaErrorInvalidValue and InvalidArgument alike; the exception
// says which table its code comes from, on both ways the library raises it.
TEST(KovrelErrorOrigin, TellsARuntimeCodeFromALibraryCode) {
  struct Case {
    const char* name;
    void (*raise)();
    bool runtime;
  };
  const Case cases[] = {
      {"runtime failure", [] { throwKovrelCudaErr(cudaErrorInvalidValue, "c", "./f", 1, true); }, true},
      {"argument error", [] { throwKovrelErr(InvalidArgument, "m", "f", "./f", 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the expected reports out of the test log; their text is dropped below, as only the
    // exception matters here.
    CaptureStderr();
    try {
      c.raise();
      ADD_FAILURE() << "no exception";
    } catch (const KovrelError& e) {
      EXPECT_EQ(e.error_code, 1);
      EXPECT_EQ(e.is_runtime_error(), c.runtime);
    }
    GetCapturedStderr();
  }
  // Both enumerators have the value 2, so the number cannot tell them apart: the type given to the
  // constructor does.
  EXPECT_TRUE(KovrelError(cudaErrorMemoryAllocation, "").is_runtime_error());
  EXPECT_FALSE(KovrelError(MemoryAllocationError, "").is_runtime_error());
}

TEST_F(ErrorReports, SuccessPrintsNothingAndDoesNotSynchronise) {
  // The trace records runtime calls, so an empty one shows that a success returns without touching
  // the device.
  cpu_runtime::hooks::start_trace();
  CaptureStderr();
  EXPECT_EQ(checkCudaErrorIsSticky(cudaSuccess, "call", "./file", 42, true), cudaSuccess);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(cpu_runtime::hooks::stop_trace().empty());
}

TEST_F(ErrorReports, NonStickyFailurePrintsOneReportAndReturnsTheCode) {
  CaptureStderr();
  // The final true permits throwing, but with no sticky error set the failure is still just
  // reported and returned.
  EXPECT_EQ(checkCudaErrorIsSticky(cudaErrorMemoryAllocation, "cudaMallocAsync(&p, n, s)", "./file", 42, true),
            cudaErrorMemoryAllocation);
  EXPECT_EQ(GetCapturedStderr(), kReport);
}

TEST_F(ErrorReports, StickyFailureWithTheSameCodeThrowsWithoutReport) {
  // With the sticky code equal to the code passed in, the ordinary report is left out and only the
  // unrecoverable text appears.
  cpu_runtime::hooks::set_sticky(cudaErrorIllegalAddress);
  const Raised r = raised(
      [] { (void)checkCudaErrorIsSticky(cudaErrorIllegalAddress, "cudaMallocAsync(&p, n, s)", "./file", 42, true); });
  ASSERT_TRUE(r.error);
  const std::string t = unrecoverable("an illegal memory access was encountered");
  EXPECT_EQ(r.printed, t + "\n");
  EXPECT_EQ(r.error->error_code, cudaErrorIllegalAddress);
  EXPECT_EQ(std::string(r.error->what()), "CUDA Error: an illegal memory access was encountered " + t);
}

TEST_F(ErrorReports, StickyFailureWithAnotherCodeReportsTheCodePassedIn) {
  cpu_runtime::hooks::set_sticky(cudaErrorIllegalAddress);
  const Raised r = raised(
      [] { (void)checkCudaErrorIsSticky(cudaErrorMemoryAllocation, "cudaMallocAsync(&p, n, s)", "./file", 42, true); });
  ASSERT_TRUE(r.error);
  // The ordinary report comes first, then the unrecoverable one. Both name the code passed in, out
  // of memory, and so does the exception; the sticky illegal address appears in neither.
  EXPECT_EQ(r.printed, kReport + unrecoverable("out of memory") + "\n");
  EXPECT_EQ(r.error->error_code, cudaErrorMemoryAllocation);
}

TEST_F(ErrorReports, StickyFailureWithoutThrowReturnsTheSynchronisationCode) {
  cpu_runtime::hooks::set_sticky(cudaErrorIllegalAddress);
  CaptureStderr();
  // With throwing off, the ordinary report is printed even though the two codes are equal, unlike
  // in the throwing case.
  EXPECT_EQ(checkCudaErrorIsSticky(cudaErrorIllegalAddress, "c", "./f", 1, false), cudaErrorIllegalAddress);
  EXPECT_EQ(GetCapturedStderr(), "CUDA Runtime Error by: c at: ./f:1\nan illegal memory access was encountered\n\n");
  CaptureStderr();
  // The printed text follows the argument while the return value follows the device: memory
  // allocation (2) goes in, illegal address (700) comes out.
  EXPECT_EQ(checkCudaErrorIsSticky(cudaErrorMemoryAllocation, "c", "./f", 1, false), cudaErrorIllegalAddress);
  EXPECT_EQ(GetCapturedStderr(), "CUDA Runtime Error by: c at: ./f:1\nout of memory\n\n");
}

TEST_F(ErrorReports, ThrownCudaErrorWithoutUnrecoverableFlag) {
  const Raised r =
      raised([] { throwKovrelCudaErr(cudaErrorMemoryAllocation, "cudaMallocAsync(&p, n, s)", "./file", 42, false); });
  ASSERT_TRUE(r.error);
  // Cuts the 22 characters of the prefix, so the expected text starts at "out of memory"; the rest
  // is the same with and without the flag.
  const std::string t = unrecoverable("out of memory").substr(std::string("!!!Unrecoverable!!! : ").size());
  EXPECT_EQ(r.printed, t + "\n");
  EXPECT_EQ(r.error->error_code, cudaErrorMemoryAllocation);
  EXPECT_EQ(std::string(r.error->what()), "CUDA Error: out of memory " + t);
}

TEST_F(ErrorReports, LibraryErrorLineAndMessage) {
  const Raised r =
      raised([] { throwKovrelErr(InvalidArgument, "Invalid alpha value", "create_poseidon2_constants", "./constants", 7); });
  ASSERT_TRUE(r.error);
  // Unlike the runtime texts, this one has no newline of its own; printing adds the only one.
  const std::string t = "Invalid argument : by: create_poseidon2_constants at: ./constants:7 error: Invalid alpha value";
  EXPECT_EQ(r.printed, t + "\n");
  // The code's text appears twice in what(): once after the "Kovrel Error: " prefix and again at
  // the start of the line itself.
  EXPECT_EQ(std::string(r.error->what()), "Kovrel Error: Invalid argument " + t);
  EXPECT_EQ(r.error->error_code, 1);
}
