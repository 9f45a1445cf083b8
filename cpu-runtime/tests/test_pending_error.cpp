// The pending error: left by each failing call of a host thread, read by
// cudaPeekAtLastError, read and cleared only by cudaGetLastError.
#include <thread>

#include "runtime_test_support.h"

namespace {

using PendingError = RuntimeTest;

TEST_F(PendingError, OnlyGetLastErrorClearsIt) {
  // Pins the clean starting state, so the error read further down can only come from the failing
  // call below.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(cudaMalloc(nullptr, 8), cudaErrorInvalidValue);
  // Successful calls, synchronisation included, leave it pending.
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
  // A second peek gives the same code, which shows that the first one did not clear it.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(PendingError, TheLatestFailureWins) {
  EXPECT_EQ(cudaMalloc(nullptr, 8), cudaErrorInvalidValue);
  // Fails with a different code from the call above, so the next read tells which of the two was
  // kept.
  EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  // One read empties the slot: the earlier cudaErrorInvalidValue is not queued behind the later
  // failure.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(PendingError, EachHostThreadHasItsOwn) {
  EXPECT_EQ(cudaMalloc(nullptr, 8), cudaErrorInvalidValue);
  // Both start at a code that neither check below expects, so a missing assignment cannot pass.
  cudaError_t other_before = cudaErrorUnknown;
  cudaError_t other_after = cudaErrorUnknown;
  std::thread other([&] {
    other_before = cudaPeekAtLastError();
    cudaStreamDestroy(nullptr);
    other_after = cudaGetLastError();
  });
  // The lambda writes these locals by reference; joining first makes them safe to read.
  other.join();
  EXPECT_EQ(other_before, cudaSuccess) << "another thread's failure leaked into a new thread";
  EXPECT_EQ(other_after, cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the other thread changed this thread's error";
}

}  // namespace
