// The public Merkle tree over the engine's: records and openings are copied
// between the public element type (uint32_t) and the engine's; the engine's
// checks, reports and waiting rules apply unchanged.
#include <m31_poseidon2/merkle.hpp>

#include <memory>
#include <vector>

#include "bridge.h"
#include "merkle/host_parameters.h"
#include "merkle/layout.h"
#include "merkle/subtree.h"
#include "merkle/tree.h"
#include "openings.h"

namespace m31p2 {

namespace {

using bridge::opening_as;

// Deep-copies each opening and keeps the engine's order, so entry i here answers the same index as
// entry i of the input.
std::vector<Opening> to_public(const std::vector<merkle::Opening>& openings) {
  std::vector<Opening> p;
  p.reserve(openings.size());
  for (const merkle::Opening& o : openings) p.push_back(opening_as<Opening>(o));
  return p;
}

// Host parameters either way: the same fields, tables copied.
template <class To, class From>
To parameters_as(const From& p) {
  // The braces fill To by position, so both parameter types must declare these fields in this same
  // order. Exchanging two fields of one type in either struct would still compile and would swap
  // their values silently. The bridge calls convert in both directions, which lets one template
  // serve builtin() and verify().
  return To{p.width,
            p.rate,
            p.alpha,
            p.internal_rounds,
            p.external_rounds,
            bridge::mds(p.mds_type),
            bridge::diffusion(p.diffusion),
            bridge::table(p.round_constants),
            bridge::table(p.internal_matrix_diag)};
}

}  // namespace

HostParameters HostParameters::builtin(uint32_t width, uint32_t rate, MdsType mds_type,
                                       DiffusionStrategy diffusion) {
  return parameters_as<HostParameters>(
      merkle::HostParameters::builtin(width, rate, bridge::mds(mds_type), bridge::diffusion(diffusion)));
}

// Keeps the constructor's settings beside the tree so that commit_part() derives its split from
// the same values the tree was built with. The hasher is only referenced, so the engine hasher
// behind the constructor's argument must outlive this object.
struct Tree::Engine {
  merkle::Tree tree;
  // What a part's split is computed with.
  const poseidon2::Poseidon2<bridge::M31>& hasher;
  Layout layout;
  uint32_t digest_len;
};

Tree::Tree(const Poseidon2& hasher, Layout layout, uint32_t digest_len)
    : engine_(new Engine{merkle::Tree(hasher.engine_->hasher, layout, digest_len), hasher.engine_->hasher, layout,
                         digest_len}) {}

// Defaulted here rather than in the class, because destroying or replacing the engine needs Engine
// to be a complete type.
Tree::~Tree() = default;
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;

Status Tree::commit(const std::vector<Matrix>& matrices, const DeviceContext& ctx) {
  // Host records: the engine reads them during the call only.
  const std::vector<bridge::EngineMatrix> records = bridge::records(matrices);
  return bridge::settled([&] { return engine_->tree.commit(records, bridge::context(ctx)); });
}

Status Tree::commit_part(const std::vector<MatrixShape>& shapes, uint64_t parts, uint64_t part,
                         const std::vector<Matrix>& matrices, const DeviceContext& ctx) {
  const Engine& e = *engine_;
  // The split comes from the shapes, not from the matrices passed for this part. It is computed
  // before the tree is touched, so arguments refused here leave the tree as it was.
  const merkle::Split split =
      merkle::make_split(shapes, e.layout, e.hasher.width, e.hasher.rate, e.digest_len, parts, "Tree::commit_part");
  const std::vector<bridge::EngineMatrix> records = bridge::records(matrices);
  return bridge::settled([&] { return merkle::commit_part(engine_->tree, split, part, records, bridge::context(ctx)); });
}

std::vector<uint8_t> Tree::save() {
  return bridge::settled_value([&] { return engine_->tree.save(); });
}

Status Tree::load(const std::vector<uint8_t>& record, const DeviceContext& ctx) {
  return bridge::settled([&] { return engine_->tree.load(record.data(), record.size(), bridge::context(ctx)); });
}

Status Tree::root(uint32_t* digest) {
  // The engine writes through the caller's pointer, which needs room for digest_len elements.
  return bridge::settled([&] { return engine_->tree.root(bridge::elements(digest)); });
}

Status Tree::open(const std::vector<uint64_t>& indices, std::vector<Opening>& openings) {
  std::vector<merkle::Opening> opened;
  const Status status = bridge::settled([&] { return engine_->tree.open(indices, opened); });
  // Runs whatever the status is: the caller's previous openings are replaced even after a failure,
  // by whatever the engine had put in opened.
  openings = to_public(opened);
  return status;
}

// The engine's raising forms, whose failures settled() clears as well.
std::vector<uint32_t> Tree::root() {
  return bridge::table(bridge::settled_value([&] { return engine_->tree.root(); }));
}

std::vector<Opening> Tree::open(const std::vector<uint64_t>& indices) {
  return to_public(bridge::settled_value([&] { return engine_->tree.open(indices); }));
}

// Wraps the index in a one-element list and moves the single result out of the temporary, which
// avoids copying its rows and siblings.
Opening Tree::open(uint64_t index) { return std::move(open(std::vector<uint64_t>{index})[0]); }

bool Tree::verify(const HostParameters& parameters, Layout layout, uint32_t digest_len,
                  const std::vector<uint32_t>& root, const Opening& opening, const std::vector<MatrixShape>& shapes) {
  // Uses nothing of a Tree object or a device context. The parameter tables, root and opening are
  // converted again on each call.
  return merkle::Tree::verify(parameters_as<merkle::HostParameters>(parameters), layout, digest_len,
                              bridge::table(root), opening_as<merkle::Opening>(opening), shapes);
}

}  // namespace m31p2
