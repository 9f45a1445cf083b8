// The test hooks: injected failures of every op, the sticky state, the
// per-thread trace and reset.
#include <functional>
#include <thread>
#include <vector>

#include "runtime_test_support.h"

namespace {

using hooks::Op;

// Adds 1 per GPU thread, so the Launch case below, 2 blocks of 2 threads, brings the counter to 4.
// The counter is atomic because the blocks of one launch may run on several host threads at once.
void count_kernel(std::atomic<int>* runs) { runs->fetch_add(1); }

// The lambdas in op_cases() live outside the class and work on this state, hence the public part.
// The 64-byte block from SetUp is the one live allocation the cases start from: their expected
// counts of 1 and 2 include it.
class HooksTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(cudaMalloc(&d_, 64), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s_), cudaSuccess);
  }
  void TearDown() override {
    // The reset comes first: a sticky error or an unused failure left by a test would otherwise
    // make the destroy and the free below fail too.
    hooks::reset();
    EXPECT_EQ(cudaStreamDestroy(s_), cudaSuccess);
    EXPECT_EQ(cudaFree(d_), cudaSuccess);
    RuntimeTest::TearDown();
  }

 public:
  char* d_ = nullptr;
  cudaStream_t s_ = nullptr;
  // Scratch state of one op case.
  void* p = nullptr;
  // The stream that the StreamCreate and StreamDestroy cases make and destroy. They keep away from
  // s_, which the other cases and TearDown still need.
  cudaStream_t handle = nullptr;
  cudaPointerAttributes attributes{};
  int count = 0;
  std::atomic<int> runs{0};
  // Nonzero bytes, so a copy that went through shows in d_[0], which was set to 0 before.
  char host[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
};

// A marker that is compared but not dereferenced. A null marker could not tell an output that was
// left alone from one that was overwritten with null.
void* const kSentinel = reinterpret_cast<void*>(0x10);

// One op: how to call it, and how to see that a failed call did nothing.
struct OpCase {
  Op op;
  std::function<void(HooksTest&)> prepare;      // runs before the hook is armed
  std::function<cudaError_t(HooksTest&)> call;  // the call of the op
  std::function<bool(HooksTest&)> unchanged;    // after a failed call
  std::function<void(HooksTest&)> cleanup;      // runs once the hook is gone
};

// Each test goes through prepare, call and cleanup twice per case, first with a failing call and
// then with a working one. So prepare must rebuild the whole starting state, and cleanup must cope
// with both outcomes.
std::vector<OpCase> op_cases() {
  auto nothing = [](HooksTest&) {};
  auto always = [](HooksTest&) { return true; };
  // Device memory can be read directly from the host here. One byte is enough, since the copies
  // would write 'x' and the memset 1.
  auto device_untouched = [](HooksTest& t) { return t.d_[0] == 0; };
  // After a failed call p still holds the sentinel, which was not allocated and must not be freed.
  // After a working call it holds a real block.
  auto free_p = [](HooksTest& t) {
    if (t.p != kSentinel) cudaFree(t.p);
  };
  auto set_sentinel = [](HooksTest& t) { t.p = kSentinel; };
  auto allocate_p = [](HooksTest& t) { ASSERT_EQ(cudaMalloc(&t.p, 32), cudaSuccess); };
  // The two are d_ and p. A free that took effect in spite of its error code would leave 1, since
  // a queued free is counted at once.
  auto p_still_allocated = [](HooksTest&) { return hooks::live_allocations() == 2; };
  // A working call of this or an earlier case leaves 'x' or 1 in d_[0], so it has to be zeroed
  // again before the next check.
  auto zero_device = [](HooksTest& t) { t.d_[0] = 0; };
  return {
      {Op::Malloc, set_sentinel, [](HooksTest& t) { return cudaMalloc(&t.p, 32); },
       [](HooksTest& t) { return t.p == kSentinel && hooks::live_allocations() == 1; }, free_p},
      {Op::MallocAsync, set_sentinel, [](HooksTest& t) { return cudaMallocAsync(&t.p, 32, t.s_); },
       [](HooksTest& t) { return t.p == kSentinel && hooks::live_allocations() == 1; }, free_p},
      {Op::Free, allocate_p, [](HooksTest& t) { return cudaFree(t.p); }, p_still_allocated,
       [](HooksTest& t) { cudaFree(t.p); }},
      {Op::FreeAsync, allocate_p, [](HooksTest& t) { return cudaFreeAsync(t.p, t.s_); }, p_still_allocated,
       [](HooksTest& t) { cudaFree(t.p); }},
      {Op::Memcpy, zero_device, [](HooksTest& t) { return cudaMemcpy(t.d_, t.host, 8, cudaMemcpyHostToDevice); },
       device_untouched, nothing},
      {Op::MemcpyAsync, zero_device,
       [](HooksTest& t) {
         const cudaError_t r = cudaMemcpyAsync(t.d_, t.host, 8, cudaMemcpyHostToDevice, t.s_);
         // Waits so that a copy queued by mistake would have landed before the check reads d_. The
         // result of the wait is dropped because the case is about the code of the copy itself,
         // saved in r.
         cudaStreamSynchronize(t.s_);
         return r;
       },
       device_untouched, nothing},
      {Op::Memset, zero_device, [](HooksTest& t) { return cudaMemset(t.d_, 1, 8); }, device_untouched, nothing},
      {Op::Launch, [](HooksTest& t) { t.runs = 0; },
       [](HooksTest& t) {
         rt::launch(count_kernel, dim3(2), dim3(2), 0, t.s_, &t.runs);
         cudaStreamSynchronize(t.s_);
         // The launch reports its failure through the pending error. Peeking leaves that error in
         // place for the tests, which go on to read it with cudaGetLastError.
         return cudaPeekAtLastError();
       },
       [](HooksTest& t) { return t.runs == 0; }, nothing},
      {Op::StreamCreate, [](HooksTest& t) { t.handle = reinterpret_cast<cudaStream_t>(kSentinel); },
       [](HooksTest& t) { return cudaStreamCreate(&t.handle); },
       [](HooksTest& t) { return t.handle == reinterpret_cast<cudaStream_t>(kSentinel); },
       [](HooksTest& t) {
         // The handle is still the sentinel when the creation failed, and then there is no stream
         // to destroy.
         if (t.handle != reinterpret_cast<cudaStream_t>(kSentinel)) cudaStreamDestroy(t.handle);
       }},
      {Op::StreamDestroy, [](HooksTest& t) { ASSERT_EQ(cudaStreamCreate(&t.handle), cudaSuccess); },
       [](HooksTest& t) { return cudaStreamDestroy(t.handle); },
       [](HooksTest& t) {
         // The stream still takes work.
         void* q = nullptr;
         // Allocating on the stream is the probe: it succeeds if the runtime still knows the
         // handle. If it fails, q stays null and the free below does nothing. As the probe is a
         // runtime call itself, it cannot work while a sticky error is set.
         const bool live = cudaMallocAsync(&q, 8, t.handle) == cudaSuccess;
         cudaFree(q);
         return live;
       },
       [](HooksTest& t) { cudaStreamDestroy(t.handle); }},
      {Op::StreamSynchronize, nothing, [](HooksTest& t) { return cudaStreamSynchronize(t.s_); }, always, nothing},
      {Op::DeviceSynchronize, nothing, [](HooksTest&) { return cudaDeviceSynchronize(); }, always, nothing},
      {Op::GetLastError, nothing, [](HooksTest&) { return cudaGetLastError(); }, always, nothing},
      {Op::PeekAtLastError, nothing, [](HooksTest&) { return cudaPeekAtLastError(); }, always, nothing},
      {Op::PointerGetAttributes,
       [](HooksTest& t) {
         // A query that ran would answer device memory on device 0 for d_, so managed memory on
         // device 7 shows that nothing was written.
         t.attributes = cudaPointerAttributes{cudaMemoryTypeManaged, 7, nullptr, nullptr};
       },
       [](HooksTest& t) { return cudaPointerGetAttributes(&t.attributes, t.d_); },
       [](HooksTest& t) { return t.attributes.type == cudaMemoryTypeManaged && t.attributes.device == 7; }, nothing},
      {Op::GetDeviceCount, [](HooksTest& t) { t.count = -5; },
       [](HooksTest& t) { return cudaGetDeviceCount(&t.count); }, [](HooksTest& t) { return t.count == -5; }, nothing},
  };
}

TEST_F(HooksTest, FailNextFailsOneCallOfEachOpAndDoesNothingElse) {
  const auto cases = op_cases();
  // Relies on GetDeviceCount being the last enumerator of Op, with values counted up from 0. An op
  // added before it without a case makes the sizes differ.
  ASSERT_EQ(cases.size(), static_cast<size_t>(Op::GetDeviceCount) + 1) << "every op has a case";
  for (const OpCase& c : cases) {
    SCOPED_TRACE(hooks::op_name(c.op));
    c.prepare(*this);
    hooks::fail_next(c.op, cudaErrorLaunchFailure);
    EXPECT_EQ(c.call(*this), cudaErrorLaunchFailure);
    EXPECT_TRUE(c.unchanged(*this));
    // This holds for the error queries as well: an injected failure of cudaGetLastError returns
    // the code and also leaves it pending, so it is read once more here and is gone at the next
    // read.
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    c.cleanup(*this);
    // The failure was used up: the next call runs normally.
    c.prepare(*this);
    // For the two error queries this also requires that no earlier step left an error pending, as
    // they would return it here.
    EXPECT_EQ(c.call(*this), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    c.cleanup(*this);
  }
}

TEST_F(HooksTest, StickyFailsEveryOpUntilReset) {
  for (const OpCase& c : op_cases()) {
    SCOPED_TRACE(hooks::op_name(c.op));
    c.prepare(*this);
    // Set after prepare, which may allocate or create a stream and would fail under a sticky
    // error.
    hooks::set_sticky(cudaErrorInsufficientDriver);
    EXPECT_EQ(c.call(*this), cudaErrorInsufficientDriver);
    // The error queries keep returning the code.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInsufficientDriver);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInsufficientDriver);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInsufficientDriver);
    // An op other than the one under test fails too, which is the difference from fail_next.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorInsufficientDriver);
    hooks::reset();
    // Checked once the device works again: some checks make runtime calls.
    EXPECT_TRUE(c.unchanged(*this));
    // The reset has cleared the pending error along with the sticky one; without that, this first
    // read would still return the old code.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    c.cleanup(*this);
    c.prepare(*this);
    EXPECT_EQ(c.call(*this), cudaSuccess);
    c.cleanup(*this);
  }
}

TEST_F(HooksTest, FailuresQueueUpAndCanSkipCalls) {
  // The last argument is the number of calls to let through first; without it the failure is due
  // at the next call.
  hooks::fail_next(Op::GetDeviceCount, cudaErrorNotSupported, 2);
  hooks::fail_next(Op::GetDeviceCount, cudaErrorUnknown);
  hooks::fail_next(Op::GetDeviceCount, cudaErrorNoDevice);
  int n = 0;
  // Calls that fail through another entry count towards the skip of 2. Call 1 takes
  // cudaErrorUnknown, call 2 cudaErrorNoDevice, and call 3, with two calls gone by,
  // cudaErrorNotSupported. Call 4 finds nothing left.
  const cudaError_t expected[] = {cudaErrorUnknown, cudaErrorNoDevice, cudaErrorNotSupported, cudaSuccess};
  for (cudaError_t e : expected) EXPECT_EQ(cudaGetDeviceCount(&n), e);
  // Other ops were never affected.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(HooksTest, StickyAtACallLeavesEarlierCallsAloneAndFailsEverythingFromThatCallOn) {
  // With a skip of 1 the first cudaGetDeviceCount works and the second sets the sticky error. The
  // cudaDeviceSynchronize in between is another op: it neither counts nor fails.
  hooks::set_sticky_at(Op::GetDeviceCount, cudaErrorIllegalAddress, 1);
  int n = 0;
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaErrorIllegalAddress);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  hooks::reset();
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(HooksTest, FailNextHitsTheNextCallFromAnyThread) {
  hooks::fail_next(Op::GetDeviceCount, cudaErrorNoDevice);
  cudaError_t there = cudaSuccess;
  cudaError_t pending_there = cudaSuccess;
  std::thread other([&] {
    int n = 0;
    there = cudaGetDeviceCount(&n);
    // Read inside the thread, because the pending error is kept per thread and the main thread
    // cannot see it.
    pending_there = cudaGetLastError();
  });
  // The join also makes it valid to read the two plain variables that the thread wrote.
  other.join();
  EXPECT_EQ(there, cudaErrorNoDevice);
  EXPECT_EQ(pending_there, cudaErrorNoDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the failure belongs to the thread that made the call";
  int n = 0;
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
}

TEST_F(HooksTest, TraceRecordsEveryCallOfThisThreadWithItsDetails) {
  std::vector<char> input(128, 'i');
  hooks::start_trace();
  int n = 0;
  cudaGetDeviceCount(&n);
  hooks::start_trace();  // clears what came before
  void* d = nullptr;
  cudaMallocAsync(&d, 128, s_);
  cudaMemcpyAsync(d, input.data(), 128, cudaMemcpyHostToDevice, s_);
  rt::launch(count_kernel, dim3(4, 2), dim3(32), 0, s_, &runs);
  std::thread other([] { cudaDeviceSynchronize(); });  // not this thread's call
  other.join();
  cudaFreeAsync(d, s_);
  cudaStreamSynchronize(s_);
  // Fails on purpose, so that the trace holds a failed call and the two queries after it have an
  // error to return.
  cudaMalloc(nullptr, 8);
  // Peeking keeps the error and the read after it clears it, so both are recorded with
  // cudaErrorInvalidValue.
  cudaPeekAtLastError();
  cudaGetLastError();
  const auto trace = hooks::stop_trace();
  cudaDeviceSynchronize();  // after stop_trace: not recorded

  EXPECT_EQ(hooks::trace_names(trace),
            (std::vector<std::string>{"MallocAsync", "MemcpyAsync", "Launch", "FreeAsync", "StreamSynchronize",
                                      "Malloc", "PeekAtLastError", "GetLastError"}));
  ASSERT_EQ(trace.size(), 8u);
  EXPECT_EQ(trace[0].bytes, 128u);
  EXPECT_EQ(trace[0].stream, s_);
  EXPECT_EQ(trace[1].bytes, 128u);
  EXPECT_EQ(trace[1].kind, cudaMemcpyHostToDevice);
  EXPECT_EQ(trace[1].stream, s_);
  // Packs both sizes into one number: 4 * 10 + 2 = 42.
  EXPECT_EQ(trace[2].grid.x * 10 + trace[2].grid.y, 42u);
  EXPECT_EQ(trace[2].block.x, 32u);
  EXPECT_EQ(trace[2].stream, s_);
  EXPECT_EQ(trace[3].stream, s_);
  EXPECT_EQ(trace[4].stream, s_);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(trace[i].result, cudaSuccess) << i;
  EXPECT_EQ(trace[5].result, cudaErrorInvalidValue);
  EXPECT_EQ(trace[6].result, cudaErrorInvalidValue);
  EXPECT_EQ(trace[7].result, cudaErrorInvalidValue);
  // The first stop_trace handed over the records and ended the recording, so neither the old calls
  // nor the later cudaDeviceSynchronize turn up.
  EXPECT_TRUE(hooks::stop_trace().empty());
}

TEST_F(HooksTest, ResetWaitsForWorkAndClearsEveryHook) {
  Gate gate;
  launch_1x1(wait_gate_kernel, s_, &gate);
  std::atomic<int> after_gate{0};
  rt::launch(count_kernel, dim3(1), dim3(1), 0, s_, &after_gate);
  // The gate has to be opened from another thread, since the reset below blocks this one until the
  // stream's work is done. The 20 ms give the reset time to start while the work is still held up.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open = true;
  });
  void* kept = nullptr;
  // Allocated before the hooks are armed, or the allocation itself would fail.
  ASSERT_EQ(cudaMalloc(&kept, 16), cudaSuccess);
  hooks::fail_next(Op::Malloc, cudaErrorMemoryAllocation);
  hooks::fail_next(Op::Memset, cudaErrorMemoryAllocation, 3);
  hooks::set_sticky(cudaErrorIllegalAddress);
  hooks::start_trace();
  // Fails under the sticky error, which gives the reset both a trace record and a pending error to
  // clear.
  cudaGetDeviceCount(nullptr);
  rt::set_per_thread_execution(true);

  hooks::reset();
  EXPECT_EQ(after_gate.load(), 1) << "reset returned before queued work was done";
  opener.join();
  EXPECT_TRUE(hooks::stop_trace().empty());
  EXPECT_FALSE(rt::per_thread_execution());
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess);
  // The Memset failure was set to skip 3 calls and would hit the fourth, so one call would not
  // show that it is gone; five go past it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cudaMemset(p, 0, 8), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  // Allocations survive a reset.
  EXPECT_EQ(hooks::live_allocations(), 2u);
  EXPECT_EQ(cudaFree(kept), cudaSuccess);
  EXPECT_FALSE(gate.timed_out);
}

}  // namespace
