/* The error channel as a C caller reads it: a failing call's code and the
 * text of its reports through m31_last_error_code and m31_last_error_message,
 * byte for byte what went to standard error; 0 and "" after a success;
 * printing switched off by the C call or (argument "quiet") by
 * M31_POSEIDON2_QUIET, with the message intact; and one record per thread. */
#define _POSIX_C_SOURCE 200112L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "m31_poseidon2/m31_poseidon2.h"
#include "c_test_support.h"

static void* stream = NULL; /* the default stream */
static m31_device_context ctx = {&stream, 0, NULL};

static void expect(const char* what, int ok) {
  if (!ok) {
    fprintf(stderr, "FAIL %s\n", what);
    ++failures;
  }
}

/* One failing call of each kind a C caller meets. */
static int32_t load_width_5(void) {
  m31_poseidon2_hasher* h = NULL;
  return m31_poseidon2_load_cuda(&h, 5, 5, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx);
}
static int32_t hash_without_hasher(void) {
  uint32_t in[1] = {1}, out[1];
  m31_sponge_config cfg = {{&stream, 0, NULL}, 0, 0, 0, {0}};
  return m31_poseidon2_hash_many_cuda(NULL, in, out, 1, 1, 1, &cfg);
}
static int32_t root_without_tree(void) {
  uint32_t root[8];
  return m31_merkle_root(NULL, root);
}
static m31_poseidon2_hasher* hasher16; /* loaded by main */
static int32_t hash_no_states(void) {
  uint32_t in[1] = {1}, out[1];
  m31_sponge_config cfg = {{&stream, 0, NULL}, 0, 0, 0, {0}};
  return m31_poseidon2_hash_many_cuda(hasher16, in, out, 0, 1, 1, &cfg);
}

struct failing {
  const char* name;
  int32_t (*run)(void);
  int32_t code;
  const char* fragment; /* a piece of the message */
};
static const struct failing cases[] = {
    {"load width 5", load_width_5, 999,
     "Invalid argument : by: init_poseidon2_constants at: "},
    {"hash without a hasher", hash_without_hasher, 999, "error: Invalid hasher: must not be null\n"},
    {"root without a tree", root_without_tree, 999, "by: m31_merkle_root at: "},
    {"hash of no states", hash_no_states, 9, "invalid configuration argument\n\nCUDA Runtime Error by: "},
};
enum { CASES = sizeof cases / sizeof cases[0] };

/* What the calls wrote to standard error meanwhile. */
static char captured[8192];
static FILE* capture_file;
static int saved_fd;
static void capture_begin(void) {
  fflush(stderr);
  capture_file = tmpfile();
  saved_fd = dup(2);
  dup2(fileno(capture_file), 2);
}
static const char* capture_end(void) {
  size_t n;
  fflush(stderr);
  dup2(saved_fd, 2);
  close(saved_fd);
  rewind(capture_file);
  n = fread(captured, 1, sizeof captured - 1, capture_file);
  captured[n] = '\0';
  fclose(capture_file);
  return captured;
}

/* Each failure is recorded with its code; the message is what was printed,
 * or, with printing off, what would have been. */
static void failures_are_recorded(int printing, char messages[CASES][4096]) {
  int i;
  for (i = 0; i < CASES; ++i) {
    const struct failing* c = &cases[i];
    const char* printed;
    const char* message;
    int32_t code;
    capture_begin();
    code = c->run();
    printed = capture_end();
    message = m31_last_error_message();
    expect_code(c->name, code, c->code);
    expect_code("m31_last_error_code", m31_last_error_code(), c->code);
    expect("the message holds the report", strstr(message, c->fragment) != NULL);
    expect("the message ends a line", strlen(message) > 0 && message[strlen(message) - 1] == '\n');
    expect(printing ? "printed is the message" : "nothing printed", strcmp(printed, printing ? message : "") == 0);
    /* Reading the record leaves it. */
    expect("read twice", m31_last_error_code() == c->code && strcmp(m31_last_error_message(), message) == 0);
    strncpy(messages[i], message, 4095);
    messages[i][4095] = '\0';
  }
}

static void success_clears_the_record(void) {
  m31_poseidon2_hasher* h = NULL;
  expect_code("load width 5", load_width_5(), 999);
  expect_code("load width 16", m31_poseidon2_load_cuda(&h, 16, 16, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx), 0);
  expect("0 after a success", m31_last_error_code() == 0 && strcmp(m31_last_error_message(), "") == 0);
  expect_code("load width 5 again", load_width_5(), 999);
  expect_code("delete", m31_poseidon2_delete_cuda(h), 0);
  expect("0 after delete", m31_last_error_code() == 0 && strcmp(m31_last_error_message(), "") == 0);
}

/* Two threads fail differently, one after the other; each reads its own. */
static pthread_barrier_t barrier;
struct worker {
  int32_t (*run)(void);
  int first;
  const char* fragment;
  int ok;
};
static void* work(void* arg) {
  struct worker* w = arg;
  if (!w->first) pthread_barrier_wait(&barrier);
  w->run();
  if (w->first) pthread_barrier_wait(&barrier);
  pthread_barrier_wait(&barrier); /* both have called */
  w->ok = m31_last_error_code() == 999 && strstr(m31_last_error_message(), w->fragment) != NULL;
  return NULL;
}
static void threads_keep_their_own_record(void) {
  struct worker a = {load_width_5, 1, "init_poseidon2_constants", 0};
  struct worker b = {hash_without_hasher, 0, "Invalid hasher", 0};
  pthread_t ta, tb;
  m31_poseidon2_hasher* h = NULL;
  /* This thread's last call succeeds. */
  expect_code("load width 16", m31_poseidon2_load_cuda(&h, 16, 16, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx), 0);
  pthread_barrier_init(&barrier, NULL, 2);
  pthread_create(&ta, NULL, work, &a);
  pthread_create(&tb, NULL, work, &b);
  pthread_join(ta, NULL);
  pthread_join(tb, NULL);
  pthread_barrier_destroy(&barrier);
  expect("the first thread's record", a.ok);
  expect("the second thread's record", b.ok);
  expect("this thread's record", m31_last_error_code() == 0 && strcmp(m31_last_error_message(), "") == 0);
  m31_poseidon2_delete_cuda(h);
}

int main(int argc, char** argv) {
  static char printed[CASES][4096], quiet[CASES][4096];
  const int starts_quiet = argc > 2 && strcmp(argv[2], "quiet") == 0;
  int i;

  expect("no call yet", m31_last_error_code() == 0 && strcmp(m31_last_error_message(), "") == 0);
  expect_code("load width 16",
              m31_poseidon2_load_cuda(&hasher16, 16, 16, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &ctx), 0);
  if (starts_quiet) failures_are_recorded(0, quiet);
  m31_set_error_printing(1);
  failures_are_recorded(1, printed);
  m31_set_error_printing(0);
  failures_are_recorded(0, quiet);
  for (i = 0; i < CASES; ++i) expect("the same message with printing off", strcmp(printed[i], quiet[i]) == 0);
  m31_set_error_printing(1);
  success_clears_the_record();
  threads_keep_their_own_record();
  m31_poseidon2_delete_cuda(hasher16);
  if (failures == 0) printf("all last-error checks passed\n");
  return failures == 0 ? 0 : 1;
}
