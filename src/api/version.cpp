// The library's version, as the headers it was built with give it.
#include <m31_poseidon2/version.h>

extern "C" const char* m31_poseidon2_version(void) { return M31_POSEIDON2_VERSION_STRING; }
