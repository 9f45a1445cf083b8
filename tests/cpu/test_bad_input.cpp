// Every input the library refuses, in one table with the exact code and
// message it gets (docs/errors.md is the same table for users). A refusal
// must also leave nothing allocated and the library usable. The driver's
// refused arguments (exit status 2) are covered by tests/test_driver.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "m31_poseidon2/m31_poseidon2.h"
#include "matrix/matrix.h"
#include "poseidon2/constants.h"
#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using m31::M31;
using Hasher = poseidon2::Poseidon2<M31>;

namespace {

// Begins at the '#' because the name of whatever refuses the width goes in front: a function for a
// constructor or the C interface, a permutation for a kernel. The list of widths comes from the
// library, so a newly supported width changes the expected text with it.
const std::string kWidths = "#width must be one of " + poseidon2::supported_widths_text();
const std::string kTooManyRounds =
    "Invalid rounds: width + width * external_rounds + internal_rounds must not exceed 2147483647";

// What a refused call gives: a KovrelError with code 1 raised by `function`
// with `message`, or a status code that comes back with its report.
struct Refusal {
  // Also picks the check made in the loop: with a function the whole report is matched, without
  // one the code decides how much of the output is compared.
  std::optional<std::string> function;  // set: an argument error
  // status() leaves this empty. For a runtime error the loop looks the text up from the code with
  // cudaGetErrorString, and for a bare 999 it asks just for some output.
  std::string message;                  // argument error: the message; status: the runtime text
  // Compared with the returned status or, when the call raises, with the exception's error_code.
  int32_t code;
};

// The code InvalidArgument tells the loop to demand an exception as well as the printed line.
Refusal argument_error(const std::string& function, const std::string& message) {
  return {function, message, InvalidArgument};
}
// No function name, so the loop expects a plain return value and treats an exception as a failure.
Refusal status(int32_t code) { return {std::nullopt, "", code}; }
// Refused through the C interface: the same one-line report, then 999.
Refusal c_refusal(const std::string& function, const std::string& message) {
  // A function name together with 999 makes the loop match the report exactly and also insist that
  // nothing was thrown.
  return {function, message, cudaErrorUnknown};
}

// One row of the table. The call is stored, not made, so that the loop can start the launch trace
// and the stderr capture before it runs.
struct Case {
  const char* input;
  // Helpers whose call returns no status give cudaSuccess after it, so a refusal that fails to
  // happen shows up as a wrong code.
  std::function<int32_t()> call;  // returns a status, or raises
  Refusal expected;
};

// Puts a backslash before each regex metacharacter so that a message matches literally: "2 *
// digest_len (digest_len 9)" becomes "2 \* digest_len \(digest_len 9\)". Unescaped, the star would
// act as a quantifier and the parentheses as a group. In the replacement, $& stands for the
// matched character.
std::string escaped(const std::string& s) { return std::regex_replace(s, std::regex(R"([\[\]\(\)\{\}\.\*\+\?\^\$\|\\#:])"), R"(\$&)"); }

// Holds one valid object of each kind, so that a case can get a single argument wrong and leave
// the rest good. The helpers turn each entry point into a call returning int32_t, the form the
// table stores.
class BadInput : public CleanRuntime {
 protected:
  // The base class goes first and rebaseline() last. In between, host16 must be filled before
  // width5 is built from its tables.
  void SetUp() override {
    CleanRuntime::SetUp();
    host16 = reference::builtin_record(16);
    width16 = std::make_unique<Hasher>(16, 16, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    // A rate of 0 passes the constructor, since the check there is against a rate above the width.
    // The matrix operations refuse it when called.
    rate0 = std::make_unique<Hasher>(16, 0, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    // Width 5 has no kernel; the width-16 tables are long enough for it.
    width5 = std::make_unique<Hasher>(5, 5, 5, 14, 8, host16.round_constants, host16.internal_matrix_diag,
                                      poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    // The C cases need a working handle too, so that a refused batch is put down to its arguments
    // and not to the hasher.
    ASSERT_EQ(m31_poseidon2_load_cuda(&c16, 16, 16, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &c_ctx), 0);
    // Room for a single matrix record, which is why the helpers below pass a matrix count of 1.
    ASSERT_EQ(cudaMalloc(&d_matrices, sizeof(matrix::Matrix<M31>)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_values, 4 * 16 * 4), cudaSuccess);
    // 1024 bytes, or 256 elements of 4 bytes. hash_2d gets the buffer as its output, while
    // compress splits it into two layers of 128 elements.
    ASSERT_EQ(cudaMalloc(&d_layer, 4 * 16 * 16), cudaSuccess);
    // The record is put together on the host but points at device memory, so its `values` must not
    // be read here.
    const matrix::Matrix<M31> record{d_values, 4, 4};
    ASSERT_EQ(cudaMemcpy(d_matrices, &record, sizeof(record), cudaMemcpyHostToDevice), cudaSuccess);
    // Moves the leak baseline past everything allocated above. Without it these live buffers and
    // hashers would count as leaked after the first case.
    rebaseline();
  }
  // Releases the fixture's own objects before the base class tears down, the reverse of the order
  // in SetUp.
  void TearDown() override {
    width16.reset();
    rate0.reset();
    width5.reset();
    m31_poseidon2_delete_cuda(c16);
    cudaFree(d_matrices);
    cudaFree(d_values);
    cudaFree(d_layer);
    CleanRuntime::TearDown();
  }

  // Views a table as the plain words the C interface takes. Nothing is copied, so the result is
  // good for as long as the table is.
  static const uint32_t* words(const M31* p) { return reinterpret_cast<const uint32_t*>(p); }

  // The extra element keeps data() non-null for a batch of 0 states, so that case is refused for
  // its size and not for a null pointer. The product is taken in 64 bits so that it cannot wrap.
  // For 2 states of 17 elements the input holds 2 * 17 + 1 = 35.
  int32_t hash(const Hasher& h, uint32_t states, uint32_t input_len, uint32_t output_len) {
    std::vector<M31> in(uint64_t(states) * input_len + 1), out(uint64_t(states) * output_len + 1);
    return h.hash_many(in.data(), out.data(), states, input_len, output_len, hash::default_sponge_config(ctx));
  }
  // `rows` stays 64 bits wide up to the library: cut to 32 bits, 2^32 + 1 rows would arrive as 1
  // and look like a good call.
  int32_t hash_2d(const Hasher& h, uint32_t output_len, uint64_t rows) {
    return h.hash_2d(d_matrices, d_layer, 1, output_len, rows, ctx);
  }
  // The previous layer is the first half of d_layer and the next layer starts 128 elements in. A
  // digest_len of 2^31 is tried because doubling it in 32 bits gives 0, which would slip under the
  // width limit.
  int32_t compress(const Hasher& h, uint32_t digest_len, uint64_t rows) {
    return h.compress_and_inject(d_matrices, 1, rows, d_layer, d_layer + 8 * 16, digest_len, ctx);
  }
  // Building the hasher is the call under test. Negative counts are passed as large unsigned
  // values, and the expected messages show the order of the checks: 2^32 - 1 full rounds fail as
  // odd, while 2^32 - 2 are even and get as far as the sign check. With 2^27 full rounds at width
  // 16 the sum is 16 + 2^31 + 14, past the limit of 2^31 - 1.
  int32_t create(uint32_t width, uint32_t rate, uint32_t alpha, uint32_t internal, uint32_t external) {
    // Tables long enough for every refused set below: create reads nothing before refusing.
    Hasher h(width, rate, alpha, internal, external, host16.round_constants, host16.internal_matrix_diag,
             poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    return cudaSuccess;
  }
  // Calls the function beneath the constructors directly, with plain integers cast to the enums,
  // so that values outside both enums, such as 2 or -1, reach its checks.
  int32_t create_raw(int32_t width, int32_t alpha, int32_t internal, int32_t external, int mds, int diffusion) {
    poseidon2::Poseidon2Constants<M31> record;
    return poseidon2::create_poseidon2_constants<M31>(width, alpha, internal, external, host16.round_constants,
                                                      host16.internal_matrix_diag, poseidon2::MdsType(mds),
                                                      poseidon2::DiffusionStrategy(diffusion), ctx, &record);
  }
  // Uses the built-in tables for the width, so an unsupported width is refused by the lookup,
  // under a different function name than in create.
  int32_t load(uint32_t width, uint32_t rate) {
    Hasher h(width, rate, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    return cudaSuccess;
  }
  // A hasher that was made after all is deleted, so a missing refusal is reported as a wrong code
  // without a leak on top.
  int32_t c_load(uint32_t width, uint32_t rate, int32_t mds = 0, int32_t diffusion = 0) {
    m31_poseidon2_hasher* h = nullptr;
    const int32_t r = m31_poseidon2_load_cuda(&h, width, rate, mds, diffusion, &c_ctx);
    if (r == 0) m31_poseidon2_delete_cuda(h);
    return r;
  }
  // The width doubles as the rate, which keeps the rate check out of these cases and leaves alpha,
  // the full rounds and the width as the things that can be wrong.
  int32_t c_create(uint32_t alpha, uint32_t external, uint32_t width = 16) {
    m31_poseidon2_hasher* h = nullptr;
    const int32_t r = m31_poseidon2_create_cuda(&h, width, width, alpha, 14, external, words(host16.round_constants),
                                                words(host16.internal_matrix_diag), 0, 0, &c_ctx);
    if (r == 0) m31_poseidon2_delete_cuda(h);
    return r;
  }
  // The configuration is a parameter of its own so that a case can pass null or an altered one.
  // The buffers have the spare element for the same reason as in hash.
  int32_t c_hash(const m31_poseidon2_hasher* h, uint32_t states, uint32_t input_len, uint32_t output_len,
                 const m31_sponge_config* cfg) {
    std::vector<uint32_t> in(uint64_t(states) * input_len + 1), out(uint64_t(states) * output_len + 1);
    return m31_poseidon2_hash_many_cuda(h, in.data(), out.data(), states, input_len, output_len, cfg);
  }
  // For cases where the configuration is not what is being refused.
  int32_t c_hash(const m31_poseidon2_hasher* h, uint32_t states, uint32_t input_len, uint32_t output_len) {
    return c_hash(h, states, input_len, output_len, &c_cfg);
  }
  // The default configuration with one byte changed.
  int32_t c_hash_with(size_t byte, uint8_t value) {
    // Works on a copy, so the altered byte does not reach later cases. Writing through a byte
    // pointer can store values a flag should not have, such as 2 or 255. Going by the expected
    // messages, bytes 24, 25 and 26 are inputs_on_device, outputs_on_device and asynchronous.
    m31_sponge_config cfg = c_cfg;
    reinterpret_cast<uint8_t*>(&cfg)[byte] = value;
    return c_hash(c16, 2, 16, 1, &cfg);
  }

  device_context::DeviceContext ctx = device_context::get_default_device_context();
  // The handle is null but its address is not. The C interface takes a pointer to the stream, so
  // &c_stream is accepted, while a null pointer in its place is a refusal of its own. Declared
  // before c_ctx and c_cfg, which store its address.
  void* c_stream = nullptr;
  m31_device_context c_ctx{&c_stream, 0, nullptr};
  m31_sponge_config c_cfg{{&c_stream, 0, nullptr}, 0, 0, 0, {0}};
  // Source of the tables for width5 and for every explicit-constants case, whatever width the case
  // asks for.
  poseidon2::Poseidon2Constants<M31> host16;
  std::unique_ptr<Hasher> width16, rate0, width5;
  m31_poseidon2_hasher* c16 = nullptr;
  matrix::Matrix<M31>* d_matrices = nullptr;
  M31* d_values = nullptr;
  M31* d_layer = nullptr;
};

}  // namespace

// Runs the table row by row in one test, with the same hashers throughout, so a refusal that
// damaged shared state can show up in a later row or in the real hash at the end.
TEST_F(BadInput, EveryRefusalGetsItsCodeAndMessageAndLeavesNothingBehind) {
  const std::string create_fn = "create_poseidon2_constants";
  // The lambdas capture by reference and run later, in the loop below, while the fixture and this
  // function's locals are still alive.
  const Case cases[] = {
      // Parameter sets.
      {"by-width constructor, width 5", [&] { return load(5, 5); },
       argument_error("init_poseidon2_constants", "init_poseidon2_constants: " + kWidths)},
      {"by-width constructor, width 0", [&] { return load(0, 0); },
       argument_error("init_poseidon2_constants", "init_poseidon2_constants: " + kWidths)},
      {"by-width constructor, width 32", [&] { return load(32, 16); },
       argument_error("init_poseidon2_constants", "init_poseidon2_constants: " + kWidths)},
      {"alpha 4", [&] { return create(16, 16, 4, 14, 8); }, argument_error(create_fn, "Invalid alpha value")},
      {"alpha 0", [&] { return create(16, 16, 0, 14, 8); }, argument_error(create_fn, "Invalid alpha value")},
      {"alpha 13", [&] { return create(16, 16, 13, 14, 8); }, argument_error(create_fn, "Invalid alpha value")},
      {"alpha 4 and odd full rounds: alpha first", [&] { return create(16, 16, 4, 14, 7); },
       argument_error(create_fn, "Invalid alpha value")},
      {"7 full rounds", [&] { return create(16, 16, 5, 14, 7); },
       argument_error(create_fn, "Invalid external rounds")},
      {"-1 full rounds (2^32 - 1)", [&] { return create(16, 16, 5, 14, 0xFFFFFFFFu); },
       argument_error(create_fn, "Invalid external rounds")},
      {"-2 full rounds (2^32 - 2)", [&] { return create(16, 16, 5, 14, 0xFFFFFFFEu); },
       argument_error(create_fn, "Invalid external rounds: must not be negative")},
      {"-1 partial rounds (2^32 - 1)", [&] { return create(16, 16, 5, 0xFFFFFFFFu, 8); },
       argument_error(create_fn, "Invalid internal rounds: must not be negative")},
      {"width 2^31 (negative as a count)", [&] { return create(0x80000000u, 16, 5, 14, 8); },
       argument_error(create_fn, "Invalid width: must not be negative")},
      {"2^27 full rounds at width 16 (2^31 round constants)", [&] { return create(16, 16, 5, 14, 1u << 27); },
       argument_error(create_fn, kTooManyRounds)},
      {"mds type 2", [&] { return create_raw(16, 5, 14, 8, 2, 0); },
       argument_error(create_fn, "Invalid mds type: must be 0 or 1")},
      {"mds type -1", [&] { return create_raw(16, 5, 14, 8, -1, 0); },
       argument_error(create_fn, "Invalid mds type: must be 0 or 1")},
      {"diffusion 2", [&] { return create_raw(16, 5, 14, 8, 0, 2); },
       argument_error(create_fn, "Invalid diffusion strategy: must be 0 or 1")},
      {"by-width constructor, mds type 7", [&] {
         // The width is a good one, so the by-width constructor gets past its own lookup. The
         // refusal then carries the name of create_poseidon2_constants, as with explicit tables.
         Hasher h(16, 16, poseidon2::MdsType(7), poseidon2::STANDARD_DIFFUSION, ctx);
         return int32_t(cudaSuccess);
       },
       argument_error(create_fn, "Invalid mds type: must be 0 or 1")},
      {"rate 17 above width 16", [&] { return load(16, 17); },
       argument_error("SpongeHasher", "Input rate can not be bigger than preimage max length")},
      {"rate 17 above width 16, explicit constants", [&] { return create(16, 17, 5, 14, 8); },
       argument_error("SpongeHasher", "Input rate can not be bigger than preimage max length")},

      // Batches.
      {"hash_many, input_len 17 at width 16", [&] { return hash(*width16, 2, 17, 1); },
       argument_error("hash_many", "input_len 17 and output_len 1 must not exceed the width 16")},
      {"hash_many, output_len 17 at width 16", [&] { return hash(*width16, 2, 16, 17); },
       argument_error("hash_many", "input_len 16 and output_len 17 must not exceed the width 16")},
      {"hash_many, width 5 (explicit constants)", [&] { return hash(*width5, 2, 5, 1); },
       argument_error("run_hash_many_kernel", "PoseidonPermutation: " + kWidths)},
      {"hash_many, 0 states", [&] { return hash(*width16, 0, 16, 1); }, status(cudaErrorInvalidConfiguration)},
      {"hash_many, a device input passed as host memory", [&] {
         // The output is a proper host buffer for 2 digests of 1 element, which leaves the input
         // pointer as the one thing wrong.
         std::vector<M31> out(2);
         return width16->hash_many(d_layer, out.data(), 2, 16, 1, hash::default_sponge_config(ctx));
       },
       status(cudaErrorInvalidValue)},
      {"hash_many, a device output passed as host memory", [&] {
         // The mirror case: a full host input of 2 * 16 elements, and a device pointer where the
         // host output belongs.
         const std::vector<M31> in(2 * 16);
         return width16->hash_many(in.data(), d_layer, 2, 16, 1, hash::default_sponge_config(ctx));
       },
       status(cudaErrorInvalidValue)},
      // Asynchronous, so the batch is staged whole (a synchronous call would
      // go in chunks and reach the null buffers).
      {"hash_many, more than the device holds", [&] {
         hash::SpongeConfig cfg = hash::default_sponge_config(ctx);
         cfg.asynchronous = true;
         // 2^32 - 1 states of 16 elements at 4 bytes come to 2^38 - 64 bytes, just under 256 GiB.
         // The allocation has to fail before the null buffers are used.
         return width16->hash_many(nullptr, nullptr, 0xFFFFFFFFu, 16, 1, cfg);
       },
       status(cudaErrorMemoryAllocation)},

      // Matrix operations.
      {"hash_2d, width 5", [&] { return hash_2d(*width5, 4, 4); },
       argument_error("hash_2d", "PoseidonAbsorb2d: " + kWidths)},
      {"hash_2d, output_len 17 at width 16", [&] { return hash_2d(*width16, 17, 4); },
       argument_error("hash_2d", "output_len 17 must not exceed the width 16")},
      {"hash_2d, rate 0", [&] { return hash_2d(*rate0, 4, 4); },
       argument_error("hash_2d", "the hasher's rate 0 must be at least 1")},
      {"hash_2d, 0 rows", [&] { return hash_2d(*width16, 4, 0); }, status(cudaErrorInvalidConfiguration)},
      {"hash_2d, 2^32 + 1 rows", [&] { return hash_2d(*width16, 4, (uint64_t(1) << 32) + 1); },
       argument_error("hash_2d", "4294967297 rows: at most 2^32 rows per call")},
      {"compress_and_inject, width 5", [&] { return compress(*width5, 2, 4); },
       argument_error("compress_and_inject", "PoseidonPermutation: " + kWidths)},
      {"compress_and_inject, digest_len 9 at width 16", [&] { return compress(*width16, 9, 4); },
       argument_error("compress_and_inject", "2 * digest_len (digest_len 9) must not exceed the width 16")},
      {"compress_and_inject, digest_len 2^31 (2 * digest_len wraps in 32 bits)",
       [&] { return compress(*width16, 0x80000000u, 4); },
       argument_error("compress_and_inject",
                      "2 * digest_len (digest_len 2147483648) must not exceed the width 16")},
      {"compress_and_inject, rate 0", [&] { return compress(*rate0, 4, 4); },
       argument_error("compress_and_inject", "the hasher's rate 0 must be at least 1")},
      {"compress_and_inject, 0 rows", [&] { return compress(*width16, 4, 0); },
       status(cudaErrorInvalidConfiguration)},
      {"compress_and_inject, 2^37 rows (2^32 blocks)", [&] { return compress(*width16, 4, uint64_t(1) << 37); },
       argument_error("compress_and_inject", "137438953472 rows: at most 2^32 rows per call")},

      // The C interface: construction refusals and refused batches are 999.
      {"C load, width 5", [&] { return c_load(5, 5); }, status(cudaErrorUnknown)},
      {"C load, rate 17 above width 16", [&] { return c_load(16, 17); }, status(cudaErrorUnknown)},
      {"C load, diffusion 3", [&] { return c_load(16, 16, 0, 3); }, status(cudaErrorUnknown)},
      {"C create, alpha 9", [&] { return c_create(9, 8); }, status(cudaErrorUnknown)},
      {"C create, 3 full rounds", [&] { return c_create(5, 3); }, status(cudaErrorUnknown)},
      {"C hash, input_len 17 at width 16", [&] { return c_hash(c16, 2, 17, 1); }, status(cudaErrorUnknown)},
      {"C hash, 0 states", [&] { return c_hash(c16, 0, 16, 1); }, status(cudaErrorInvalidConfiguration)},

      // The C interface's own refusals, made before anything is read through the pointers.
      {"C create, width 5", [&] { return c_create(5, 8, 5); },
       c_refusal("m31_poseidon2_create_cuda", "m31_poseidon2_create_cuda: " + kWidths)},
      {"C create, width 2^30 with tables of 16 elements", [&] { return c_create(5, 8, 1u << 30); },
       c_refusal("m31_poseidon2_create_cuda", "m31_poseidon2_create_cuda: " + kWidths)},
      {"C create, 2^30 full rounds", [&] { return c_create(5, 1u << 30); },
       c_refusal(create_fn, kTooManyRounds)},
      {"C create, hasher_out null", [&] {
         // All the other arguments are good, so the null hasher_out is the one possible reason to
         // refuse.
         return m31_poseidon2_create_cuda(nullptr, 16, 16, 5, 14, 8, words(host16.round_constants),
                                          words(host16.internal_matrix_diag), 0, 0, &c_ctx);
       },
       c_refusal("m31_poseidon2_create_cuda", "Invalid hasher_out: must not be null")},
      {"C create, ctx null", [&] {
         // A real place for the result, so that the missing ctx is what gets refused.
         m31_poseidon2_hasher* h = nullptr;
         return m31_poseidon2_create_cuda(&h, 16, 16, 5, 14, 8, words(host16.round_constants),
                                          words(host16.internal_matrix_diag), 0, 0, nullptr);
       },
       c_refusal("m31_poseidon2_create_cuda", "Invalid ctx: must not be null")},
      {"C load, hasher_out null", [&] { return m31_poseidon2_load_cuda(nullptr, 16, 16, 0, 0, &c_ctx); },
       c_refusal("m31_poseidon2_load_cuda", "Invalid hasher_out: must not be null")},
      {"C load, ctx null", [&] {
         m31_poseidon2_hasher* h = nullptr;
         return m31_poseidon2_load_cuda(&h, 16, 16, 0, 0, nullptr);
       },
       c_refusal("m31_poseidon2_load_cuda", "Invalid ctx: must not be null")},
      {"C load, ctx->stream null", [&] {
         m31_poseidon2_hasher* h = nullptr;
         // The context itself exists and just its stream pointer is null, which has to be told
         // apart from the null ctx of the case before.
         const m31_device_context no_stream{nullptr, 0, nullptr};
         return m31_poseidon2_load_cuda(&h, 16, 16, 0, 0, &no_stream);
       },
       c_refusal("m31_poseidon2_load_cuda", "Invalid ctx->stream: must not be null")},
      {"C hash, hasher null", [&] { return c_hash(nullptr, 2, 16, 1); },
       c_refusal("m31_poseidon2_hash_many_cuda", "Invalid hasher: must not be null")},
      {"C hash, cfg null", [&] { return c_hash(c16, 2, 16, 1, nullptr); },
       c_refusal("m31_poseidon2_hash_many_cuda", "Invalid cfg: must not be null")},
      {"C hash, cfg->ctx.stream null", [&] {
         // The same null stream pointer, this time in the context nested inside the configuration,
         // so the message names the longer path.
         const m31_sponge_config no_stream{{nullptr, 0, nullptr}, 0, 0, 0, {0}};
         return c_hash(c16, 2, 16, 1, &no_stream);
       },
       c_refusal("m31_poseidon2_hash_many_cuda", "Invalid cfg->ctx.stream: must not be null")},
      {"C hash, inputs_on_device 2", [&] { return c_hash_with(24, 2); },
       c_refusal("m31_poseidon2_hash_many_cuda", "Invalid cfg->inputs_on_device: must be 0 or 1, is 2")},
      {"C hash, outputs_on_device 255", [&] { return c_hash_with(25, 255); },
       c_refusal("m31_poseidon2_hash_many_cuda", "Invalid cfg->outputs_on_device: must be 0 or 1, is 255")},
      {"C hash, asynchronous 2", [&] { return c_hash_with(26, 2); },
       c_refusal("m31_poseidon2_hash_many_cuda", "Invalid cfg->asynchronous: must be 0 or 1, is 2")},
  };

  for (const Case& c : cases) {
    // Adds the row's description to each failure below, since all rows share the same checks.
    SCOPED_TRACE(c.input);
    // Trace and capture open right before the call and close right after it, so what they hold
    // belongs to this row alone.
    hooks::start_trace();
    CaptureStderr();
    int32_t code = cudaSuccess;
    // Stays empty when the call returns normally, which is how the checks below tell a returned
    // code from a raised one.
    std::optional<std::string> what;
    try {
      code = c.call();
    } catch (const KovrelError& e) {
      code = e.error_code;
      what = e.what();
    }
    // Has to come before the next row's CaptureStderr, as gtest allows one stderr capture at a
    // time.
    const std::string printed = GetCapturedStderr();
    const auto trace = hooks::stop_trace();
    EXPECT_EQ(code, c.expected.code);
    // Three kinds of result: a named function means the report is matched in full, 999 without a
    // name means some report must exist, and any other code means the runtime's own error text
    // must be printed.
    if (c.expected.function) {
      // One line, and the exception carries it.
      const std::regex line("Invalid argument : by: " + *c.expected.function + " at: [^\n]+:[0-9]+ error: " +
                            escaped(c.expected.message) + "\n");
      // regex_match has to cover the whole captured text, so a second line or stray output fails
      // it. The source path and line number are matched by pattern, which lets the library's code
      // move without touching this table.
      EXPECT_TRUE(std::regex_match(printed, line)) << printed;
      if (c.expected.code == InvalidArgument) {
        // Fatal, because the next check reads the value and must not do so when nothing was
        // raised.
        ASSERT_TRUE(what.has_value());
        // The printed line without its newline follows the exception's own prefix, so the words
        // appear twice: "Kovrel Error: Invalid argument Invalid argument : by: hash_many at: ...".
        EXPECT_EQ(*what, "Kovrel Error: Invalid argument " + printed.substr(0, printed.size() - 1));
      } else {
        EXPECT_FALSE(what.has_value()) << "no exception crosses the C interface";
      }
      // Refused before the device is touched (the hash_many width refusal
      // comes after its input preparation, whose buffers it releases).
      for (const auto& e : trace) EXPECT_NE(e.op, cpu_runtime::hooks::Op::Launch);
    } else if (c.expected.code == cudaErrorUnknown) {
      // Here the failure began deeper in the library and the C interface turned it into 999. The
      // exact texts are checked by the matching C++ rows, so any output will do.
      EXPECT_FALSE(what.has_value());
      EXPECT_NE(printed, "") << "a 999 comes with a report";
    } else {
      EXPECT_FALSE(what.has_value());
      // Newlines on both sides make the runtime's text a line of its own that is not the first, so
      // something must have been printed ahead of it.
      EXPECT_NE(printed.find(std::string("\n") + cudaGetErrorString(cudaError_t(c.expected.code)) + "\n"),
                std::string::npos)
          << printed;
    }
    (void)cudaGetLastError();
    // Fatal, since the rows that follow mean nothing on a device that no longer works. It also
    // waits for outstanding work before the leak count is taken.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Counted from the baseline set in SetUp and checked after every row, so a leak is first
    // reported under the row that caused it.
    EXPECT_EQ(leaked(), 0u);
  }

  // Nothing refused left the hashers or the runtime unusable.
  const auto input = reference::counting(3 * 16);
  // One element for each of the 3 states, matching the output_len of 1 below.
  std::vector<M31> output(3);
  // Uses the very hasher that refused many of the rows above, not a fresh one.
  ASSERT_EQ(width16->hash_many(input.data(), output.data(), 3, 16, 1, hash::default_sponge_config(ctx)), cudaSuccess);
  // A success code alone could hide damaged constants, so the digests are compared with the
  // reference computed from a newly fetched record.
  EXPECT_EQ(output, reference::hash_many(input, 3, 16, 1, reference::builtin_record(16)));
}
