// Calls on one C tree must not overlap, nor its deletion any call. Builds
// with assertions (NDEBUG not defined: the sanitizer tree) refuse both with
// 999 while the other call runs, so a tree is never freed under an opening.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_runtime/launch.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "support/runtime_fixture.h"

namespace {

// One block that holds its stream until it is let go.
class Gate final : public cpu_runtime::LaunchBody {
 public:
  explicit Gate(const std::atomic<bool>& open) : open_(open) {}
  void run_block() override {
    while (!open_.load(std::memory_order_acquire)) std::this_thread::yield();
  }

 private:
  const std::atomic<bool>& open_;
};

// Whether `call` returns 999 with a whole report line from `function` that
// the tree is in use. The opener's refusals may be written meanwhile, even
// into the middle of a line, so only a line that is exactly that report counts.
template <class Call>
bool refused_as_in_use(const char* function, Call call) {
  const std::regex in_use(std::string("Invalid argument : by: ") + function +
                          " at: \\S+ error: Invalid tree: another call is using it \\(calls on one tree must not "
                          "overlap, nor a delete any call\\)");
  CaptureStderr();
  const int32_t result = call();
  std::istringstream report(GetCapturedStderr());
  EXPECT_EQ(result, 999);
  for (std::string line; std::getline(report, line);)
    if (std::regex_match(line, in_use)) return true;
  return false;
}

class MerkleCOverlap : public CleanRuntime {};

TEST_F(MerkleCOverlap, ADeleteOrACallDuringAnOpeningIsRefused) {
#ifdef NDEBUG
  GTEST_SKIP() << "calls on a tree are counted in builds without NDEBUG";
#endif
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  void* handle = stream;
  const m31_device_context ctx{&handle, 0, nullptr};
  m31_poseidon2_hasher* hasher = nullptr;
  ASSERT_EQ(m31_poseidon2_load_cuda(&hasher, 16, 8, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx), 0);
  std::vector<uint32_t> values(4 * 8, 5);
  const m31_matrix set[] = {{values.data(), 4, 8}};
  m31_merkle_tree* tree = nullptr;
  ASSERT_EQ(m31_merkle_commit(&tree, hasher, M31_MERKLE_NATIVE, 8, set, 1, &ctx), 0);
  std::vector<uint32_t> root(8);
  ASSERT_EQ(m31_merkle_root(tree, root.data()), 0);

  // The opening waits on the stream behind the gate. Until it holds the tree,
  // a root without an output is refused for that output, after which it
  // only refuses an overlap.
  std::atomic<bool> open{false};
  cpu_runtime::enqueue_launch(dim3(1), dim3(1), 0, stream, std::make_unique<Gate>(open));
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::atomic<int32_t> opened{-1};
  std::thread opener([&] {
    const uint64_t index = 3;
    std::vector<uint32_t> rows(4), siblings(3 * 8);
    int32_t r;
    // Refused while a probe below holds the tree for a moment.
    do r = m31_merkle_open(tree, &index, 1, rows.data(), siblings.data());
    while (r == 999);
    opened = r;
  });
  bool held = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !held && std::chrono::steady_clock::now() < until;)
    held = refused_as_in_use("m31_merkle_root", [&] { return m31_merkle_root(tree, nullptr); });
  EXPECT_TRUE(held) << "no call on the tree was refused while the opening waited";
  // Only a refusal shows that the tree is held: without one, a delete would
  // free it under the opening.
  if (held) {
    EXPECT_TRUE(refused_as_in_use("m31_merkle_delete", [&] { return m31_merkle_delete(tree); }));
  }

  open = true;
  opener.join();
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(m31_merkle_delete(tree), 0);
  EXPECT_EQ(m31_poseidon2_delete_cuda(hasher), 0);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(leaked(), 0u);
}

}  // namespace
