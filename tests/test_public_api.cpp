// The installed C++ interface (namespace m31p2) seen as a user sees it: the
// benchmark batch's digests, a Plonky3 commitment reproduced, opened and
// verified, refusals caught as m31p2::KovrelError with the engine's report,
// runtime statuses and the version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <m31_poseidon2/constants.hpp>
#include <m31_poseidon2/errors.hpp>
#include <m31_poseidon2/hasher.hpp>
#include <m31_poseidon2/merkle.hpp>
#include <m31_poseidon2/version.h>

#include "support/device.h"
#include "support/json.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Reads whitespace-separated decimal numbers until extraction fails. A missing file therefore
// gives an empty vector, which the size check reports. That check is non-fatal because a fatal one
// cannot be used in a function that returns a value.
std::vector<uint32_t> bench_digests() {
  std::ifstream f(M31_TEST_VECTORS "/bench_1024.txt");
  std::vector<uint32_t> digests;
  for (uint32_t d; f >> d;) digests.push_back(d);
  EXPECT_EQ(digests.size(), 1024u) << "bench_1024.txt";
  return digests;
}

// Each JSON number is narrowed to 32 bits, so the arrays passed in must hold values in that range.
std::vector<uint32_t> words(const json::Value& array) {
  std::vector<uint32_t> w;
  for (const json::Value& v : array.items) w.push_back(uint32_t(v.number));
  return w;
}

// Plonky3's width-16 permutation, rate 8, as the vector files give it.
m31p2::HostParameters plonky3_parameters() {
  const json::Value set = json::read_file(M31_TEST_VECTORS "/external_m31_w16.json");
  // The initializer is positional, so its order must follow the fields of HostParameters. The
  // literal 8 is the rate, which is set here and not read from the JSON.
  return m31p2::HostParameters{uint32_t(set["width"].number),
                               8,
                               uint32_t(set["alpha"].number),
                               uint32_t(set["internal_rounds"].number),
                               uint32_t(set["external_rounds"].number),
                               m31p2::MdsType(set["mds_type"].number),
                               m31p2::DiffusionStrategy(set["diffusion"].number),
                               words(set["round_constants"]),
                               words(set["internal_matrix_diag"])};
}

// "[2, 3, ...]": the supported widths as the reports write them.
std::string widths_text() {
  // The first width is preceded by the bracket and each later one by a comma and a space, so the
  // text can be compared character for character with the printed reports.
  std::string text;
  for (uint32_t w : m31p2::supported_widths()) text += (text.empty() ? "[" : ", ") + std::to_string(w);
  return text + "]";
}

// Passes pointers into p's vectors to the constructor. The caller below keeps its parameters in
// scope for as long as the hasher.
m31p2::Poseidon2 hasher_of(const m31p2::HostParameters& p) {
  return m31p2::Poseidon2(p.width, p.rate, p.alpha, p.internal_rounds, p.external_rounds, p.round_constants.data(),
                          p.internal_matrix_diag.data(), p.mds_type, p.diffusion);
}

}  // namespace

TEST(PublicApi, HashesTheBenchmarkBatch) {
  REQUIRE_DEVICE();
  const uint32_t states = 1024, width = 16;
  std::vector<uint32_t> input(states * width);
  // Word i holds the value i, so state k is 16k to 16k + 15. The largest value, 16383, is far
  // below the modulus, so no word needs reducing.
  for (uint32_t i = 0; i < input.size(); ++i) input[i] = i;
  const std::vector<uint32_t> expected = bench_digests();
  const m31p2::BuiltinParameters set = m31p2::builtin_parameters(width);
  // The built-in set by width, the same set as explicit constants, and a
  // hasher that has been moved.
  const std::pair<const char*, std::function<m31p2::Poseidon2()>> hashers[] = {
      {"built-in", [] { return m31p2::Poseidon2(16, 16); }},
      {"explicit constants",
       [&] {
         return m31p2::Poseidon2(set.width, 16, set.alpha, set.internal_rounds, set.external_rounds,
                                 set.round_constants, set.internal_matrix_diag, m31p2::MdsType::STANDARD_M4,
                                 m31p2::DiffusionStrategy::STANDARD_DIFFUSION);
       }},
      {"moved",
       [] {
         // first is destroyed when the lambda returns, so the hasher handed out works only if the
         // move transferred everything that hashing needs.
         m31p2::Poseidon2 first(16, 16);
         m31p2::Poseidon2 second(std::move(first));
         return second;
       }},
  };
  for (const auto& [name, make] : hashers) {
    SCOPED_TRACE(name);
    // Each hasher is built inside the loop and not in the table, so a construction failure is
    // reported under its own trace name.
    const m31p2::Poseidon2 hasher = make();
    EXPECT_EQ(hasher.width(), width);
    EXPECT_EQ(hasher.rate(), 16u);
    std::vector<uint32_t> digests(states);
    // Each state absorbs all 16 words and yields one output word, so 1024 states fill exactly the
    // 1024 digests compared below.
    ASSERT_EQ(hasher.hash_many(input.data(), digests.data(), states, width, 1), m31p2::Status::Success);
    EXPECT_EQ(digests, expected);
  }
}

// Device buffers, asynchronous, on a stream of the caller's: the flags and
// the stream reach the engine.
TEST(PublicApi, HashesDeviceBuffersOnTheCallersStream) {
  REQUIRE_DEVICE();
  const uint32_t states = 1024, width = 16;
  std::vector<uint32_t> input(states * width);
  for (uint32_t i = 0; i < input.size(); ++i) input[i] = i;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  uint32_t* d_input = nullptr;
  uint32_t* d_output = nullptr;
  // The input takes 1024 * 16 * 4 = 65536 bytes on the device, and the output, at one word per
  // state, takes 4096.
  ASSERT_EQ(cudaMalloc(&d_input, input.size() * sizeof(uint32_t)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_output, states * sizeof(uint32_t)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_input, input.data(), input.size() * sizeof(uint32_t), cudaMemcpyHostToDevice), cudaSuccess);
  {
    // The inner scope destroys the hasher, which was built on this stream, before the stream
    // itself is destroyed at the end of the test.
    const m31p2::DeviceContext ctx{stream, 0, nullptr};
    const m31p2::Poseidon2 hasher(16, 16, m31p2::MdsType::STANDARD_M4, m31p2::DiffusionStrategy::STANDARD_DIFFUSION,
                                  ctx);
    // The flags declare both buffers to be device memory and the call asynchronous. The same
    // context goes to the hasher and to the call, so both use the caller's stream.
    const m31p2::SpongeConfig cfg{ctx, true, true, true};
    ASSERT_EQ(hasher.hash_many(d_input, d_output, states, width, 1, cfg), m31p2::Status::Success);
    // An asynchronous call may return before the digests are written, so the stream has to drain
    // before the output is copied back.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  }
  std::vector<uint32_t> digests(states);
  ASSERT_EQ(cudaMemcpy(digests.data(), d_output, states * sizeof(uint32_t), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(digests, bench_digests());
  cudaFree(d_input);
  cudaFree(d_output);
  cudaStreamDestroy(stream);
}

// Case f of the Plonky3 vectors: three matrices of heights 100, 50 and 7.
TEST(PublicApi, CommitsOpensAndVerifiesAPlonky3Tree) {
  REQUIRE_DEVICE();
  const json::Value file = json::read_file(M31_TEST_VECTORS "/plonky3_mmcs_w16.json");
  // found points into file, so file must outlive each use of the case below.
  const json::Value* found = nullptr;
  for (const json::Value& c : file["cases"].items)
    if (c["name"].text == "f") found = &c;
  ASSERT_NE(found, nullptr);
  const json::Value& c = *found;

  std::vector<std::vector<uint32_t>> values;
  std::vector<m31p2::Matrix> matrices;
  std::vector<m31p2::MatrixShape> shapes;
  for (size_t m = 0; m < c["matrices"].size(); ++m) {
    // A matrix entry in the vector file is a pair, width first and then height.
    const uint64_t width = c["matrices"][m][0].number, height = c["matrices"][m][1].number;
    std::vector<uint32_t> v;
    // Values are laid out row by row from a fixed formula: matrix 1, row 2, column 3 holds 1000003
    // + 2 * 7919 + 3 = 1015844. The expected root depends on these exact numbers.
    for (uint64_t r = 0; r < height; ++r)
      for (uint64_t col = 0; col < width; ++col) v.push_back(uint32_t((1000003 * m + 7919 * r + col) % 0x7fffffffu));
    values.push_back(std::move(v));
    shapes.push_back({width, height});
  }
  // The matrices carry raw pointers to the values, so they are made in a second pass, once values
  // has its final contents, and values must stay alive through the commit.
  for (size_t m = 0; m < values.size(); ++m) matrices.push_back({values[m].data(), shapes[m].width, shapes[m].height});

  const m31p2::HostParameters parameters = plonky3_parameters();
  const m31p2::Poseidon2 hasher = hasher_of(parameters);
  m31p2::Tree tree(hasher, m31p2::Layout::plonky3);
  ASSERT_EQ(tree.commit(matrices), m31p2::Status::Success);
  const std::vector<uint32_t> root = tree.root();
  EXPECT_EQ(root, words(c["root"]));

  std::vector<uint64_t> indices;
  for (const json::Value& o : c["openings"].items) indices.push_back(o["index"].number);
  const std::vector<m31p2::Opening> openings = tree.open(indices);
  // The count is a fatal check because the loop below indexes openings, indices and the expected
  // list together.
  ASSERT_EQ(openings.size(), indices.size());
  for (size_t k = 0; k < openings.size(); ++k) {
    const json::Value& want = c["openings"][k];
    SCOPED_TRACE("index " + std::to_string(indices[k]));
    const m31p2::Opening& o = openings[k];
    EXPECT_EQ(o.index, indices[k]);
    // An opening carries one row for each committed matrix, in the order the matrices were given.
    // The sizes are compared first so that the element loops stay in range.
    ASSERT_EQ(o.opened_rows.size(), want["opened_rows"].size());
    for (size_t m = 0; m < o.opened_rows.size(); ++m) EXPECT_EQ(o.opened_rows[m], words(want["opened_rows"][m]));
    ASSERT_EQ(o.siblings.size(), want["siblings"].size());
    for (size_t s = 0; s < o.siblings.size(); ++s) EXPECT_EQ(o.siblings[s], words(want["siblings"][s]));
    // verify is a static member that works from the parameters, root, opening and shapes, so the
    // tree that made the opening takes no part in the check.
    EXPECT_TRUE(m31p2::Tree::verify(parameters, m31p2::Layout::plonky3, 8, root, o, shapes));
    m31p2::Opening changed = o;
    // Flips the lowest bit of one value in the last matrix's row, on a copy. The rejection shows
    // that even this matrix, the shortest of the three, is bound to the root.
    changed.opened_rows.back()[0] ^= 1;
    EXPECT_FALSE(m31p2::Tree::verify(parameters, m31p2::Layout::plonky3, 8, root, changed, shapes));
  }
  // The status form gives the same openings; a moved tree keeps its commitment.
  m31p2::Tree moved(std::move(tree));
  std::vector<m31p2::Opening> again;
  // This form returns a status and fills the vector, where the earlier one returned the openings
  // directly. It runs on the moved tree, so it also shows that the commitment moved along.
  ASSERT_EQ(moved.open(indices, again), m31p2::Status::Success);
  ASSERT_EQ(again.size(), openings.size());
  // Index 1 requires the chosen case to list at least two openings.
  EXPECT_EQ(again[1].siblings, openings[1].siblings);
}

// Each refusal prints the engine's one report line and raises it as an
// m31p2::KovrelError with code InvalidArgument.
TEST(PublicApi, RefusalsAreKovrelErrorsWithTheEnginesReport) {
  REQUIRE_DEVICE();
  const std::string widths = "#width must be one of " + widths_text();
  const m31p2::Poseidon2 hasher(16, 16);
  // One word longer than the width, so the call with input length 17 is given a buffer that really
  // has that many words, and the length alone is the reason for refusal.
  std::vector<uint32_t> buffer(17);
  const struct {
    // The name expected in the report's "by:" field. It is placed in a regular expression
    // unescaped, so it must not contain special characters.
    const char* function;
    // The text that must directly follow "error: ". An empty string, as for Tree, leaves the
    // wording unchecked.
    std::string message;
    std::function<void()> call;
  } cases[] = {
      {"init_poseidon2_constants", "init_poseidon2_constants: " + widths, [] { (void)m31p2::Poseidon2(5, 5); }},
      {"SpongeHasher", "Input rate can not be bigger than preimage max length", [] { (void)m31p2::Poseidon2(16, 17); }},
      {"hash_many", "input_len 17 and output_len 1 must not exceed the width 16",
       [&] { (void)hasher.hash_many(buffer.data(), buffer.data(), 1, 17, 1); }},
      {"builtin_parameters", "builtin_parameters: " + widths, [] { (void)m31p2::builtin_parameters(5); }},
      {"HostParameters::builtin", "width 5 is not one of " + widths_text(),
       [] { (void)m31p2::HostParameters::builtin(5, 5); }},
      {"Tree", "", [&] { (void)m31p2::Tree(hasher, m31p2::Layout::plonky3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // Capturing starts before the call because the report is printed before the exception arrives.
    // GoogleTest allows one stderr capture at a time, so each path through the loop body has to
    // end it exactly once.
    CaptureStderr();
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const m31p2::KovrelError& e) {
      const std::string printed = GetCapturedStderr();
      EXPECT_EQ(e.error_code, int32_t(m31p2::ErrorCode::InvalidArgument));
      EXPECT_FALSE(e.is_runtime_error());
      // regex_match must cover the whole captured text, and the pattern allows a newline only at
      // its end, so a second printed line would fail the test.
      const std::regex line("Invalid argument : by: " + std::string(c.function) + " at: [^\n]+:[0-9]+ error: [^\n]*\n");
      EXPECT_TRUE(std::regex_match(printed, line)) << printed;
      EXPECT_NE(printed.find("error: " + c.message), std::string::npos) << printed;
      // what() is a fixed prefix followed by the printed line without its newline. That line
      // itself begins with "Invalid argument", so the words are expected twice in a row.
      EXPECT_EQ(std::string(e.what()), "Kovrel Error: Invalid argument " + printed.substr(0, printed.size() - 1));
      // The handler has already ended the capture, so it must skip the call after the try block,
      // which ends it when nothing was thrown.
      continue;
    }
    GetCapturedStderr();
  }
}

// A failed step comes back as the runtime's status code, whose text and name
// the runtime gives; raised, a runtime code carries the runtime's text.
TEST(PublicApi, StatusesAreTheRuntimesCodes) {
  REQUIRE_DEVICE();
  const m31p2::Poseidon2 hasher(16, 16);
  uint32_t none = 0;
  CaptureStderr();
  // A batch of zero states passes the argument checks and fails as a step, so it returns a status
  // where the refusals above throw. The word none only supplies a valid address.
  const m31p2::Status empty = hasher.hash_many(&none, &none, 0, 16, 1);
  GetCapturedStderr();
  EXPECT_EQ(int32_t(empty), int32_t(cudaErrorInvalidConfiguration));
  EXPECT_STREQ(m31p2::status_name(empty), "cudaErrorInvalidConfiguration");
  EXPECT_STREQ(m31p2::status_text(empty), cudaGetErrorString(cudaErrorInvalidConfiguration));
  EXPECT_STREQ(m31p2::status_name(m31p2::Status::Success), "cudaSuccess");
  // The failure is not left pending: the next batch succeeds.
  std::vector<uint32_t> input(16), digest(1);
  // Runs on the same hasher straight after the failure, so an error left pending in the runtime
  // would show up here.
  EXPECT_EQ(hasher.hash_many(input.data(), digest.data(), 1, 16, 1), m31p2::Status::Success);
  // Code 2 is the runtime's memory allocation error, as the expected text below shows. The error
  // is built directly, so no real allocation has to fail.
  const m31p2::KovrelError raised(m31p2::Status(2), "by: here");
  EXPECT_TRUE(raised.is_runtime_error());
  EXPECT_EQ(raised.error_code, 2);
  EXPECT_EQ(std::string(raised.what()), std::string("CUDA Error: ") + cudaGetErrorString(cudaErrorMemoryAllocation) +
                                            " by: here");
}

// Exactly the listed widths have a built-in set, whose tables are those the
// tree's host parameters hold.
TEST(PublicApi, SupportedWidthsAndBuiltinSets) {
  const std::vector<uint32_t> widths = m31p2::supported_widths();
  ASSERT_FALSE(widths.empty());
  // The order matters below, where back() is taken as the largest width.
  EXPECT_TRUE(std::is_sorted(widths.begin(), widths.end()));
  // Runs from 0 to one past the largest width, so the gaps between supported widths and the values
  // just outside the range are tested as well.
  for (uint32_t w = 0; w <= widths.back() + 1; ++w) {
    SCOPED_TRACE(w);
    const bool listed = std::find(widths.begin(), widths.end(), w) != widths.end();
    EXPECT_EQ(m31p2::is_supported_width(w), listed);
    if (!listed) continue;
    const m31p2::BuiltinParameters set = m31p2::builtin_parameters(w);
    EXPECT_EQ(set.width, w);
    EXPECT_EQ(set.alpha, 5u);
    EXPECT_EQ(set.external_rounds, 8u);
    // The length counts the constants the rounds consume, not all that the internal table stores:
    // width 2 with 25 internal rounds gives 2 * 8 + 25 = 41.
    EXPECT_EQ(set.round_constants_len, uint64_t(w) * set.external_rounds + set.internal_rounds);
    const m31p2::HostParameters host = m31p2::HostParameters::builtin(w, w);
    EXPECT_EQ(host.internal_rounds, set.internal_rounds);
    // The set exposes a pointer and a length, so the range is copied into a vector to compare
    // contents and size in one step.
    EXPECT_EQ(host.round_constants,
              std::vector<uint32_t>(set.round_constants, set.round_constants + set.round_constants_len));
    EXPECT_EQ(host.internal_matrix_diag, std::vector<uint32_t>(set.internal_matrix_diag, set.internal_matrix_diag + w));
  }
}

TEST(PublicApi, VersionMacrosMatchTheLibrary) {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d", M31_POSEIDON2_VERSION_MAJOR, M31_POSEIDON2_VERSION_MINOR,
                M31_POSEIDON2_VERSION_PATCH);
  // The numeric macros and the string macro are defined separately, so this catches a change made
  // to only one of them.
  EXPECT_STREQ(text, M31_POSEIDON2_VERSION_STRING);
  // Compares the version compiled into the library with the one in the headers, which differ when
  // the two come from different builds.
  EXPECT_STREQ(m31_poseidon2_version(), M31_POSEIDON2_VERSION_STRING);
  EXPECT_STREQ(m31p2::version(), M31_POSEIDON2_VERSION_STRING);
}
