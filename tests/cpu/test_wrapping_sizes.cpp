// Sizes computed from caller numbers that do not fit in 64 bits are refused
// before anything is allocated or read: a wrapped product would size a small
// buffer (a null one for exactly 2^64) for a large region.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hash/hash.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "merkle/tree.h"
#include "support/runtime_fixture.h"

using m31::M31;
using merkle::Layout;
using merkle::Tree;

namespace {

// Passes shapes and batch counts whose byte size reaches 2^64 to the Merkle commit and verify,
// through both the C++ classes and the C interface, and to a sponge hasher's hash_many. The C++
// refusals arrive as exceptions, which refusal() turns into text; the C ones are judged by return
// code and captured stderr. The fixture loads one hasher for the cases to share and then takes a
// new allocation baseline, so leaked() counts only what the refused calls leave behind.
constexpr uint64_t k2to62 = uint64_t(1) << 62, k2to63 = uint64_t(1) << 63;

// The text after "error: " of the refusal `call` raises, or "" (and a failure)
// when it raises none or another code.
template <class Call>
std::string refusal(Call call) {
  // GoogleTest allows one stderr capture at a time, so the catch branch and the fall-through path
  // both end it before returning.
  CaptureStderr();
  try {
    call();
    ADD_FAILURE() << "not refused";
  } catch (const KovrelError& e) {
    EXPECT_EQ(e.error_code, InvalidArgument);
    (void)GetCapturedStderr();
    const std::string what = e.what();
    const size_t at = what.find("error: ");
    // 7 is the length of "error: ". Without that marker the whole text comes back, so a mismatch
    // shows everything that was reported.
    return at == std::string::npos ? what : what.substr(at + 7);
  }
  (void)GetCapturedStderr();
  return "";
}

class WrappingSizes : public CleanRuntime {
 protected:
  void SetUp() override {
    // The base runs first because it resets the hooks; the rebaseline has to follow the load, or
    // the hasher's own device memory would count as leaked.
    CleanRuntime::SetUp();
    ASSERT_EQ(m31_poseidon2_load_cuda(&c_hasher, 16, 8, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &c_ctx), 0);
    rebaseline();
  }
  void TearDown() override {
    m31_poseidon2_delete_cuda(c_hasher);
    CleanRuntime::TearDown();
  }

  device_context::DeviceContext ctx = device_context::get_default_device_context();
  void* stream = nullptr;
  // Holds the address of the fixture's stream member, so it is usable only while the fixture
  // lives.
  m31_device_context c_ctx{&stream, 0, nullptr};
  m31_poseidon2_hasher* c_hasher = nullptr;
  // Never read: every case is refused on its shape.
  std::vector<M31> values = std::vector<M31>(64, M31::one());
};

TEST_F(WrappingSizes, MatricesAreRefusedInCommitAndVerifyNamingTheMatrix) {
  // Each product is exactly 2^64, which wraps to 0: 2^62 x 1 x 4 only at the factor 4, but 2^62 x
  // 4 and 2^63 x 2 already at width x height. The second case puts a valid 3 x 8 matrix first, so
  // the message must name index 1.
  const struct {
    Layout layout;
    std::vector<merkle::MatrixShape> shapes;
    std::string message;
  } cases[] = {
      {Layout::native, {{k2to62, 1}},
       "matrix 0 has width 4611686018427387904 and height 1: width x height x 4 bytes do not fit in 64 bits"},
      {Layout::native, {{3, 8}, {k2to62, 4}},
       "matrix 1 has width 4611686018427387904 and height 4: width x height x 4 bytes do not fit in 64 bits"},
      {Layout::plonky3, {{k2to62, 4}},
       "matrix 0 has width 4611686018427387904 and height 4: width x height x 4 bytes do not fit in 64 bits"},
      {Layout::plonky3, {{k2to63, 2}},
       "matrix 0 has width 9223372036854775808 and height 2: width x height x 4 bytes do not fit in 64 bits"},
  };
  // The C handle is viewed as the C++ hasher, so both interfaces are tested with the same object.
  const poseidon2::Poseidon2<M31>& hasher = *reinterpret_cast<const poseidon2::Poseidon2<M31>*>(c_hasher);
  const auto parameters = merkle::HostParameters::builtin(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<matrix::Matrix<M31>> set;
    std::vector<m31_matrix> c_set;
    for (const auto& s : c.shapes) {
      set.push_back({values.data(), s.width, s.height});
      c_set.push_back({reinterpret_cast<const uint32_t*>(values.data()), s.width, s.height});
    }
    EXPECT_EQ(refusal([&] { Tree(hasher, c.layout).commit(set, ctx); }), c.message);
    // The two arguments before the shapes are empty, so this message appears only if the shapes
    // are checked ahead of them.
    EXPECT_EQ(refusal([&] { Tree::verify(parameters, c.layout, 8, {}, {}, c.shapes); }), c.message);

    m31_merkle_tree* tree = nullptr;
    const std::vector<uint32_t> root(8), rows(64), siblings(64 * 8);
    // Starts at a value that the check below can recognise, showing that a refused verify leaves
    // the result unwritten.
    int32_t accepted = -1;
    const m31_host_permutation builtin{16, 8, 0, 0, 0, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, nullptr, nullptr};
    // The C functions return a code instead of throwing, so refusal() does not apply and the
    // capture is done by hand around each call.
    CaptureStderr();
    EXPECT_EQ(m31_merkle_commit(&tree, c_hasher, int32_t(c.layout), 8, c_set.data(), uint32_t(c_set.size()), &c_ctx),
              999);
    const std::string commit_report = GetCapturedStderr();
    EXPECT_NE(commit_report.find("error: " + c.message), std::string::npos) << commit_report;
    CaptureStderr();
    EXPECT_EQ(m31_merkle_verify(&builtin, int32_t(c.layout), 8, root.data(), 0, rows.data(), siblings.data(),
                                c_set.data(), uint32_t(c_set.size()), &accepted),
              999);
    const std::string verify_report = GetCapturedStderr();
    EXPECT_NE(verify_report.find("error: " + c.message), std::string::npos) << verify_report;
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(accepted, -1);
    EXPECT_EQ(leaked(), 0u);
  }
}

// A hasher whose kernel only counts its calls: no kernel may be handed a
// buffer whose size wrapped. Widths past 2^31 make the products wrap with
// 32-bit counts.
class CountingHasher : public hash::SpongeHasher<M31, M31> {
 public:
  explicit CountingHasher(uint32_t width) : SpongeHasher(width, width, 1, 0) {}
  cudaError_t run_hash_many_kernel(const M31*, M31*, uint32_t, uint32_t, uint32_t,
                                   const device_context::DeviceContext&) const override {
    ++launches;
    return cudaSuccess;
  }
  // Mutable because the kernel override that counts is const.
  mutable int launches = 0;
};

TEST_F(WrappingSizes, BatchesAreRefusedBeforeAnyBufferOrKernel) {
  const uint32_t big = uint32_t(1) << 31;
  // Each case overflows one buffer only: 2^31 x 2^31 x 4 is 2^64, while the other side is 2^31 x 1
  // x 4 = 2^33 and fits. The input check and the output check are thus tested apart.
  const struct {
    uint32_t states, input_len, output_len;
    std::string message;
  } cases[] = {
      {big, big, 1, "number_of_states 2147483648 x input_len 2147483648 x 4 bytes do not fit in 64 bits"},
      {big, 1, big, "number_of_states 2147483648 x output_len 2147483648 x 4 bytes do not fit in 64 bits"},
  };
  // With a width of 2^31 neither length exceeds the width, which leaves the byte size as the
  // reason to refuse.
  const CountingHasher hasher(big);
  std::vector<M31> output(64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Started after the hasher is built, so the trace holds only what hash_many itself does; an
    // empty one shows that the refusal came before any traced runtime call.
    hooks::start_trace();
    EXPECT_EQ(refusal([&] {
                hasher.hash_many(values.data(), output.data(), c.states, c.input_len, c.output_len,
                                 hash::default_sponge_config(ctx));
              }),
              c.message);
    EXPECT_EQ(hooks::trace_names(hooks::stop_trace()), Names{});
    EXPECT_EQ(hasher.launches, 0);
  }
}

}  // namespace
