// The C interface of the error channel: the calling thread's record of its
// last call, and the process-wide switch for printing reports.
#include "m31_poseidon2/m31_poseidon2.h"

#include "gpu-utils/report.h"

extern "C" {

M31_API int32_t m31_last_error_code(void) { return report::last_code(); }

M31_API const char* m31_last_error_message(void) { return report::last_message(); }

M31_API void m31_set_error_printing(int enabled) { report::set_printing(enabled != 0); }

}  // extern "C"
