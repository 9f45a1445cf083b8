/* M31_POSEIDON2_API marks the symbols the library exports (its C functions
 * and C++ classes); everything else in it is hidden. Plain C99, shared by the
 * C and the C++ headers. */
#ifndef M31_POSEIDON2_EXPORT_H
#define M31_POSEIDON2_EXPORT_H

#define M31_POSEIDON2_API __attribute__((visibility("default")))

#endif /* M31_POSEIDON2_EXPORT_H */
