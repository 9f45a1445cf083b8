// Shared pieces of the Merkle suites: records of host matrices, some of them
// copied to the device, and the width-16 parameter set of the vector files as a hasher
// and as host parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fields/m31.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "merkle/host_parameters.h"
#include "poseidon2/poseidon2.h"
#include "support/device_array.h"
#include "support/json.h"
#include "support/m31_printing.h"

namespace merkle_test {

using m31::M31;

// Device copies of host matrices, freed with the object.
using DeviceMatrices = std::vector<std::unique_ptr<DeviceArray<M31>>>;

// Host records of `matrices` (a tree takes them from host memory); those
// whose `on_device(i)` holds point at a device copy of the values.
template <class OnDevice>
std::vector<matrix::Matrix<M31>> records(std::vector<HostMatrix>& matrices, DeviceMatrices& device,
                                         OnDevice on_device) {
  std::vector<matrix::Matrix<M31>> r;
  for (size_t i = 0; i < matrices.size(); ++i) {
    HostMatrix& m = matrices[i];
    M31* values = m.values.data();
    if (on_device(i)) {
      device.push_back(std::make_unique<DeviceArray<M31>>(m.values));
      values = device.back()->get();
    }
    r.push_back({values, m.width, m.height});
  }
  return r;
}

inline std::string vector_path(const std::string& name) { return std::string(M31_TEST_VECTORS) + "/" + name; }

inline std::vector<M31> elements(const json::Value& array) {
  std::vector<M31> e;
  for (const json::Value& v : array.items) e.push_back(M31::from_u32(uint32_t(v.number)));
  return e;
}

// The width-16 parameter set that the vector files were made with (explicit
// constants, circulant 4x4 block), rate 8.
inline merkle::HostParameters reference_parameters() {
  const json::Value set = json::read_file(vector_path("external_m31_w16.json"));
  return merkle::HostParameters{uint32_t(set["width"].number),
                                8,
                                uint32_t(set["alpha"].number),
                                uint32_t(set["internal_rounds"].number),
                                uint32_t(set["external_rounds"].number),
                                poseidon2::MdsType(set["mds_type"].number),
                                poseidon2::DiffusionStrategy(set["diffusion"].number),
                                elements(set["round_constants"]),
                                elements(set["internal_matrix_diag"])};
}

inline std::unique_ptr<poseidon2::Poseidon2<M31>> make_hasher(const merkle::HostParameters& p,
                                                              device_context::DeviceContext& ctx) {
  return std::make_unique<poseidon2::Poseidon2<M31>>(p.width, p.rate, p.alpha, p.internal_rounds, p.external_rounds,
                                                     p.round_constants.data(), p.internal_matrix_diag.data(),
                                                     p.mds_type, p.diffusion, ctx);
}

}  // namespace merkle_test
