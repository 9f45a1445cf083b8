// The C interface of the transcripts, with the boundary of the hasher's
// functions: pointers checked before they are read, no C++ exception across
// (each becomes 999 after its report), no failure left pending.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "challenger/transcript.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "../poseidon2/c_boundary.h"

// The opaque handle of the C interface. It owns its transcript by value: create and clone allocate
// one, and m31_challenger_delete frees it.
struct m31_challenger {
  challenger::Transcript transcript;
};

namespace {

using c_boundary::require;

// The caller stores to the flag from another thread; an atomic load sees it.
bool cancel_requested(const void* flag) {
  // Relaxed order is enough because only the flag's own value matters; no other data is handed
  // over through it. The untyped parameter fits the callback that challenger::Cancel takes.
  return __atomic_load_n(static_cast<const int32_t*>(flag), __ATOMIC_RELAXED) != 0;
}

// Runs `body(transcript)` as the exported `function` on a checked handle.
template <class Handle, class Body>
int32_t on(Handle* handle, const char* function, Body&& body) {
  // Handle is deduced with its constness, so functions taking a const handle, such as clone and
  // state, get a const transcript and cannot advance it. The null check runs inside the boundary
  // call, so its failure is reported like any other.
  return c_boundary::call(function, [&]() -> int32_t {
    require(handle, "challenger", function, M31_HERE);
    return body(handle->transcript);
  });
}

}  // namespace

extern "C" {

M31_API int32_t m31_challenger_create(m31_challenger** challenger_out, const m31_poseidon2_hasher* hasher) {
  const char* const function = "m31_challenger_create";
  // Both pointers are checked before anything is allocated. If the transcript refuses the hasher,
  // for instance for its width or rate, the exception comes before the assignment and the caller's
  // pointer keeps its old value.
  return c_boundary::call(function, [&]() -> int32_t {
    require(challenger_out, "challenger_out", function, M31_HERE);
    require(hasher, "hasher", function, M31_HERE);
    *challenger_out = new m31_challenger{
        challenger::Transcript(*reinterpret_cast<const poseidon2::Poseidon2<m31::M31>*>(hasher))};
    return cudaSuccess;
  });
}

M31_API int32_t m31_challenger_clone(m31_challenger** challenger_out, const m31_challenger* challenger) {
  const char* const function = "m31_challenger_clone";
  // The copy has its own sponge state and shares the immutable permutation, so the two transcripts
  // then advance independently from the same point.
  return on(challenger, function, [&](const challenger::Transcript& t) -> int32_t {
    require(challenger_out, "challenger_out", function, M31_HERE);
    *challenger_out = new m31_challenger{t};
    return cudaSuccess;
  });
}

M31_API int32_t m31_challenger_delete(m31_challenger* challenger) {
  return c_boundary::call("m31_challenger_delete", [&]() -> int32_t {
    // Null is accepted here, unlike in the other functions: deleting it does nothing and the call
    // succeeds.
    delete challenger;
    return cudaSuccess;
  });
}

M31_API int32_t m31_challenger_observe(m31_challenger* challenger, const uint32_t* values, uint64_t count) {
  const char* const function = "m31_challenger_observe";
  return on(challenger, function, [&](challenger::Transcript& t) -> int32_t {
    // A null pointer is allowed for an empty list, which leaves the transcript unchanged.
    if (count != 0) require(values, "values", function, M31_HERE);
    t.observe(values, count);
    return cudaSuccess;
  });
}

M31_API int32_t m31_challenger_sample(m31_challenger* challenger, uint32_t* out, uint64_t count) {
  const char* const function = "m31_challenger_sample";
  return on(challenger, function, [&](challenger::Transcript& t) -> int32_t {
    if (count != 0) require(out, "out", function, M31_HERE);
    t.sample(out, count);
    return cudaSuccess;
  });
}

M31_API int32_t m31_challenger_sample_bits(m31_challenger* challenger, uint32_t bits, uint32_t* out) {
  const char* const function = "m31_challenger_sample_bits";
  return on(challenger, function, [&](challenger::Transcript& t) -> int32_t {
    require(out, "out", function, M31_HERE);
    *out = t.sample_bits(bits);
    return cudaSuccess;
  });
}

M31_API int32_t m31_challenger_check_witness(m31_challenger* challenger, uint32_t bits, uint32_t witness,
                                             int32_t* accepted) {
  const char* const function = "m31_challenger_check_witness";
  // A witness that misses the target is not an error: the call succeeds with accepted set to 0,
  // and with nonzero bits the transcript has still absorbed the witness.
  return on(challenger, function, [&](challenger::Transcript& t) -> int32_t {
    require(accepted, "accepted", function, M31_HERE);
    *accepted = t.check_witness(bits, witness) ? 1 : 0;
    return cudaSuccess;
  });
}

M31_API int32_t m31_challenger_grind(m31_challenger* challenger, uint32_t bits, const int32_t* cancel,
                                     uint32_t* witness, int32_t* found) {
  const char* const function = "m31_challenger_grind";
  return on(challenger, function, [&](challenger::Transcript& t) -> int32_t {
    require(witness, "witness", function, M31_HERE);
    require(found, "found", function, M31_HERE);
    *found = 0;
    // A null flag means the search cannot be cancelled. Otherwise the flag is polled between
    // batches and must stay valid until the call returns.
    const challenger::Cancel requested =
        cancel != nullptr ? challenger::Cancel{cancel_requested, cancel} : challenger::Cancel{};
    std::optional<uint32_t> w;
    const cudaError_t status = t.grind(bits, requested, w);
    // The result and the status are independent. A cancelled search can return success with found
    // still 0 and witness unwritten, while a failure seen by the closing check can arrive with
    // found already 1. Running out of candidates raises an error instead.
    if (w) {
      *witness = *w;
      *found = 1;
    }
    return status;
  });
}

M31_API int32_t m31_challenger_state(const m31_challenger* challenger, uint32_t* state, uint32_t* input_buffered,
                                     uint32_t* output_available) {
  const char* const function = "m31_challenger_state";
  return on(challenger, function, [&](const challenger::Transcript& t) -> int32_t {
    require(state, "state", function, M31_HERE);
    // Reads the lanes as plain words, which relies on M31 being stored as a single uint32_t. The
    // caller's array must hold kWidth of them; the two counters are optional.
    const uint32_t* lanes = reinterpret_cast<const uint32_t*>(t.state());
    std::copy(lanes, lanes + challenger::kWidth, state);
    if (input_buffered != nullptr) *input_buffered = t.input_buffered();
    if (output_available != nullptr) *output_available = t.output_available();
    return cudaSuccess;
  });
}

}  // extern "C"
