// Names and texts of the error codes: the documented table, and the real
// runtime's own answers when its library is installed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "cpu_runtime/runtime.h"

namespace {

// The code is kept as an int because the same row goes to this runtime as a cudaError_t and to the
// installed library as a plain number.
struct Expected {
  int code;
  const char* name;
  const char* text;
};

// Both the fixed expectations and the comparison with the installed library walk these rows, so a
// new row has to agree with both.
constexpr Expected kTable[] = {
    {0, "cudaSuccess", "no error"},
    {1, "cudaErrorInvalidValue", "invalid argument"},
    {2, "cudaErrorMemoryAllocation", "out of memory"},
    {3, "cudaErrorInitializationError", "initialization error"},
    {4, "cudaErrorCudartUnloading", "driver shutting down"},
    {9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {35, "cudaErrorInsufficientDriver", "CUDA driver version is insufficient for CUDA runtime version"},
    {98, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {101, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {200, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {209, "cudaErrorNoKernelImageForDevice", "no kernel image is available for execution on the device"},
    {400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {600, "cudaErrorNotReady", "device not ready"},
    {700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {701, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {702, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {709, "cudaErrorContextIsDestroyed", "context is destroyed"},
    {710, "cudaErrorAssert", "device-side assert triggered"},
    {716, "cudaErrorMisalignedAddress", "misaligned address"},
    {719, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {801, "cudaErrorNotSupported", "operation not supported"},
    {999, "cudaErrorUnknown", "unknown error"},
};

// Codes no runtime knows. They stay inside the value range of cudaError_t so
// that converting them is well defined.
constexpr int kUnknownCodes[] = {1000, 1023};

// An enum without a fixed underlying type can hold only values that fit the bits of its largest
// enumerator. With 999 as the largest that is ten bits, so 1023 is the highest code that may be
// passed here.
cudaError_t as_error(int code) { return static_cast<cudaError_t>(code); }

TEST(ErrorText, NamesAndTextsMatchTheTable) {
  for (const Expected& e : kTable) {
    SCOPED_TRACE(e.code);
    EXPECT_STREQ(cudaGetErrorName(as_error(e.code)), e.name);
    EXPECT_STREQ(cudaGetErrorString(as_error(e.code)), e.text);
  }
}

// 5, 8 and 10 fall into gaps between the table's rows, 1000 and 1023 lie beyond its end. Code 5 is
// absent from kUnknownCodes because the real library knows it and would answer differently.
TEST(ErrorText, UnknownCodesAreUnrecognized) {
  // 5 is a code of the real runtime that this device never returns.
  for (int code : {5, 8, 10, 1000, 1023}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(cudaGetErrorName(as_error(code)), "unrecognized error code");
    EXPECT_STREQ(cudaGetErrorString(as_error(code)), "unrecognized error code");
  }
}

// The real runtime is opened privately so its symbols do not replace ours.
class RealRuntime : public ::testing::Test {
 protected:
  using TextFn = const char* (*)(int);

  void SetUp() override {
    // The versioned name is tried before the unversioned one, each first through the loader's
    // search path and then at the usual install directory; the first that opens wins.
    for (const char* path : {"libcudart.so.13", "/usr/local/cuda/lib64/libcudart.so.13", "libcudart.so",
                             "/usr/local/cuda/lib64/libcudart.so"}) {
      // RTLD_NOW resolves every symbol at once, so a library with missing dependencies gives a
      // null handle here instead of failing at a later call.
      handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (handle_) break;
    }
    // Skipping in SetUp keeps the test body from running, but TearDown still runs, with a null
    // handle.
    if (!handle_) GTEST_SKIP() << "libcudart is not installed; nothing to compare with";
    // The lookup goes through this handle, so it finds the library's function and not the one of
    // the same name linked into the test.
    name_ = reinterpret_cast<TextFn>(dlsym(handle_, "cudaGetErrorName"));
    text_ = reinterpret_cast<TextFn>(dlsym(handle_, "cudaGetErrorString"));
    // A fatal failure here also keeps the body from running, which would otherwise call through a
    // null pointer.
    ASSERT_NE(name_, nullptr);
    ASSERT_NE(text_, nullptr);
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }

  void* handle_ = nullptr;
  TextFn name_ = nullptr;
  TextFn text_ = nullptr;
};

TEST_F(RealRuntime, AgreesOnEveryCodeOfTheTable) {
  for (const Expected& e : kTable) {
    SCOPED_TRACE(e.code);
    // The left side is this runtime, the right side the installed library, whose strings are
    // compared while it is still open.
    EXPECT_STREQ(cudaGetErrorName(as_error(e.code)), name_(e.code));
    EXPECT_STREQ(cudaGetErrorString(as_error(e.code)), text_(e.code));
  }
  // The library must use the same fallback text for codes it does not know.
  for (int code : kUnknownCodes) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(cudaGetErrorName(as_error(code)), name_(code));
    EXPECT_STREQ(cudaGetErrorString(as_error(code)), text_(code));
  }
}

}  // namespace
