// test_m31, the benchmark driver: `test_m31 [k] [m]` hashes 2^k width-16
// states per batch, 2^m times under the clock (see driver.h); `test_m31 --help`
// prints the usage.
#include "driver.h"

int main(int argc, char** argv) { return bench::run_driver(argc, argv); }
