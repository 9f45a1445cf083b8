// Symbols of the shared library that callers may use: the C functions and the
// C++ class interface. Everything else stays hidden.
#pragma once

#define M31_API __attribute__((visibility("default")))
