// Verifying an opening on the host: the leaf and every node on the path to
// the root recomputed with the host permutation, node by node as the
// kernels compute them.
#include <vector>

#include "merkle/tree.h"
#include "poseidon2/permutation.h"

namespace merkle {

namespace {

using State = std::vector<M31>;
using Constants = poseidon2::Poseidon2Constants<M31>;

// States are c.width lanes long; the width was checked when the tree was
// built.
void permute(State& state, const Constants& c) { poseidon2::permute_lanes(state.data(), c); }

// The sponge of hash_2d: the rows of `matrices` one after the other overwrite
// lanes from 0 on, a permutation after every `rate` of them and after a
// partial last chunk. The whole state, since a native node reads lanes past
// the digest.
State absorb(const std::vector<uint32_t>& matrices, const Opening& opening, uint32_t rate, const Constants& c) {
  State state(c.width, M31::zero());
  uint32_t position = 0;
  for (uint32_t m : matrices)
    for (const M31& v : opening.opened_rows[m]) {
      state[position] = v;
      if (++position == rate) {
        permute(state, c);
        position = 0;
      }
    }
  if (position != 0) permute(state, c);
  return state;
}

// Node over two children: the permuted pair; where the layer injects, that
// state's first d lanes followed by the injection's lanes [0, d) and [2d,
// T), permuted once more (compress_and_inject). Digest: the first d lanes.
State node(const State& left, const State& right, const State* injected, uint32_t d, const Constants& c) {
  State state(c.width, M31::zero());
  for (uint32_t k = 0; k < d; ++k) {
    state[k] = left[k];
    state[d + k] = right[k];
  }
  permute(state, c);
  if (injected != nullptr) {
    for (uint32_t k = 0; k < d; ++k) state[d + k] = (*injected)[k];
    for (uint32_t k = 2 * d; k < uint32_t(c.width); ++k) state[k] = (*injected)[k];
    permute(state, c);
  }
  state.resize(d);
  return state;
}

// Elements are words below p; another word would stand for the same element
// as its residue, so an opening could be altered and still prove.
bool canonical(const std::vector<M31>& elements) {
  for (const M31& e : elements)
    if (e.value() >= M31::P) return false;
  return true;
}

}  // namespace

bool Tree::verify(const HostParameters& parameters, Layout layout, uint32_t digest_len, const std::vector<M31>& root,
                  const Opening& opening, const std::vector<MatrixShape>& shapes) {
  const Plan plan = make_plan(shapes, layout, parameters.width, parameters.rate, digest_len, "verify");
  const Constants c = parameters.record("verify");
  const uint32_t d = digest_len;
  if (opening.index >= plan.max_height || root.size() != d || opening.opened_rows.size() != shapes.size() ||
      opening.siblings.size() + 1 != plan.layers.size())
    return false;
  for (size_t m = 0; m < shapes.size(); ++m)
    if (opening.opened_rows[m].size() != shapes[m].width) return false;
  for (const std::vector<M31>& sibling : opening.siblings)
    if (sibling.size() != d || !canonical(sibling)) return false;
  for (const std::vector<M31>& row : opening.opened_rows)
    if (!canonical(row)) return false;
  if (!canonical(root)) return false;

  State digest = absorb(plan.layers[0].matrices, opening, parameters.rate, c);
  digest.resize(d);
  for (size_t j = 1; j < plan.layers.size(); ++j) {
    const Layer& layer = plan.layers[j];
    const State& sibling = opening.siblings[j - 1];
    const bool right_child = ((opening.index >> (j - 1)) & 1) != 0;
    // A native layer without matrices injects the all-zero state.
    State injected;
    if (layer.injects) injected = absorb(layer.matrices, opening, parameters.rate, c);
    digest = right_child ? node(sibling, digest, layer.injects ? &injected : nullptr, d, c)
                         : node(digest, sibling, layer.injects ? &injected : nullptr, d, c);
  }
  return digest == root;
}

}  // namespace merkle
