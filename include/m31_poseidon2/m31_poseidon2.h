/* Poseidon2 over the Mersenne-31 field (p = 2^31 - 1) for callers in C and
 * other languages: create or load a hasher of one state width, hash batches
 * with it, delete it. Plain C99.
 *
 * Field elements are 32-bit words in canonical form [0, p - 1]; they are not
 * reduced or checked on the way in. Every function returns a runtime status
 * code: 0 on success. A null handle, handle slot, context, configuration or
 * stream reference, and a flag byte other than 0 or 1, are refused with 999
 * and one report line naming the argument, before anything is read through
 * them. Dangling pointers, and tables or buffers shorter than the lengths say,
 * are not detected: they stay the caller's responsibility. No function leaves
 * a failure pending in the runtime: the next call starts clean.
 *
 * A failing call writes its reports to standard error and keeps them, with
 * its code, for the calling thread: m31_last_error_code and
 * m31_last_error_message at the end of this header.
 *
 * The context's device_id selects nothing: work goes to the calling thread's
 * current device (chosen with cudaSetDevice), and device memory is read in
 * place wherever the runtime places it; hashing and m31_merkle_commit do not
 * read device_id. It names the device the hasher's constants were created on,
 * and is used when they are released.
 *
 * Threads: a hasher may serve calls from many threads at once; a tree serves
 * one call at a time (m31_merkle_verify uses no tree and needs no care). No
 * call may overlap the deletion of the hasher or tree it uses, nor a commit
 * the deletion of its hasher. Builds without NDEBUG refuse, with 999, a call
 * on a tree that overlaps another call on it, and its deletion during one
 * (the tree is then not deleted).
 *
 * A default context and configuration, built in C:
 *
 *     static void* stream = NULL;                      (NULL: the default stream)
 *     m31_device_context ctx = {&stream, 0, NULL};
 *     m31_sponge_config cfg = {{&stream, 0, NULL}, 0, 0, 0, {0}};
 */
#ifndef M31_POSEIDON2_H
#define M31_POSEIDON2_H

#include <stdint.h>

#include <m31_poseidon2/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Hashing may also return any other runtime status code: that
 * of the first step that failed, after its report. */
enum {
  M31_POSEIDON2_SUCCESS = 0,
  /* A refused parameter set or a failure while placing it (create, load), or
   * a refused or unrecoverable batch (hash). m31_last_error_message says why. */
  M31_POSEIDON2_ERROR_UNKNOWN = 999
};

/* External linear layer (the mds_type parameter). */
enum { M31_STANDARD_M4 = 0, M31_CIRCULANT_M4 = 1 };
/* Internal linear layer (the diffusion parameter). */
enum { M31_STANDARD_DIFFUSION = 0, M31_ALTERNATE_DIFFUSION = 1 };

/* A hasher of one state width with its constants on the device. Opaque: only
 * ever handled by address. */
typedef struct m31_poseidon2_hasher m31_poseidon2_hasher;

/* Where work goes (24 bytes). `stream` is the address of the caller's
 * stream-handle variable, read each time work is queued, so the variable must
 * outlive every use of the context; a handle of NULL is the default stream. */
typedef struct m31_device_context {
  void** stream;           /* bytes 0-7 */
  uint64_t device_id;      /* bytes 8-15: 0 for device 0; see above */
  void* reserved_handle;   /* bytes 16-23: NULL; not read */
} m31_device_context;

/* Per-call configuration of a batch (32 bytes). Flags are exactly 0 or 1. */
typedef struct m31_sponge_config {
  m31_device_context ctx;     /* bytes 0-23: the stream every step is queued on */
  uint8_t inputs_on_device;   /* byte 24: 1 = input is device memory, read in place */
  uint8_t outputs_on_device;  /* byte 25: 1 = output is device memory, written in place */
  uint8_t asynchronous;       /* byte 26: 1 = return once queued; the caller synchronises */
  uint8_t padding[5];         /* bytes 27-31: not read */
} m31_sponge_config;

/* Builds a hasher from explicit constants (host tables, read only during the
 * call): `round_constants` holds width * external_rounds + internal_rounds
 * elements, `internal_matrix_diag` holds width: the internal matrix's
 * diagonal minus one (the internal layer is M_I = 1 + diag(d), 1 the matrix
 * of all ones, d this table; widths 2 and 3 have a fixed layer and do not
 * read it). alpha must be 3, 5, 7 or 11, but only 5 makes x^alpha a
 * permutation of the field: gcd(alpha, p - 1) is 3, 7 and 11 for the others
 * (p - 1 = 2 * 3^2 * 7 * 11 * 31 * 151 * 331). external_rounds must be even,
 * rate at most width, width one of 2, 3, 4, 8, 12, 16, 20, 24 (refused before
 * the tables are read), and width + width * external_rounds + internal_rounds
 * at most 2^31 - 1. Returns 0 and stores the handle in *hasher_out, or 999
 * and leaves *hasher_out as it was. Blocks until the constants are on the
 * device. */
M31_POSEIDON2_API int32_t m31_poseidon2_create_cuda(m31_poseidon2_hasher** hasher_out, uint32_t width, uint32_t rate,
                                                    uint32_t alpha, uint32_t internal_rounds, uint32_t external_rounds,
                                                    const uint32_t* round_constants,
                                                    const uint32_t* internal_matrix_diag, int32_t mds_type,
                                                    int32_t diffusion, const m31_device_context* ctx);

/* Builds a hasher from the built-in parameter set of `width` (2, 3, 4, 8, 12,
 * 16, 20 or 24). Returns 0 and stores the handle in *hasher_out, or 999 (an
 * unsupported width included) and leaves *hasher_out as it was. */
M31_POSEIDON2_API int32_t m31_poseidon2_load_cuda(m31_poseidon2_hasher** hasher_out, uint32_t width, uint32_t rate,
                                                  int32_t mds_type, int32_t diffusion, const m31_device_context* ctx);

/* Hashes number_of_states records of input_len elements (record after record)
 * into records of output_len elements: each record is zero-padded to a state,
 * permuted once, and the first output_len lanes are kept. Both lengths must
 * not exceed the width. Host or device memory as `cfg` says (host memory with
 * a device flag set is not detected on the cpu backend; a GPU faults on it).
 * Where the device reads pageable host memory (the cpu backend; a GPU that
 * reports cudaDevAttrPageableMemoryAccess), host buffers are read and written
 * in place rather than staged: an asynchronous call uses them until its
 * stream has been synchronised.
 * Returns 0, the
 * status code of the first failing step, or 999 for a refused batch or an
 * unrecoverable failure; the output is unspecified unless 0 came back (and,
 * when asynchronous, the stream has been synchronised). */
M31_POSEIDON2_API int32_t m31_poseidon2_hash_many_cuda(const m31_poseidon2_hasher* hasher, const uint32_t* input,
                                                       uint32_t* output, uint32_t number_of_states, uint32_t input_len,
                                                       uint32_t output_len, const m31_sponge_config* cfg);

/* Releases the hasher's device constants (on the default stream) and the
 * hasher itself; the handle is invalid afterwards. A NULL handle does nothing.
 * Returns 0. */
M31_POSEIDON2_API int32_t m31_poseidon2_delete_cuda(m31_poseidon2_hasher* hasher);

/* Merkle commitments over a set of matrices, committed on the device and
 * opened back to the host; verification runs on the host alone.
 * M31_MERKLE_NATIVE: the library's own tree (leaves by the matrix absorb,
 * every layer compress-and-inject; heights powers of two; any width, rate
 * and digest_len with 2 * digest_len <= width). M31_MERKLE_PLONKY3: the
 * roots and openings of Plonky3's MerkleTreeMmcs (width 16, rate 8,
 * digest_len 8; heights ceil(H / 2^s), H the tallest). */
enum { M31_MERKLE_NATIVE = 0, M31_MERKLE_PLONKY3 = 1 };

typedef struct m31_merkle_tree m31_merkle_tree;

/* One row-major matrix (24 bytes): element (row, column) at
 * values[width * row + column], in host or device memory. */
typedef struct m31_matrix {
  const uint32_t* values;  /* bytes 0-7 */
  uint64_t width;          /* bytes 8-15 */
  uint64_t height;         /* bytes 16-23 */
} m31_matrix;

/* A permutation in host memory, for verifying without a device. With both
 * tables NULL it is the built-in set of `width` (alpha and the round counts
 * are then not read); otherwise the tables hold
 * width * external_rounds + internal_rounds and width elements. */
typedef struct m31_host_permutation {
  uint32_t width;
  uint32_t rate;
  uint32_t alpha;
  uint32_t internal_rounds;
  uint32_t external_rounds;
  int32_t mds_type;
  int32_t diffusion;
  const uint32_t* round_constants;
  const uint32_t* internal_matrix_diag;
} m31_host_permutation;

/* Queues the commitment of `number_of_matrices` matrices on ctx's stream
 * with `hasher` and returns without waiting. The queued work reads the
 * hasher's constants: keep the hasher until the commit has completed, that is
 * until the first m31_merkle_root, m31_merkle_open or m31_merkle_delete returns.
 * Device matrices are read in place and must stay unchanged until the tree
 * is deleted; host matrices are copied and must stay valid until the first
 * m31_merkle_root or m31_merkle_open returns. The stream must exist until the
 * commit has completed (the first m31_merkle_root or m31_merkle_open returned,
 * or the caller synchronised the stream) and whenever m31_merkle_root or
 * m31_merkle_open is called, which queue on it too; m31_merkle_delete does
 * not need it. A matrix whose width x height x 4 bytes do not fit in 64 bits
 * is refused. Returns 0 and stores the tree in *tree_out; a runtime status
 * code, or 999 for refused input (the report is on standard error), leaving
 * *tree_out as it was and creating no tree. */
M31_POSEIDON2_API int32_t m31_merkle_commit(m31_merkle_tree** tree_out, const m31_poseidon2_hasher* hasher,
                                            int32_t layout, uint32_t digest_len, const m31_matrix* matrices,
                                            uint32_t number_of_matrices, const m31_device_context* ctx);

/* Writes the root (digest_len elements); waits for the commit. */
M31_POSEIDON2_API int32_t m31_merkle_root(m31_merkle_tree* tree, uint32_t* root);

/* Writes the openings of `number_of_indices` leaf indices: for index k, the
 * opened row of every matrix in commit order (row index >> (depth - ceil(log2
 * height)) of a shorter matrix) at opened_rows + k * (sum of the widths), and
 * its `depth` sibling digests, leaf layer first, at
 * siblings + k * depth * digest_len, where depth = ceil(log2(tallest height)).
 * One wait for all of them. An index past the tallest matrix gives 999. */
M31_POSEIDON2_API int32_t m31_merkle_open(m31_merkle_tree* tree, const uint64_t* indices, uint32_t number_of_indices,
                                          uint32_t* opened_rows, uint32_t* siblings);

/* Checks one opening in the layout of the rows and siblings m31_merkle_open
 * writes for one index, against `root`, for matrices of the shapes in
 * `shapes` (their values are not read). Sets *accepted to 1 or 0 (0 also for
 * a root, row or sibling element that is not canonical, p or more) and
 * returns 0; refused shapes or parameters give 999. Needs no device. */
M31_POSEIDON2_API int32_t m31_merkle_verify(const m31_host_permutation* permutation, int32_t layout,
                                            uint32_t digest_len, const uint32_t* root, uint64_t index,
                                            const uint32_t* opened_rows, const uint32_t* siblings,
                                            const m31_matrix* shapes, uint32_t number_of_matrices,
                                            int32_t* accepted);

/* Waits for the tree's work (with a device synchronisation when nothing has
 * waited for the commit yet), releases its device buffers on the default
 * stream and deletes the tree; the commit's stream need not exist any more. A
 * NULL tree does nothing. Returns 0, or the status of a failed release (the
 * report is on standard error; the tree is deleted either way), or 999 for a
 * tree another call is using (see Threads above), which is not deleted. */
M31_POSEIDON2_API int32_t m31_merkle_delete(m31_merkle_tree* tree);

/* Errors. Every function above starts a fresh record for the calling thread;
 * when it fails, the record keeps its result code and the full text of every
 * report it made (lines ending in '\n', as written to standard error), so a
 * caller needs no access to standard error. The three functions below leave
 * the record as it is. */

/* The result of this thread's last call of a function above: 0 after a
 * success (and before any call), else the code it returned. */
M31_POSEIDON2_API int32_t m31_last_error_code(void);

/* The reports of this thread's last call, when it failed; "" after a success.
 * Never NULL. The text is owned by the library and stays valid until this
 * thread calls a function above again. */
M31_POSEIDON2_API const char* m31_last_error_message(void);

/* Turns the writing of reports to standard error on (nonzero) or off (0) for
 * the whole process; the record is kept either way. Printing starts off when
 * the environment variable M31_POSEIDON2_QUIET is set to anything but "" or
 * "0" (read once, at the first report or the first call of this function),
 * on otherwise. */
M31_POSEIDON2_API void m31_set_error_printing(int enabled);

/* Streams and device memory of the library's backend, for callers that keep
 * batches or matrices on the device or queue work on streams of their own:
 * the cuda backend forwards to the CUDA runtime (whose own calls a CUDA
 * program may use instead), the cpu backend to its CPU device, whose runtime
 * is not installed. A stream is the handle a context's stream variable holds;
 * NULL is the default stream. Each returns 0 or the runtime's status code
 * (reported and recorded like every failure above). */
enum { M31_COPY_HOST_TO_DEVICE = 1, M31_COPY_DEVICE_TO_HOST = 2, M31_COPY_DEVICE_TO_DEVICE = 3 };
M31_POSEIDON2_API int32_t m31_stream_create(void** stream_out);
/* Waits for the stream's work, then destroys it. */
M31_POSEIDON2_API int32_t m31_stream_destroy(void* stream);
M31_POSEIDON2_API int32_t m31_stream_synchronize(void* stream);
M31_POSEIDON2_API int32_t m31_device_malloc(void** pointer_out, uint64_t bytes);
M31_POSEIDON2_API int32_t m31_device_free(void* pointer);
/* Copies `bytes` in the direction `kind` names and waits for the copy. */
M31_POSEIDON2_API int32_t m31_memcpy(void* dst, const void* src, uint64_t bytes, int32_t kind);

/* The supported widths: their count; *widths (unless NULL) points at them, ascending, in static storage. */
M31_POSEIDON2_API uint32_t m31_poseidon2_supported_widths(const uint32_t** widths);

/* Split commitments: the rows of a commitment split into `parts` (a power
 * of two) parts, committed apart (on other machines, say), and the top of the
 * tree finished from the part roots. Part k holds rows [k h / parts,
 * (k + 1) h / parts) of every matrix of height h >= parts; the other matrices
 * are injected above the parts. Root and openings equal those of
 * m31_merkle_commit over the whole set: a whole-tree opening of leaf
 * k * (H / parts) + i is the part's opening of its leaf i (the rows of the
 * split matrices, the siblings up to the part root) followed by part k's
 * path from m31_merkle_finish_top, with the rows of the short matrices. The
 * tallest height H must be a power of two in both layouts. `shapes` gives
 * every matrix of the commitment (values not read). */

/* Commits part `part`: `matrices` are the matrices of at least `parts` rows,
 * in commit order, each whole (its part's rows are read) or only the part's
 * h / parts rows. The tree is an m31_merkle_tree of the part (root, open with
 * leaf indices local to the part, save, delete); memory rules as in
 * m31_merkle_commit. */
M31_POSEIDON2_API int32_t m31_merkle_commit_part(m31_merkle_tree** tree_out, const m31_poseidon2_hasher* hasher,
                                       int32_t layout, uint32_t digest_len, const m31_matrix* shapes,
                                       uint32_t number_of_matrices, uint64_t parts, uint64_t part,
                                       const m31_matrix* matrices, uint32_t number_of_part_matrices,
                                       const m31_device_context* ctx);

/* Finishes the top: from the parts' roots (parts * digest_len elements, part
 * after part) and the matrices shorter than `parts` rows (host memory, in
 * commit order), writes the root (digest_len elements) and, for each part,
 * its log2(parts) sibling digests from the part roots' layer up
 * (parts * log2(parts) * digest_len elements at `paths`; may be NULL for
 * one part). Waits. */
M31_POSEIDON2_API int32_t m31_merkle_finish_top(const m31_poseidon2_hasher* hasher, int32_t layout, uint32_t digest_len,
                                      const m31_matrix* shapes, uint32_t number_of_matrices, uint64_t parts,
                                      const uint32_t* part_roots, const m31_matrix* short_matrices,
                                      uint32_t number_of_short_matrices, uint32_t* root, uint32_t* paths,
                                      const m31_device_context* ctx);

/* One layer as commit builds it, on host memory: the 2 * nodes digests at
 * `children` (a padding digest included) compressed into nodes digests at
 * `output`, injecting the rows of `matrices` (each of height nodes). With no
 * matrices the plonky3 layout compresses only; the native one injects the
 * zero state. Waits. */
M31_POSEIDON2_API int32_t m31_merkle_compress_layer(const m31_poseidon2_hasher* hasher, int32_t layout, uint32_t digest_len,
                                          const uint32_t* children, uint64_t nodes, const m31_matrix* matrices,
                                          uint32_t number_of_matrices, uint32_t* output,
                                          const m31_device_context* ctx);

/* The leaf hash of a commit over rows of any width (host memory; all
 * matrices of one height n): row r of every matrix absorbed in order, rate
 * elements at a time; n * digest_len elements at `output`. Waits. */
M31_POSEIDON2_API int32_t m31_merkle_hash_rows(const m31_poseidon2_hasher* hasher, uint32_t digest_len,
                                     const m31_matrix* matrices, uint32_t number_of_matrices, uint32_t* output,
                                     const m31_device_context* ctx);

/* A committed tree as a record (versioned; layout, digest length, hasher
 * parameters' digest, shapes, every matrix's rows and every layer, with a
 * checksum). Stores the record's length in *size; with `bytes` non-NULL also
 * writes it there (capacity at least *size, else 999). */
M31_POSEIDON2_API int32_t m31_merkle_save(m31_merkle_tree* tree, uint8_t* bytes, uint64_t capacity, uint64_t* size);

/* A tree from a record m31_merkle_save wrote, opening as the saved one did.
 * A damaged or truncated record, another version, or another layout, digest
 * length or hasher parameters give 999, leaving *tree_out as it was. */
M31_POSEIDON2_API int32_t m31_merkle_load(m31_merkle_tree** tree_out, const m31_poseidon2_hasher* hasher, int32_t layout,
                                uint32_t digest_len, const uint8_t* bytes, uint64_t size,
                                const m31_device_context* ctx);

/* Fiat-Shamir transcripts: a duplex sponge of width 16 and rate 8 over a
 * hasher's permutation, giving the challenges of the duplex challenger of
 * provers built on Plonky3 (with Plonky3's parameter set loaded as explicit
 * constants). Observed values must be canonical (below p), bit counts at most
 * 30; anything else is refused with 999 and a report, leaving the transcript
 * as it was. A transcript refers to its hasher's permutation: the hasher must
 * outlive it. One transcript serves one call at a time; clones are
 * independent. */
typedef struct m31_challenger m31_challenger;

/* A new transcript (zero state) in *challenger_out; refuses a hasher whose
 * width is not 16 or whose rate is not 8. */
M31_POSEIDON2_API int32_t m31_challenger_create(m31_challenger** challenger_out, const m31_poseidon2_hasher* hasher);
/* An independent copy of `challenger` at its current point. */
M31_POSEIDON2_API int32_t m31_challenger_clone(m31_challenger** challenger_out, const m31_challenger* challenger);
/* Deletes the transcript; NULL does nothing. */
M31_POSEIDON2_API int32_t m31_challenger_delete(m31_challenger* challenger);

/* Observes `count` elements in order (a digest, a row, ...); 0 changes nothing. */
M31_POSEIDON2_API int32_t m31_challenger_observe(m31_challenger* challenger, const uint32_t* values, uint64_t count);
/* Samples `count` elements into `out`, in the order they are drawn. */
M31_POSEIDON2_API int32_t m31_challenger_sample(m31_challenger* challenger, uint32_t* out, uint64_t count);
/* The low `bits` bits of one sample. */
M31_POSEIDON2_API int32_t m31_challenger_sample_bits(m31_challenger* challenger, uint32_t bits, uint32_t* out);
/* Observes the witness and sets *accepted to 1 when the low `bits` bits of
 * the next sample are zero, else 0; bits 0 accepts and changes nothing. */
M31_POSEIDON2_API int32_t m31_challenger_check_witness(m31_challenger* challenger, uint32_t bits, uint32_t witness,
                                             int32_t* accepted);
/* Proof of work: the smallest witness m31_challenger_check_witness accepts,
 * searched on the backend's device (every core with SIMD on the cpu backend,
 * the GPU on the cuda backend), then checked on the transcript, which has
 * observed it afterwards. `cancel` may be NULL; otherwise a nonzero value
 * stored there (from another thread, by an atomic or volatile store) ends
 * the search at its next batch of candidates (each sized to take about 10 ms).
 * Returns 0 with *found 1 and the witness in *witness, or 0 with *found 0
 * when cancelled (the transcript unchanged); another status when the device
 * failed. */
M31_POSEIDON2_API int32_t m31_challenger_grind(m31_challenger* challenger, uint32_t bits, const int32_t* cancel,
                                     uint32_t* witness, int32_t* found);
/* The sponge state (16 elements at `state`) and the numbers of buffered
 * inputs and of outputs not yet sampled; either count pointer may be NULL. */
M31_POSEIDON2_API int32_t m31_challenger_state(const m31_challenger* challenger, uint32_t* state,
                                     uint32_t* input_buffered, uint32_t* output_available);

#ifdef __cplusplus
}
#endif

#endif /* M31_POSEIDON2_H */
