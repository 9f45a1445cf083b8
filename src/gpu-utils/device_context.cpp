#include "gpu-utils/device_context.h"

namespace device_context {

// Three 8-byte slots; the reference is held as the variable's address.
static_assert(sizeof(DeviceContext) == 24 && alignof(DeviceContext) == 8,
              "the context crosses the C interface as 24 bytes");

DeviceContext get_default_device_context() {
  static cudaStream_t default_stream = 0;
  return DeviceContext{default_stream, 0, nullptr};
}

}  // namespace device_context
