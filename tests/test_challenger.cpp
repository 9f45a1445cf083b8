// The transcript against Plonky3's duplex challenger
// (tests/vectors/plonky3_challenger_w16.json): every step of the six
// transcripts and every grinding case, the refusals, and a grind cancelled
// from another thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <m31_poseidon2/challenger.hpp>
#include <m31_poseidon2/errors.hpp>
#include <m31_poseidon2/hasher.hpp>

#include "support/device.h"
#include "support/json.h"

namespace {

using m31p2::Challenger;

std::vector<uint32_t> words(const json::Value& array) {
  std::vector<uint32_t> w;
  for (const json::Value& v : array.items) w.push_back(uint32_t(v.number));
  return w;
}

const json::Value& vectors() {
  static const json::Value file = json::read_file(M31_TEST_VECTORS "/plonky3_challenger_w16.json");
  return file;
}

// Plonky3's width-16 permutation, rate 8, as explicit constants.
m31p2::Poseidon2 plonky3_hasher(uint32_t width = 16, uint32_t rate = 8) {
  const json::Value set = json::read_file(M31_TEST_VECTORS "/external_m31_w16.json");
  const std::vector<uint32_t> rc = words(set["round_constants"]), diag = words(set["internal_matrix_diag"]);
  return m31p2::Poseidon2(width, rate, uint32_t(set["alpha"].number), uint32_t(set["internal_rounds"].number),
                          uint32_t(set["external_rounds"].number), rc.data(), diag.data(),
                          m31p2::MdsType(set["mds_type"].number), m31p2::DiffusionStrategy(set["diffusion"].number));
}

std::vector<uint32_t> state(const Challenger& c) {
  const std::array<uint32_t, 16> s = c.state();
  return std::vector<uint32_t>(s.begin(), s.end());
}

// Applies one op of the file; returns what it output, in the file's form.
std::vector<uint32_t> apply(Challenger& c, const json::Value& op) {
  const std::string& name = op["op"].text;
  if (name == "observe") {
    c.observe(words(op["values"]));
    return {};
  }
  if (name == "sample") return c.sample(op["count"].number);
  return {c.sample_bits(uint32_t(op["bits"].number))};
}

class ChallengerTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DEVICE(); }
};

TEST_F(ChallengerTest, TranscriptsReproduceEveryOutputAndState) {
  const m31p2::Poseidon2 hasher = plonky3_hasher();
  for (const json::Value& t : vectors()["transcripts"].items) {
    SCOPED_TRACE(t["name"].text);
    Challenger c(hasher);
    std::vector<uint32_t> samples;
    for (const json::Value& op : t["ops"].items) {
      SCOPED_TRACE(op["op"].text);
      const std::vector<uint32_t> out = apply(c, op);
      samples.insert(samples.end(), out.begin(), out.end());
      if (op["op"].text == "sample") {
        EXPECT_EQ(out, words(op["out"]));
      } else if (op["op"].text == "sample_bits") {
        EXPECT_EQ(out, std::vector<uint32_t>{uint32_t(op["out"].number)});
      }
      EXPECT_EQ(state(c), words(op["state_after"]));
      EXPECT_EQ(c.input_buffered(), op["input_buffered"].number);
      EXPECT_EQ(c.output_available(), op["output_available"].number);
    }
    EXPECT_EQ(samples, words(t["samples"]));
  }
}

// Each case from a fork of the prefix: grind gives the smallest witness,
// check_witness accepts it and refuses the one below, and the transcript
// afterwards holds the file's state and next sample, after grind as after
// check_witness.
TEST_F(ChallengerTest, GrindFindsTheSmallestWitnessOfEveryCase) {
  const m31p2::Poseidon2 hasher = plonky3_hasher();
  for (const json::Value& g : vectors()["grinding"].items) {
    SCOPED_TRACE(g["name"].text);
    Challenger prefix(hasher);
    for (const json::Value& op : g["prefix_ops"].items) apply(prefix, op);
    ASSERT_EQ(state(prefix), words(g["prefix_state"]));
    ASSERT_EQ(prefix.input_buffered(), g["prefix_input_buffered"].number);
    ASSERT_EQ(prefix.output_available(), g["prefix_output_available"].number);
    for (const json::Value& k : g["cases"].items) {
      const uint32_t bits = uint32_t(k["bits"].number), witness = uint32_t(k["witness"].number);
      SCOPED_TRACE("bits " + std::to_string(bits));
      Challenger ground = prefix.fork();
      EXPECT_EQ(ground.grind(bits), witness);
      EXPECT_EQ(state(ground), words(k["state_after_check_witness"]));
      EXPECT_EQ(ground.sample(), k["next_sample"].number);
      Challenger checked = prefix.fork();
      EXPECT_EQ(checked.check_witness(bits, witness), k["check_witness_witness"].boolean);
      EXPECT_EQ(state(checked), words(k["state_after_check_witness"]));
      if (witness > 0) {
        Challenger below = prefix.fork();
        EXPECT_EQ(below.check_witness(bits, witness - 1), k["check_witness_witness_minus_1"].boolean);
      }
    }
    EXPECT_EQ(state(prefix), words(g["prefix_state"])) << "forks leave the prefix alone";
  }
}

// A search's first batch holds at most 8 times the expected 2^bits candidates:
// after observing 328, the smallest 12-bit witness is 48007, past 2^15, so
// the search finds it in a later batch, and every candidate below it fails.
TEST_F(ChallengerTest, GrindFindsTheSmallestWitnessPastItsFirstBatch) {
  const m31p2::Poseidon2 hasher = plonky3_hasher();
  Challenger prefix(hasher);
  prefix.observe(328u);
  EXPECT_EQ(prefix.fork().grind(12), 48007u);
  uint32_t passing = 0;
  for (uint32_t w = 0; w <= 48007u; ++w) passing += prefix.fork().check_witness(12, w) ? 1 : 0;
  EXPECT_EQ(passing, 1u);
}

TEST_F(ChallengerTest, ZeroBitsAcceptAndChangeNothing) {
  const m31p2::Poseidon2 hasher = plonky3_hasher();
  Challenger c(hasher);
  c.observe({1, 2, 3});
  const std::vector<uint32_t> before = state(c);
  EXPECT_TRUE(c.check_witness(0, 12345));
  EXPECT_EQ(c.grind(0), 0u);
  EXPECT_EQ(state(c), before);
  EXPECT_EQ(c.input_buffered(), 3u);
  EXPECT_EQ(c.sample_bits(0), 0u);
}

// Every refusal names its reason, and a refused call leaves the transcript as it was.
TEST_F(ChallengerTest, RefusesBitCountsAboveThirtyAndNonCanonicalValues) {
  const m31p2::Poseidon2 hasher = plonky3_hasher();
  const struct {
    const char* name;
    void (*call)(Challenger&);
    const char* text;
  } cases[] = {
      {"sample_bits 31", [](Challenger& c) { c.sample_bits(31); }, "bits 31: must be at most 30"},
      {"check_witness 31", [](Challenger& c) { c.check_witness(31, 0); }, "bits 31: must be at most 30"},
      {"grind 64", [](Challenger& c) { c.grind(64); }, "bits 64: must be at most 30"},
      {"observe p", [](Challenger& c) { c.observe(2147483647u); }, "value 2147483647 at index 0 is not a canonical"},
      {"observe a slice with 2^32 - 1", [](Challenger& c) { c.observe({1, 2, 0xffffffffu}); },
       "value 4294967295 at index 2 is not a canonical"},
      {"witness p", [](Challenger& c) { c.check_witness(4, 2147483647u); }, "value 2147483647 at index 0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Challenger c(hasher);
    c.observe({5, 6});
    c.sample();
    const std::vector<uint32_t> before = state(c);
    try {
      k.call(c);
      ADD_FAILURE() << "not refused";
    } catch (const m31p2::KovrelError& e) {
      EXPECT_EQ(e.error_code, int32_t(m31p2::ErrorCode::InvalidArgument));
      EXPECT_FALSE(e.is_runtime_error());
      EXPECT_NE(std::string(e.what()).find(k.text), std::string::npos) << e.what();
    }
    EXPECT_EQ(state(c), before);
    EXPECT_EQ(c.input_buffered(), 0u);
    EXPECT_EQ(c.output_available(), 7u);
  }
}

TEST_F(ChallengerTest, RefusesHashersOfAnotherWidthOrRate) {
  const m31p2::Poseidon2 wide(24, 8), slow(16, 4);
  for (const m31p2::Poseidon2* h : {&wide, &slow}) {
    try {
      Challenger c(*h);
      ADD_FAILURE() << "not refused";
    } catch (const m31p2::KovrelError& e) {
      EXPECT_NE(std::string(e.what()).find("a transcript needs a hasher of width 16 and rate 8"), std::string::npos)
          << e.what();
    }
  }
}

// A search of 30 bits (about 2^30 candidates) cancelled from another thread
// returns soon after, with the transcript unchanged. The bound only catches a
// search that ignores the request.
TEST_F(ChallengerTest, GrindCancelledFromAnotherThreadReturnsPromptly) {
  const m31p2::Poseidon2 hasher = plonky3_hasher();
  Challenger c(hasher);
  c.observe({7, 8, 9});
  const std::vector<uint32_t> before = state(c);
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled = std::chrono::steady_clock::now();
    cancel = true;
  });
  const std::optional<uint32_t> witness = c.grind(30, cancel);
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  if (witness) {
    // A witness among the first candidates: then it must be a valid one.
    Challenger check(hasher);
    check.observe({7, 8, 9});
    EXPECT_TRUE(check.check_witness(30, *witness));
  } else {
    EXPECT_LT(returned - cancelled, std::chrono::seconds(10));
    EXPECT_EQ(state(c), before);
    EXPECT_EQ(c.input_buffered(), 3u);
  }
}

}  // namespace
