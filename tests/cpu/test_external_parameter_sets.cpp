// The reference parameter sets of widths 16 and 24 (tests/vectors/external_*):
// given to a hasher through the explicit-constants path with CIRCULANT_M4,
// hash_many with output_len = width reproduces each set's known answer
// exactly, on the per-thread and on the block path.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_runtime/launch.h"
#include "poseidon2/poseidon2.h"
#include "support/m31_printing.h"
#include "support/runtime_fixture.h"

using m31::M31;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of "key" in the JSON text, which must be a non-negative integer
// or an array of them (all these files hold); empty when the key is missing.
std::vector<uint64_t> numbers(const std::string& json, const std::string& key) {
  std::vector<uint64_t> values;
  size_t at = json.find('"' + key + '"');
  if (at == std::string::npos) return values;
  at = json.find(':', at) + 1;
  while (std::isspace(static_cast<unsigned char>(json[at]))) ++at;
  const bool array = json[at] == '[';
  std::istringstream in(json.substr(array ? at + 1 : at));
  for (uint64_t v; in >> v;) {
    values.push_back(v);
    char separator = 0;
    if (!array || !(in >> separator) || separator != ',') break;
  }
  return values;
}

std::vector<M31> elements(const std::vector<uint64_t>& words) {
  std::vector<M31> e;
  for (uint64_t w : words) e.push_back(M31::from_u32(uint32_t(w)));
  return e;
}

uint32_t scalar(const std::string& json, const std::string& key) {
  const auto v = numbers(json, key);
  EXPECT_EQ(v.size(), 1u) << key;
  return v.empty() ? 0 : uint32_t(v[0]);
}

class ExternalParameterSets : public CleanRuntime {
 protected:
  void TearDown() override {
    cpu_runtime::set_per_thread_execution(false);
    CleanRuntime::TearDown();
  }
};

TEST_F(ExternalParameterSets, HashManyReproducesTheKnownAnswers) {
  for (const char* name : {"external_m31_w16.json", "external_m31_w24.json"}) {
    SCOPED_TRACE(name);
    const std::string json = read_file(std::string(M31_TEST_VECTORS) + "/" + name);
    ASSERT_FALSE(json.empty()) << "cannot read " << name;
    const uint32_t width = scalar(json, "width");
    const uint32_t internal_rounds = scalar(json, "internal_rounds");
    const uint32_t external_rounds = scalar(json, "external_rounds");
    const auto round_constants = elements(numbers(json, "round_constants"));
    const auto diag = elements(numbers(json, "internal_matrix_diag"));
    const auto input = elements(numbers(json, "input"));
    const auto known = elements(numbers(json, "output"));
    ASSERT_EQ(round_constants.size(), width * external_rounds + internal_rounds);
    ASSERT_EQ(diag.size(), width);
    ASSERT_EQ(input.size(), width);
    ASSERT_EQ(known.size(), width);
    EXPECT_EQ(scalar(json, "mds_type"), uint32_t(poseidon2::CIRCULANT_M4));

    device_context::DeviceContext ctx = device_context::get_default_device_context();
    const poseidon2::Poseidon2<M31> hasher(width, width, scalar(json, "alpha"), internal_rounds, external_rounds,
                                           round_constants.data(), diag.data(), poseidon2::CIRCULANT_M4,
                                           poseidon2::DiffusionStrategy(scalar(json, "diffusion")), ctx);
    // Copies of the one input: whole packs and a partial one, beyond one block.
    const uint32_t n = 37;
    std::vector<M31> batch;
    for (uint32_t s = 0; s < n; ++s) batch.insert(batch.end(), input.begin(), input.end());
    for (bool per_thread : {true, false}) {
      SCOPED_TRACE(per_thread ? "per-thread path" : "block path");
      cpu_runtime::set_per_thread_execution(per_thread);
      std::vector<M31> digests(n * width);
      ASSERT_EQ(hasher.hash_many(batch.data(), digests.data(), n, width, width, hash::default_sponge_config(ctx)),
                cudaSuccess);
      for (uint32_t s = 0; s < n; ++s)
        EXPECT_EQ(std::vector<M31>(digests.begin() + s * width, digests.begin() + (s + 1) * width), known)
            << "state " << s;
    }
  }
}

}  // namespace
