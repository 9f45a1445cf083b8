/* The transcript's C functions as a C caller uses them: the known answers of
 * Plonky3's duplex challenger, read as the line script challenger_script.py
 * writes on standard input (every transcript step, every grinding case on
 * clones of its prefix), the refusals with their codes and messages, and a
 * grind cancelled from another thread through the cancel flag. */
#define _POSIX_C_SOURCE 200112L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "m31_poseidon2/m31_poseidon2.h"
#include "c_test_support.h"

/* Replays a line script against the challenger functions, then tests refusals and cancellation
   with the hasher that the script created. Each line is split into a command and a cursor over its
   numbers; commands act on the top of a small stack of challengers, where a clone is pushed to try
   something and dropped to return to the prefix beneath it. Mismatches are counted in the shared
   failures counter and do not stop the run, and that counter decides the exit code. The hasher
   line must come before the first challenger, and the hasher is deleted last. */
#define MAX_DEPTH 4
#define MAX_CONSTANTS 1024

static void* stream = NULL; /* the default stream */
/* The stream field holds the address of the handle, not the handle itself; stream is static, so
   its address is allowed in this initializer. */
static m31_device_context ctx = {&stream, 0, NULL};
static m31_poseidon2_hasher* hasher = NULL;
static m31_challenger* stack[MAX_DEPTH];
static int depth = 0;
/* Counts every line read, blank ones too, so a failure message points at the script's own line.
   After the replay it stays at the last line. */
static int line_number = 0;

static void fail(const char* what) {
  fprintf(stderr, "FAIL line %d: %s\n", line_number, what);
  ++failures;
}

/* The next number of the line; `cursor` moves past it. 0 at the end. */
static int next_number(char** cursor, unsigned long* value) {
  char* end;
  *value = strtoul(*cursor, &end, 10);
  /* strtoul leaves end at the start when it finds no digits, which tells a missing number from a
     real 0. */
  if (end == *cursor) return 0;
  *cursor = end;
  return 1;
}

static unsigned long number(char** cursor) {
  unsigned long v = 0;
  /* A missing number counts as a failure and reads as 0, so the replay can go on. */
  if (!next_number(cursor, &v)) fail("a number is missing");
  return v;
}

static void load_hasher(char* cursor) {
  static uint32_t rc[MAX_CONSTANTS], diag[16];
  /* Declarators are evaluated from left to right, so the numbers are taken in line order. As
     arguments of one call they could be read in any order. */
  const uint32_t alpha = (uint32_t)number(&cursor), internal = (uint32_t)number(&cursor),
                 external = (uint32_t)number(&cursor);
  const int32_t mds = (int32_t)number(&cursor), diffusion = (int32_t)number(&cursor);
  /* Both tables are preceded by their length: first the round constants, then the diagonal. */
  unsigned long n = number(&cursor), i;
  for (i = 0; i < n && i < MAX_CONSTANTS; ++i) rc[i] = (uint32_t)number(&cursor);
  n = number(&cursor);
  for (i = 0; i < n && i < 16; ++i) diag[i] = (uint32_t)number(&cursor);
  expect_code("create Plonky3's hasher",
              m31_poseidon2_create_cuda(&hasher, 16, 8, alpha, internal, external, rc, diag, mds, diffusion, &ctx),
              M31_POSEIDON2_SUCCESS);
}

static void run(const char* command, char* cursor) {
  m31_challenger* top = depth > 0 ? stack[depth - 1] : NULL;
  uint32_t values[64];
  unsigned long n, i, v;
  if (strcmp(command, "new") == 0 || strcmp(command, "clone") == 0) {
    m31_challenger* made = NULL;
    /* Only "new" and "clone" reach this line, so the first letter tells them apart. A clone copies
       the current top and becomes the new top. */
    const int32_t rc = command[0] == 'n' ? m31_challenger_create(&made, hasher) : m31_challenger_clone(&made, top);
    expect_code(command, rc, M31_POSEIDON2_SUCCESS);
    if (made != NULL && depth < MAX_DEPTH) stack[depth++] = made;
  } else if (strcmp(command, "drop") == 0) {
    if (depth > 0) expect_code("delete", m31_challenger_delete(stack[--depth]), M31_POSEIDON2_SUCCESS);
  } else if (strcmp(command, "observe") == 0) {
    n = number(&cursor);
    for (i = 0; i < n && i < 64; ++i) values[i] = (uint32_t)number(&cursor);
    expect_code("observe", m31_challenger_observe(top, values, n), M31_POSEIDON2_SUCCESS);
  } else if (strcmp(command, "sample") == 0) {
    n = number(&cursor);
    expect_code("sample", m31_challenger_sample(top, values, n), M31_POSEIDON2_SUCCESS);
    /* Compares as many expected values as the line holds. A line that gives only the count still
       draws the samples and so advances the transcript. */
    for (i = 0; i < n && next_number(&cursor, &v); ++i)
      if (values[i] != v) fail("a sample differs");
  } else if (strcmp(command, "bits") == 0) {
    const uint32_t bits = (uint32_t)number(&cursor);
    expect_code("sample_bits", m31_challenger_sample_bits(top, bits, values), M31_POSEIDON2_SUCCESS);
    if (values[0] != number(&cursor)) fail("sample_bits differs");
  } else if (strcmp(command, "check") == 0) {
    const uint32_t bits = (uint32_t)number(&cursor), witness = (uint32_t)number(&cursor);
    /* Starts at -1, which is neither answer, so a call that never writes the flag shows up as a
       difference. */
    int32_t accepted = -1;
    expect_code("check_witness", m31_challenger_check_witness(top, bits, witness, &accepted), M31_POSEIDON2_SUCCESS);
    if ((unsigned long)accepted != number(&cursor)) fail("check_witness differs");
  } else if (strcmp(command, "grind") == 0) {
    const uint32_t bits = (uint32_t)number(&cursor);
    uint32_t witness = 0;
    int32_t found = 0;
    expect_code("grind", m31_challenger_grind(top, bits, NULL, &witness, &found), M31_POSEIDON2_SUCCESS);
    /* The witness must equal the script's number; another witness that also passes the check would
       count as a failure. */
    if (!found || witness != number(&cursor)) fail("grind differs");
  } else if (strcmp(command, "state") == 0) {
    uint32_t inputs = 99, outputs = 99;
    expect_code("state", m31_challenger_state(top, values, &inputs, &outputs), M31_POSEIDON2_SUCCESS);
    if (inputs != number(&cursor) || outputs != number(&cursor)) fail("buffer lengths differ");
    for (i = 0; i < 16; ++i)
      if (values[i] != number(&cursor)) fail("the state differs");
  } else {
    fail("unknown command");
  }
}

static void replay(FILE* script) {
  static char text[1 << 16];
  while (fgets(text, sizeof text, script) != NULL) {
    char* cursor = text;
    char command[16];
    int used = 0;
    ++line_number;
    /* %15s leaves room for the terminator in command. %n is not counted in sscanf's result, so 1
       means a command was found, and used is where its numbers begin: 4 for "bits 5 9". Blank
       lines are skipped. */
    if (sscanf(text, "%15s%n", command, &used) != 1) continue;
    cursor += used;
    if (strcmp(command, "hasher") == 0)
      load_hasher(cursor);
    else
      run(command, cursor);
  }
}

/* A refused call: 999, the reason in the thread's last message, and the
 * transcript unchanged. */
static void expect_refused(const char* what, int32_t rc, const char* reason, m31_challenger* c) {
  uint32_t state[16], inputs = 0, outputs = 0;
  expect_code(what, rc, M31_POSEIDON2_ERROR_UNKNOWN);
  /* Read before the state call below, since the message belongs to the thread's last call. */
  if (strstr(m31_last_error_message(), reason) == NULL) {
    fprintf(stderr, "FAIL %s: message \"%s\" lacks \"%s\"\n", what, m31_last_error_message(), reason);
    ++failures;
  }
  m31_challenger_state(c, state, &inputs, &outputs);
  /* Expects the transcript that refusals() prepares: two observed values still waiting as input
     and no output buffered. */
  if (inputs != 2 || outputs != 0) {
    fprintf(stderr, "FAIL %s: the transcript changed\n", what);
    ++failures;
  }
}

static void refusals(void) {
  m31_challenger* c = NULL;
  m31_poseidon2_hasher* wide = NULL;
  /* 2147483647 is 2^31 - 1, the field's modulus and so the first value that is not canonical. It
     stands last: had the 3 and 4 before it been absorbed, the input count would be 4 instead of 2. */
  const uint32_t two[2] = {1, 2}, bad[3] = {3, 4, 2147483647u};
  uint32_t out = 0, witness = 0;
  int32_t flag = 0;
  expect_code("create", m31_challenger_create(&c, hasher), M31_POSEIDON2_SUCCESS);
  if (c == NULL) return;
  m31_challenger_observe(c, two, 2);
  expect_refused("observe p", m31_challenger_observe(c, bad, 3), "value 2147483647 at index 2 is not a canonical", c);
  expect_refused("sample_bits 31", m31_challenger_sample_bits(c, 31, &out), "bits 31: must be at most 30", c);
  expect_refused("check_witness 31", m31_challenger_check_witness(c, 31, 0, &flag), "bits 31: must be at most 30", c);
  expect_refused("grind 40", m31_challenger_grind(c, 40, NULL, &witness, &flag), "bits 40: must be at most 30", c);
  expect_refused("a null output", m31_challenger_sample(c, NULL, 1), "Invalid out: must not be null", c);
  expect_code("no transcript", m31_challenger_observe(NULL, two, 2), M31_POSEIDON2_ERROR_UNKNOWN);
  m31_poseidon2_load_cuda(&wide, 24, 8, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx);
  /* Passes the slot of the live challenger: a refused create must leave it alone, as the delete
     below still uses it. */
  expect_code("a width-24 hasher", m31_challenger_create(&c, wide), M31_POSEIDON2_ERROR_UNKNOWN);
  m31_poseidon2_delete_cuda(wide);
  m31_challenger_delete(c);
}

static volatile int32_t cancel_flag = 0;

static void* cancel_later(void* unused) {
  struct timespec pause = {0, 100 * 1000 * 1000};
  (void)unused;
  nanosleep(&pause, NULL);
  /* Relaxed order is enough, because the flag announces no other data. */
  __atomic_store_n(&cancel_flag, 1, __ATOMIC_RELAXED);
  return NULL;
}

/* A search of 30 bits (about 2^30 candidates), cancelled after 100 ms: it
 * must come back with found 0 and the transcript as it was, or with a valid
 * witness if one lay among the first candidates. */
static void cancelled_grind(void) {
  m31_challenger *c = NULL, *check = NULL;
  const uint32_t three[3] = {7, 8, 9};
  uint32_t witness = 0, inputs = 0, state[16];
  /* Set to -1 so that a grind which leaves found unwritten fails the test below. */
  int32_t found = -1, accepted = 0;
  pthread_t canceller;
  m31_challenger_create(&c, hasher);
  m31_challenger_observe(c, three, 3);
  /* Cloned before the search, so a found witness can be checked from the same three-value prefix,
     whatever the grind did to c. */
  m31_challenger_clone(&check, c);
  pthread_create(&canceller, NULL, cancel_later, NULL);
  /* Cancelling is not an error: the code must be success either way, and found tells the outcomes
     apart. */
  expect_code("cancelled grind", m31_challenger_grind(c, 30, (const int32_t*)&cancel_flag, &witness, &found),
              M31_POSEIDON2_SUCCESS);
  pthread_join(canceller, NULL);
  m31_challenger_state(c, state, &inputs, NULL);
  if (found == 1) {
    m31_challenger_check_witness(check, 30, witness, &accepted);
    if (!accepted) fail("the witness of a grind that ended first is not valid");
  } else if (found != 0 || inputs != 3) {
    fail("a cancelled grind changed the transcript");
  }
  m31_challenger_delete(check);
  m31_challenger_delete(c);
}

int main(void) {
  replay(stdin);
  /* An empty or cut-off script would otherwise pass with little or nothing tested. */
  if (line_number < 300) fail("the script is shorter than the vector file's");
  if (hasher != NULL) {
    refusals();
    cancelled_grind();
  }
  while (depth > 0) m31_challenger_delete(stack[--depth]);
  /* Comes after all challengers made from it are gone. If no hasher was created this passes NULL,
     and deleting a null pointer does nothing. */
  m31_poseidon2_delete_cuda(hasher);
  if (failures == 0) printf("c_challenger: %d script lines, refusals and a cancelled grind ok\n", line_number);
  return failures == 0 ? 0 : 1;
}
