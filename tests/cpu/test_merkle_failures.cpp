// Merkle trees on the cpu device: refused shapes, parameters and indices
// raise InvalidArgument with their message and allocate nothing; a runtime
// step that fails during a commit or an opening comes back with its code
// and leaves nothing allocated once the tree is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cpu_runtime/test_hooks.h"
#include "merkle/tree.h"
#include "support/merkle_fixtures.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using cpu_runtime::hooks::Op;
using merkle::Layout;
using merkle::MatrixShape;
using merkle::Tree;
using namespace merkle_test;
namespace hooks = cpu_runtime::hooks;
using Hasher = poseidon2::Poseidon2<M31>;

namespace {

// Fixture with one width-16 hasher of rate 8 and one width-8 hasher of rate 4, both built before
// the leak baseline is taken again. From then on leaked() counts only what a test itself leaves
// allocated, so a test can demand exactly 0 after a refusal.
class MerkleFailures : public CleanRuntime {
 protected:
  void SetUp() override {
    CleanRuntime::SetUp();
    w16 = std::make_unique<Hasher>(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    w8 = std::make_unique<Hasher>(8, 4, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    // Must come after both hashers are built. Taken earlier, the baseline would count whatever
    // they hold on the device as a leak of every test.
    rebaseline();
  }
  void TearDown() override {
    // The hashers go before the base TearDown, so nothing of theirs is still held when the base
    // class finishes.
    w16.reset();
    w8.reset();
    CleanRuntime::TearDown();
  }

  // Host matrices of the given shapes, kept alive by the fixture.
  std::vector<matrix::Matrix<M31>> host(const std::vector<MatrixShape>& shapes) {
    // The returned records only point into kept. A later push_back may move the inner vectors, but
    // moving a vector keeps its heap buffer, so pointers handed out earlier stay valid. The
    // buffers live as long as the fixture, which outlasts any copy a commit has queued. A height
    // of 0 gives an empty vector and a record with no rows.
    std::vector<matrix::Matrix<M31>> r;
    for (const MatrixShape& s : shapes) {
      kept.push_back(reference::counting(s.width * s.height, 7));
      r.push_back({kept.back().data(), s.width, s.height});
    }
    return r;
  }

  device_context::DeviceContext ctx = device_context::get_default_device_context();
  std::unique_ptr<Hasher> w16, w8;
  std::vector<std::vector<M31>> kept;
};

// Runs the call and expects a KovrelError with InvalidArgument whose text contains "error: "
// followed by the message. The match is a substring search, so the site printed before it does not
// matter. An exception of another type is not caught here and fails the test by itself.
void expect_refused(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "not refused; expected: " << message;
  } catch (const KovrelError& e) {
    EXPECT_EQ(e.error_code, InvalidArgument);
    EXPECT_NE(std::string(e.what()).find("error: " + message), std::string::npos) << e.what();
  }
}

TEST_F(MerkleFailures, RefusedArgumentsNameTheirFaultAndAllocateNothing) {
  const auto parameters = merkle::HostParameters::builtin(16, 8, poseidon2::STANDARD_M4,
                                                          poseidon2::STANDARD_DIFFUSION);
  auto broken = parameters;
  // Leaves 15 diagonal elements for a width of 16. The 142 round constants stay right: 16 * 8 for
  // the external rounds plus 14 for the internal ones.
  broken.internal_matrix_diag.pop_back();
  // Parameters a hasher would refuse: the permutation would skip its S-box
  // (alpha 4), a layer (mds type 7) or every round (2^31 external rounds).
  auto with = [&](auto change) {
    auto p = parameters;
    change(p);
    return p;
  };
  const auto alpha4 = with([](merkle::HostParameters& p) { p.alpha = 4; });
  const auto mds7 = with([](merkle::HostParameters& p) { p.mds_type = poseidon2::MdsType(7); });
  // An even number, so only the size bound can refuse it. In 32-bit arithmetic 16 * 2^31 wraps to
  // 0 and the sum would come out as 30, well inside the bound, so the check has to reckon in wider
  // numbers.
  const auto huge = with([](merkle::HostParameters& p) { p.external_rounds = 1u << 31; });
  // Each case pairs the expected message with a call that breaks one rule. The verify calls with
  // bad parameters use height 3 under the plonky3 layout, which is a legal shape there, so the
  // parameter check is what answers.
  const struct {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"the plonky3 layout needs a width-16 hasher of rate 8 and digests of 8 elements, not width 8, rate 4, "
       "digest_len 8",
       [&] { Tree t(*w8, Layout::plonky3); }},
      {"the plonky3 layout needs a width-16 hasher of rate 8 and digests of 8 elements, not width 16, rate 8, "
       "digest_len 4",
       [&] { Tree t(*w16, Layout::plonky3, 4); }},
      {"digest_len 5 must be at least 1 and at most half the width 8", [&] { Tree t(*w8, Layout::native, 5); }},
      {"digest_len 0 must be at least 1 and at most half the width 16", [&] { Tree t(*w16, Layout::native, 0); }},
      {"a commitment needs at least one matrix", [&] { Tree(*w16, Layout::native).commit({}, ctx); }},
      {"matrix 1 has height 6: the native layout takes heights that are powers of two",
       [&] { Tree(*w16, Layout::native).commit(host({{3, 8}, {2, 6}}), ctx); }},
      {"matrix 0 has height 0: every matrix needs at least one row",
       [&] { Tree(*w16, Layout::plonky3).commit(host({{3, 0}, {2, 6}}), ctx); }},
      // ceil(5 / 2) = 3, so 4 is no layer of a 5-row tree; 2 = ceil(5 / 4) is.
      {"matrix 2 has height 4: the plonky3 layout takes only heights ceil(5 / 2^s), the tallest being 5",
       [&] { Tree(*w16, Layout::plonky3).commit(host({{1, 5}, {1, 2}, {1, 4}}), ctx); }},
      {"nothing has been committed", [&] { Tree(*w16, Layout::native).root(); }},
      {"nothing has been committed", [&] { Tree(*w16, Layout::native).open(0); }},
      {"index 8 is past the last leaf 7",
       [&] {
         // A real commitment is needed before an index can be out of range. Index 0 is valid and 8
         // is not, so one bad index refuses the whole batch. The exception unwinds through t,
         // which must give its buffers back for the leak check after the call.
         Tree t(*w16, Layout::native);
         ASSERT_EQ(t.commit(host({{3, 8}}), ctx), cudaSuccess);
         t.open({0, 8});
       }},
      {"matrix 0 has height 3: the native layout takes heights that are powers of two",
       [&] { Tree::verify(parameters, Layout::native, 8, {}, {}, {{1, 3}}); }},
      {"the host tables hold 142 round constants and 15 diagonal elements; width 16 with 8 external and 14 internal "
       "rounds needs 142 and 16",
       [&] { Tree::verify(broken, Layout::plonky3, 8, {}, {}, {{1, 3}}); }},
      {"alpha 4 is not one of [3, 5, 7, 11]", [&] { Tree::verify(alpha4, Layout::plonky3, 8, {}, {}, {{1, 3}}); }},
      {"mds type 7 and diffusion 0: each must be 0 or 1",
       [&] { Tree::verify(mds7, Layout::plonky3, 8, {}, {}, {{1, 3}}); }},
      {"external rounds 2147483648 and internal rounds 14: the external rounds must be even and width + width * "
       "external_rounds + internal_rounds must not exceed 2147483647",
       [&] { Tree::verify(huge, Layout::plonky3, 8, {}, {}, {{1, 3}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_refused(c.call, c.message);
    // Checked after each case and not once at the end, so that the trace names the case that
    // leaked.
    EXPECT_EQ(leaked(), 0u);
  }
}

// Each shape or parameter check reports its own line, as the hasher's
// checks do, so a report leads to the check that refused.
TEST_F(MerkleFailures, EachRefusalNamesTheSiteOfItsOwnCheck) {
  // Only width and rate are replaced; the tables stay those of width 16. A width of 5 therefore
  // also disagrees with the tables, yet the report must still come from a check in plan.cpp.
  auto parameters = [](uint32_t width, uint32_t rate) {
    merkle::HostParameters p = merkle::HostParameters::builtin(16, 8, poseidon2::STANDARD_M4,
                                                               poseidon2::STANDARD_DIFFUSION);
    p.width = width;
    p.rate = rate;
    return p;
  };
  auto verify = [&](uint32_t width, uint32_t rate, Layout layout, std::vector<MatrixShape> shapes) {
    // The returned closure copies its captures. It runs after this lambda has returned, when
    // references to the shapes or the width would dangle.
    return [=] { Tree::verify(parameters(width, rate), layout, 8, {}, {}, shapes); };
  };
  // One call per check. Two shapes probe the limits of integers: height 2^32 is a power of two, so
  // the native height rule lets it pass, but it would be 0 if cut to 32 bits; width 2^62 times
  // height 4 is 2^64, which wraps to 0 in 64 bits.
  const std::function<void()> checks[] = {
      [&] { Tree t(*w8, Layout::plonky3); },
      [&] { Tree t(*w16, Layout(7)); },
      verify(5, 1, Layout::native, {{1, 4}}),
      verify(16, 0, Layout::native, {{1, 4}}),
      [&] { Tree t(*w8, Layout::native, 5); },
      [&] { Tree(*w16, Layout::native).commit({}, ctx); },
      verify(16, 8, Layout::native, {{1, uint64_t(1) << 32}}),
      verify(16, 8, Layout::plonky3, {{1, 0}}),
      verify(16, 8, Layout::native, {{1, 6}}),
      verify(16, 8, Layout::plonky3, {{1, 5}, {1, 4}}),
      verify(16, 8, Layout::native, {{uint64_t(1) << 62, 4}}),
  };
  std::set<std::string> sites;
  for (const auto& check : checks) {
    testing::internal::CaptureStderr();
    try {
      check();
      ADD_FAILURE() << "not refused";
    } catch (const KovrelError& e) {
      const std::string what = e.what();
      const size_t at = what.find(" at: "), end = what.find(" error: ");
      ASSERT_NE(at, std::string::npos) << what;
      // Skips the five characters of " at: " and stops before " error: ", leaving the path and
      // line of the check.
      const std::string site = what.substr(at + 5, end - at - 5);
      EXPECT_NE(site.find("src/merkle/plan.cpp:"), std::string::npos) << what;
      // insert reports false for a site already in the set, which means that two different faults
      // were reported from the same line.
      EXPECT_TRUE(sites.insert(site).second) << "a site reported by another check too: " << what;
    }
    (void)testing::internal::GetCapturedStderr();
  }
}

TEST_F(MerkleFailures, AFailedStepComesBackWithItsCodeAndLeavesNothingBehind) {
  // The commit's allocations in order: the staged host matrix, the record
  // array, the layers; then its launches.
  const struct {
    const char* name;
    Op op;
    unsigned skip;
    cudaError_t code;
  } steps[] = {
      {"staging", Op::MallocAsync, 0, cudaErrorMemoryAllocation},
      {"records", Op::MallocAsync, 1, cudaErrorMemoryAllocation},
      {"layers", Op::MallocAsync, 2, cudaErrorMemoryAllocation},
      {"staging copy", Op::MemcpyAsync, 0, cudaErrorInvalidValue},
      {"leaf launch", Op::Launch, 0, cudaErrorInvalidConfiguration},
      {"layer launch", Op::Launch, 2, cudaErrorInvalidConfiguration},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    {
      Tree tree(*w16, Layout::plonky3);
      hooks::fail_next(s.op, s.code, s.skip);
      testing::internal::CaptureStderr();
      // A failing runtime step is returned as its code, while a refused argument is thrown. The
      // report still goes to stderr.
      EXPECT_EQ(tree.commit(host({{16, 7}, {3, 2}}), ctx), s.code);
      EXPECT_NE(testing::internal::GetCapturedStderr().find("CUDA Runtime Error by: "), std::string::npos);
      (void)cudaGetLastError();
      expect_refused([&] { tree.root(); }, "nothing has been committed");
      // The same tree commits again once the failure is cleared.
      ASSERT_EQ(tree.commit(host({{16, 7}, {3, 2}}), ctx), cudaSuccess);
      // Leaf 6 is the last of 7. Its path climbs 7, 4, 2, 1, which takes three siblings.
      EXPECT_EQ(tree.open(6).siblings.size(), 3u);
    }
    EXPECT_EQ(leaked(), 0u);
    // Clears the hooks so that no armed failure reaches the next step.
    hooks::reset();
  }
}

// One rule for every way a commit fails: afterwards the tree is empty (the
// earlier commitment is gone and no buffer is held) and commits again.
TEST_F(MerkleFailures, ACommitThatFailsInAnyWayLeavesTheTreeEmpty) {
  Tree tree(*w16, Layout::native);
  // The last error query of a commit is its closing check.
  hooks::start_trace();
  ASSERT_EQ(tree.commit(host({{3, 8}}), ctx), cudaSuccess);
  const Names trace = hooks::trace_names(hooks::stop_trace());
  // The count comes from a successful commit of the same 3 by 8 matrix that the failing commits
  // use. Change one shape and the other must follow, or the closing check is no longer the query
  // that fails.
  const auto queries = unsigned(std::count(trace.begin(), trace.end(), "GetLastError"));
  // With at least two queries, queries - 1 is at least 1, so the failure falls after the first
  // query and the closing check is distinct from it.
  ASSERT_GE(queries, 2u);
  auto fails_with = [&](cudaError_t code) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tree.commit(host({{3, 8}}), ctx), code);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CUDA Runtime Error by: "), std::string::npos);
    (void)cudaGetLastError();
  };
  const struct {
    const char* name;
    std::function<void()> fail;
  } kinds[] = {
      {"refused shape",
       [&] {
         expect_refused([&] { tree.commit(host({{3, 0}}), ctx); },
                        "matrix 0 has height 0: every matrix needs at least one row");
       }},
      {"failed allocation",
       [&] {
         // Lets the first allocation through and fails the second, so the commit has a buffer to
         // give back.
         hooks::fail_next(Op::MallocAsync, cudaErrorMemoryAllocation, 1);
         fails_with(cudaErrorMemoryAllocation);
       }},
      {"failed closing check",
       [&] {
         hooks::fail_next(Op::GetLastError, cudaErrorLaunchFailure, queries - 1);
         fails_with(cudaErrorLaunchFailure);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Each kind starts from a valid commitment, so that the refusals below prove the old root was
    // dropped and not merely that none was ever set.
    ASSERT_EQ(tree.commit(host({{3, 8}}), ctx), cudaSuccess);
    ASSERT_EQ(tree.root().size(), 8u);
    kind.fail();
    expect_refused([&] { tree.root(); }, "nothing has been committed");
    expect_refused([&] { tree.open(0); }, "nothing has been committed");
    EXPECT_EQ(tree.plan().layers.size(), 0u);
    // The tree is still alive here, so the failed commit must have released the buffers itself and
    // cannot leave that to the destructor.
    EXPECT_EQ(leaked(), 0u);
  }
  ASSERT_EQ(tree.commit(host({{3, 8}}), ctx), cudaSuccess);
  EXPECT_EQ(tree.open(5).siblings.size(), 3u);
}

TEST_F(MerkleFailures, AFailedCopyOfAnOpeningRaisesItsCode) {
  Tree tree(*w16, Layout::native);
  ASSERT_EQ(tree.commit(host({{16, 8}}), ctx), cudaSuccess);
  // Read before the failure is armed, so that the copies of root() do not use up the skip count
  // and the third copy fails inside open().
  const std::vector<M31> root = tree.root();
  hooks::fail_next(Op::MemcpyAsync, cudaErrorInvalidValue, 2);
  testing::internal::CaptureStderr();
  try {
    tree.open({1, 2});
    ADD_FAILURE() << "the failed copy was not raised";
  } catch (const KovrelError& e) {
    EXPECT_EQ(e.error_code, cudaErrorInvalidValue);
  }
  (void)testing::internal::GetCapturedStderr();
  (void)cudaGetLastError();
  // Unlike a failed commit, a failed read leaves the commitment in place, and the same root can be
  // read again.
  EXPECT_EQ(tree.root(), root);
}

}  // namespace
