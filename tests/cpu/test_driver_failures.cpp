// The benchmark driver's failure paths, run in process so the cpu device's
// hooks can fail what a healthy machine never fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "driver.h"
#include "support/runtime_fixture.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Each case arranges one failure, either through the device hooks or by corrupting the reference
// digests, then calls the driver through run(). The exit status and both captured streams come
// back together, so a test can check what was printed as well as what was held back.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class DriverFailures : public CleanRuntime {
 protected:
  Outcome run(std::vector<const char*> args, const uint32_t* reference = nullptr) {
    // The program name goes in first because insertion may move the vector's storage; data() is
    // taken only afterwards.
    args.insert(args.begin(), "test_m31");
    CaptureStdout();
    CaptureStderr();
    const int status = reference ? bench::run_driver(int(args.size()), args.data(), reference)
                                 : bench::run_driver(int(args.size()), args.data());
    Outcome r{status, GetCapturedStdout(), ""};
    r.err = GetCapturedStderr();
    return r;
  }
};

const std::regex kOnlyLoadLine(R"(Load poseidon constants: [0-9]+ ms\n)");

}  // namespace

TEST_F(DriverFailures, AnUnrecoverableFailureWhileBuildingEndsWithStatus1) {
  hooks::set_sticky(cudaErrorIllegalAddress);
  const Outcome r = run({"4", "0"});
  // The sticky error lasts until reset, so it is cleared before the checks and the fixture's
  // teardown.
  hooks::reset();
  EXPECT_EQ(r.status, bench::EXIT_FAILED);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(std::string("!!!Unrecoverable!!! : ") + cudaGetErrorString(cudaErrorIllegalAddress)),
            std::string::npos)
      << r.err;
}

// Times of failed batches would mean nothing: the run stops at the first one.
TEST_F(DriverFailures, AFailedBatchEndsWithStatus1BeforeAnyTimes) {
  // Only the launch fails, so the constants still load and their line is the whole of standard
  // output.
  hooks::fail_next(Op::Launch, cudaErrorLaunchOutOfResources);
  const Outcome r = run({"4", "0"});
  EXPECT_EQ(r.status, bench::EXIT_FAILED);
  EXPECT_TRUE(std::regex_match(r.out, kOnlyLoadLine)) << r.out;
  EXPECT_NE(r.err.find("CUDA Runtime Error by: cudaPeekAtLastError()"), std::string::npos) << r.err;
  const std::string own = std::string("test_m31: the warm-up batch failed: ") +
                          cudaGetErrorString(cudaErrorLaunchOutOfResources) + " (code 701)\n";
  // Compares only the tail, since the runtime's report comes first. The min keeps the subtraction
  // from wrapping when the output is shorter than the expected line, which would make substr
  // throw.
  EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), own.size())), own) << r.err;
  EXPECT_EQ(leaked(), 0u) << "the teardown must not stop at the batch's pending failure";
}

TEST_F(DriverFailures, AWrongDigestLeavesTheMatchLineOutAndNamesTheFirst) {
  std::ifstream f(M31_TEST_VECTORS "/bench_1024.txt");
  std::vector<uint32_t> reference;
  for (uint32_t v; f >> v;) reference.push_back(v);
  // The driver gets a bare pointer without a length, and entries 700 and 900 are changed below, so
  // the size must be settled first.
  ASSERT_EQ(reference.size(), 1024u);
  const uint32_t right = reference[700];
  // Flipping the lowest bit changes the value by exactly one, 6 to 7 for instance, so the entry is
  // certain to differ.
  reference[700] = right ^ 1;
  reference[900] ^= 1;

  const Outcome r = run({"10", "0"}, reference.data());
  EXPECT_EQ(r.status, bench::EXIT_FAILED);
  EXPECT_EQ(r.out.find("Expected output matches"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Avg time: "), std::string::npos) << r.out;
  // Full equality also proves that the second wrong digest, 900, is not reported.
  EXPECT_EQ(r.err, "test_m31: digest 700 is " + std::to_string(right) + ", expected " +
                       std::to_string(right ^ 1) + "\n");
}
