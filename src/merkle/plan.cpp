// Building the plan of a tree: the layout's rules on heights and hasher
// parameters, the layer sizes, and the layer regions.
#include <algorithm>
#include <string>

#include "fields/m31.h"
#include "gpu-utils/byte_size.h"
#include "gpu-utils/error.h"
#include "merkle/layout.h"
#include "poseidon2/kernels/launch_geometry.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/widths.h"

namespace merkle {

namespace {

constexpr uint64_t kThreadsPerBlock = poseidon2::kThreadsPerBlock;

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// ceil(v / 2^s) for s < 64.
uint64_t ceil_div_pow2(uint64_t v, uint32_t s) { return (v >> s) + ((v & ((uint64_t(1) << s) - 1)) != 0); }

// `at` is the failing check's own site, which the report names.
[[noreturn]] void refuse(const std::string& message, const char* function, CheckSite at) {
  argument_error(message.c_str(), function, at);
}

}  // namespace

// Every launched thread below the layer size next_pow_of_two(n) writes, so a
// layer that is not a power of two gets up to kThreadsPerBlock - 1 extra nodes.
uint64_t written_by_compress_and_inject(uint64_t n) {
  uint64_t pow2 = 1;
  while (pow2 < n) pow2 <<= 1;
  const uint64_t launched = (n + kThreadsPerBlock - 1) / kThreadsPerBlock * kThreadsPerBlock;
  return std::min(launched, pow2);
}

uint32_t log2_ceil(uint64_t v) {
  uint32_t s = 0;
  while (s < 64 && (uint64_t(1) << s) < v) ++s;
  return s;
}

uint64_t Plan::opened_row(uint32_t m, uint64_t index) const {
  return index >> (log2_ceil(max_height) - log2_ceil(shapes[m].height));
}

void check_parameters(Layout layout, uint32_t width, uint32_t rate, uint32_t digest_len, const char* function) {
  if (layout == Layout::plonky3) {
    if (width != 16 || rate != 8 || digest_len != 8)
      refuse("the plonky3 layout needs a width-16 hasher of rate 8 and digests of 8 elements, not width " +
                 std::to_string(width) + ", rate " + std::to_string(rate) + ", digest_len " +
                 std::to_string(digest_len),
             function, M31_HERE);
    return;
  }
  if (layout != Layout::native) refuse("unknown layout " + std::to_string(int32_t(layout)), function, M31_HERE);
  if (!poseidon2::with_width(width, [](auto) {}))
    refuse("width " + std::to_string(width) + " is not one of " + poseidon2::supported_widths_text(), function,
           M31_HERE);
  if (rate == 0 || rate > width)
    refuse("the rate " + std::to_string(rate) + " must be at least 1 and at most the width " + std::to_string(width),
           function, M31_HERE);
  if (digest_len == 0 || 2 * uint64_t(digest_len) > width)
    refuse("digest_len " + std::to_string(digest_len) + " must be at least 1 and at most half the width " +
               std::to_string(width),
           function, M31_HERE);
}

Plan make_plan(const std::vector<MatrixShape>& shapes, Layout layout, uint32_t width, uint32_t rate,
               uint32_t digest_len, const char* function) {
  check_parameters(layout, width, rate, digest_len, function);
  if (shapes.empty()) refuse("a commitment needs at least one matrix", function, M31_HERE);
  Plan plan{layout, digest_len, 0, shapes, {}, 0};
  for (const MatrixShape& s : shapes) plan.max_height = std::max(plan.max_height, s.height);
  const uint64_t max_height = plan.max_height;
  // Row and node indices are 32-bit thread indices in the kernels.
  if (max_height > (uint64_t(1) << 31))
    refuse("height " + std::to_string(max_height) + " exceeds the largest supported height 2^31", function, M31_HERE);

  // Layer j has ceil(H / 2^j) nodes in both layouts (the native one only
  // sees powers of two); a matrix enters the layer of its height.
  const uint32_t depth = log2_ceil(max_height);
  for (size_t m = 0; m < shapes.size(); ++m) {
    const uint64_t h = shapes[m].height;
    const std::string which = "matrix " + std::to_string(m) + " has height " + std::to_string(h);
    if (h == 0) refuse(which + ": every matrix needs at least one row", function, M31_HERE);
    if (layout == Layout::native && !is_power_of_two(h))
      refuse(which + ": the native layout takes heights that are powers of two", function, M31_HERE);
    if (layout == Layout::plonky3 && ceil_div_pow2(max_height, depth - log2_ceil(h)) != h)
      refuse(which + ": the plonky3 layout takes only heights ceil(" + std::to_string(max_height) +
                 " / 2^s), the tallest being " + std::to_string(max_height),
             function, M31_HERE);
    // Staging a host matrix, and copying an opened row, take sizes in bytes.
    uint64_t bytes = 0;
    if (!gpu::product_fits({shapes[m].width, h, sizeof(m31::M31)}, &bytes))
      refuse("matrix " + std::to_string(m) + " has width " + std::to_string(shapes[m].width) + " and height " +
                 std::to_string(h) + ": width x height x " + std::to_string(sizeof(m31::M31)) +
                 " bytes do not fit in 64 bits",
             function, M31_HERE);
  }

  for (uint32_t j = 0; j <= depth; ++j) {
    Layer layer{ceil_div_pow2(max_height, j), false, false, {}, 0, 0};
    layer.padded = layout == Layout::plonky3 && layer.nodes > 1 && layer.nodes % 2 == 1;
    // Layer sizes fall strictly down to 1, so each height names one layer.
    // Stable: equal heights keep their commit order.
    for (size_t m = 0; m < shapes.size(); ++m)
      if (shapes[m].height == layer.nodes) layer.matrices.push_back(uint32_t(m));
    layer.injects = j > 0 && (layout == Layout::native || !layer.matrices.empty());
    plan.layers.push_back(layer);
  }

  // Regions: a layer's own digests and its padding, what its kernel writes
  // past them, and what the next layer's compress_and_inject reads of it.
  for (size_t j = 0; j < plan.layers.size(); ++j) {
    Layer& layer = plan.layers[j];
    uint64_t capacity = layer.nodes + layer.padded;
    if (layer.injects) capacity = std::max(capacity, written_by_compress_and_inject(layer.nodes));
    if (j + 1 < plan.layers.size() && plan.layers[j + 1].injects)
      capacity = std::max(capacity, 2 * written_by_compress_and_inject(plan.layers[j + 1].nodes));
    layer.capacity = capacity;
    layer.offset = plan.layer_elements;
    plan.layer_elements += capacity * digest_len;
  }
  return plan;
}

}  // namespace merkle
