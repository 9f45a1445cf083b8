// The benchmark driver's run, separate from main so tests can run it in
// process against the cpu device's failure hooks.
#pragma once

#include <cstdint>

namespace bench {

// Exit statuses of a run.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // a failed allocation, batch, construction or digest check
constexpr int EXIT_USAGE = 2;   // a bad argument (no number, out of range) or too many; nothing was run

// Hashes 2^k width-16 states per batch (k = argv[1], default 10), once
// untimed and 2^m times timed (m = argv[2], default 5), and prints the load,
// total and average times on standard output; a 1024-state batch is also
// checked against its reference digests. `--help` or `-h` alone prints the
// usage on standard output and runs nothing. Returns the exit status.
int run_driver(int argc, const char* const* argv);

// The same run, with the 1024-state batch checked against `reference` (1024
// digests in state order) instead of the built-in table.
int run_driver(int argc, const char* const* argv, const uint32_t* reference);

}  // namespace bench
