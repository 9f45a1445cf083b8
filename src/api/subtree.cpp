// The public split commitments over the engine's: the top above the parts,
// one layer and the wide leaf hash. Elements and records are copied between
// the public types and the engine's; a runtime failure is raised as
// KovrelError and cleared, as the tree's raising calls do.
#include <m31_poseidon2/merkle.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "bridge.h"
#include "gpu-utils/error.h"
#include "merkle/subtree.h"
#include "openings.h"

namespace m31p2 {

using bridge::settled_value;

// The split stays with the top because part_leaves() is answered from it, while root(), path() and
// open() ask the top.
struct Top::Engine {
  merkle::Split split;
  merkle::Top top;
};

Top::Top(const Poseidon2& hasher, Layout layout, uint32_t digest_len, const std::vector<MatrixShape>& shapes,
         uint64_t parts, const std::vector<uint32_t>& part_roots, const std::vector<Matrix>& short_matrices,
         const DeviceContext& ctx) {
  const poseidon2::Poseidon2<bridge::M31>& h = EngineAccess::hasher(hasher);
  merkle::Split split = merkle::make_split(shapes, layout, h.width, h.rate, digest_len, parts, "Top");
  // One digest per part, laid end to end: 4 parts with a digest_len of 8 need exactly 32 elements.
  if (part_roots.size() != parts * digest_len)
    argument_error("the part roots must hold parts * digest_len elements", "Top", M31_HERE);
  const std::vector<bridge::EngineMatrix> records = bridge::records(short_matrices);
  // A constructor has no status to return, so a failure must leave as an exception. The lambda
  // returns cudaSuccess only to give settled() a status. If building the engine's top throws,
  // reset() is never reached and no half-built engine is stored.
  bridge::settled([&] {
    engine_.reset(new Engine{split, merkle::Top(h, split, bridge::table(part_roots), records, bridge::context(ctx))});
    return cudaSuccess;
  });
}

Top::~Top() = default;
Top::Top(Top&&) noexcept = default;
Top& Top::operator=(Top&&) noexcept = default;

std::vector<uint32_t> Top::root() const { return bridge::table(engine_->top.root()); }

uint64_t Top::part_leaves() const { return engine_->split.part_leaves(); }

std::vector<std::vector<uint32_t>> Top::path(uint64_t part) const {
  std::vector<std::vector<uint32_t>> siblings;
  for (const std::vector<bridge::M31>& digest : engine_->top.path(part)) siblings.push_back(bridge::table(digest));
  return siblings;
}

// The part's own opening is converted to the engine's type, carried through the top for that part,
// and converted back. The caller's local opening is not changed.
Opening Top::open(uint64_t part, const Opening& local) const {
  return bridge::opening_as<Opening>(engine_->top.open(part, bridge::opening_as<merkle::Opening>(local)));
}

std::vector<uint32_t> compress_layer(const Poseidon2& hasher, Layout layout, uint32_t digest_len,
                                     const std::vector<uint32_t>& children, const std::vector<Matrix>& matrices,
                                     const DeviceContext& ctx) {
  // The zero test must come first, since digest_len is the divisor of the remainder. An empty list
  // would pass the remainder test, so it is refused by name. The 64-bit product keeps 2 *
  // digest_len from wrapping.
  if (digest_len == 0 || children.empty() || children.size() % (2 * uint64_t(digest_len)) != 0)
    argument_error("the children must be 2 n digests of digest_len elements", "compress_layer", M31_HERE);
  const std::vector<bridge::EngineMatrix> records = bridge::records(matrices);
  return bridge::table(settled_value([&] {
    // Two child digests make one parent. With a digest_len of 8, 32 child elements are 4 digests
    // and give 32 / 16 = 2 parents, while 24 elements (3 digests) were refused above.
    return merkle::compress_layer(EngineAccess::hasher(hasher), layout, bridge::table(children), records,
                                  children.size() / (2 * uint64_t(digest_len)), digest_len, bridge::context(ctx));
  }));
}

std::vector<uint32_t> hash_rows(const Poseidon2& hasher, uint32_t digest_len, const std::vector<Matrix>& matrices,
                                const DeviceContext& ctx) {
  // Built outside the lambda, which captures it by reference, so the records live until the
  // engine's call has returned.
  const std::vector<bridge::EngineMatrix> records = bridge::records(matrices);
  return bridge::table(settled_value(
      [&] { return merkle::hash_rows(EngineAccess::hasher(hasher), records, digest_len, bridge::context(ctx)); }));
}

}  // namespace m31p2
