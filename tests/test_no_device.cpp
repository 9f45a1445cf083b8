// What a user without a GPU sees on the cuda backend: building a hasher
// raises KovrelError after the unrecoverable report, carrying the runtime's
// own code, and nothing crashes. On a machine with a device this is skipped.
#include <gtest/gtest.h>

#include <string>

#include "poseidon2/poseidon2.h"
#include "support/device.h"

TEST(NoDevice, BuildingAHasherRaisesTheRuntimeCode) {
  if (have_device()) GTEST_SKIP() << "a device is present; this checks the behaviour without one";
  auto ctx = device_context::get_default_device_context();
  testing::internal::CaptureStderr();
  try {
    poseidon2::Poseidon2<m31::M31> hasher(16, 16, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    FAIL() << "a hasher was built without a device";
  } catch (const KovrelError& e) {
    const std::string printed = testing::internal::GetCapturedStderr();
    // The runtime answers every call with its own failure, so that code is what comes back.
    EXPECT_NE(e.error_code, cudaSuccess);
    const char* text = cudaGetErrorString(cudaError_t(e.error_code));
    EXPECT_NE(printed.find(std::string("!!!Unrecoverable!!! : ") + text), std::string::npos) << printed;
    EXPECT_EQ(std::string(e.what()).rfind(std::string("CUDA Error: ") + text, 0), 0u);
  }
}
