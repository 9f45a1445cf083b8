// Symbols of the shared library that callers may use: the C functions and the
// C++ class interface. Everything else stays hidden. The engine's name for
// the public headers' export macro.
#pragma once

#include <m31_poseidon2/export.h>

#define M31_API M31_POSEIDON2_API
