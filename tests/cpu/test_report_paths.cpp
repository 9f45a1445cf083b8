// Reports name the source of the failing check relative to the repository
// (`at: src/...`), whatever folder the library was built in, so that they
// read the same on every machine.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using m31::M31;

namespace {

// The repository's root, from the vectors folder the build names.
std::string source_root() {
  const std::string vectors = M31_TEST_VECTORS;
  return vectors.substr(0, vectors.size() - std::string("/tests/vectors").size());
}

class ReportPaths : public CleanRuntime {};

}  // namespace

TEST_F(ReportPaths, SourcesAreNamedRelativeToTheRepository) {
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  const auto host = reference::builtin_record(16);
  struct Case {
    const char* what;
    std::string source;  // where the check lives
    std::function<void()> refused;
  };
  const Case cases[] = {
      {"a width without built-in constants", "src/",
       [&] { poseidon2::Poseidon2<M31>(5, 5, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx); }},
      {"a rate above the width, checked in an engine header", "src/engine/",
       [&] {
         poseidon2::Poseidon2<M31>(16, 17, 5, 14, 8, host.round_constants, host.internal_matrix_diag,
                                   poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
       }},
  };
  const std::regex site(R"( at: ([^ \n]+):[0-9]+)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStderr();
    EXPECT_THROW(c.refused(), KovrelError);
    const std::string report = GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, site)) << report;
    const std::string file = m[1];
    EXPECT_EQ(file.rfind(c.source, 0), 0u) << report;
    EXPECT_TRUE(std::ifstream(source_root() + "/" + file).good()) << "no such source: " << file;
  }
}
