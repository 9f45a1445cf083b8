/* A C caller of split commitments, tree records and the layer functions: a
 * commitment split into parts and finished from their roots, a tree built
 * layer by layer from the rows, and a saved tree loaded again, each giving
 * the root of the one-call commit; then the refusals of bad arguments, which
 * must come before any work and leave the caller's slots alone. */
#include <stdio.h>
#include <string.h>

#include "m31_poseidon2/m31_poseidon2.h"
#include "c_test_support.h"

/* The shape puts the split between the two matrices: each of the 4 parts covers 64 / 4 = 16 tall
   rows, while the 2 short rows are fewer than the parts and can only join above the part roots.
   Changing PARTS, TALL or SHORT has to keep that relation. */
enum { RATE = 8, DIGEST = 8, TALL = 64, TALL_WIDTH = 16, SHORT = 2, SHORT_WIDTH = 8, PARTS = 4 };

static uint32_t tall_values[TALL * TALL_WIDTH];
static uint32_t short_values[SHORT * SHORT_WIDTH];

static void expect_root(const char* what, const uint32_t* got, const uint32_t* want) {
  if (memcmp(got, want, DIGEST * sizeof(uint32_t)) != 0) {
    fprintf(stderr, "FAIL %s: the root differs from the one-call commit's\n", what);
    ++failures;
  }
}

/* The root of one m31_merkle_commit over `matrices`. */
static void commit_root(const m31_poseidon2_hasher* h, const m31_matrix* matrices, uint32_t n,
                        const m31_device_context* ctx, uint32_t* root) {
  /* The digest is written into the caller's buffer, so it outlives the tree deleted right after. */
  m31_merkle_tree* tree = NULL;
  expect_code("commit", m31_merkle_commit(&tree, h, M31_MERKLE_NATIVE, DIGEST, matrices, n, ctx), 0);
  expect_code("root", m31_merkle_root(tree, root), 0);
  expect_code("delete", m31_merkle_delete(tree), 0);
}

/* Both descriptions go to every call, since each has to know the whole commitment; the matrix list
   after it holds only what that step hashes, the tall one for a part and the short one for the
   top. */
static void split_commit(const m31_poseidon2_hasher* h, const m31_matrix* both, const m31_device_context* ctx,
                         const uint32_t* whole) {
  /* Four roots reach one in two levels, hence room for two digests per part in the paths, whose
     contents are not compared here. */
  uint32_t part_roots[PARTS * DIGEST], root[DIGEST], paths[PARTS * 2 * DIGEST];
  uint64_t k;
  for (k = 0; k < PARTS; ++k) {
    m31_merkle_tree* part = NULL;
    /* The tall matrix whole: the part reads its own rows. */
    expect_code("commit part",
                m31_merkle_commit_part(&part, h, M31_MERKLE_NATIVE, DIGEST, both, 2, PARTS, k, both, 1, ctx), 0);
    /* Roots are stored by part index, so part 3 fills words 24 to 31. */
    expect_code("part root", m31_merkle_root(part, part_roots + k * DIGEST), 0);
    expect_code("delete part", m31_merkle_delete(part), 0);
  }
  expect_code("finish top",
              m31_merkle_finish_top(h, M31_MERKLE_NATIVE, DIGEST, both, 2, PARTS, part_roots, both + 1, 1, root,
                                    paths, ctx),
              0);
  expect_root("split commit", root, whole);
}

/* Only the tall matrix is used, so the expected root is computed here instead of taken from main,
   whose root covers both matrices. */
static void layer_by_layer(const m31_poseidon2_hasher* h, const m31_matrix* tall, const m31_device_context* ctx) {
  static uint32_t layer[TALL * DIGEST], next[TALL / 2 * DIGEST];
  uint32_t whole[DIGEST];
  uint64_t nodes;
  commit_root(h, tall, 1, ctx, whole);
  expect_code("hash rows", m31_merkle_hash_rows(h, DIGEST, tall, 1, layer, ctx), 0);
  /* nodes counts the digests written, half of those read: 64 row digests give 32, then 16, 8, 4, 2
     and 1. After 1 the integer division yields 0 and the loop ends. */
  for (nodes = TALL / 2; nodes >= 1; nodes /= 2) {
    expect_code("compress layer",
                m31_merkle_compress_layer(h, M31_MERKLE_NATIVE, DIGEST, layer, nodes, NULL, 0, next, ctx), 0);
    /* The output becomes the next round's input; after the last round the root is the first digest
       of layer. */
    memcpy(layer, next, nodes * DIGEST * sizeof(uint32_t));
  }
  expect_root("layer by layer", layer, whole);
}

static void save_and_load(const m31_poseidon2_hasher* h, const m31_matrix* both, const m31_device_context* ctx,
                          const uint32_t* whole) {
  static uint8_t record[1 << 16];
  m31_merkle_tree* tree = NULL;
  m31_merkle_tree* loaded = NULL;
  /* A non-null marker that is only compared, never dereferenced, so a refused load that stores
     anything, even NULL, shows up. */
  m31_merkle_tree* const untouched = (m31_merkle_tree*)&failures;
  m31_merkle_tree* refused = untouched;
  uint64_t size = 0;
  uint32_t root[DIGEST];
  expect_code("commit", m31_merkle_commit(&tree, h, M31_MERKLE_NATIVE, DIGEST, both, 2, ctx), 0);
  expect_code("record size", m31_merkle_save(tree, NULL, 0, &size), 0);
  /* A zero size would make size - 1 below wrap around, and one above 65536 would overrun the
     record buffer. */
  if (size == 0 || size > sizeof record) {
    fprintf(stderr, "FAIL record of %lu bytes\n", (unsigned long)size);
    ++failures;
    m31_merkle_delete(tree);
    return;
  }
  expect_code("save into a short buffer", m31_merkle_save(tree, record, size - 1, &size), M31_POSEIDON2_ERROR_UNKNOWN);
  expect_code("save", m31_merkle_save(tree, record, size, &size), 0);
  /* The original tree goes before the load, so the root compared next comes from the record. */
  expect_code("delete", m31_merkle_delete(tree), 0);
  expect_code("load", m31_merkle_load(&loaded, h, M31_MERKLE_NATIVE, DIGEST, record, size, ctx), 0);
  expect_code("loaded root", m31_merkle_root(loaded, root), 0);
  expect_root("loaded tree", root, whole);
  expect_code("delete loaded", m31_merkle_delete(loaded), 0);
  expect_code("load a truncated record",
              m31_merkle_load(&refused, h, M31_MERKLE_NATIVE, DIGEST, record, size - 1, ctx),
              M31_POSEIDON2_ERROR_UNKNOWN);
  /* One flipped bit with the length intact: this refusal has to come from the contents, unlike the
     truncated case. It spoils the record, so it stays last. */
  record[size / 2] ^= 1;
  expect_code("load a damaged record", m31_merkle_load(&refused, h, M31_MERKLE_NATIVE, DIGEST, record, size, ctx),
              M31_POSEIDON2_ERROR_UNKNOWN);
  if (refused != untouched) {
    fprintf(stderr, "FAIL a refused load wrote the tree slot\n");
    ++failures;
  }
}

/* Each refusal names the argument in the thread's error record. */
static void expect_refusal(const char* what, int32_t code, const char* named) {
  /* The call ran while the arguments were evaluated; no other library call may come between it and
     the message read, as a success would clear the record. */
  expect_code(what, code, M31_POSEIDON2_ERROR_UNKNOWN);
  if (strstr(m31_last_error_message(), named) == NULL) {
    fprintf(stderr, "FAIL %s: the report does not name %s: %s\n", what, named, m31_last_error_message());
    ++failures;
  }
}

/* Every call has a single bad argument, so the name found in the report identifies the cause. */
static void refusals(const m31_poseidon2_hasher* h, const m31_matrix* both, const m31_device_context* ctx) {
  static uint32_t children[2 * DIGEST], out[TALL * DIGEST];
  uint32_t part_roots[PARTS * DIGEST] = {0}, paths[PARTS * 2 * DIGEST];
  expect_refusal("compress layer without output",
                 m31_merkle_compress_layer(h, M31_MERKLE_NATIVE, DIGEST, children, 1, NULL, 0, NULL, ctx), "output");
  /* A digest length whose children would not fit in memory is refused before they are read. */
  expect_refusal("compress layer with digest_len 2^31",
                 m31_merkle_compress_layer(h, M31_MERKLE_NATIVE, 1u << 31, children, 1, NULL, 0, out, ctx),
                 "digest_len");
  expect_refusal("hash rows without output", m31_merkle_hash_rows(h, DIGEST, both, 1, NULL, ctx), "output");
  expect_refusal("finish top without root",
                 m31_merkle_finish_top(h, M31_MERKLE_NATIVE, DIGEST, both, 2, PARTS, part_roots, both + 1, 1, NULL,
                                       paths, ctx),
                 "root");
  expect_refusal("finish top without paths",
                 m31_merkle_finish_top(h, M31_MERKLE_NATIVE, DIGEST, both, 2, PARTS, part_roots, both + 1, 1, out,
                                       NULL, ctx),
                 "paths");
  expect_refusal("commit part without tree_out",
                 m31_merkle_commit_part(NULL, h, M31_MERKLE_NATIVE, DIGEST, both, 2, PARTS, 0, both, 1, ctx),
                 "tree_out");
}

int main(void) {
  static void* stream = NULL; /* the default stream */
  m31_device_context ctx;
  m31_poseidon2_hasher* hasher = NULL;
  m31_matrix both[2];
  uint32_t whole[DIGEST];
  uint32_t i;

  ctx.stream = &stream;
  ctx.device_id = 0;
  ctx.reserved_handle = NULL;
  /* The largest product, 1023 * 7919 = 8101137, is below the modulus, so nothing wraps and all
     values are distinct. */
  for (i = 0; i < TALL * TALL_WIDTH; ++i) tall_values[i] = i * 7919u % 2147483647u;
  for (i = 0; i < SHORT * SHORT_WIDTH; ++i) short_values[i] = 1000u + i;
  /* The order matters: the checks pass both with count 1 for the tall matrix alone and both + 1
     for the short one. */
  both[0].values = tall_values;
  both[0].width = TALL_WIDTH;
  both[0].height = TALL;
  both[1].values = short_values;
  both[1].width = SHORT_WIDTH;
  both[1].height = SHORT;

  expect_code("load width 16",
              m31_poseidon2_load_cuda(&hasher, WIDTH, RATE, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx), 0);
  if (hasher == NULL) return 1;
  /* The refusals ahead are expected, so their reports stay off standard error; the messages can
     still be read, and FAIL lines are printed by the test itself. */
  m31_set_error_printing(0);
  /* This root is the reference for the split and the saved tree, so it has to come first. */
  commit_root(hasher, both, 2, &ctx, whole);
  split_commit(hasher, both, &ctx, whole);
  layer_by_layer(hasher, both, &ctx);
  save_and_load(hasher, both, &ctx, whole);
  refusals(hasher, both, &ctx);
  expect_code("delete hasher", m31_poseidon2_delete_cuda(hasher), 0);
  if (failures == 0) printf("all split commitment checks passed\n");
  /* The count is reduced to 0 or 1 because an exit status keeps only its low 8 bits on POSIX,
     where 256 failures would read as success. */
  return failures == 0 ? 0 : 1;
}
